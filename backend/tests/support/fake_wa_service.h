// A stand-in for the local WhatsApp service: a real HTTP server on a loopback
// port that speaks the service's contract, checks the token header like the
// real one, records what it was asked, and fails on request (canned answers,
// scripted sends, paths that hang until released). Members are safe to call
// while the server answers on its own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "whatsapp/provider_registry.h"

namespace kv::testing {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A JSON answer with the given status.
CannedReply json_reply(int status, const nlohmann::ordered_json& body);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> token;  // the X-Kavorin-Token header, when sent
  std::string body;
};

struct SentMessage {
  std::string phone;
  std::string message;
};

class FakeWaService {
 public:
  // Accepts `token`, by default the test's session token (the one handed to
  // the providers); an empty token refuses every call but /healthz, as the
  // real service does.
  explicit FakeWaService(std::optional<std::string> token = std::nullopt);
  ~FakeWaService();
  FakeWaService(const FakeWaService&) = delete;
  FakeWaService& operator=(const FakeWaService&) = delete;

  int port() const { return loopback_.port; }
  std::string url() const;

  // The state /status and /healthz report ("connected" at first).
  void set_state(const std::string& state);
  // The whole /status answer (replaces the state's default body).
  void set_status_body(const nlohmann::ordered_json& body);
  // A fixed answer for a path, given after the token check; nullopt clears it.
  void set_reply(const std::string& path, std::optional<CannedReply> reply);
  // Answers for the next /send calls, one each, before the default answer.
  void script_sends(std::vector<CannedReply> replies);
  // Every /send answers 200 {"success": false, "error": raw}; nullopt
  // restores {"success": true, "to": phone}.
  void set_send_error(std::optional<std::string> raw);

  // Requests to the path wait until release() (or at most 10 s).
  void hang(const std::string& path);
  void release();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // The /send calls that reached the handler (accepted or not).
  std::vector<SentMessage> sent() const;
  // Waits until `count` requests to the path have arrived.
  bool wait_for_requests(const std::string& path, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer_route(const httplib::Request& req, httplib::Response& res,
                    std::unique_lock<std::mutex>& lock);

  LoopbackServer loopback_;
  std::string token_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string state_ = "connected";
  std::optional<nlohmann::ordered_json> status_body_;
  std::map<std::string, CannedReply> replies_;
  std::deque<CannedReply> send_script_;
  std::optional<std::string> send_error_;
  std::set<std::string> hanging_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<SentMessage> sent_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Registers a stand-in provider under a name for a scope, then puts back
// what was registered there before (or nothing).
class ScopedProvider {
 public:
  ScopedProvider(std::string name, whatsapp::ProviderFactory factory);
  ~ScopedProvider();
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  std::string name_;
  std::optional<whatsapp::ProviderFactory> previous_;
};

// A loopback address on which nothing listens.
std::string closed_port_url();

// The answer of a stand-in provider whose send to this phone went through.
inline whatsapp::WASendResult sent_ok(const std::string& phone) {
  whatsapp::WASendResult r;
  r.success = true;
  r.to = phone;
  return r;
}

}  // namespace kv::testing
