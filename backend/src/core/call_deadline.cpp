#include "core/call_deadline.h"

// Implementation notes.
// One watcher thread holds every pending deadline in time order and sleeps
// until the earliest. A deadline that passes stops its client under the
// watcher's mutex; finish() takes the same mutex to remove its entry, so
// after finish() the watcher never reaches a client again. An answer that
// arrives first costs the caller two short locked steps and no thread. The
// watcher lives as long as the process (it is never destroyed, so a call made
// while static objects are torn down at exit still finds it); it only ever
// holds the deadlines of calls under way.

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kv {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class DeadlineWatcher {
 public:
  uint64_t watch(httplib::Client& client, SteadyTime at) {
    std::lock_guard lock(mutex_);
    if (!thread_started_) {
      std::thread([this] { run(); }).detach();
      thread_started_ = true;
    }
    const uint64_t id = ++last_id_;
    const auto it = by_time_.emplace(at, Entry{id, &client});
    by_id_.emplace(id, it);
    if (it == by_time_.begin()) changed_.notify_one();
    return id;
  }

  // True when the deadline had passed and stopped the client.
  bool unwatch(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return expired_.erase(id) > 0;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return false;
  }

 private:
  struct Entry {
    uint64_t id;
    httplib::Client* client;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (by_time_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const SteadyTime next = by_time_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        changed_.wait_until(lock, next);
        continue;
      }
      const Entry e = by_time_.begin()->second;
      by_time_.erase(by_time_.begin());
      by_id_.erase(e.id);
      expired_.insert(e.id);
      e.client->stop();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool thread_started_ = false;
  uint64_t last_id_ = 0;
  std::multimap<SteadyTime, Entry> by_time_;
  std::unordered_map<uint64_t, std::multimap<SteadyTime, Entry>::iterator> by_id_;
  std::unordered_set<uint64_t> expired_;  // passed, not yet finished
};

DeadlineWatcher& watcher() {
  static DeadlineWatcher* w = new DeadlineWatcher;  // never destroyed, see above
  return *w;
}

}  // namespace

CallDeadline::CallDeadline(httplib::Client& client, std::chrono::milliseconds limit)
    : id_(watcher().watch(client, std::chrono::steady_clock::now() + limit)) {}

bool CallDeadline::finish() {
  if (id_ != 0) {
    expired_ = watcher().unwatch(id_);
    id_ = 0;
  }
  return expired_;
}

}  // namespace kv
