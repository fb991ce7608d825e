// Test entry point: quiet logging, then every test, each in a process owner
// of its own.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/process_state.h"

namespace {

class FreshProcess : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    kv::testing::begin_test_process();
    spdlog::set_level(spdlog::level::off);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { kv::testing::end_test_process(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spdlog::set_level(spdlog::level::off);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcess);
  return RUN_ALL_TESTS();
}
