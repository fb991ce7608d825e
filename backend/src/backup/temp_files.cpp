/*
 * Writes a file through a raw descriptor, where -1 means closed, and deletes paths without
 * reporting errors.
 */
#include "backup/temp_files.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/paths.h"

namespace kv::backup {

namespace fs = std::filesystem;

PrivateFile::PrivateFile(const fs::path& path) : path_(path) {
  fd_ = open_private_file(path, true);
  if (fd_ < 0) fail();
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PrivateFile::write(const char* data, size_t n) {
  while (n > 0) {
    // One call asks for at most 1 GiB, so the count fits an unsigned; a short write just advances
    // and loops, and 3 GiB takes at least three rounds.
    const auto w = ::write(fd_, data, unsigned(std::min<size_t>(n, 1 << 30)));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail();
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void PrivateFile::finish() {
  if (!sync_file(fd_)) fail();
  // The member is cleared before close(), so that when a failing close() throws, the destructor
  // does not close the same descriptor again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail();
}

void PrivateFile::fail() const {
  // A system error, so that a full disk is told apart (ENOSPC).
  const int error = errno;
  throw std::system_error(error, std::generic_category(),
                          fmt::format("No se pudo escribir {}", path_utf8(path_)));
}

TempPath::~TempPath() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace kv::backup
