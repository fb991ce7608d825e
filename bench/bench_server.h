// The real server of the route benchmarks: the App with every feature's routes
// on a free loopback port, answering in the background, and a keep-alive
// client that sends the session token.
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/field_cipher.h"
#include "http/app.h"
#include "http/auth.h"
#include "jobs/process.h"
#include "jobs/testing.h"
#include "jobs/wiring.h"

namespace kv::bench {

// Sets the bench's own passphrase ("<name>-bench-passphrase") and reads the
// benchmark flags; false when an argument is not understood.
inline bool init_bench(int* argc, char** argv, const std::string& name) {
  ::setenv(crypto::PASSPHRASE_ENV, (name + "-bench-passphrase").c_str(), 1);
  benchmark::Initialize(argc, argv);
  return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

struct BenchServer {
  std::unique_ptr<kv::http::App> app;
  std::unique_ptr<httplib::Client> client;
};

// Aborts when the port cannot be bound: a benchmark without its server has
// nothing to measure.
inline BenchServer start_bench_server(time_t read_timeout_s, bool tcp_nodelay) {
  BenchServer out;
  out.app = std::make_unique<kv::http::App>();
  kv::register_feature_routes(out.app->router());
  if (!out.app->bind(0)) std::abort();
  out.app->start_background();
  out.client = std::make_unique<httplib::Client>("127.0.0.1", out.app->port());
  out.client->set_keep_alive(true);
  if (tcp_nodelay) out.client->set_tcp_nodelay(true);
  out.client->set_read_timeout(read_timeout_s, 0);
  out.client->set_default_headers({{kv::http::TOKEN_HEADER, out.app->token()}});
  return out;
}

// Runs the registered benchmarks, then stops the server, closes the store and
// removes the dataset's folder.
inline void run_and_clean_up(BenchServer& server, const std::filesystem::path& dir) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.client.reset();
  server.app.reset();
  restart_store_for_test(kv::jobs::Process::current());
  std::filesystem::remove_all(dir);
}

}  // namespace kv::bench
