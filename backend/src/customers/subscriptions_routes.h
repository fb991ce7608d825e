// The subscription routes, and the registration of the whole subscription
// feature: subscriptions, manual payments and the reminder configuration.
// Handlers are thin: they read the request, call the lifecycle functions and
// shape the answer. No state.
#pragma once

#include "customers/subscriptions.h"
#include "http/router.h"

namespace kv::customers {

// The body of a created or changed subscription, with its rules; the import
// reads each row through it too.
const http::BodySchema<SubscriptionInput>& subscription_body();

// Registers the subscription, payment and reminder-configuration routes.
void register_subscription_routes(http::Router& router);

}  // namespace kv::customers
