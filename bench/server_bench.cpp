// The real server (kavorin_server, a child process) on the generated business
// of dataset.h, every encrypted column holding values written one salt each:
//
// - start-up: from the process start to the port answering, first on the
//   fresh dataset, then again once the first start finished its background
//   work (on the daily-check dataset of 20,000 subscriptions too);
// - every list route with one warm keep-alive client: median time and size,
//   beside the reference of its bare SQL (the route's queries stepped in this
//   process with every column read) plus serialising its answer (the answer
//   parsed into a JSON tree once, then dumped);
// - 16 concurrent keep-alive clients on small routes for 3 seconds, beside a
//   bare httplib server in this process answering the same number of bytes;
// - the server's peak resident memory while 16 clients loop over the list
//   routes, and its resident memory 3 seconds after they stop, beside its
//   resident memory once idle after the start.
//
// Run from the build tree: the server is found beside this program
// (../backend/kavorin_server). Prints one table.

#include <fmt/format.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "jobs/testing.h"
#include "server_process.h"
#include "store/engine.h"
#include "store/session.h"
#include "jobs/process.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::bench;

// The route's queries, stepped with every column read as text.
double bare_sql_ms(const std::vector<std::string>& queries) {
  return median_ms(9, [&] {
    kv::store::Session db(kv::store::SessionMode::Read);
    size_t bytes = 0;
    for (const std::string& sql : queries) {
      auto st = db.query(sql);
      while (st.executeStep())
        for (int i = 0; i < st.getColumnCount(); ++i) bytes += st.getColumn(i).getString().size();
    }
    if (bytes == 0) std::abort();
  });
}

struct Route {
  std::string path;
  std::vector<std::string> queries;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      {"/api/subscriptions",
       {"SELECT p.subscription_id, COUNT(*) FROM payments p JOIN subscriptions s ON s.id = "
        "p.subscription_id GROUP BY p.subscription_id",
        "SELECT s.id, s.client_id, c.name, c.whatsapp, c.telegram, s.service_id, v.name, v.icon, "
        "v.color, s.account_id, a.alias, s.profile_name, s.profile_pin, s.start_date, s.end_date, "
        "s.price, s.status, s.notes, s.created_at FROM subscriptions s LEFT JOIN clients c ON "
        "c.id = s.client_id LEFT JOIN services v ON v.id = s.service_id LEFT JOIN "
        "service_accounts a ON a.id = s.account_id ORDER BY s.end_date ASC, s.id ASC"}},
      {"/api/clients",
       {"SELECT sub.client_id, sub.status, sub.end_date FROM subscriptions sub JOIN clients c ON "
        "c.id = sub.client_id WHERE c.active = 1 AND c.name LIKE '%%'",
        "SELECT * FROM clients WHERE active = 1 AND name LIKE '%%' ORDER BY name, whatsapp"}},
      {"/api/accounts",
       {"SELECT a.*, s.name, s.icon, s.color FROM service_accounts a LEFT JOIN services s ON "
        "s.id = a.service_id ORDER BY a.id",
        "SELECT sub.account_id, sub.id, c.name, c.whatsapp, c.telegram, sub.profile_name, "
        "sub.profile_pin, sub.price, sub.end_date, sub.status FROM subscriptions sub LEFT JOIN "
        "clients c ON c.id = sub.client_id WHERE sub.status = 'active' AND sub.account_id IS "
        "NOT NULL"}},
      {"/api/account-renewals",
       {"SELECT a.*, s.name FROM service_accounts a LEFT JOIN services s ON s.id = a.service_id "
        "WHERE a.renewal_date IS NOT NULL ORDER BY a.renewal_date",
        "SELECT sub.account_id, sub.id, c.name, c.whatsapp, c.telegram, sub.profile_name, "
        "sub.profile_pin, sub.price, sub.end_date, sub.status FROM subscriptions sub LEFT JOIN "
        "clients c ON c.id = sub.client_id WHERE sub.status = 'active' AND sub.account_id IS "
        "NOT NULL"}},
      {"/api/payments",
       {"SELECT p.id, p.subscription_id, c.name, v.name, v.icon, v.color, p.amount, p.method, "
        "p.notes, p.paid_at FROM payments p LEFT JOIN subscriptions s ON s.id = "
        "p.subscription_id LEFT JOIN clients c ON c.id = s.client_id LEFT JOIN services v ON "
        "v.id = s.service_id ORDER BY p.paid_at DESC, p.id DESC LIMIT 100"}},
      {"/api/notifications?status=all",
       {"SELECT n.*, c.name, c.whatsapp, c.telegram, sv.name, sv.icon, sv.color, d.status, "
        "d.status_at FROM notification_logs n LEFT JOIN notification_deliveries d ON "
        "d.notification_id = n.id LEFT JOIN subscriptions s ON s.id = n.subscription_id LEFT "
        "JOIN clients c ON c.id = s.client_id LEFT JOIN services sv ON sv.id = s.service_id "
        "WHERE 'all' = 'all' OR n.status = 'all' ORDER BY n.created_at DESC, n.id DESC LIMIT 200"}},
      {"/api/services",
       {"SELECT s.*, (SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id AND "
        "x.status = 'active'), (SELECT COUNT(*) FROM subscriptions x WHERE x.service_id = s.id) "
        "FROM services s ORDER BY s.name, s.id"}},
  };
  return r;
}

void row(const std::string& what, const std::string& value, const std::string& reference) {
  fmt::print("{:<52} {:>16} {:>22}\n", what, value, reference);
}

}  // namespace

int main(int, char** argv) {
  kv::jobs::Process process;
  const fs::path binary = server_binary(argv[0]);
  fmt::print("{:<52} {:>16} {:>22}\n", "What", "Measured", "Reference");

  // Start-up on the daily-check dataset, first and later starts.
  {
    const fs::path dir = kv::bench::make_daily_check_dataset(20000);
    restart_store_for_test(kv::jobs::Process::current());
    Child first = start_server(binary, dir);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // its background work
    stop_server(first);
    {
      kv::store::Session db;  // what the first start queued and expelled goes again
      db.exec("DELETE FROM notification_logs");
      db.exec("UPDATE subscriptions SET status = 'active'");
      db.commit();
    }
    restart_store_for_test(kv::jobs::Process::current());
    Child second = start_server(binary, dir);
    stop_server(second);
    row("Start-up, 20,000 subs due mix, first start", fmt::format("{:.0f} ms", first.start_ms), "");
    row("Start-up, 20,000 subs due mix, next start", fmt::format("{:.0f} ms", second.start_ms), "");
    fs::remove_all(dir);
  }

  const fs::path dir = kv::bench::make_dataset();
  std::vector<double> bare(routes().size());
  for (size_t i = 0; i < routes().size(); ++i) bare[i] = bare_sql_ms(routes()[i].queries);
  restart_store_for_test(kv::jobs::Process::current());

  Child server = start_server(binary, dir);
  row("Start-up, list dataset, first start", fmt::format("{:.0f} ms", server.start_ms), "");
  // The first start re-encrypts the older values in the background, on every
  // core for a few seconds: measure what every later moment sees.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const double idle_after_start = status_mb(server.pid, "VmRSS");
  auto client = client_for(server.port);
  for (size_t i = 0; i < routes().size(); ++i) {
    const std::string& path = routes()[i].path;
    size_t bytes = 0;
    const auto first = SteadyClock::now();
    auto r = client->Get(path);
    const double first_ms = ms_since(first);
    if (!r || r->status != 200) {
      row(path, "FAILED", "");
      continue;
    }
    const double ms = median_ms(15, [&] {
      auto again = client->Get(path);
      bytes = again ? again->body.size() : 0;
    });
    const auto tree = nlohmann::ordered_json::parse(r->body);
    const double dump_ms = median_ms(9, [&] {
      if (tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).empty())
        std::abort();
    });
    row(fmt::format("GET {} ({:.0f} kB), first", path, bytes / 1024.0),
        fmt::format("{:.1f} ms", first_ms), "");
    row(fmt::format("GET {} median", path), fmt::format("{:.1f} ms", ms),
        fmt::format("sql {:.1f} + dump {:.1f} ms", bare[i], dump_ms));
  }

  httplib::Server bare_server;
  bare_server.new_task_queue = [] { return new httplib::ThreadPool(CLIENTS); };
  bare_server.set_tcp_nodelay(true);
  bare_server.set_keep_alive_max_count(1000000);
  const std::string small = R"({"days_before":[3,1,0],"days_after":[1]})";
  bare_server.Get("/bare", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(small, "application/json");
  });
  const int bare_port = bare_server.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare_server.listen_after_bind(); });
  while (!bare_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double bare_rate = rate(bare_port, "/bare");
  for (const char* path : {"/api/services", "/api/reminders/config", "/api/health"})
    row(fmt::format("GET {}, {} clients", path, CLIENTS),
        fmt::format("{:.0f} req/s", rate(server.port, path)),
        fmt::format("bare httplib {:.0f} req/s", bare_rate));
  bare_server.stop();
  bare_thread.join();

  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; ++t)
      threads.emplace_back([&, t] {
        auto c = client_for(server.port);
        for (size_t k = t; !stop; ++k) c->Get(routes()[k % routes().size()].path);
      });
    std::this_thread::sleep_for(std::chrono::seconds(6));
    stop = true;
    for (auto& t : threads) t.join();
    const double peak = status_mb(server.pid, "VmHWM");
    const double busy_anon = status_mb(server.pid, "RssAnon");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    row(fmt::format("Peak memory, {} clients on the lists", CLIENTS),
        fmt::format("{:.0f} MB", peak),
        fmt::format("idle after start {:.0f} MB, anon at the end {:.0f} MB", idle_after_start,
                    busy_anon));
    // Every pooled connection maps the database file on its own, and the
    // resident size counts a page once per mapping; the proportional size
    // counts it once.
    row("Memory 3 s after they stop", fmt::format("{:.0f} MB", status_mb(server.pid, "VmRSS")),
        fmt::format("anon {:.0f} MB, file {:.0f} MB", status_mb(server.pid, "RssAnon"),
                    status_mb(server.pid, "RssFile")));
    row("  the same, proportional (each page once)",
        fmt::format("{:.0f} MB", status_mb(server.pid, "Pss", "smaps_rollup")), "");
  }
  stop_server(server);
  std::error_code ec;
  row("Database file", fmt::format("{:.0f} MB", fs::file_size(dir / "kavorin.db", ec) / 1048576.0),
      "");
  fs::remove_all(dir);
  return 0;
}
