/*
 * Checks that column values are encrypted on the way into the store and come back in clear. The
 * first tests call the codec directly; the last one goes through settings and a real database,
 * then searches the raw file bytes for the secret. The process is restarted in stages there, so
 * the order of closing, reading the file and reopening matters.
 */
#include "store/column_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "crypto/crypto_fixture.h"
#include "crypto/field_cipher.h"
#include "store/engine.h"
#include "store/session.h"
#include "store/settings.h"
#include "support/process_state.h"

namespace kv::store {
namespace {

using ColumnCodec = testing::CryptoTest;

TEST_F(ColumnCodec, WritesAreAlwaysEncryptedAndReadBackInClear) {
  const std::string already_encrypted = crypto::encrypt("interno");
  // Two of the values already look encrypted, and one of them really is. They are encrypted again
  // all the same, so that decoding removes exactly one layer and returns what the caller passed
  // in.
  for (const std::string& plain :
       {std::string("APP_USR-1234"), std::string("enc::v1::parece cifrado"), already_encrypted}) {
    const std::string stored = encode_column(plain);
    EXPECT_TRUE(crypto::is_encrypted(stored)) << plain;
    EXPECT_NE(stored, plain);
    EXPECT_EQ(decode_column(stored), plain);
  }
}

TEST_F(ColumnCodec, BatchEncodingKeepsOrderAndEachValueReadsBack) {
  std::vector<std::string> plains;
  for (int i = 0; i < 12; ++i) plains.push_back("mensaje " + std::to_string(i));
  plains.push_back("");
  const auto stored = encode_columns(plains);
  // ASSERT, because the loop below indexes stored by the positions in plains.
  ASSERT_EQ(stored.size(), plains.size());
  for (size_t i = 0; i < plains.size(); ++i) EXPECT_EQ(decode_column(stored[i]), plains[i]) << i;
  EXPECT_EQ(stored.back(), "");
  // Equal results for two different messages would mean that the batch had mixed up its entries.
  EXPECT_NE(stored[0], stored[1]);
}

TEST_F(ColumnCodec, EmptyStaysEmptyAndPlainValuesStoredBeforeRead) {
  EXPECT_EQ(encode_column(""), "");
  EXPECT_EQ(decode_column(""), "");
  // A value without the encryption marker is returned as it is, so rows written in clear stay
  // readable.
  EXPECT_EQ(decode_column("texto guardado antes del cifrado"), "texto guardado antes del cifrado");
}

// Gives an empty string for a file that cannot be opened, so a journal file that no longer exists
// adds nothing.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ColumnCodec, DatabaseFileHoldsNoPlaintextOfASecretSetting) {
  const std::string secret = "APP_USR-8842-token-de-mercado-pago";
  {
    Session db;
    db.exec(
        "CREATE TABLE settings (key VARCHAR(120) PRIMARY KEY, value TEXT NOT NULL, "
        "updated_at DATETIME)");
    // Plain SQL goes around setting_set, which puts an unencrypted value in the table.
    db.exec("INSERT INTO settings (key, value) VALUES ('legacy.plain', 'valor plano')");
    db.commit();
    setting_set(db, "payment.mp_access_token", secret);
    db.commit();
  }
  {
    Session db(SessionMode::Read);
    // Reading the column with SQL shows the stored form, before setting_get decodes it.
    auto st = db.query("SELECT value FROM settings WHERE key = ?", "payment.mp_access_token");
    ASSERT_TRUE(st.executeStep());
    const std::string raw = st.getColumn(0).getString();
    EXPECT_TRUE(crypto::is_encrypted(raw)) << raw;
    EXPECT_EQ(raw.find(secret), std::string::npos);
    EXPECT_EQ(setting_get(db, "payment.mp_access_token"), secret);
    EXPECT_EQ(setting_get(db, "legacy.plain"), "valor plano");
  }

  kv::testing::restart_store();  // closes the connections, checkpointing the journal
  std::string bytes = file_bytes(db_path());
  // Recent writes may sit in SQLite's write-ahead log, so its bytes are searched too.
  bytes += file_bytes(db_path().string() + "-wal");
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.find("payment.mp_access_token"), std::string::npos);  // the file is the right one
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // The passphrase must not be stored beside the data it protects.
  EXPECT_EQ(bytes.find(crypto::export_passphrase()), std::string::npos);

  restart();
  Session db(SessionMode::Read);
  EXPECT_EQ(setting_get(db, "payment.mp_access_token"), secret);
}

}  // namespace
}  // namespace kv::store
