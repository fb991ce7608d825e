#include "backup/full_backup_routes.h"

// Implementation notes.
//
// The temporary files sit beside the database (the one disk known to have
// room for it) and are removed on every way out: the export's once the
// download has been sent (the content provider's releaser, which the library
// runs also when the client went away), the uploads when their handler ends.
//
// A restore's order: the lock; the upload; staging, which checks the whole
// archive, the password and the restored database without touching the live
// one (so every refusal comes before anything is paused); then the jobs are
// paused and the engine suspended, which waits for the transactions under way
// and holds back new ones; then the swap; then everything resumes. Requests
// that need the database during the swap wait for it (bounded by the engine)
// and then run on the restored file, or are answered 503.

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "backup/auto_backup.h"
#include "backup/backup_state.h"
#include "backup/full_backup.h"
#include "backup/temp_files.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/random.h"
#include "store/activity_log.h"
#include "store/engine.h"

namespace kv::backup {

namespace fs = std::filesystem;
using http::HttpError;
using http::Json;

namespace {

constexpr size_t MAX_FORM_PASSWORD_BYTES = 64 << 10;
constexpr size_t DOWNLOAD_CHUNK = 256 << 10;

constexpr NamedLogger LOG{"kavorin.backup"};

// The restore lock and the swap hook, parts of the owner's backup state.
struct RestoreAdmission {
  std::mutex lock;
};

struct SwapHook {
  std::mutex mutex;
  std::function<void()> hook;  // guarded by mutex
};

SwapHook& swap_hook() { return BackupState::current().part<SwapHook>(); }

struct ExportBody {
  std::string password;
};

const http::BodySchema<ExportBody>& export_body() {
  static const auto schema = [] {
    http::TextRule password;
    password.required = true;
    password.min_length = 6;
    password.max_length = 128;
    return http::BodySchema<ExportBody>().text("password", &ExportBody::password, password);
  }();
  return schema;
}

struct RestoreForm {
  std::string password;
};

// Reads the form of verify and apply, the archive going to `archive` (or
// nowhere when null). A missing field is a 422, after the whole body is read.
RestoreForm read_restore_form(http::BodyStream& body, PrivateFile* archive) {
  enum class Part { File, Password, Other } current = Part::Other;
  bool has_file = false, file_done = false;
  std::optional<std::string> password;
  body.read_form(
      [&](const httplib::MultipartFormData& part) {
        if (current == Part::File) file_done = true;
        if (part.name == "file" && !file_done) {
          current = Part::File;
          has_file = true;
        } else if (part.name == "password" && !password) {
          current = Part::Password;
          password.emplace();
        } else {
          current = Part::Other;
        }
      },
      [&](const char* data, size_t n) {
        if (current == Part::File) {
          if (archive) archive->write(data, n);
        } else if (current == Part::Password) {
          if (password->size() + n > MAX_FORM_PASSWORD_BYTES)
            throw HttpError(413, "Cuerpo de la petición demasiado grande");
          password->append(data, n);
        }
      });
  http::detail::Errors errors;
  if (!has_file) http::detail::missing(Json(nullptr), Json::array({"body", "file"}), errors);
  if (!password) http::detail::missing(Json(nullptr), Json::array({"body", "password"}), errors);
  if (!errors.empty()) throw http::ValidationError(std::move(errors));
  if (archive) archive->finish();
  return {std::move(*password)};
}

fs::path temp_beside_db(std::string_view prefix, std::string_view suffix, std::string middle) {
  return db_path().parent_path() / fmt::format("{}{}{}", prefix, middle, suffix);
}

// Answers the file as a download; it is removed once sent (or abandoned).
void send_and_remove(http::Context& ctx, const fs::path& file, const std::string& download_name) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (ec || !*in) {
    remove_quietly(file);
    throw std::runtime_error("No se pudo leer el respaldo generado " + file.string());
  }
  ctx.res.status = 200;
  ctx.res.set_header("Content-Disposition",
                     fmt::format("attachment; filename=\"{}\"", download_name));
  ctx.res.set_content_provider(
      size, "application/octet-stream",
      [in](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(length, DOWNLOAD_CHUNK));
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in->gcount();
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<size_t>(got));
      },
      [in, file](bool) {
        in->close();
        remove_quietly(file);
      });
  ctx.mark_raw_response();
}

// Runs `fn` when the scope ends.
template <class Fn>
struct AtExit {
  Fn fn;
  ~AtExit() { fn(); }
};
template <class Fn>
AtExit(Fn) -> AtExit<Fn>;

// Stages a restore, answering a refusal as the user reads it: 507 when the
// disk has no room for it, 400 for a file that cannot be restored.
template <class Stage>
StagedRestore stage_or_refuse(Stage&& stage) {
  try {
    return stage();
  } catch (const RestoreNoSpace& e) {
    throw HttpError(507, e.what());
  } catch (const RestoreError& e) {
    throw HttpError(400, e.what());
  }
}

// Installs a staged restore with the jobs paused and the engine suspended.
RestoreResult install_quiesced(Scheduler& scheduler, StagedRestore& staged) {
  scheduler.pause();
  const AtExit resume{[&] { scheduler.resume(); }};
  const auto suspension = store::engine().suspend(RESTORE_DRAIN_WAIT, "Restauración en curso");
  if (!suspension)
    throw HttpError(503, "La base de datos sigue en uso; intente la restauración de nuevo");
  std::function<void()> hook;
  {
    auto& seam = swap_hook();
    std::lock_guard hook_lock(seam.mutex);
    hook = seam.hook;
  }
  if (hook) hook();
  return staged.install();
}

// The restore as an entry of the restored database's log, written once the
// data is back in service. The restore stands whatever happens to it.
void record_restore(std::string_view subject, const Json& after) {
  try {
    store::Session db;
    store::record_activity(db, {.kind = store::activity::BACKUP_RESTORED,
                                .subject = std::string(subject),
                                .after = after});
    db.commit();
  } catch (const std::exception& e) {
    LOG->error("No se pudo anotar la restauración en la actividad: {}", e.what());
  }
}

struct CopyBody {
  std::string file;
};

// The name of an automatic copy, in the very form copies are made under.
const http::BodySchema<CopyBody>& copy_body() {
  static const auto schema = [] {
    http::TextRule file;
    file.required = true;
    file.max_length = 64;
    file.check = [](std::string& v) -> std::optional<std::string> {
      if (parse_ts(v)) return std::nullopt;
      return "No es el nombre de una copia automática";
    };
    return http::BodySchema<CopyBody>().text("file", &CopyBody::file, file);
  }();
  return schema;
}

}  // namespace

std::mutex& restore_lock() { return BackupState::current().part<RestoreAdmission>().lock; }

void set_restore_swap_hook_for_test(std::function<void()> hook) {
  auto& seam = swap_hook();
  std::lock_guard lock(seam.mutex);
  seam.hook = std::move(hook);
}

void register_full_backup_routes(http::Router& router, Scheduler& scheduler) {
  router.post("/api/admin/backup/full-export", [](http::Context& ctx) {
    const ExportBody body = ctx.body(export_body());
    const std::string ts = file_stamp(local_now());
    const fs::path temp = temp_beside_db(EXPORT_TEMP_PREFIX, FULL_BACKUP_EXTENSION,
                                         fmt::format("{}_{}", ts, random_hex(6)));
    try {
      export_full_backup(db_path(), temp, body.password);
    } catch (const std::exception& e) {
      LOG->error("Export completo falló: {}", e.what());
      remove_quietly(temp);
      throw HttpError(500, "No se pudo generar el respaldo completo (ver logs)");
    }
    send_and_remove(ctx, temp, fmt::format("Kavorin-Respaldo-{}{}", ts, FULL_BACKUP_EXTENSION));
    return Json();
  });

  router.post_streamed(
      "/api/admin/restore/verify", MAX_RESTORE_UPLOAD_BYTES,
      [](http::Context&, http::BodyStream& body) {
        const TempPath upload(temp_beside_db(VERIFY_UPLOAD_PREFIX, ".zip", random_hex(8)));
        std::optional<PrivateFile> file(std::in_place, upload.path());
        const RestoreForm form = read_restore_form(body, &*file);
        file.reset();
        try {
          return verify_full_backup(upload.path(), form.password);
        } catch (const RestoreError& e) {
          throw HttpError(400, e.what());
        }
      });

  router.post_streamed(
      "/api/admin/restore/apply", MAX_RESTORE_UPLOAD_BYTES,
      [&scheduler](http::Context&, http::BodyStream& body) {
        std::unique_lock lock(restore_lock(), std::try_to_lock);
        if (!lock.owns_lock()) {
          read_restore_form(body, nullptr);
          throw HttpError(409, "Ya hay una restauración en curso");
        }
        std::optional<StagedRestore> staged;
        {
          const TempPath upload(temp_beside_db(RESTORE_UPLOAD_PREFIX, ".zip", random_hex(8)));
          std::optional<PrivateFile> file(std::in_place, upload.path());
          const RestoreForm form = read_restore_form(body, &*file);
          file.reset();
          staged.emplace(stage_or_refuse(
              [&] { return StagedRestore::stage(upload.path(), db_path(), form.password); }));
        }

        const RestoreResult result = install_quiesced(scheduler, *staged);
        record_restore("Respaldo completo", Json{{"exported_at", result.exported_at},
                                                 {"restored_at", result.restored_at}});
        Json out;
        out["success"] = true;
        out["exported_at"] = result.exported_at;
        out["restored_at"] = result.restored_at;
        return out;
      });

  router.post("/api/admin/backups/restore", [&scheduler](http::Context& ctx) {
    const CopyBody body = ctx.body(copy_body());
    std::unique_lock lock(restore_lock(), std::try_to_lock);
    if (!lock.owns_lock()) throw HttpError(409, "Ya hay una restauración en curso");
    const auto copy = find_backup(db_path(), body.file);
    if (!copy) throw HttpError(404, "No existe esa copia automática");
    StagedRestore staged =
        stage_or_refuse([&] { return StagedRestore::stage_copy(*copy, db_path()); });
    const RestoreResult result = install_quiesced(scheduler, staged);
    record_restore(body.file, Json{{"file", body.file}, {"restored_at", result.restored_at}});
    Json out;
    out["success"] = true;
    out["file"] = body.file;
    out["restored_at"] = result.restored_at;
    return out;
  });
}

}  // namespace kv::backup
