// The shop at four times its usual size (20,000 clients, 48,000
// subscriptions, 100,000 payments; dataset.h scaled), beside the same shop at
// its usual size, through the real server:
//
// - in this process (the App on a loopback port, a warm keep-alive client):
//   GET /api/payments; /api/services, the finance summary of the current
//   month and /api/dashboard, each warm and right after a committed write
//   (what a route that keeps its answer between writes then works out); the
//   monthly report (time, size and the number of chunks on the wire); each
//   beside the bare SQL it ran (its statements captured with their values on
//   the server's connections and replayed on a connection of their own), the
//   report beside its rows stepped and formatted alone. Then 16 concurrent
//   clients on /api/services and /api/health, and the periodic check on a day
//   whose work is done, beside its statements replayed;
// - the server as a child process at four times, on its first start over
//   values that each carry a salt of their own: the time until the port
//   answers, then the background re-encryption (how long, its CPU seconds,
//   the cores it takes on average and at most over a second) and
//   GET /api/services while it runs beside the same once it ended.
//
// Run from the build tree (the server is found beside this program). Prints
// one table.

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_server.h"
#include "dataset.h"
#include "insights/insights_routes.h"
#include "insights/monthly_report.h"
#include "jobs/process.h"
#include "jobs/testing.h"
#include "messaging/daily_check.h"
#include "server_process.h"
#include "statement_capture.h"
#include "store/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::bench;

void row(const std::string& what, const std::string& value, const std::string& reference) {
  fmt::print("{:<58} {:>18} {:>30}\n", what, value, reference);
  std::fflush(stdout);
}

kv::bench::DatasetSize shop(int scale) {
  kv::bench::DatasetSize s;
  s.clients *= scale;
  s.accounts *= scale;
  s.subscriptions *= scale;
  s.payments *= scale;
  s.notifications *= scale;
  return s;
}

// Median time of the statements replayed on a connection of their own;
// with SCALE_BENCH_STATEMENTS set, each one's time too, on stderr.
double bare_ms(const std::vector<std::string>& statements) {
  auto bare = kv::store::open_connection(kv::store::engine().path());
  if (std::getenv("SCALE_BENCH_STATEMENTS"))
    for (const std::string& sql : statements)
      fmt::print(stderr, "{:8.3f} ms  {}\n", median_ms(3, [&] { run_bare(*bare, {sql}); }), sql);
  return median_ms(9, [&] { run_bare(*bare, statements); });
}

std::string ms_text(double ms) { return fmt::format("{:.2f} ms", ms); }

// A GET on a connection of its own that counts the chunks of a chunked answer
// as they come on the wire.
struct Wire {
  size_t body_bytes = 0, chunks = 0;
  double ms = 0;
};

Wire chunked_get(int port, const std::string& token, const std::string& path) {
  Wire w;
  const auto start = SteadyClock::now();
  // A raw socket sees the chunks that a client library would join.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kavorin-Token: {}\r\n"
      "Connection: close\r\n\r\n",
      path, token);
  if (::send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) std::abort();
  std::string in;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
  ::close(fd);
  w.ms = ms_since(start);
  size_t at = in.find("\r\n\r\n");
  if (at == std::string::npos) std::abort();
  at += 4;
  while (at < in.size()) {
    const size_t eol = in.find("\r\n", at);
    const size_t len = std::stoul(in.substr(at, eol - at), nullptr, 16);
    if (len == 0) break;
    ++w.chunks;
    w.body_bytes += len;
    at = eol + 2 + len + 2;
  }
  return w;
}

// The report's rows stepped and formatted alone, into one text.
double report_alone_ms() {
  const kv::insights::ReportMonth month = kv::insights::report_month({}, {});
  return median_ms(5, [&] {
    kv::insights::MonthlyReport report(month);
    kv::insights::ReportRow r;
    std::string out, line;
    while (report.next_row(r)) {
      line.clear();
      for (std::string_view f :
           {std::string_view(r.client_name), std::string_view(r.client_whatsapp),
            std::string_view(r.service_name), std::string_view(r.account_alias),
            std::string_view(r.start_date), std::string_view(r.end_date),
            std::string_view(r.status)}) {
        line += kv::insights::csv_field(f);
        line += ',';
      }
      line +=
          fmt::format("{:.2f},{:.2f},{:.2f},", r.price, r.account_monthly_cost, r.paid_in_month);
      line += kv::insights::csv_field(r.payment_methods);
      line += "\r\n";
      out += line;
    }
    if (out.empty()) std::abort();
  });
}

struct RouteFigure {
  double http_ms = 0, sql_ms = 0;
  size_t bytes = 0;
};

RouteFigure route(BenchServer& s, const std::string& path) {
  RouteFigure f;
  for (int i = 0; i < 3; ++i) s.client->Get(path);  // connection, page cache
  const std::vector<std::string> statements = capture_statements([&] { s.client->Get(path); });
  f.http_ms = median_ms(15, [&] {
    auto r = s.client->Get(path);
    if (!r || r->status != 200) std::abort();
    f.bytes = r->body.size();
  });
  f.sql_ms = bare_ms(statements);
  return f;
}

void route_row(BenchServer& s, int scale, const std::string& label, const std::string& path) {
  const RouteFigure f = route(s, path);
  row(fmt::format("{}× GET {} ({:.0f} kB)", scale, label, f.bytes / 1024.0), ms_text(f.http_ms),
      fmt::format("sql {}", ms_text(f.sql_ms)));
}

void in_process(int scale) {
  const fs::path dir = make_dataset(shop(scale));
  trace_pooled_connections();
  BenchServer s = start_bench_server(120, true);
  const int port = s.app->port();
  const std::string month = [] {
    const auto [first, last] = [] {
      const std::chrono::year_month_day t{kv::local_today()};
      return std::pair{kv::Date{t.year() / t.month() / 1},
                       kv::Date{t.year() / t.month() / std::chrono::last}};
    }();
    return fmt::format("from={}&to={}", kv::format_date(first), kv::format_date(last));
  }();

  route_row(s, scale, "/api/payments", "/api/payments");
  // A route whose answer is kept between writes is timed warm, and right
  // after a committed write beside the statements it then runs.
  for (const auto& [label, path] :
       {std::pair<std::string, std::string>{"/api/services", "/api/services"},
        {"/api/finance/summary (month)", "/api/finance/summary?" + month},
        {"/api/dashboard", "/api/dashboard"}}) {
    route_row(s, scale, label + ", warm", path);
    const std::string body = R"({"days_before":[3,1,0],"days_after":[1]})";
    std::vector<std::string> statements;
    std::vector<double> after;
    for (int i = 0; i < 9; ++i) {
      s.client->Put("/api/reminders/config", body, "application/json");
      if (i == 0) {
        statements = capture_statements([&] { s.client->Get(path); });
        continue;
      }
      const auto start = SteadyClock::now();
      auto r = s.client->Get(path);
      if (!r || r->status != 200) std::abort();
      after.push_back(ms_since(start));
    }
    row(fmt::format("{}× GET {}, right after a write", scale, label), ms_text(median(after)),
        fmt::format("sql {}", ms_text(bare_ms(statements))));
  }
  {
    chunked_get(port, s.app->token(), "/api/reports/monthly.csv");
    std::vector<double> ms;
    Wire w;
    for (int i = 0; i < 5; ++i) {
      w = chunked_get(port, s.app->token(), "/api/reports/monthly.csv");
      ms.push_back(w.ms);
    }
    row(fmt::format("{}× monthly CSV ({:.1f} MB, {} chunks)", scale, w.body_bytes / 1048576.0,
                    w.chunks),
        ms_text(median(ms)), fmt::format("stepped+formatted {}", ms_text(report_alone_ms())));
  }
  for (const char* path : {"/api/services", "/api/health"})
    row(fmt::format("{}× GET {}, {} clients", scale, path, CLIENTS),
        fmt::format("{:.0f} req/s", rate(port, path)), "");
  {
    kv::messaging::run_daily_check();  // the day's work
    const std::vector<std::string> statements =
        capture_statements([] { kv::messaging::run_daily_check(); });
    const double ms = median_ms(9, [] { kv::messaging::run_daily_check(); });
    row(fmt::format("{}× periodic check, the day's work done", scale), ms_text(ms),
        fmt::format("sql {}", ms_text(bare_ms(statements))));
  }
  s.client.reset();
  s.app.reset();
  restart_store_for_test(kv::jobs::Process::current());
  fs::remove_all(dir);
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

void first_start(const char* argv0, int scale) {
  const fs::path dir = make_dataset(shop(scale));
  restart_store_for_test(kv::jobs::Process::current());
  Child server = start_server(server_binary(argv0), dir);
  row(fmt::format("{}× first start, one salt per value: port", scale),
      fmt::format("{:.0f} ms", server.start_ms), "");
  auto client = client_for(server.port);
  const double cpu_start = cpu_seconds(server.pid);
  const auto start = SteadyClock::now();
  std::vector<double> busy_ms;
  double peak_cores = 0, last_cpu = cpu_start;
  auto last = SteadyClock::now();
  int quiet_seconds = 0;
  double busy_wall = 0, busy_cpu = 0;
  while (ms_since(start) < 300000 && quiet_seconds < 3) {
    const auto t = SteadyClock::now();
    auto r = client->Get("/api/services");
    const double ms = ms_since(t);
    if (!r || r->status != 200) std::abort();
    if (quiet_seconds == 0) busy_ms.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ms_since(last) >= 1000) {
      const double cpu = cpu_seconds(server.pid);
      const double cores = (cpu - last_cpu) / (ms_since(last) / 1000.0);
      last_cpu = cpu;
      last = SteadyClock::now();
      if (cores < 0.05) {
        ++quiet_seconds;
      } else {
        quiet_seconds = 0;
        peak_cores = std::max(peak_cores, cores);
        busy_wall = ms_since(start) / 1000.0;
        busy_cpu = cpu - cpu_start;
      }
    }
  }
  const double quiet = median_ms(15, [&] { client->Get("/api/services"); });
  row(fmt::format("{}× re-encryption after the port", scale), fmt::format("{:.1f} s", busy_wall),
      fmt::format("{:.0f} CPU-s, {:.1f} cores avg, {:.1f} peak", busy_cpu,
                  busy_wall > 0 ? busy_cpu / busy_wall : 0.0, peak_cores));
  row(fmt::format("{}× GET /api/services during it", scale), ms_text(median(busy_ms)),
      fmt::format("quiet {}", ms_text(quiet)));
  stop_server(server);
  fs::remove_all(dir);
}

}  // namespace

// Arguments: "--scales=1,4" (the default) chooses the sizes measured in this
// process; "--no-first-start" leaves out the child's first start.
int main(int argc, char** argv) {
  std::vector<int> scales = {1, 4};
  bool with_first_start = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--scales=", 0) == 0) {
      scales.clear();
      std::istringstream list(arg.substr(9));
      for (std::string n; std::getline(list, n, ',');) scales.push_back(std::stoi(n));
    } else if (arg == "--no-first-start") {
      with_first_start = false;
    } else {
      fmt::print(stderr, "unknown argument {}\n", arg);
      return 1;
    }
  }
  kv::jobs::Process process;
  ::setenv("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1", 1);
  fmt::print("{:<58} {:>18} {:>30}\n", "What", "Measured", "Reference");
  fmt::print("{} cores\n", std::thread::hardware_concurrency());
  for (int scale : scales) in_process(scale);
  if (with_first_start) first_start(argv[0], 4);
  return 0;
}
