/*
 * Drives the routes for full export, verification, restore and the restore of automatic copies
 * over HTTP against a running test server. The usual path is to add a client, take an archive or
 * copy, add another client and restore: the second client's absence shows that data was replaced,
 * its presence that a refusal changed nothing. Most tests also look for temporary files left in
 * the data directory. For overlapping requests, a hook holds a restore at its swap step while the
 * test sends another request, and the test must release it before waiting for its answer.
 */
#include "backup/full_backup_routes.h"

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "backup/auto_backup.h"
#include "backup/full_backup.h"
#include "backup/testing.h"
#include "core/paths.h"
#include "crypto/field_cipher.h"
#include "core/random.h"
#include "http/auth.h"
#include "store/activity_log.h"
#include "store/engine.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Reply;

// A request that got no answer gives a default Reply instead of failing here. Parsing runs with
// exceptions off, so a body that isn't JSON, such as an archive, yields a discarded value and the
// raw body stays usable.
Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.json = Json::parse(r->body, nullptr, false);
  return out;
}

// Adds uploads, exports and a look at leftover files to the server fixture, which supplies the
// port, the session token and the plain JSON requests.
class FullBackupRoutesTest : public testing::ServerTest {
 protected:
  // Both overrides are set through free functions and outlive the test object. A hook left behind
  // would refer to promises on a finished test's stack, so they are cleared before the server
  // fixture is taken down, also when an assertion ended the test early.
  void TearDown() override {
    set_restore_swap_hook_for_test(nullptr);
    set_free_space_for_test(std::nullopt);
    ServerTest::TearDown();
  }

  // A client of its own, so that requests may run side by side.
  std::unique_ptr<httplib::Client> new_client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    // Restores held by a hook answer late, so the client waits up to 60 seconds before giving up.
    c->set_read_timeout(60, 0);
    c->set_default_headers({{http::TOKEN_HEADER, token()}});
    return c;
  }
  // Sends the archive and its password as one multipart form and blocks until the answer, so a
  // test that needs overlap calls it from another thread.
  Reply upload(const std::string& path, const std::string& archive, const std::string& password) {
    httplib::MultipartFormDataItems form = {
        {"file", archive, "respaldo.kavorinbak", "application/octet-stream"},
        {"password", password, "", ""}};
    return to_reply(new_client()->Post(path.c_str(), form));
  }
  std::string export_archive(const std::string& password) {
    auto r = client().Post("/api/admin/backup/full-export", Json{{"password", password}}.dump(),
                           "application/json");
    // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
    // failure the caller goes on with an empty archive or the error's body.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? r->body : "";
  }
  // Returns the new client's id, or 0 if the answer holds none. The phone number is the same for
  // each, so tests tell clients apart by name.
  int64_t add_client(const std::string& name) {
    auto r = post("/api/clients", {{"name", name}, {"phone", "+56912345678"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("id", int64_t{0});
  }
  std::vector<std::string> client_names() {
    std::vector<std::string> names;
    for (const auto& c : get("/api/clients").json) names.push_back(c["name"]);
    return names;
  }
  // The temporary files of export, verification and restore beside the database.
  std::vector<std::string> temp_files() const {
    // Looks only at the top level of the data directory, by a leading underscore or the
    // .tmp_restore ending; the backup directory's contents are not searched.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(kv::data_dir())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("_") || name.ends_with(".tmp_restore")) found.push_back(name);
    }
    return found;
  }
};

TEST_F(FullBackupRoutesTest, ExportDownloadsTheArchiveRemovesItsFileAndVerifies) {
  add_client("Ana");
  auto c = new_client();
  // Keeps the connection open so that the health request below follows on it. That ordering is
  // what makes the check for leftover files reliable: without it, the server might still be
  // removing the export file.
  c->set_keep_alive(true);
  auto r = c->Post("/api/admin/backup/full-export", Json{{"password", "secreto1"}}.dump(),
                   "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(std::regex_match(
      r->get_header_value("Content-Disposition"),
      std::regex(R"(attachment; filename="Kavorin-Respaldo-\d{8}-\d{6}\.kavorinbak")")))
      << r->get_header_value("Content-Disposition");
  // The next request on the same connection is read only once the download's
  // answer is done with.
  ASSERT_TRUE(c->Get("/api/health"));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // The downloaded bytes go straight back in, which shows that the archive arrived whole and opens
  // with the password it was made with.
  auto verified = upload("/api/admin/restore/verify", r->body, "secreto1");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json["version"], 1);
  EXPECT_EQ(verified.json["app"], "Kavorin Pro");
  EXPECT_TRUE(verified.json["exported_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(FullBackupRoutesTest, ExportPasswordLengthIsChecked) {
  // Allowed are 6 to 128 characters, tested on both sides of each limit. Length counts characters,
  // not bytes: "ñandú" takes 7 bytes in UTF-8 but has 5 characters, so it is refused, and one more
  // digit makes it pass.
  for (const auto& [password, status] :
       std::vector<std::pair<std::string, int>>{{"12345", 422},
                                                {"123456", 200},
                                                {std::string(128, 'a'), 200},
                                                {std::string(129, 'a'), 422},
                                                {"ñandú", 422},
                                                {"ñandú1", 200}}) {
    auto r = client().Post("/api/admin/backup/full-export", Json{{"password", password}}.dump(),
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << password;
  }
  // A body without the password field gets the same status as one of the wrong length.
  EXPECT_EQ(post("/api/admin/backup/full-export", Json::object()).status, 422);
}

TEST_F(FullBackupRoutesTest, RefusedUploadsAnswerTheirMessageAndLeaveNoTemporaryFile) {
  const std::string archive = export_archive("secreto1");
  struct Case {
    std::string path, file, password;
    int status;
    std::string detail;
  };
  // Both routes get the same two bad inputs, a real archive with a wrong password and a text that
  // is no archive. Each pair must answer alike, since applying has to refuse whatever verification
  // refuses.
  const std::vector<Case> cases = {
      {"/api/admin/restore/verify", archive, "otra-clave", 400,
       "Contraseña de respaldo incorrecta"},
      {"/api/admin/restore/apply", archive, "otra-clave", 400, "Contraseña de respaldo incorrecta"},
      {"/api/admin/restore/verify", "texto plano\n", "secreto1", 400,
       "El archivo está corrupto o no es un respaldo válido"},
      {"/api/admin/restore/apply", "texto plano\n", "secreto1", 400,
       "El archivo está corrupto o no es un respaldo válido"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.path, c.file, c.password);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.json["detail"], c.detail) << c.path;
    // Checked after each case, so a leftover is reported with the route that caused it.
    EXPECT_EQ(temp_files(), std::vector<std::string>{}) << c.path;
  }
}

TEST_F(FullBackupRoutesTest, ARestoreWithoutRoomOnTheDiskIsA507AndChangesNothing) {
  add_client("Ana");
  const std::string archive = export_archive("secreto1");
  add_client("Berta");
  // Makes the server believe the disk is full. It comes after the export, so only the restore
  // meets the shortage.
  set_free_space_for_test(0);
  auto r = upload("/api/admin/restore/apply", archive, "secreto1");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_TRUE(r.json.value("detail", "").starts_with("No queda espacio en el disco")) << r.body;
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  // The archive knows only Ana. Two clients afterwards mean that the live data, Berta included,
  // was not replaced.
  EXPECT_EQ(client_names().size(), 2u);
}

TEST_F(FullBackupRoutesTest, TheActivityLogTravelsInTheArchiveAndTheRestoreIsRecorded) {
  // Writes an entry directly through a session of its own; without the commit it would not be in
  // the database when the export reads it.
  const auto record = [](const std::string& subject) {
    store::Session db;
    store::record_activity(db, {.kind = store::activity::RENEWED, .subject = subject});
    db.commit();
  };
  record("antes del respaldo");
  const std::string archive = export_archive("secreto1");
  record("después del respaldo");

  auto r = upload("/api/admin/restore/apply", archive, "secreto1");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> kinds_and_subjects;
  // Sorted by creation time so that the order can be compared as well.
  for (const auto& e : get("/api/activity?sort=created_at").json)
    kinds_and_subjects.push_back(e["kind"].get<std::string>() + " " +
                                 e["subject"].get<std::string>());
  // The entry made after the export is gone with the replaced data, while the restore's own entry
  // is there. It must therefore be written to the restored database: written before the swap, it
  // would have vanished too.
  EXPECT_EQ(kinds_and_subjects, (std::vector<std::string>{"subscription_renewed antes del respaldo",
                                                          "backup_restored Respaldo completo"}));
  const Json restored = get("/api/activity?kind=backup_restored").json;
  ASSERT_EQ(restored.size(), 1u);
  // The log entry must carry the very times given in the answer, not ones taken again a moment
  // later.
  EXPECT_EQ(restored[0]["after"]["restored_at"], r.json["restored_at"]);
  EXPECT_EQ(restored[0]["after"]["exported_at"], r.json["exported_at"]);
}

TEST_F(FullBackupRoutesTest, AFormWithoutItsFieldsIsA422) {
  for (const std::string path : {"/api/admin/restore/verify", "/api/admin/restore/apply"}) {
    // An empty body without a multipart type must report both missing fields at once, file before
    // password, rather than stop at the first.
    auto none = send("POST", path, "", {{http::TOKEN_HEADER, token()}});
    EXPECT_EQ(none.status, 422) << none.body;
    ASSERT_EQ(none.json["errors"].size(), 2u);
    EXPECT_EQ(none.json["errors"][0]["loc"], Json::array({"body", "file"}));
    EXPECT_EQ(none.json["errors"][1]["loc"], Json::array({"body", "password"}));

    // With the password present, the missing file has to be the first error.
    httplib::MultipartFormDataItems only_password = {{"password", "secreto1", "", ""}};
    auto r = to_reply(new_client()->Post(path.c_str(), only_password));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", "file"}));
  }
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// The status code answering a request that announces a body of `length`
// bytes and sends none of it.
std::string status_for_length(int port, const std::string& token, const std::string& path,
                              uint64_t length) {
  // Uses a bare socket because an HTTP client would send a body matching the length it announces.
  const int fd = int(socket(AF_INET, SOCK_STREAM, 0));
  // If the server waited for the body, recv() would block; after five seconds it gives up and the
  // result is "no answer".
  kv::testing::set_receive_timeout(fd, 5);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The blank line ends the headers and nothing follows, so the server can decide only by the
    // announced length.
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n"
        "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: {}\r\n\r\n",
        path, port, http::TOKEN_HEADER, token, length);
    if (::send(fd, head.data(), int(head.size()), kv::testing::SEND_FLAGS) ==
        ssize_t(head.size())) {
      char buf[64];
      // One read of up to 64 bytes is enough, as only the start of the status line matters.
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, size_t(n));
    }
  }
  kv::testing::close_socket(fd);
  // In "HTTP/1.1 413" the code takes positions 9 to 11, so at least 12 characters are needed. A
  // failed connection, a partial send or a timeout leaves less and gives "no answer".
  return answer.size() >= 12 ? answer.substr(9, 3) : "no answer";
}

// Each length is one byte above its limit: the restore route has a limit of its own, and an
// ordinary route keeps the general one.
TEST_F(FullBackupRoutesTest, UploadsHaveTheirOwnBodyLimit) {
  EXPECT_EQ(
      status_for_length(port(), token(), "/api/admin/restore/apply", MAX_RESTORE_UPLOAD_BYTES + 1),
      "413");
  EXPECT_EQ(status_for_length(port(), token(), "/api/clients", http::MAX_BODY_BYTES + 1), "413");
}

TEST_F(FullBackupRoutesTest, TwoRestoresAtOnceOneIsRefused) {
  const std::string archive = export_archive("secreto1");
  // The hook signals entered once the first restore has reached the swap, then blocks until the
  // test fulfils release. Both promises can be used only once, so a second restore reaching the
  // hook would fail with an exception.
  std::promise<void> entered, release;
  set_restore_swap_hook_for_test([&] {
    entered.set_value();
    release.get_future().wait();
  });
  auto first = std::async(std::launch::async,
                          [&] { return upload("/api/admin/restore/apply", archive, "secreto1"); });
  // Without this wait the second upload might arrive first and be the one accepted.
  entered.get_future().wait();
  auto second = upload("/api/admin/restore/apply", archive, "secreto1");
  // Released before any check, as the first restore can't finish until then. The second had its
  // answer while the first was held, so it was refused and did not queue.
  release.set_value();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["detail"], "Ya hay una restauración en curso");
  const Reply done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["success"], true);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// A write sent while the restore holds the file either waits and then lands
// in the restored database, or is refused; it is never lost.
TEST_F(FullBackupRoutesTest, AWriteDuringTheRestoreWaitsOrIsRefusedNeverLost) {
  // An empty wait keeps the engine's default, long enough for the write to outlast the restore; a
  // value replaces it for that round.
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> wait;
    int status;
  };
  for (const Case& c :
       {Case{"waits", std::nullopt, 200}, Case{"refused", std::chrono::milliseconds{50}, 503}}) {
    SCOPED_TRACE(c.name);
    // Names carry the round's own label, since the second round starts with the clients the first
    // one left.
    const std::string before = "Antes " + c.name, after = "Después " + c.name,
                      during = "Durante " + c.name;
    add_client(before);
    const std::string archive = export_archive("secreto1");
    add_client(after);
    // Set only after the setup requests, just before the restore whose suspension the write will
    // meet.
    if (c.wait) set_suspension_wait_for_test(store::engine(), *c.wait);

    // New promises in each round, because a promise can be fulfilled only once.
    std::promise<void> entered, release;
    set_restore_swap_hook_for_test([&] {
      entered.set_value();
      release.get_future().wait();
    });
    auto restore = std::async(std::launch::async, [&] {
      return upload("/api/admin/restore/apply", archive, "secreto1");
    });
    // The write is sent only when the restore holds the file, otherwise it could land before the
    // swap and be replaced with the old data.
    entered.get_future().wait();
    auto write = std::async(std::launch::async, [&] {
      return to_reply(new_client()->Post("/api/clients",
                                         Json{{"name", during}, {"phone", "+56912345678"}}.dump(),
                                         "application/json"));
    });
    if (c.wait) {
      // Collected while the restore is still held, which shows that the refusal comes from the 50
      // ms running out and not from the restore ending.
      const Reply refused = write.get();
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.json["detail"], "Restauración en curso");
    } else {
      // Waits until the engine reports a waiting user. Releasing earlier could let the restore
      // finish before the write arrived, and the test would pass without any overlap.
      while (waiting_for_test(store::engine()) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    release.set_value();
    const Reply restored = restore.get();
    ASSERT_EQ(restored.status, 200) << restored.body;
    if (!c.wait) {
      EXPECT_EQ(write.get().status, 200);
    }
    // The hook refers to this round's promises, which end with the loop body, so it must go before
    // the next round or any later restore.
    set_restore_swap_hook_for_test(nullptr);
    set_suspension_wait_for_test(store::engine(), store::Engine::DEFAULT_SUSPENSION_WAIT);

    const auto names = client_names();
    // Exactly one match is asked for, so a write applied twice fails as well as one that is
    // missing.
    auto has = [&](const std::string& n) { return std::ranges::count(names, n) == 1; };
    EXPECT_TRUE(has(before));
    EXPECT_FALSE(has(after));
    // The answer and the data must agree: status 200 means the client is in the restored database,
    // 503 that it is nowhere.
    EXPECT_EQ(has(during), c.status == 200);
  }
}

// --- restoring an automatic copy ----------------------------------------------

TEST_F(FullBackupRoutesTest, AnAutomaticCopyIsRestoredByItsNameUnderTheSamePassphrase) {
  add_client("Ana");
  // The copy is taken between the two clients, so it holds Ana but not Berta.
  auto made = post("/api/admin/backup", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string file = made.json["file"];
  add_client("Berta");
  // Remembered to show that restoring an automatic copy, unlike a full archive, leaves the
  // passphrase in use as it is.
  const std::string passphrase = crypto::export_passphrase();

  auto r = post("/api/admin/backups/restore", {{"file", file}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(r.json["file"], file);
  EXPECT_TRUE(r.json["restored_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(client_names(), std::vector<std::string>{"Ana"});
  EXPECT_EQ(crypto::export_passphrase(), passphrase);
  // The replaced data stays as a safety copy beside the restored one.
  EXPECT_EQ(get("/api/admin/backups").json["count"], 2);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  // The journal belongs to a restore in progress; a finished one must leave none behind.
  EXPECT_FALSE(fs::exists(restore_journal_path(kv::db_path())));
  // Writes go on into the restored file.
  add_client("Carla");
  // Ana from the copy and Carla added since: 2. Had the server kept the old file open, Carla would
  // be missing here or Berta back.
  EXPECT_EQ(client_names().size(), 2u);
}

TEST_F(FullBackupRoutesTest, TheRestoreOfAnAutomaticCopyIsRecordedInTheRestoredLog) {
  auto made = post("/api/admin/backup", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string file = made.json["file"];
  auto r = post("/api/admin/backups/restore", {{"file", file}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json entries = get("/api/activity").json;
  // The copy was taken with an empty log, so the restore's entry must be the only one.
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["kind"], "backup_restored");
  EXPECT_EQ(entries[0]["subject"], file);
  EXPECT_EQ(entries[0]["after"], (Json{{"file", file}, {"restored_at", r.json["restored_at"]}}));
}

TEST_F(FullBackupRoutesTest, OnlyTheNameOfAListedCopyIsRestored) {
  add_client("Ana");
  ASSERT_EQ(post("/api/admin/backup", Json::object()).status, 200);
  // A file named like a copy, but beside the database and not in the listing.
  ASSERT_EQ(post("/api/admin/backup", Json::object()).status, 200);
  // A genuine copy under a well-formed name, so that only its place outside the backup directory
  // can be the reason for refusing it.
  const fs::path stray = kv::data_dir() / "kavorin-20260101-000000.db";
  fs::copy_file(list_backups(kv::db_path()).front(), stray);
  // This one lies in the right directory, but its name has no timestamp, so it is refused by form
  // although the file exists.
  fs::copy_file(list_backups(kv::db_path()).front(),
                backup_dir(kv::db_path()) / "kavorin-manual.db");
  add_client("Berta");
  struct Case {
    // Held as JSON rather than a string so that null and a number can be sent too.
    Json file;
    int status;
  };
  // A well-formed name that isn't among the copies gives 404. A name of any other form gives 422,
  // which covers paths with either kind of slash, month 13 and the suffix _01, as numbering begins
  // at _02.
  const std::vector<Case> cases = {
      {"kavorin-20991231-235959.db", 404},
      {"kavorin-20991231-235959_02.db", 404},
      {"kavorin-20260101-000000.db", 404},
      {"kavorin-manual.db", 422},
      {"kavorin-20260101-000000_01.db", 422},
      {"kavorin-20261301-000000.db", 422},
      {"../kavorin.db", 422},
      {"../kavorin-20260101-000000.db", 422},
      {"kavorin-20260101-000000.db/../../kavorin.db", 422},
      {"..\\kavorin-20260101-000000.db", 422},
      {"/etc/passwd", 422},
      {"", 422},
      {nullptr, 422},
      {42, 422},
  };
  for (const auto& c : cases) {
    auto r = post("/api/admin/backups/restore", {{"file", c.file}});
    EXPECT_EQ(r.status, c.status) << c.file << " " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.json["detail"], "No existe esa copia automática");
    }
  }
  EXPECT_EQ(post("/api/admin/backups/restore", Json::object()).status, 422);
  // Berta came after all the copies, so any restore that went through would have left one client.
  EXPECT_EQ(client_names().size(), 2u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(FullBackupRoutesTest, ACopyUnderAnotherPassphraseIsRefusedAndChangesNothing) {
  add_client("Ana");
  auto made = post("/api/admin/backup", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string file = made.json["file"];
  {
    // As a copy taken before a full restore brought another passphrase.
    SQLite::Database copy((backup_dir(kv::db_path()) / file).string(), SQLite::OPEN_READWRITE);
    SQLite::Statement put(copy, "INSERT INTO settings (key, value) VALUES ('x', ?)");
    // Puts into the copy a value encrypted under a passphrase other than the current one. The
    // enclosing block closes the copy before the restore opens it.
    put.bind(1, crypto::encrypt_always("valor", "otra-passphrase"));
    put.exec();
  }
  add_client("Berta");
  auto r = post("/api/admin/backups/restore", {{"file", file}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json["detail"], RESTORE_COPY_OTHER_KEY);
  EXPECT_EQ(client_names().size(), 2u);
  // Still only the copy made above: the refusal comes without a safety copy of the live data being
  // left behind.
  EXPECT_EQ(get("/api/admin/backups").json["count"], 1);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(FullBackupRoutesTest, ACopyIsNotRestoredWhileAnotherRestoreRuns) {
  // The copy is made before the first restore is held, since making it needs the database too.
  auto made = post("/api/admin/backup", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string archive = export_archive("secreto1");
  std::promise<void> entered, release;
  set_restore_swap_hook_for_test([&] {
    entered.set_value();
    release.get_future().wait();
  });
  auto first = std::async(std::launch::async,
                          [&] { return upload("/api/admin/restore/apply", archive, "secreto1"); });
  entered.get_future().wait();
  // Both kinds of restore exclude each other: while an archive is being applied, asking for an
  // automatic copy gets the same 409 and message as a second archive would.
  auto second = to_reply(new_client()->Post(
      "/api/admin/backups/restore", Json{{"file", made.json["file"]}}.dump(), "application/json"));
  release.set_value();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["detail"], "Ya hay una restauración en curso");
  // The refused request must not disturb the restore that was already running.
  EXPECT_EQ(first.get().status, 200);
}

}  // namespace
}  // namespace kv::backup
