#include "tool_output.h"

#include <gtest/gtest.h>

namespace kv::desktop {
namespace {

TEST(NetstatListeners, OnlyListeningLinesOfThatExactPort) {
  const std::string out =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044\r\n"
      "  TCP    127.0.0.1:8283         0.0.0.0:0              LISTENING       7312\r\n"
      "  TCP    127.0.0.1:8283         127.0.0.1:52144        ESTABLISHED     7312\r\n"
      "  TCP    127.0.0.1:52144        127.0.0.1:8283         ESTABLISHED     9100\r\n"
      "  TCP    127.0.0.1:18283        0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    127.0.0.1:82830        0.0.0.0:0              LISTENING       4343\r\n"
      "  TCP    [::1]:8283             [::]:0                 Listening       7313\r\n"
      "  TCP    127.0.0.1:8283         0.0.0.0:0              LISTENING       -\r\n";
  // 7312 listens on IPv4 and 7313 on IPv6, with the state in another letter case. Ports 18283 and
  // 82830 contain the same digits but differ, the established connections do not count, and the
  // line with "-" has no usable id.
  EXPECT_EQ(netstat_listeners(out, 8283), (std::set<int>{7312, 7313}));
  EXPECT_EQ(netstat_listeners(out, 135), (std::set<int>{1044}));
  EXPECT_TRUE(netstat_listeners("", 8283).empty());
}

TEST(WmicWalk, KeepsOnlyTheWebViewTreeOfThisProcess) {
  // ParentProcessId before ProcessId, the way wmic sorts its columns.
  const std::string out =
      "ParentProcessId  ProcessId  \r\r\n"
      "500              610        \r\r\n"  // ours
      "610              611        \r\r\n"  // child of ours
      "611              612        \r\r\n"  // grandchild
      "900              910        \r\r\n"  // another application's web view
      "910              911        \r\r\n"
      "abc              613        \r\r\n"  // garbled line
      "\r\r\n";
  const auto pairs = wmic_parent_child(out);
  // Five of the rows hold two numbers; the header, the garbled row and the blank one are skipped
  // without ending the parse.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs.front(), (std::pair<int, int>{500, 610}));
  // From 500 the walk reaches 610, then 611, then 612. The root itself is not in the result, and
  // 910 and 911 hang from 900, which is never reached.
  EXPECT_EQ(descendants_through(pairs, 500), (std::set<int>{610, 611, 612}));
  EXPECT_TRUE(descendants_through(pairs, 42).empty());
}

// In a PowerShell single-quoted string, two quotes stand for one literal quote, so a path cannot
// end the string early. In the last case the doubled quote meets the enclosing one, giving three
// in a row at each end.
TEST(PsSingleQuote, QuotesAreDoubledInsideOneString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"session-kavorin", "'session-kavorin'"},
      {"C:\\Users\\O'Brien\\data", "'C:\\Users\\O''Brien\\data'"},
      {"'; Stop-Computer; '", "'''; Stop-Computer; '''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_single_quote(c.in), c.out) << c.in;
}

TEST(WaBrowserScript, MarkersFormOneArrayEvenWithAQuoteInThePath) {
  const std::string script = wa_browser_script(
      {"session-kavorin", "C:\\Users\\O'Brien\\Kavorin\\data\\wa-session\\session-kavorin"});
  EXPECT_EQ(
      script,
      "$ErrorActionPreference = \"SilentlyContinue\"\n"
      "$markers = @('session-kavorin','C:\\Users\\O''Brien\\Kavorin\\data\\wa-session\\"
      "session-kavorin')\n"
      "Get-CimInstance Win32_Process -Filter \"Name = 'msedge.exe' OR Name = 'chrome.exe'\" |\n"
      "Where-Object {\n"
      "  $cmd = $_.CommandLine\n"
      "  $cmd -and ($markers | Where-Object { $cmd -like \"*$_*\" })\n"
      "} | ForEach-Object { $_.ProcessId }");
}

TEST(WaProfileMarkers, FolderNameAndItsFullPath) {
  EXPECT_EQ(wa_profile_markers("/home/o'brien/data/wa-session"),
            (std::vector<std::string>{"session-kavorin",
                                      "/home/o'brien/data/wa-session/session-kavorin"}));
  // A trailing slash on the session folder must not produce a double slash, since the marker is
  // matched as text against command lines.
  EXPECT_EQ(wa_profile_markers("/d/wa-session/")[1], "/d/wa-session/session-kavorin");
}

TEST(PidLines, DigitsOnlySortedWithoutSelfOrRepeats) {
  const std::string out = "  4120 \r\n812\r\n\r\nWARNING: x\r\n812\r\n77a\r\n999\r\n-5\r\n";
  // Blanks and carriage returns around a number are accepted, but 77a, -5 and the warning are
  // rejected whole. 999 is passed as the own id and left out, 812 appears once, and sorting is by
  // number, so 812 comes before 4120.
  EXPECT_EQ(pid_lines(out, 999), (std::vector<int>{812, 4120}));
}

TEST(Utf8DropInvalid, UndecodableBytesAreDropped) {
  // The byte f3 would open a four-byte UTF-8 sequence, but the n after it cannot continue one.
  // Only the bad byte goes and the n stays.
  EXPECT_EQ(utf8_drop_invalid("Conexi\xf3n activa"), "Conexin activa");
  EXPECT_EQ(utf8_drop_invalid("Conexión"), "Conexión");
  // Covers an overlong form, an encoded surrogate and a sequence cut off at the end of the text.
  EXPECT_EQ(utf8_drop_invalid("\xc0\xaf\xed\xa0\x80ok\xe2\x82"), "ok");
}

TEST(ProcNetTcp, ListenSocketsOfThePortOnly) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:206B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "53121 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:206B 0100007F:CBD0 01 00000000:00000000 00:00000000 00000000     0        0 "
      "53200 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:475B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "53300 1 0000000000000000 100 0 0 10 0\n"
      "   3: 00000000:206B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "53400 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(proc_net_listen_inodes(tcp, 8299), (std::set<unsigned long>{53121, 53400}));
  EXPECT_EQ(proc_net_listen_inodes(tcp, 18267), (std::set<unsigned long>{53300}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:206B 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 61000 1 0000000000000000 100 0 0 10 "
      "0\n";
  EXPECT_EQ(proc_net_listen_inodes(tcp6, 8299), (std::set<unsigned long>{61000}));
}

TEST(ProcStat, NameWithSpacesAndParentheses) {
  const ProcStat st = parse_proc_stat("4321 (Web Content (x)) S 4300 4321 4300 0 -1 4194560 99");
  EXPECT_EQ(st.pid, 4321);
  EXPECT_EQ(st.name, "Web Content (x)");
  EXPECT_EQ(st.ppid, 4300);
  EXPECT_EQ(st.start_time, 0u);  // the line stops before field 22
  const ProcStat full = parse_proc_stat(
      "77 (node) S 1 77 77 0 -1 4194560 1 0 0 0 5 2 0 0 20 0 11 0 918273 123 4 0 0");
  EXPECT_EQ(full.ppid, 1);
  EXPECT_EQ(full.start_time, 918273u);
  EXPECT_EQ(parse_proc_stat("garbage").pid, 0);
  EXPECT_EQ(parse_proc_stat("").pid, 0);
}

TEST(ProcCmdline, ArgumentsAndProgramName) {
  const std::string raw(
      "/usr/lib/chromium/chromium\0--user-data-dir=/d/wa-session/session-kavorin\0", 73);
  EXPECT_EQ(proc_cmdline_text(raw),
            "/usr/lib/chromium/chromium --user-data-dir=/d/wa-session/session-kavorin");
  EXPECT_EQ(proc_program_name(raw), "chromium");
  EXPECT_EQ(proc_program_name(std::string("node\0server.js\0", 15)), "node");
}

}  // namespace
}  // namespace kv::desktop
