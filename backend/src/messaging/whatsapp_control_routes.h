// The routes with which the user interface sees and controls the WhatsApp
// link through the active provider: status, QR code, free sends, sending one
// queued notification or the whole queue (see whatsapp_control), unlinking,
// restarting, a fresh QR code, and the tail of the local service's log.
// Handlers run on the server's worker threads.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_whatsapp_routes(http::Router& router);

}  // namespace kv::messaging
