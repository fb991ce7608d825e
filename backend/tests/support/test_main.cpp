// Test entry point: quiet logging, then every test, each starting from the
// same process state.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/process_state.h"

namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    kv::testing::reset_process_state();
    spdlog::set_level(spdlog::level::off);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spdlog::set_level(spdlog::level::off);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return RUN_ALL_TESTS();
}
