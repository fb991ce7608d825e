// The service catalogue routes: list with subscription counts, create, change
// and remove services, refusing names that differ only in ASCII letter case.
// Registration happens once before serving; handlers run on the server's
// worker threads, each in its request's own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_service_routes(http::Router& router);

}  // namespace kv::customers
