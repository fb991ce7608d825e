// The operating system's process table as the supervision needs it: who
// listens on a port, what a process is (user, command line, start), killing
// a process or a whole tree, the browsers of the WhatsApp profile, the web
// view's helper processes, and launching a child detached with no console.
// Linux reads /proc and sends SIGKILL; Windows runs netstat, taskkill,
// PowerShell and wmic with no window. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ownership.h"

namespace kv::desktop {

int current_pid();

// Process ids listening on the TCP port; logged and partial on failure.
std::set<int> pids_on_port(int port);

// Kills the process and every process descending from it (forced).
void taskkill_tree(int pid);

// Kills one process (forced), its descendants left alone.
void kill_process(int pid);

// What is known of the process; nullopt when it is gone or cannot be read.
std::optional<ProcessFacts> process_facts(int pid);

// Ids of this user's browser processes whose command line names the profile
// folder (see names_profile), or that descend from `started` (the service we
// launched); this process excluded, ascending. Throws std::runtime_error on
// failure.
std::vector<int> profile_browser_pids(const std::string& profile, const StartedProcess& started);

// (parent, pid) pairs of the web view's helper processes on this machine
// (every application's). Throws std::runtime_error on failure.
std::vector<std::pair<int, int>> webview_process_pairs();

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env_overrides;  // added to a copy of ours
};

// Starts the child with standard output and error discarded and no console
// window; its id, or throws std::runtime_error.
int launch_child(const ChildSpec& child);

// The Node runtime: "node.exe" in "node" beside the executable when it
// exists (Windows), else "node" from the search path.
std::filesystem::path node_runtime(const std::filesystem::path& exe_dir);

}  // namespace kv::desktop
