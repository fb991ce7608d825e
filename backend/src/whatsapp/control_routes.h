// The routes with which the user interface sees and controls the WhatsApp
// link through the active provider: status, QR code, free sends, sending one
// queued notification or the whole queue, unlinking, restarting, a fresh QR
// code, and the tail of the local service's log. Handlers run on the
// server's worker threads; the send-all batch shares the auto-sender's lock.
#pragma once

#include <string_view>

#include "http/router.h"

namespace kv::whatsapp {

// The HTTP status of a provider failure: 503 for a transient one (an empty
// text, or one naming a missing service, a lost connection, a time-out, a
// 502 or 503 of a back end), 400 for anything else.
int classify_wa_error(std::string_view error);

void register_whatsapp_routes(http::Router& router);

}  // namespace kv::whatsapp
