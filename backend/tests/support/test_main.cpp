// Test entry point: quiet logging, then every test, each starting from the
// same process state.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "jobs/wiring.h"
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
  // As the server's start does (also in the child of a death test, where
  // the listeners below do not run).
  kv::hand_session_token_to_providers();
  spdlog::set_level(spdlog::level::off);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return RUN_ALL_TESTS();
}
