#include "store/fresh_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "store/after_writes.h"
#include "store/schema.h"
#include "store/session.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

class FreshCacheTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    init_db();
  }
  static void write_something() {
    Session db;
    db.exec("INSERT INTO services (name) VALUES (?)", "Servicio " + std::to_string(++writes_));
    db.commit();
  }
  // The services counted, and how many times that was worked out.
  int count(FreshCache<int, int64_t>& cache, int key) {
    return int(*cache.get(key, [&](Session& db) {
      ++computed_;
      return db.scalar_int("SELECT COUNT(*) FROM services").value_or(-1);
    }));
  }
  int computed_ = 0;
  static inline int writes_ = 0;
};

TEST_F(FreshCacheTest, KeptUntilAWriteOrAnotherKeyAndStaleKeyNamesWhatToWorkOutAgain) {
  FreshCache<int, int64_t> cache;
  EXPECT_EQ(cache.stale_key(), std::nullopt);  // nothing kept
  const int before = count(cache, 1);
  EXPECT_EQ(count(cache, 1), before);
  EXPECT_EQ(computed_, 1);
  EXPECT_EQ(cache.stale_key(), std::nullopt);  // fresh

  write_something();
  EXPECT_EQ(cache.stale_key(), std::optional<int>(1));
  EXPECT_EQ(count(cache, 1), before + 1);  // never older than the last write
  EXPECT_EQ(computed_, 2);
  EXPECT_EQ(cache.stale_key(), std::nullopt);

  count(cache, 2);  // another key: worked out, and kept instead
  EXPECT_EQ(computed_, 3);
  write_something();
  EXPECT_EQ(cache.stale_key(), std::optional<int>(2));
}

TEST_F(FreshCacheTest, AfterWritesRunsOnceATickAfterTheLastWrite) {
  int runs = 0;
  AfterWrites after([&] { ++runs; });
  after.tick();  // the first tick only looks
  after.tick();  // nothing written since: the run for the state at start
  EXPECT_EQ(runs, 1);
  after.tick();
  EXPECT_EQ(runs, 1);  // not again without a write

  // A burst: each tick finds a new write, and the run waits for a quiet one.
  for (int i = 0; i < 3; ++i) {
    write_something();
    after.tick();
  }
  EXPECT_EQ(runs, 1);
  after.tick();
  EXPECT_EQ(runs, 2);
  after.tick();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kv::store
