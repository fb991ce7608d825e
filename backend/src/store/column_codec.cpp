#include "store/column_codec.h"

namespace kv::store {

// FIXME: values are stored as given until field encryption is wired in here.
std::string encode_column(std::string_view plain) { return std::string(plain); }

std::string decode_column(std::string_view stored) { return std::string(stored); }

}  // namespace kv::store
