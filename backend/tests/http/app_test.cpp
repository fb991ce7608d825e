/*
 * Checks the HTTP layer from outside, by sending requests over loopback to running servers and
 * looking at status, JSON, page text and whether the connection stays open. Ordinary requests go
 * through the fixture's send, get and post; those that need exact bytes or timing go through a raw
 * socket that keeps unread bytes between answers, so replies on one connection must be read in the
 * order of the requests. Four small routes added by the fixture expose body size, schema parsing
 * and thrown errors. Some tests change environment variables of the process they share with the
 * server. The port parser is tested alone, without a server.
 */
#include "http/app.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "core/paths.h"
#include "core/testing.h"
#include "http/auth.h"
#include "support/fake_wa_service.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace kv::http {
namespace {

using kv::testing::Reply;

// Target of a schema with one required string, used to provoke validation errors and to see that
// trimming took place.
struct Named {
  std::string name;
};

// The static is built on the first call and lives until the program ends, so the reference
// returned stays good for handlers on other threads. C++ makes that first construction
// thread-safe.
const BodySchema<Named>& named_schema() {
  // Trimming comes before the length check: " Ana " counts as 3 characters and passes, while "
  // abcdef " counts as 6 and fails the limit of 5.
  static const auto schema = BodySchema<Named>().text(
      "name", &Named::name, {.required = true, .trim = true, .min_length = 1, .max_length = 5});
  return schema;
}

// Target of a schema where no field is required, so that a request without a body can still be
// accepted.
struct Defaulted {
  std::string mode;
  int64_t count = 0;
};

const BodySchema<Defaulted>& defaulted_schema() {
  // The schema's defaults win over the struct's own initial values: an absent count comes out as
  // 2, not as the 0 that the member starts with.
  static const auto schema = BodySchema<Defaulted>()
                                 .text("mode", &Defaulted::mode, {.default_value = "uno"})
                                 .integer("count", &Defaulted::count, {.default_value = 2});
  return schema;
}

// A client socket for what httplib's client cannot send: requests without
// Host or length, broken framing, bodies sent piece by piece. Reads wait at
// most three seconds.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = int(socket(AF_INET, SOCK_STREAM, 0));
    // Without this limit a server that never answers would hang the test; with it recv fails after
    // three seconds and the caller sees a short or empty answer.
    kv::testing::set_receive_timeout(fd_, 3);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConnection() { kv::testing::close_socket(fd_); }

  // Sends the whole string, going on after partial writes, since send may take fewer bytes than
  // offered. False means the connection no longer takes data, which the tests that flood the
  // server use to stop early.
  bool send_text(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, int(s.size() - off), kv::testing::SEND_FLAGS);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // The next answer whole (headers and a Content-Length or close-delimited
  // body), or what came before the wait ran out.
  std::string answer() {
    // Parses what is buffered before reading more, because one recv may have brought two answers.
    // Without a Content-Length in the head it keeps reading until the server closes or the wait
    // ends, then returns what there is, possibly an empty string.
    for (;;) {
      const size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::smatch m;
        // The length is searched in the head alone, so a body that happens to contain the same
        // words cannot match.
        const std::string head = buf_.substr(0, head_end);
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
          // The 4 is the blank line that ends the head. With the head ending at offset 100 and
          // Content-Length 13, the answer takes 117 bytes; whatever follows stays in buf_ for the
          // next call.
          const size_t total = head_end + 4 + std::stoul(m[1]);
          if (buf_.size() >= total) {
            std::string out = buf_.substr(0, total);
            buf_.erase(0, total);
            return out;
          }
        }
      }
      if (!fill()) {
        std::string out;
        out.swap(buf_);
        return out;
      }
    }
  }
  // Takes a whole answer out of the buffer, not just its first line, so a second call gives the
  // status of the next answer. When nothing arrived the result is empty.
  std::string status_line() {
    const std::string a = answer();
    return a.substr(0, a.find("\r\n"));
  }
  // True when the server closed the connection (nothing more arrives).
  bool closed() {
    // Looks at the socket and not at buf_, so the answer must have been read first. recv gives 0
    // only for an orderly close; a timeout or an error gives -1 and counts as not closed. A byte
    // that does arrive is consumed and lost.
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // A close, a timeout and an error all give false, since in each case answer() has nothing more
  // to wait for.
  bool fill() {
    char tmp[4096];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

class FrameTest : public kv::testing::ServerTest {
 protected:
  // Host and token lines for a raw request, without the blank line that ends a head: the caller
  // adds further header lines or the final "\r\n" itself.
  std::string headers() const {
    return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\nX-Kavorin-Token: " + token() + "\r\n";
  }
  // Routes that exist only for these tests, added to the server's own.
  void add_routes(Router& r) override {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
      r.add(method, "/api/test/echo", [](Context& ctx) {
        // Reports the size of the body as the handler sees it, which shows whether the framing was
        // understood without the test having to compare contents.
        return Json{{"bytes", ctx.req.body.size()}};
      });
    r.post("/api/test/named/{cid}", [](Context& ctx) {
      // The body is parsed before the path number is asked for, so the test of a bad path number
      // sends a valid body to get as far as that error.
      auto body = ctx.body(named_schema());
      return Json{{"cid", ctx.path_int("cid")}, {"name", body.name}};
    });
    r.post("/api/test/defaulted", [](Context& ctx) {
      auto body = ctx.body(defaulted_schema());
      return Json{{"mode", body.mode}, {"count", body.count}};
    });
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void, which is no JSON answer.
    r.get("/api/test/boom", [](Context&) -> Json { throw std::runtime_error("kaput"); });
    r.get("/api/test/refuse", [](Context&) -> Json { throw HttpError(409, "Ya existe"); });
  }
};

TEST_F(FrameTest, TokenIsRequiredOnApiPaths) {
  // A missing, an empty and a wrong token must give the same answer.
  for (const auto& headers : {httplib::Headers{}, httplib::Headers{{TOKEN_HEADER, ""}},
                              httplib::Headers{{TOKEN_HEADER, "wrong"}}}) {
    auto r = send("GET", "/api/clients", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json["detail"], "Token inválido");
  }
  // Header names match without regard to case; a path no route has is a 404.
  auto r = send("GET", "/api/nothing-here", "", {{"x-kavorin-token", token()}});
  EXPECT_EQ(r.status, 404);
  // The exemption for health is for the exact path: with a slash at the end the token is asked for
  // again. Payment webhooks are exempt too, and the test asks only that their answer is not a 401.
  EXPECT_EQ(send("GET", "/api/health/", "", {}).status, 401);
  EXPECT_NE(send("POST", "/api/webhooks/payment", "{}", {}).status, 401);
  EXPECT_EQ(token().size(), 43u);
}

TEST_F(FrameTest, HealthAnswersItsMembersWithoutToken) {
  auto r = send("GET", "/api/health", "", {});  // no WhatsApp service listens in tests
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.json.items()) keys.push_back(k);
  // Compares order as well as names, so the answer must keep the order in which its members were
  // added; sorted by name, "auth_required" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "db", "wa_status", "last_cron_run", "cron_stale",
                                            "pending_notifications", "auth_required", "version"}));
  // With the database up and cron not stale, the offline service alone is enough to make ok false;
  // the next test gets true once the service says connected.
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
  // One request per connection, so the fake closes after its answer and no idle connection is left
  // for stop() to wait on.
  fake.set_keep_alive_max_count(1);
  fake.Get("/healthz", [](const httplib::Request& req, httplib::Response& res) {
    // The probe sends no token.
    res.set_content(
        req.has_header(TOKEN_HEADER) ? R"({"status":"leaked"})" : R"({"status":"connected"})",
        "application/json");
  });
  // Binding here, before the thread starts, makes the port known at once. The loop below waits
  // until the server runs, so that the later stop() has something to stop.
  int p = fake.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kv::set_env("KAVORIN_WA_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(p)).c_str());
  auto r = get("/api/health");
  kv::unset_env("KAVORIN_WA_SERVICE_URL");
  // stop() makes listen_after_bind return, and the join has to come after it. A std::thread
  // destroyed while still joinable would end the program.
  fake.stop();
  t.join();
  EXPECT_EQ(r.json["wa_status"], "connected");
  EXPECT_EQ(r.json["ok"], true);
}

TEST_F(FrameTest, HealthGivesUpOnAServiceThatTricklesItsAnswer) {
  // Headers at once, then a byte every 50 ms for 3 s and a complete answer.
  httplib::Server fake;
  fake.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // offset counts the bytes written so far, one per call, so
                                       // 60 of them at 50 ms make the 3 seconds. The leading
                                       // spaces are valid JSON whitespace: a reader patient enough
                                       // would get a correct "connected".
                                       if (offset >= 60) {
                                         sink.write(R"({"status":"connected"})", 22);
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       return sink.write(" ", 1);
                                     });
  });
  int p = fake.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kv::set_env("KAVORIN_WA_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(p)).c_str());
  auto r = get("/api/health");
  fake.stop();
  t.join();
  // Each byte arrives well within an ordinary read timeout, so "offline" shows that the probe
  // limits its total time and not just the gap between reads.
  EXPECT_EQ(r.json["wa_status"], "offline");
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
  // The echo is the value as it was sent, spaces included, although the length was judged on the
  // trimmed text.
  EXPECT_EQ(item["input"], "  abcdef ");
  EXPECT_EQ(item["ctx"]["max_length"], 5);

  auto bad_path = post("/api/test/named/abc", {{"name", "ok"}});
  EXPECT_EQ(bad_path.status, 422);
  EXPECT_EQ(bad_path.json["detail"],
            "path → cid: Input should be a valid integer, unable to parse string as an integer");

  // An empty object is a body, so the error names the missing field. Compare the test below, where
  // no body at all gives "Field required" with the location ["body"].
  auto missing = post("/api/test/named/1", Json::object());
  EXPECT_EQ(missing.json["detail"], "name: Field required");

  auto not_json = send("POST", "/api/test/named/1", "{nope", {{TOKEN_HEADER, token()}});
  EXPECT_EQ(not_json.status, 422);
  EXPECT_EQ(not_json.json["errors"][0]["type"], "json_invalid");

  auto ok = post("/api/test/named/7", {{"name", " Ana "}});
  EXPECT_EQ(ok.body, R"({"cid":7,"name":"Ana"})");

  // The path exists but only for GET, so the answer is 405 and not 404, and the throwing handler
  // does not run, which would have given a 500.
  EXPECT_EQ(send("DELETE", "/api/test/boom", "", {{TOKEN_HEADER, token()}}).status, 405);
}

TEST_F(FrameTest, AMissingBodyIsAnEmptyObjectOnlyWhenNothingIsRequired) {
  const httplib::Headers token_header{{TOKEN_HEADER, token()}};
  auto defaulted = send("POST", "/api/test/defaulted", "", token_header);
  EXPECT_EQ(defaulted.status, 200) << defaulted.body;
  // The empty body is taken as {} and both defaults are filled in.
  EXPECT_EQ(defaulted.body, R"({"mode":"uno","count":2})");

  auto required = send("POST", "/api/test/named/1", "", token_header);
  EXPECT_EQ(required.status, 422);
  EXPECT_EQ(required.json["detail"], "Field required");
  EXPECT_EQ(required.json["errors"][0]["loc"], Json::parse(R"(["body"])"));

  // A body that is sent is read as it is: JSON null is not an object.
  auto null_body = send("POST", "/api/test/defaulted", "null", token_header);
  EXPECT_EQ(null_body.status, 422);
  EXPECT_EQ(null_body.json["errors"][0]["loc"], Json::parse(R"(["body"])"));
}

TEST_F(FrameTest, UnexpectedErrorGivesCorrelationIdAlsoInTheLog) {
  const auto log_file = data_dir() / "kavorin.log";
  // Logging must point at the file before the request that fails, or the line looked for below
  // would not be in it.
  kv::setup_logging(log_file, spdlog::level::info, kv::ConsoleOutput::Off);
  auto r = get("/api/test/boom");
  // Buffered lines reach the file only with the flush, so it comes before the read.
  kv::logger("main")->flush();
  std::ifstream in(log_file);
  const std::string log_text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Done before the first ASSERT, which returns from the test when it fails and would leave the
  // logger writing to this test's file.
  kv::reset_logging_for_test();
  ASSERT_EQ(r.status, 500);
  // The id is made for each error, so the test takes it from the answer and then looks for the
  // same id in the message and in the log line.
  const std::string id = r.json["correlation_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(r.json["detail"], "Error interno (id=" + id + "). Revisa kavorin.log.");
  EXPECT_NE(log_text.find("[ERROR] main: UNHANDLED [" + id +
                          "] GET /api/test/boom (std::runtime_error): kaput"),
            std::string::npos)
      << log_text;
}

// Two servers in one process each check and give out their own token, never
// the environment's: a server holds the token it was built with.
TEST(AppToken, EachServerChecksItsOwnTokenWithoutTheEnvironment) {
  kv::testing::ScopedEnv env("KAVORIN_TOKEN", "token-del-entorno");
  App given("token-dado");
  App generated;
  EXPECT_EQ(given.token(), "token-dado");
  EXPECT_EQ(generated.token().size(), 43u);
  EXPECT_NE(generated.token(), "token-del-entorno");
  for (App* app : {&given, &generated}) {
    // Port 0 lets the system choose a free port for each server, so port() is read only after
    // bind.
    ASSERT_TRUE(app->bind(0));
    app->start_background();
  }
  httplib::Client to_given("127.0.0.1", given.port());
  httplib::Client to_generated("127.0.0.1", generated.port());
  // The path has no route, so the status tells about the token alone: 404 means it was accepted
  // and the router was reached, 401 that it was refused. Each server gets its own token, the
  // other's and the environment's.
  const struct {
    httplib::Client& client;
    std::string token;
    int status;
  } cases[] = {
      {to_given, "token-dado", 404},        {to_given, generated.token(), 401},
      {to_given, "token-del-entorno", 401}, {to_generated, generated.token(), 404},
      {to_generated, "token-dado", 401},    {to_generated, "token-del-entorno", 401},
  };
  for (const auto& c : cases) {
    const auto r = c.client.Get("/api/nothing-here", {{TOKEN_HEADER, c.token}});
    ASSERT_TRUE(r) << c.token;
    EXPECT_EQ(r->status, c.status) << c.token;
  }
  const auto page = to_generated.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(generated.token()), std::string::npos);
  EXPECT_EQ(page->body.find("token-dado"), std::string::npos);
}

TEST_F(FrameTest, StartPageCarriesTokenAndVersionedAssets) {
  auto r = send("GET", "/", "", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(token()), std::string::npos);
  // The placeholder must be gone: a page that still held it would send that text as its token.
  EXPECT_EQ(r.body.find("__KAVORIN_TOKEN__"), std::string::npos);
  // The version in the query changes the address with each release, so a browser does not go on
  // using a cached copy of older assets.
  for (const char* a :
       {"/static/style.css?v=1.3.0", "/static/logos.js?v=1.3.0", "/static/app.js?v=1.3.0"})
    EXPECT_NE(r.body.find(a), std::string::npos) << a;
}

TEST_F(FrameTest, HostMustNameThisServer) {
  const std::string port = std::to_string(this->port());
  // The loopback names, in any case, with this port or none.
  for (const std::string& host : std::vector<std::string>{
           "localhost:" + port, "LOCALHOST:" + port, "127.0.0.1", "LocalHost", "127.0.0.1:" + port})
    EXPECT_EQ(send("GET", "/", "", {{"Host", host}}).status, 200) << host;
  for (const char* host : {"evil.example:80", "127.0.0.1:1", "attacker.test", "localhost.evil"}) {
    auto r = send("GET", "/", "", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(send("GET", "/api/health", "", {{"Host", host}}).status, 403) << host;
  }
  // No browser sends a request without Host.
  RawConnection c(this->port());
  c.send_text("GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.status_line(), "HTTP/1.1 200 OK");
  // Webhooks arrive through a tunnel with its own Host.
  EXPECT_NE(
      send("POST", "/api/webhooks/payment", "{}", {{"Host", "abc.tunnel.example"}}).json["detail"],
      "Host no permitido");
}

TEST_F(FrameTest, StaticFilesStayInsideTheFrontend) {
  // Shows that static files are served at all; otherwise the 404s below would prove nothing.
  auto js = send("GET", "/static/app.js", "", {});
  EXPECT_EQ(js.status, 200);
  // A symbolic link inside the frontend that leads out of it (not on
  // Windows, where making one needs a privilege the program never has; Wine
  // has none: there only the paths are tried).
  const auto link = frontend_dir() / "kv-test-link.txt";
  // create_symlink throws when the name already exists, as it would after a run that stopped
  // before the removal at the end.
  std::filesystem::remove(link);
#ifndef _WIN32
  std::filesystem::create_symlink(std::filesystem::path(KAVORIN_SOURCE_ROOT) / "CMakeLists.txt",
                                  link);
#endif
  // The same step upwards is tried plain and percent-encoded, since a path checked before decoding
  // would let "%2e%2e" through. A double or encoded slash tries to make the rest an absolute path.
  for (const char* path :
       {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static/..%2fCMakeLists.txt",
        "/static//etc/passwd", "/static/%2fetc%2fpasswd", "/static/kv-test-link.txt",
        "/static/missing.js"}) {
    auto r = send("GET", path, "", {});
    EXPECT_EQ(r.status, 404) << path;
    // That text stands in CMakeLists.txt, so finding it would mean the file's contents got out,
    // whatever the status.
    EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos) << path;
  }
  std::filesystem::remove(link);
}

TEST_F(FrameTest, ABodyWithoutLengthIsEmptyForEveryMethod) {
  RawConnection c(port());
  // Two requests on one connection: the first has no body to wait for.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    c.send_text(std::string(method) + " /api/test/echo HTTP/1.1\r\n" + headers() + "\r\n");
    // If the server waited for a body, answer() would give up after three seconds with an empty
    // string and the next check would fail.
    const std::string a = c.answer();
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << method;
    EXPECT_NE(a.find(R"({"bytes":0})"), std::string::npos) << method;
  }
  // A body with a length on the same connection is still read correctly, so the requests before it
  // left no bytes behind.
  c.send_text("POST /api/test/echo HTTP/1.1\r\n" + headers() + "Content-Length: 3\r\n\r\nabc");
  EXPECT_NE(c.answer().find(R"({"bytes":3})"), std::string::npos);
}

TEST_F(FrameTest, ABadlyFramedBodyIsRefusedAtOnce) {
  struct Case {
    std::string framing;
    const char* status;
  };
  // The lengths cover a sign, 2^63 (one more than a signed 64-bit integer holds), a number beyond
  // 64 bits, trailing letters and two that disagree. One byte over the body limit is well framed,
  // hence 413 and not 400.
  for (const Case& k : std::vector<Case>{
           {"Content-Length: -1\r\n", "HTTP/1.1 400"},
           {"Content-Length: 9223372036854775808\r\n", "HTTP/1.1 400"},
           {"Content-Length: 100000000000000000000\r\n", "HTTP/1.1 400"},
           {"Content-Length: 12abc\r\n", "HTTP/1.1 400"},
           {"Content-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1 400"},
           {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400"},
           {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400"},
           {"Content-Length: " + std::to_string(MAX_BODY_BYTES + 1) + "\r\n", "HTTP/1.1 413"},
       }) {
    // Only the headers are sent: the answer must not wait for a body.
    RawConnection c(port());
    c.send_text("POST /api/test/echo HTTP/1.1\r\n" + headers() + k.framing + "\r\n");
    EXPECT_EQ(c.status_line().rfind(k.status, 0), 0u) << k.framing << c.status_line();
    // After bad framing nobody can tell where the next request would begin, so the connection must
    // not be used again.
    EXPECT_TRUE(c.closed()) << k.framing;
  }
  // Equal repeated lengths are one length; a body on a GET is not read.
  RawConnection same(port());
  same.send_text("POST /api/test/echo HTTP/1.1\r\n" + headers() +
                 "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_NE(same.answer().find(R"({"bytes":2})"), std::string::npos);
  RawConnection get_body(port());
  get_body.send_text("GET /api/health HTTP/1.1\r\n" + headers() + "Content-Length: 4\r\n\r\n");
  EXPECT_EQ(get_body.status_line(), "HTTP/1.1 400 Bad Request");
}

TEST_F(FrameTest, HostAndTokenAreRefusedBeforeTheBodyIsRead) {
  for (const std::string& head : std::vector<std::string>{
           "POST /api/test/echo HTTP/1.1\r\nHost: evil.example\r\nX-Kavorin-Token: " + token() +
               "\r\n",
           "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
    // No chunk follows the head, so an answer can come only from what the head says. Either
    // refusal is accepted for both heads; the first has a foreign Host, the second lacks the
    // token.
    RawConnection c(port());
    c.send_text(head + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string status = c.status_line();
    EXPECT_TRUE(status == "HTTP/1.1 403 Forbidden" || status == "HTTP/1.1 401 Unauthorized")
        << status;
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(FrameTest, AChunkedBodyStopsAtTheLimit) {
  RawConnection c(port());
  c.send_text(
      "POST /api/webhooks/payment HTTP/1.1\r\nHost: tunnel.example\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are written in hexadecimal: "100000" is 0x100000, or 1048576 bytes, the same
  // number as the spaces that follow.
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  // Stops once the limit is passed or the server no longer takes data. The closing zero chunk is
  // never sent, so the 413 has to come while the body is still open.
  size_t sent = 0;
  while (sent <= MAX_BODY_BYTES && c.send_text(chunk)) sent += 0x100000;
  EXPECT_EQ(c.status_line(), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(c.closed());
  // A chunked body under the limit is read whole.
  RawConnection small(port());
  small.send_text("POST /api/test/echo HTTP/1.1\r\n" + headers() +
                  "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Only the data counts, 3 + 2 = 5 bytes, not the size lines around it.
  EXPECT_NE(small.answer().find(R"({"bytes":5})"), std::string::npos);
}

TEST_F(FrameTest, BodiesThatNoJsonReaderCanHoldAreClear422s) {
  auto type_of = [](const Reply& r) { return r.json["errors"][0]["type"]; };
  // Two numbers too large for a double, whose maximum is about 1.8e308, and nesting 50000 deep,
  // closed and unclosed, which could exhaust the stack of a recursive parser. They must end as
  // ordinary validation errors.
  for (const std::string& body : {std::string(R"({"name": 1e999})"), std::string("-1e400"),
                                  std::string(50000, '[') + std::string(50000, ']'),
                                  R"({"name":)" + std::string(50000, '[')}) {
    auto r = send("POST", "/api/test/named/1", body, {{TOKEN_HEADER, token()}});
    EXPECT_EQ(r.status, 422) << body.substr(0, 20);
    EXPECT_EQ(type_of(r), "json_invalid") << body.substr(0, 20);
  }
  // Strings inside a body may hold brackets freely.
  auto quoted = post("/api/test/named/1", {{"name", std::string(100, '[')}});
  EXPECT_EQ(type_of(quoted), "string_too_long");
  // The server is still there, and a long bad value is echoed only in part.
  auto r = post("/api/test/named/1", {{"name", std::string(200000, 'x')}});
  ASSERT_EQ(r.status, 422);
  // The value is cut to MAX_INPUT_ECHO characters, so the size of an error answer does not grow
  // with the input.
  EXPECT_EQ(r.json["errors"][0]["input"], std::string(MAX_INPUT_ECHO, 'x'));
  EXPECT_LT(r.body.size(), 1000u);
}

TEST_F(FrameTest, IdleAndSlowConnectionsDoNotHoldTheServer) {
  // Pointers, because RawConnection closes its socket when destroyed: copies made while the vector
  // grows would close sockets still in use. The vector also keeps the connections open until the
  // test ends.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 100; ++i) {  // kept alive after an answer
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send_text("GET /api/health HTTP/1.1\r\n" + headers() + "\r\n");
    // Reading the answer makes sure the server has finished with the request, so that the
    // connection is really idle.
    held.back()->answer();
  }
  for (int i = 0; i < 20; ++i) {  // headers that never end
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send_text("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Each of these holds a connection longer than this client waits.
  httplib::Client c("127.0.0.1", port());
  // With 120 connections held, a server that gave each one a worker of its own from a small pool
  // would leave this request waiting beyond two seconds.
  c.set_read_timeout(2, 0);
  c.set_connection_timeout(2, 0);
  auto r = c.Get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(FrameTest, RequestsOnOneConnectionAreServedHoweverTheirHeadsArrive) {
  RawConnection conn(port());
  // A head in pieces, with pauses between them.
  for (const std::string& piece :
       std::vector<std::string>{"GET /api/hea", "lth HTTP/1.1\r\n", headers(), "\r\n"}) {
    ASSERT_TRUE(conn.send_text(piece));
    // The pause makes it likely that the server reads each piece separately; sent back to back
    // they could arrive as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(conn.status_line(), "HTTP/1.1 200 OK");
  // Two requests in one write, the second with its body, answered in order.
  const std::string body = "{\"a\":\"12345\"}";
  // The server may receive the second request along with the first and must keep those bytes. The
  // 409 before it must not close the connection either.
  ASSERT_TRUE(conn.send_text("GET /api/test/refuse HTTP/1.1\r\n" + headers() + "\r\n" +
                             "POST /api/test/echo HTTP/1.1\r\n" + headers() +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(conn.status_line(), "HTTP/1.1 409 Conflict");
  const std::string echoed = conn.answer();
  EXPECT_EQ(echoed.rfind("HTTP/1.1 200 OK", 0), 0u) << echoed;
  // The body {"a":"12345"} is 13 bytes long; another number would mean that the boundary between
  // the two requests was misplaced.
  EXPECT_NE(echoed.find("{\"bytes\":13}"), std::string::npos) << echoed;
  // Idle a while between requests, then one more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(conn.send_text("GET /api/health HTTP/1.1\r\n" + headers() + "\r\n"));
  EXPECT_EQ(conn.status_line(), "HTTP/1.1 200 OK");
}

TEST_F(FrameTest, AHeadThatNeverEndsIsRefusedAndClosed) {
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_text("GET /api/health HTTP/1.1\r\n" + headers()));
  const std::string line = "X-Relleno: " + std::string(1000, 'a') + "\r\n";
  // Each line is 1013 bytes: 11 of name, 1000 of filling and 2 of line end. The blank line that
  // would end the head is never sent, and a failed send means the server has already closed.
  for (size_t sent = 0; sent <= MAX_REQUEST_HEAD_BYTES; sent += line.size())
    if (!conn.send_text(line)) break;
  const std::string answer = conn.answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("{\"detail\":\"Encabezados demasiado grandes\"}"), std::string::npos);
  EXPECT_TRUE(conn.closed());
}

TEST(PortTest, OnlyADecimalFrom1To65535IsAPort) {
  // Besides the numbers just outside the range, the whole text must be digits: a sign, a leading
  // space or a trailing letter is refused, as is a number too big for 32 bits, which must not wrap
  // round to a valid port.
  for (const char* bad : {"abc", "", "0", "65536", "-1", "80a", " 80", "99999999999"})
    EXPECT_FALSE(parse_port(bad)) << bad;
  EXPECT_EQ(parse_port("1"), 1);
  EXPECT_EQ(parse_port("8282"), 8282);
  EXPECT_EQ(parse_port("65535"), 65535);
}

TEST_F(FrameTest, SessionBootstrapOnlyWhenAllowed) {
  // Cleared first, so that a value set in the developer's own environment does not decide the
  // result.
  kv::unset_env("KAVORIN_ALLOW_SESSION_BOOTSTRAP");
  auto r = send("GET", "/api/_session", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["detail"], "No disponible");
  // The same server changes its answer without a restart, so the variable is read on each request.
  // No token is sent in either case, since this path is the one that hands it out.
  kv::set_env("KAVORIN_ALLOW_SESSION_BOOTSTRAP", "1");
  r = send("GET", "/api/_session", "", {});
  kv::unset_env("KAVORIN_ALLOW_SESSION_BOOTSTRAP");
  EXPECT_EQ(r.json["token"], token());
}

}  // namespace
}  // namespace kv::http
