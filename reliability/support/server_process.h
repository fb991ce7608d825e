// The real server as a child process, for the tests that kill it or load it
// from outside: started on a free loopback port with a data directory, a
// passphrase and a token of the caller's, waited for until it answers, ended
// with a signal of the caller's choice. Its log goes to the data directory. Not thread-safe; one
// owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>

namespace kv::reliability {

// A loopback port that was free a moment ago.
int free_port();

class ServerProcess {
 public:
  // extra_env is added to (or replaces in) the child's environment.
  ServerProcess(std::filesystem::path data_dir, std::map<std::string, std::string> extra_env = {});
  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits (at most `wait_seconds`) for it to answer,
  // /api/health with 200 and a request with its token with anything but 401;
  // false when it exited or never answered. A port taken by another process
  // meanwhile is replaced by another.
  bool start(int wait_seconds = 60);
  // Starts the server without waiting for it (for a kill during start-up).
  bool launch();
  // Waits for the server to answer after launch(), on the port launch() chose.
  bool wait_ready(int wait_seconds = 60);
  // Sends the signal and waits for the child; its exit status as waitpid gives it.
  int stop(int signal_number);
  bool running() const { return pid_ > 0; }
  // The exit status (as waitpid gives it) of a child that exited by itself
  // while it was waited for; -1 otherwise.
  int exit_status() const { return exit_status_; }
  // The child's standard output and error go to `file` (call before launch()).
  void capture_output(std::filesystem::path file) { output_ = std::move(file); }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The server's log: "logs/kavorin.log" in the data directory unless the
  // caller's environment gives KAVORIN_LOG_DIR.
  std::filesystem::path log_path() const;
  // A client with the token header and generous time-outs.
  std::unique_ptr<httplib::Client> client() const;

 private:
  enum class Readiness { Ready, Exited, Foreign, TimedOut };
  Readiness await_ready(int wait_seconds);
  // Whether the child that exited said in its log that its port was taken.
  bool lost_the_port() const;

  std::filesystem::path data_dir_;
  std::map<std::string, std::string> extra_env_;
  std::string token_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::filesystem::path output_;
};

}  // namespace kv::reliability
