// The two routes that answer the WhatsApp Cloud API's webhook: the
// verification handshake, and the event receiver, which checks the
// signature over the raw body, logs delivery statuses and incoming messages,
// and records each status with the notification whose message it concerns.
// Exempt from the session token; handlers run on the server's worker threads.
#pragma once

#include "http/router.h"

namespace kv::whatsapp {

void register_whatsapp_webhook_routes(http::Router& router);

}  // namespace kv::whatsapp
