/*
 * Keeps the counters of one sending batch behind a mutex and words them as JSON or as a Spanish
 * sentence. start() resets them and hands out a number; rows are then added and reported until
 * finish() is called with that number. snapshot() gives a copy with the time left worked out, so
 * the wording needs no lock.
 */
#include "messaging/batch_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

// Implementation notes.
// The estimate is the rows left times the mean time a handled row took so
// far, never less than the pace's pause: the sends' pauses dominate a batch,
// and a first estimate exists before any row is done.

namespace kv::messaging {

uint64_t BatchTracker::start(int64_t rows, double seconds_per_row) {
  std::lock_guard lock(mutex_);
  progress_ = BatchProgress{.running = true, .left = rows, .started_at = utcnow()};
  handled_ = 0;
  seconds_per_row_ = seconds_per_row;
  return ++number_;
}

void BatchTracker::add(int64_t rows) {
  std::lock_guard lock(mutex_);
  // Rows announced after the batch ended are ignored.
  if (progress_.running) progress_.left += rows;
}

void BatchTracker::row_done(RowOutcome outcome) {
  std::lock_guard lock(mutex_);
  if (!progress_.running) return;
  if (outcome == RowOutcome::Sent) ++progress_.sent;
  if (outcome == RowOutcome::Failed) ++progress_.failed;
  // Stays at zero when more rows are reported than were announced.
  progress_.left = std::max<int64_t>(0, progress_.left - 1);
  ++handled_;
}

void BatchTracker::finish(uint64_t number) {
  std::lock_guard lock(mutex_);
  // If batch 2 started before batch 1 reports its end, number_ is 2 and the late call changes
  // nothing.
  if (number != number_) return;
  progress_.running = false;
  progress_.left = 0;
}

BatchProgress BatchTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  BatchProgress out = progress_;
  if (!out.started_at) return out;
  if (!out.running) {
    out.eta_seconds = 0;
    return out;
  }
  double per_row = seconds_per_row_;
  if (handled_ > 0) {
    const double elapsed = std::chrono::duration<double>(utcnow() - *out.started_at).count();
    // At a pace of 4 s, 10 rows handled in 60 s give 6 s a row, so 20 left need 120 s.
    per_row = std::max(per_row, elapsed / double(handled_));
  }
  out.eta_seconds = int64_t(std::llround(per_row * double(out.left)));
  return out;
}

namespace {

// A count as Spanish readers write it: "12.002".
std::string count_text(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Works from the right so earlier positions stay valid: 1234567 becomes 1234.567, then
  // 1.234.567.
  for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(size_t(i), ".");
  return n < 0 ? "-" + digits : digits;
}

std::string duration_text(int64_t seconds) {
  if (seconds < 60) return "menos de un minuto";
  // Rounds to the nearest minute: 89 s gives 1, 90 s gives 2.
  const int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return fmt::format("unos {} min", minutes);
  return fmt::format("unas {} h {} min", minutes / 60, minutes % 60);
}

}  // namespace

Json batch_progress_json(const BatchProgress& p) {
  return Json{
      {"running", p.running},
      {"sent", p.sent},
      {"failed", p.failed},
      {"left", p.left},
      {"started_at", p.started_at ? Json(format_iso_timestamp(*p.started_at)) : Json(nullptr)},
      {"eta_seconds", or_null(p.eta_seconds)}};
}

std::string batch_running_message(const BatchProgress& p) {
  // The batch may have ended before the snapshot, so its counts are left out.
  if (!p.running)
    return "Ya hay un envío en curso. Lo que quede pendiente se envía cuando termine.";
  std::string text =
      fmt::format("Ya hay un envío en curso: {} enviados, {} con error y {} por enviar",
                  count_text(p.sent), count_text(p.failed), count_text(p.left));
  if (p.eta_seconds && p.left > 0) text += " (" + duration_text(*p.eta_seconds) + ")";
  return text + ". Lo que quede pendiente se envía cuando termine.";
}

}  // namespace kv::messaging
