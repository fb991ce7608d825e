// Wiring of every feature's routes onto the API router: the one list that the
// server, the desktop launcher and the tests share.
#pragma once

#include "http/router.h"

namespace kv {

void register_feature_routes(http::Router& router);

}  // namespace kv
