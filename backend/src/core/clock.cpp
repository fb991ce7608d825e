#include "core/clock.h"

#include <algorithm>
#include <ctime>
#ifdef _WIN32
#include <windows.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#endif

#include <fmt/compile.h>
#include <fmt/format.h>

#include "core/text.h"

namespace kv {

namespace {

// The value of a short run of digits already checked with all_digits.
int to_int(std::string_view s) { return int(parse_digits(s).value_or(0)); }

}  // namespace

#ifdef _WIN32
// Windows: the C runtime ignores TZ and knows one year's rules at most, so
// the offset comes from the system's zone with its rules for each year
// (Chile's included). KAVORIN_TIME_ZONE may name another of the system's
// zones by its key ("Pacific SA Standard Time"): how tests choose a zone.
namespace {

// The zone chosen and its rules by year, as the system gives them.
struct ZoneChoice {
  std::mutex mutex;
  std::wstring name;  // the KAVORIN_TIME_ZONE the zone below was found for
  bool loaded = false;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  std::map<int, TIME_ZONE_INFORMATION> years;
};

// The rules of the chosen zone in force in a year.
std::optional<TIME_ZONE_INFORMATION> zone_rules(int year) {
  static ZoneChoice* const choice = new ZoneChoice;  // outlives every thread
  const wchar_t* env = _wgetenv(TIME_ZONE_ENV_WIDE);
  const std::wstring name = env ? env : L"";
  std::lock_guard lock(choice->mutex);
  if (!choice->loaded || choice->name != name) {
    DYNAMIC_TIME_ZONE_INFORMATION found{};
    bool matched = false;
    for (DWORD i = 0; !name.empty() && !matched; ++i) {
      if (EnumDynamicTimeZoneInformation(i, &found) != ERROR_SUCCESS) break;
      matched = name == found.TimeZoneKeyName;
    }
    if (!matched) GetDynamicTimeZoneInformation(&found);
    choice->zone = found;
    choice->name = name;
    choice->years.clear();
    choice->loaded = true;
  }
  if (auto it = choice->years.find(year); it != choice->years.end()) return it->second;
  TIME_ZONE_INFORMATION rules{};
  if (!GetTimeZoneInformationForYear(USHORT(year), &choice->zone, &rules)) return std::nullopt;
  return choice->years.emplace(year, rules).first->second;
}

SYSTEMTIME to_system_time(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  SYSTEMTIME st{};
  st.wYear = WORD(int(ymd.year()));
  st.wMonth = WORD(unsigned(ymd.month()));
  st.wDay = WORD(unsigned(ymd.day()));
  st.wDayOfWeek = WORD(std::chrono::weekday{day}.c_encoding());
  st.wHour = WORD(hms.hours().count());
  st.wMinute = WORD(hms.minutes().count());
  st.wSecond = WORD(hms.seconds().count());
  return st;
}

std::chrono::sys_seconds from_system_time(const SYSTEMTIME& st) {
  return std::chrono::sys_days{std::chrono::year{st.wYear} / st.wMonth / st.wDay} +
         std::chrono::hours{st.wHour} + std::chrono::minutes{st.wMinute} +
         std::chrono::seconds{st.wSecond};
}

}  // namespace

std::chrono::seconds system_utc_offset(Timestamp at) {
  const auto utc = std::chrono::floor<std::chrono::seconds>(at);
  const SYSTEMTIME utc_fields = to_system_time(utc);
  const auto rules = zone_rules(utc_fields.wYear);
  SYSTEMTIME local{};
  if (!rules || !SystemTimeToTzSpecificLocalTime(&*rules, &utc_fields, &local)) return {};
  return from_system_time(local) - utc;
}
#else
std::chrono::seconds system_utc_offset(Timestamp at) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::seconds{local.tm_gmtoff};
}
#endif

Timestamp SystemClock::now_utc() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::chrono::seconds SystemClock::utc_offset(Timestamp at) const { return system_utc_offset(at); }

Monotonic SystemClock::monotonic() const {
  return std::chrono::duration_cast<Monotonic>(std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<FakeClock> FakeClock::in_system_zone(Timestamp now) {
  // localtime_r need not reread TZ by itself; tzset makes the new zone take effect.
  tzset();  // the zone a test has just put in TZ
  return std::shared_ptr<FakeClock>(new FakeClock(now, SystemZone{}));
}

CoreState::CoreState() : clock_(std::make_shared<SystemClock>()) {}

// The reference holds only until another clock is installed, which drops CoreState's shared_ptr to
// this one.
const Clock& clock() { return *CoreState::current().clock_; }

Timestamp utcnow() { return clock().now_utc(); }

Timestamp to_local(Timestamp utc) { return utc + clock().utc_offset(utc); }

Timestamp local_now() { return to_local(utcnow()); }

// With an offset of -3 hours, 01:30 UTC is 22:30 of the day before, and that day is returned.
Date local_today() { return std::chrono::floor<std::chrono::days>(local_now()); }

// Tries the offsets in force on either side of the reading and, only when neither fits, halves
// down to the second at which the clock jumps.
Timestamp first_instant_at_or_after(const Clock& c, Timestamp local) {
  using std::chrono::hours;
  // Offsets change at most a few times a year: those a day before and a day
  // after cover every offset in force around `local`.
  const Timestamp as_utc = local;
  const auto off_before = c.utc_offset(as_utc - hours{30});
  const auto off_after = c.utc_offset(as_utc + hours{30});
  std::optional<Timestamp> best;
  for (const auto off : {off_before, off_after}) {
    const Timestamp u = local - off;
    // An offset counts only if it is in force at the instant it yields. When clocks go back from
    // -4 to -5 hours, a local 01:30 fits both 05:30 and 06:30 UTC, and the earlier is kept.
    if (c.utc_offset(u) == off && (!best || u < *best)) best = u;
  }
  if (best) return *best;
  // Skipped: the wall clock jumps over `local` at a change of offset. Before
  // it the wall clock reads less than `local`, from it on more; the change
  // falls on a whole second between the two readings.
  using std::chrono::seconds;
  // Going from -5 to -4 hours at 07:00 UTC, a local 02:30 is skipped: lo is 06:30, reading 01:30,
  // and hi is 07:30, reading 03:30. The loop keeps lo before the reading and hi at or past it, and
  // ends with hi at 07:00.
  Timestamp lo = std::chrono::floor<seconds>(local - std::max(off_before, off_after));
  Timestamp hi = std::chrono::ceil<seconds>(local - std::min(off_before, off_after));
  while (hi - lo > seconds{1}) {
    const Timestamp mid = lo + std::chrono::floor<seconds>((hi - lo) / 2);
    if (mid + c.utc_offset(mid) >= local)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

std::pair<Timestamp, Timestamp> local_day_utc_bounds(Date day) {
  const Clock& c = clock();
  // The end is the start of the next day, not 24 hours later, so adjoining days neither overlap
  // nor leave a gap when the offset changes.
  return {first_instant_at_or_after(c, Timestamp{day}),
          first_instant_at_or_after(c, Timestamp{day + std::chrono::days{1}})};
}

std::string format_db_timestamp(Timestamp t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - day};
  // Compiled formats: every timestamp of every list goes through here.
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}"),
                     int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_iso_timestamp(Timestamp t) {
  std::string s = format_db_timestamp(t);
  s[10] = 'T';
  // Index 19 is the dot and 20 the first fraction digit, so a zero fraction goes together with its
  // dot.
  if (s.compare(20, std::string::npos, "000000") == 0) s.resize(19);
  return s;
}

// After the seconds only a fraction is accepted, so a trailing Z or offset gives nullopt.
std::optional<Timestamp> parse_timestamp(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  auto date = parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  Timestamp t{*date};
  if (text.size() == 10) return t;
  if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
  std::string_view rest = text.substr(11);
  if (rest.size() < 5 || rest[2] != ':' || !all_digits(rest.substr(0, 2)) ||
      !all_digits(rest.substr(3, 2)))
    return std::nullopt;
  int h = to_int(rest.substr(0, 2)), mi = to_int(rest.substr(3, 2)), s = 0, micros = 0;
  rest.remove_prefix(5);
  if (!rest.empty()) {
    if (rest.size() < 3 || rest[0] != ':' || !all_digits(rest.substr(1, 2))) return std::nullopt;
    s = to_int(rest.substr(1, 2));
    rest.remove_prefix(3);
    if (!rest.empty()) {
      if (rest[0] != '.' || rest.size() < 2 || rest.size() > 7 || !all_digits(rest.substr(1)))
        return std::nullopt;
      std::string frac(rest.substr(1));
      // Padded on the right, as a fraction: ".5" becomes 500000 microseconds, ".05" 50000.
      frac.resize(6, '0');
      micros = to_int(frac);
    }
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return t + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} +
         std::chrono::microseconds{micros};
}

std::string db_to_iso(std::string_view stored) {
  if (stored.empty()) return "";
  auto t = parse_timestamp(stored);
  // Unreadable text goes out as stored instead of failing the answer.
  if (!t) return std::string(stored);
  return format_iso_timestamp(*t);
}

std::string format_date(Date d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}"), int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

std::string format_date_dmy(Date d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:02d}/{:02d}/{:04d}", unsigned(ymd.day()), unsigned(ymd.month()),
                     int(ymd.year()));
}

std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
      !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{to_int(text.substr(0, 4))},
                                        std::chrono::month{unsigned(to_int(text.substr(5, 2)))},
                                        std::chrono::day{unsigned(to_int(text.substr(8, 2)))}};
  // Without ok(), 2023-02-29 would convert to 1 March.
  if (!ymd.ok() || int(ymd.year()) < 1) return std::nullopt;
  return Date{ymd};
}

Timestamp make_timestamp(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
  return Timestamp{make_date(y, mo, d)} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + std::chrono::microseconds{micros};
}

// Does not check the day against the month: 30 February 2023 comes out as 2 March.
Date make_date(int y, unsigned mo, unsigned d) {
  return Date{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{mo},
                                          std::chrono::day{d}}};
}

}  // namespace kv
