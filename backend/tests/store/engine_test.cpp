/*
 * Checks how suspending the engine treats sessions. A suspension waits up to the drain time for
 * transactions under way and then holds back other threads until its handle is dropped; if the
 * drain runs out there is no handle. The suspending thread itself is let through, so the tests put
 * either the suspension or the blocked session on a second thread. Futures and a count of waiting
 * threads, not guesses about timing, order most of the steps.
 */
#include "store/engine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "store/schema.h"
#include "store/session.h"
#include "store/testing.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

using namespace std::chrono_literals;

class EngineSuspensionTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    init_db();
  }
  // Polls with no limit of its own until n threads are held back. Resuming before that could let
  // the reader through without its ever having waited.
  static void wait_for_waiters(int n) {
    while (waiting_for_test(engine()) < n) std::this_thread::sleep_for(1ms);
  }
};

// A thread that suspends the engine and keeps the suspension until resumed.
class Suspender {
 public:
  explicit Suspender(std::chrono::milliseconds drain)
      : thread_([this, drain] {
          // The handle is a local of this thread, so it is taken and dropped here, and the
          // suspension lasts until resume() lets the lambda end.
          auto suspension = engine().suspend(drain, "ocupado");
          suspended_.set_value(suspension != nullptr);
          resume_.get_future().wait();
        }) {}
  ~Suspender() {
    // Resume before joining: the thread sleeps on resume_, and join() would otherwise wait forever
    // when a test leaves early.
    resume();
    thread_.join();
  }
  std::future<bool> suspended() { return suspended_.get_future(); }
  void resume() {
    // A promise can be set once and a second set_value throws. The flag lets the destructor call
    // this again after a test already has.
    if (!resumed_) resume_.set_value();
    resumed_ = true;
  }

 private:
  std::promise<bool> suspended_;
  std::promise<void> resume_;
  bool resumed_ = false;
  // Declared last because members are initialised in this order: the thread uses both promises as
  // soon as it starts.
  std::thread thread_;
};

TEST_F(EngineSuspensionTest, WaitsForTheTransactionUnderWayAndHoldsBackNewOnes) {
  Session open;
  open.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  Suspender suspender(10s);
  auto suspended = suspender.suspended();
  // The insert has opened a transaction, so after 50 ms the suspension is still waiting, well
  // inside its 10 s drain. The commit is what lets it succeed.
  EXPECT_EQ(suspended.wait_for(50ms), std::future_status::timeout);
  open.commit();
  ASSERT_TRUE(suspended.get());

  auto later = std::async(std::launch::async, [] {
    Session db(SessionMode::Read);
    return db.scalar_int("SELECT COUNT(*) FROM settings WHERE key = 'a'");
  });
  wait_for_waiters(1);
  suspender.resume();
  EXPECT_EQ(later.get(), 1);
  // The session that was open across the suspension goes on, on a fresh connection.
  EXPECT_EQ(open.scalar_int("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(EngineSuspensionTest, AnOpenSessionBetweenTransactionsDoesNotHoldItUp) {
  Session db;
  db.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  db.commit();
  Suspender suspender(10s);
  EXPECT_TRUE(suspender.suspended().get());
  suspender.resume();
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(EngineSuspensionTest, ATransactionThatOutlastsTheDrainLeavesTheEngineAsItWas) {
  Session open;
  open.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  // The transaction stays open past the 20 ms, so the result is null. Nothing may remain blocked:
  // the commit and the new session below must both work.
  EXPECT_EQ(engine().suspend(20ms, "ocupado"), nullptr);
  open.commit();
  Session after(SessionMode::Read);
  EXPECT_EQ(after.scalar_int("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(EngineSuspensionTest, AWaitPastTheBoundIsUnavailableWithTheReason) {
  // Limits how long a held-back thread waits before it gets Unavailable. It is separate from the
  // drain time given to suspend().
  set_suspension_wait_for_test(engine(), 20ms);
  auto suspension = engine().suspend(1s, "Restauración en curso");
  ASSERT_TRUE(suspension);
  auto refused = std::async(std::launch::async, [] {
    try {
      Session db;
      db.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
      db.commit();
      return std::string("written");
    } catch (const Unavailable& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(refused.get(), "Restauración en curso");
  // The suspending thread itself still reaches the database.
  {
    Session own(SessionMode::Read);
    EXPECT_EQ(own.scalar_int("SELECT 1"), 1);
  }
  // Use of the database file outside a session is held back and refused in the same way.
  auto copy = std::async(std::launch::async, [] {
    try {
      engine().use_file();
      return false;
    } catch (const Unavailable&) {
      return true;
    }
  });
  EXPECT_TRUE(copy.get());
  suspension.reset();
  Session db(SessionMode::Read);
  // The refused insert must have left no row behind.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM settings"), 0);
}

}  // namespace
}  // namespace kv::store
