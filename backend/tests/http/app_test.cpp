#include "http/app.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "core/paths.h"
#include "http/auth.h"
#include "support/test_server.h"

namespace kv::http {
namespace {

using kv::testing::Reply;

struct Named {
  std::string name;
};

const BodySchema<Named>& named_schema() {
  static const auto schema = BodySchema<Named>().text(
      "name", &Named::name, {.required = true, .trim = true, .min_length = 1, .max_length = 5});
  return schema;
}

class FrameTest : public kv::testing::ServerTest {
 protected:
  void add_routes(Router& r) override {
    r.post("/api/test/named/{cid}", [](Context& ctx) {
      auto body = ctx.body(named_schema());
      return Json{{"cid", ctx.path_int("cid")}, {"name", body.name}};
    });
    r.get("/api/test/boom", [](Context&) -> Json { throw std::runtime_error("kaput"); });
    r.get("/api/test/refuse", [](Context&) -> Json { throw HttpError(409, "Ya existe"); });
  }
};

TEST_F(FrameTest, TokenIsRequiredOnApiPaths) {
  for (const auto& headers : {httplib::Headers{}, httplib::Headers{{TOKEN_HEADER, ""}},
                              httplib::Headers{{TOKEN_HEADER, "wrong"}}}) {
    auto r = send("GET", "/api/clients", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json["detail"], "Token inválido");
  }
  // Header names match without regard to case; a path no route has is a 404.
  auto r = send("GET", "/api/nothing-here", "", {{"x-kavorin-token", token()}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(send("GET", "/api/health/", "", {}).status, 401);
  EXPECT_NE(send("POST", "/api/webhooks/payment", "{}", {}).status, 401);
  EXPECT_EQ(token().size(), 43u);
}

TEST_F(FrameTest, HealthAnswersItsMembersWithoutToken) {
  auto r = send("GET", "/api/health", "", {});  // no WhatsApp service listens in tests
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "db", "wa_status", "last_cron_run", "cron_stale",
                                            "pending_notifications", "auth_required", "version"}));
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_EQ(r.json["db"], true);
  EXPECT_EQ(r.json["wa_status"], "offline");
  EXPECT_TRUE(r.json["last_cron_run"].is_null());
  EXPECT_EQ(r.json["cron_stale"], false);
  EXPECT_EQ(r.json["pending_notifications"], 0);
  EXPECT_EQ(r.json["version"], "1.3.0");
}

TEST_F(FrameTest, HealthReadsTheLocalServiceStatus) {
  httplib::Server fake;
  fake.set_keep_alive_max_count(1);
  fake.Get("/healthz", [](const httplib::Request& req, httplib::Response& res) {
    // The probe sends no token.
    res.set_content(req.has_header(TOKEN_HEADER) ? R"({"status":"leaked"})"
                                                 : R"({"status":"connected"})",
                    "application/json");
  });
  int p = fake.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv("KAVORIN_WA_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(p)).c_str(), 1);
  auto r = get("/api/health");
  unsetenv("KAVORIN_WA_SERVICE_URL");
  fake.stop();
  t.join();
  EXPECT_EQ(r.json["wa_status"], "connected");
  EXPECT_EQ(r.json["ok"], true);
}

TEST_F(FrameTest, ErrorBodies) {
  auto refused = get("/api/test/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"detail":"Ya existe"})");

  auto too_long = post("/api/test/named/3", {{"name", "  abcdef "}});
  EXPECT_EQ(too_long.status, 422);
  EXPECT_EQ(too_long.json["detail"], "name: String should have at most 5 characters");
  auto item = too_long.json["errors"][0];
  EXPECT_EQ(item["type"], "string_too_long");
  EXPECT_EQ(item["loc"], Json::parse(R"(["body","name"])"));
  EXPECT_EQ(item["input"], "  abcdef ");
  EXPECT_EQ(item["ctx"]["max_length"], 5);

  auto bad_path = post("/api/test/named/abc", {{"name", "ok"}});
  EXPECT_EQ(bad_path.status, 422);
  EXPECT_EQ(bad_path.json["detail"],
            "path → cid: Input should be a valid integer, unable to parse string as an integer");

  auto missing = post("/api/test/named/1", Json::object());
  EXPECT_EQ(missing.json["detail"], "name: Field required");

  auto not_json = send("POST", "/api/test/named/1", "{nope", {{TOKEN_HEADER, token()}});
  EXPECT_EQ(not_json.status, 422);
  EXPECT_EQ(not_json.json["errors"][0]["type"], "json_invalid");

  auto ok = post("/api/test/named/7", {{"name", " Ana "}});
  EXPECT_EQ(ok.body, R"({"cid":7,"name":"Ana"})");

  EXPECT_EQ(send("DELETE", "/api/test/boom", "", {{TOKEN_HEADER, token()}}).status, 405);
}

TEST_F(FrameTest, UnexpectedErrorGivesCorrelationIdAlsoInTheLog) {
  const auto log_file = data_dir() / "kavorin.log";
  kv::setup_logging(log_file, spdlog::level::info, kv::ConsoleOutput::Off);
  auto r = get("/api/test/boom");
  kv::logger("main")->flush();
  std::ifstream in(log_file);
  const std::string log_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kv::reset_logging_for_test();
  ASSERT_EQ(r.status, 500);
  const std::string id = r.json["correlation_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(r.json["detail"], "Error interno (id=" + id + "). Revisa kavorin.log.");
  EXPECT_NE(log_text.find("[ERROR] main: UNHANDLED [" + id +
                          "] GET /api/test/boom (std::runtime_error): kaput"),
            std::string::npos)
      << log_text;
}

TEST_F(FrameTest, StartPageCarriesTokenAndVersionedAssets) {
  auto r = send("GET", "/", "", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(token()), std::string::npos);
  EXPECT_EQ(r.body.find("__KAVORIN_TOKEN__"), std::string::npos);
  for (const char* a : {"/static/style.css?v=1.3.0", "/static/logos.js?v=1.3.0", "/static/app.js?v=1.3.0"})
    EXPECT_NE(r.body.find(a), std::string::npos) << a;
}

TEST_F(FrameTest, HostMustNameThisServer) {
  const std::string port = std::to_string(this->port());
  EXPECT_EQ(send("GET", "/", "", {{"Host", "localhost:" + port}}).status, 200);
  for (const char* host : {"evil.example:80", "127.0.0.1", "attacker.test"}) {
    auto r = send("GET", "/", "", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(send("GET", "/api/health", "", {{"Host", host}}).status, 403) << host;
  }
  // Webhooks arrive through a tunnel with its own Host.
  EXPECT_NE(send("POST", "/api/webhooks/payment", "{}", {{"Host", "abc.tunnel.example"}}).status, 403);
}

TEST_F(FrameTest, StaticFilesStayInsideTheFrontend) {
  auto js = send("GET", "/static/app.js", "", {});
  EXPECT_EQ(js.status, 200);
  // A symbolic link inside the frontend that leads out of it.
  const auto link = frontend_dir() / "kv-test-link.txt";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(std::filesystem::path(KAVORIN_SOURCE_ROOT) / "CMakeLists.txt", link);
  for (const char* path : {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt",
                           "/static/..%2fCMakeLists.txt", "/static//etc/passwd",
                           "/static/%2fetc%2fpasswd", "/static/kv-test-link.txt",
                           "/static/missing.js"}) {
    auto r = send("GET", path, "", {});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos) << path;
  }
  std::filesystem::remove(link);
}

TEST_F(FrameTest, OversizedBodyIsRefusedWithoutBufferingIt) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port()));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "POST /api/test/named/1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port()) + "\r\nX-Kavorin-Token: " + token() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
  // The server discards the body as it arrives and then refuses it.
  const std::string chunk(1 << 20, ' ');
  size_t left = MAX_BODY_BYTES + 1;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    ASSERT_EQ(write(fd, chunk.data(), n), ssize_t(n));
    left -= n;
  }
  char buf[512] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 413", 0), 0u) << buf;
}

TEST_F(FrameTest, SessionBootstrapOnlyWhenAllowed) {
  unsetenv("KAVORIN_ALLOW_SESSION_BOOTSTRAP");
  auto r = send("GET", "/api/_session", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["detail"], "No disponible");
  setenv("KAVORIN_ALLOW_SESSION_BOOTSTRAP", "1", 1);
  r = send("GET", "/api/_session", "", {});
  unsetenv("KAVORIN_ALLOW_SESSION_BOOTSTRAP");
  EXPECT_EQ(r.json["token"], token());
}

}  // namespace
}  // namespace kv::http
