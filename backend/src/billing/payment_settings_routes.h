// The payment settings routes: GET/PUT /api/settings/payment and the token
// test (the work is in payment_settings.h). Changing the interval
// reschedules the "payment_poll" job of the scheduler given at registration.
// Registration happens once before serving; handlers run on the server's
// worker threads, each in its request's own session.
#pragma once

#include "http/router.h"
#include "core/scheduler.h"

namespace kv::billing {

void register_payment_settings_routes(http::Router& router, Scheduler& scheduler);

}  // namespace kv::billing
