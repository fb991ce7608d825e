// The dashboard: every figure of the start screen in one answer (head
// counts, this month's income and its change, recurring revenue and margin
// from the finance summary, a six-month trend, and the lists that need
// attention soon). Reads only, in the caller's session; keeps no state.
#pragma once

#include <optional>

#include "core/clock.h"
#include "http/errors.h"
#include "store/session.h"

namespace kv::insights {

// The change in percent from `previous` to `current`, to one decimal; null
// (nullopt) when both are 0 or less, 100.0 when only the previous one is.
std::optional<double> delta_pct(double previous, double current);

// The last `n` months up to the current one, oldest first: each point's
// `label` (jan … dec), `revenue` (income within the month) and `active`
// (subscriptions "active" or "expelled" that covered its last day).
http::Json trend_last_n_months(store::Session& db, int n);

http::Json dashboard(store::Session& db);

}  // namespace kv::insights
