/*
 * Replaces the clock held by the current CoreState, putting in a new SystemClock for null.
 */
#include "core/testing.h"

namespace kv {

struct CoreState::TestHooks {
  static std::shared_ptr<Clock>& clock(CoreState& s) { return s.clock_; }
};

void set_clock_for_test(std::shared_ptr<Clock> c) {
  CoreState::TestHooks::clock(CoreState::current()) =
      c ? std::move(c) : std::make_shared<SystemClock>();
}

}  // namespace kv
