/*
 * Checks the automatic copies of the database from making them to thinning them out, against real
 * files in a data directory. Most tests put files into the backup directory or build a small
 * database, call one backup function, then compare the directory's names, the contents of the
 * copies or the log text. A fake clock fixes the second that names a copy, so expected names can
 * be written out in full. Pruning is tested on its own and as the last step of a successful copy,
 * and the scheduled job is tested for turning failures into a log line and an alert.
 */
#include "backup/auto_backup.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "core/paths.h"
#include "core/testing.h"
#include "messaging/alerts.h"
#include "store/engine.h"
#include "store/schema.h"
#include "store/session.h"
#include "support/temp_dir.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the name the code under test gives a copy, with 03:00:00 as the default time:
// name_at(2026, 1, 12, 0) gives "kavorin-20260112-000000.db".
std::string name_at(int y, unsigned mo, unsigned d, int h = 3, int mi = 0, int s = 0) {
  return fmt::format("kavorin-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.db", y, mo, d, h, mi, s);
}

// One copy a day at 03:00 for `count` days ending on the given date.
std::vector<std::string> daily_names(Date last, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Subtracting whole days before splitting the date lets a run cross months and years. The list
    // comes out newest first: 9 February with a count of 3 gives the 9th, 8th and 7th.
    const std::chrono::year_month_day ymd{last - std::chrono::days{i}};
    names.push_back(name_at(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())));
  }
  return names;
}

// Takes the first list by value, so the caller's own list stays as it was and can still be used
// for creating files or for the expectation.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads in binary so that no line ending is translated. A file that can't be opened gives an empty
// string, which makes a search for a log line fail instead of throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture for tests that work on files under the data directory; db_path() fixes both the database
// and, through backup_dir(), where its copies go.
class BackupTest : public testing::DataDirTest {
 protected:
  fs::path backups() const { return backup_dir(db_path()); }

  // Writes a stand-alone file under the given name, replacing one that exists. The default content
  // is no database, which is enough where only names, sizes or times matter.
  void touch(const std::string& name, std::string_view content = "x") const {
    fs::create_directories(backups());
    std::ofstream(backups() / name, std::ios::binary) << content;
  }
  // Every entry of the backup directory, sorted by name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // A directory iterator throws on a missing directory, and several tests ask for the entries
    // before or without any copy having been made.
    if (!fs::exists(backups())) return names;
    for (const auto& e : fs::directory_iterator(backups()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A small database at db_path() with a table of numbered rows.
  void create_database(int rows) const {
    ensure_data_dir();
    auto db = store::open_connection(db_path());
    db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, batch INTEGER, payload BLOB)");
    db->exec("CREATE TABLE totals (n INTEGER)");
    // The single row of totals must equal the number of rows in items after every commit. A copy
    // in which the two differ was taken from the middle of a transaction.
    db->exec("INSERT INTO totals VALUES (0)");
    // Rows and total are committed together, and one commit for the whole load keeps the 20000-row
    // case quick.
    SQLite::Transaction tx(*db);
    SQLite::Statement ins(*db, "INSERT INTO items (batch, payload) VALUES (0, zeroblob(200))");
    for (int i = 0; i < rows; ++i) {
      ins.exec();
      // A finished statement has to be reset before it can be executed again.
      ins.reset();
    }
    db->exec(fmt::format("UPDATE totals SET n = {}", rows));
    tx.commit();
  }
  // Sets the current time in UTC and the distance of local time from it. The clock stands still
  // until a test advances it.
  void use_clock(Timestamp utc, std::chrono::minutes offset) {
    clock_ = std::make_shared<FakeClock>(utc, offset);
    set_clock_for_test(clock_);
  }

  // Shared with the code under test, so advancing it here moves the time that code sees. Null
  // until use_clock() has run.
  std::shared_ptr<FakeClock> clock_;
};

// Captures the log lines in a temporary file.
class LogCapture {
 public:
  LogCapture() {
    setup_logging(dir_.path() / "kavorin.log", spdlog::level::info, ConsoleOutput::Off);
  }
  // The destructor's body runs before dir_ is destroyed, so logging lets go of its file before the
  // directory holding it is removed.
  ~LogCapture() { reset_logging_for_test(); }
  // Reads the file afresh on each call, so the text covers everything logged since the capture was
  // made. Create the capture before the call whose lines are wanted.
  std::string text() const { return read_all(dir_.path() / "kavorin.log"); }

 private:
  testing::TempDir dir_;
};

TEST_F(BackupTest, RetentionKeepsSevenNewestAndTheNewestOfFourOlderIsoWeeks) {
  // Each row gives the files present and those that must survive. For the forty daily copies, 3 to
  // 9 February are the seven newest; the older ones then give 2 February, 1 February, 25 January
  // and 18 January as the newest of their weeks, 11 in all. In the last row the manual copy and 3
  // to 8 March fill the seven places, 2 and 1 March stand for their weeks, and 24 to 28 February
  // go.
  const struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> kept;
  } cases[] = {
      {"seven copies: all stay", daily_names(make_date(2026, 2, 9), 7),
       daily_names(make_date(2026, 2, 9), 7)},
      {"fewer than seven", daily_names(make_date(2026, 2, 9), 3),
       daily_names(make_date(2026, 2, 9), 3)},
      // 2026-02-02 is a Monday: it shares its week with the daily copies of
      // 3..8 February and is still that week's weekly copy.
      {"forty daily copies leave eleven", daily_names(make_date(2026, 2, 9), 40),
       concat(daily_names(make_date(2026, 2, 9), 8),
              {name_at(2026, 2, 1), name_at(2026, 1, 25), name_at(2026, 1, 18)})},
      {"fourteen daily, the older seven in one ISO week (Mon 5 .. Sun 11 Jan)",
       daily_names(make_date(2026, 1, 18), 14), daily_names(make_date(2026, 1, 18), 8)},
      {"fourteen daily, the older seven in two ISO weeks (Tue 6 .. Mon 12 Jan)",
       daily_names(make_date(2026, 1, 19), 14), daily_names(make_date(2026, 1, 19), 9)},
      {"Sunday and the following Monday are different weeks",
       concat(daily_names(make_date(2026, 3, 7), 7),
              {name_at(2026, 1, 12, 0, 0, 0), name_at(2026, 1, 11, 23, 59, 59),
               name_at(2026, 1, 11, 10, 0)}),
       concat(daily_names(make_date(2026, 3, 7), 7),
              {name_at(2026, 1, 12, 0, 0, 0), name_at(2026, 1, 11, 23, 59, 59)})},
      {"New Year 2021: 28 Dec 2020 .. 1 Jan 2021 are all week 53 of ISO year 2020",
       concat(daily_names(make_date(2021, 3, 7), 7),
              {name_at(2021, 1, 1), name_at(2020, 12, 31), name_at(2020, 12, 28),
               name_at(2020, 12, 27)}),
       concat(daily_names(make_date(2021, 3, 7), 7), {name_at(2021, 1, 1), name_at(2020, 12, 27)})},
      {"New Year 2025: 30 Dec 2024 is in week 1 of ISO year 2025",
       concat(daily_names(make_date(2025, 3, 7), 7),
              {name_at(2025, 1, 1), name_at(2024, 12, 30), name_at(2024, 12, 29)}),
       concat(daily_names(make_date(2025, 3, 7), 7), {name_at(2025, 1, 1), name_at(2024, 12, 29)})},
      // "kavorin-manual.db" sorts first and takes a daily place; the two
      // unreadable older names are kept outside the four weeks.
      {"unreadable names are kept",
       concat(daily_names(make_date(2026, 3, 8), 13),
              {"kavorin-manual.db", "kavorin-20260230-030000.db", "kavorin-2000-copia.db"}),
       concat(daily_names(make_date(2026, 3, 8), 8),
              {"kavorin-manual.db", "kavorin-20260230-030000.db", "kavorin-2000-copia.db"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory, so what an earlier case left would otherwise take places in
    // this one's count.
    fs::remove_all(backups());
    for (const auto& f : c.files) touch(f);
    // Other files in the directory are never touched.
    const std::vector<std::string> others = {".kavorin-20200101-030000.db.ab12.tmp", "notas.txt",
                                             "kavorin-20200101-030000.db-wal"};
    // These resemble copies without being any: a leading dot and a .tmp ending, a foreign name,
    // and a -wal ending after .db. They may neither be deleted nor take one of the kept places.
    for (const auto& f : others) touch(f);

    const int deleted = prune_old(db_path());

    // Directory order is unspecified, so both sides are sorted before comparing.
    auto expected = concat(c.kept, others);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    // The other files stay out of the sum: with forty copies and eleven kept, the call must report
    // 29.
    EXPECT_EQ(deleted, static_cast<int>(c.files.size() - c.kept.size()));
  }
}

TEST_F(BackupTest, RetentionLogsWhatItDeleted) {
  LogCapture log;
  for (const auto& f : daily_names(make_date(2026, 2, 9), 40)) touch(f);
  // Of 40 copies, 7 daily and 4 weekly ones stay, which leaves 29 to delete; the log line has to
  // carry the same four numbers.
  EXPECT_EQ(prune_old(db_path()), 29);
  EXPECT_NE(log.text().find("Rotación de backups: 29 archivo(s) eliminado(s); quedan 11 "
                            "(diarios=7, semanales=4)"),
            std::string::npos)
      << log.text();
}

// A two-digit suffix from _02 to _99 is accepted and adds nothing to the time, so numbered copies
// share the timestamp of the first. Anything else, including dates the calendar lacks, gives an
// empty result rather than an error.
TEST_F(BackupTest, ParseTsReadsOnlyTheExactForm) {
  EXPECT_EQ(parse_ts("kavorin-20260305-093456.db"), make_timestamp(2026, 3, 5, 9, 34, 56));
  EXPECT_EQ(parse_ts("kavorin-20240229-235959.db"), make_timestamp(2024, 2, 29, 23, 59, 59));
  EXPECT_EQ(parse_ts("kavorin-20260305-093456_02.db"), make_timestamp(2026, 3, 5, 9, 34, 56));
  EXPECT_EQ(parse_ts("kavorin-20260305-093456_99.db"), make_timestamp(2026, 3, 5, 9, 34, 56));
  for (const char* bad : {
           "kavorin-manual.db",
           "kavorin-20250229-030000.db",  // no 29 February in 2025
           "kavorin-20261301-030000.db",  // month 13
           "kavorin-20260305-240000.db",  // hour 24
           "kavorin-20260305-096000.db",  // minute 60
           "kavorin-20260305-093460.db",  // second 60
           "kavorin-00000101-000000.db",  // year 0
           "kavorin-2026035-093456.db",   // a digit short
           "kavorin-20260305093456.db",   // no dash
           "kavorin-20260305_093456.db",  // another separator
           "kavorin-2026030x-093456.db",
           "kavorin- 2026305-093456.db",
           "kavorin-20260305-093456.db.tmp",
           "kavorin-20260305-093456_01.db",  // the first copy of a second has no number
           "kavorin-20260305-093456_2.db",
           "kavorin-20260305-093456-02.db",
           "kavorin-20260305-093456_0x.db",
           "kavorin-20260305-093456_100.db",
           "kavorin-20260305-093456.sqlite",
           "backup-20260305-093456.db",
           "Kavorin-20260305-093456.db",
           "",
       })
    EXPECT_FALSE(parse_ts(bad)) << bad;
}

// Listing is by descending name, not by date read from it: 'm' sorts after the digits, so the
// manual copy comes first although it carries no date.
TEST_F(BackupTest, ListsBackupsNewestFirstAndCreatesTheDirectory) {
  EXPECT_TRUE(list_backups(db_path()).empty());  // neither data nor backups exists yet
  EXPECT_TRUE(fs::is_directory(backups()));

  for (const auto& f : {name_at(2026, 1, 2), std::string("kavorin-manual.db"), name_at(2026, 1, 10),
                        std::string("kavorin-x.txt"), std::string("other.db")})
    touch(f);
  fs::create_directory(backups() / "kavorin-20990101-000000.db");  // a directory, not a copy
  std::vector<std::string> names;
  // Only the names are compared; the directory with a copy's name, the .txt file and other.db must
  // all be absent.
  for (const auto& p : list_backups(db_path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"kavorin-manual.db", name_at(2026, 1, 10),
                                             name_at(2026, 1, 2)}));
}

TEST_F(BackupTest, EntriesGiveSizeAndLocalModificationTime) {
  use_clock(make_timestamp(2026, 3, 5, 12, 0), 2h);
  touch(name_at(2026, 3, 1), std::string(1234, 'a'));
  touch(name_at(2026, 3, 2), "");
#ifdef _WIN32
  // The C runtime behind std::filesystem sets file times to the second.
  const auto mtime = make_timestamp(2026, 3, 2, 10, 20, 30);
#else
  // The fraction of a second is there to show that the listing keeps it and doesn't round the
  // file's time.
  const auto mtime = make_timestamp(2026, 3, 2, 10, 20, 30, 250000);
#endif
  // File times use their own clock, so the UTC time is converted before it is set on the file.
  fs::last_write_time(backups() / name_at(2026, 3, 2), std::chrono::file_clock::from_sys(mtime));

  const auto list = list_backup_entries(db_path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file, name_at(2026, 3, 2));
  EXPECT_EQ(list[0].size_bytes, 0u);
  // The file's time is UTC and the entry's is local: 10:20:30 with an offset of two hours must be
  // listed as 12:20:30.
  EXPECT_EQ(list[0].modified_at, mtime + 2h);
  EXPECT_EQ(list[1].file, name_at(2026, 3, 1));
  EXPECT_EQ(list[1].size_bytes, 1234u);
}

TEST_F(BackupTest, BackupOnAFreshDataDirectoryIsNamedByLocalTime) {
  LogCapture log;
  // 12:34:56 UTC at three hours behind is 09:34:56 local, which is the time the name must show;
  // the fraction is dropped.
  use_clock(make_timestamp(2026, 3, 5, 12, 34, 56, 789), -3h);
  create_database(10);
  // Guards the premise that make_backup() creates the directory itself.
  ASSERT_FALSE(fs::exists(backups()));

  const auto copy = make_backup(db_path());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, backups() / "kavorin-20260305-093456.db");
  // The finished copy must be the only entry, so no temporary file may remain beside it.
  EXPECT_EQ(entries(), std::vector<std::string>{"kavorin-20260305-093456.db"});
  SQLite::Database db(copy->string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM items").getInt(), 10);
  EXPECT_NE(log.text().find("[INFO] kavorin.backup: Backup creado: kavorin-20260305-093456.db"),
            std::string::npos)
      << log.text();
}

// A copy never replaces another: the copy a restore takes of the data before
// it must outlive a second restore in the same second.
TEST_F(BackupTest, CopiesInTheSameSecondEachGetANameOfTheirOwn) {
  // The clock is never advanced here, so all three copies fall into one second and compete for the
  // same name.
  use_clock(make_timestamp(2026, 3, 5, 12, 0), 0min);
  create_database(1);
  std::vector<fs::path> copies;
  // One row is added after each copy, so copy number i holds i + 1 rows. Had a later copy
  // overwritten an earlier one, the row counts below would show it.
  for (int i = 0; i < 3; ++i) {
    const auto copy = make_backup(db_path());
    ASSERT_TRUE(copy);
    copies.push_back(*copy);
    auto db = store::open_connection(db_path());
    db->exec("INSERT INTO items (batch) VALUES (1)");
  }
  // The first copy has the plain name and numbering starts at _02. As '_' sorts after '.',
  // descending name order still puts the latest copy first.
  EXPECT_EQ(copies, (std::vector<fs::path>{backups() / "kavorin-20260305-120000.db",
                                           backups() / "kavorin-20260305-120000_02.db",
                                           backups() / "kavorin-20260305-120000_03.db"}));
  for (int i = 0; i < 3; ++i) {
    SQLite::Database db(copies[i].string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM items").getInt(), i + 1) << copies[i];
  }
  // Listed newest first, and dated for the retention.
  EXPECT_EQ(list_backups(db_path()), (std::vector<fs::path>{copies[2], copies[1], copies[0]}));
  EXPECT_EQ(parse_ts(copies[2].filename().string()), make_timestamp(2026, 3, 5, 12, 0));
}

// A missing database is no exception: the result is empty and the log gets a warning, not an
// error.
TEST_F(BackupTest, MissingDatabaseGivesNoCopy) {
  LogCapture log;
  EXPECT_EQ(make_backup(db_path()), std::nullopt);
  EXPECT_TRUE(entries().empty());
  EXPECT_NE(log.text().find("[WARNING] kavorin.backup: Backup omitido: DB no existe en " +
                            db_path().string()),
            std::string::npos)
      << log.text();
}

TEST_F(BackupTest, FailedCopyLeavesNoFileAndSkipsRetention) {
  LogCapture log;
  ensure_data_dir();
  // The bytes lack SQLite's file header, so the file exists and opens, but copying it as a
  // database fails.
  std::ofstream(db_path(), std::ios::binary) << std::string(8192, 'z');  // not a database
  // Twelve copies, 19 to 30 June 2025, are more than the retention would keep: it would delete the
  // 19th, 20th and 21st. Finding all twelve afterwards proves it did not run.
  const auto old = daily_names(make_date(2025, 6, 30), 12);
  for (const auto& f : old) touch(f);

  EXPECT_EQ(make_backup(db_path()), std::nullopt);
  auto expected = old;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);  // no partial copy, nothing pruned
  EXPECT_NE(log.text().find("[ERROR] kavorin.backup: Backup falló: "), std::string::npos)
      << log.text();
}

TEST_F(BackupTest, SuccessfulCopyAppliesRetention) {
  use_clock(make_timestamp(2026, 3, 5, 12, 0), 0min);
  create_database(1);
  // Eight older copies of one ISO week (Mon 16 .. Sun 22 June 2025, twice on
  // the Sunday): with the new copy, the seven newest and one weekly stay.
  auto old = daily_names(make_date(2025, 6, 22), 7);
  // The second copy of Sunday the 22nd makes eight older files. The new copy, both from the 22nd
  // and those of the 21st to the 18th take the seven places; the 17th is the week's newest of the
  // rest, so only the 16th goes.
  old.push_back(name_at(2025, 6, 22, 1, 0));
  for (const auto& f : old) touch(f);

  ASSERT_TRUE(make_backup(db_path()));
  auto expected = concat(old, {"kavorin-20260305-120000.db"});
  // The name must be in the list, since erasing at the end iterator is undefined; daily_names()
  // put it there as the seventh day.
  expected.erase(std::ranges::find(expected, name_at(2025, 6, 16)));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
}

TEST_F(BackupTest, CopyOfADatabaseBeingWrittenIsCompleteAndConsistent) {
  use_clock(make_timestamp(2026, 3, 5, 12, 0), 0min);
  create_database(20000);
  constexpr int BATCH = 50;

  // Both are shared between the threads, hence atomic: the test sets stop, and the writer counts a
  // batch only after committing it.
  std::atomic<bool> stop = false;
  std::atomic<int> batches = 0;
  std::thread writer([&] {
    // The writer has its own connection, so the copies compete with it as with any other user of
    // the file.
    auto db = store::open_connection(db_path());
    SQLite::Statement ins(*db, "INSERT INTO items (batch, payload) VALUES (?, zeroblob(200))");
    while (!stop) {
      SQLite::Transaction tx(*db);
      for (int i = 0; i < BATCH; ++i) {
        ins.bind(1, batches + 1);
        ins.exec();
        ins.reset();
      }
      // Belongs to the same transaction as the 50 inserts, so a consistent copy sees both or
      // neither.
      db->exec(fmt::format("UPDATE totals SET n = n + {}", BATCH));
      tx.commit();
      ++batches;
    }
  });
  while (batches < 3) std::this_thread::yield();

  std::vector<fs::path> copies;
  for (int i = 0; i < 4; ++i) {
    // Moves to a new second so that each copy has its own plain name. Four copies stay under the
    // seven that retention keeps, so none vanishes before it is opened.
    clock_->advance(1s);
    auto copy = make_backup(db_path());
    ASSERT_TRUE(copy) << i;
    copies.push_back(*copy);
  }
  // Read after the last copy, so it covers the batches committed before that copy, except one that
  // was committed but not yet counted.
  const int written = batches;
  stop = true;
  writer.join();

  int last_count = 0;
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.filename().string());
    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    const int count = db.execAndGet("SELECT COUNT(*) FROM items").getInt();
    EXPECT_EQ(db.execAndGet("SELECT n FROM totals").getInt(), count);  // whole transactions only
    // Batches are whole, so the rows beyond the first 20000 must be a multiple of 50.
    EXPECT_EQ((count - 20000) % BATCH, 0);
    EXPECT_GE(count, last_count);
    last_count = count;
  }
  // The first copy waited for three counted batches, so at least 150 added rows are expected.
  EXPECT_GT(last_count, 20000);
  // The extra batch allows for a commit the copy saw before the counter moved: with 10 counted, up
  // to 20000 + 11 * 50 = 20550 rows are right.
  EXPECT_LE(last_count, 20000 + (written + 1) * BATCH);
}

TEST_F(BackupTest, UnwritableBackupDirectoryIsRaisedButTheJobSwallowsIt) {
  LogCapture log;
  create_database(1);
  // A plain file occupies the directory's path, so the directory can't be created on any platform,
  // whatever the user's permissions.
  std::ofstream(backups()) << "a file where the directory should be";
  EXPECT_THROW(make_backup(db_path()), fs::filesystem_error);
  // The same failure leaves make_backup() as an exception, but the job catches and logs it, so its
  // caller sees nothing.
  EXPECT_NO_THROW(backup_job());
  EXPECT_NE(log.text().find("[ERROR] kavorin.backup: [Backup] Error: "), std::string::npos)
      << log.text();
}

TEST_F(BackupTest, AFailedJobRaisesTheOwnersAlertAndACopyMadeEndsIt) {
  store::init_db();
  // Opens a new read session on every call, so each look sees what the job has committed by then.
  const auto alerts = [] {
    store::Session db(store::SessionMode::Read);
    std::vector<std::string> out;
    for (const auto& a : messaging::list_alerts(db))
      out.push_back(a.cause + (a.resolved_at ? " resolved" : " open"));
    return out;
  };
  std::ofstream(backups()) << "a file where the directory should be";
  backup_job();
  EXPECT_EQ(alerts(), std::vector<std::string>{"backup_failed open"});
  // Clears the way for the directory; the second run then succeeds and must resolve the alert
  // already there, not add another.
  fs::remove(backups());
  backup_job();
  EXPECT_EQ(alerts(), std::vector<std::string>{"backup_failed resolved"});
  EXPECT_EQ(list_backups(db_path()).size(), 1u);
}

}  // namespace
}  // namespace kv::backup
