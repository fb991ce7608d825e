// Implementation notes
//
// Every value the program writes is encrypted, also one that happens to begin
// with the encrypted-value prefix: taking such a text as already encrypted
// would store it in clear and make its reading fail. Reading gives back plain
// values stored before encryption existed unchanged, so a database moves to
// encryption value by value as its rows are written again. "" stays "" both
// ways (a NULL never reaches the codec).

#include "store/column_codec.h"

#include "crypto/field_cipher.h"

namespace kv::store {

std::string encode_column(std::string_view plain) { return crypto::encrypt_always(plain); }

std::string decode_column(std::string_view stored) { return crypto::decrypt(stored); }

void prefetch_column_keys(const std::vector<std::string>& stored) { crypto::prefetch_keys(stored); }

}  // namespace kv::store
