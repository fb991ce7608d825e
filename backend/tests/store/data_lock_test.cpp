#include "store/data_lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/paths.h"
#include "store/engine.h"
#include "store/session.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// These probes fork a second process and take POSIX locks from it. On
// Windows the second process is a second kavorin_server.exe on the same
// data, refused in scripts/test-windows.
constexpr const char* FORKS =
    "forks a process to probe POSIX locks; on Windows a second kavorin_server.exe on the same "
    "data is refused in scripts/test-windows";
TEST(DataLockTest, HeldUntilTheLastHolderEndsAndNotDroppedByOtherDescriptors) {
  GTEST_SKIP() << FORKS;
}
TEST(DataLockTest, HeldByAnotherProcessIsRefusedWithTheUsersMessage) { GTEST_SKIP() << FORKS; }
TEST(DataLockTest, OpeningMoreConnectionsKeepsTheDatabaseFileHeld) { GTEST_SKIP() << FORKS; }
#else
// Runs `probe` in a child process (only calls that are safe after fork) and
// gives its exit code.
template <class Probe>
int in_child(Probe probe) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(probe());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when another process could take the lock of `dir`, 1 when it is held.
int lock_taken_elsewhere(const fs::path& dir) {
  const fs::path file = dir / DATA_LOCK_FILE;
  return in_child([&] {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 2;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
  });
}

// 1 when another process holds SQLite's lock on the database file.
int sqlite_lock_held_elsewhere(const fs::path& db) {
  return in_child([&] {
    const int fd = ::open(db.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // the shared range, after SQLite's pending byte
    probe.l_len = 510;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) return 2;
    return probe.l_type == F_UNLCK ? 0 : 1;
  });
}

class DataLockTest : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ensure_data_dir();
  }
  // The data directory the store uses.
  static fs::path dir() { return kv::data_dir(); }
};

TEST_F(DataLockTest, HeldUntilTheLastHolderEndsAndNotDroppedByOtherDescriptors) {
  auto first = DataLock::hold(dir());
  auto second = DataLock::hold(dir());  // the same process shares it
  EXPECT_EQ(lock_taken_elsewhere(dir()), 1);
  // Opening and closing the lock file elsewhere in the process keeps it.
  ::close(::open((dir() / DATA_LOCK_FILE).c_str(), O_RDONLY));
  EXPECT_EQ(lock_taken_elsewhere(dir()), 1);
  first.reset();
  EXPECT_EQ(lock_taken_elsewhere(dir()), 1);
  second.reset();
  EXPECT_EQ(lock_taken_elsewhere(dir()), 0);
}

TEST_F(DataLockTest, HeldByAnotherProcessIsRefusedWithTheUsersMessage) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const fs::path file = dir() / DATA_LOCK_FILE;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  try {
    DataLock::hold(dir());
    ADD_FAILURE() << "the lock was taken beside another process";
  } catch (const DataInUse& e) {
    EXPECT_EQ(std::string(e.what()),
              "la base de datos " + db_path().string() +
                  " está abierta por otro proceso (¿otra copia de Kavorin Pro?)");
  }
  // The engine, the first thing that opens the data, stops the same way.
  EXPECT_THROW(engine(), DataInUse);
  EXPECT_FALSE(fs::exists(db_path()));
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_NO_THROW(DataLock::hold(dir()));
}

// Fixing the database file's mode (each new connection does) must not drop
// the process's SQLite lock, which keeps other programs off the file.
TEST_F(DataLockTest, OpeningMoreConnectionsKeepsTheDatabaseFileHeld) {
  Session first(SessionMode::Write);
  first.exec("CREATE TABLE t (x)");
  first.commit();
  ASSERT_EQ(sqlite_lock_held_elsewhere(db_path()), 1);
  auto more = open_connection(db_path());
  make_owner_only_file(db_path());
  EXPECT_EQ(sqlite_lock_held_elsewhere(db_path()), 1);
}

#endif

}  // namespace
}  // namespace kv::store
