#include "backup/auto_backup.h"

// Implementation notes.
//
// A copy is written under a hidden temporary name (".kavorin-….db.<hex>.tmp",
// which list_backups() never matches) and renamed into place once SQLite has
// finished and both connections are closed, so a name "kavorin-*.db" always
// stands for a complete copy. The online backup copies the whole database in
// one step: the source's read transaction then covers the entire copy, which
// is what makes it consistent; in WAL mode that does not block writers.
//
// A copy never replaces another: it is linked under the first free name of its
// second ("kavorin-STAMP.db", then "kavorin-STAMP_02.db" …, which sort after
// it, newest first), a step that fails rather than replace (link() on POSIX,
// MoveFileExW without replacing on Windows). Two restores in one second thus
// keep both safety copies.
//
// Retention works on names only: the time stamp in a name is the local time
// of the copy, and names sort newest first.

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/logging.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "http/errors.h"
#include "messaging/alerts.h"
#include "store/engine.h"

namespace kv::backup {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view PREFIX = "kavorin-";
// Copies of one second beyond the first: "_02" to "_99".
constexpr int MAX_SAME_SECOND = 99;
constexpr std::string_view SUFFIX = ".db";
// Attempts of a copy that finds the source busy, SLEEP_MS apart.
constexpr int BUSY_ATTEMPTS = 50;
constexpr int BUSY_SLEEP_MS = 100;

constexpr NamedLogger LOG{"kavorin.backup"};

bool is_backup_name(std::string_view name) {
  return name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) &&
         name.ends_with(SUFFIX);
}

// The name of the `nth` copy (1 for the first) of the second of `local`.
std::string backup_name(Timestamp local, int nth) {
  if (nth == 1) return "kavorin-" + file_stamp(local) + ".db";
  return fmt::format("kavorin-{}_{:02d}.db", file_stamp(local), nth);
}

enum class Placed { Done, Taken, Failed };

// Moves `from` to `to` unless `to` exists; never replaces it.
Placed place_without_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
#ifdef _WIN32
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return Placed::Done;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Placed::Taken;
  ec = std::error_code(int(error), std::system_category());
  return Placed::Failed;
#else
  if (::link(from.c_str(), to.c_str()) == 0) {
    fs::remove(from, ec);
    ec.clear();
    return Placed::Done;
  }
  if (errno == EEXIST) return Placed::Taken;
  if (errno != EPERM && errno != ENOTSUP) {
    ec = std::error_code(errno, std::generic_category());
    return Placed::Failed;
  }
  // A file system without hard links: checked, then renamed.
  if (fs::exists(to, ec)) return Placed::Taken;
  fs::rename(from, to, ec);
  return ec ? Placed::Failed : Placed::Done;
#endif
}

// ISO 8601 week-numbering year and week of a date.
std::pair<int, unsigned> iso_week(Date d) {
  const unsigned iso_weekday = weekday{d}.iso_encoding();  // Monday 1 … Sunday 7
  const Date thursday = d + days{4 - static_cast<int>(iso_weekday)};
  const year y = year_month_day{thursday}.year();
  const Date jan1{y / January / 1};
  return {int(y), static_cast<unsigned>((thursday - jan1).count() / 7 + 1)};
}

}  // namespace

std::optional<std::string> copy_database(const fs::path& from, const fs::path& to) {
  try {
    // The live file is read as one of the engine's uses, so that it is never
    // copied while being replaced.
    std::optional<store::Engine::FileUse> use;
    if (from.lexically_normal() == store::engine().path().lexically_normal())
      use.emplace(store::engine().use_file());
    // Opened like the engine's connections: one through another file system
    // would undo the process's lock on the live file.
    SQLite::Database source(path_utf8(from), SQLite::OPEN_READWRITE, 0, store::LIVE_FILE_VFS);
    source.setBusyTimeout(5000);
    make_owner_only_file(to);  // a copy holds clients' data too
    SQLite::Database dest(path_utf8(to), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_backup* copy =
        sqlite3_backup_init(dest.getHandle(), "main", source.getHandle(), "main");
    if (!copy) return std::string(sqlite3_errmsg(dest.getHandle()));
    int rc = sqlite3_backup_step(copy, -1);
    for (int attempt = 1; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < BUSY_ATTEMPTS;
         ++attempt) {
      sqlite3_sleep(BUSY_SLEEP_MS);
      rc = sqlite3_backup_step(copy, -1);
    }
    const int finish_rc = sqlite3_backup_finish(copy);
    if (rc != SQLITE_DONE) return std::string(sqlite3_errstr(rc));
    if (finish_rc != SQLITE_OK) return std::string(sqlite3_errmsg(dest.getHandle()));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string file_stamp(Timestamp local) {
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(local - day)};
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

fs::path backup_dir(const fs::path& db_path) { return backups_dir_of(db_path); }

std::optional<fs::path> make_backup(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    LOG->warn("Backup omitido: DB no existe en {}", db_path.string());
    return std::nullopt;
  }
  const fs::path dir = backup_dir(db_path);
  make_owner_only_dir(dir);
  const Timestamp now = local_now();
  std::string name = backup_name(now, 1);
  fs::path target = dir / name;
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", name, random_hex(4));

  std::optional<std::string> error = copy_database(db_path, temp);
  for (int nth = 1; !error; ++nth) {
    if (nth > MAX_SAME_SECOND) {
      error = "demasiadas copias en el mismo segundo";
      break;
    }
    name = backup_name(now, nth);
    target = dir / name;
    const Placed placed = place_without_replacing(temp, target, ec);
    if (placed == Placed::Done) break;
    if (placed == Placed::Failed) error = ec.message();
  }
  if (error) {
    LOG->error("Backup falló: {}", *error);
    fs::remove(temp, ec);
    return std::nullopt;
  }
  prune_old(db_path);
  LOG->info("Backup creado: {}", name);
  return target;
}

int remove_partial_copies(const fs::path& db_path) {
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(backup_dir(db_path), ec)) {
    const std::string name = entry.path().filename().string();
    const bool partial = name.rfind(".kavorin-", 0) == 0 &&
                         (name.ends_with(".tmp") || name.ends_with(".tmp-journal"));
    if (partial && entry.is_regular_file(ec) && fs::remove(entry.path(), ec)) ++removed;
  }
  if (removed > 0)
    LOG->warn("Backup: {} copia(s) parcial(es) de un cierre inesperado eliminada(s)", removed);
  return removed;
}

std::vector<fs::path> list_backups(const fs::path& db_path) {
  const fs::path dir = backup_dir(db_path);
  make_owner_only_dir(dir);
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && is_backup_name(entry.path().filename().string()))
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  return found;
}

std::optional<fs::path> find_backup(const fs::path& db_path, std::string_view file_name) {
  for (const auto& path : list_backups(db_path))
    if (path.filename().string() == file_name) return path;
  return std::nullopt;
}

BackupEntry requested_backup(const fs::path& db_path) {
  const auto file = make_backup(db_path);
  if (!file) throw http::HttpError(500, "No se pudo crear el backup (ver logs)");
  return {file->filename().string(), fs::file_size(*file), {}};
}

std::vector<BackupEntry> list_backup_entries(const fs::path& db_path) {
  std::vector<BackupEntry> entries;
  for (const auto& path : list_backups(db_path)) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) continue;  // deleted meanwhile
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) continue;
    const auto utc = floor<microseconds>(file_clock::to_sys(mtime));
    entries.push_back({path.filename().string(), size, to_local(utc)});
  }
  return entries;
}

std::optional<Timestamp> parse_ts(std::string_view file_name) {
  // "kavorin-" YYYYMMDD "-" HHMMSS ["_" NN] ".db"
  if (!is_backup_name(file_name)) return std::nullopt;
  if (file_name.size() == PREFIX.size() + 18 + SUFFIX.size()) {
    const std::string_view nth = file_name.substr(PREFIX.size() + 15, 3);
    const auto n = parse_digits(nth.substr(1));
    if (nth[0] != '_' || !n || *n < 2) return std::nullopt;
  } else if (file_name.size() != PREFIX.size() + 15 + SUFFIX.size()) {
    return std::nullopt;
  }
  const std::string_view stamp = file_name.substr(PREFIX.size(), 15);
  if (stamp[8] != '-') return std::nullopt;
  const auto y = parse_digits(stamp.substr(0, 4)), mo = parse_digits(stamp.substr(4, 2)),
             d = parse_digits(stamp.substr(6, 2)), h = parse_digits(stamp.substr(9, 2)),
             mi = parse_digits(stamp.substr(11, 2)), s = parse_digits(stamp.substr(13, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day ymd{year{int(*y)}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!ymd.ok() || *y < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return Timestamp{sys_days{ymd}} + hours{*h} + minutes{*mi} + seconds{*s};
}

int prune_old(const fs::path& db_path) {
  const std::vector<fs::path> backups = list_backups(db_path);
  if (backups.size() <= static_cast<std::size_t>(KEEP_DAILY)) return 0;

  std::set<std::pair<int, unsigned>> weeks;
  std::vector<fs::path> doomed;
  for (std::size_t i = KEEP_DAILY; i < backups.size(); ++i) {
    const auto ts = parse_ts(backups[i].filename().string());
    if (!ts) continue;
    const auto week = iso_week(floor<days>(*ts));
    if (weeks.contains(week) || weeks.size() >= static_cast<std::size_t>(KEEP_WEEKLY)) {
      doomed.push_back(backups[i]);
    } else {
      weeks.insert(week);
    }
  }

  int deleted = 0;
  for (const auto& path : doomed) {
    std::error_code ec;
    const bool removed = fs::remove(path, ec);
    if (ec)
      LOG->warn("No se pudo eliminar backup viejo {}: {}", path.filename().string(), ec.message());
    else if (removed)
      ++deleted;
  }
  if (deleted > 0)
    LOG->info(
        "Rotación de backups: {} archivo(s) eliminado(s); quedan {} (diarios={}, semanales={})",
        deleted, backups.size() - deleted, KEEP_DAILY, weeks.size());
  return deleted;
}

void backup_job() {
  bool made = false;
  try {
    made = make_backup(db_path()).has_value();
  } catch (const std::exception& e) {
    LOG->error("[Backup] Error: {}", e.what());
  } catch (...) {
    LOG->error("[Backup] Error: excepción desconocida");
  }
  if (made)
    messaging::resolve_alert(messaging::cause::BACKUP_FAILED);
  else
    messaging::raise_alert(messaging::alert::backup_failed());
}

}  // namespace kv::backup
