#include "desktop_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>

#include "core/logging.h"

namespace kv::desktop {

namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view NAMES[] = {"TRACE", "DEBUG",    "INFO",  "WARNING",
                                                 "ERROR", "CRITICAL", "NOTSET"};
    const auto name = NAMES[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Set once by setup; never destroyed, so late threads may still log.
std::atomic<spdlog::logger*> g_log{nullptr};

}  // namespace

bool setup_desktop_log(const std::filesystem::path& log_dir) {
  if (g_log.load()) return true;
  try {
    std::filesystem::create_directories(log_dir);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / ERROR_LOG_NAME).string(), LOG_MAX_BYTES, LOG_ROTATED_FILES, false,
        owner_only_log_files());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %v");
    sink->set_formatter(std::move(formatter));
    // Not registered with spdlog: the server's logging must never reach it.
    auto* log = new spdlog::logger("kavorin.desktop", sink);
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
    g_log = log;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void log_msg(std::string_view message) {
  if (auto* log = g_log.load()) log->info(message);
}

}  // namespace kv::desktop
