#include "core/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#else
#include <unistd.h>
#endif

#include "core/clock.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return fs::current_path();
    if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

// The resources root: the source tree when the binary was built from one that
// still exists, else the directory of the executable. The tree is known by
// its build file and backend folder, never by a file the program reads (a
// missing migrations.ini must not move the data directory). The Windows
// build knows no source tree: its programs always run as installed, with
// their files beside them.
fs::path resource_root() {
#ifdef KAVORIN_SOURCE_ROOT
  static const fs::path root =
      is_source_tree(KAVORIN_SOURCE_ROOT) ? fs::path(KAVORIN_SOURCE_ROOT) : executable_dir();
#else
  static const fs::path root = executable_dir();
#endif
  return root;
}

// The data directory of the installed owner, chosen at its first use (or
// set by a test), so that each owner keeps its own.
struct DataDirChoice {
  std::mutex mutex;
  std::optional<fs::path> dir;  // guarded by mutex
};

fs::path data_dir_from_environment() {
  if (auto env = env_path("KAVORIN_DATA_DIR")) return *env;
  return resource_root() / "data";
}

}  // namespace

bool is_source_tree(const fs::path& dir) {
  std::error_code ec;
  // With the error_code overloads, a path that cannot be examined gives false instead of throwing.
  return fs::exists(dir / "CMakeLists.txt", ec) && fs::is_directory(dir / "backend", ec);
}

fs::path data_dir() {
  // Before the owner is built (the desktop launcher finds its folders first)
  // the same rule answers without keeping anything.
  if (!CoreState::installed()) return data_dir_from_environment();
  auto& choice = CoreState::current().part<DataDirChoice>();
  std::lock_guard lock(choice.mutex);
  if (!choice.dir) choice.dir = data_dir_from_environment();
  return *choice.dir;
}

fs::path db_path() { return data_dir() / "kavorin.db"; }

fs::path backend_dir() {
  fs::path root = resource_root();
  // Without a "backend" folder, the root itself holds the backend resources.
  return fs::exists(root / "backend") ? root / "backend" : root;
}

fs::path frontend_dir() { return resource_root() / "frontend"; }

fs::path app_root() { return resource_root(); }

void ensure_data_dir() {
  fs::path dir = data_dir();
  std::error_code ec;
  // A missing parent makes create_directory throw, so a mistyped location does not grow a new
  // tree.
  if (!fs::is_directory(dir, ec)) fs::create_directory(dir);
}

fs::path backups_dir_of(const fs::path& db_path) { return db_path.parent_path() / "backups"; }

std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wide.c_str());
#else
  const char* v = std::getenv(name);
#endif
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

std::string path_utf8(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* open_file(const fs::path& p, const char* mode) {
#ifdef _WIN32
  const std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(p.c_str(), wide_mode.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

#ifdef _WIN32
// Windows has no mode bits: "the owner's alone" is an access list of one
// entry, full control for the user the process runs as, protected from the
// entries of the folders above. A folder's entry is inherited by what is
// created inside it later (SQLite's log files, the copies).
bool restrict_to_owner(const fs::path& p, bool folder) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!got) return false;
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = FILE_ALL_ACCESS;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName =
      reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring name = p.wstring();
  const DWORD done = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return done == ERROR_SUCCESS;
}
#endif

#ifdef _WIN32
bool restrict_folder_once(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> done;
  std::lock_guard lock(mutex);
  if (done.contains(folder)) return true;
  if (!restrict_to_owner(folder, true)) return false;
  done.insert(folder);
  return true;
}
#endif

int open_private_file(const fs::path& p, bool truncate) {
#ifdef _WIN32
  const int fd =
      _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0),
             _S_IREAD | _S_IWRITE);
  // The file's own list, and its folder's, which Windows programs that
  // replace a file (and Wine, whatever a file's list says) go by.
  if (fd >= 0 && !(restrict_to_owner(p, false) && restrict_folder_once(p.parent_path()))) {
    _close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
#else
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                        S_IRUSR | S_IWUSR);
  if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
#endif
}

bool sync_file(int fd) {
#ifdef _WIN32
  return _commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

void replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw fs::filesystem_error("cannot replace", from, to,
                               std::error_code(int(GetLastError()), std::system_category()));
#else
  fs::rename(from, to);
#endif
}

void make_owner_only_file(const fs::path& p) {
#ifdef _WIN32
  // Windows' locks on the database belong to their handles: opening and
  // closing another handle drops none of them.
  const int fd = open_private_file(p, false);
  if (fd < 0) throw std::runtime_error("cannot create " + path_utf8(p));
  _close(fd);
#else
  // An existing file is never opened here: closing a descriptor of the live
  // database would drop the process's SQLite lock on it.
  if (::chmod(p.c_str(), S_IRUSR | S_IWUSR) == 0) return;
  if (errno != ENOENT) throw std::runtime_error("cannot restrict " + p.string());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) {
    if (::chmod(p.c_str(), S_IRUSR | S_IWUSR) == 0) return;
    throw std::runtime_error("cannot restrict " + p.string());
  }
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot restrict " + p.string());
#endif
}

void make_owner_only_dir(const fs::path& p) {
  fs::create_directories(p);
#ifdef _WIN32
  if (!restrict_to_owner(p, true)) throw std::runtime_error("cannot restrict " + path_utf8(p));
#else
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
#endif
}

std::string read_whole_file(const fs::path& p) {
  auto failure = [&](int err) {
    return std::runtime_error("No se pudo leer " + path_utf8(p) + ": " + std::strerror(err));
  };
  std::FILE* f = open_file(p, "rb");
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
  auto& choice = CoreState::current().part<DataDirChoice>();
  std::lock_guard lock(choice.mutex);
  choice.dir = dir;
}

}  // namespace kv
