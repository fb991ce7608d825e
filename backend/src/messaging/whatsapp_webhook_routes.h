// The two routes that answer the WhatsApp Cloud API's webhook: the
// verification handshake, and the event receiver (see whatsapp_webhook).
// Exempt from the session token; handlers run on the server's worker threads.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_whatsapp_webhook_routes(http::Router& router);

}  // namespace kv::messaging
