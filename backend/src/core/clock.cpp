#include "core/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace kv {

namespace {

std::shared_ptr<Clock>& installed() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Timestamp SystemClock::now_utc() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::chrono::seconds SystemClock::utc_offset(Timestamp at) const {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::seconds{local.tm_gmtoff};
}

const Clock& clock() { return *installed(); }

void set_clock_for_test(std::shared_ptr<Clock> c) {
  installed() = c ? std::move(c) : std::make_shared<SystemClock>();
}

Timestamp utcnow() { return clock().now_utc(); }

Timestamp to_local(Timestamp utc) { return utc + clock().utc_offset(utc); }

Timestamp local_now() { return to_local(utcnow()); }

Date local_today() { return std::chrono::floor<std::chrono::days>(local_now()); }

std::pair<Timestamp, Timestamp> local_day_utc_bounds(Date day) {
  const Timestamp local_start{day};
  const Timestamp local_end{day + std::chrono::days{1}};
  // The offset at the day's start serves the whole day; a change of offset in
  // the middle of a day moves the end by at most the size of the change.
  const auto off_start = clock().utc_offset(local_start - clock().utc_offset(local_start));
  const auto off_end = clock().utc_offset(local_end - clock().utc_offset(local_end));
  return {local_start - off_start, local_end - off_end};
}

std::string format_db_timestamp(Timestamp t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_iso_timestamp(Timestamp t) {
  std::string s = format_db_timestamp(t);
  s[10] = 'T';
  if (s.substr(20) == "000000") s.resize(19);
  return s;
}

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
  if (!t) return std::string(stored);
  return format_iso_timestamp(*t);
}

std::string format_date(Date d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()),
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
  if (!ymd.ok() || int(ymd.year()) < 1) return std::nullopt;
  return Date{ymd};
}

Timestamp make_timestamp(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
  return Timestamp{make_date(y, mo, d)} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + std::chrono::microseconds{micros};
}

Date make_date(int y, unsigned mo, unsigned d) {
  return Date{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{mo},
                                          std::chrono::day{d}}};
}

}  // namespace kv
