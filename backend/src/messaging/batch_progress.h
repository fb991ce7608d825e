// The progress of the sending batch that runs, or of the last one: how many
// of its rows were sent, failed and are left, when it started, and an
// estimate of the seconds it still needs. The auto-sender and the send-all
// route report into the one tracker of the installed MessagingState; any
// thread may read it. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace kv::messaging {

struct BatchProgress {
  bool running = false;
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t left = 0;  // rows not dealt with yet (skipped rows leave it too)
  std::optional<Timestamp> started_at;
  std::optional<int64_t> eta_seconds;  // null without a batch; 0 once it ended
};

enum class RowOutcome { Sent, Failed, Passed };

class BatchTracker {
 public:
  // A batch takes on `rows`; `seconds_per_row` is the least time a row takes
  // at its pace (its mean pause). Gives the batch's number for finish().
  uint64_t start(int64_t rows, double seconds_per_row);
  // The running batch takes on more rows.
  void add(int64_t rows);
  void row_done(RowOutcome outcome);
  // The batch `number` ended; a later batch's progress is left alone.
  void finish(uint64_t number);
  BatchProgress snapshot() const;

 private:
  mutable std::mutex mutex_;
  uint64_t number_ = 0;  // guarded by mutex_, as every member below
  BatchProgress progress_;
  int64_t handled_ = 0;
  double seconds_per_row_ = 0;
};

// The tracker of the installed MessagingState.
BatchTracker& batch_tracker();

// {"running", "sent", "failed", "left", "started_at" (ISO, or null),
// "eta_seconds" (or null)}.
Json batch_progress_json(const BatchProgress& progress);

// What the operator reads when a send-all finds this batch running: what it
// has done, what is left and about how long that takes.
std::string batch_running_message(const BatchProgress& progress);

}  // namespace kv::messaging
