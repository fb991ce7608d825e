// The routes of an account's access: the credential update, the bulk resend
// of invite links and the invite-link pool. Registration happens once before
// serving; handlers run on the server's worker threads, each in its request's
// own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_account_access_routes(http::Router& router);

}  // namespace kv::customers
