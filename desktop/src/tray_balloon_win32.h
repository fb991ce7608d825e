// The tray icon's balloon, which Windows shows as a toast of the program:
// the notifications' way out on Windows. Thread-safe.
#pragma once

#ifdef _WIN32

#include <string>

namespace kv::desktop {

// False when no tray icon runs or the shell refused the balloon.
bool show_tray_balloon(const std::string& title, const std::string& body, const std::string& link,
                       bool silent);

}  // namespace kv::desktop

#endif
