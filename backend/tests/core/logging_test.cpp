/*
 * Checks the logging set-up from configuration to file: the fixture's tests log through named
 * loggers into a temporary folder, then examine the file's text, size or mode. The configuration
 * is shared by the whole process, and a second set-up attaches nothing, so the fixture resets it
 * after each test. Because a test reads the file right after logging, each line has to reach the
 * file without waiting for a later flush. The tests of log_safe and of the default paths call
 * those functions directly and configure nothing.
 */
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

#include <sys/stat.h>

#include "core/testing.h"
#include "support/fake_wa_service.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they were written, with no translation of line ends. A file that
// cannot be opened gives an empty string, so a missing log shows up as missing text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Gives the current local time in the pattern of a log line. The fields have a fixed width and run
// from year to second, so comparing two stamps as strings compares them as times.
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
  // GoogleTest calls this after a failed assertion too, so a failing test does not leave its
  // configuration to the next one. The folder in dir_ goes later, when the fixture is destroyed.
  void TearDown() override { reset_logging_for_test(); }
  // The folders logs and nested do not exist at first, so unless a test creates them itself,
  // setup_logging has to.
  fs::path log_path() const { return dir_.path() / "logs" / "nested" / "kavorin.log"; }
  std::string log_text() const { return read_all(log_path()); }

  testing::TempDir dir_;
};

TEST_F(LoggingTest, SetupTwiceKeepsOneFileOutput) {
  EXPECT_EQ(setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off), log_path());
  const fs::path other = dir_.path() / "other" / "kavorin.log";
  // The second call returns the path it was given, although the output stays with the first file.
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
  // The line's time must lie between the stamps taken just before and after the call, which also
  // holds when the second changes in between.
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
  // The expected name stands both in the label and in the message, so a match proves that the
  // label belongs to the call made at that level.
  for (const auto& c : cases)
    EXPECT_NE(text.find(fmt::format("[{}] kavorin.levels: mensaje {}\n", c.name, c.name)),
              std::string::npos)
        << c.name << "\n"
        << text;
}

TEST_F(LoggingTest, ComponentLoggersKeepTheirOwnLevels) {
  // The base level is debug, the lowest one used here, so a line that is absent was held back by
  // its logger's own level.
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
  // The message carries the level number and the logger name, which tells apart two cases of one
  // logger. The line break in the search keeps SQL_LOGGER from matching the line of its ".pool"
  // child.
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
  // Set-up keeps the logger object that was handed out before, so code that stored the pointer
  // early does not have to ask for it again.
  EXPECT_EQ(logger("kavorin.early"), early);
  EXPECT_EQ(spdlog::get("kavorin.early"), early);
  early->info("después de configurar");
  // spdlog's default logger writes to the same file, under the name root.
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

  // The file already holds the configuration line, so its size is taken first and subtracted
  // below.
  const auto start = fs::file_size(log_path());
  log->info("{}", std::string(2'000'000, 'a'));
  // What a line adds around its message: time, level, logger name and line end. It is the same for
  // the later lines because they use the same logger and level.
  const auto overhead = fs::file_size(log_path()) - start - 2'000'000;
  // Fill the file to just under the limit: still one file.
  const auto fill = LOG_MAX_BYTES - fs::file_size(log_path()) - overhead - 10;
  // With a limit of 5,000,000, a file of 2,000,200 bytes and an overhead of 50, fill is 2,999,740
  // and this line brings the file to 4,999,990.
  log->info("{}", std::string(fill, 'b'));
  const auto full = fs::file_size(log_path());
  EXPECT_EQ(full, LOG_MAX_BYTES - 10);
  EXPECT_FALSE(fs::exists(rotated));

  // Only ten bytes are left, so this line does not fit: the full file moves to kavorin.1.log
  // unchanged and the line starts a new one.
  log->info("pasa el límite");
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_EQ(fs::file_size(rotated), full);
  const std::string text = log_text();
  EXPECT_NE(text.find("pasa el límite"), std::string::npos);
  EXPECT_LT(text.size(), 200u);
}

TEST_F(LoggingTest, LogFilesAreOwnerOnlyAlsoAfterRotation) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes; on Windows the logs live in the user's own data folder";
#else
  // Under umask 022 a file created with the usual mode 0666 would get 0644, so 0600 has to come
  // from the logging code. The umask belongs to the process and is put back before the first
  // ASSERT, which could leave the test early.
  const mode_t saved = ::umask(022);
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    // This has to be an EXPECT, because ASSERT returns without a value and the lambda returns the
    // mode.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // st_mode also holds the file type; the mask keeps the permission bits.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(log_path()), 0600u);
  auto log = logger("kavorin.rot");
  log->info("{}", std::string(LOG_MAX_BYTES - 100, 'a'));
  // The line before fills its file to within 100 bytes of the limit or closer, so these 200 bytes
  // cannot follow it there and force a rotation.
  log->info("{}", std::string(200, 'b'));
  ::umask(saved);
  ASSERT_TRUE(fs::exists(log_path().parent_path() / "kavorin.1.log"));
  EXPECT_EQ(mode_of(log_path().parent_path() / "kavorin.1.log"), 0600u);
  EXPECT_EQ(mode_of(log_path()), 0600u);  // the file the rotation opened anew
#endif
}

TEST_F(LoggingTest, AnExistingLogFileReadableByOthersIsClosedToThem) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes; on Windows the logs live in the user's own data folder";
#else
  fs::create_directories(log_path().parent_path());
  // The temporary stream is closed at the end of this statement, so the old line is in the file
  // before set-up opens it.
  std::ofstream(log_path()) << "2026-01-01 00:00:00 [INFO] main: antes\n";
  // The mode is set outright because the one given at creation depends on the umask and might
  // already shut others out.
  fs::permissions(log_path(), fs::perms(0644), fs::perm_options::replace);
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms(0600));
  EXPECT_NE(log_text().find("main: antes"), std::string::npos);  // appended, not replaced
#endif
}

TEST_F(LoggingTest, OutsideTextCannotForgeALine) {
  setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
  const std::string forged = "wamid.1\n2026-12-31 18:00:00 [ERROR] main: FORGED";
  logger("kavorin.test")->info("status={}", log_safe(forged));
  const std::string text = log_text();
  // The search text starts with a line break, so it finds the forged entry only at the start of a
  // line. The same words inside the message are expected and checked next.
  EXPECT_EQ(text.find("\n2026-12-31 18:00:00 [ERROR]"), std::string::npos) << text;
  EXPECT_NE(text.find("status=wamid.1\\n2026-12-31 18:00:00 [ERROR] main: FORGED\n"),
            std::string::npos)
      << text;
}

TEST(LogSafe, EscapesWhatCouldBreakALineAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  // U+0085, U+2028 and U+2029 are valid UTF-8 but can count as line breaks, so they are escaped as
  // code points, while stray bytes are escaped one by one. The nul case gives its length of 5,
  // since a string built from the bare literal would end at the nul.
  const std::vector<Case> cases = {
      {"", ""},
      {"pago 123 ¿aprobado? 💳", "pago 123 ¿aprobado? 💳"},
      {"C:\\datos\\kavorin", "C:\\datos\\kavorin"},  // a backslash stays as it is
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mrojo\x7f", "\\x1b[31mrojo\\x7f"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"mal\xff\xc3", "mal\\xff\\xc3"},  // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

#ifdef _WIN32
// The Windows programs always run as installed: the log is beside the
// executable, wherever the source tree is.
TEST(LoggingDefaults, DefaultFileIsBesideTheExecutable) {
  kv::testing::ScopedEnv unset("KAVORIN_LOG_DIR", std::nullopt);
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(default_log_path(), fs::path(exe).parent_path() / "kavorin.log");
}
#else
TEST(LoggingDefaults, DefaultFileIsAtTheRootOfTheSourceTree) {
  // Removes the variable for this test, so that a value set in the developer's environment cannot
  // change the result.
  kv::testing::ScopedEnv unset("KAVORIN_LOG_DIR", std::nullopt);
  EXPECT_EQ(default_log_path(), fs::path(KAVORIN_SOURCE_ROOT) / "kavorin.log");
}

TEST(LoggingDefaults, LogDirVariableMovesTheDefaultFile) {
  kv::testing::ScopedEnv dir("KAVORIN_LOG_DIR", "/tmp/kavorin-logs");
  EXPECT_EQ(default_log_dir(), fs::path("/tmp/kavorin-logs"));
  EXPECT_EQ(default_log_path(), fs::path("/tmp/kavorin-logs") / "kavorin.log");
  // An empty value counts as not set, so the default returns to the source root instead of
  // becoming a relative path.
  kv::testing::ScopedEnv empty("KAVORIN_LOG_DIR", "");
  EXPECT_EQ(default_log_path(), fs::path(KAVORIN_SOURCE_ROOT) / "kavorin.log");
}
#endif

}  // namespace
}  // namespace kv
