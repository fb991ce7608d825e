// The two webhook receivers fed any body and signature headers. The first
// byte picks the receiver and whether its secret is configured; the input's
// first line is the signature header, the rest the raw body. A refusal is the
// expected answer; any other exception would be a 500 and aborts.
#include <cstdlib>
#include <cstdio>
#include <string>

#include <httplib.h>

#include "fuzz_support.h"
#include "http/errors.h"
#include "http/router.h"
#include "jobs/wiring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::prepare_process();
  // Payments are resolved at an address that refuses at once.
  ::setenv("KAVORIN_MP_API_URL", "http://127.0.0.1:1", 1);
  if (size == 0) return 0;
  const bool payment = data[0] & 1;
  const bool with_secret = data[0] & 2;
  const std::string rest = kv::fuzz::as_text(data + 1, size - 1);
  const size_t eol = rest.find('\n');
  const std::string signature = eol == std::string::npos ? rest : rest.substr(0, eol);
  const std::string body = eol == std::string::npos ? "" : rest.substr(eol + 1);

  const char* secret_env = payment ? "MP_WEBHOOK_SECRET" : "WA_CLOUD_APP_SECRET";
  if (with_secret)
    ::setenv(secret_env, "fuzz-secret", 1);
  else
    ::unsetenv(secret_env);

  httplib::Request req;
  req.method = "POST";
  req.path = payment ? "/api/webhooks/payment" : "/api/webhooks/whatsapp";
  req.body = body;
  if (payment) {
    req.headers.emplace("x-signature", signature);
    req.headers.emplace("x-request-id", "fuzz-request");
  } else {
    req.headers.emplace("X-Hub-Signature-256", signature);
  }
  httplib::Response res;
  const auto match = kv::fuzz::feature_router().match(req.method, req.path);
  if (!match.handler) std::abort();
  try {
    kv::http::Context ctx(req, res, {});
    (void)kv::http::dump_json((*match.handler)(ctx));
  } catch (const kv::http::HttpError&) {
  } catch (const kv::http::ValidationError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s -> unexpected exception: %s\n", req.path.c_str(), e.what());
    std::abort();
  }
  return 0;
}
