#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/paths.h"
#include "core/random.h"
#include "crypto/field_cipher.h"
#include "messaging/notification_queue.h"
#include "messaging/testing.h"
#include "support/memory_credential_store.h"

namespace kv::testing {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created only if it is not there yet.
  for (int attempt = 0;; ++attempt) {
    path_ = std::filesystem::temp_directory_path() / ("kavorin-test-" + random_hex(6));
    if (std::filesystem::create_directory(path_)) break;
    if (attempt > 100) throw std::runtime_error("no temporary folder");
  }
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavorin-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Each test has a process owner of its own, built and destroyed by the entry
// point (support/process_state); here only what belongs to the data directory.
void DataDirTest::SetUp() {
  set_data_dir_for_test(dir_.path() / "data");
  // Never the developer's real keyring: each test has a store of its own.
  crypto::set_credential_store_for_test(std::make_shared<MemoryCredentialStore>());
  // Deliveries woken by routes and jobs start at once and find no WhatsApp
  // service unless a test points them at a fake.
  kv::set_env("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1");
  messaging::set_fire_delay_scale_for_test(0.0);
}

void DataDirTest::TearDown() {
  // No delivery thread of this test may reach the directory once it is gone.
  messaging::wait_for_fired_threads_for_test(std::chrono::seconds{10});
}

}  // namespace kv::testing
