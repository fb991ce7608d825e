/*
 * Answers checkout and payment requests from tables that a test fills in beforehand, and keeps a
 * copy of what arrived for the test to read back. The setters and handle(), which runs on the
 * server's threads, take the same mutex, so a setting applies from the next request handled.
 * handle() works in a fixed order: record the request, check the bearer token, then match the
 * route, where forced replies come ahead of stored data.
 */
#include "support/fake_mercadopago.h"

#include <stdexcept>

#include "support/loopback_server.h"

namespace kv::testing {

namespace {

using Json = nlohmann::ordered_json;

void write_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A 200 whose body comes a byte every 100 ms for about 1.5 s, then `tail`.
void trickle(httplib::Response& res, std::string tail) {
  // The provider runs while the response is being written, after handle() has returned and let go
  // of the mutex, so `tail` is captured by copy and the setters are not held up meanwhile. The
  // leading spaces are legal JSON whitespace, so the finished body still parses.
  res.set_chunked_content_provider("application/json", [tail](size_t, httplib::DataSink& sink) {
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!sink.write(" ", 1)) return false;
    }
    sink.write(tail.data(), tail.size());
    sink.done();
    return true;
  });
}

}  // namespace

FakeMercadoPago::FakeMercadoPago()
    : preference_reply_(json_reply(
          201, Json{{"id", "pref-1"},
                    {"init_point", "https://mp.test/checkout/pref-1"},
                    {"sandbox_init_point", "https://sandbox.mp.test/checkout/pref-1"}})) {
  // Started in the body, once the members exist, because handle() can run on another thread as
  // soon as the server accepts.
  loopback_.start([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); },
                  "fake Mercado Pago");
}

// The tables and the mutex are declared after loopback_ and so are destroyed before it; stopping
// here joins the server thread while they still exist.
FakeMercadoPago::~FakeMercadoPago() { loopback_.stop(); }

std::string FakeMercadoPago::url() const { return loopback_.url(); }

void FakeMercadoPago::set_preference_reply(CannedReply reply) {
  std::lock_guard lock(mutex_);
  preference_reply_ = std::move(reply);
}

void FakeMercadoPago::set_search_results(const std::string& reference, Json results) {
  std::lock_guard lock(mutex_);
  search_results_[reference] = std::move(results);
}

void FakeMercadoPago::set_search_status(const std::string& reference, int status) {
  std::lock_guard lock(mutex_);
  search_status_[reference] = status;
}

void FakeMercadoPago::set_search_trickle(const std::string& reference) {
  std::lock_guard lock(mutex_);
  trickled_.insert(reference);
}

void FakeMercadoPago::set_payment(const std::string& id, Json payment) {
  std::lock_guard lock(mutex_);
  payments_[id] = std::move(payment);
}

void FakeMercadoPago::set_payment_reply(const std::string& id, CannedReply reply) {
  std::lock_guard lock(mutex_);
  payment_replies_[id] = std::move(reply);
}

void FakeMercadoPago::set_payment_trickle(const std::string& id) {
  std::lock_guard lock(mutex_);
  trickled_payments_.insert(id);
}

std::vector<MpRequest> FakeMercadoPago::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<MpRequest> FakeMercadoPago::requests_to(const std::string& path) const {
  std::vector<MpRequest> out;
  // requests() locks and returns a copy, so this method must not hold the non-recursive mutex_
  // itself.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeMercadoPago::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  MpRequest rec{req.method, req.path, req.target, {}, req.get_header_value("Authorization"),
                req.body};
  for (const auto& [k, v] : req.params) rec.query[k] = v;
  // Recorded before the token check, so a test can also see the requests refused with 401.
  requests_.push_back(rec);

  if (rec.authorization != std::string("Bearer ") + TOKEN)
    return write_json(res, 401, Json{{"message", "invalid access token"}, {"status", 401}});

  if (req.method == "POST" && req.path == "/checkout/preferences") {
    res.status = preference_reply_.status;
    res.set_content(preference_reply_.body, preference_reply_.content_type);
    return;
  }
  // This route has to come before the payment lookup below, whose prefix it shares: "search" would
  // otherwise be taken for a payment id.
  if (req.method == "GET" && req.path == "/v1/payments/search") {
    const std::string reference =
        req.has_param("external_reference") ? req.get_param_value("external_reference") : "";
    // A status set for this reference wins over the one set for "", and both win over a trickle or
    // stored results.
    for (const std::string& key : {reference, std::string()}) {
      if (auto it = search_status_.find(key); it != search_status_.end())
        return write_json(res, it->second, Json{{"message", "error"}, {"status", it->second}});
    }
    if (trickled_.count(reference)) return trickle(res, R"({"results":[]})");
    Json results = Json::array();
    if (auto it = search_results_.find(reference); it != search_results_.end())
      results = it->second;
    return write_json(res, 200,
                      Json{{"paging", {{"total", results.size()}}}, {"results", results}});
  }
  const std::string prefix = "/v1/payments/";
  // A match at position 0 means the path starts with the prefix: "/v1/payments/42" gives the id
  // "42".
  if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
    const std::string id = req.path.substr(prefix.size());  // decoded by the server
    if (auto it = payment_replies_.find(id); it != payment_replies_.end()) {
      res.status = it->second.status;
      res.set_content(it->second.body, it->second.content_type);
      return;
    }
    if (trickled_payments_.count(id)) return trickle(res, R"({"status":"pending"})");
    if (auto it = payments_.find(id); it != payments_.end())
      return write_json(res, 200, it->second);
    return write_json(res, 404, Json{{"message", "Payment not found"}, {"status", 404}});
  }
  write_json(res, 404, Json{{"message", "resource not found"}});
}

}  // namespace kv::testing
