#include "support/test_server.h"

#include "http/auth.h"
#include "jobs/wiring.h"
#include "support/process_state.h"
#include "store/schema.h"

namespace kv::testing {

namespace {

Reply to_reply(const httplib::Result& r) {
  Reply out;
  // With no response at all the Reply keeps status 0 and a null json, so a test can tell this from
  // an HTTP error.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
  // throw.
  out.json = nlohmann::ordered_json::parse(r->body, nullptr, false);
  return out;
}

}  // namespace

void ServerTest::SetUp() {
  DataDirTest::SetUp();
  store::init_db();
  app_ = std::make_unique<http::App>(session_token());
  register_feature_routes(app_->router());
  add_routes(app_->router());
  ASSERT_TRUE(app_->bind(0));
  app_->start_background();
  client_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
  client_->set_read_timeout(30, 0);
  client_->set_default_headers({{http::TOKEN_HEADER, app_->token()}});
}

void ServerTest::TearDown() {
  // Teardown runs against the setup order: client, application, then data directory.
  client_.reset();
  app_.reset();
  DataDirTest::TearDown();
}

std::string ServerTest::token() const { return app_->token(); }

Reply ServerTest::get(const std::string& path) { return to_reply(client_->Get(path)); }

Reply ServerTest::post(const std::string& path, const nlohmann::ordered_json& body) {
  return to_reply(client_->Post(path, body.dump(), "application/json"));
}

Reply ServerTest::put(const std::string& path, const nlohmann::ordered_json& body) {
  return to_reply(client_->Put(path, body.dump(), "application/json"));
}

Reply ServerTest::del(const std::string& path) { return to_reply(client_->Delete(path)); }

Reply ServerTest::send(const std::string& method, const std::string& path, const std::string& body,
                       const httplib::Headers& headers) {
  httplib::Client c("127.0.0.1", app_->port());
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type"))
    req.headers.emplace("Content-Type", "application/json");
  return to_reply(c.send(req));
}

}  // namespace kv::testing
