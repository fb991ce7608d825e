#include "backup/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kv::backup {

namespace fs = std::filesystem;

PrivateFile::PrivateFile(const fs::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) fail();
  (void)::fchmod(fd_, 0600);
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PrivateFile::write(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail();
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void PrivateFile::finish() {
  if (::fsync(fd_) != 0) fail();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail();
}

void PrivateFile::fail() const {
  // A system error, so that a full disk is told apart (ENOSPC).
  const int error = errno;
  throw std::system_error(error, std::generic_category(),
                          fmt::format("No se pudo escribir {}", path_.string()));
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
