// A connection of the API server holds a worker thread only while it has a
// request to serve. One that has not sent its whole request head yet (the
// request line and the headers), fresh or kept alive between two requests,
// waits at the gate: one thread polls every waiting socket, reads what
// arrives and hands the connection to the worker pool once its head is
// complete. A connection silent past the keep-alive time-out, or whose head
// takes longer than the read time-out, is closed. Slow or idle connections,
// however many, so never keep a ready request waiting for a worker.
// GatedServer is the httplib server that serves its connections this way;
// ConnectionGate is thread-safe.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::http {

// The most bytes a request head may take; a longer one is answered 431.
inline constexpr size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;
// The most connections that wait at the gate; past it the longest waiting is closed.
inline constexpr size_t MAX_WAITING_CONNECTIONS = 768;
// How long a worker waits for a head on its connection before the gate takes
// it, and how many workers may wait so at once.
inline constexpr std::chrono::milliseconds HEAD_LINGER{20};
inline constexpr int MAX_LINGERING_WORKERS = 32;

// An accepted connection and what was read from it but not consumed yet.
// Closes its socket when destroyed.
struct Connection {
  explicit Connection(socket_t s) : sock(s) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what has arrived, without waiting; false once the peer has closed
  // or the socket failed.
  bool read_available();
  std::string_view unread() const { return std::string_view(pending).substr(pos); }

  const socket_t sock;
  std::string pending;  // bytes read; those from `pos` on are not consumed
  size_t pos = 0;
  size_t served = 0;  // requests answered on it
};

enum class HeadState {
  Complete,  // a request line and its headers up to the blank line
  Partial,
  TooLarge,  // past MAX_REQUEST_HEAD_BYTES without its end
};
// Where the request head that starts the text stands, read as httplib reads
// it: the request line, then lines up to one that is only "\r\n".
HeadState request_head_state(std::string_view text);

class ConnectionGate {
 public:
  // Runs a connection whose head is complete (on a worker; may be dropped,
  // which closes it).
  using Serve = std::function<void(std::shared_ptr<Connection>)>;
  struct Timeouts {
    std::chrono::milliseconds idle;  // no byte of the next request yet
    std::chrono::milliseconds head;  // from its first byte to the end of its head
  };

  ConnectionGate(Serve serve, Timeouts timeouts);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a connection whose next request head is not complete yet. After
  // stop() the connection is closed at once.
  void wait(std::shared_ptr<Connection> connection);
  // Closes every waiting connection and ends the thread.
  void stop();

 private:
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
    bool started = false;  // some of its head has arrived
  };
  void run();
  void wake();
  // One pass over the waiting connections after a poll; false to drop it.
  bool still_waiting(Waiting& w, short revents, std::chrono::steady_clock::time_point now);

  // Constant after construction.
  const Serve serve_;
  const Timeouts timeouts_;
  socket_t wake_ = INVALID_SOCKET;  // a loopback datagram socket connected to itself

  // Guarded by mutex_.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> arriving_;
  bool stopping_ = false;

  std::thread thread_;  // owns the waiting list
};

// httplib's server, each connection served through a ConnectionGate in front
// of a WorkerPool that grows from `initial_workers` to `max_workers`.
class GatedServer : public httplib::Server {
 public:
  GatedServer(size_t initial_workers, size_t max_workers);

 private:
  class Pool;
  bool process_and_close_socket(socket_t sock) override;
  // Serves the requests of a connection whose head is complete, on a worker,
  // until it must wait or close.
  void serve(std::shared_ptr<Connection> connection);
  // Reads the next head, waiting HEAD_LINGER at most (not at all when
  // MAX_LINGERING_WORKERS already wait); nullopt once the peer has closed.
  std::optional<HeadState> await_head(Connection& c);
  // Sends a connection whose head is not complete to the gate (or answers
  // 431 and closes it when the head is too large).
  void set_aside(std::shared_ptr<Connection> connection);

  std::atomic<Pool*> pool_{nullptr};  // while listening
  std::atomic<int> lingering_{0};     // workers in await_head's wait
};

}  // namespace kv::http
