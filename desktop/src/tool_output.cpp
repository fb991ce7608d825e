#include "tool_output.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kv::desktop {

namespace {

// The views are valid only while the text lives. "a\r\nb\n" gives "a", "b" and a last empty line,
// and empty text gives one empty line, so callers must cope with lines that have no fields.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// A '\r' counts as a blank because lines_of strips just one, and wmic can end a line with two.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // Trailing blanks leave j equal to i, so no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Digits only: signs are refused, and a number too large for int fails in from_chars instead of
// wrapping.
bool to_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != hay.end();
}

}  // namespace

std::string utf8_drop_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      const unsigned char d = s[i + 1];
      if (len == 2 && c < 0xC2) ok = false;
      if (len == 3 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))) ok = false;
      if (len == 4 && ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90) || c > 0xF4)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

std::set<int> netstat_listeners(std::string_view output, int port) {
  std::set<int> pids;
  // The colon and the trailing space pin the whole number, so port 80 does not match ":8080 ".
  const std::string needle = ":" + std::to_string(port) + " ";
  for (auto line : lines_of(output)) {
    if (line.find(needle) == std::string_view::npos || !contains_ci(line, "LISTENING")) continue;
    auto fields = fields_of(line);
    int pid = 0;
    // The -o switch puts the process id in the last column. The set merges a process that listens
    // on several addresses.
    if (!fields.empty() && to_int(fields.back(), pid)) pids.insert(pid);
  }
  return pids;
}

std::vector<std::pair<int, int>> wmic_parent_child(std::string_view output) {
  std::vector<std::pair<int, int>> pairs;
  auto lines = lines_of(output);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = fields_of(lines[i]);
    int parent = 0, child = 0;
    // wmic prints its columns in alphabetical order whatever order was asked for, so
    // ParentProcessId comes first.
    if (fields.size() >= 2 && to_int(fields[0], parent) && to_int(fields[1], child))
      pairs.emplace_back(parent, child);
  }
  return pairs;
}

std::set<int> descendants_through(const std::vector<std::pair<int, int>>& parent_child, int root) {
  std::set<int> tree{root};
  bool grew = true;
  // Passes repeat until one adds nothing, so the order of the pairs does not matter. With root 1
  // and pairs (2,3), (1,2), the first pass adds 2, the second adds 3 and the third ends the loop.
  // A cycle ends too, since a known id is not inserted again.
  while (grew) {
    grew = false;
    for (auto [parent, child] : parent_child)
      if (tree.count(parent) && tree.insert(child).second) grew = true;
  }
  // The root was only the seed; left in, the launcher would be on its own kill list.
  tree.erase(root);
  return tree;
}

std::string ps_single_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += "'";
  return out;
}

std::vector<std::string> wa_profile_markers(const std::string& session_dir) {
  std::string full = session_dir;
  // A separator is added only when missing; an empty directory stays empty, and both markers are
  // then the same.
  if (!full.empty() && full.back() != '/' && full.back() != '\\') {
#ifdef _WIN32
    full += '\\';
#else
    full += '/';
#endif
  }
  return {"session-kavorin", full + "session-kavorin"};
}

std::string wa_browser_script(const std::vector<std::string>& markers) {
  std::string array = "@(";
  for (size_t i = 0; i < markers.size(); ++i) {
    if (i) array += ",";
    array += ps_single_quote(markers[i]);
  }
  array += ")";
  return "$ErrorActionPreference = \"SilentlyContinue\"\n"
         "$markers = " +
         array +
         "\n"
         "Get-CimInstance Win32_Process -Filter \"Name = 'msedge.exe' OR Name = 'chrome.exe'\" |\n"
         "Where-Object {\n"
         "  $cmd = $_.CommandLine\n"
         "  $cmd -and ($markers | Where-Object { $cmd -like \"*$_*\" })\n"
         "} | ForEach-Object { $_.ProcessId }";
}

std::vector<int> pid_lines(std::string_view output, int self) {
  std::set<int> pids;
  for (auto line : lines_of(output)) {
    auto fields = fields_of(line);
    int pid = 0;
    // Requiring exactly one field drops messages that merely contain a number.
    if (fields.size() == 1 && to_int(fields[0], pid) && pid != self) pids.insert(pid);
  }
  return {pids.begin(), pids.end()};
}

std::set<unsigned long> proc_net_listen_inodes(std::string_view table, int port) {
  std::set<unsigned long> inodes;
  auto lines = lines_of(table);
  for (size_t i = 1; i < lines.size(); ++i) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    auto f = fields_of(lines[i]);
    // The inode is field 9, because tx:rx and tr:when are one field each; hence the minimum of
    // ten.
    if (f.size() < 10 || f[3] != "0A") continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    // The port is in hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
    auto hex = f[1].substr(colon + 1);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
    if (ec != std::errc() || p != hex.data() + hex.size() || local_port != unsigned(port)) continue;
    unsigned long inode = 0;
    auto [q, ec2] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec2 == std::errc() && inode != 0) inodes.insert(inode);
  }
  return inodes;
}

ProcStat parse_proc_stat(std::string_view text) {
  ProcStat st;
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  int pid = 0;
  if (!to_int(text.substr(0, open), pid)) return {};
  auto rest = fields_of(text.substr(close + 1));
  int ppid = 0;
  if (rest.size() < 2 || !to_int(rest[1], ppid)) return {};
  st.pid = pid;
  st.name = std::string(text.substr(open + 2, close - open - 2));
  st.ppid = ppid;
  // The start time is field 22 of the line; the fields after the name begin
  // at field 3.
  if (rest.size() > 19) {
    const auto f = rest[19];
    std::from_chars(f.data(), f.data() + f.size(), st.start_time);
  }
  return st;
}

std::string proc_cmdline_text(std::string_view raw) {
  std::string out(raw);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // Runs after the trailing NULs are gone, or they would turn into spaces at the end.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::string proc_program_name(std::string_view raw) {
  // Without a NUL, find returns npos and the whole text is taken as the first argument.
  std::string_view first = raw.substr(0, raw.find('\0'));
  const auto slash = first.rfind('/');
  return std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

}  // namespace kv::desktop
