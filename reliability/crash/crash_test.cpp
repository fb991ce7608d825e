// The server killed with SIGKILL in the middle of its work, then started
// again on the same data: nothing sent or queued is lost, nothing is left
// half-done. Each case loops over several moments of the kill, since the
// moment cannot be pinned exactly from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/api_server.h"
#include "jobs/process.h"
#include "jobs/startup.h"
#include "support/fake_wa_service.h"
#include "support/server_process.h"

namespace kv::reliability {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string local_day(int offset_days) {
  const std::time_t t = std::time(nullptr) + offset_days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavorin-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path db_path() const { return data_ / "kavorin.db"; }

  // Creates the schema through one clean start and stop of the server.
  void create_database() {
    ServerProcess server(data_);
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }

  // `count` active subscriptions of one account, ending `days` from today,
  // each with a client whose number can be sent to; `padding` bytes of notes
  // per client make the file large.
  void add_due_subscriptions(int count, int days, size_t padding = 0) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("BEGIN");
    db.exec(
        "INSERT INTO service_accounts (service_id, alias, max_slots, monthly_cost, cost_cycle, "
        "created_at) "
        "VALUES (1, 'Cuenta grande', 99, 0, 'monthly', '2026-01-01 00:00:00.000000')");
    const int64_t account = db.getLastInsertRowid();
    SQLite::Statement client(
        db,
        "INSERT INTO clients (name, whatsapp, notes, active, created_at, "
        "phone_country) VALUES (?, ?, ?, 1, '2026-01-01 00:00:00.000000', 'CL')");
    SQLite::Statement sub(
        db,
        "INSERT INTO subscriptions (client_id, service_id, account_id, start_date, "
        "end_date, price, status, created_at) VALUES (?, 1, ?, ?, ?, 5000, "
        "'active', '2026-01-01 00:00:00.000000')");
    const std::string notes(padding, 'x');
    for (int i = 0; i < count; ++i) {
      client.bind(1, "Cliente " + std::to_string(i));
      client.bind(2, "+5691" + std::to_string(2000000 + i));
      client.bind(3, notes);
      client.exec();
      client.reset();
      sub.bind(1, db.getLastInsertRowid());
      sub.bind(2, account);
      sub.bind(3, local_day(days - 30));
      sub.bind(4, local_day(days));
      sub.exec();
      sub.reset();
    }
    db.exec("COMMIT");
  }

  int64_t scalar(const std::string& sql) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
  }

  std::filesystem::path root_, data_;
};

// A batch of deliveries is cut while one message is "sending": after the
// restart that row is pending again, the rows sent before stay sent, and no
// row is lost.
TEST_F(CrashTest, KillDuringADeliveryBatchLosesNoMessage) {
  create_database();
  add_due_subscriptions(3, 20);
  testing::FakeWaService wa("reliability-token-" + std::to_string(::getpid()));
  ServerProcess server(data_, {{"KAVORIN_WA_SERVICE_URL", wa.url()}});
  ASSERT_TRUE(server.start());
  auto http = server.client();
  for (int sid = 1; sid <= 3; ++sid) {
    const Json body = {{"new_end_date", local_day(50)}, {"price", 5000}};
    auto r = http->Post("/api/subscriptions/" + std::to_string(sid) + "/renew", body.dump(),
                        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The server holds the database file for itself while it runs: the queue
  // is counted through its own list.
  auto listed = http->Get("/api/notifications?status=all");
  ASSERT_TRUE(listed && listed->status == 200);
  const int64_t queued = int64_t(Json::parse(listed->body).size());
  ASSERT_GE(queued, 3);
  // The second send hangs: the first is sent, the second is "sending".
  wa.script_sends({testing::json_reply(200, {{"success", true}})});
  wa.hang("/send");
  ASSERT_TRUE(wa.wait_for_requests("/send", 2, 30s));
  server.stop(SIGKILL);
  wa.release();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs WHERE status = 'sending'"), 1);

  ServerProcess again(data_, {{"KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(again.start());
  ASSERT_EQ(again.stop(SIGTERM), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs"), queued);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs WHERE status = 'sending'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs WHERE status = 'sent'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs WHERE status = 'pending'"), queued - 1);
}

// The start-up daily check over thousands of due subscriptions is cut at
// several moments: each restart finds either none or all of a run's
// reminders, never two of one kind for one subscription, and the run that
// completes leaves exactly one each.
TEST_F(CrashTest, KillDuringTheDailyCheckLeavesNoDuplicateOrPartialReminders) {
  create_database();
  constexpr int DUE = 4000;
  add_due_subscriptions(DUE, 3);
  for (int delay_ms : {40, 120, 250, 500, 900}) {
    ServerProcess server(data_);
    ASSERT_TRUE(server.launch());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    server.stop(SIGKILL);
    const int64_t reminders =
        scalar("SELECT COUNT(*) FROM notification_logs WHERE type = 'reminder_3d'");
    EXPECT_TRUE(reminders == 0 || reminders == DUE)
        << "after a kill at " << delay_ms << " ms: " << reminders << " reminders";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT subscription_id FROM notification_logs "
                     "GROUP BY subscription_id, type HAVING COUNT(*) > 1)"),
              0);
    SQLite::Database check(db_path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("PRAGMA quick_check").getString(), "ok");
  }
  ServerProcess last(data_);
  ASSERT_TRUE(last.start());
  ASSERT_EQ(last.stop(SIGTERM), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs WHERE type = 'reminder_3d'"), DUE);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT subscription_id) FROM notification_logs "
                   "WHERE type = 'reminder_3d'"),
            DUE);
}

// Backups cut at several moments: every file that carries a backup's name is
// a whole, sound database, and the next start clears the partial copies.
TEST_F(CrashTest, KillDuringABackupLeavesNoPartialCopyUnderABackupName) {
  create_database();
  add_due_subscriptions(4000, 40, 4000);           // about 16 MB
  std::filesystem::remove_all(data_ / "backups");  // the copy of the empty start
  for (int delay_ms : {1, 5, 15, 30, 60}) {
    ServerProcess server(data_);
    ASSERT_TRUE(server.start());
    auto http = server.client();
    std::thread request([&] { http->Post("/api/admin/backup", "", "application/json"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    server.stop(SIGKILL);
    request.join();
  }
  ServerProcess last(data_);
  ASSERT_TRUE(last.start());
  ASSERT_EQ(last.stop(SIGTERM), 0);
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "backups")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a partial copy is left: " << name;
    if (name.rfind("kavorin-", 0) != 0 || entry.path().extension() != ".db") continue;
    ++copies;
    SQLite::Database copy(entry.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok") << name;
    EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM subscriptions").getInt64(), 4000) << name;
  }
  EXPECT_GE(copies, 1);
  SQLite::Database live(db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(live.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// A restore cut at several moments, from the upload to the swap: the live
// database is always one whole database (the one before or the restored
// one), its encrypted values read back, and a clean start leaves no staged or
// uploaded file behind.
TEST_F(CrashTest, KillDuringARestoreLeavesOneWholeReadableDatabase) {
  create_database();
  add_due_subscriptions(3000, 40, 2000);
  std::string archive;
  int64_t account_id = 0;
  {
    ServerProcess server(data_);
    ASSERT_TRUE(server.start());
    auto http = server.client();
    const Json account = {
        {"service_id", 1}, {"alias", "Con clave"}, {"account_password", "secreta-123"}};
    auto made = http->Post("/api/accounts", account.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "");
    account_id = Json::parse(made->body)["id"].get<int64_t>();
    auto r = http->Post("/api/admin/backup/full-export",
                        Json{{"password", "clave-respaldo"}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
    archive = r->body;
    // A change after the export tells the restored file from the one before.
    const Json client = {{"name", "Después del respaldo"}};
    ASSERT_EQ(http->Post("/api/clients", client.dump(), "application/json")->status, 200);
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }
  const httplib::MultipartFormDataItems form = {
      {"file", archive, "respaldo.kavorinbak", "application/octet-stream"},
      {"password", "clave-respaldo", "", ""}};
  for (int delay_ms : {2, 10, 30, 80, 200, 400, 800}) {
    {
      ServerProcess server(data_);
      ASSERT_TRUE(server.start());
      auto http = server.client();
      std::thread request([&] { http->Post("/api/admin/restore/apply", form); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      server.stop(SIGKILL);
      request.join();
    }
    {
      SQLite::Database live(db_path().string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(live.execAndGet("PRAGMA integrity_check").getString(), "ok") << delay_ms;
      EXPECT_EQ(live.execAndGet("SELECT COUNT(*) FROM subscriptions").getInt64(), 3000) << delay_ms;
    }
    ServerProcess again(data_);
    ASSERT_TRUE(again.start()) << "no start after a kill at " << delay_ms << " ms";
    auto r = again.client()->Get("/api/accounts");
    ASSERT_TRUE(r && r->status == 200);
    bool found = false;
    for (const auto& a : Json::parse(r->body))
      if (a["id"] == account_id) {
        found = true;
        EXPECT_EQ(a["account_password"], "secreta-123") << "after a kill at " << delay_ms << " ms";
      }
    EXPECT_TRUE(found);
    ASSERT_EQ(again.stop(SIGTERM), 0);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("tmp_restore"), std::string::npos) << name;
    EXPECT_EQ(name.find("_restore_apply_"), std::string::npos) << name;
  }
}

// An installation whose passphrase is its own, kept in its data folder (no
// environment override, no credential store), as a restore from another
// computer meets it.
std::map<std::string, std::string> own_passphrase() {
  return {{"KAVORIN_PASSPHRASE", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}};
}

// A restore of an archive made under another passphrase, cut at several
// moments: every restart reads the encrypted values of the data it finds,
// the data from before or the restored data, never the restored file under
// the old passphrase.
TEST_F(CrashTest, KillDuringARestoreUnderAnotherPassphraseLeavesTheDataReadable) {
  const auto other = root_ / "otra" / "data";
  std::filesystem::create_directories(other.parent_path());
  std::string archive;
  {
    ServerProcess server(other, own_passphrase());
    ASSERT_TRUE(server.start());
    auto http = server.client();
    const Json account = {
        {"service_id", 1}, {"alias", "Respaldada"}, {"account_password", "clave-de-origen"}};
    auto made = http->Post("/api/accounts", account.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "");
    auto r = http->Post("/api/admin/backup/full-export",
                        Json{{"password", "clave-respaldo"}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
    archive = r->body;
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }
  {
    ServerProcess server(data_, own_passphrase());
    ASSERT_TRUE(server.start());
    const Json account = {
        {"service_id", 1}, {"alias", "Local"}, {"account_password", "clave-local"}};
    auto made = server.client()->Post("/api/accounts", account.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 200);
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }
  ASSERT_NE(read_file(other / "secret_passphrase.txt"), read_file(data_ / "secret_passphrase.txt"));
  const httplib::MultipartFormDataItems form = {
      {"file", archive, "respaldo.kavorinbak", "application/octet-stream"},
      {"password", "clave-respaldo", "", ""}};
  bool restored = false;
  for (int delay_ms : {5, 20, 40, 60, 80, 120, 200, 400}) {
    {
      ServerProcess server(data_, own_passphrase());
      ASSERT_TRUE(server.start());
      auto http = server.client();
      std::thread request([&] { http->Post("/api/admin/restore/apply", form); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      server.stop(SIGKILL);
      request.join();
    }
    for (int start = 0; start < 2; ++start) {
      ServerProcess again(data_, own_passphrase());
      ASSERT_TRUE(again.start()) << "no start after a kill at " << delay_ms << " ms";
      auto r = again.client()->Get("/api/accounts");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << "after a kill at " << delay_ms << " ms: " << r->body;
      const Json accounts = Json::parse(r->body);
      ASSERT_EQ(accounts.size(), 1u);
      const std::string alias = accounts[0]["alias"];
      EXPECT_EQ(accounts[0]["account_password"],
                alias == "Respaldada" ? "clave-de-origen" : "clave-local");
      if (alias == "Respaldada") restored = true;
      ASSERT_EQ(again.stop(SIGTERM), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(data_ / "kavorin.db.restore_journal"));
    if (restored) break;  // from here on the archive restores onto itself
  }
  if (!restored) {  // every kill came before the swap: one restore to its end
    ServerProcess server(data_, own_passphrase());
    ASSERT_TRUE(server.start());
    auto r = server.client()->Post("/api/admin/restore/apply", form);
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }
  ServerProcess last(data_, own_passphrase());
  ASSERT_TRUE(last.start());
  auto r = last.client()->Get("/api/accounts");
  ASSERT_TRUE(r && r->status == 200);
  const Json accounts = Json::parse(r->body);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["alias"], "Respaldada");
  EXPECT_EQ(accounts[0]["account_password"], "clave-de-origen");
  ASSERT_EQ(last.stop(SIGTERM), 0);
}

// A second server on the same data directory stops at start-up, before it
// checks, sends or copies anything, and the first one keeps answering.
TEST_F(CrashTest, ASecondServerOnTheSameDataStopsAtStartUp) {
  create_database();
  ServerProcess first(data_);
  ASSERT_TRUE(first.start());
  ServerProcess second(data_);
  EXPECT_FALSE(second.start(30)) << "a second server runs on the same database";
  EXPECT_FALSE(second.running());
  auto r = first.client()->Get("/api/reminders/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(first.stop(SIGTERM), 0);
}

// True when another process holds SQLite's lock on the database file (the
// one a reader of another program would need), asked from a child process:
// a process never sees its own locks as conflicting.
bool file_held_by_another_process(const std::filesystem::path& db) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(db.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared range, after its pending byte
    probe.l_len = 510;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t count_files(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The first server runs in this process, so that its periodic job can be run
// at a chosen moment instead of ten minutes after its start; each second one
// is a real server process on the same data. At every moment of the first's
// life the second stops at start-up (before it copies, checks or sends
// anything), the first still holds its database file against other
// programs, and no client the first acknowledged is lost.
TEST_F(CrashTest, ASecondServerIsRefusedAtEveryMomentOfTheFirstsLife) {
  create_database();
  const std::string token = "reliability-token-" + std::to_string(::getpid());
  // The first server's environment, as the server process would have it.
  struct Environment {
    explicit Environment(const std::filesystem::path& data) {
      ::setenv("KAVORIN_DATA_DIR", data.c_str(), 1);
      ::setenv("KAVORIN_PASSPHRASE", "reliability-passphrase", 1);
      ::setenv("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1", 1);
    }
    ~Environment() {
      for (const char* name : {"KAVORIN_DATA_DIR", "KAVORIN_PASSPHRASE", "KAVORIN_WA_SERVICE_URL"})
        ::unsetenv(name);
    }
  } environment(data_);
  // Stopped and joined on every way out of the scope.
  struct Serving {
    jobs::ApiServer server;
    std::thread thread;
    ~Serving() {
      server.stop();
      if (thread.joinable()) thread.join();
    }
  };
  std::vector<std::string> acknowledged;
  {
    jobs::Process process;
    Serving first;
    std::promise<int> listening;
    first.thread = std::thread([&] {
      jobs::ApiServerOptions options;
      options.port = 0;
      options.log_path = root_ / "first.log";
      options.console = ConsoleOutput::Off;
      options.token = token;
      bool told = false;
      first.server.run(options, [&](int port, const std::filesystem::path&) {
        told = true;
        listening.set_value(port);
      });
      if (!told) listening.set_value(0);  // it did not start
    });
    const int port = listening.get_future().get();
    ASSERT_GT(port, 0) << "the first server did not start";
    auto client = [&] {
      auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
      c->set_read_timeout(60, 0);
      c->set_default_headers({{"X-Kavorin-Token", token}});
      return c;
    };
    auto http = client();
    std::mutex acknowledged_mutex;
    auto add_client = [&](httplib::Client& c, const std::string& name) {
      auto r = c.Post("/api/clients", Json{{"name", name}}.dump(), "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      std::lock_guard lock(acknowledged_mutex);
      acknowledged.push_back(name);
    };
    int attempt = 0;
    auto second_is_refused = [&](const std::string& moment) {
      add_client(*http, "Antes del segundo, " + moment);
      const size_t copies = count_files(data_ / "backups");
      const auto output = root_ / ("second-" + std::to_string(++attempt) + ".txt");
      ServerProcess second(data_);
      second.capture_output(output);
      EXPECT_FALSE(second.start(30)) << "a second server runs beside the first " << moment;
      EXPECT_FALSE(second.running());
      EXPECT_TRUE(WIFEXITED(second.exit_status()) && WEXITSTATUS(second.exit_status()) == 1)
          << moment;
      const std::string said = read_file(output);
      EXPECT_NE(said.find("está abierta por otro proceso (¿otra copia de Kavorin Pro?)"),
                std::string::npos)
          << moment << ": " << said;
      EXPECT_EQ(count_files(data_ / "backups"), copies)
          << "the second server made a copy " << moment;
      EXPECT_TRUE(file_held_by_another_process(db_path()))
          << "the first server let go of its database file " << moment;
      add_client(*http, "Después del segundo, " + moment);
    };

    second_is_refused("at once");

    {
      std::vector<std::thread> burst;
      for (int i = 0; i < 48; ++i)
        burst.emplace_back([&, i] {
          auto c = client();
          if (i % 2) {
            add_client(*c, "Ráfaga " + std::to_string(i));
          } else {
            auto r = c->Get("/api/clients");
            EXPECT_TRUE(r && r->status == 200);
          }
        });
      for (auto& t : burst) t.join();
    }
    second_is_refused("after 48 requests, with the pool idle");

    jobs::periodic_check();
    second_is_refused("after the periodic check and its checkpoint");

    auto backup = http->Post("/api/admin/backup", "", "application/json");
    ASSERT_TRUE(backup && backup->status == 200);
    second_is_refused("after a backup");

    auto exported = http->Post("/api/admin/backup/full-export",
                               Json{{"password", "clave-respaldo"}}.dump(), "application/json");
    ASSERT_TRUE(exported && exported->status == 200);
    const size_t in_archive = acknowledged.size();
    second_is_refused("after a full export");

    const httplib::MultipartFormDataItems form = {
        {"file", exported->body, "respaldo.kavorinbak", "application/octet-stream"},
        {"password", "clave-respaldo", "", ""}};
    auto restored = http->Post("/api/admin/restore/apply", form);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 200) << restored->body;
    acknowledged.resize(in_archive);  // what came after the export is gone, as it should be
    second_is_refused("after a restore");

    jobs::periodic_check();
    second_is_refused("after a restore and the periodic check");
  }

  SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  SQLite::Statement named(db, "SELECT COUNT(*) FROM clients WHERE name = ?");
  for (const auto& name : acknowledged) {
    named.bind(1, name);
    ASSERT_TRUE(named.executeStep());
    EXPECT_EQ(named.getColumn(0).getInt(), 1) << "lost: " << name;
    named.reset();
  }
}

}  // namespace
}  // namespace kv::reliability
