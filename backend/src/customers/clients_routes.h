// The client routes: the body of a client and the JSON of the list (with the
// subscription counters) and of one client; the work is in
// customers/clients.h. Registration happens once before serving; handlers run
// on the server's worker threads, each in its request's own session.
#pragma once

#include "customers/clients.h"
#include "http/router.h"

namespace kv::customers {

// The body of a created or changed client, with its trimming and length
// rules; the import reads each row through it too.
const http::BodySchema<ClientFields>& client_body();

void register_client_routes(http::Router& router);

}  // namespace kv::customers
