// The manual payment routes: the body of a recorded payment and the JSON of
// the list; the work is in customers/payments.h. Registration happens once
// before serving; handlers run on request threads, each in its own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_payment_routes(http::Router& router);

}  // namespace kv::customers
