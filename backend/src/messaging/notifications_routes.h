// The routes of the notification queue: the list with its status filter,
// and marking one notification sent, dismissing, resending and restoring it,
// and marking every pending one sent. Handlers are thin; the status changes
// live in notification_queue.h.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_notification_routes(http::Router& router);

}  // namespace kv::messaging
