/*
 * Finds, starts and ends Windows processes, through the system's command line tools or, for
 * launching, through CreateProcessW itself. The lookups hand a tool's output to a parser in
 * tool_output and return plain process ids. Failure is reported unevenly: the netstat lookup logs
 * it and returns an empty set, while the PowerShell and wmic lookups and launch_child throw, so
 * their callers need a catch. The two kill functions return nothing.
 */
#include "processes.h"

// Implementation notes.
// Every tool runs with CREATE_NO_WINDOW and its output decoded as UTF-8 with
// undecodable bytes dropped; the text is read by the plain functions of
// tool_output, which the tests exercise on every platform.

#ifdef _WIN32

#include <windows.h>

#include <stdexcept>

#include <fmt/format.h>

#include "desktop_log.h"
#include "tool_output.h"
#include "win32_util.h"

namespace kv::desktop {

namespace fs = std::filesystem;
using win32::run_hidden;

namespace {

constexpr DWORD TOOL_TIMEOUT_MS = 15000;
constexpr DWORD POWERSHELL_TIMEOUT_MS = 5000;

}  // namespace

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

std::set<int> pids_on_port(int port) {
  std::string error;
  const auto out = run_hidden(L"netstat", {L"-ano", L"-p", L"TCP"}, TOOL_TIMEOUT_MS, error);
  if (!out) {
    // An empty set means either no listener or a failed netstat; kill_wa_service treats both as
    // nothing to kill.
    log_msg("_pids_on_port fallo: {}", error);
    return {};
  }
  return netstat_listeners(utf8_drop_invalid(*out), port);
}

void taskkill_tree(int pid) {
  std::string error;
  if (!run_hidden(L"taskkill", {L"/F", L"/T", L"/PID", std::to_wstring(pid)}, TOOL_TIMEOUT_MS, error))
    log_msg("taskkill {} fallo: {}", pid, error);
}

void kill_process(int pid) {
  std::string error;
  // Without /T only this one process ends; kill_webview_children works out the descendants itself
  // and passes them one by one.
  run_hidden(L"taskkill", {L"/F", L"/PID", std::to_wstring(pid)}, TOOL_TIMEOUT_MS, error);
}

std::vector<int> profile_browser_pids(const std::vector<std::string>& markers) {
  std::string error;
  const auto out = run_hidden(
      L"powershell.exe",
      {L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-Command", win32::widen(wa_browser_script(markers))},
      POWERSHELL_TIMEOUT_MS, error);
  if (!out) throw std::runtime_error(error);
  return pid_lines(utf8_drop_invalid(*out), current_pid());
}

std::vector<std::pair<int, int>> webview_process_pairs() {
  std::string error;
  const auto out = run_hidden(
      L"wmic", {L"process", L"where", L"name='msedgewebview2.exe'", L"get", L"ProcessId,ParentProcessId"},
      TOOL_TIMEOUT_MS, error);
  if (!out) throw std::runtime_error(error);
  return wmic_parent_child(utf8_drop_invalid(*out));
}

int launch_child(const ChildSpec& child) {
  // The environment block: ours, with the overrides, sorted as Windows wants.
  std::map<std::wstring, std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // Entries are NUL-terminated strings laid end to end, and an empty one marks the end of the
    // block.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      // The search starts at index 1 because Windows keeps entries whose name begins with '=':
      // "=C:=C:\dir" must split into "=C:" and "C:\dir".
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : child.env_overrides) env[win32::widen(k)] = win32::widen(v);
  std::wstring block;
  for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
  // The last entry already ends in a NUL; this second one closes the block.
  block += L'\0';

  std::wstring cmd = win32::quote_arg(child.program.wstring());
  for (const auto& a : child.args) cmd += L" " + win32::quote_arg(win32::widen(a));
  // TRUE makes the NUL handle inheritable, which the child needs, along with the inherit flag of
  // CreateProcessW, to use it as its standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_out;
  si.hStdOutput = null_out;
  si.hStdError = null_out;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = child.cwd.wstring();
  // The command line goes in through data() because CreateProcessW may write to that buffer. With
  // no application name given, the first quoted token names the program and is searched for on the
  // PATH, which lets a bare "node" work.
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                 cwd.c_str(), &si, &pi);
  // Read before CloseHandle, which could replace the error code.
  const DWORD err = GetLastError();
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!ok) throw std::runtime_error(fmt::format("CreateProcess error {}", err));
  // Closing these handles does not end the child; from here on it is known only by its id.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

fs::path node_runtime(const fs::path& exe_dir) {
  std::error_code ec;
  const fs::path bundled = exe_dir / "node" / "node.exe";
  return fs::exists(bundled, ec) ? bundled : fs::path("node");
}

}  // namespace kv::desktop

#endif
