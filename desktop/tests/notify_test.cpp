// Toasts through libnotify to the notification daemon of the test session
// (dunst, started by D-Bus activation), observed on the bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/logging.h"
#include "desktop_test_support.h"
#include "jobs/process.h"
#include "messaging/native_notify.h"
#include "notify.h"

namespace kv::desktop::testing {
namespace {

using messaging::NotifySound;

// The Notify call whose summary is `title`, as dbus-monitor printed it.
std::string notify_call(const std::string& monitor_text, const std::string& title) {
  // Cuts the text into blocks, each from one "member=Notify" to the next or to the end, and
  // returns the first that holds the quoted title. Matching inside one block keeps the strings of
  // another toast out of the checks. Gives an empty string when no block matches.
  size_t pos = 0;
  while ((pos = monitor_text.find("member=Notify", pos)) != std::string::npos) {
    const size_t end = monitor_text.find("member=Notify", pos + 1);
    std::string block = monitor_text.substr(pos, end == std::string::npos ? end : end - pos);
    if (block.find("string \"" + title + "\"") != std::string::npos) return block;
    pos += 1;
  }
  return "";
}

TEST(NativeNotify, ReachesTheDaemonWithAnOpenButtonOnlyForALink) {
  NotifyRecorder recorder;
  jobs::Process process;
  install_native_notifier(process.messaging());
  struct Case {
    std::string title, link;
    NotifySound sound;
    bool button;
  } cases[] = {
      {"Pago recibido", "http://127.0.0.1:8282", NotifySound::Default, true},
      {"Recordatorios nuevos", "http://127.0.0.1:8282", NotifySound::Silent, true},
      {"Backup creado", "", NotifySound::Silent, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(messaging::notify_native(c.title, "Cuerpo de " + c.title, c.link, c.sound))
        << c.title;
    ASSERT_TRUE(recorder.wait_for("string \"" + c.title + "\"", 5s)) << recorder.text();
    const std::string call = notify_call(recorder.text(), c.title);
    EXPECT_NE(call.find("string \"Kavorin Pro\""), std::string::npos) << call;
    EXPECT_NE(call.find("string \"Cuerpo de " + c.title + "\""), std::string::npos) << call;
    EXPECT_EQ(call.find("string \"Abrir\"") != std::string::npos, c.button) << call;
    const bool silent =
        std::regex_search(call, std::regex(R"(suppress-sound"\s+variant\s+boolean true)"));
    EXPECT_EQ(silent, c.sound == NotifySound::Silent) << call;
  }
}

// Runs this same binary again, limited to the child test, because the broken bus address and
// missing display must apply to a whole process. The log variable is what switches the child test
// on.
TEST(NativeNotify, WithoutToastSupportFalseAndNothingLogged) {
  TempDir dir;
  Child child({"/proc/self/exe", "--gtest_filter=NativeNotifyChild.*"},
              {{"KAVORIN_NOTIFY_CHILD_LOG", (dir.path() / "kavorin.log").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
               {"DISPLAY", ""}},
              dir.path() / "child.out");
  EXPECT_EQ(child.wait(20s), 0) << read_text(dir.path() / "child.out");
}

TEST(NativeNotifyChild, ReturnsFalseSilently) {
  const char* log_path = std::getenv("KAVORIN_NOTIFY_CHILD_LOG");
  if (!log_path)
    GTEST_SKIP() << "runs inside NativeNotify.WithoutToastSupportFalseAndNothingLogged";
  setup_logging(fs::path(log_path), spdlog::level::debug, ConsoleOutput::Off);
  jobs::Process process;
  install_native_notifier(process.messaging());
  EXPECT_FALSE(messaging::notify_native("Pago recibido", "x", "http://127.0.0.1:8282"));
  EXPECT_EQ(read_text(log_path).find("notify_native"), std::string::npos);
}

TEST(NativeNotify, StandaloneServerHasNoToasts) {
  // Neither without an owner nor with one whose notifier was never installed.
  EXPECT_FALSE(messaging::notify_native("Pago recibido", "x"));
  jobs::Process process;
  EXPECT_FALSE(messaging::notify_native("Pago recibido", "x"));
}

}  // namespace
}  // namespace kv::desktop::testing
