// The invite-link pool of one family account holding 500 links, each stored
// encrypted under its own salt: GET /api/accounts/{aid}/invite-links through
// the real server on a loopback port. "Cold" forgets every derived key before
// each call (the first list after a start); "Warm" lists with the keys known.
// Also times adding the 500 links in one request. Each reports the median.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/field_cipher.h"
#include "dataset.h"
#include "bench_server.h"
#include "jobs/process.h"
#include "jobs/testing.h"

namespace {

// Used for the links main stores, the batch AddPool posts and the least number of entries
// timed_get accepts, so changing it moves all three together.
constexpr int POOL = 500;

struct Server : kv::bench::BenchServer {
  int64_t account = 0;
};

// Built on the first call, which has to come after make_dataset: the lambda reads the account id
// from the database. With no 'enlace' account the id stays 0.
Server& server() {
  static Server s = [] {
    Server out{kv::bench::start_bench_server(120, false)};
    kv::store::Session db;
    out.account = db.scalar_int(
                        "SELECT id FROM service_accounts WHERE model = 'enlace' "
                        "ORDER BY id LIMIT 1")
                      .value_or(0);
    return out;
  }();
  return s;
}

std::string links_path() { return fmt::format("/api/accounts/{}/invite-links", server().account); }

// The text depends on n alone, so main and AddPool post identical links; i = 7 gives a link ending
// in 0007.
std::string pool_body(int n) {
  nlohmann::json links = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    links.push_back(fmt::format("https://familia.example/join/{:04d}", i));
  return nlohmann::json{{"links", links}}.dump();
}

// nth_element reorders the caller's vector, hence the non-const reference. Five times put the
// third smallest at index 2; an even count takes the upper of the two middle values.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

// The clock stops before the body is parsed, so the returned time covers the request alone. The
// length check is a lower bound: a longer list passes too.
double timed_get(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  auto r = server().client->Get(links_path());
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r || r->status != 200 || nlohmann::json::parse(r->body).size() < size_t(POOL))
    state.SkipWithError("list failed");
  return ms;
}

void ListCold(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // The server runs in this same process, so the reset reaches the keys its handler would
    // otherwise reuse. It happens while timing is paused.
    restart_crypto_for_test(kv::jobs::Process::current());
    state.ResumeTiming();
    ms.push_back(timed_get(state));
  }
  report(state, ms);
}

void ListWarm(benchmark::State& state) {
  // This call's time is dropped; it leaves the keys derived whatever ran before, even when a
  // filter selects this benchmark alone.
  timed_get(state);
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(timed_get(state));
  report(state, ms);
}

void AddPool(benchmark::State& state) {
  const std::string body = pool_body(POOL);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = server().client->Post(links_path(), body, "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r || r->status != 200) state.SkipWithError("add failed");
    state.PauseTiming();
    // Takes the pool back to its first POOL ids, so that it does not grow from one iteration to
    // the next. If the lowest encrypted link has id 1, the bound is 1 + 500 - 1 = 500 and ids from
    // 501 up go.
    kv::store::Session db;
    db.exec(
        "DELETE FROM invite_links WHERE account_id = ? AND id > (SELECT MIN(id) + ? - 1 FROM "
        "invite_links WHERE account_id = ? AND link LIKE 'enc::%')",
        server().account, POOL, server().account);
    db.commit();
    state.ResumeTiming();
  }
  report(state, ms);
}

}  // namespace

int main(int argc, char** argv) {
  kv::jobs::Process process;
  if (!kv::bench::init_bench(&argc, argv, "invite-links")) return 1;
  kv::bench::DatasetSize size;
  size.clients = 200;
  size.accounts = 20;
  size.subscriptions = 400;
  const auto dir = kv::bench::make_dataset(size);
  {
    // First use of server(), hence after make_dataset. The list benchmarks need this pool in
    // place, or timed_get reports a failure.
    auto r = server().client->Post(links_path(), pool_body(POOL), "application/json");
    if (!r || r->status != 200) return 2;
  }
  benchmark::RegisterBenchmark("InviteLinks/ListCold500", ListCold)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  benchmark::RegisterBenchmark("InviteLinks/ListWarm500", ListWarm)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("InviteLinks/Add500", AddPool)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  kv::bench::run_and_clean_up(server(), dir);
  return 0;
}
