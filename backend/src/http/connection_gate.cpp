#include "http/connection_gate.h"

// Implementation notes.
//
// httplib calls the virtual process_and_close_socket() on a worker for every
// accepted socket and would then keep that worker for the connection's whole
// life, waiting for its headers and for each next request. The override
// reads what the socket holds; a complete request head is served at once
// through httplib's own process_request() over ConnectionStream, which serves
// the bytes read ahead before reading the socket again. Anything short of a
// complete head goes to the gate and the worker returns. A client's next
// request mostly follows its answer within a moment, and the hop through the
// gate's thread costs more than the request itself on small routes, so the
// worker first waits HEAD_LINGER for the head, unless MAX_LINGERING_WORKERS
// workers already wait so: slow connections can hold only those few, and
// only that long each time.
//
// The gate's thread polls the waiting sockets and reads (not peeks) what
// arrives, so a socket with half a head in it does not stay readable and
// wake the poll again and again. It hands a complete head to the pool as a
// job owning the connection: a job dropped by a pool that is shutting down
// closes the connection when it is destroyed. The pool stops the gate before
// its own workers, and the gate lives inside the pool, so the gate's thread
// never outlives what it hands work to.
//
// A datagram socket connected to itself wakes the poll when a connection
// arrives or the gate stops; it is a socket on every system, where a pipe
// would not be.

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "http/worker_pool.h"

namespace kv::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef _WIN32
constexpr int SEND_FLAGS = 0;
int poll_sockets(pollfd* fds, size_t n, int timeout_ms) {
  return WSAPoll(fds, ULONG(n), timeout_ms);
}
void close_socket(socket_t s) { ::closesocket(s); }
void shutdown_both(socket_t s) { ::shutdown(s, SD_BOTH); }
void make_nonblocking(socket_t s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
int poll_sockets(pollfd* fds, size_t n, int timeout_ms) {
  return ::poll(fds, nfds_t(n), timeout_ms);
}
void close_socket(socket_t s) { ::close(s); }
void shutdown_both(socket_t s) { ::shutdown(s, SHUT_RDWR); }
void make_nonblocking(socket_t s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

// Waits up to `timeout` for the socket to be ready for `events`.
bool ready(socket_t sock, short events, milliseconds timeout) {
  pollfd p{};
  p.fd = sock;
  p.events = events;
  for (;;) {
    const int n = poll_sockets(&p, 1, int(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

milliseconds as_millis(time_t sec, time_t usec) {
  return milliseconds(int64_t(sec) * 1000 + int64_t(usec) / 1000);
}

void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// The stream httplib reads a request from and writes its answer to: the
// bytes the connection has read ahead first, then the socket, each read and
// write waiting at most its time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, milliseconds read_timeout, milliseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return c_.pos < c_.pending.size() || ready(c_.sock, POLLIN, read_timeout_);
  }
  bool is_writable() const override { return ready(c_.sock, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pos < c_.pending.size()) {
      const size_t n = std::min(size, c_.pending.size() - c_.pos);
      std::memcpy(ptr, c_.pending.data() + c_.pos, n);
      c_.pos += n;
      if (c_.pos == c_.pending.size()) {
        c_.pending.clear();
        c_.pos = 0;
      }
      return ssize_t(n);
    }
    if (!is_readable()) return -1;
    for (;;) {
      const auto n = ::recv(c_.sock, ptr, int(std::min<size_t>(size, INT32_MAX)), 0);
      if (n < 0 && errno == EINTR) continue;
      return ssize_t(n);
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const auto n = ::send(c_.sock, ptr, int(std::min<size_t>(size, INT32_MAX)), SEND_FLAGS);
      if (n < 0 && errno == EINTR) continue;
      return ssize_t(n);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(c_.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(c_.sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, ip, port);
  }
  socket_t socket() const override { return c_.sock; }

 private:
  Connection& c_;
  const milliseconds read_timeout_;
  const milliseconds write_timeout_;
};

// Answers a head that never ends (the connection then closes).
void refuse_too_large(const Connection& c) {
  static constexpr std::string_view BODY = "{\"detail\":\"Encabezados demasiado grandes\"}";
  const std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(BODY.size()) + "\r\nConnection: close\r\n\r\n" + std::string(BODY);
  if (ready(c.sock, POLLOUT, milliseconds(0)))
    (void)::send(c.sock, answer.data(), int(answer.size()), SEND_FLAGS);
  // What already arrived is read away, so that closing sends the peer an
  // end rather than a reset that could destroy the answer before it is read.
  char sink[16 * 1024];
  for (int i = 0; i < 64 && ready(c.sock, POLLIN, milliseconds(0)); ++i)
    if (::recv(c.sock, sink, int(sizeof sink), 0) <= 0) break;
}

socket_t self_connected_datagram_socket() {
  const socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  make_nonblocking(s);
  return s;
}

}  // namespace

// ---- Connection.

Connection::~Connection() {
  shutdown_both(sock);
  close_socket(sock);
}

bool Connection::read_available() {
  if (pos == pending.size()) {
    pending.clear();
    pos = 0;
  }
  char buf[16 * 1024];
  while (pending.size() - pos <= MAX_REQUEST_HEAD_BYTES && ready(sock, POLLIN, milliseconds(0))) {
    const auto n = ::recv(sock, buf, int(sizeof buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
    if (size_t(n) < sizeof buf) break;
  }
  return true;
}

HeadState request_head_state(std::string_view text) {
  size_t end = text.find('\n');  // of the request line
  while (end != std::string_view::npos) {
    const size_t start = end + 1;
    end = text.find('\n', start);
    if (end == start + 1 && text[start] == '\r') return HeadState::Complete;
  }
  return text.size() > MAX_REQUEST_HEAD_BYTES ? HeadState::TooLarge : HeadState::Partial;
}

// ---- ConnectionGate.

ConnectionGate::ConnectionGate(Serve serve, Timeouts timeouts)
    : serve_(std::move(serve)), timeouts_(timeouts), wake_(self_connected_datagram_socket()) {
  thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
  stop();
  if (wake_ != INVALID_SOCKET) close_socket(wake_);
}

void ConnectionGate::wait(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped: closed
    arriving_.push_back(std::move(connection));
  }
  wake();
}

void ConnectionGate::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void ConnectionGate::wake() {
  if (wake_ != INVALID_SOCKET) (void)::send(wake_, "w", 1, SEND_FLAGS);
}

bool ConnectionGate::still_waiting(Waiting& w, short revents, Clock::time_point now) {
  if (revents != 0) {
    if (!w.connection->read_available()) return false;
    switch (request_head_state(w.connection->unread())) {
      case HeadState::Complete:
        serve_(std::move(w.connection));
        return false;
      case HeadState::TooLarge:
        refuse_too_large(*w.connection);
        return false;
      case HeadState::Partial:
        if (!w.started && !w.connection->unread().empty()) {
          w.started = true;
          w.since = now;
        }
        break;
    }
  }
  const auto limit = w.started ? timeouts_.head : timeouts_.idle;
  return now - w.since < limit;
}

void ConnectionGate::run() {
  std::vector<Waiting> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      const auto now = Clock::now();
      for (auto& c : arriving_) {
        const bool started = !c->unread().empty();
        waiting.push_back({std::move(c), now, started});
      }
      arriving_.clear();
    }
    // The longest waiting make room past the bound.
    if (waiting.size() > MAX_WAITING_CONNECTIONS) {
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const Waiting& a, const Waiting& b) { return a.since < b.since; });
      waiting.erase(waiting.begin(),
                    waiting.begin() + ptrdiff_t(waiting.size() - MAX_WAITING_CONNECTIONS));
    }

    polled.assign(1, pollfd{});
    polled[0].fd = wake_;
    polled[0].events = POLLIN;
    auto next_deadline = Clock::now() + std::chrono::seconds(1);
    for (const auto& w : waiting) {
      pollfd p{};
      p.fd = w.connection->sock;
      p.events = POLLIN;
      polled.push_back(p);
      next_deadline =
          std::min(next_deadline, w.since + (w.started ? timeouts_.head : timeouts_.idle));
    }
    const auto wait_for = std::chrono::duration_cast<milliseconds>(next_deadline - Clock::now());
    if (poll_sockets(polled.data(), polled.size(),
                     int(std::max<int64_t>(wait_for.count(), 0)) + 1) < 0 &&
        errno != EINTR)
      std::this_thread::sleep_for(milliseconds(10));

    if (polled[0].revents != 0) {
      char drain[64];
      while (::recv(wake_, drain, int(sizeof drain), 0) > 0) {
      }
    }
    const auto now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (still_waiting(waiting[i], polled[i + 1].revents, now)) {
        if (kept != i) waiting[kept] = std::move(waiting[i]);
        ++kept;
      }
    }
    waiting.erase(waiting.begin() + ptrdiff_t(kept), waiting.end());
  }
  std::lock_guard lock(mutex_);
  arriving_.clear();
}

// ---- GatedServer.

// The worker pool with the gate in front of it; the gate stops first.
class GatedServer::Pool final : public WorkerPool {
 public:
  Pool(size_t initial, size_t max, ConnectionGate::Timeouts timeouts, GatedServer& server)
      : WorkerPool(initial, max),
        server_(server),
        gate_(
            [this, &server](std::shared_ptr<Connection> c) {
              enqueue([&server, c = std::move(c)]() mutable { server.serve(std::move(c)); });
            },
            timeouts) {}
  ~Pool() override {
    shutdown();
    server_.pool_ = nullptr;
  }

  void shutdown() override {
    gate_.stop();
    WorkerPool::shutdown();
  }
  ConnectionGate& gate() { return gate_; }

 private:
  GatedServer& server_;
  ConnectionGate gate_;
};

GatedServer::GatedServer(size_t initial_workers, size_t max_workers) {
  new_task_queue = [this, initial_workers, max_workers] {
    const ConnectionGate::Timeouts timeouts{as_millis(keep_alive_timeout_sec_, 0),
                                            as_millis(read_timeout_sec_, read_timeout_usec_)};
    auto* pool = new Pool(initial_workers, max_workers, timeouts, *this);
    pool_ = pool;
    return pool;
  };
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>(sock);
  const auto state = await_head(*connection);
  if (!state) return false;
  if (*state == HeadState::Complete)
    serve(std::move(connection));
  else
    set_aside(std::move(connection));
  return true;
}

std::optional<HeadState> GatedServer::await_head(Connection& c) {
  if (!c.read_available()) return std::nullopt;
  HeadState state = request_head_state(c.unread());
  if (state != HeadState::Partial) return state;
  if (lingering_.fetch_add(1) >= MAX_LINGERING_WORKERS) {
    lingering_.fetch_sub(1);
    return state;
  }
  const auto deadline = Clock::now() + HEAD_LINGER;
  bool open = true;
  while (state == HeadState::Partial) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !ready(c.sock, POLLIN, left)) break;
    if (!(open = c.read_available())) break;
    state = request_head_state(c.unread());
  }
  lingering_.fetch_sub(1);
  return open ? std::optional(state) : std::nullopt;
}

void GatedServer::set_aside(std::shared_ptr<Connection> connection) {
  if (request_head_state(connection->unread()) == HeadState::TooLarge)
    refuse_too_large(*connection);
  else if (Pool* pool = pool_.load())
    pool->gate().wait(std::move(connection));
}

void GatedServer::serve(std::shared_ptr<Connection> connection) {
  const milliseconds read_timeout = as_millis(read_timeout_sec_, read_timeout_usec_);
  const milliseconds write_timeout = as_millis(write_timeout_sec_, write_timeout_usec_);
  Connection& c = *connection;
  for (;;) {
    ConnectionStream stream(c, read_timeout, write_timeout);
    const bool last = c.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
    bool closed_by_request = false;
    const bool answered = process_request(stream, last, closed_by_request, nullptr);
    ++c.served;
    if (!answered || closed_by_request || last || svr_sock_ == INVALID_SOCKET) return;
    const auto next = await_head(c);
    if (!next) return;
    if (*next != HeadState::Complete) {
      set_aside(std::move(connection));
      return;
    }
  }
}

}  // namespace kv::http
