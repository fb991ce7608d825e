#include "ownership.h"

#include <gtest/gtest.h>

namespace kv::desktop {
namespace {

ProcessFacts with_args(std::vector<std::string> args, std::filesystem::path cwd = {}) {
  ProcessFacts p;
  p.pid = 4242;
  p.same_user = true;
  p.args = std::move(args);
  p.cwd = std::move(cwd);
  return p;
}

TEST(RunsScript, OnlyThisInstallationsScriptByPath) {
  const std::filesystem::path script = "/opt/kavorin/wa-service/server.js";
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    bool ours;
  };
  const std::vector<Case> cases = {
      {{"node", "/opt/kavorin/wa-service/server.js"}, {}, true},
      {{"node", "server.js"}, "/opt/kavorin/wa-service", true},  // relative to its cwd
      {{"node", "./wa-service/../wa-service/server.js"}, "/opt/kavorin", true},
      {{"node", "server.js"}, {}, false},                              // cwd unknown
      {{"node", "server.js"}, "/home/dev/kavorin/wa-service", false},  // a developer's copy
      {{"node", "/home/other/wa-service/server.js"}, {}, false},
      {{"node", "-e", "require('net').createServer().listen(8283)"}, {}, false},
      {{"python3", "-m", "http.server", "8283"}, "/opt/kavorin/wa-service", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs_script(with_args(c.args, c.cwd), script), c.ours) << c.args.back();
}

TEST(NamesProfile, TheFolderItselfNotANameThatMerelyContainsIt) {
  const std::string profile = "/d/wa-session/session-kavorin";
  struct Case {
    std::string arg;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"--user-data-dir=/d/wa-session/session-kavorin", true},
      {"--user-data-dir=/d/wa-session/session-kavorin/", true},
      {"/d/wa-session/session-kavorin/Default/Cache", true},
      {"--user-data-dir=\"/d/wa-session/session-kavorin\"", true},
      {"--user-data-dir=session-kavorin", false},  // the bare name
      {"--user-data-dir=/home/other/wa-session/session-kavorin", false},
      {"--user-data-dir=/x/d/wa-session/session-kavorin", false},  // ours as a suffix
      {"--user-data-dir=/d/wa-session/session-kavorin2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_profile(with_args({"chromium", c.arg}), profile), c.ours) << c.arg;
  EXPECT_FALSE(names_profile(with_args({"chromium"}), ""));
}

TEST(StartedProcess, AnIdTakenOverLaterIsNotOurs) {
  const StartedProcess started{4242, 1000};
  ProcessFacts p = with_args({"node"});
  p.start_time = 1000;
  EXPECT_TRUE(started.is(p));
  p.start_time = 2000;
  EXPECT_FALSE(started.is(p));
  EXPECT_FALSE(StartedProcess{}.is(p));
}

}  // namespace
}  // namespace kv::desktop
