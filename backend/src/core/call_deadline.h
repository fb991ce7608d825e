// A total deadline for one call of an httplib client. The client's own
// time-outs are per read, so a peer that trickles a byte at a time keeps a
// call alive far past them; a CallDeadline stops the client once the
// deadline passes. One per call, on the calling thread; the client must not
// be reused for another call after it was stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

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
  CallDeadline(httplib::Client& client, std::chrono::milliseconds limit)
      : watch_([this, &client, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            client.stop();
          }
        }) {}
  ~CallDeadline() { finish(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Ends the watch; true when the deadline had passed (the client is stopped).
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    if (watch_.joinable()) watch_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;     // guarded by mutex_
  bool expired_ = false;  // written by the watch before it ends, read after the join
  std::thread watch_;
};

}  // namespace kv
