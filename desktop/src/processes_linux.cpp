#include "processes.h"

// Implementation notes.
// Listeners: the socket inodes in state LISTEN of /proc/net/tcp and tcp6,
// matched against the "socket:[inode]" links under /proc/<pid>/fd. Trees: the
// parent ids of /proc/<pid>/stat, collected before the first kill so that no
// child escapes by being re-parented. Killing is SIGKILL, the forced end that
// taskkill /F gives on Windows. A child is started through a double fork, so
// it is never left a zombie of ours; a pipe closed on exec carries the errno
// of a failed exec back. A process's user is the real user id of its
// status file; a browser belongs to the profile by the full path of the
// profile folder or by descending from the service we started, never by the
// folder's bare name, which every other copy of the service shares.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "desktop_log.h"
#include "tool_output.h"

extern char** environ;

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProcEntry {
  int pid;
  int ppid;
  std::string name;     // the kernel's short name
  std::string raw_cmd;  // NUL-separated arguments
};

std::vector<ProcEntry> proc_table() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcStat st = parse_proc_stat(read_file(entry.path() / "stat"));
    if (st.pid == 0) continue;
    out.push_back({st.pid, st.ppid, st.name, read_file(entry.path() / "cmdline")});
  }
  return out;
}

bool is_browser(const ProcEntry& p) {
  static const std::set<std::string> NAMES = {
      "chrome",        "chromium",       "chromium-browser",     "msedge",
      "google-chrome", "microsoft-edge", "chrome-headless-shell"};
  return NAMES.count(p.name) || NAMES.count(proc_program_name(p.raw_cmd));
}

// The real user id of a /proc/<pid>/status text; -1 when missing.
long real_uid_of(const std::string& status) {
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = std::min(raw.find('\0', start), raw.size());
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool is_webview(const ProcEntry& p) {
  return proc_program_name(p.raw_cmd).rfind("WebKit", 0) == 0 || p.name.rfind("WebKit", 0) == 0;
}

}  // namespace

int current_pid() { return static_cast<int>(::getpid()); }

std::set<int> pids_on_port(int port) {
  std::set<int> pids;
  try {
    std::set<unsigned long> inodes = proc_net_listen_inodes(read_file("/proc/net/tcp"), port);
    for (auto i : proc_net_listen_inodes(read_file("/proc/net/tcp6"), port)) inodes.insert(i);
    if (inodes.empty()) return pids;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || target.rfind("socket:[", 0) != 0) continue;
        if (inodes.count(std::stoul(target.substr(8)))) pids.insert(std::stoi(name));
      }
    }
  } catch (const std::exception& e) {
    log_msg("_pids_on_port fallo: {}", e.what());
  }
  return pids;
}

void taskkill_tree(int pid) {
  std::vector<std::pair<int, int>> pairs;
  for (const auto& p : proc_table()) pairs.emplace_back(p.ppid, p.pid);
  const std::set<int> tree = descendants_through(pairs, pid);
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    log_msg("taskkill {} fallo: {}", pid, std::strerror(errno));
  for (int child : tree) ::kill(child, SIGKILL);
}

void kill_process(int pid) { ::kill(pid, SIGKILL); }

std::optional<ProcessFacts> process_facts(int pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  const ProcStat st = parse_proc_stat(read_file(dir / "stat"));
  if (st.pid != pid) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.ppid = st.ppid;
  facts.start_time = st.start_time;
  facts.same_user = real_uid_of(read_file(dir / "status")) == static_cast<long>(::getuid());
  facts.args = split_cmdline(read_file(dir / "cmdline"));
  std::error_code ec;
  facts.cwd = fs::read_symlink(dir / "cwd", ec);
  if (ec) facts.cwd.clear();
  return facts;
}

std::vector<int> profile_browser_pids(const std::string& profile, const StartedProcess& started) {
  const int self = current_pid();
  const auto table = proc_table();
  // The tree of the service we started, read before anything is killed.
  std::set<int> served;
  if (started.pid != 0) {
    const auto root = process_facts(started.pid);
    if (root && started.is(*root)) {
      std::vector<std::pair<int, int>> pairs;
      for (const auto& p : table) pairs.emplace_back(p.ppid, p.pid);
      served = descendants_through(pairs, started.pid);
    }
  }
  std::set<int> pids;
  for (const auto& p : table) {
    if (p.pid == self || !is_browser(p)) continue;
    const auto facts = process_facts(p.pid);
    if (!facts || !facts->same_user) continue;
    if (served.count(p.pid) || names_profile(*facts, profile)) pids.insert(p.pid);
  }
  return {pids.begin(), pids.end()};
}

std::vector<std::pair<int, int>> webview_process_pairs() {
  std::vector<std::pair<int, int>> pairs;
  for (const auto& p : proc_table())
    if (is_webview(p)) pairs.emplace_back(p.ppid, p.pid);
  return pairs;
}

int launch_child(const ChildSpec& child) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!child.env_overrides.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
  }
  for (const auto& [k, v] : child.env_overrides) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_text{child.program.string()};
  args_text.insert(args_text.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  for (auto& s : args_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];  // the grandchild's pid, then the errno of a failed exec
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  const pid_t first = ::fork();
  if (first < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  if (first == 0) {
    const pid_t second = ::fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    const int self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(child.cwd.c_str()) == 0) ::execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    _exit(127);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(first, &status, 0);
  int pid = 0, err = 0;
  const bool got_pid = ::read(report[0], &pid, sizeof pid) == sizeof pid;
  const bool failed = ::read(report[0], &err, sizeof err) == sizeof err;
  ::close(report[0]);
  if (!got_pid) throw std::runtime_error("fork falló");
  if (failed) throw std::runtime_error(child.program.string() + ": " + std::strerror(err));
  return pid;
}

fs::path node_runtime(const fs::path&) { return "node"; }

}  // namespace kv::desktop
