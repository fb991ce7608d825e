#include "core/logging.h"

// Implementation notes.
//
// Every logger handed out has one sink: a process-wide distributing sink. The
// outputs (file, console) are the children of that sink, so attaching them in
// setup_logging() reaches the loggers created before it, and a logger taken
// before any setup writes nowhere. spdlog's default logger is replaced by the
// "root" logger, so stray spdlog::info() calls land in the same file, and
// every logger is also registered with spdlog, so spdlog::get(name) finds it.
// A logger, once made, is never dropped (the registry itself is never
// destroyed), which is what lets NamedLogger hand out a plain pointer.
//
// Levels work by name: a logger follows the nearest dotted prefix that has a
// level of its own, else the base level; the outputs keep the base level of
// the first configuration. Every record is flushed, so a line is in the file
// as soon as the call returns.
//
// The level name is printed by a custom flag: spdlog's own level names are
// fixed at compile time in the packaged library ("warning", not "WARNING").
//
// Log files are created owner-only by the sink's before-open event, so the
// file that a rotation opens anew is as closed as the first. Outside text is
// escaped by the caller (log_safe) rather than by the line format: a logged
// stack trace keeps its own lines.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"

namespace kv {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

constexpr const char* LINE_PATTERN = "%Y-%m-%d %H:%M:%S [%*] %n: %v";

std::string_view level_name(level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  // Lines end in a line feed on every system (spdlog's Windows default is
  // CR LF), so that one reader serves every copy of the log.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  f->add_flag<LevelNameFlag>('*').set_pattern(LINE_PATTERN);
  return f;
}

bool has_stdout() {
#ifdef _WIN32
  return _fileno(stdout) >= 0;
#else
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0;
#endif
}

class Registry {
 public:
  std::shared_ptr<spdlog::logger> get(std::string_view name) {
    std::lock_guard lock(mutex_);
    return get_locked(std::string(name));
  }

  fs::path setup(std::optional<fs::path> log_path, level_enum level, ConsoleOutput console) {
    const fs::path path = log_path ? *log_path : default_log_path();
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const bool with_console =
        console == ConsoleOutput::On || (console == ConsoleOutput::Auto && has_stdout());

    std::shared_ptr<spdlog::logger> log;
    {
      std::lock_guard lock(mutex_);
      base_level_ = level;
      refresh_levels_locked();
      if (configured_) return path;

      dist_->set_sinks({});
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
          path.string(), LOG_MAX_BYTES, LOG_ROTATED_FILES, false, owner_only_log_files());
      file->set_formatter(line_formatter());
      file->set_level(level);
      dist_->add_sink(file);
      if (with_console) {
        try {
          auto out = std::make_shared<spdlog::sinks::stdout_sink_st>();
          out->set_formatter(line_formatter());
          out->set_level(level);
          dist_->add_sink(out);
        } catch (const std::exception&) {
          // Logging to the file alone is enough.
        }
      }

      own_levels_[std::string(HTTP_ACCESS_LOGGER)] = spdlog::level::warn;
      own_levels_[std::string(SQL_LOGGER)] = spdlog::level::warn;
      own_levels_[std::string(SCHEDULER_LOGGER)] = spdlog::level::info;
      own_levels_[std::string(MIGRATION_LOGGER)] = spdlog::level::warn;
      own_levels_[std::string(MIGRATION_RUNTIME_LOGGER)] = spdlog::level::warn;
      refresh_levels_locked();

      spdlog::set_default_logger(get_locked("root"));
      configured_ = true;
      log = get_locked("kavorin.logging");
    }
    log->info("Logging configurado en {}", path.string());
    return path;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    dist_->set_sinks({});
    own_levels_.clear();
    base_level_ = spdlog::level::info;
    configured_ = false;
    refresh_levels_locked();
  }

 private:
  std::shared_ptr<spdlog::logger> get_locked(const std::string& name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(name, dist_);
    log->set_level(level_for_locked(name));
    log->flush_on(spdlog::level::trace);
    loggers_.emplace(name, log);
    try {
      spdlog::register_logger(log);  // so spdlog::get(name) finds it too
    } catch (const spdlog::spdlog_ex&) {
      // A logger of that name made elsewhere keeps its place in spdlog's registry.
    }
    return log;
  }

  level_enum level_for_locked(std::string_view name) const {
    while (true) {
      if (auto it = own_levels_.find(std::string(name)); it != own_levels_.end()) return it->second;
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos) return base_level_;
      name = name.substr(0, dot);
    }
  }

  void refresh_levels_locked() {
    for (auto& [name, log] : loggers_) log->set_level(level_for_locked(name));
  }

  // Guarded by mutex_ (dist_ itself is safe to use from any thread).
  std::mutex mutex_;
  const std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_ =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
  std::map<std::string, level_enum> own_levels_;
  level_enum base_level_ = spdlog::level::info;
  bool configured_ = false;
};

Registry& registry() {
  // Never destroyed: jobs still running at exit may log.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

fs::path default_log_dir() {
  if (const char* env = std::getenv("KAVORIN_LOG_DIR"); env && *env) return fs::path(env);
  return app_root();
}

fs::path default_log_path() { return default_log_dir() / LOG_FILE_NAME; }

spdlog::file_event_handlers owner_only_log_files() {
  spdlog::file_event_handlers events;
#ifdef _WIN32
  // FIXME: on Windows the log's folder carries the owner-only ACL; nothing is
  // done per file here.
#else
  events.before_open = [](const spdlog::filename_t& name) { make_owner_only_file(name); };
#endif
  return events;
}

std::string log_safe(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (size_t i = 0; i < outside.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(outside, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(outside[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", uint32_t(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", uint32_t(cp));
    } else {
      out.append(outside.substr(i, len));
    }
    i += len;
  }
  return out;
}

fs::path setup_logging(std::optional<fs::path> log_path, level_enum level, ConsoleOutput console) {
  return registry().setup(std::move(log_path), level, console);
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) { return registry().get(name); }

void reset_logging_for_test() { registry().reset(); }

}  // namespace kv
