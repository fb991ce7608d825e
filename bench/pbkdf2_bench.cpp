// PBKDF2-HMAC-SHA256 at the field cipher's 200,000 iterations: OpenSSL's
// PKCS5_PBKDF2_HMAC against crypto::pbkdf2_hmac_sha256, and the cold read of a
// batch of encrypted values one by one against decrypt_all. Prints the ratios
// after the table.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/random.h"
#include "crypto/field_cipher.h"
#include "crypto/pbkdf2.h"
#include "jobs/process.h"
#include "jobs/testing.h"

namespace {

using kv::crypto::ITERATIONS;
using kv::crypto::KEY_LEN;

// Serves both as the direct input of the two PBKDF2 benchmarks and, through the environment, as
// the field cipher's passphrase. It is text without zero bytes, which setenv needs.
const std::string PASSPHRASE = kv::token_urlsafe(32);
// Raw bytes that may include zeros, so it is passed with its size and not as a C string.
const std::string SALT = kv::random_bytes(16);
constexpr int BATCH = 16;

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  unsigned char out[KEY_LEN];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(PASSPHRASE.data(), int(PASSPHRASE.size()),
                      reinterpret_cast<const unsigned char*>(SALT.data()), int(SALT.size()),
                      int(ITERATIONS), EVP_sha256(), int(KEY_LEN), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond);

// Same passphrase, salt, iteration count and key length as BM_Pbkdf2OpenSsl; the ratio means
// something only while the two match.
void BM_Pbkdf2Kavorin(benchmark::State& state) {
  for (auto _ : state) {
    std::string key = kv::crypto::pbkdf2_hmac_sha256(PASSPHRASE, SALT, ITERATIONS, KEY_LEN);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Kavorin)->Unit(benchmark::kMillisecond);

// Encrypted on the first call and not at start-up, because encrypt needs the passphrase that main
// puts in the environment. Later calls return the same ciphertexts.
const std::vector<std::string>& batch_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v;
    for (int i = 0; i < BATCH; ++i) v.push_back(kv::crypto::encrypt(fmt::format("valor {}", i)));
    return v;
  }();
  return values;
}

void BM_DecryptColdOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, an iteration would find the keys derived by the one before and no longer
    // measure a cold read.
    restart_crypto_for_test(kv::jobs::Process::current());
    state.ResumeTiming();
    for (const std::string& v : batch_values()) benchmark::DoNotOptimize(kv::crypto::decrypt(v));
  }
}
BENCHMARK(BM_DecryptColdOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptColdBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    restart_crypto_for_test(kv::jobs::Process::current());
    // decrypt_all is handed the vector itself, so each iteration gets a fresh copy of the
    // ciphertexts, made while timing is paused.
    std::vector<std::string> values = batch_values();
    state.ResumeTiming();
    kv::crypto::decrypt_all(values);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_DecryptColdBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table, keeping each benchmark's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the median stands for the benchmark.
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Single runs are stored first and the median aggregate, arriving later, overwrites them:
      // repetitions of 40, 50 and 42 ms end as 42. Mean and deviation are ignored. The key is the
      // bare function name, without the suffix UseRealTime adds, so print_ratio can look it up.
      if (run.run_type == Run::RT_Iteration || median)
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  // Prints nothing if either benchmark was filtered out, or if the divisor is not positive. Times
  // of 48 and 12 ms print as 4.00x; a figure below 1 means the second was slower. The "ms" holds
  // because the benchmarks here are registered in milliseconds.
  void print_ratio(const char* what, const std::string& slow, const std::string& fast) const {
    auto s = times_.find(slow);
    auto f = times_.find(fast);
    if (s == times_.end() || f == times_.end() || f->second <= 0) return;
    fmt::print("{}: {:.1f} ms against {:.1f} ms, {:.2f}x faster\n", what, s->second, f->second,
               s->second / f->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to exist before the benchmarks run, as the cold ones pass Process::current() to the reset.
  kv::jobs::Process process;
  // The internal passphrase comes from the environment: no credential store
  // and no file are touched.
  ::setenv(kv::crypto::PASSPHRASE_ENV, PASSPHRASE.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Reads only what the reporter stored during the run, so it can follow Shutdown. The names must
  // match the benchmark functions exactly, or the line is silently left out.
  reporter.print_ratio("PBKDF2-HMAC-SHA256, 200000 iterations (OpenSSL / ours)", "BM_Pbkdf2OpenSsl",
                       "BM_Pbkdf2Kavorin");
  reporter.print_ratio(
      fmt::format("Cold read of {} values (one by one / decrypt_all)", BATCH).c_str(),
      "BM_DecryptColdOneByOne", "BM_DecryptColdBatch");
  return 0;
}
