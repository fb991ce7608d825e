// The launcher's own log, "kavorin_error.log" in the log directory: rotated
// at 5,000,000 bytes with 5 old files, one line per message ("time [LEVEL]
// message", local time). Its logger "kavorin.desktop" writes only there,
// never to the server's log. Before setup, or when the file could not be
// opened, messages are dropped. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace kv::desktop {

inline constexpr const char* ERROR_LOG_NAME = "kavorin_error.log";

// Opens the log in `log_dir` (created when missing); false when it cannot.
bool setup_desktop_log(const std::filesystem::path& log_dir);

// Writes one info line.
void log_msg(std::string_view message);

template <typename... Args>
void log_msg(fmt::format_string<Args...> format, Args&&... args) {
  log_msg(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace kv::desktop
