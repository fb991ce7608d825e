/*
 * Checks, on short-lived threads, that marking a thread as background halves its batch threads
 * without touching its scheduling policy or other threads, and that lowering priority does change
 * the policy.
 */
#include "core/background_thread.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace kv {
namespace {

// Pid 0 asks about the calling thread. Elsewhere the constant makes the before-and-after
// comparison hold trivially.
int policy() {
#if defined(__linux__)
  return sched_getscheduler(0);
#else
  return 0;
#endif
}

TEST(BackgroundThread, AMarkedThreadsBatchesTakeHalfTheCoresAndItKeepsItsPriority) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Start values are the opposite of what is expected, so a result that was never written fails.
  bool marked = false, other_marked = true;
  unsigned marked_threads = 0, other_threads = 0;
  int marked_policy = -1, usual_policy = -2;
  std::thread([&] {
    usual_policy = policy();
    mark_background_thread();
    marked = is_background_thread();
    marked_threads = batch_threads();
    marked_policy = policy();
  }).join();
  std::thread([&] {
    other_marked = is_background_thread();
    other_threads = batch_threads();
  }).join();
  EXPECT_TRUE(marked);
  // At least one thread remains: 8 cores give 4, and 1 core gives 1.
  EXPECT_EQ(marked_threads, std::max(1u, cores / 2));
  EXPECT_EQ(marked_policy, usual_policy);
  EXPECT_FALSE(other_marked);
  EXPECT_EQ(other_threads, cores);
}

#if defined(__linux__)
TEST(BackgroundThread, ALoweredHelperRunsOnlyOnIdleCores) {
  int lowered = -1;
  std::thread([&] {
    lower_thread_priority();
    lowered = policy();
  }).join();
  EXPECT_EQ(lowered, SCHED_IDLE);
}
#endif

}  // namespace
}  // namespace kv
