// The short-lived files of the full backup: files written from scratch that
// only their owner may read (they hold the database), and paths removed when
// they go out of scope. Each object belongs to one thread.
#pragma once

#include <filesystem>
#include <string>

namespace kv::backup {

// A new (or emptied) file, readable and writable by its owner only. Throws
// std::system_error (a std::runtime_error) with the system's error when it
// cannot be created or written.
class PrivateFile {
 public:
  explicit PrivateFile(const std::filesystem::path& path);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  void write(const char* data, size_t n);
  // Flushes the file to disk and closes it.
  void finish();

 private:
  [[noreturn]] void fail() const;

  std::filesystem::path path_;
  int fd_ = -1;
};

// A path whose file or directory (with its contents) is removed at the end of
// the scope; errors of the removal are ignored.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempPath();
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void remove_quietly(const std::filesystem::path& path);

}  // namespace kv::backup
