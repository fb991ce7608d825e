// The routes of the notification queue: the list with its status filter,
// and marking one notification sent, dismissing, resending and restoring it,
// and marking every pending one sent. Handlers are thin: the work is in
// notifications.h, the answers' JSON here.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_notification_routes(http::Router& router);

}  // namespace kv::messaging
