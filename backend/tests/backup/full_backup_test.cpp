#include "backup/full_backup.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "backup/auto_backup.h"
#include "backup/testing.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/field_cipher.h"
#include "core/clock.h"
#include "store/engine.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/session.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"
#include "support/process_state.h"
#include "support/owner_only.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

Entries read_entries(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(kv::path_utf8(archive).c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr);
  Entries out;
  for (zip_int64_t i = 0; zip && i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    out[st.name] = bytes;
  }
  if (zip) zip_discard(zip);
  return out;
}

// An archive of the given entries, stored uncompressed so that a test can
// find and damage an entry's bytes in the file.
void write_archive(const fs::path& archive, const Entries& entries) {
  int error = 0;
  zip_t* zip = zip_open(kv::path_utf8(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(zip, i, ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// An archive whose entries are compressed, as the export writes them.
void write_deflated_archive(const fs::path& archive, const Entries& entries) {
  int error = 0;
  zip_t* zip = zip_open(kv::path_utf8(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 9);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

class FullBackupTest : public testing::DataDirTest {
 protected:
  void TearDown() override {
    set_restore_step_hook_for_test(nullptr);
    set_free_space_for_test(std::nullopt);
    DataDirTest::TearDown();
  }
  void SetUp() override {
    DataDirTest::SetUp();
    store_ = std::make_shared<testing::MemoryCredentialStore>();
    store_->put(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER, "passphrase-de-origen");
    crypto::set_credential_store_for_test(store_);
    store::init_db();
    archive_ = data_dir() / "respaldo.kavorinbak";
  }

  // Inserts a service and an account under it in one transaction and returns the account's id.
  // Each last_insert_id must be read straight after its own insert, since the next insert replaces
  // it.
  int64_t add_account(const std::string& alias, const std::string& password) {
    store::Session db;
    db.exec("INSERT INTO services (name, created_at) VALUES (?, '2026-01-01 00:00:00.000000')",
            "Servicio " + alias);
    const int64_t service = db.last_insert_id();
    db.exec(
        "INSERT INTO service_accounts (service_id, alias, account_password, max_slots, model, "
        "monthly_cost, cost_cycle, created_at) "
        "VALUES (?, ?, ?, 4, 'perfiles', 0, 'monthly', '2026-01-01 00:00:00.000000')",
        service, alias, store::Secret{password});
    const int64_t id = db.last_insert_id();
    db.commit();
    return id;
  }
  // No value means that the row does not exist, which a test can tell apart from an account with
  // an unexpected password.
  std::optional<std::string> account_password(int64_t id) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT account_password FROM service_accounts WHERE id = ?", id);
    if (!st.executeStep()) return std::nullopt;
    return store::read_secret(st.getColumn(0));
  }
  // The accounts of the live database, as its sessions read them.
  std::string live_accounts() {
    store::Session db(store::SessionMode::Read);
    std::string out;
    auto st = db.query("SELECT alias, account_password FROM service_accounts ORDER BY id");
    // One account gives "local=clave-local;", so a single string comparison notices a row that was
    // added, lost or changed.
    while (st.executeStep())
      out += st.getColumn(0).getString() + "=" + store::read_secret(st.getColumn(1)) + ";";
    return out;
  }
  // What another installation looks like: its own passphrase, its own data.
  void become_another_installation() {
    // The crypto state is dropped before the new passphrase is put, so that the next use reads the
    // store again instead of keeping the first passphrase. The database file stays the same, with
    // the rows it already has.
    kv::testing::restart_crypto();
    store_->put(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER, "passphrase-de-destino");
  }

  // A restore as its caller runs it, with the engine suspended.
  static RestoreResult restore(const fs::path& archive, std::string_view password) {
    // The suspension has to stay in scope until apply_full_backup has returned or thrown, hence
    // the named variable.
    auto suspension = store::engine().suspend(std::chrono::seconds{5}, "Restauración en curso");
    EXPECT_TRUE(suspension);
    return apply_full_backup(archive, db_path(), password);
  }

  std::shared_ptr<testing::MemoryCredentialStore> store_;
  fs::path archive_;
};

TEST_F(FullBackupTest, ExportThenVerifyGivesTheManifestAndTheEntriesInOrder) {
  export_full_backup(db_path(), archive_, "secreto1");
  const auto manifest = verify_full_backup(archive_, "secreto1");
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["app"], "Kavorin Pro");
  const std::string at = manifest["exported_at"];
  EXPECT_TRUE(
      std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << at;
  const auto stamp = parse_timestamp(std::string_view(at).substr(0, at.size() - 6));
  ASSERT_TRUE(stamp);
  EXPECT_LT(std::chrono::abs(utcnow() - *stamp), std::chrono::minutes{1});

  int error = 0;
  zip_t* zip = zip_open(kv::path_utf8(archive_).c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
  }
  zip_discard(zip);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "kavorin.db", "passphrase.enc",
                                             "canary.enc"}));
  // The wrapped passphrase opens only with the backup password.
  const Entries entries = read_entries(archive_);
  EXPECT_EQ(crypto::decrypt(entries.at("passphrase.enc"), "secreto1"), "passphrase-de-origen");
  EXPECT_EQ(crypto::decrypt(entries.at("canary.enc"), "secreto1").size(), 22u);
}

TEST_F(FullBackupTest, ExportWithoutDatabaseFails) {
  // The export must fail before it creates the archive, so that no file is left that could pass
  // for a backup.
  EXPECT_THROW(export_full_backup(data_dir() / "no-hay.db", archive_, "secreto1"),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(archive_));
}

// Each broken archive is refused with its message, by the verification and
// by the restore, and the restore changes nothing.
TEST_F(FullBackupTest, BrokenArchivesAreRefusedAndChangeNothing) {
  // The good archive is made under the first passphrase, before the switch further down, and the
  // cases derive their damage from it.
  export_full_backup(db_path(), archive_, "secreto1");
  const Entries good = read_entries(archive_);
  // Has the prefix of an encrypted value and valid base64, but only 20 bytes behind it, so it is
  // the payload that must be found wanting.
  const std::string enc_plain = "enc::v1::" + base64_encode(std::string(20, 'x'));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string password;
    std::string_view message;
    bool verify_refuses = true;  // verification reads the pages of no database
  };
  // Builds a case that replaces one entry, or drops it when no bytes are given. The inner lambda
  // captures by value because entry and bytes end with this call, while the lambda runs later from
  // the table.
  auto with = [&](std::string entry, std::optional<std::string> bytes) {
    return [=](const fs::path& p) {
      Entries e = good;
      if (bytes)
        e[entry] = *bytes;
      else
        e.erase(entry);
      write_archive(p, e);
    };
  };
  // A database entry whose header is SQLite's but whose pages are not.
  std::string broken_db = good.at("kavorin.db");
  // Overwrites everything after the first 4096 bytes with a running pattern: 4096 * 7 is 0 modulo
  // 256, so the bytes go 0, 7, 14 and so on. The archive is then written normally with a matching
  // checksum, which leaves the damage to the database's own check.
  for (size_t i = 4096; i < broken_db.size(); ++i) broken_db[i] = static_cast<char>(i * 7);
  // The cases go from a wrong password through missing entries and damaged containers to entries
  // with bad content. The plain-text canary has 22 characters like a real one, so its length does
  // not give it away.
  const std::vector<Case> cases = {
      {"wrong password", [&](const fs::path& p) { fs::copy_file(archive_, p); }, "otra-clave",
       RESTORE_WRONG_PASSWORD},
      {"no canary", with("canary.enc", std::nullopt), "secreto1", RESTORE_INCOMPLETE},
      {"no database", with("kavorin.db", std::nullopt), "secreto1", RESTORE_INCOMPLETE},
      {"text file", [](const fs::path& p) { write_all(p, "esto no es un zip\n"); }, "secreto1",
       RESTORE_CORRUPT},
      {"empty file", [](const fs::path& p) { write_all(p, ""); }, "secreto1", RESTORE_CORRUPT},
      {"flipped byte in the database",
       [&](const fs::path& p) {
         // Rewritten uncompressed first, since the exported archive is deflated and its database
         // header could not be found in the raw bytes.
         write_archive(p, good);
         std::string raw = read_all(p);
         const size_t at = raw.find("SQLite format 3");
         ASSERT_NE(at, std::string::npos);
         // Flips one bit 5000 bytes into the database entry, past its first 4096 bytes. The header
         // and the zip structure stay whole, but the entry no longer matches its recorded CRC.
         raw[at + 5000] ^= 0x01;
         write_all(p, raw);
       },
       "secreto1", RESTORE_CORRUPT},
      {"manifest not JSON", with("manifest.json", "{version: 1"), "secreto1", RESTORE_CORRUPT},
      {"manifest not UTF-8", with("manifest.json", "{\"app\": \"\xff\xfe\"}"), "secreto1",
       RESTORE_CORRUPT},
      {"manifest not an object", with("manifest.json", "[1, 2]"), "secreto1", RESTORE_CORRUPT},
      {"canary in plain text", with("canary.enc", "abcdefghijklmnopqrstuv"), "secreto1",
       RESTORE_CORRUPT},
      {"canary payload too short", with("canary.enc", enc_plain), "secreto1", RESTORE_CORRUPT},
      {"passphrase in plain text", with("passphrase.enc", "passphrase-de-origen"), "secreto1",
       RESTORE_CORRUPT},
      {"database not SQLite", with("kavorin.db", std::string(8192, 'z')), "secreto1",
       RESTORE_CORRUPT},
      {"database fails its check", with("kavorin.db", broken_db), "secreto1", RESTORE_CORRUPT,
       false},
  };

  // No account was added before this switch, because live_accounts decrypts the rows under the
  // current passphrase and has to give exactly the one below.
  become_another_installation();
  add_account("local", "clave-local");
  const std::string live_before = live_accounts();
  ASSERT_EQ(live_before, "local=clave-local;");
  const auto copies_before = list_backups(db_path()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bad = data_dir() / "malo.kavorinbak";
    // The file of the previous case must go first, as fs::copy_file throws when its target exists.
    fs::remove(bad);
    c.make(bad);
    try {
      restore(bad, c.password);
      // ADD_FAILURE records the error and goes on, so the state checks below and the remaining
      // cases still run.
      ADD_FAILURE() << "restored";
    } catch (const RestoreError& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
    }
    if (c.verify_refuses) {
      try {
        verify_full_backup(bad, c.password);
        ADD_FAILURE() << "verified";
      } catch (const RestoreError& e) {
        EXPECT_EQ(e.what(), std::string(c.message));
      }
    }
    // A refused restore leaves no staged file, no extra safety copy and the destination's own
    // passphrase in force.
    EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));
    EXPECT_EQ(live_accounts(), live_before);
    EXPECT_EQ(list_backups(db_path()).size(), copies_before);
    EXPECT_EQ(crypto::export_passphrase(), "passphrase-de-destino");
  }
}

TEST_F(FullBackupTest, RestoreUnderAnotherPassphraseReadsTheEncryptedColumnsAndKeepsASafetyCopy) {
  const int64_t account = add_account("principal", "clave-secreta");
  export_full_backup(db_path(), archive_, "secreto1");

  become_another_installation();
  const int64_t local = add_account("local", "clave-local");
  ASSERT_NE(local, account);
  const auto copies_before = list_backups(db_path());

  const RestoreResult result = restore(archive_, "secreto1");
  EXPECT_EQ(result.exported_at, verify_full_backup(archive_, "secreto1")["exported_at"]);
  EXPECT_TRUE(result.restored_at.ends_with("+00:00"));

  EXPECT_EQ(account_password(account), "clave-secreta");
  EXPECT_EQ(account_password(local), std::nullopt);
  EXPECT_EQ(store_->entry(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER),
            "passphrase-de-origen");
  EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));

  // The safety copy holds the database as it was before the restore.
  const auto copies = list_backups(db_path());
  ASSERT_EQ(copies.size(), copies_before.size() + 1);
  SQLite::Database safety(copies.front().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(
      safety.execAndGet("SELECT alias FROM service_accounts ORDER BY id DESC LIMIT 1").getString(),
      "local");

  // The next start finds the restored passphrase.
  kv::testing::restart_crypto();
  EXPECT_EQ(account_password(account), "clave-secreta");
}

TEST_F(FullBackupTest, RestoreWithAStoreThatRefusesWritesKeepsThePassphraseInAnOwnerOnlyFile) {
  const int64_t account = add_account("principal", "clave-secreta");
  export_full_backup(db_path(), archive_, "secreto1");
  // Another installation whose passphrase lives in the file, the store refusing writes.
  kv::testing::restart_crypto();
  store_ = std::make_shared<testing::MemoryCredentialStore>(
      testing::MemoryCredentialStore::Mode::RefusesWrites);
  crypto::set_credential_store_for_test(store_);
  write_all(kv::data_dir() / "secret_passphrase.txt", "passphrase-de-destino");

  restore(archive_, "secreto1");
  const fs::path file = kv::data_dir() / "secret_passphrase.txt";
  EXPECT_EQ(read_all(file), "passphrase-de-origen");
  KV_SKIP_ACCESS_CHECKS_UNDER_WINE();
  EXPECT_TRUE(kv::testing::owner_only(file));

  kv::testing::restart_crypto();
  EXPECT_EQ(account_password(account), "clave-secreta");
}

// A session kept open across the restore (as a sending batch keeps its own)
// writes into the restored file afterwards, not into the replaced one.
// A data folder under C:\Users\José is ordinary: the database, its copies,
// the archive and its restore all work in a folder whose name has accents
// and spaces.
TEST_F(FullBackupTest, ADataFolderWithAccentsAndSpacesHoldsEverything) {
  kv::testing::TempDir dir;
  const fs::path data = dir.path() / fs::path(u8"Carpeta de José Pérez") / "data";
  fs::create_directories(data.parent_path());
  set_data_dir_for_test(data);
  kv::testing::restart_store();
  store::init_db();
  const int64_t account = add_account("josé", "clave-ñandú");
  ASSERT_TRUE(make_backup(db_path()));
  const fs::path archive = data / u8"respaldo de José.kavorinbak";
  export_full_backup(db_path(), archive, "secreto1");
  {
    store::Session db;
    db.exec("DELETE FROM service_accounts");
    db.commit();
  }
  restore(archive, "secreto1");
  EXPECT_EQ(account_password(account), "clave-ñandú");
  EXPECT_EQ(db_path(), data / "kavorin.db");
  const auto copies = list_backups(db_path());
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies.front().parent_path(), data / "backups");
}

TEST_F(FullBackupTest, ASessionOpenAcrossTheRestoreWritesIntoTheRestoredFile) {
  auto setting = [](store::Session& db, const std::string& key) {
    db.exec("INSERT INTO settings (key, value) VALUES (?, 'x')", key);
    db.commit();
  };
  export_full_backup(db_path(), archive_, "secreto1");
  {
    store::Session batch;
    setting(batch, "antes");
    restore(archive_, "secreto1");
    {
      store::Session other;
      setting(other, "otra sesión");
    }
    setting(batch, "después");
  }
  kv::testing::restart_store();
  store::Session db(store::SessionMode::Read);
  auto keys = db.query(
      "SELECT group_concat(key, ',') FROM (SELECT key FROM settings "
      "WHERE key IN ('antes', 'otra sesión', 'después') ORDER BY key)");
  ASSERT_TRUE(keys.executeStep());
  EXPECT_EQ(keys.getColumn(0).getString(), "después,otra sesión");
}

// A restore killed at each of its steps, with an archive made under another
// passphrase: from the data directory and the credential store as they stood
// at that moment, the next start finds either the data from before under its
// own passphrase or the restored data under the restored one, never the
// restored file under the old passphrase.
TEST_F(FullBackupTest, ARestoreKilledAtAnyStepIsUndoneOrFinishedAtTheNextStart) {
  const int64_t account = add_account("principal", "clave-secreta");
  export_full_backup(db_path(), archive_, "secreto1");
  become_another_installation();
  const int64_t local = add_account("local", "clave-local");

  struct Killed {
    RestoreStep step;
    fs::path data;
    std::optional<std::string> entry;
  };
  std::vector<Killed> killed;
  set_restore_step_hook_for_test([&](RestoreStep step) {
    Killed k{step, data_dir() / ("muerto-" + std::to_string(int(step))) / "data",
             store_->entry(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER)};
    fs::create_directories(k.data.parent_path());
    fs::copy(kv::data_dir(), k.data, fs::copy_options::recursive);
    killed.push_back(k);
  });
  restore(archive_, "secreto1");
  set_restore_step_hook_for_test(nullptr);
  ASSERT_EQ(killed.size(), 7u);

  for (const Killed& k : killed) {
    SCOPED_TRACE("killed before step " + std::to_string(int(k.step)));
    const auto expected = k.step <= RestoreStep::Journal ? InterruptedRestore::None
                          : k.step <= RestoreStep::Swap  ? InterruptedRestore::Undone
                                                         : InterruptedRestore::Finished;
    set_data_dir_for_test(k.data);
    store_->put(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER, *k.entry);
    kv::testing::restart_crypto();
    kv::testing::restart_store();
    EXPECT_EQ(finish_interrupted_restore(db_path()), expected);
    remove_leftover_files(db_path());
    for (int start = 0; start < 2; ++start) {  // and the start after it
      if (expected == InterruptedRestore::Finished) {
        EXPECT_EQ(account_password(account), "clave-secreta");
        EXPECT_EQ(account_password(local), std::nullopt);
      } else {
        EXPECT_EQ(account_password(local), "clave-local");
      }
      kv::testing::restart_crypto();
    }
    EXPECT_FALSE(fs::exists(restore_journal_path(db_path())));
    EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));
  }
}

#ifdef _WIN32
// Windows swaps by renaming the staged file to the copy file, then copies
// its pages into the live file: a kill between the two leaves the journal,
// the copy file and the old pages, and the next start makes the copy and
// installs the restored passphrase.
TEST_F(FullBackupTest, AKillBetweenTheSwapAndTheCopyIsFinishedAtTheNextStart) {
  const int64_t account = add_account("principal", "clave-secreta");
  export_full_backup(db_path(), archive_, "secreto1");
  become_another_installation();
  const int64_t local = add_account("local", "clave-local");
  const fs::path killed = data_dir() / "muerto" / "data";
  std::optional<std::string> entry;
  set_restore_step_hook_for_test([&](RestoreStep step) {
    if (step != RestoreStep::Swap) return;
    entry = store_->entry(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER);
    fs::create_directories(killed.parent_path());
    fs::copy(kv::data_dir(), killed, fs::copy_options::recursive);
  });
  restore(archive_, "secreto1");
  set_restore_step_hook_for_test(nullptr);
  ASSERT_TRUE(entry);
  // What the rename leaves: the staged file under the copy file's name.
  fs::rename(killed / "kavorin.db.tmp_restore", killed / "kavorin.db.restore_copy");

  set_data_dir_for_test(killed);
  store_->put(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER, *entry);
  kv::testing::restart_crypto();
  kv::testing::restart_store();
  EXPECT_EQ(finish_interrupted_restore(db_path()), InterruptedRestore::Finished);
  EXPECT_FALSE(fs::exists(killed / "kavorin.db.restore_copy"));
  EXPECT_FALSE(fs::exists(restore_journal_path(db_path())));
  EXPECT_EQ(account_password(account), "clave-secreta");
  EXPECT_EQ(account_password(local), std::nullopt);
}
#endif

// A restore that fails at any step before the swap leaves the data from
// before, readable under its own passphrase, and nothing of itself.
TEST_F(FullBackupTest, ARestoreThatFailsBeforeTheSwapChangesNothing) {
  add_account("principal", "clave-secreta");
  export_full_backup(db_path(), archive_, "secreto1");
  become_another_installation();
  const int64_t local = add_account("local", "clave-local");
  for (RestoreStep failing : {RestoreStep::SafetyCopy, RestoreStep::Checkpoint,
                              RestoreStep::Journal, RestoreStep::Sidecars, RestoreStep::Swap}) {
    SCOPED_TRACE("failing at step " + std::to_string(int(failing)));
    set_restore_step_hook_for_test([&](RestoreStep step) {
      if (step == failing) throw std::runtime_error("fallo de prueba");
    });
    EXPECT_THROW(restore(archive_, "secreto1"), std::runtime_error);
    EXPECT_EQ(account_password(local), "clave-local");
    EXPECT_EQ(store_->entry(crypto::CREDENTIAL_SERVICE, crypto::CREDENTIAL_USER),
              "passphrase-de-destino");
    EXPECT_FALSE(fs::exists(restore_journal_path(db_path())));
    EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));
    EXPECT_EQ(finish_interrupted_restore(db_path()), InterruptedRestore::None);
  }
}

// A full backup of an older schema is brought to the head revision before
// it replaces the live file, so the daily check finds what it writes.
TEST_F(FullBackupTest, AnArchiveOfAnOlderSchemaIsRestoredAtTheHeadRevision) {
  const fs::path old_db = data_dir() / "antigua.db";
  {
    SQLite::Database db(old_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(store::load_migration_config(backend_dir())->chain.front().sql);
    db.exec("INSERT INTO clients (name, active) VALUES ('Cliente de antes', 1)");
  }
  export_full_backup(old_db, archive_, "secreto1");
  restore(archive_, "secreto1");

  const auto config = store::load_migration_config(backend_dir());
  store::Session db(store::SessionMode::Read);
  EXPECT_EQ(store::current_revision(db.db(), config->version_table), config->chain.back().id);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('notification_logs') "
                          "WHERE name = 'local_day'"),
            1);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM clients WHERE name = 'Cliente de antes' "
                          "AND phone_country = 'CL'"),
            1);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_index'"), 1);
  // No copy of the archive's file is kept as if it were the data before.
  for (const auto& copy : list_backups(db_path()))
    EXPECT_EQ(copy.filename().string().find("pre-upgrade"), std::string::npos) << copy;
}

// What is staged is bounded before a byte is written: by a ratio to the
// archive (a small archive that unpacks to a database of zeros) and by the
// free space beside the database.
TEST_F(FullBackupTest, StagingIsBoundedByTheArchiveAndTheFreeSpace) {
  const std::string live_before = live_accounts();
  // A sound database, nearly all zeros: it compresses a thousand times over.
  const fs::path zeros_db = data_dir() / "ceros.db";
  {
    SQLite::Database db(zeros_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (b BLOB)");
    db.exec("INSERT INTO t VALUES (zeroblob(" + std::to_string(MIN_STAGE_ALLOWANCE + (8 << 20)) +
            "))");
  }
  const std::string zeros = read_all(zeros_db);
  write_deflated_archive(
      archive_, {
                    {MANIFEST_ENTRY, R"({"version": 1, "app": "Kavorin Pro"})"},
                    {DATABASE_ENTRY, zeros},
                    {PASSPHRASE_ENTRY, crypto::encrypt_always("passphrase-de-origen", "secreto1")},
                    {CANARY_ENTRY, crypto::encrypt_always("canario", "secreto1")},
                });
  ASSERT_LT(fs::file_size(archive_) * MAX_STAGE_EXPANSION, zeros.size());
  try {
    StagedRestore::stage(archive_, db_path(), "secreto1");
    ADD_FAILURE() << "an archive of zeros was staged";
  } catch (const RestoreNoSpace&) {
    ADD_FAILURE() << "refused for the space, not as the archive it is";
  } catch (const RestoreError& e) {
    EXPECT_EQ(std::string(e.what()), RESTORE_CORRUPT);
  }
  EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));

  export_full_backup(db_path(), archive_, "secreto1");
  set_free_space_for_test(STAGE_SPACE_MARGIN + fs::file_size(db_path()) + 4096);
  try {
    StagedRestore::stage(archive_, db_path(), "secreto1");
    ADD_FAILURE() << "staged without room for it";
  } catch (const RestoreNoSpace& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("No queda espacio en el disco para restaurar"))
        << e.what();
  }
  EXPECT_FALSE(fs::exists(staged_restore_path(db_path())));
  EXPECT_EQ(live_accounts(), live_before);
  set_free_space_for_test(std::nullopt);
  EXPECT_NO_THROW(StagedRestore::stage(archive_, db_path(), "secreto1"));
}

// Two restores in one second each keep the copy of the data they replaced.
TEST_F(FullBackupTest, TwoRestoresInOneSecondKeepBothSafetyCopies) {
  set_clock_for_test(
      std::make_shared<FakeClock>(make_timestamp(2026, 3, 5, 12, 0), std::chrono::minutes{0}));
  add_account("respaldada", "clave-1");
  export_full_backup(db_path(), archive_, "secreto1");
  add_account("antes de la primera", "clave-2");
  restore(archive_, "secreto1");
  add_account("antes de la segunda", "clave-3");
  restore(archive_, "secreto1");

  const auto copies = list_backups(db_path());
  ASSERT_EQ(copies.size(), 2u);
  auto last_alias = [](const fs::path& copy) {
    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT alias FROM service_accounts ORDER BY id DESC LIMIT 1").getString();
  };
  EXPECT_EQ(last_alias(copies[0]), "antes de la segunda");
  EXPECT_EQ(last_alias(copies[1]), "antes de la primera");
}

}  // namespace
}  // namespace kv::backup
