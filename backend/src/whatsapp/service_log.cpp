#include "whatsapp/service_log.h"

// Implementation notes.
//
// The file is read backwards in blocks from its end until enough line feeds
// are seen (a line feed that ends the file closes the last line and does not
// count), then the tail is read once forwards. Bytes that are not UTF-8 are
// replaced when the answer is written, like every answer of the frame.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/paths.h"
#include "whatsapp/transport_state.h"

namespace kv::whatsapp {

namespace fs = std::filesystem;

namespace {

constexpr size_t BLOCK = 64 * 1024;
constexpr const char* NOT_FOUND = "Log no encontrado. El servicio aún no ha generado entradas.";

struct RootSetting {
  std::mutex mutex;
  std::optional<fs::path> root;
};

RootSetting& root_setting() { return TransportState::current().part<RootSetting>(); }

fs::path root() {
  auto& s = root_setting();
  std::lock_guard lock(s.mutex);
  return s.root.value_or(app_root());
}

#ifdef _WIN32
// The POSIX calls below, on Windows: wide names, 64-bit offsets, and a
// positioned read as a seek and a read (a descriptor belongs to one call).
using off_t = long long;
int open_for_reading(const fs::path& file) { return _wopen(file.c_str(), _O_RDONLY | _O_BINARY); }
bool file_size_of(int fd, off_t& size, bool& is_dir) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) return false;
  size = st.st_size;
  is_dir = (st.st_mode & _S_IFDIR) != 0;
  return true;
}
long long pread(int fd, char* out, size_t len, off_t at) {
  if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
  return _read(fd, out, unsigned(std::min<size_t>(len, 1 << 30)));
}
#else
int open_for_reading(const fs::path& file) { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }
bool file_size_of(int fd, off_t& size, bool& is_dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = st.st_size;
  is_dir = S_ISDIR(st.st_mode);
  return true;
}
#endif

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const fs::path& file) {
  throw std::runtime_error(fmt::format("{}: {}", std::strerror(errno), path_utf8(file)));
}

void read_at(int fd, const fs::path& file, char* out, size_t len, off_t at) {
  while (len > 0) {
    const auto n = pread(fd, out, len, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(file);
    }
    if (n == 0)
      throw std::runtime_error("el archivo se acortó mientras se leía: " + path_utf8(file));
    out += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
}

}  // namespace

std::vector<fs::path> service_log_candidates() {
  std::vector<fs::path> out;
  if (auto env = env_path("WA_LOG_PATH")) out.push_back(*env);
  const fs::path r = root();
  for (const fs::path& p :
       {data_dir() / "wa.log", r / "data" / "wa.log", r / "wa-service" / "wa.log"}) {
    bool seen = false;
    for (const auto& q : out) seen = seen || q == p;
    if (!seen) out.push_back(p);
  }
  return out;
}

std::string read_log_tail(const fs::path& file, size_t lines) {
  Fd fd(open_for_reading(file));
  if (fd.get() < 0) fail(file);
  off_t size = 0;
  bool is_dir = false;
  if (!file_size_of(fd.get(), size, is_dir)) fail(file);
  if (is_dir) {
    errno = EISDIR;
    fail(file);
  }
  if (size == 0 || lines == 0) return "";

  // Where the kept lines begin: just after the `lines`-th line feed counted
  // back from the end, ignoring one that ends the file.
  off_t start = 0;
  char last = 0;
  read_at(fd.get(), file, &last, 1, size - 1);
  off_t scan_end = last == '\n' ? size - 1 : size;
  size_t found = 0;
  std::string block;
  while (scan_end > 0) {
    const off_t from = scan_end > off_t(BLOCK) ? scan_end - off_t(BLOCK) : 0;
    block.resize(static_cast<size_t>(scan_end - from));
    read_at(fd.get(), file, block.data(), block.size(), from);
    bool done = false;
    for (size_t i = block.size(); i-- > 0;) {
      if (block[i] == '\n' && ++found == lines) {
        start = from + off_t(i) + 1;
        done = true;
        break;
      }
    }
    if (done) break;
    scan_end = from;
  }

  std::string tail(static_cast<size_t>(size - start), '\0');
  read_at(fd.get(), file, tail.data(), tail.size(), start);
  std::string out;
  out.reserve(tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '\r' && i + 1 < tail.size() && tail[i + 1] == '\n') continue;
    out.push_back(tail[i]);
  }
  return out;
}

std::string service_log_text() {
  for (const auto& candidate : service_log_candidates()) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    try {
      return read_log_tail(candidate, SERVICE_LOG_LINES);
    } catch (const std::exception& e) {
      return fmt::format("Error leyendo log: {}", e.what());
    }
  }
  return NOT_FOUND;
}

void set_service_log_root_for_test(std::optional<fs::path> root) {
  auto& s = root_setting();
  std::lock_guard lock(s.mutex);
  s.root = std::move(root);
}

}  // namespace kv::whatsapp
