// The crypto layer's test hooks, on the installed CipherState; for tests,
// benchmarks and fuzz targets only (production code never includes a testing
// header).
#pragma once

#include <cstdint>
#include <memory>

#include "core/testing.h"
#include "crypto/credential_store.h"

namespace kv::crypto {

// A null store puts the platform's store back.
void set_credential_store_for_test(std::shared_ptr<CredentialStore> store);
// Number of key derivations of the installed CipherState.
uint64_t key_derivations_for_test();
// Lowers the encryptions per epoch (0 puts EPOCH_MAX_ENCRYPTIONS back).
void set_epoch_limit_for_test(uint64_t limit);

}  // namespace kv::crypto
