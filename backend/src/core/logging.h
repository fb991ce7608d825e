// The server's log: named loggers that all write to one set of outputs, the
// rotating "kavorin.log" file and, when there is one, standard output. A
// logger may be taken before logging is configured; it writes nothing until
// setup_logging() attaches the outputs, and then writes through them. All
// functions are thread-safe.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// The folder of the logs: KAVORIN_LOG_DIR when set, else beside the
// executable when installed, the root of the source tree when running from one.
std::filesystem::path default_log_dir();
// The name of the log file, as the owner is told to look for it.
inline constexpr const char* LOG_FILE_NAME = "kavorin.log";
// default_log_dir() / LOG_FILE_NAME.
std::filesystem::path default_log_path();

// File events for a rotating log that create each file (the first and every
// one after a rotation) readable and writable by its owner only before it is
// opened: the log names clients and payments.
spdlog::file_event_handlers owner_only_log_files();

// Text from outside the process (a request's path, a webhook's ids, a remote
// party's error text) made fit for one log line: control characters (C0, DEL,
// C1, U+2028 and U+2029) become escapes ("\n", "\r", "\t", "\x1b",
// "\u2028") and bytes that are not UTF-8 "\xHH", so outside text can never
// start a line of its own. Everything else is kept as it came.
std::string log_safe(std::string_view outside);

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

// How a unit logs: it names its logger once, at namespace scope,
//   constexpr NamedLogger LOG{"kavorin.backup"};
// and writes through it (LOG->info(...)). Nothing is built before main or
// destroyed at exit (jobs still running then may log): each use finds the
// logger of that name, which lives as long as the process.
class NamedLogger {
 public:
  constexpr explicit NamedLogger(std::string_view name) : name_(name) {}
  spdlog::logger* operator->() const { return logger(name_).get(); }
  spdlog::logger& operator*() const { return *logger(name_); }

 private:
  std::string_view name_;
};

}  // namespace kv
