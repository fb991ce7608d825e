// Where the features meet the frame: every feature's routes and the health
// probe's parts on the API router (the one list that the server, the desktop
// launcher and the tests share), and the session token handed to the
// providers that send it.
#pragma once

#include <string>

#include "http/router.h"

namespace kv {

void register_feature_routes(http::Router& router);

// Hands the web provider the server's session token, which the local
// WhatsApp service expects. Once per process owner, before the first
// delivery; thread-safe.
void hand_session_token_to_providers(std::string token);

}  // namespace kv
