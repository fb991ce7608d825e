// Messaging's process-wide state: the delivery threads and what they share
// (the batch lock, the stop flag, the pause between sends) and the daily
// check's run lock, effects and time of its last run. jobs::Process owns it; the functions of
// notification_queue and daily_check work on the installed instance. Its
// destruction stops the senders and joins every delivery thread, so none
// outlives it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/installed.h"

namespace kv::messaging {

// What a run of the daily check does outside the database, replaceable by
// tests. An empty member keeps the real behaviour.
struct DailyCheckEffects {
  std::function<bool(std::string_view title, std::string_view message)> notify;
  std::function<void(int delay_seconds)> fire_auto_sender;
};

class MessagingState : public Installed<MessagingState> {
 public:
  static constexpr const char* NAME = "messaging::MessagingState";
  struct Deliveries;  // notification_queue.cpp

  MessagingState();
  // stop_deliveries(), then the state goes.
  ~MessagingState();

  Deliveries& deliveries() { return *deliveries_; }

  // Taken with try_lock by a run of the daily check.
  std::mutex& daily_check_lock() { return daily_check_lock_; }
  DailyCheckEffects daily_check_effects() const;
  void set_daily_check_effects(DailyCheckEffects effects);
  // Microseconds since the epoch of the end of the daily check's last run.
  static constexpr int64_t NEVER_RUN = INT64_MIN;
  std::atomic<int64_t>& last_daily_check_run() { return last_run_; }

 private:
  std::unique_ptr<Deliveries> deliveries_;
  std::mutex daily_check_lock_;
  mutable std::mutex effects_mutex_;
  DailyCheckEffects effects_;  // guarded by effects_mutex_
  std::atomic<int64_t> last_run_{NEVER_RUN};
};

}  // namespace kv::messaging
