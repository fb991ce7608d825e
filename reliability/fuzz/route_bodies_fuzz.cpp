// Request bodies through every route that reads one: the first byte of the
// input picks the route, the rest is the body. A refusal (HttpError or
// ValidationError) is the expected answer to bad input; any other exception
// would be a 500 and aborts. Answers and refusals are dumped as the frame
// dumps them, so a value the JSON writer cannot take is found too.
#include <cstdlib>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "fuzz_support.h"
#include "http/errors.h"
#include "http/router.h"
#include "jobs/wiring.h"

namespace {

struct Target {
  const char* method;
  const char* path;
};

// Ids 1 exist: prepare() creates one record of each kind first.
const std::vector<Target> TARGETS = {
    {"POST", "/api/clients"},
    {"PUT", "/api/clients/1"},
    {"POST", "/api/services"},
    {"PUT", "/api/services/1"},
    {"POST", "/api/accounts"},
    {"PUT", "/api/accounts/1"},
    {"POST", "/api/subscriptions"},
    {"PUT", "/api/subscriptions/1"},
    {"POST", "/api/subscriptions/1/renew"},
    {"POST", "/api/subscriptions/1/expel"},
    {"POST", "/api/subscriptions/1/reinstate"},
    {"POST", "/api/payments"},
    {"PUT", "/api/reminders/config"},
    {"POST", "/api/notifications/1/resend"},
};

// Runs one request through the route table; false when it ended in anything
// but an answer or a refusal.
bool call(const std::string& method, const std::string& path, const std::string& body) {
  const auto match = kv::fuzz::feature_router().match(method, path);
  if (!match.handler) {
    std::fprintf(stderr, "no route for %s %s\n", method.c_str(), path.c_str());
    return false;
  }
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  httplib::Response res;
  try {
    kv::http::Context ctx(req, res, kv::http::integer_path_params(match.raw_params));
    const kv::http::Json answer = (*match.handler)(ctx);
    (void)kv::http::dump_json(answer);
  } catch (const kv::http::HttpError& e) {
    (void)kv::http::dump_json(kv::http::Json{{"detail", e.detail}});
  } catch (const kv::http::ValidationError& e) {
    kv::http::Json items = kv::http::Json::array();
    for (const auto& item : e.items) items.push_back(item.to_json());
    (void)kv::http::dump_json(items);
    (void)kv::http::validation_detail(e.items);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s -> unexpected exception: %s\n", method.c_str(), path.c_str(),
                 e.what());
    return false;
  }
  return true;
}

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  kv::fuzz::prepare_process();
  const bool ok =
      call("POST", "/api/clients", R"({"name":"Ana","whatsapp":"+56912345678"})") &&
      call("POST", "/api/services", R"({"name":"Servicio de prueba","default_price":5000})") &&
      call(
          "POST", "/api/accounts",
          R"({"service_id":1,"alias":"Cuenta 1","account_email":"a@b.cl","account_password":"x","max_slots":100})") &&
      call(
          "POST", "/api/subscriptions",
          R"({"client_id":1,"service_id":1,"account_id":1,"start_date":"2026-01-01","end_date":"2026-02-01","price":5000})");
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepare();
  if (size == 0) return 0;
  const Target& t = TARGETS[data[0] % TARGETS.size()];
  if (!call(t.method, t.path, kv::fuzz::as_text(data + 1, size - 1))) std::abort();
  return 0;
}
