// The list pages the screens ask for, over a shop of 20,000 clients, 3,000
// accounts, 50,000 subscriptions, 100,000 payments and 5,000 notifications
// (dataset.h): sorted, filtered and paged on the server, each beside the
// whole list it replaces. Every request goes through the server frame on a
// loopback port with a warm keep-alive client and reports the median time,
// the rate and the answer's size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_server.h"
#include "dataset.h"
#include "jobs/process.h"

namespace {

constexpr const char* PATHS[] = {
    // The whole lists, as the screens read them before paging.
    "/api/clients",
    "/api/subscriptions",
    // One page of each screen, by each sortable column.
    "/api/clients?sort=name&limit=50",
    "/api/clients?sort=name&limit=50&offset=15000",
    "/api/clients?sort=-created_at&limit=50",
    "/api/clients?q=cliente%200123&sort=name&limit=50",
    "/api/clients?q=%C3%81NGELA&sort=name&limit=50",
    "/api/clients?q=%2B56%209%200001%202345&limit=50",
    "/api/subscriptions?sort=end_date&limit=50",
    "/api/subscriptions?sort=end_date&limit=50&offset=40000",
    "/api/subscriptions?sort=client_name&limit=50",
    "/api/subscriptions?sort=service_name&limit=50",
    "/api/subscriptions?sort=-price&limit=50",
    "/api/subscriptions?sort=status&limit=50",
    "/api/subscriptions?status=active&sort=end_date&limit=10",
    "/api/subscriptions?q=cliente%2000042&limit=50",
    "/api/subscriptions?client_id=42",
    "/api/payments?limit=50",
    "/api/payments?limit=50&offset=90000",
    "/api/payments?sort=-amount&limit=50",
    "/api/payments?client_id=42",
    "/api/payments?q=cliente%2000042&limit=50",
    "/api/notifications?status=all&limit=50&offset=4000",
    "/api/notifications?status=all&q=cliente%2000042",
    "/api/accounts?sort=alias&limit=50",
    "/api/search?q=9%200001%202345",
    "/api/search?q=cliente%2001234",
};

using Server = kv::bench::BenchServer;

Server& server() {
  static Server s = kv::bench::start_bench_server(60, true);
  return s;
}

void page(benchmark::State& state, const char* path) {
  httplib::Client& client = *server().client;
  size_t bytes = 0;
  std::string total;
  for (int i = 0; i < 3; ++i) {  // connection, page cache, derived keys
    auto r = client.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = r->body.size();
    total = r->get_header_value("X-Total-Count");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get(path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (ms.empty()) return;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  state.counters["req_per_s"] = benchmark::Counter(double(ms.size()), benchmark::Counter::kIsRate);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["body_kB"] = double(bytes) / 1024.0;
  if (!total.empty()) state.counters["total"] = std::stod(total);
}

}  // namespace

int main(int argc, char** argv) {
  kv::jobs::Process process;
  if (!kv::bench::init_bench(&argc, argv, "pages")) return 1;
  const auto dir = kv::bench::make_dataset({.clients = 20000,
                                            .accounts = 3000,
                                            .subscriptions = 50000,
                                            .payments = 100000,
                                            .notifications = 5000});
  for (const char* path : PATHS)
    benchmark::RegisterBenchmark(fmt::format("Http{}", path).c_str(), page, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  kv::bench::run_and_clean_up(server(), dir);
  return 0;
}
