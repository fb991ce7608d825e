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
// Decodes many stored values in place at once (keys derived in parallel).
void decode_columns(std::vector<std::string>& stored);

}  // namespace kv::store
