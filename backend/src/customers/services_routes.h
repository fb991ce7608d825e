// The service catalogue routes: the body of a service and the JSON of the
// list; the work is in customers/services.h. Registration happens once
// before serving; handlers run on the server's worker threads, each in its
// request's own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_service_routes(http::Router& router);

}  // namespace kv::customers
