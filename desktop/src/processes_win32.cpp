#include "processes.h"

// Implementation notes.
// Every tool runs with CREATE_NO_WINDOW and its output decoded as UTF-8 with
// undecodable bytes dropped; the text is read by the plain functions of
// tool_output, which the tests exercise on every platform.

#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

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

// The user of a process's token.
std::vector<unsigned char> token_user(HANDLE process) {
  std::vector<unsigned char> buffer;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return buffer;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
  CloseHandle(token);
  return buffer;
}

bool same_user_as_us(HANDLE process) {
  static const std::vector<unsigned char> ours = token_user(GetCurrentProcess());
  const auto theirs = token_user(process);
  if (ours.empty() || theirs.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid) != FALSE;
}

// A command line split the way the program itself reads it.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::string trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  if (trimmed.empty()) return args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(win32::widen(trimmed).c_str(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

std::set<int> pids_on_port(int port) {
  std::string error;
  const auto out = run_hidden(L"netstat", {L"-ano", L"-p", L"TCP"}, TOOL_TIMEOUT_MS, error);
  if (!out) {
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
  run_hidden(L"taskkill", {L"/F", L"/PID", std::to_wstring(pid)}, TOOL_TIMEOUT_MS, error);
}

std::optional<ProcessFacts> process_facts(int pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.same_user = same_user_as_us(process);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user))
    facts.start_time = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                       created.dwLowDateTime;
  CloseHandle(process);
  // FIXME: the command line through PowerShell until a Win32 reading of
  // the process's parameters replaces it.
  std::string error;
  const auto out = run_hidden(
      L"powershell.exe",
      {L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-Command",
       L"(Get-CimInstance Win32_Process -Filter \"ProcessId = " + std::to_wstring(pid) +
           L"\").CommandLine"},
      POWERSHELL_TIMEOUT_MS, error);
  if (out) facts.args = split_command_line(utf8_drop_invalid(*out));
  return facts;
}

std::vector<int> profile_browser_pids(const std::string& profile, const StartedProcess&) {
  // Only the profile's full path marks a browser as ours: the folder's bare
  // name is every other copy's too.
  std::string error;
  const auto out = run_hidden(
      L"powershell.exe",
      {L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-Command", win32::widen(wa_browser_script({profile}))},
      POWERSHELL_TIMEOUT_MS, error);
  if (!out) throw std::runtime_error(error);
  std::vector<int> ours;
  for (int pid : pid_lines(utf8_drop_invalid(*out), current_pid())) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) continue;
    if (same_user_as_us(process)) ours.push_back(pid);
    CloseHandle(process);
  }
  return ours;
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
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : child.env_overrides) env[win32::widen(k)] = win32::widen(v);
  std::wstring block;
  for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
  block += L'\0';

  std::wstring cmd = win32::quote_arg(child.program.wstring());
  for (const auto& a : child.args) cmd += L" " + win32::quote_arg(win32::widen(a));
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
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                 cwd.c_str(), &si, &pi);
  const DWORD err = GetLastError();
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!ok) throw std::runtime_error(fmt::format("CreateProcess error {}", err));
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
