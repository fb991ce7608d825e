// A total deadline for one call of an httplib client. The client's own
// time-outs are per read, so a peer that trickles a byte at a time keeps a
// call alive far past them; a CallDeadline stops the client once the
// deadline passes. One per call, on the calling thread; the client must not
// be reused for another call after it was stopped. Every deadline of the
// process is watched by one shared thread, started at the first call.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>

namespace kv {

// The same per-step time-out for connecting, reading and writing: what every
// outbound client sets before a call (httplib::Client or ClientImpl).
template <class Client>
void set_timeouts(Client& client, std::chrono::milliseconds t) {
  client.set_connection_timeout(t);
  client.set_read_timeout(t);
  client.set_write_timeout(t);
}

class CallDeadline {
 public:
  CallDeadline(httplib::Client& client, std::chrono::milliseconds limit);
  ~CallDeadline() { finish(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Ends the watch; true when the deadline had passed (the client is
  // stopped). Once it returns the watcher no longer touches the client.
  bool finish();

 private:
  uint64_t id_ = 0;  // 0 once finished
  bool expired_ = false;
};

}  // namespace kv
