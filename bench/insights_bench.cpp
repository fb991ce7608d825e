// The insights over three years of history (10,000 clients, 25,000
// subscriptions, 200,000 payments): GET /api/dashboard, /api/finance/summary
// for the current month and for the last twelve months, the monthly report of
// the current month, and /api/search for a two-word query. Each goes through
// the real server on a loopback port with a warm keep-alive client (the
// dashboard also as it is first asked for after a write); beside its
// median ("http_ms") stands the median of the bare SQL it ran ("sql_ms"): the
// statements the request executed, captured with their values from the
// server's own connections and replayed on a connection of their own. The
// report is also fetched as a browser asks for it (gzip, brotli), which the
// HTTP library then compresses chunk by chunk. "ReportMemory" compares the report's peak memory
// (heap of the process and SQLite's own) for the current month with that of a month of 100
// subscriptions.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "crypto/field_cipher.h"
#include "history_dataset.h"
#include "bench_server.h"
#include "statement_capture.h"
#include "store/engine.h"
#include "store/session.h"
#include "jobs/process.h"

// --- Heap accounting: every operator new of the process, live and peak bytes.

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  const int64_t now = g_live += int64_t(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// GCC sees free() in a replaced delete as a mismatch with the callers' new;
// here both sides are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= int64_t(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using Server = kv::bench::BenchServer;

Server& server() {
  static Server s = kv::bench::start_bench_server(60, true);
  return s;
}

// GET `path`: the size of the answer's body (read and dropped as it comes for
// the report), or 0 on failure.
size_t fetch(const std::string& path, const httplib::Headers& headers = {}) {
  size_t bytes = 0;
  auto r = server().client->Get(path, headers, [&](const char*, size_t n) {
    bytes += n;
    return true;
  });
  return r && r->status == 200 ? bytes : 0;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

template <class Fn>
double time_ms(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A committed write of a note, which the insights do not read: the answers kept
// since the last write are worked out again by the next request.
void touch_data() {
  kv::store::Session db;
  db.exec("UPDATE clients SET notes = ? WHERE id = (SELECT MIN(id) FROM clients)",
          fmt::format("bench {}", kv::store::write_generation()));
  db.commit();
}

// `after_write`: each request follows a write, as the first look at a screen
// after the owner changed something.
void over_http(benchmark::State& state, const std::string& path, const httplib::Headers& headers,
               bool after_write) {
  size_t bytes = 0;
  for (int i = 0; i < 3; ++i)  // connection, page cache
    if ((bytes = fetch(path, headers)) == 0) return state.SkipWithError("request failed");
  if (after_write) touch_data();
  const std::vector<std::string> statements =
      kv::bench::capture_statements([&] { fetch(path, headers); });

  std::vector<double> http_ms;
  for (auto _ : state) {
    if (after_write) {
      state.PauseTiming();
      touch_data();
      state.ResumeTiming();
    }
    size_t size = 0;
    http_ms.push_back(time_ms([&] { size = fetch(path, headers); }));
    if (size == 0) return state.SkipWithError("request failed");
  }
  auto bare = kv::store::open_connection(kv::store::engine().path());
  kv::bench::run_bare(*bare, statements);  // its own page cache
  std::vector<double> sql_ms;
  for (size_t i = 0; i < std::max<size_t>(http_ms.size(), 5); ++i)
    sql_ms.push_back(time_ms([&] { kv::bench::run_bare(*bare, statements); }));

  if (std::getenv("INSIGHTS_BENCH_STATEMENTS")) {
    for (const std::string& sql : statements)
      fmt::print(stderr, "{:8.3f} ms  {}\n", time_ms([&] { kv::bench::run_bare(*bare, {sql}); }),
                 sql);
  }
  state.counters["http_ms"] = median(http_ms);
  state.counters["sql_ms"] = median(sql_ms);
  state.counters["statements"] = double(statements.size());
  state.counters["body_kB"] = double(bytes) / 1024.0;
}

struct Peak {
  double heap_kB = 0, sqlite_kB = 0, body_kB = 0;
};

// The peak above the level before the request: the process's heap and
// SQLite's allocator.
Peak peak_of(const std::string& path) {
  fetch(path);  // warm
  sqlite3_memory_highwater(1);
  const int64_t sqlite_base = sqlite3_memory_used();
  const int64_t heap_base = g_live.load();
  g_peak = heap_base;
  const size_t bytes = fetch(path);
  Peak p;
  p.heap_kB = double(g_peak.load() - heap_base) / 1024.0;
  p.sqlite_kB = double(sqlite3_memory_highwater(0) - sqlite_base) / 1024.0;
  p.body_kB = double(bytes) / 1024.0;
  return p;
}

void report_memory(benchmark::State& state) {
  const std::chrono::year_month_day small{kv::bench::small_month_first()};
  const std::string small_path = fmt::format("/api/reports/monthly.csv?year={}&month={}",
                                             int(small.year()), unsigned(small.month()));
  Peak big, little;
  for (auto _ : state) {
    big = peak_of("/api/reports/monthly.csv");
    little = peak_of(small_path);
  }
  state.counters["month_heap_peak_kB"] = big.heap_kB;
  state.counters["month_sqlite_peak_kB"] = big.sqlite_kB;
  state.counters["month_body_kB"] = big.body_kB;
  state.counters["small_heap_peak_kB"] = little.heap_kB;
  state.counters["small_sqlite_peak_kB"] = little.sqlite_kB;
  state.counters["small_body_kB"] = little.body_kB;
}

}  // namespace

int main(int argc, char** argv) {
  kv::jobs::Process process;
  if (!kv::bench::init_bench(&argc, argv, "insights")) return 1;
  const auto dir = kv::bench::make_history_dataset();
  kv::bench::trace_pooled_connections();

  using namespace std::chrono;
  const auto [month_first, month_last] = [] {
    const year_month_day t{kv::local_today()};
    return std::pair{kv::Date{t.year() / t.month() / 1}, kv::Date{t.year() / t.month() / last}};
  }();
  const year_month_day m{month_first};
  const kv::Date year_first{(year_month{m.year(), m.month()} - months{11}) / 1};
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    bool after_write = false;
  } cases[] = {
      {"dashboard", "/api/dashboard", {}},
      {"dashboard/after_write", "/api/dashboard?list_limit=10", {}, true},
      {"summary/month",
       fmt::format("/api/finance/summary?from={}&to={}", kv::format_date(month_first),
                   kv::format_date(month_last)),
       {}},
      {"summary/year",
       fmt::format("/api/finance/summary?from={}&to={}", kv::format_date(year_first),
                   kv::format_date(month_last)),
       {}},
      {"report/month", "/api/reports/monthly.csv", {}},
      {"report/month_gzip", "/api/reports/monthly.csv", {{"Accept-Encoding", "gzip"}}},
      {"report/month_brotli", "/api/reports/monthly.csv", {{"Accept-Encoding", "br"}}},
      {"search/two_words",
       "/api/search?q=" + httplib::detail::encode_query_param("maría gonzález"),
       {}},
  };
  for (const Case& c : cases)
    benchmark::RegisterBenchmark(fmt::format("Http/{}", c.name).c_str(), over_http, c.path,
                                 c.headers, c.after_write)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("ReportMemory", report_memory)->Iterations(1);
  kv::bench::run_and_clean_up(server(), dir);
  return 0;
}
