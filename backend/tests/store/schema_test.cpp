/*
 * Checks that a database file, whatever state it starts in, ends up with the schema of a new one,
 * and that the rules built into that schema hold. The migration tests build an older file by hand,
 * close it, run init_db() and compare a textual fingerprint of the result with that of a new file.
 * Others look at the data the upgrade fills in, the copy taken before it, the seeded catalogue,
 * the unique and foreign key rules and the search index. The store keeps its connections between
 * calls, so a test restarts it before it removes or replaces the file.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/clock.h"
#include "core/paths.h"
#include "core/testing.h"
#include "core/text.h"
#include "core/unicode.h"
#include "store/migrations.h"
#include "store/seed_catalogue.h"
#include "store/session.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace kv::store {
namespace {

using kv::testing::DataDirTest;
using kv::testing::TempDir;

// name, type, notnull, pk of every column of every table and the names of
// every index and trigger: what must match between a new and a migrated file.
std::string schema_fingerprint(Session& db) {
  std::string out;
  // The tables named search_index_ and something more are the full-text index's own storage, which
  // SQLite manages; search_index itself stays in.
  auto tables = db.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'search_index_%' "
      "ORDER BY name");
  std::vector<std::string> names;
  while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
  for (const auto& t : names) {
    // Ordered by name and not by position, because ALTER TABLE adds a column at the end, so a
    // migrated table may have the same columns in another order. Defaults are not part of the
    // fingerprint.
    auto cols =
        db.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?) ORDER BY name", t);
    out += t + ":";
    while (cols.executeStep())
      out += cols.getColumn(0).getString() + "/" + cols.getColumn(1).getString() + "/" +
             cols.getColumn(2).getString() + "/" + cols.getColumn(3).getString() + ",";
    out += "\n";
  }
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text and are left
  // out.
  auto objects = db.query(
      "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
      "ORDER BY name");
  while (objects.executeStep())
    out += objects.getColumn(0).getString() + " " + objects.getColumn(1).getString() + "\n";
  return out;
}

// Expects exactly one row. With none or several it gives "rows=0" or "rows=2", which matches no
// revision id, so the failed comparison shows what was found.
std::string recorded_version(Session& db) {
  auto st = db.query("SELECT version_num FROM kavorin_schema_version");
  std::string v;
  int rows = 0;
  while (st.executeStep()) {
    v = st.getColumn(0).getString();
    ++rows;
  }
  return rows == 1 ? v : "rows=" + std::to_string(rows);
}

// The chain runs from oldest to newest. Reading the head from it keeps these tests right when a
// revision is added.
std::string head_revision() { return load_migration_config(backend_dir())->chain.back().id; }

class SchemaTest : public DataDirTest {
 protected:
  // The schema of a file made new at head.
  std::string fresh_fingerprint() {
    init_db();
    std::string out;
    {
      Session db;
      out = schema_fingerprint(db);
    }
    // The session above has ended by now, and the restart lets go of the file, so the directory
    // can be removed. It is made again, empty, for the file the caller will build.
    kv::testing::restart_store();
    std::filesystem::remove_all(kv::data_dir());
    ensure_data_dir();
    return out;
  }
  // A file at the given revision of the chain, as that version left it.
  std::unique_ptr<SQLite::Database> database_at(const std::string& revision) {
    ensure_data_dir();
    auto raw = open_connection(db_path());
    const auto config = load_migration_config(backend_dir());
    // Applies the revisions in order up to and including the given one, which must be in the
    // chain, and then records it. This goes round init_db(), so there is no catalogue and a test
    // inserts the services it needs.
    for (const auto& r : config->chain) {
      apply_revision(*raw, r);
      if (r.id == revision) break;
    }
    stamp(*raw, "kavorin_schema_version", revision);
    return raw;
  }
  std::vector<std::filesystem::path> pre_upgrade_copies() {
    std::vector<std::filesystem::path> out;
    const auto dir = backups_dir_of(db_path());
    // No directory means that no copy was ever made; iterating over a missing one would throw.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().ends_with("-pre-upgrade.db")) out.push_back(e.path());
    return out;
  }
};

TEST_F(SchemaTest, NewDatabaseFromNothing) {
  init_db();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "data" / "kavorin.db"));
  Session db;
  for (const auto& t : record_tables())
    EXPECT_TRUE(db.scalar_int("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", t)) << t;
  EXPECT_TRUE(db.scalar_int("SELECT 1 FROM sqlite_master WHERE name='ux_notification_logs_daily'"));
  EXPECT_TRUE(db.scalar_int("SELECT 1 FROM sqlite_master WHERE name='search_index'"));
  EXPECT_EQ(recorded_version(db), head_revision());
  // The catalogue has 57 entries, and their ids follow its order: the first has id 1 and the last,
  // looked up below, has 57.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM services"), 57);
  auto first =
      db.query("SELECT id, name, icon, color, description FROM services ORDER BY id LIMIT 1");
  ASSERT_TRUE(first.executeStep());
  EXPECT_EQ(first.getColumn(0).getInt(), 1);
  EXPECT_EQ(first.getColumn(1).getString(), "Netflix");
  EXPECT_EQ(first.getColumn(3).getString(), "#e50914");
  EXPECT_EQ(db.scalar_int("SELECT id FROM services WHERE name = 'X Premium'"), 57);
  // SQLite keeps this setting per connection and not in the file, so it has to be checked on a
  // connection that a session uses.
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
}

TEST_F(SchemaTest, SecondStartAddsNoSecondCatalogueAndDeletedCatalogueReturns) {
  init_db();
  init_db();
  {
    Session db;
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM services"), 57);
    // The catalogue is added when the table has no services. The second start above found 57 and
    // left them; after this delete the next start fills it again.
    db.exec("DELETE FROM services");
    db.commit();
  }
  init_db();
  Session db;
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM services"), 57);
}

TEST_F(SchemaTest, CatalogueRules) {
  const auto& all = default_services();
  ASSERT_EQ(all.size(), 57u);
  std::set<std::string> folded;
  for (const auto& s : all) {
    EXPECT_TRUE(starts_with(s.icon, "logo:")) << s.name;
    // A color is seven characters made up of # and lower-case hex digits, as in #e50914.
    EXPECT_EQ(s.color.size(), 7u) << s.name;
    EXPECT_EQ(s.color.find_first_not_of("#0123456789abcdef"), std::string::npos) << s.name;
    // insert() reports false for a name already seen. Names must differ beyond ASCII case, since
    // the unique rule on services ignores it and would refuse the second of such a pair when the
    // catalogue is added.
    EXPECT_TRUE(folded.insert(to_lower_ascii(s.name)).second) << s.name;
    EXPECT_FALSE(s.description.empty()) << s.name;
  }
}

TEST_F(SchemaTest, BaselineDatabaseIsStampedAndUpgradedToTheNewSchema) {
  std::string fresh;
  {
    init_db();
    Session db;
    fresh = schema_fingerprint(db);
  }
  kv::testing::restart_store();
  // The new file has served for its fingerprint; it is removed so that the baseline file can take
  // its place.
  std::filesystem::remove_all(data_dir() / "data");
  ensure_data_dir();
  {
    // A file from before migrations: the baseline tables, no version table.
    auto raw = open_connection(db_path());
    auto baseline = load_migration_config(backend_dir())->chain.front();
    ASSERT_EQ(baseline.id, BASELINE_REVISION);
    raw->exec(baseline.sql);
    // This row is older than the columns and the search table that later revisions add, so it
    // shows what the upgrade does with existing data.
    raw->exec("INSERT INTO clients (name, whatsapp, active) VALUES ('Ana María', '', 1)");
  }
  init_db();
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
  EXPECT_EQ(schema_fingerprint(db), fresh);
  auto st = db.query("SELECT phone_country FROM clients WHERE name = 'Ana María'");
  ASSERT_TRUE(st.executeStep());
  // The column did not exist when the client was written, so this is the value the upgrade gives
  // to old rows.
  EXPECT_EQ(st.getColumn(0).getString(), "CL");
  // The client that existed before the search table is found in it.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'maria'"), 1);
}

TEST_F(SchemaTest, AFileWithSomeLaterColumnsUpgradesAndStartsAgain) {
  const std::string fresh = fresh_fingerprint();
  {
    // From before migrations, but with three of the later columns.
    auto raw = open_connection(db_path());
    raw->exec(load_migration_config(backend_dir())->chain.front().sql);
    // 'AR' is chosen because the upgrade itself would give 'CL'. Finding 'AR' at the end shows
    // that the column was kept and not made anew. SQLite also refuses to add a column that exists,
    // so the upgrade cannot simply run every step.
    raw->exec("ALTER TABLE clients ADD COLUMN phone_country VARCHAR(2) NOT NULL DEFAULT 'AR'");
    raw->exec("ALTER TABLE service_accounts ADD COLUMN monthly_cost FLOAT NOT NULL DEFAULT 0.0");
    raw->exec(
        "ALTER TABLE service_accounts ADD COLUMN cost_cycle VARCHAR NOT NULL DEFAULT 'monthly'");
    raw->exec("INSERT INTO clients (name, whatsapp, active) VALUES ('Beto', '', 1)");
  }
  init_db();
  // What the first start recorded has to be accepted by the next one; the restart makes the second
  // init_db() open the file afresh.
  kv::testing::restart_store();
  init_db();  // and the next start too
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
  EXPECT_EQ(schema_fingerprint(db), fresh);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM clients WHERE phone_country = 'AR'"), 1);
}

TEST_F(SchemaTest, DuplicateRemindersAreResolvedAfterACopyOfTheFileIsTaken) {
  {
    // At this revision two reminders of one kind, subscription and day can still be stored; a new
    // database has an index that forbids it, ux_notification_logs_daily.
    auto raw = database_at("c94d7e2a5b10");
    raw->exec("INSERT INTO clients (id, name, whatsapp, active) VALUES (1, 'Ana', '', 1)");
    raw->exec("INSERT INTO services (id, name) VALUES (1, 'Video')");
    for (int sub : {1, 2})
      raw->exec(
          "INSERT INTO subscriptions (id, client_id, service_id, start_date, end_date, price, "
          "status) VALUES (" +
          std::to_string(sub) + ", 1, 1, '2024-01-01', '2024-02-01', 1, 'active')");
    // Subscription 1: a sent reminder and a newer pending one of the same day;
    // subscription 2: two pending ones; and two rows of a kind without the rule.
    raw->exec(
        R"(INSERT INTO notification_logs (id, subscription_id, type, message, status, created_at) VALUES
      (1, 1, 'reminder_3d', 'a', 'sent',    '2024-05-10 12:00:00.000000'),
      (2, 1, 'reminder_3d', 'b', 'pending', '2024-05-10 15:00:00.000000'),
      (3, 2, 'reminder_3d', 'c', 'pending', '2024-05-10 12:00:00.000000'),
      (4, 2, 'reminder_3d', 'd', 'pending', '2024-05-10 15:00:00.000000'),
      (5, 2, 'renewal',     'e', 'pending', '2024-05-10 12:00:00.000000'),
      (6, 2, 'renewal',     'f', 'pending', '2024-05-10 13:00:00.000000'))");
  }
  init_db();
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
  std::vector<int64_t> kept;
  auto st = db.query("SELECT id FROM notification_logs ORDER BY id");
  while (st.executeStep()) kept.push_back(st.getColumn(0).getInt64());
  // For subscription 1 the sent row 1 wins over the newer pending row 2. For subscription 2
  // nothing was sent, so the newest pending row, 4, stays and 3 goes. The renewals 5 and 6 share a
  // day and both stay.
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 4, 5, 6}));
  // The file as it was before the first step.
  const auto copies = pre_upgrade_copies();
  ASSERT_EQ(copies.size(), 1u);
  SQLite::Database copy(copies[0].string(), SQLite::OPEN_READONLY);
  // All six rows and the old revision id are in the copy, so it was taken before the upgrade
  // removed a row or moved the version.
  EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM notification_logs").getInt(), 6);
  EXPECT_EQ(copy.execAndGet("SELECT version_num FROM kavorin_schema_version").getString(),
            "c94d7e2a5b10");
}

TEST_F(SchemaTest, TheDayOfExistingNotificationsIsTheirLocalDay) {
  // 01:30 UTC on the 11th is the evening of the 10th at UTC-3.
  set_clock_for_test(
      std::make_shared<FakeClock>(make_timestamp(2024, 5, 11, 12, 0), std::chrono::hours{-3}));
  {
    auto raw = database_at("e7a3b1f90c62");
    raw->exec(
        "INSERT INTO notification_logs (subscription_id, type, status, created_at) VALUES "
        "(NULL, 'renewal', 'sent', '2024-05-11 01:30:00.000000')");
  }
  // The upgrade works out local_day with the offset of the clock in use, so the fake one had to be
  // in place first. 01:30 less three hours is 22:30 of the day before.
  init_db();
  Session db;
  auto st = db.query("SELECT local_day FROM notification_logs");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "2024-05-10");
  EXPECT_TRUE(pre_upgrade_copies().size() == 1u);
  // The clock is set for the whole process; tests that run later must not inherit this one.
  set_clock_for_test(nullptr);
}

TEST_F(SchemaTest, AFileAtHeadIsNotCopied) {
  init_db();
  kv::testing::restart_store();
  // The second start finds nothing to upgrade. Without this rule each start would add another copy
  // to the backups.
  init_db();
  EXPECT_TRUE(pre_upgrade_copies().empty());
}

TEST_F(SchemaTest, ClientsOfTheLastRevisionGetTheirNameKeys) {
  {
    auto raw = database_at("5d0c4a8e2f71");
    raw->exec(
        "INSERT INTO clients (name, whatsapp, phone_country, active) "
        "VALUES ('Ñandú Ávila', '', 'CL', 1)");
  }
  init_db();
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
  auto st = db.query("SELECT name_key FROM clients");
  ASSERT_TRUE(st.executeStep());
  // Old rows must get the same key that the code computes today, or they would sort apart from
  // clients added later.
  EXPECT_EQ(st.getColumn(0).getString(), spanish_sort_key("Ñandú Ávila"));
  EXPECT_TRUE(
      db.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'ix_clients_active_name_key'"));
}

TEST_F(SchemaTest, UnknownRecordedRevisionAtHeadIsRestamped) {
  init_db();
  {
    Session db;
    // An id that is not in the chain, in a file whose schema is already complete. The start must
    // recognise the schema and correct the record, neither refusing the file nor applying steps
    // again.
    db.exec("UPDATE kavorin_schema_version SET version_num = 'deadbeef0000'");
    db.commit();
  }
  init_db();
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
}

TEST_F(SchemaTest, ThePreviousHeadWithoutAVersionTableIsUpgraded) {
  const std::string fresh = fresh_fingerprint();
  {
    const auto chain = load_migration_config(backend_dir())->chain;
    // The index below is chain.size() - 2 in unsigned arithmetic, which would wrap round to a huge
    // number for a chain of one.
    ASSERT_GE(chain.size(), 2u);
    auto raw = database_at(chain[chain.size() - 2].id);
    // Without the version table the tables themselves are the only sign of how far the file had
    // come. Taking it for a baseline file would repeat steps that are already in it.
    raw->exec("DROP TABLE kavorin_schema_version");
    raw->exec(
        "INSERT INTO clients (name, whatsapp, phone_country, active) "
        "VALUES ('Ana María', '', 'AR', 1)");
  }
  init_db();
  Session db;
  EXPECT_EQ(recorded_version(db), head_revision());
  EXPECT_EQ(schema_fingerprint(db), fresh);
  // The value chosen for the client survives the upgrade, and below its name, without the accent
  // and in lower case, is found in the index.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM clients WHERE phone_country = 'AR'"), 1);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'maria'"), 1);
}

// Whatever the head: a file at today's head without a version table, under a
// chain that has one revision more, is the previous head of that chain.
TEST_F(SchemaTest, AFileOneRevisionBehindWithoutAVersionTableGetsTheNextRevision) {
  struct Case {
    const char* change;
    const char* sql;
    const char* object;  // the column of clients or the index the next revision makes
  };
  const Case cases[] = {
      {"a column", "ALTER TABLE clients ADD COLUMN nickname VARCHAR;", "nickname"},
      {"an index", "CREATE INDEX ix_clients_notes ON clients (notes);", "ix_clients_notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir next_backend;
    std::filesystem::copy_file(backend_dir() / "migrations.ini",
                               next_backend.path() / "migrations.ini");
    std::filesystem::copy(backend_dir() / "migrations", next_backend.path() / "migrations");
    // The two header lines join the new revision to today's head. The stream is a temporary that
    // closes at the end of the statement, so the file is complete before the migrations are read.
    std::ofstream(next_backend.path() / "migrations" / "0a0a0a0a0a0a_next.sql")
        << "-- revision: 0a0a0a0a0a0a\n-- down_revision: " << head_revision() << "\n"
        << c.sql << "\n";
    // Makes the file with the real chain, so it stands at today's head, one step behind the chain
    // in next_backend.
    init_db();
    kv::testing::restart_store();
    {
      auto raw = open_connection(db_path());
      raw->exec("DROP TABLE kavorin_schema_version");
      // Called directly and not through init_db(), so that it can be given the other backend
      // directory.
      run_migrations(*raw, next_backend.path());
      EXPECT_EQ(current_revision(*raw, "kavorin_schema_version"), "0a0a0a0a0a0a");
      // ?1 appears twice and is bound once. One count finds a column of that name and the other an
      // index, so the sum is 1 in both cases.
      SQLite::Statement made(*raw,
                             "SELECT (SELECT COUNT(*) FROM pragma_table_info('clients') WHERE "
                             "name = ?1) + (SELECT COUNT(*) FROM sqlite_master WHERE name = ?1)");
      made.bind(1, c.object);
      ASSERT_TRUE(made.executeStep());
      EXPECT_EQ(made.getColumn(0).getInt(), 1);
    }
    kv::testing::restart_store();
    // The next case needs a file without this case's column or index, so it starts from an empty
    // data directory.
    std::filesystem::remove_all(kv::data_dir());
    ensure_data_dir();
  }
}

TEST_F(SchemaTest, RefusedDeleteLeavesEverythingInPlace) {
  init_db();
  Session db;
  db.exec("INSERT INTO clients (name, whatsapp, phone_country, active) VALUES ('A', '', 'CL', 1)");
  db.exec(
      "INSERT INTO subscriptions (client_id, service_id, start_date, end_date, status) "
      "VALUES (1, 1, '2026-01-01', '2026-02-01', 'active')");
  db.exec("INSERT INTO payments (subscription_id, amount) VALUES (1, 10)");
  db.exec(
      "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status) "
      "VALUES (1, 'mercadopago', 10, 'CLP', 'https://x', 'pending')");
  db.commit();
  // The payments go first and without error. The subscription is then refused because a payment
  // link still refers to it, and the exception leaves the savepoint, which undoes the payments as
  // well.
  EXPECT_THROW(db.savepoint([&] {
    db.exec("DELETE FROM payments WHERE subscription_id = 1");
    db.exec("DELETE FROM subscriptions WHERE id = 1");
  }),
               SQLite::Exception);
  // Commits after the refusal on purpose: if the savepoint had kept the deleted payment, this
  // would make the loss permanent and the count below would be 0.
  db.commit();
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM subscriptions"), 1);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(SchemaTest, UniqueRulesOfClientsAndServices) {
  init_db();
  Session db;
  db.exec("INSERT INTO clients (name, whatsapp, phone_country, active) VALUES ('A', '1', 'CL', 1)");
  EXPECT_THROW(
      db.exec(
          "INSERT INTO clients (name, whatsapp, phone_country, active) VALUES ('A', '1', 'CL', 1)"),
      SQLite::Exception);
  // The same name and number again, but inactive: the unique rule applies among active clients, so
  // this one is accepted.
  db.exec("INSERT INTO clients (name, whatsapp, phone_country, active) VALUES ('A', '1', 'CL', 0)");
  // Differs from a catalogue name in ASCII case alone, so it counts as the same. The two names
  // below differ in Ñ and ñ, which the rule does not fold, and both are accepted.
  EXPECT_THROW(db.exec("INSERT INTO services (name) VALUES ('NETFLIX')"), SQLite::Exception);
  db.exec("INSERT INTO services (name) VALUES ('Ñandú')");
  db.exec("INSERT INTO services (name) VALUES ('ñandú')");
}

TEST_F(SchemaTest, SearchIndexFollowsTheRecords) {
  init_db();
  Session db;
  // Gives -1 when the query returns no value, so that this cannot be mistaken for a true count of
  // 0.
  auto hits = [&](const char* q) {
    return db.scalar_int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH ?", q)
        .value_or(-1);
  };
  db.exec(
      "INSERT INTO clients (name, whatsapp, phone_country, active) VALUES ('José Pérez', '', 'CL', "
      "1)");
  // The index ignores accents and case, so "jose" finds "José".
  EXPECT_EQ(hits("jose"), 1);
  db.exec(
      "INSERT INTO subscriptions (client_id, service_id, start_date, end_date, status) "
      "VALUES (1, 1, '2026-01-01', '2026-02-01', 'active')");
  EXPECT_EQ(hits("jose"), 2);  // the client and the subscription titled after it
  // One update has to reach two entries: the old name disappears from the client and from its
  // subscription, and the new one is found in both.
  db.exec("UPDATE clients SET name = 'Pedro Pérez' WHERE id = 1");
  EXPECT_EQ(hits("jose"), 0);
  EXPECT_EQ(hits("pedro"), 2);
  db.exec("UPDATE clients SET active = 0 WHERE id = 1");
  // An inactive client leaves the index, while the subscription that bears its name stays until it
  // is deleted below.
  EXPECT_EQ(hits("pedro"), 1);
  db.exec("DELETE FROM subscriptions WHERE id = 1");
  EXPECT_EQ(hits("pedro"), 0);
  db.exec(
      "INSERT INTO service_accounts (service_id, alias, account_password, monthly_cost, "
      "cost_cycle) "
      "VALUES (1, 'Cuenta Uno', 'supersecreta', 0, 'monthly')");
  EXPECT_EQ(hits("cuenta"), 1);
  // The account is found by its alias and not by its password: the index must not hold a secret in
  // readable form.
  EXPECT_EQ(hits("supersecreta"), 0);
}

TEST_F(SchemaTest, MissingMigrationConfigSkipsMigrations) {
  TempDir empty_backend;
  // The comma expression makes the directory before the path is used to open the file. This first
  // connection closes at the end of the statement, once the tables exist.
  create_tables(*open_connection((ensure_data_dir(), db_path())));
  auto db = open_connection(db_path());
  // The directory has no migrations.ini. The call must then return without an error and leave the
  // file alone, not even creating the version table.
  run_migrations(*db, empty_backend.path());
  SQLite::Statement st(*db, "SELECT 1 FROM sqlite_master WHERE name = 'kavorin_schema_version'");
  EXPECT_FALSE(st.executeStep());
}

}  // namespace
}  // namespace kv::store
