// The account routes: list, create, change and delete service accounts, and
// the list of upcoming account renewals, with the renewal row the dashboard
// shows too. Registration happens once before serving; handlers run on the
// server's worker threads, each in its request's own session.
#pragma once

#include "core/clock.h"
#include "customers/accounts.h"
#include "http/router.h"

namespace kv::customers {

void register_account_routes(http::Router& router);

// The renewal row of a loaded account: id, alias, service_name, service_icon,
// service_color, renewal_date, days_left (from `today`; negative once passed),
// monthly_cost, cost_cycle, monthly_revenue, margin, used_slots, max_slots.
// Without a renewal date, renewal_date and days_left are null.
http::Json renewal_entry(const LoadedAccount& account, Date today);

}  // namespace kv::customers
