// The client routes: list (with the subscription counters), read, create,
// change and soft-delete clients, with the WhatsApp check and the duplicate
// rules on the way in. Registration happens once before serving; handlers run
// on the server's worker threads, each in its request's own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_client_routes(http::Router& router);

}  // namespace kv::customers
