// What the fuzz targets share: a data directory of their own with a prepared
// database, set up once per process, so that route handlers run against real
// SQLite as they do in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/router.h"

namespace kv::fuzz {

// Points the data directory at a fresh temporary folder, sets a passphrase,
// quiets logging and prepares the database. Safe to call again; works once.
void prepare_process();

// The route table of every feature, built once per process.
http::Router& feature_router();

inline std::string as_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kv::fuzz
