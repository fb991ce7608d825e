// Messaging's process-wide state: the delivery threads and what they share
// (the batch lock, the stop flag, the pause between sends), the daily
// check's run lock, effects and time of its last run, and the native
// notifier the desktop program installs. jobs::Process owns it; the functions
// of notification_queue, daily_check and native_notify work on the installed
// instance. Its destruction stops the senders and joins every delivery
// thread, so none outlives it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/installed.h"

namespace kv::messaging {

enum class NotifySound { Default, Silent };

// Shows a toast (see messaging/native_notify.h); true when one was shown.
using NativeNotifier = std::function<bool(std::string_view title, std::string_view message,
                                          std::string_view link, NotifySound sound)>;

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

  // The platform's notifier, which notify_native calls; an empty one removes
  // it (defined in native_notify.cpp).
  void set_native_notifier(NativeNotifier notifier);
  std::shared_ptr<const NativeNotifier> native_notifier() const;

 private:
  std::unique_ptr<Deliveries> deliveries_;
  std::mutex daily_check_lock_;
  mutable std::mutex effects_mutex_;
  DailyCheckEffects effects_;  // guarded by effects_mutex_
  std::atomic<int64_t> last_run_{NEVER_RUN};
  mutable std::mutex notifier_mutex_;
  std::shared_ptr<const NativeNotifier> notifier_;  // guarded by notifier_mutex_
};

}  // namespace kv::messaging
