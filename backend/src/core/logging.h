// The server's log: named loggers that all write to one set of outputs, the
// rotating "kavorin.log" file and, when there is one, standard output. A
// logger may be taken before logging is configured; it writes nothing until
// setup_logging() attaches the outputs, and then writes through them. All
// functions are thread-safe.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace kv {

// Names of the loggers of the platform components, whose levels setup_logging()
// fixes; the components log under these names.
inline constexpr std::string_view HTTP_ACCESS_LOGGER = "kavorin.http.access";
inline constexpr std::string_view SQL_LOGGER = "kavorin.store.sql";
inline constexpr std::string_view SCHEDULER_LOGGER = "kavorin.scheduler";
inline constexpr std::string_view MIGRATION_LOGGER = "kavorin.migrations";
inline constexpr std::string_view MIGRATION_RUNTIME_LOGGER = "kavorin.migrations.runtime";

inline constexpr std::size_t LOG_MAX_BYTES = 5'000'000;
inline constexpr std::size_t LOG_ROTATED_FILES = 5;

enum class ConsoleOutput {
  Auto,  // on when the process has a standard output backed by a file descriptor
  On,
  Off,
};

// "kavorin.log" beside the executable when installed, at the root of the
// source tree when running from one.
std::filesystem::path default_log_path();

// Configures the outputs once per process and gives the log file's path (its
// directory is created when missing). A later call only changes the base
// level of the loggers that have no level of their own. Throws when the log
// file cannot be opened.
std::filesystem::path setup_logging(std::optional<std::filesystem::path> log_path = std::nullopt,
                                    spdlog::level::level_enum level = spdlog::level::info,
                                    ConsoleOutput console = ConsoleOutput::Auto);

// The logger of that name, sharing the configured outputs. Its level is that
// of the nearest dotted prefix with a level of its own ("kavorin.http" for
// "kavorin.http.access.x"), else the base level. Always the same object for a
// name, so callers may keep it.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Detaches the outputs (closing the file) and forgets the configuration, so a
// test can configure logging again.
void reset_logging_for_test();

}  // namespace kv
