#include "core/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::optional<fs::path> g_data_override;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The resources root: the source tree when the binary was built from one that
// still exists, else the directory of the executable. The tree is known by
// its build file and backend folder, never by a file the program reads (a
// missing migrations.ini must not move the data directory).
fs::path resource_root() {
  static const fs::path root = is_source_tree(KAVORIN_SOURCE_ROOT) ? fs::path(KAVORIN_SOURCE_ROOT)
                                                                    : executable_dir();
  return root;
}

}  // namespace

bool is_source_tree(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "CMakeLists.txt", ec) && fs::is_directory(dir / "backend", ec);
}

fs::path data_dir() {
  std::lock_guard lock(g_mutex);
  if (g_data_override) return *g_data_override;
  if (const char* env = std::getenv("KAVORIN_DATA_DIR"); env && *env) return fs::path(env);
  return resource_root() / "data";
}

fs::path db_path() { return data_dir() / "kavorin.db"; }

fs::path backend_dir() {
  fs::path root = resource_root();
  return fs::exists(root / "backend") ? root / "backend" : root;
}

fs::path frontend_dir() { return resource_root() / "frontend"; }

fs::path app_root() { return resource_root(); }

void ensure_data_dir() {
  fs::path dir = data_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directory(dir);
}

fs::path backups_dir_of(const fs::path& db_path) { return db_path.parent_path() / "backups"; }

void make_owner_only_file(const fs::path& p) {
  // An existing file is changed by its path: closing a descriptor of it would
  // drop every lock this process holds on it (the database's among them).
  if (::chmod(p.c_str(), S_IRUSR | S_IWUSR) == 0) return;
  if (errno != ENOENT) throw std::runtime_error("cannot restrict " + p.string());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot restrict " + p.string());
}

void make_owner_only_dir(const fs::path& p) {
  fs::create_directories(p);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

std::string read_whole_file(const fs::path& p) {
  auto failure = [&](int err) {
    return std::runtime_error("No se pudo leer " + p.string() + ": " + std::strerror(err));
  };
  std::FILE* f = std::fopen(p.string().c_str(), "rb");
  if (!f) throw failure(errno);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (failed) throw failure(err);
  return text;
}

void set_data_dir_for_test(const fs::path& dir) {
  std::lock_guard lock(g_mutex);
  g_data_override = dir;
}

}  // namespace kv
