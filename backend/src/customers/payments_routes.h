// Manual payments: recording a payment by hand, listing payments and deleting
// a wrong one. A manual payment is a record only: it never touches the
// subscription's dates or status. Handlers run on request threads, each in
// its own session; the module keeps no state.
#pragma once

#include <optional>
#include <string_view>

#include "core/clock.h"
#include "http/router.h"

namespace kv::customers {

// Reads an operator-given paid_at: an ISO 8601 date (midnight) or date and
// time ("T" or a blank between), optionally ending in "Z" or a numeric
// offset, which is accepted and not applied: the wall-clock time is kept as
// written.
std::optional<Timestamp> parse_paid_at(std::string_view text);

void register_payment_routes(http::Router& router);

}  // namespace kv::customers
