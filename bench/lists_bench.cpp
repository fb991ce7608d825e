// Every list route over the generated dataset of dataset.h (5,000 clients,
// 300 accounts, 12,000 subscriptions, 25,000 payments, 1,000 notifications).
// "Http" goes through the server frame on a loopback port with a warm
// keep-alive client; "Handler" calls the same route through the router in
// process (session, queries, decryption, the answer's text), which is the
// part the lists own. Each reports requests per second and the median time;
// server_bench puts them beside their bare SQL.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/field_cipher.h"
#include "dataset.h"
#include "bench_server.h"
#include "http/app.h"
#include "http/auth.h"
#include "jobs/wiring.h"
#include "jobs/process.h"

namespace {

constexpr const char* PATHS[] = {"/api/subscriptions",    "/api/clients",  "/api/accounts",
                                 "/api/account-renewals", "/api/payments", "/api/notifications",
                                 "/api/services"};

using Server = kv::bench::BenchServer;

Server& server() {
  static Server s = kv::bench::start_bench_server(60, true);
  return s;
}

// Times `request` (which gives the answer's size, or 0 on failure) after three
// warm-up calls and reports the rate and the median.
void measure(benchmark::State& state, const std::function<size_t()>& request) {
  size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {  // connection, page cache, derived keys
    if ((bytes = request()) == 0) {
      state.SkipWithError("request failed");
      return;
    }
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t size = request();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (size == 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (ms.empty()) return;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  state.counters["req_per_s"] = benchmark::Counter(double(ms.size()), benchmark::Counter::kIsRate);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["body_kB"] = double(bytes) / 1024.0;
}

void over_http(benchmark::State& state, const char* path) {
  httplib::Client& client = *server().client;
  measure(state, [&]() -> size_t {
    auto r = client.Get(path);
    return r && r->status == 200 ? r->body.size() : 0;
  });
}

void in_process(benchmark::State& state, const char* path) {
  const auto match = server().app->router().match("GET", path);
  if (!match.handler) {
    state.SkipWithError("no route");
    return;
  }
  measure(state, [&]() -> size_t {
    httplib::Request req;
    req.method = "GET";
    req.path = path;
    httplib::Response res;
    kv::http::Context ctx(req, res, {});
    const kv::http::Json answer = (*match.handler)(ctx);
    // A list written as text is in the body, or behind its content provider.
    if (ctx.raw_response()) return res.body.empty() ? res.content_length_ : res.body.size();
    return kv::http::dump_json(answer).size();
  });
}

}  // namespace

int main(int argc, char** argv) {
  kv::jobs::Process process;
  if (!kv::bench::init_bench(&argc, argv, "lists")) return 1;
  const auto dir = kv::bench::make_dataset();
  for (const char* path : PATHS) {
    benchmark::RegisterBenchmark(fmt::format("Http{}", path).c_str(), over_http, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("Handler{}", path).c_str(), in_process, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  kv::bench::run_and_clean_up(server(), dir);
  return 0;
}
