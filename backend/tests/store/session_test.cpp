#include "store/session.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "backup/auto_backup.h"
#include "core/paths.h"
#include "core/testing.h"
#include "store/schema.h"
#include "support/temp_dir.h"
#include "support/process_state.h"
#include "support/owner_only.h"

namespace kv::store {
namespace {

class SessionTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    init_db();
  }
};

TEST(OwnerOnlyFiles, DatabaseCopiesAndTheirFolderAreTheOwnersAlone) {
  kv::testing::TempDir dir;
  set_data_dir_for_test(dir.path() / "data");
#ifndef _WIN32
  const mode_t old_mask = ::umask(0);  // the most open a machine can be set
#endif
  init_db();
  {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    db.commit();
  }
  const auto copy = backup::make_backup(db_path());
#ifndef _WIN32
  ::umask(old_mask);
#endif
  ASSERT_TRUE(copy);
  KV_SKIP_ACCESS_CHECKS_UNDER_WINE();
  EXPECT_TRUE(kv::testing::owner_only(db_path()));
  EXPECT_TRUE(kv::testing::owner_only(std::filesystem::path(db_path()) += "-wal"));
  EXPECT_TRUE(kv::testing::owner_only(*copy));
  EXPECT_TRUE(kv::testing::owner_only(backups_dir_of(db_path())));
}

// The source tree is known by its build file, not by a file the program reads.
TEST(SourceTree, IsNotToldApartByTheMigrationConfig) {
  kv::testing::TempDir tree;
  std::filesystem::create_directories(tree.path() / "backend");
  EXPECT_FALSE(is_source_tree(tree.path()));
  { std::ofstream(tree.path() / "CMakeLists.txt") << "project(x)\n"; }
  EXPECT_TRUE(is_source_tree(tree.path()));  // no backend/migrations.ini
}

TEST_F(SessionTest, TheWriteAheadLogIsCutBackAfterALargeTransaction) {
  {
    Session db;
    db.exec("CREATE TABLE bulk (data BLOB)");
    for (int i = 0; i < 400; ++i) db.exec("INSERT INTO bulk VALUES (randomblob(65536))");  // 25 MiB
    db.commit();
  }
  for (int i = 0; i < 3; ++i) {  // the next writers find the log checkpointed and restart it
    Session db;
    db.exec("DELETE FROM bulk WHERE rowid = ?", i + 1);
    db.commit();
  }
  EXPECT_LE(std::filesystem::file_size(db_path().string() + "-wal"), uint64_t(WAL_SIZE_LIMIT));
}

// Each writer reads a value and writes it back incremented in one session:
// with the write lock taken at the first statement none fails ("database is
// locked" or a stale snapshot) and no increment is lost.
TEST_F(SessionTest, ConcurrentWritersAllSucceedAndLoseNothing) {
  {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('counter', '0')");
    db.commit();
  }
  constexpr int THREADS = 8, ROUNDS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          Session db;
          auto v =
              db.scalar_int("SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'counter'");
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
            THREADS * ROUNDS);
}

TEST_F(SessionTest, UncommittedWorkIsDiscardedAtClose) {
  {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  }
  Session db(SessionMode::Read);
  EXPECT_FALSE(db.scalar_int("SELECT 1 FROM settings WHERE key = 'a'"));
}

TEST_F(SessionTest, TheWriteGenerationMovesWithCommitsAndFileChangesOnly) {
  auto moved = [](const std::function<void()>& step) {
    const uint64_t before = write_generation();
    step();
    return write_generation() != before;
  };
  EXPECT_TRUE(moved([] {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
    db.commit();
  }));
  EXPECT_FALSE(moved([] {
    Session db(SessionMode::Read);
    db.scalar_int("SELECT COUNT(*) FROM settings");
  }));
  EXPECT_FALSE(moved([] {
    Session db;
    db.exec("INSERT INTO settings (key, value) VALUES ('b', '1')");
  }));  // rolled back at close
  EXPECT_TRUE(moved([] { engine().close_all(); }));
  EXPECT_TRUE(moved([] { auto s = engine().suspend(std::chrono::seconds{1}, "prueba"); }));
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
  {
    Session warm(SessionMode::Read);
    warm.scalar_int("SELECT 1");
  }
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
