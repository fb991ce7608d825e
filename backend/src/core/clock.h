// The one seam for "now", "today" and the local time zone. Every timestamp the
// program stores comes from utcnow(); every "today" from local_today(). Tests
// install a FakeClock to fix both (core/testing.h). The clock belongs to the installed
// CoreState; it may be swapped only while no other thread reads it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/installed.h"

namespace kv {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;  // naive UTC
using Date = std::chrono::sys_days;                                  // calendar date

// Time elapsed on a clock that never steps back, from an arbitrary origin.
using Monotonic = std::chrono::microseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now_utc() const = 0;
  // Offset of local time from UTC at the given instant.
  virtual std::chrono::seconds utc_offset(Timestamp at) const = 0;
  // For measuring intervals: unaffected when the wall clock is set.
  virtual Monotonic monotonic() const = 0;
};

// The offset of the machine's time zone at an instant: on POSIX TZ's, else
// the system's; on Windows the system zone named by KAVORIN_TIME_ZONE (its
// key, such as "Pacific SA Standard Time"), else the system's own.
std::chrono::seconds system_utc_offset(Timestamp at);
#ifdef _WIN32
constexpr const char* TIME_ZONE_ENV = "KAVORIN_TIME_ZONE";
constexpr const wchar_t* TIME_ZONE_ENV_WIDE = L"KAVORIN_TIME_ZONE";
#endif

// The system clock and the machine's time zone.
class SystemClock final : public Clock {
 public:
  Timestamp now_utc() const override;
  std::chrono::seconds utc_offset(Timestamp at) const override;
  Monotonic monotonic() const override;
};

// A clock for tests: a settable instant, and either a fixed offset or the
// machine's time zone (so that a test can set TZ to a zone with daylight
// saving changes and move the instant across them). Its monotonic time moves
// with advance() and with set() forward; set_wall() steps the wall clock
// alone, as an operator setting the time does.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Timestamp now, std::chrono::minutes offset = std::chrono::minutes{0})
      : now_(now), offset_(offset) {}
  // The offsets of the machine's zone, as TZ gives it.
  static std::shared_ptr<FakeClock> in_system_zone(Timestamp now);

  Timestamp now_utc() const override { return now_; }
  std::chrono::seconds utc_offset(Timestamp at) const override {
    return offset_ ? *offset_ : system_utc_offset(at);
  }
  Monotonic monotonic() const override { return monotonic_; }
  void set(Timestamp now) {
    if (now > now_) monotonic_ += now - now_;
    now_ = now;
  }
  void advance(std::chrono::microseconds d) {
    now_ += d;
    monotonic_ += d;
  }
  void set_wall(Timestamp now) { now_ = now; }

 private:
  struct SystemZone {};
  FakeClock(Timestamp now, SystemZone) : now_(now) {}

  Timestamp now_;
  std::optional<std::chrono::seconds> offset_;  // nullopt: the machine's zone
  Monotonic monotonic_{0};
};

// The core layer's process-wide state: the clock now installed, the system
// clock until a test installs another, and the parts other core units keep
// here (part<T>() with a type of its own: the data directory of
// core/paths). jobs::Process owns it; clock() reads the installed
// instance's. Parts are thread-safe; the clock is swapped only while no
// other thread reads it.
class CoreState : public Installed<CoreState> {
 public:
  static constexpr const char* NAME = "CoreState";
  CoreState();

  template <class Part>
  Part& part() {
    return parts_.get<Part>();
  }

  // Reaches the members for the hooks of core/testing.h (core/testing.cpp).
  struct TestHooks;

 private:
  friend const Clock& clock();
  std::shared_ptr<Clock> clock_;
  StateParts parts_;
};

const Clock& clock();

Timestamp utcnow();
// The local calendar date now.
Date local_today();
// The local wall-clock time now, as a naive timestamp.
Timestamp local_now();
// Local wall-clock time of a UTC instant.
Timestamp to_local(Timestamp utc);
// The UTC instants [start, end) that a local calendar day covers: exactly
// those whose local date is that day (a day may last 23 or 25 hours and
// begin at 01:00).
std::pair<Timestamp, Timestamp> local_day_utc_bounds(Date day);
// The first UTC instant at which the local wall clock reads `local` or
// later: the first of the two instants of a local time that occurs twice,
// the end of the gap for a local time skipped by a change of offset.
Timestamp first_instant_at_or_after(const Clock& c, Timestamp local);

// "YYYY-MM-DD HH:MM:SS.ffffff": the stored form, fixed width.
std::string format_db_timestamp(Timestamp t);
// "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when the microseconds are non-zero.
std::string format_iso_timestamp(Timestamp t);
// Reads "YYYY-MM-DD[ T]HH:MM[:SS[.f{1,6}]]" (also a bare date, as midnight).
std::optional<Timestamp> parse_timestamp(std::string_view text);
// The stored form converted to its ISO answer form; "" stays "".
std::string db_to_iso(std::string_view stored);

std::string format_date(Date d);      // "YYYY-MM-DD"
std::string format_date_dmy(Date d);  // "DD/MM/YYYY"
// Strict "YYYY-MM-DD" of a real calendar day.
std::optional<Date> parse_date(std::string_view text);

// Builds an instant from fields, for tests and fixtures.
Timestamp make_timestamp(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                         int micros = 0);
Date make_date(int y, unsigned mo, unsigned d);

}  // namespace kv
