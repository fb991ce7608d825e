// Plain text processing of the process supervision: reading what the Windows
// tools (netstat, wmic, PowerShell) print and what Linux shows under /proc,
// and building the PowerShell script that finds the WhatsApp browsers. Pure
// functions, built and tested on every platform, safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::desktop {

// The text with every byte sequence that is not valid UTF-8 dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// Process ids listening on the port in `netstat -ano -p TCP` output: lines
// holding ":<port> " and, in any case, "LISTENING"; the last field when it is
// an integer.
std::set<int> netstat_listeners(std::string_view output, int port);

// (parent id, process id) pairs of `wmic process ... get ProcessId,ParentProcessId`
// output: the header skipped, lines whose first two fields are not integers skipped.
std::vector<std::pair<int, int>> wmic_parent_child(std::string_view output);

// Every process that descends from `root` through the listed (parent, child)
// pairs only; `root` itself excluded. Ascending.
std::set<int> descendants_through(const std::vector<std::pair<int, int>>& parent_child, int root);

// The value as a PowerShell single-quoted string: wrapped in single quotes,
// each quote inside doubled.
std::string ps_single_quote(std::string_view value);

// The profile markers of the WhatsApp service's browser: "session-kavorin"
// and that folder's full path inside the session directory.
std::vector<std::string> wa_profile_markers(const std::string& session_dir);

// The PowerShell script printing the ids of Edge and Chrome processes whose
// command line holds one of the markers, one statement per line.
std::string wa_browser_script(const std::vector<std::string>& markers);

// Process ids of the lines that, trimmed, are digits only; `self` excluded,
// without duplicates, ascending.
std::vector<int> pid_lines(std::string_view output, int self);

// Inodes of sockets listening on the port in /proc/net/tcp or tcp6 text
// (state 0A), any local address.
std::set<unsigned long> proc_net_listen_inodes(std::string_view table, int port);

// The fields of /proc/<pid>/stat this module uses; nullopt-like pid 0 when
// the text does not parse. The name may hold spaces and parentheses.
struct ProcStat {
  int pid = 0;
  std::string name;
  int ppid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot; 0 when missing
};
ProcStat parse_proc_stat(std::string_view text);

// The NUL-separated /proc/<pid>/cmdline as one line, arguments joined by
// single spaces.
std::string proc_cmdline_text(std::string_view raw);

// The file name of the first argument of a NUL-separated command line.
std::string proc_program_name(std::string_view raw);

}  // namespace kv::desktop
