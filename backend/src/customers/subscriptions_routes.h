// The subscription routes, and the registration of the whole subscription
// feature: subscriptions, manual payments and the reminder configuration.
// Handlers are thin: they read the request, call the lifecycle functions and
// shape the answer. No state.
#pragma once

#include "http/router.h"

namespace kv::customers {

// Registers the subscription, payment and reminder-configuration routes.
void register_subscription_routes(http::Router& router);

}  // namespace kv::customers
