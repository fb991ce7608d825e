// The activity log's routes: the list of entries, one page at a time with
// the filters of the other lists, newest first, and the retention setting.
// The entries are written by the changes themselves (store/activity_log.h).
// Registration happens once before serving; handlers run on request
// threads, each in its own session.
#pragma once

#include "http/router.h"

namespace kv::customers {

void register_activity_routes(http::Router& router);

}  // namespace kv::customers
