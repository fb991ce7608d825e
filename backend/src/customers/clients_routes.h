// The client routes: the body of a client and the JSON of the list (with the
// subscription counters) and of one client; the work is in
// customers/clients.h. Registration happens once before serving; handlers run
// on the server's worker threads, each in its request's own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_client_routes(http::Router& router);

}  // namespace kv::customers
