#include "core/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kv {
namespace {

// Writers that arrive together at a lock nobody has taken yet: the first
// use of a lock is where MinGW's std::shared_mutex let them all in.
TEST(SharedMutex, WritersExcludeEachOtherOnAFreshLock) {
  constexpr int ROUNDS = 100;
  constexpr int THREADS = 8;
  int rounds_with_two_inside = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SharedMutex lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&] {
        // All at the door before any goes in.
        ++ready;
        while (ready.load() < THREADS) std::this_thread::yield();
        std::unique_lock hold(lock);
        if (++inside > 1) overlapped = true;
        std::this_thread::yield();
        --inside;
      });
    }
    for (auto& t : threads) t.join();
    if (overlapped) ++rounds_with_two_inside;
  }
  EXPECT_EQ(rounds_with_two_inside, 0);
}

TEST(SharedMutex, ReadersShareAndKeepAWriterOut) {
  SharedMutex lock;
  std::shared_lock reading(lock);
  bool second_reader = false, writer = true;
  std::thread([&] {
    second_reader = lock.try_lock_shared();
    if (second_reader) lock.unlock_shared();
    writer = lock.try_lock();
    if (writer) lock.unlock();
  }).join();
  EXPECT_TRUE(second_reader);
  EXPECT_FALSE(writer);
  reading.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace kv
