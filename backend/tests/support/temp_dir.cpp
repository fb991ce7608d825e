#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/paths.h"
#include "store/engine.h"

namespace kv::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavorin-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void DataDirTest::SetUp() {
  store::reset_engine_for_test();
  set_data_dir_for_test(dir_.path() / "data");
}

void DataDirTest::TearDown() {
  store::reset_engine_for_test();
  set_clock_for_test(nullptr);
}

}  // namespace kv::testing
