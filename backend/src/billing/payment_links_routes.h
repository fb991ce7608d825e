// The routes of payment links and of what is sent with them: a link for a
// subscription, the payment request, the access delivery, a subscription's
// links, and the payment webhook (exempt from the session token; the gateway
// authenticates it). Registration happens once before serving; handlers run
// on the server's worker threads, each in its request's own session.
#pragma once

#include "http/router.h"

namespace kv::billing {

void register_payment_link_routes(http::Router& router);

}  // namespace kv::billing
