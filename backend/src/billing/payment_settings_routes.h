// The payment settings: the Mercado Pago access token (shown masked only),
// the currency of new links, the poll interval of pending links and the
// bank-transfer details; GET/PUT /api/settings/payment and the token test.
// Changing the interval reschedules the "payment_poll" job of the scheduler
// given at registration. Registration happens once before serving; handlers
// run on the server's worker threads, each in its request's own session.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"
#include "core/scheduler.h"

namespace kv::billing {

inline constexpr const char* CLEAR_TOKEN = "__clear__";
inline constexpr int64_t DEFAULT_POLL_MINUTES = 5;

// "" for "", one "•" per character up to 12 characters, else the first 8,
// "…" and the last 4.
std::string mask_token(std::string_view token);

void register_payment_settings_routes(http::Router& router, Scheduler& scheduler);

}  // namespace kv::billing
