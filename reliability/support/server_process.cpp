/*
 * Launches the server with fork and execve on a port picked beforehand, then polls it over HTTP
 * until it proves to be this child and not another process's server. pid_ carries the state: it is
 * positive from launch() until the child has been reaped, by stop() or by await_ready() when the
 * child exits on its own. start() joins launching and waiting and retries on a new port; launch()
 * followed by wait_ready() does the same in two steps, without retries.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::reliability {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the child can bind the port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("no free port");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::filesystem::path data_dir,
                             std::map<std::string, std::string> extra_env)
    : data_dir_(std::move(data_dir)), extra_env_(std::move(extra_env)) {
  // The process id makes the token differ between test processes running at once, which is what
  // lets await_ready() recognise a foreign server.
  token_ = "reliability-token-" + std::to_string(::getpid());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

// A free port is only free until someone binds it: another test process may
// take the same one between free_port() and the child's bind. Either the
// child loses the bind and exits saying so in its log, or the other process
// loses it and the health probe reaches a server that refuses this token. In
// both cases the start is tried again on another port.
bool ServerProcess::start(int wait_seconds) {
  // Each attempt has the full wait_seconds to itself, and launch() picks a new port each time.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!launch()) return false;
    switch (await_ready(wait_seconds)) {
      case Readiness::Ready:
        return true;
      case Readiness::Foreign:
        // The child may still be alive, and the next launch() overwrites pid_, so it has to be
        // ended and reaped first.
        stop(SIGKILL);
        continue;
      case Readiness::Exited:
        if (lost_the_port()) {
          // Forgets the discarded attempt, so that exit_status() does not report it after a later
          // success.
          exit_status_ = -1;
          continue;
        }
        return false;
      // The child is left running; stop() or the destructor ends it.
      case Readiness::TimedOut:
        return false;
    }
  }
  return false;
}

bool ServerProcess::lost_the_port() const {
  std::ifstream in(log_path(), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must match the server's own wording. The port is part of the text, so a line left in the log
  // by an attempt on another port does not count. A missing log reads as empty and gives false.
  return log.find("El puerto " + std::to_string(port_) + " de 127.0.0.1 está en uso") !=
         std::string::npos;
}

bool ServerProcess::launch() {
  port_ = free_port();
  // A map keeps one value per name, so later assignments replace inherited ones. extra_env_ comes
  // last and wins over all of them; port_ and token_ do not follow it, so a caller should not
  // override those two there.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Splits at the first '=' only: "A=b=c" becomes A with the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["KAVORIN_DATA_DIR"] = data_dir_.string();
  env["KAVORIN_PORT"] = std::to_string(port_);
  env["KAVORIN_TOKEN"] = token_;
  env["KAVORIN_PASSPHRASE"] = "reliability-passphrase";
  env["KAVORIN_LOG_DIR"] = log_path().parent_path().string();
  env.erase("KAVORIN_TEST");
  if (!env.count("KAVORIN_WA_SERVICE_URL")) env["KAVORIN_WA_SERVICE_URL"] = "http://127.0.0.1:1";
  for (const auto& [k, v] : extra_env_) env[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  // Filled only once flat is complete, because growing flat could move the strings these pointers
  // refer to. All of this happens before fork(), which leaves the child little to do but redirect
  // and exec.
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!output_.empty()) {
      // Opened in the child, so the parent's own output stays as it is. If it cannot be opened,
      // the child goes on writing to the inherited output.
      const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
    }
    char* argv[] = {const_cast<char*>(KAVORIN_SERVER_PATH), nullptr};
    ::execve(KAVORIN_SERVER_PATH, argv, envp.data());
    // Reached only when execve fails. _Exit skips the exit handlers and buffered output copied
    // from the parent; the parent sees an exit with code 127.
    std::_Exit(127);
  }
  pid_ = pid;
  return true;
}

bool ServerProcess::wait_ready(int wait_seconds) {
  return await_ready(wait_seconds) == Readiness::Ready;
}

ServerProcess::Readiness ServerProcess::await_ready(int wait_seconds) {
  if (pid_ <= 0) return Readiness::Exited;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  httplib::Client probe("127.0.0.1", port_);
  probe.set_connection_timeout(1, 0);
  probe.set_read_timeout(5, 0);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before each probe, so a child that died ends the wait at once. This call reaps it,
    // hence pid_ is cleared: a later stop() must not signal a number the system may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = status;
      return Readiness::Exited;
    }
    if (auto r = probe.Get("/api/health"); r && r->status == 200) {
      // The health probe needs no token; a request that does tells this
      // server from another one that took the port.
      auto own = probe.Get("/api/services", {{"X-Kavorin-Token", token_}});
      // Any status but 401 shows that the token was accepted. With no answer at all the loop tries
      // again.
      if (own && own->status != 401) return Readiness::Ready;
      if (own) return Readiness::Foreign;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Readiness::TimedOut;
}

// launch() passes this file's folder to the child as KAVORIN_LOG_DIR, so both sides agree; a value
// inherited from the test's own environment is replaced.
std::filesystem::path ServerProcess::log_path() const {
  const auto given = extra_env_.find("KAVORIN_LOG_DIR");
  const std::filesystem::path dir =
      given != extra_env_.end() ? std::filesystem::path(given->second) : data_dir_ / "logs";
  return dir / "kavorin.log";
}

// Blocks without a time limit until the child is gone, so the signal must be one that ends it.
// Without a child it returns -1, which makes a second call harmless.
int ServerProcess::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// Uses the port of the latest launch, so ask for it after start(): a retry there changes the port.
std::unique_ptr<httplib::Client> ServerProcess::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(60, 0);
  c->set_write_timeout(60, 0);
  c->set_default_headers({{"X-Kavorin-Token", token_}});
  return c;
}

}  // namespace kv::reliability
