// A stand-in for the Mercado Pago REST API: a real HTTP server on a loopback
// port answering the calls the gateway makes (checkout preferences, the
// payments search, reading a payment) as the real API does, refusing a
// bearer token other than the accepted one with 401, recording every request,
// and answering an error status where a test asks for one. Members are safe
// to call while the server answers on its own threads.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_wa_service.h"
#include "support/loopback_server.h"

namespace kv::testing {

struct MpRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent
  std::map<std::string, std::string> query;
  std::string authorization;
  std::string body;
};

class FakeMercadoPago {
 public:
  static constexpr const char* TOKEN = "APP_USR-1234567890-test-token-abcdef";

  FakeMercadoPago();
  ~FakeMercadoPago();
  FakeMercadoPago(const FakeMercadoPago&) = delete;
  FakeMercadoPago& operator=(const FakeMercadoPago&) = delete;

  std::string url() const;

  // The answer to POST /checkout/preferences (by default 201 with both
  // init_point and sandbox_init_point).
  void set_preference_reply(CannedReply reply);
  // The payments a search for the reference finds.
  void set_search_results(const std::string& reference, nlohmann::ordered_json results);
  // A search for the reference (or, with "", any search) answers this status.
  void set_search_status(const std::string& reference, int status);
  // A search for the reference answers 200 at once, then sends its body a
  // byte every 100 ms for about 1.5 s (each read is quick; only a total
  // deadline stops the call early).
  void set_search_trickle(const std::string& reference);
  // GET /v1/payments/{id}; an unknown id answers 404.
  void set_payment(const std::string& id, nlohmann::ordered_json payment);
  // GET /v1/payments/{id} answers this (an error status, a body that is
  // not JSON) instead.
  void set_payment_reply(const std::string& id, CannedReply reply);
  // GET /v1/payments/{id} trickles its answer as a trickled search does.
  void set_payment_trickle(const std::string& id);

  std::vector<MpRequest> requests() const;
  std::vector<MpRequest> requests_to(const std::string& path) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer loopback_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  CannedReply preference_reply_;
  std::map<std::string, nlohmann::ordered_json> search_results_;
  std::map<std::string, int> search_status_;
  std::set<std::string> trickled_;
  std::map<std::string, nlohmann::ordered_json> payments_;
  std::map<std::string, CannedReply> payment_replies_;
  std::set<std::string> trickled_payments_;
  std::vector<MpRequest> requests_;
};

}  // namespace kv::testing
