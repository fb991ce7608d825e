// Puts a time zone in TZ for a scope (and back what was there before), so
// that a FakeClock::in_system_zone clock and the system clock follow it. On
// Windows, whose C runtime ignores TZ, the zone goes to KAVORIN_TIME_ZONE as
// the system's key for it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/paths.h"

namespace kv::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv(variable())) saved_ = old;
    set(zone_value(zone));
  }
  ~ScopedTimeZone() {
    if (saved_)
      set(*saved_);
    else
      unset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
#ifdef _WIN32
  static const char* variable() { return TIME_ZONE_ENV; }
  // The zones the tests use, by the key Windows files them under.
  static std::string zone_value(const std::string& zone) {
    if (zone == "America/Santiago") return "Pacific SA Standard Time";
    if (zone == "UTC") return "UTC";
    throw std::invalid_argument("no Windows key known for the zone " + zone);
  }
  static void set(const std::string& value) { _putenv_s(variable(), value.c_str()); }
  static void unset() { _putenv_s(variable(), ""); }
#else
  static const char* variable() { return "TZ"; }
  static std::string zone_value(const std::string& zone) { return zone; }
  static void set(const std::string& value) {
    kv::set_env(variable(), value.c_str());
    tzset();
  }
  static void unset() {
    kv::unset_env(variable());
    tzset();
  }
#endif

  std::optional<std::string> saved_;
};

}  // namespace kv::testing
