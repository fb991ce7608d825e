// The routes of the owner's alerts: GET /api/alerts (the kept alerts, newest
// first, each saying whether its condition still holds and whether it was
// dismissed) and POST /api/alerts/{aid}/dismiss. The work is in alerts.h.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_alert_routes(http::Router& router);

}  // namespace kv::messaging
