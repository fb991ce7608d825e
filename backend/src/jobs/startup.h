// The server's start-up and shutdown: prepare the database, back it up,
// return interrupted deliveries to the queue, run the daily check once,
// register the seven recurring jobs, start the scheduler and, in the
// background, re-encrypt values that carry a salt of their own. The process has
// one scheduler, owned by jobs::Process; its operations are thread-safe.
#pragma once

#include <chrono>

#include "http/router.h"
#include "core/scheduler.h"
#include "store/session.h"

namespace kv::jobs {

// The scheduler of the installed jobs::Process (stopped until run_startup).
Scheduler& app_scheduler();

// Sets "sending" rows back to "pending" in one statement, logs the "[Init]"
// line when any changed; gives the number of rows. The caller commits.
int return_sending_to_pending(store::Session& db);

// The poll interval of payment links: at least one minute, 5 by default.
std::chrono::minutes payment_poll_interval(store::Session& db);

// The body of the "periodic_check" job: the daily check, then a checkpoint
// that empties the write-ahead log.
void periodic_check();

// Runs the start-up sequence on the given scheduler: prepare_startup, then
// finish_startup. Throws when preparing the database, recovering deliveries
// or registering the jobs fails; the backup and the daily check log their
// own failures.
void run_startup(Scheduler& scheduler);
// What comes before the port may listen: the database prepared, leftovers
// removed, a backup, "sending" rows back to "pending", the seven jobs
// registered (the scheduler still stopped). Throws like run_startup.
void prepare_startup(Scheduler& scheduler);
// The rest: the first daily check, then the scheduler and the background
// re-encryption start. Never throws.
void finish_startup(Scheduler& scheduler);

// Stops and joins the delivery threads, stops the scheduler and waits a
// bounded time for its runs still going.
void run_shutdown(Scheduler& scheduler);

// POST /api/scheduler/run.
void register_scheduler_routes(http::Router& router);

}  // namespace kv::jobs
