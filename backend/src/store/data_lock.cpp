#include "store/data_lock.h"

// Implementation notes.
//
// Why a file of its own. SQLite's lock on the database is a POSIX advisory
// lock, which belongs to the process and goes with the first close() of any
// descriptor the process has on that file, whoever opened it; a lock taken
// with flock() belongs to the open file description instead and stays until
// that description is closed, and only this unit holds it. The descriptor is
// opened close-on-exec, so the programs the desktop starts never inherit it
// (a child outliving the program would hold the data otherwise). On Windows
// LockFileEx locks one byte far past the end of the file (the pid written at
// its start stays readable); the handle is not inheritable.
//
// One lock per directory and process, counted under one mutex: holders share
// it (a test building the store's state anew beside the old one holds the
// same lock), and the last one to go closes it.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kv::store {

namespace fs = std::filesystem;

namespace {

struct Held {
  std::intptr_t handle;
  int holders;
};

std::mutex g_mutex;
std::map<fs::path, Held>& held() {  // guarded by g_mutex
  static std::map<fs::path, Held> locks;
  return locks;
}

fs::path key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : canonical;
}

#ifdef _WIN32

constexpr DWORD LOCK_OFFSET_HIGH = 1;  // the byte at 4 GiB

// The lock file's handle, locked; INVALID_HANDLE_VALUE when another process
// holds it.
HANDLE take(const fs::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error(
        fmt::format("No se pudo abrir {} (error {})", file.string(), ::GetLastError()));
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return INVALID_HANDLE_VALUE;
    throw std::runtime_error(
        fmt::format("No se pudo bloquear {} (error {})", file.string(), error));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::WriteFile(h, pid.data(), DWORD(pid.size()), &written, nullptr);
  ::SetEndOfFile(h);
  return h;
}

void give_back(std::intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

#else

// The lock file's descriptor, locked; -1 when another process holds it.
int take(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error(
        fmt::format("No se pudo abrir {}: {}", file.string(), std::strerror(errno)));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return -1;
    throw std::runtime_error(
        fmt::format("No se pudo bloquear {}: {}", file.string(), std::strerror(error)));
  }
  // Who holds it, for a person looking at the folder.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return fd;
}

void give_back(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

#endif

}  // namespace

std::string data_in_use_message(const fs::path& db_path) {
  return "la base de datos " + db_path.string() +
         " está abierta por otro proceso (¿otra copia de Kavorin Pro?)";
}

std::unique_ptr<DataLock> DataLock::hold(const fs::path& dir) {
  fs::path key = key_of(dir);
  std::lock_guard lock(g_mutex);
  if (auto it = held().find(key); it != held().end()) {
    ++it->second.holders;
    return std::unique_ptr<DataLock>(new DataLock(std::move(key)));
  }
  const auto handle = take(dir / DATA_LOCK_FILE);
#ifdef _WIN32
  if (handle == INVALID_HANDLE_VALUE) throw DataInUse(data_in_use_message(dir / "kavorin.db"));
  held().emplace(key, Held{reinterpret_cast<std::intptr_t>(handle), 1});
#else
  if (handle < 0) throw DataInUse(data_in_use_message(dir / "kavorin.db"));
  held().emplace(key, Held{handle, 1});
#endif
  return std::unique_ptr<DataLock>(new DataLock(std::move(key)));
}

DataLock::DataLock(fs::path key) : key_(std::move(key)) {}

DataLock::~DataLock() {
  std::lock_guard lock(g_mutex);
  auto it = held().find(key_);
  if (it == held().end() || --it->second.holders > 0) return;
  give_back(it->second.handle);
  held().erase(it);
}

}  // namespace kv::store
