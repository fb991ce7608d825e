// The check of who answers on the server's port, against loopback fakes of
// the answers this program gives and of what others give.
#include "server_identity.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

namespace kv::desktop {
namespace {

constexpr const char* TOKEN = "token-of-this-session";
constexpr const char* OUR_SESSION = R"({"token":"token-of-this-session"})";

// A loopback HTTP server answering every GET through `answer`.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    server_.Get(".*", std::move(answer));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Frame {
  std::string version = "1.3.0";
  std::string token = TOKEN;  // the token its check lets through
  std::string session = R"({"detail":"No disponible"})";
  int session_status = 404;
};

// Answers as the program's frame does, with the given differences.
void frame(const Frame& f, const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/api/health") {
    res.set_content(R"({"ok":false,"db":true,"wa_status":"offline","last_cron_run":null,)"
                    R"("cron_stale":false,"pending_notifications":0,"auth_required":true,)"
                    R"("version":")" +
                        f.version + R"("})",
                    "application/json");
    return;
  }
  if (req.path == "/api/_session") {
    res.status = f.session_status;
    res.set_content(f.session, "application/json");
    return;
  }
  if (req.get_header_value("X-Kavorin-Token") != f.token) {
    res.status = 401;
    res.set_content(R"({"detail":"Token inválido"})", "application/json");
    return;
  }
  res.set_content(R"({"days_before":[3,1]})", "application/json");
}

TEST(ServerIdentity, OnlyThisProgramWithThisSessionsTokenPasses) {
  struct Case {
    const char* what;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"this program", [](auto& q, auto& r) { frame({}, q, r); }, true},
      {"this program, bootstrap allowed",
       [](auto& q, auto& r) {
         Frame f;
         f.session = OUR_SESSION;
         f.session_status = 200;
         frame(f, q, r);
       },
       true},
      {"another program's page",
       [](auto&, auto& r) { r.set_content("<h1>otro programa</h1>", "text/html"); }, false},
      {"another version",
       [](auto& q, auto& r) {
         Frame f;
         f.version = "1.2.0";
         frame(f, q, r);
       },
       false},
      {"another copy, its own token",
       [](auto& q, auto& r) {
         Frame f;
         f.token = "another-sessions-token";
         frame(f, q, r);
       },
       false},
      {"another copy handing out its token",
       [](auto& q, auto& r) {
         Frame f;
         f.session = R"({"token":"another-sessions-token"})";
         f.session_status = 200;
         frame(f, q, r);
       },
       false},
      {"a look-alike without a token check",
       [](auto& q, auto& r) {
         Frame f;
         frame(f, q, r);
         if (r.status == 401) {
           r.status = 200;
           r.set_content("{}", "application/json");
         }
       },
       false},
      {"health members of other types",
       [](auto&, auto& r) {
         r.set_content(R"({"version":1.3,"auth_required":"true"})", "application/json");
       },
       false},
  };
  for (const auto& c : cases) {
    FakeServer fake(c.answer);
    const auto foreign = foreign_server(fake.port(), TOKEN);
    EXPECT_EQ(!foreign.has_value(), c.ours) << c.what << ": " << foreign.value_or("");
  }
}

TEST(ServerIdentity, NothingListeningIsNotThisProgram) {
  int port = 0;
  {
    FakeServer gone([](auto&, auto&) {});
    port = gone.port();
  }
  EXPECT_TRUE(foreign_server(port, TOKEN).has_value());
}

}  // namespace
}  // namespace kv::desktop
