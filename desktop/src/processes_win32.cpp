#include "processes.h"

// Implementation notes.
// Everything is asked of Windows itself, with no console tool: the port's
// listeners from the TCP tables (GetExtendedTcpTable, IPv4 and IPv6), the
// process tree and image names from a Toolhelp snapshot, a process's command
// line from NtQueryInformationProcess (ProcessCommandLineInformation, Windows
// 8.1 on), and kills with TerminateProcess, a tree's descendants before its
// root. Each call sees the machine at one moment; a process that ends
// meanwhile is simply not found.

#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <stdexcept>

#include <fmt/format.h>

#include "desktop_log.h"
#include "tool_output.h"
#include "win32_util.h"

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

struct ProcessRow {
  int parent;
  int pid;
  std::wstring name;  // the image's file name, lower case
};

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> rows;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    throw std::runtime_error(fmt::format("CreateToolhelp32Snapshot: error {}", GetLastError()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    std::wstring name = entry.szExeFile;
    for (auto& c : name) c = wchar_t(towlower(c));
    rows.push_back({int(entry.th32ParentProcessID), int(entry.th32ProcessID), name});
  }
  CloseHandle(snap);
  return rows;
}

// The process's command line, "" when it cannot be read.
std::string command_line(int pid) {
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  constexpr ULONG PROCESS_COMMAND_LINE_INFORMATION = 60;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h || !query) {
    if (h) CloseHandle(h);
    return "";
  }
  std::vector<char> buffer(4096);
  ULONG needed = 0;
  LONG status =
      query(h, PROCESS_COMMAND_LINE_INFORMATION, buffer.data(), ULONG(buffer.size()), &needed);
  if (status != 0 && needed > buffer.size()) {
    buffer.resize(needed);
    status =
        query(h, PROCESS_COMMAND_LINE_INFORMATION, buffer.data(), ULONG(buffer.size()), &needed);
  }
  CloseHandle(h);
  if (status != 0) return "";
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  return win32::narrow(std::wstring(text->Buffer, text->Length / sizeof(wchar_t)));
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void terminate(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!h) return;  // gone already, or not ours to end
  if (!TerminateProcess(h, 1)) log_msg("TerminateProcess {} fallo: error {}", pid, GetLastError());
  CloseHandle(h);
}

// The listeners' owners in one TCP table of the family.
template <class Table>
void listeners_of(ULONG family, int port, std::set<int>& out) {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<char> buffer(size + 1024);
  size = DWORD(buffer.size());
  const DWORD rc =
      GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  if (rc != NO_ERROR) throw std::runtime_error(fmt::format("GetExtendedTcpTable: error {}", rc));
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (ntohs(u_short(table->table[i].dwLocalPort)) == port)
      out.insert(int(table->table[i].dwOwningPid));
}

// The user of a process's token.
std::vector<unsigned char> token_user(HANDLE process) {
  std::vector<unsigned char> buffer;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return buffer;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    buffer.clear();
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
  std::set<int> pids;
  try {
    listeners_of<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, pids);
    listeners_of<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, pids);
  } catch (const std::exception& e) {
    log_msg("_pids_on_port fallo: {}", e.what());
  }
  pids.erase(0);  // the system's own sockets
  return pids;
}

void taskkill_tree(int pid) {
  try {
    std::vector<std::pair<int, int>> pairs;
    for (const auto& row : process_rows()) pairs.emplace_back(row.parent, row.pid);
    // The descendants first, so that none is left running without its parent.
    for (int child : descendants_through(pairs, pid))
      if (child != pid && child != current_pid()) terminate(child);
  } catch (const std::exception& e) {
    log_msg("taskkill {} fallo: {}", pid, e.what());
  }
  terminate(pid);
}

void kill_process(int pid) { terminate(pid); }

std::optional<ProcessFacts> process_facts(int pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.same_user = same_user_as_us(process);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user))
    facts.start_time =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  CloseHandle(process);
  facts.args = split_command_line(command_line(pid));
  return facts;
}

std::vector<int> profile_browser_pids(const std::string& profile, const StartedProcess&) {
  // Only the profile's full path marks a browser as ours: the folder's bare
  // name is every other copy's too.
  const std::string wanted = lower_ascii(profile);
  std::vector<int> ours;
  for (const auto& row : process_rows()) {
    if (row.pid == current_pid() || (row.name != L"msedge.exe" && row.name != L"chrome.exe"))
      continue;
    const std::string cmd = lower_ascii(command_line(row.pid));
    if (cmd.empty() || cmd.find(wanted) == std::string::npos) continue;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(row.pid));
    if (!process) continue;
    if (same_user_as_us(process)) ours.push_back(row.pid);
    CloseHandle(process);
  }
  std::sort(ours.begin(), ours.end());
  return ours;
}

std::vector<std::pair<int, int>> webview_process_pairs() {
  std::vector<std::pair<int, int>> pairs;
  for (const auto& row : process_rows())
    if (row.name == L"msedgewebview2.exe") pairs.emplace_back(row.parent, row.pid);
  return pairs;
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
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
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
