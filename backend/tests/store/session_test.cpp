#include "store/session.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/schema.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

class SessionTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    init_db();
  }
};

// Each writer reads a value and writes it back incremented in one session:
// with the write lock taken at the first statement none fails ("database is
// locked" or a stale snapshot) and no increment is lost.
TEST_F(SessionTest, ConcurrentWritersAllSucceedAndLoseNothing) {
  {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('counter', '0')");
    db.commit();
  }
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          Session db;
          auto v = db.scalar_int("SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'counter'");
          db.exec("UPDATE settings SET value = ? WHERE key = 'counter'", std::to_string(*v + 1));
          db.commit();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Session db(SessionMode::Read);
  EXPECT_EQ(db.scalar_int("SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'counter'"),
            kThreads * kRounds);
}

TEST_F(SessionTest, UncommittedWorkIsDiscardedAtClose) {
  {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  }
  Session db(SessionMode::Read);
  EXPECT_FALSE(db.scalar_int("SELECT 1 FROM settings WHERE key = 'a'"));
}

TEST_F(SessionTest, SavepointRollsBackOnlyItsOwnWork) {
  Session db;
  db.exec("INSERT INTO settings (key, value) VALUES ('kept', '1')");
  EXPECT_THROW(db.savepoint([&] {
    db.exec("INSERT INTO settings (key, value) VALUES ('dropped', '1')");
    db.exec("INSERT INTO settings (key, value) VALUES ('kept', '2')");  // primary key clash
  }),
               SQLite::Exception);
  db.commit();
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM settings WHERE key = 'kept'"), 1);
}

TEST_F(SessionTest, ConnectionsOpenedAfterCloseAllEnforceForeignKeys) {
  { Session warm(SessionMode::Read); warm.scalar_int("SELECT 1"); }
  engine().close_all();
  Session db;
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_THROW(db.exec("INSERT INTO payments (subscription_id, amount) VALUES (999, 1)"),
               SQLite::Exception);
}

// exec and scalar_int keep their statements on the pooled connection: a later
// session reusing one sees the data of its own transaction, with the bindings
// of its own call, also after a use that failed; and a kept statement holds
// no read position that would block a writer or a checkpoint.
TEST_F(SessionTest, KeptStatementsSeeEachSessionsOwnDataAndBindings) {
  const char* count = "SELECT COUNT(*) FROM settings WHERE key LIKE ?";
  const char* insert = "INSERT INTO settings (key, value) VALUES (?, '1')";
  for (int round = 0; round < 3; ++round) {
    {
      Session writer;
      writer.exec(insert, "k" + std::to_string(round));
      EXPECT_THROW(writer.exec(insert, "k" + std::to_string(round)), SQLite::Exception);
      writer.commit();
    }
    Session reader(SessionMode::Read);
    EXPECT_EQ(reader.scalar_int(count, "k%"), round + 1);
    EXPECT_EQ(reader.scalar_int(count, "none%"), 0);
  }
  // Every connection is idle again: a checkpoint that needs no reader passes.
  auto conn = open_connection(engine().path());
  SQLite::Statement st(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt(), 0);  // not busy
}

}  // namespace
}  // namespace kv::store
