// Which processes the supervision may end: only this installation's own. A
// process is ours when it runs as our user and runs this installation's
// WhatsApp service script, uses this installation's browser profile, or is
// the service we started (or descends from it). Another user's service, a
// developer's copy elsewhere, or any other program on the service's port is
// left alone. Pure functions over what the process table says; safe from any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::desktop {

// What the supervision knows of one process.
struct ProcessFacts {
  int pid = 0;
  int ppid = 0;
  bool same_user = false;             // runs as the user of this process
  std::vector<std::string> args;      // its command line, one element per argument
  std::filesystem::path cwd;          // its working directory; empty when unknown
  unsigned long long start_time = 0;  // when it started, in the system's units; 0 unknown
};

// A process that this launcher started: its id and start time, so that an
// id taken over by another program later does not count.
struct StartedProcess {
  int pid = 0;
  unsigned long long start_time = 0;
  bool is(const ProcessFacts& p) const {
    return pid != 0 && p.pid == pid && (start_time == 0 || p.start_time == start_time);
  }
};

// True when one of the arguments is the path of `script` (absolute, or
// relative to the process's working directory).
bool runs_script(const ProcessFacts& p, const std::filesystem::path& script);

// True when one of the arguments names the folder `profile` itself: the
// path standing alone or after "=", followed by the end, a separator or a
// quote (so "/d/session-kavorin2" and "/x/d/session-kavorin" do not count
// for "/d/session-kavorin").
bool names_profile(const ProcessFacts& p, const std::string& profile);

}  // namespace kv::desktop
