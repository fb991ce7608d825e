#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/paths.h"
#include "core/testing.h"
#include "jobs/process.h"
#include "jobs/wiring.h"
#include "store/schema.h"

namespace kv::fuzz {

void prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libFuzzer owns main, so the process owner lives until the process ends.
    static auto* process = new jobs::Process();
    (void)process;
    spdlog::set_level(spdlog::level::off);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavorin-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    set_data_dir_for_test(std::filesystem::path(tmpl) / "data");
    ::setenv("KAVORIN_PASSPHRASE", "fuzz-passphrase", 1);
    // Deliveries woken by a handler find no WhatsApp service.
    ::setenv("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1", 1);
    store::init_db();
  });
}

http::Router& feature_router() {
  static http::Router* r = [] {
    auto* made = new http::Router();
    register_feature_routes(*made);
    return made;
  }();
  return *r;
}

}  // namespace kv::fuzz
