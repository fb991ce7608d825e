/*
 * Checks the pass that takes values encrypted with a salt of their own and writes them again under
 * the shared epoch key. The fixture stores one such value in each kind of column, beside three
 * that the pass must leave alone. The tests compare the raw stored text before and after, decode
 * it, and repeat the reading after a simulated restart. A last test asks the pass to stop before
 * it has begun.
 */
#include "store/reencryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/field_cipher.h"
#include "crypto/testing.h"
#include "store/column_codec.h"
#include "store/schema.h"
#include "store/session.h"
#include "support/temp_dir.h"
#include "support/process_state.h"

namespace kv::store {
namespace {

class Reencryption : public kv::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    init_db();
    Session db;
    // Account 1 gets three values to convert. Account 2 gets the three that must stay byte for
    // byte as they are. The rows hang on the lowest service id, which exists because init_db() has
    // filled the catalogue.
    db.exec(
        "INSERT INTO service_accounts (id, service_id, alias, account_password, access_token, "
        "invite_link, max_slots, model, monthly_cost, cost_cycle) VALUES "
        "(1, (SELECT min(id) FROM services), 'A', ?, ?, ?, 4, 'enlace', 0, 'monthly'), "
        "(2, (SELECT min(id) FROM services), 'B', ?, ?, ?, 4, 'perfiles', 0, 'monthly')",
        old("clave ñ"), old("token 🔑"), old("https://familia/1"),
        // Plain text from before encryption, a current value, and one under
        // another passphrase.
        "plano", Secret{"al día"}, crypto::encrypt("ajeno", "otra passphrase"));
    db.exec(
        "INSERT INTO notification_logs (subscription_id, type, message, status, created_at) "
        "VALUES (NULL, 'welcome', ?, 'pending', '2024-01-01 00:00:00.000000')",
        old("Hola Ana, tu acceso…"));
    db.exec("INSERT INTO invite_links (account_id, link, status) VALUES (1, ?, 'available')",
            old("https://familia/invita/9"));
    db.exec("INSERT INTO settings (key, value) VALUES ('payment.mp_access_token', ?)",
            old("APP_USR-123"));
    db.commit();
  }

  // A value written one salt per value, as before epochs.
  static std::string old(const std::string& plain) {
    // The passphrase is the one in use, so these values are readable; only the salt of their own
    // marks them for the pass.
    return crypto::encrypt(plain, crypto::export_passphrase());
  }

  struct Cell {
    const char* sql;
    std::string plain;
  };
  // Where each value written with old() lies, and its plain text. Keep the list in step with
  // SetUp: its size, 3 + 1 + 1 + 1 = 6, is the number of conversions expected.
  std::vector<Cell> cells() const {
    return {
        {"SELECT account_password FROM service_accounts WHERE id = 1", "clave ñ"},
        {"SELECT access_token FROM service_accounts WHERE id = 1", "token 🔑"},
        {"SELECT invite_link FROM service_accounts WHERE id = 1", "https://familia/1"},
        {"SELECT message FROM notification_logs", "Hola Ana, tu acceso…"},
        {"SELECT link FROM invite_links", "https://familia/invita/9"},
        {"SELECT value FROM settings WHERE key = 'payment.mp_access_token'", "APP_USR-123"},
    };
  }
  // Gives the column as it is on disk, without decoding, so that a changed encryption can be told
  // from a changed value. A new session for each call sees what the pass has committed.
  static std::string stored(const char* sql) {
    Session db(SessionMode::Read);
    auto st = db.query(sql);
    return st.executeStep() ? st.getColumn(0).getString() : "<no row>";
  }
  static std::vector<std::string> others() {
    return {stored("SELECT account_password FROM service_accounts WHERE id = 2"),
            stored("SELECT access_token FROM service_accounts WHERE id = 2"),
            stored("SELECT invite_link FROM service_accounts WHERE id = 2")};
  }
};

TEST_F(Reencryption, EveryKindMovesUnderTheEpochAndReadsBackAlsoAfterARestart) {
  const std::vector<std::string> untouched = others();
  std::vector<std::string> before;
  for (const Cell& c : cells()) {
    before.push_back(stored(c.sql));
    // Confirms the starting point; without it the checks after the pass could succeed on values
    // that never needed converting.
    ASSERT_TRUE(crypto::has_own_salt(before.back())) << c.sql;
  }

  const ReencryptionResult result = reencrypt_own_salt_values(2);
  EXPECT_EQ(result.reencrypted, cells().size());
  // The one value under another passphrase. The plain text and the value that is already current
  // count neither as converted nor as unreadable.
  EXPECT_EQ(result.unreadable, 1u);
  for (size_t i = 0; i < cells().size(); ++i) {
    const std::string now = stored(cells()[i].sql);
    // Three things together: the stored text was rewritten, it has no salt of its own any more,
    // and it still decodes to the same plain text.
    EXPECT_NE(now, before[i]) << cells()[i].sql;
    EXPECT_FALSE(crypto::has_own_salt(now)) << cells()[i].sql;
    EXPECT_EQ(decode_column(now), cells()[i].plain) << cells()[i].sql;
  }
  EXPECT_EQ(others(), untouched);

  // A new process: one derivation for everything written under the epoch.
  kv::testing::restart_crypto();
  kv::testing::restart_store();
  for (const Cell& c : cells()) EXPECT_EQ(decode_column(stored(c.sql)), c.plain) << c.sql;
  // Six values were decoded with one key derivation because they share the epoch's salt. With a
  // salt for each value it would have taken six.
  EXPECT_EQ(crypto::key_derivations_for_test(), 1u);
  // A second pass finds nothing to do, so it can be run again at a later start.
  EXPECT_EQ(reencrypt_own_salt_values().reencrypted, 0u);
}

TEST_F(Reencryption, StopsBetweenTransactionsWhenAsked) {
  // The flag is already set when the pass starts, so it must convert nothing and leave the six
  // values readable as before.
  std::atomic<bool> stop{true};
  EXPECT_EQ(reencrypt_own_salt_values(1, nullptr, &stop).reencrypted, 0u);
  for (const Cell& c : cells()) EXPECT_TRUE(crypto::has_own_salt(stored(c.sql))) << c.sql;
}

}  // namespace
}  // namespace kv::store
