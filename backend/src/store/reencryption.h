// Moves encrypted values that carry a salt of their own (written before
// epochs, or brought from another installation) under the current epoch, so
// that reading them later costs no key derivation of their own. Same
// passphrase, same value format. Runs on any thread, in small write
// transactions of its own; safe beside requests and jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "store/engine.h"

namespace kv::store {

// Every encrypted column, as (table, column).
const std::vector<std::pair<std::string, std::string>>& encrypted_columns();

struct ReencryptionResult {
  size_t reencrypted = 0;
  size_t unreadable = 0;  // left as they were: they do not decrypt
};

// Re-encrypts every value with a salt of its own, `batch` rows per write
// transaction. A value changed meanwhile by someone else is left to them.
// Returns early, between transactions, once `stop` becomes true.
ReencryptionResult reencrypt_own_salt_values(size_t batch = 100, Engine* eng = nullptr,
                                             const std::atomic<bool>* stop = nullptr);

// Runs reencrypt_own_salt_values on a background thread, logging what it
// did; never throws. A run still going on is stopped and awaited first.
void start_background_reencryption();
// Stops the background run between two transactions and waits for it.
void stop_background_reencryption();

}  // namespace kv::store
