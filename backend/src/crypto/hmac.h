// HMAC-SHA256 and a comparison of secrets that takes the same time whatever
// they hold: what the webhooks check their signatures with. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::crypto {

// The 32 raw bytes of HMAC-SHA256 of the data under the key.
std::string hmac_sha256(std::string_view key, std::string_view data);

// True when both texts are equal; the time taken depends on their lengths
// only, not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kv::crypto
