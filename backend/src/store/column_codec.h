// The one seam every encrypted column passes through: encode on write,
// decode on read. Code above the store sees plain text only. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::store {

// The stored form of a plain value written by the program.
std::string encode_column(std::string_view plain);
// The plain value of a stored one; a value stored before encryption existed
// reads unchanged.
std::string decode_column(std::string_view stored);
// The stored forms of many plain values, encoded in parallel on the
// available cores; same order as given.
std::vector<std::string> encode_columns(const std::vector<std::string>& plains);
// Replaces every stored value by its plain value, in one batch: the keys of
// values with a salt of their own are derived in parallel first. On a
// CryptoError the values are left as they were.
void decode_columns(std::vector<std::string>& values);
// Readies the keys of many stored values at once (derived in parallel), so
// that decoding them one by one afterwards costs no further derivation.
void prefetch_column_keys(const std::vector<std::string>& stored);

}  // namespace kv::store
