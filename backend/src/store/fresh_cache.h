// A value worked out from the database and given again while it still holds:
// while no write was committed since the work began (write_generation()) and
// its other inputs (the key: the local date, say) are the same. It can never
// give a value older than the last committed write. Thread-safe; callers that
// miss at the same moment each work it out (each is right), and the newest
// is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "store/engine.h"
#include "store/session.h"

namespace kv::store {

// The key of a value that depends on the data alone.
struct NoKey {
  bool operator==(const NoKey&) const = default;
};

template <class Key, class Value>
class FreshCache {
 public:
  // The value for `key`: the kept one when it was worked out under the
  // current write generation and an equal key, else compute(session) run
  // in a read session that begins only now, kept for later callers.
  template <class Fn>
  std::shared_ptr<const Value> get(const Key& key, Fn&& compute) {
    const uint64_t generation = write_generation();
    {
      std::lock_guard lock(mutex_);
      if (value_ && generation_ == generation && key_ == key) return value_;
    }
    std::shared_ptr<const Value> fresh;
    {
      Session db(SessionMode::Read);
      fresh = std::make_shared<const Value>(compute(db));
    }
    std::lock_guard lock(mutex_);
    if (!value_ || generation >= generation_) {
      value_ = fresh;
      generation_ = generation;
      key_ = key;
    }
    return fresh;
  }

  // The key of the kept value when a write was committed since it was worked
  // out: what a caller gives get() to have it ready before it is next asked
  // for. nullopt when nothing is kept or the kept value is fresh.
  std::optional<Key> stale_key() {
    const uint64_t generation = write_generation();
    std::lock_guard lock(mutex_);
    if (!value_ || generation_ == generation) return std::nullopt;
    return key_;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<const Value> value_;
  uint64_t generation_ = 0;
  Key key_{};
};

}  // namespace kv::store
