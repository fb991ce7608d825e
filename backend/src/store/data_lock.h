// One process on the data at every moment: the lock file "kavorin.lock" in
// the data directory, held (flock on POSIX, LockFileEx on Windows) from
// before the database is first opened until the store's state ends with the
// process. Whatever the process does with the database file itself (opening
// and closing descriptors on it, replacing it in a restore), this lock stays,
// so a second server, the desktop program or any tool of the project on the
// same data stops before it touches anything. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kv::store {

inline constexpr const char* DATA_LOCK_FILE = "kavorin.lock";

// Another process holds the data directory; the message is for the user.
class DataInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "la base de datos <db> está abierta por otro proceso (¿otra copia de
// Kavorin Pro?)"
std::string data_in_use_message(const std::filesystem::path& db_path);

// One holder of the lock of a data directory; the lock is released when the
// last holder of it in this process ends.
class DataLock {
 public:
  // Holds the lock of `dir` (which must exist): the one this process already
  // holds, or newly taken without waiting. Throws DataInUse when another
  // process holds it, std::runtime_error when the lock file cannot be opened.
  static std::unique_ptr<DataLock> hold(const std::filesystem::path& dir);

  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  explicit DataLock(std::filesystem::path key);

  const std::filesystem::path key_;  // the directory, canonical
};

}  // namespace kv::store
