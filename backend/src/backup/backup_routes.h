// The routes of the automatic database copies: make one now, list them.
#pragma once

#include "http/router.h"

namespace kv::backup {

void register_backup_routes(http::Router& router);

}  // namespace kv::backup
