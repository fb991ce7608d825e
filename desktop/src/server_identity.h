// Whether the HTTP server on a loopback port is this program: before the
// window shows the page of 127.0.0.1:<port>, the launcher asks the port the
// questions only this process answers so (its health probe, its session
// route, and its token check with this process's session token). Blocking,
// a few short loopback calls; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kv::desktop {

// Nullopt when the port answers as this program; otherwise, in Spanish, what
// it answered instead (for the log and the message to the user).
std::optional<std::string> foreign_server(int port, const std::string& token);

}  // namespace kv::desktop
