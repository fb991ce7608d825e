// Load on the real server from outside: many concurrent clients mixing reads
// of every list route with creations, renewals and payments, for a bounded
// time, against a fresh data directory. Prints the figures (requests, rate,
// p50/p99 latency, answers by route) and fails on any 5xx answer, any
// "database is locked", or any request that got no answer.
//
//   kavorin_load [--seconds N] [--clients N]
//
// Loopback only; every loop ends when its time is up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server_process.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Starts the server as a child process, opens accounts on it and lets one Worker per thread send a
// weighted random mix of requests until a common deadline. Worker::call times each of those
// requests and files it by route and status in the one Shared object. Ids returned by creations go
// there too, and later subscriptions, payments and renewals draw on them, so workers act on each
// other's records. main() joins the threads before it reads the figures, then stops the server
// with SIGTERM and turns the counters into the exit code.
struct RouteFigures {
  std::vector<double> latencies_ms;
  std::map<int, int> by_status;
};

// The counters are atomics because call() raises them after it has released the mutex.
struct Shared {
  std::mutex mutex;
  std::map<std::string, RouteFigures> routes;  // guarded by mutex
  std::vector<int64_t> subscriptions;          // guarded by mutex
  std::vector<int64_t> clients;                // guarded by mutex
  std::atomic<int> server_errors{0}, locked{0}, no_answer{0};
};

// Worker::run indexes this list with pick % 13 for pick 0 to 59, so the first eight entries each
// answer to five values of pick and the last five to four. Reordering the list shifts that weight.
const std::vector<std::string> LIST_ROUTES = {
    "/api/clients",          "/api/services",         "/api/accounts",
    "/api/account-renewals", "/api/subscriptions",    "/api/payments?limit=100",
    "/api/notifications",    "/api/reminders/config", "/api/health",
    "/api/dashboard",        "/api/finance/summary",  "/api/search?q=cliente",
    "/api/admin/backups",
};

// Local date reached in steps of 24 hours; negative values go back. Called on 2026-01-10, -27
// gives 2025-12-14.
std::string day_from_today(int days) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                      std::chrono::hours(24 * days));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One simulated client, built and used by a single thread, so only shared_ needs locking. The seed
// depends on the index alone (0 gives 1, 1 gives 7920): the generators repeat from run to run,
// while the ids they land on still depend on how the threads interleave.
class Worker {
 public:
  Worker(const kv::reliability::ServerProcess& server, Shared& shared, int index,
         std::vector<int64_t> accounts, std::vector<int64_t> services)
      : client_(server.client()),
        shared_(shared),
        index_(index),
        gen_(index * 7919 + 1),
        accounts_(std::move(accounts)),
        services_(std::move(services)) {
    // Half the clients keep their connection, as the window does; the others
    // open one per request, as scripts and webhooks do.
    client_->set_keep_alive(index % 2 == 0);
  }

  // The deadline is checked between requests only, so a request under way at that moment is still
  // finished and counted.
  void run(Clock::time_point until) {
    while (Clock::now() < until) {
      // Out of 100 draws about 60 are reads, 12 new clients, 12 new subscriptions, 8 payments and
      // 8 renewals. Reads-only mode narrows the range to 0 to 59, which leaves just the first
      // branch.
      const int pick = std::uniform_int_distribution<int>(0, reads_only_ ? 59 : 99)(gen_);
      if (pick < 60) {
        const auto& path = LIST_ROUTES[pick % LIST_ROUTES.size()];
        call("GET " + path.substr(0, path.find('?')), "GET", path, "");
      } else if (pick < 72) {
        create_client();
      } else if (pick < 84) {
        create_subscription();
      } else if (pick < 92) {
        record_payment();
      } else {
        renew();
      }
    }
  }

 private:
  // Takes the shared mutex itself, so a caller must have released it first or the thread would
  // deadlock. The route is the label in the report, kept apart from the path so that requests with
  // different ids or query strings share one row.
  Json call(const std::string& route, const std::string& method, const std::string& path,
            const std::string& body) {
    const auto start = Clock::now();
    httplib::Result r = method == "GET"   ? client_->Get(path)
                        : method == "PUT" ? client_->Put(path, body, "application/json")
                                          : client_->Post(path, body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Status 0 stands for a request without an answer; its time still enters the latencies.
    const int status = r ? r->status : 0;
    {
      std::lock_guard lock(shared_.mutex);
      auto& f = shared_.routes[route];
      f.latencies_ms.push_back(ms);
      ++f.by_status[status];
    }
    if (!r) {
      ++shared_.no_answer;
      return {};
    }
    if (status >= 500) {
      ++shared_.server_errors;
      std::fprintf(stderr, "%s %s -> %d %s\n", method.c_str(), path.c_str(), status,
                   r->body.substr(0, 200).c_str());
    }
    // Looked for whatever the status, so a 500 with this text raises both counters.
    if (r->body.find("database is locked") != std::string::npos) ++shared_.locked;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, which the
    // callers' is_object() test filters out.
    return Json::parse(r->body, nullptr, false);
  }

  // The list must not be empty, since size() - 1 would wrap around. For a shared list the caller
  // holds the mutex, because another thread's push_back may move the elements.
  int64_t pick(const std::vector<int64_t>& ids) {
    return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(gen_)];
  }

  void create_client() {
    // Braced initialisers run left to right, so n_ is raised for the name before the number reads
    // it. Each worker has a block of 10000 numbers: worker 3's fifth client gets +56911030005,
    // apart from the other workers' as long as n_ stays below 10000.
    const Json body = {{"name", "Cliente " + std::to_string(index_) + "-" + std::to_string(++n_)},
                       {"whatsapp", "+5691" + std::to_string(1000000 + index_ * 10000 + n_)},
                       {"notes", "carga"}};
    const Json r = call("POST /api/clients", "POST", "/api/clients", body.dump());
    if (r.is_object() && r.contains("id")) {
      std::lock_guard lock(shared_.mutex);
      shared_.clients.push_back(r["id"].get<int64_t>());
    }
  }

  void create_subscription() {
    int64_t client_id;
    {
      // Held only to copy one id out; call() below needs the same mutex.
      std::lock_guard lock(shared_.mutex);
      if (shared_.clients.empty()) return;
      client_id = pick(shared_.clients);
    }
    // One index for both vectors, because accounts_[i] was opened on services_[i]. The end date
    // drawn below runs from two days ago to eight days ahead, so some subscriptions are already
    // past their end when created.
    const size_t i = std::uniform_int_distribution<size_t>(0, accounts_.size() - 1)(gen_);
    const Json body = {
        {"client_id", client_id},
        {"service_id", services_[i]},
        {"account_id", accounts_[i]},
        {"start_date", day_from_today(-27)},
        {"end_date", day_from_today(std::uniform_int_distribution<int>(-2, 8)(gen_))},
        {"price", 4990}};
    const Json r = call("POST /api/subscriptions", "POST", "/api/subscriptions", body.dump());
    if (r.is_object() && r.contains("id")) {
      std::lock_guard lock(shared_.mutex);
      shared_.subscriptions.push_back(r["id"].get<int64_t>());
    }
  }

  // Returns false and leaves id unset while no subscription exists yet; the caller then skips its
  // turn without sending anything.
  bool pick_subscription(int64_t& id) {
    std::lock_guard lock(shared_.mutex);
    if (shared_.subscriptions.empty()) return false;
    id = pick(shared_.subscriptions);
    return true;
  }

  void record_payment() {
    int64_t sid;
    if (!pick_subscription(sid)) return;
    const Json body = {{"subscription_id", sid}, {"amount", 4990}, {"method", "efectivo"}};
    call("POST /api/payments", "POST", "/api/payments", body.dump());
  }

  void renew() {
    int64_t sid;
    if (!pick_subscription(sid)) return;
    const Json body = {{"new_end_date", day_from_today(30)}, {"price", 4990}};
    call("POST /api/subscriptions/{sid}/renew", "POST",
         "/api/subscriptions/" + std::to_string(sid) + "/renew", body.dump());
  }

  std::unique_ptr<httplib::Client> client_;
  Shared& shared_;
  // Being set is enough: even an empty value turns the writes off.
  bool reads_only_ = std::getenv("KAVORIN_LOAD_READS_ONLY") != nullptr;
  int index_;
  std::mt19937 gen_;
  int n_ = 0;
  std::vector<int64_t> accounts_;
  std::vector<int64_t> services_;
};

// Takes a copy, so sorting leaves the caller's order alone. The rank is rounded to the nearest
// index: with 100 values, p 0.99 gives 98.51, hence index 98, and p 1.0 gives the last one, the
// maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15, clients = 16;
  // Options are read in pairs; an unknown name is passed over with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
  }
  // Text that is not a number comes out of atoi as 0 and is raised to 1 here.
  seconds = std::clamp(seconds, 1, 1800);
  clients = std::clamp(clients, 1, 128);

  // mkdtemp writes the final name into this array, so it cannot be a string literal. Exit code 2
  // marks a set-up that failed, 1 a load that did.
  char tmpl[] = "/tmp/kavorin-load-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::filesystem::path dir = tmpl;
  int failed = 1;
  {
    kv::reliability::ServerProcess server(dir / "data");
    if (!server.start()) {
      std::fprintf(stderr, "the server did not start\n");
      return 2;
    }
    // Thirty accounts of the largest size, on three services of the catalogue: a
    // full account's refusal is a fair answer, but should stay rare.
    auto setup = server.client();
    std::vector<int64_t> services, accounts;
    const Json catalogue = Json::parse(setup->Get("/api/services")->body, nullptr, false);
    // i / 10 puts accounts 0 to 9 on the first service, 10 to 19 on the second and 20 to 29 on the
    // third. With fewer services the loop ends early: two give 20 accounts.
    for (size_t i = 0; i < 30 && catalogue.is_array() && i / 10 < catalogue.size(); ++i) {
      const int64_t sid = catalogue[i / 10]["id"].get<int64_t>();
      const Json body = {{"service_id", sid},
                         {"alias", "Cuenta carga " + std::to_string(i)},
                         {"account_email", "c@x.cl"},
                         {"account_password", "clave-secreta"},
                         {"max_slots", 99}};
      auto r = setup->Post("/api/accounts", body.dump(), "application/json");
      const Json made = r ? Json::parse(r->body, nullptr, false) : Json();
      if (!made.is_object() || !made.contains("id")) {
        std::fprintf(stderr, "could not create an account: %s\n", r ? r->body.c_str() : "-");
        return 2;
      }
      // Both vectors grow together, which keeps them parallel for create_subscription().
      services.push_back(sid);
      accounts.push_back(made["id"].get<int64_t>());
    }

    Shared shared;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { Worker(server, shared, i, accounts, services).run(until); });
    for (auto& t : threads) t.join();
    // Measured after the joins, so the rate also covers the requests that ran past the deadline.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    std::printf("%-40s %8s %9s %9s  %s\n", "route", "requests", "p50 ms", "p99 ms", "answers");
    // No lock needed: the writers have been joined.
    for (const auto& [route, f] : shared.routes) {
      all.insert(all.end(), f.latencies_ms.begin(), f.latencies_ms.end());
      std::string answers;
      for (const auto& [status, n] : f.by_status)
        answers += std::to_string(status) + "×" + std::to_string(n) + " ";
      std::printf("%-40s %8zu %9.1f %9.1f  %s\n", route.c_str(), f.latencies_ms.size(),
                  percentile(f.latencies_ms, 0.5), percentile(f.latencies_ms, 0.99),
                  answers.c_str());
    }
    std::printf(
        "\n%d clients for %.1f s: %zu requests (%.0f/s), p50 %.1f ms, p99 %.1f ms, "
        "max %.1f ms\n",
        clients, elapsed, all.size(), all.size() / elapsed, percentile(all, 0.5),
        percentile(all, 0.99), percentile(all, 1.0));
    std::printf("5xx answers: %d, \"database is locked\": %d, requests without answer: %d\n",
                shared.server_errors.load(), shared.locked.load(), shared.no_answer.load());
    // Only zero or not matters here. Refusals in the 4xx range appear in the table but do not fail
    // the run.
    failed = shared.server_errors + shared.locked + shared.no_answer;
    // An orderly stop is part of the test: death by a signal or a non-zero exit code fails the run
    // even when each request went well.
    const int exit_status = server.stop(SIGTERM);
    if (!WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0) {
      std::fprintf(stderr, "the server did not stop cleanly (status %d)\n", exit_status);
      ++failed;
    }
  }
  // The error_code overload keeps a failed clean-up from throwing and changing the result.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%d passed, %d failed\n", failed == 0 ? 1 : 0, failed == 0 ? 0 : 1);
  return failed == 0 ? 0 : 1;
}
