// The Secret Service store against real services. The test process never
// talks to a session bus itself (a developer's own keyring must stay
// untouched, and libsecret keeps its first connection for the life of the
// process): each case re-runs this binary, filtered to one of the child cases
// below, in an environment of its own — inside a private D-Bus session with
// gnome-keyring, or with a bus address that leads nowhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/random.h"
#include "crypto/credential_store.h"
#include "crypto/field_cipher.h"
#include "crypto/testing.h"
#include "support/temp_dir.h"
#include "support/process_state.h"

extern char** environ;

namespace kv::crypto {
namespace {

namespace fs = std::filesystem;

// Set by the parent cases and checked by each child case, so that an ordinary run of the whole
// binary skips the children instead of touching the developer's keyring.
constexpr const char* MODE_ENV = "KAVORIN_SECRET_SERVICE_CHILD";
// Hands the child the text it must store last, which the parent then compares with what another
// client reads.
constexpr const char* VALUE_ENV = "KAVORIN_SECRET_SERVICE_VALUE";

// Looks for an executable the way a shell does, directory by directory along PATH, so that a
// missing tool leads to a skipped test and not to a failed spawn.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  // The bound is inclusive so that an empty last entry is looked at too: with "/a:" the second
  // round starts at 3, equal to the size, and tries the bare name in the current directory. The
  // step to `to + 1` then ends the loop.
  while (from <= dirs.size()) {
    const size_t to = std::min(dirs.find(':', from), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return std::nullopt;
}

// A file that cannot be opened reads as empty text, so a missing file shows up in the callers as a
// mismatch and not as an exception.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with this process's environment minus the variables named in
// `changes` (and gtest's own), plus those of them that have a value; stdout
// and stderr go to `output`. Gives the exit status, -1 when killed.
int run(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& changes, const fs::path& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A filter or shard setting inherited from the outer test run could leave the child's one case
    // out, so gtest's variables are not passed on.
    if (changes.count(name) || name.rfind("GTEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  // A name without a value was already dropped above, which is how a caller unsets a variable for
  // the child.
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);

  // These arrays hold pointers into the strings of argv and env. Both vectors must be complete
  // before the pointers are taken, since a later push_back could move the strings, and must stay
  // alive until the spawn returns.
  std::vector<char*> argp;
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout already points at the output file
  // when stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error itself; when it is not 0 there is no child to wait for.
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends; only that case is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string this_binary() { return fs::read_symlink("/proc/self/exe").string(); }

// Exit status 0 does not show that the case ran: gtest also gives 0 when the case was skipped or
// the filter matched nothing. Only the summary line with exactly one passed test does.
bool child_ran_and_passed(const std::string& output) {
  return output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

// Starts gnome-keyring in a private D-Bus session, waits until it owns
// org.freedesktop.secrets, then runs one child case of this binary. With
// "locked", a first keyring run creates the login collection holding the
// entry, and a second one starts without unlocking it.
const char* SESSION_SCRIPT = R"(set -u
start_keyring() {
  if [ "$1" = unlock ]; then
    echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$KEYRING_LOG" 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets </dev/null >>"$KEYRING_LOG" 2>&1 &
  fi
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -ge 100 ]; then kill "$keyring" 2>/dev/null; exit 77; fi
    sleep 0.1
  done
}
stop_keyring() {
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
}
start_keyring unlock
if [ "$2" = locked ]; then
  printf 'anterior' | secret-tool store --label=anterior service 'Kavorin Pro' username encryption_passphrase || exit 78
  stop_keyring
  start_keyring locked
fi
"$1" --gtest_filter="$CHILD_CASE"
status=$?
if [ "$status" -eq 0 ] && [ "$2" = unlocked ]; then
  secret-tool lookup service 'Kavorin Pro' username encryption_passphrase >"$LOOKUP_OUT"
fi
stop_keyring
exit "$status"
)";

// Keeps "this machine cannot run a keyring" apart from "the child ran and failed", so that the
// callers skip on the first and fail on the second.
struct SessionRun {
  enum class Outcome { Ran, CannotStart } outcome;
  int status = 0;
  std::string output;  // the child's
  std::string why;     // when it cannot start
};

SessionRun run_in_keyring_session(const testing::TempDir& dir, const std::string& keyring_state,
                                  const std::string& child_case,
                                  std::map<std::string, std::optional<std::string>> extra_env) {
  for (const char* tool :
       {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool", "timeout"}) {
    if (!find_program(tool))
      return {SessionRun::Outcome::CannotStart, 0, "",
              std::string(tool) + " is missing (packages dbus, gnome-keyring, libsecret-tools)"};
  }
  const fs::path home = dir.path() / "home";
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  // A runtime directory is meant to be open to its owner only, so the mode is set outright instead
  // of being left to the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path script = dir.path() / "session.sh";
  // The temporary stream closes at the end of this statement, so the script is completely on disk
  // before the shell reads it.
  std::ofstream(script) << SESSION_SCRIPT;

  const fs::path keyring_log = dir.path() / "keyring.log";
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"KEYRING_LOG", keyring_log.string()},
      {"CHILD_CASE", child_case},
  };
  // merge keeps the entries already present, so extra_env can add variables but not override the
  // ones set above.
  env.merge(extra_env);
  const fs::path output = dir.path() / "child.out";
  // The time limit turns a hang, such as a service waiting for an unlock prompt, into a failing
  // exit status.
  const int status = run({"timeout", "60", "dbus-run-session", "--", "sh", script.string(),
                          this_binary(), keyring_state},
                         env, output);
  // Both codes come from the script: 77 when nobody owns the bus name after 100 tries of 0.1 s,
  // about ten seconds, and 78 when the entry for the locked case could not be stored. A test
  // failure in the child gives 1, so they do not collide.
  if (status == 77 || status == 78)
    return {
        SessionRun::Outcome::CannotStart, status, "",
        "gnome-keyring-daemon did not serve org.freedesktop.secrets: " + file_text(keyring_log)};
  return {SessionRun::Outcome::Ran, status, file_text(output), ""};
}

TEST(CredentialSecretService, RoundTripThroughARunningService) {
  testing::TempDir dir;
  const fs::path lookup = dir.path() / "lookup.out";
  // The random part ties the entry found later to this very run, and the accents and the emoji
  // test that UTF-8 survives the trip.
  const std::string value = "reemplazo ñandú 🔐 " + random_hex(8);
  const SessionRun run = run_in_keyring_session(
      dir, "unlocked", "CredentialSecretServiceChild.InsideARunningService",
      {{"LOOKUP_OUT", lookup.string()}, {MODE_ENV, "running"}, {VALUE_ENV, value}});
  if (run.outcome == SessionRun::Outcome::CannotStart)
    GTEST_SKIP() << "No Secret Service can be started here: " << run.why;
  // The script writes the lookup file only after the child succeeded, so the status has to be
  // settled before the file is worth reading.
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(child_ran_and_passed(run.output)) << run.output;
  // Another client finds the entry by the same service and user names.
  std::string found = file_text(lookup);
  // At most one line end is taken off, as the lookup tool may add one that is not part of the
  // secret.
  if (!found.empty() && found.back() == '\n') found.pop_back();
  EXPECT_EQ(found, value);
}

// The script stores an entry first and then restarts the keyring without unlocking it. The entry
// exists, so reading it must give Failed; Missing would tell the caller that a new passphrase may
// be generated.
TEST(CredentialSecretService, LockedKeyringCountsAsFailedReadAndWrite) {
  testing::TempDir dir;
  const SessionRun run = run_in_keyring_session(
      dir, "locked", "CredentialSecretServiceChild.WithALockedKeyring", {{MODE_ENV, "locked"}});
  if (run.outcome == SessionRun::Outcome::CannotStart)
    GTEST_SKIP() << "No Secret Service can be started here: " << run.why;
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(child_ran_and_passed(run.output)) << run.output;
}

// Needs no D-Bus session: the bus address names a socket inside the temporary directory that
// nobody creates, so every attempt to connect fails.
TEST(CredentialSecretService, UnreachableBusCountsAsFailedReadAndWrite) {
  if (!find_program("timeout")) GTEST_SKIP() << "timeout (coreutils) is missing";
  testing::TempDir dir;
  fs::create_directories(dir.path() / "run");
  const fs::path output = dir.path() / "child.out";
  const int status =
      run({"timeout", "60", this_binary(),
           "--gtest_filter=CredentialSecretServiceChild.WithoutAReachableService"},
          {{"HOME", dir.path().string()},
           {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
           {"DISPLAY", std::nullopt},
           {MODE_ENV, "unreachable"}},
          output);
  const std::string out = file_text(output);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(child_ran_and_passed(out)) << out;
}

// --- The child cases, run only by the cases above ---

bool in_child_mode(const char* mode) {
  const char* value = std::getenv(MODE_ENV);
  return value && std::string(value) == mode;
}

// Points the field cipher at the platform store and a fresh data directory.
void start_like_a_new_installation(const fs::path& data) {
  // The restart comes last so that the next use resolves the passphrase against the directory,
  // environment and store set just before it, with nothing left from an earlier resolution.
  set_data_dir_for_test(data);
  kv::unset_env(PASSPHRASE_ENV);
  set_credential_store_for_test(nullptr);
  kv::testing::restart_crypto();
}

TEST(CredentialSecretServiceChild, InsideARunningService) {
  if (!in_child_mode("running"))
    GTEST_SKIP() << "Runs only inside the session of "
                    "CredentialSecretService.RoundTripThroughARunningService";
  auto store = make_platform_credential_store();
  // A reachable, unlocked service without the entry must answer Missing, not Failed; the two lead
  // to different handling further on.
  EXPECT_EQ(store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER).status,
            CredentialRead::Status::Missing);

  testing::TempDir dir;
  start_like_a_new_installation(dir.path() / "data");
  const std::string generated = export_passphrase();
  // The service took the passphrase, so the fallback file must not appear beside it.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / PASSPHRASE_FILE));
  const CredentialRead read = store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER);
  ASSERT_EQ(read.status, CredentialRead::Status::Found) << read.reason;
  EXPECT_EQ(read.value, generated);
  EXPECT_EQ(store->read(CREDENTIAL_SERVICE, "otro_usuario").status,
            CredentialRead::Status::Missing);
  // With no file and no environment variable, the same passphrase after a restart can only have
  // come from the service.
  kv::testing::restart_crypto();
  EXPECT_EQ(export_passphrase(), generated);

  // Writing again replaces the entry; UTF-8 text comes back intact.
  const std::string value = std::getenv(VALUE_ENV);
  // This has to stay the last write: the parent looks the entry up after the child ends and
  // expects this value, not the generated passphrase.
  const CredentialWrite write = store->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, value);
  ASSERT_TRUE(write.ok) << write.reason;
  EXPECT_EQ(store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER).value, value);
}

TEST(CredentialSecretServiceChild, WithALockedKeyring) {
  if (!in_child_mode("locked"))
    GTEST_SKIP()
        << "Runs only under CredentialSecretService.LockedKeyringCountsAsFailedReadAndWrite";
  auto store = make_platform_credential_store();
  const CredentialRead read = store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER);
  // A wrong Found prints the value it returned, which tells a readable entry from an empty one.
  EXPECT_EQ(read.status, CredentialRead::Status::Failed) << read.value;
  EXPECT_FALSE(store->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, "x").ok);

  // Nothing readable and nothing writable: the owner-only file takes it.
  testing::TempDir dir;
  start_like_a_new_installation(dir.path() / "data");
  const std::string generated = export_passphrase();
  // The text must match to the byte, so the file holds the passphrase alone, with no line end
  // added.
  EXPECT_EQ(file_text(dir.path() / "data" / PASSPHRASE_FILE), generated);
}

TEST(CredentialSecretServiceChild, WithoutAReachableService) {
  if (!in_child_mode("unreachable"))
    GTEST_SKIP()
        << "Runs only under CredentialSecretService.UnreachableBusCountsAsFailedReadAndWrite";
  auto store = make_platform_credential_store();
  const CredentialRead read = store->read(CREDENTIAL_SERVICE, CREDENTIAL_USER);
  EXPECT_EQ(read.status, CredentialRead::Status::Failed);
  // The reason is the only thing that tells a user why the store was passed over, so a failure
  // without one is not accepted.
  EXPECT_FALSE(read.reason.empty());
  EXPECT_FALSE(store->write(CREDENTIAL_SERVICE, CREDENTIAL_USER, "x").ok);

  testing::TempDir dir;
  start_like_a_new_installation(dir.path() / "data");
  const std::string generated = export_passphrase();
  const fs::path file = dir.path() / "data" / PASSPHRASE_FILE;
  EXPECT_EQ(file_text(file), generated);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kv::crypto
