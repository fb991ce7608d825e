// A real server for route tests: a fresh data directory with a prepared
// database, the App with the frame's and every feature's routes on a free
// loopback port, and a client that sends the session token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http/app.h"
#include "support/temp_dir.h"

namespace kv::testing {

struct Reply {
  int status = 0;
  nlohmann::ordered_json json;
  std::string body;
};

class ServerTest : public DataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Reply get(const std::string& path);
  Reply post(const std::string& path,
             const nlohmann::ordered_json& body = nlohmann::ordered_json::object());
  Reply put(const std::string& path, const nlohmann::ordered_json& body);
  Reply del(const std::string& path);
  // A request with raw body and headers of the caller's choice.
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const httplib::Headers& headers);

  int port() const { return app_->port(); }
  std::string token() const;
  http::App& app() { return *app_; }
  httplib::Client& client() { return *client_; }

  // Routes a test adds before the server starts (override to add them).
  virtual void add_routes(http::Router&) {}

 private:
  std::unique_ptr<http::App> app_;
  std::unique_ptr<httplib::Client> client_;
};

// The keys of a JSON object, in the order the body gives them.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

}  // namespace kv::testing
