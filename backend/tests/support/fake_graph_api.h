// A stand-in for Meta's Graph API as the Cloud API provider uses it: a real
// HTTP server on a loopback port that answers the phone number and messages
// URLs, records every request, and on request gives a canned answer or
// trickles its answer slowly. Like the real one it refuses (400, code 132018)
// a template whose body parameter holds a new line, a tab, more than four
// spaces in a row or more than 1024 characters. CloudEnv points the program at it. Members are
// safe to call while the server answers on its own threads.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_wa_service.h"
#include "support/loopback_server.h"

namespace kv::testing {

struct GraphRequest {
  std::string method;
  std::string path;
  std::string authorization;  // "" when absent
  std::string body;
  nlohmann::ordered_json json;  // the body parsed (discarded when not JSON)
};

class FakeGraphApi {
 public:
  FakeGraphApi();
  ~FakeGraphApi();
  FakeGraphApi(const FakeGraphApi&) = delete;
  FakeGraphApi& operator=(const FakeGraphApi&) = delete;

  std::string url() const;

  // A fixed answer for a path; nullopt clears it.
  void set_reply(const std::string& path, std::optional<CannedReply> reply);
  // Answers to the path send their body one byte every 100 ms.
  void trickle(const std::string& path);

  std::vector<GraphRequest> requests() const;
  // The message ids handed out so far, in order ("wamid.fake.1", ...).
  std::vector<std::string> message_ids() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer loopback_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> replies_;
  std::vector<std::string> trickling_;
  std::vector<GraphRequest> requests_;
  std::vector<std::string> message_ids_;
};

// The cloud provider chosen and configured against a fake for a scope:
// phone number id "1234567890", token "tok-meta", no API version.
class CloudEnv {
 public:
  explicit CloudEnv(const FakeGraphApi& graph);

  static constexpr const char* PHONE_NUMBER_ID = "1234567890";
  static constexpr const char* ACCESS_TOKEN = "tok-meta";

 private:
  ScopedEnv provider_;
  ScopedEnv url_;
  ScopedEnv phone_id_;
  ScopedEnv token_;
  ScopedEnv version_;
};

}  // namespace kv::testing
