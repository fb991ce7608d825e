// The fixture of the crypto tests: each test is a new process with a fresh
// data directory, no passphrase in the environment, an empty in-memory
// credential store and nothing cached.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/paths.h"
#include "crypto/field_cipher.h"
#include "crypto/testing.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"
#include "support/process_state.h"

namespace kv::testing {

class CryptoTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (const char* v = std::getenv(crypto::PASSPHRASE_ENV)) saved_env_ = v;
    kv::unset_env(crypto::PASSPHRASE_ENV);
    store_ = std::make_shared<MemoryCredentialStore>();
    crypto::set_credential_store_for_test(store_);
  }
  void TearDown() override {
    if (saved_env_)
      kv::set_env(crypto::PASSPHRASE_ENV, saved_env_->c_str());
    else
      kv::unset_env(crypto::PASSPHRASE_ENV);
    DataDirTest::TearDown();
  }

  // What the next start of the program sees: the same store and files.
  void restart() { restart_crypto(); }

  std::filesystem::path passphrase_file() const { return kv::data_dir() / "secret_passphrase.txt"; }
  void write_passphrase_file(const std::string& text) {
    std::filesystem::create_directories(kv::data_dir());
    std::ofstream(passphrase_file(), std::ios::binary) << text;
  }
  std::string read_passphrase_file() const {
    std::ifstream in(passphrase_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<std::string> stored_entry() const {
    return store_->entry("Kavorin Pro", "encryption_passphrase");
  }

  std::shared_ptr<MemoryCredentialStore> store_;

 private:
  std::optional<std::string> saved_env_;
};

}  // namespace kv::testing
