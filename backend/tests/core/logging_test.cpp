#include "core/logging.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <spdlog/spdlog.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logging_for_test(); }
  fs::path log_path() const { return dir_.path() / "logs" / "nested" / "kavorin.log"; }
  std::string log_text() const { return read_all(log_path()); }

  testing::TempDir dir_;
};

TEST_F(LoggingTest, SetupTwiceKeepsOneFileOutput) {
  EXPECT_EQ(setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off), log_path());
  const fs::path other = dir_.path() / "other" / "kavorin.log";
  EXPECT_EQ(setup_logging(other, spdlog::level::info, ConsoleOutput::Off), other);

  logger("kavorin.test")->info("una sola vez");
  const std::string text = log_text();
  EXPECT_EQ(count_of(text, "una sola vez"), 1) << text;
  EXPECT_EQ(count_of(text, "Logging configurado en " + log_path().string()), 1) << text;
  EXPECT_FALSE(fs::exists(other));  // the second call attached nothing
}

TEST_F(LoggingTest, LineHoldsLocalTimeLevelLoggerNameAndMessage) {
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  const std::string before = local_stamp();
  logger("kavorin.backup")->warn("Backup omitido: DB no existe en /x ✅ ñandú");
  const std::string after = local_stamp();

  const std::string text = log_text();
  const std::regex line(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \[WARNING\] kavorin\.backup: Backup omitido: DB no existe en /x ✅ ñandú\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  // The configuration line comes first, from the logging unit itself.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\S+ \S+ \[INFO\] kavorin\.logging: Logging configurado en )")))
      << text;
}

TEST_F(LoggingTest, LevelNamesAreSpelledOut) {
  setup_logging(log_path(), spdlog::level::debug, ConsoleOutput::Off);
  const struct {
    spdlog::level::level_enum level;
    const char* name;
  } cases[] = {{spdlog::level::debug, "DEBUG"},
               {spdlog::level::info, "INFO"},
               {spdlog::level::warn, "WARNING"},
               {spdlog::level::err, "ERROR"}};
  for (const auto& c : cases) logger("kavorin.levels")->log(c.level, "mensaje {}", c.name);
  const std::string text = log_text();
  for (const auto& c : cases)
    EXPECT_NE(text.find(fmt::format("[{}] kavorin.levels: mensaje {}\n", c.name, c.name)),
              std::string::npos)
        << c.name << "\n"
        << text;
}

TEST_F(LoggingTest, ComponentLoggersKeepTheirOwnLevels) {
  setup_logging(log_path(), spdlog::level::debug, ConsoleOutput::Off);
  const struct {
    std::string logger;
    spdlog::level::level_enum level;
    bool written;
  } cases[] = {
      {std::string(SQL_LOGGER), spdlog::level::info, false},
      {std::string(SQL_LOGGER), spdlog::level::warn, true},
      {std::string(SQL_LOGGER) + ".pool", spdlog::level::info, false},  // inherits
      {std::string(HTTP_ACCESS_LOGGER), spdlog::level::info, false},
      {std::string(MIGRATION_LOGGER), spdlog::level::info, false},
      {std::string(MIGRATION_RUNTIME_LOGGER), spdlog::level::warn, true},
      {std::string(SCHEDULER_LOGGER), spdlog::level::debug, false},
      {std::string(SCHEDULER_LOGGER), spdlog::level::info, true},
      {"kavorin.store", spdlog::level::debug, true},  // a parent follows the base level
      {"main", spdlog::level::debug, true},
  };
  for (const auto& c : cases)
    logger(c.logger)->log(c.level, "nivel {} de {}", int(c.level), c.logger);
  const std::string text = log_text();
  for (const auto& c : cases) {
    const bool found =
        text.find(fmt::format(": nivel {} de {}\n", int(c.level), c.logger)) != std::string::npos;
    EXPECT_EQ(found, c.written) << c.logger << " level " << int(c.level);
  }
}

TEST_F(LoggingTest, LoggerTakenBeforeSetupWritesOnceConfigured) {
  auto early = logger("kavorin.early");
  early->info("antes de configurar");  // goes nowhere, and does not fail
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  EXPECT_EQ(logger("kavorin.early"), early);
  EXPECT_EQ(spdlog::get("kavorin.early"), early);
  early->info("después de configurar");
  spdlog::info("por el logger por defecto");
  const std::string text = log_text();
  EXPECT_EQ(text.find("antes de configurar"), std::string::npos);
  EXPECT_NE(text.find("[INFO] kavorin.early: después de configurar"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] root: por el logger por defecto"), std::string::npos) << text;
}

TEST_F(LoggingTest, RotatesWhenTheFileWouldPassFiveMillionBytes) {
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  auto log = logger("kavorin.rot");
  const fs::path rotated = log_path().parent_path() / "kavorin.1.log";

  const auto start = fs::file_size(log_path());
  log->info("{}", std::string(2'000'000, 'a'));
  const auto overhead = fs::file_size(log_path()) - start - 2'000'000;
  // Fill the file to just under the limit: still one file.
  const auto fill = LOG_MAX_BYTES - fs::file_size(log_path()) - overhead - 10;
  log->info("{}", std::string(fill, 'b'));
  const auto full = fs::file_size(log_path());
  EXPECT_EQ(full, LOG_MAX_BYTES - 10);
  EXPECT_FALSE(fs::exists(rotated));

  log->info("pasa el límite");
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_EQ(fs::file_size(rotated), full);
  const std::string text = log_text();
  EXPECT_NE(text.find("pasa el límite"), std::string::npos);
  EXPECT_LT(text.size(), 200u);
}

#ifdef _WIN32
// The Windows programs always run as installed: the log is beside the
// executable, wherever the source tree is.
TEST(LoggingDefaults, DefaultFileIsBesideTheExecutable) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(default_log_path(), fs::path(exe).parent_path() / "kavorin.log");
}
#else
TEST(LoggingDefaults, DefaultFileIsAtTheRootOfTheSourceTree) {
  EXPECT_EQ(default_log_path(), fs::path(KAVORIN_SOURCE_ROOT) / "kavorin.log");
}
#endif

}  // namespace
}  // namespace kv
