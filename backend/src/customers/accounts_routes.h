// The account routes: list, create, change and delete service accounts, and
// the list of upcoming account renewals. Registration happens once before
// serving; handlers run on the server's worker threads, each in its request's
// own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_account_routes(http::Router& router);

}  // namespace kv::customers
