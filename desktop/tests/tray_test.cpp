#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <mutex>

#include "jobs/process.h"
#include "messaging/native_notify.h"
#include "tray.h"
#include "tray_icon.h"

namespace kv::desktop {
namespace {

struct Pixel {
  int r, g, b, a;
};
Pixel at(const std::vector<unsigned char>& rgba, int x, int y) {
  // Rows follow each other without padding, four bytes to a pixel. There is no bounds check, so x
  // and y must stay below ICON_SIZE and the buffer must hold the whole icon.
  const unsigned char* p = &rgba[(y * ICON_SIZE + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
int white_pixels(const std::vector<unsigned char>& rgba) {
  int n = 0;
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      const Pixel p = at(rgba, x, y);
      if (p.r > 240 && p.g > 240 && p.b > 240 && p.a == 255) ++n;
    }
  return n;
}

TEST(TrayIcon, IndigoRoundedSquareOnTransparency) {
  const auto rgba = draw_tray_icon_rgba(ICON_FONTS);
  ASSERT_EQ(rgba.size(), size_t(ICON_SIZE * ICON_SIZE * 4));
  for (auto [x, y] : {std::pair{0, 0}, {3, 32}, {61, 32}, {32, 61}, {5, 5}, {59, 59}})
    EXPECT_EQ(at(rgba, x, y).a, 0) << x << "," << y;  // outside, or cut by the corner radius
  for (auto [x, y] : {std::pair{4, 32}, {60, 32}, {32, 4}, {32, 60}, {10, 10}, {54, 54}}) {
    const Pixel p = at(rgba, x, y);
    EXPECT_EQ(p.a, 255) << x << "," << y;
    EXPECT_EQ(p.r, 99);
    EXPECT_EQ(p.g, 102);
    EXPECT_EQ(p.b, 241);
  }
  EXPECT_GT(white_pixels(rgba), 150);  // the letter
  // Kept as an artefact to look at.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE,
                                               ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr);
  // The pixbuf only borrows the bytes of rgba, so it must be released before the vector goes. The
  // result of the save is not looked at: a failed write does not fail the test.
  gdk_pixbuf_save(pixbuf, KAVORIN_ARTEFACT_DIR "/tray_icon.png", "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

TEST(TrayIcon, LetterIsCentredTwoPixelsHigh) {
  const auto rgba = draw_tray_icon_rgba(ICON_FONTS);
  // The box starts inside out, so the first bright pixel sets all four edges. Blue is not tested,
  // because the background's 241 is bright too; its red 99 and green 102 are what tell it from the
  // letter.
  int left = ICON_SIZE, right = -1, top = ICON_SIZE, bottom = -1;
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x)
      if (at(rgba, x, y).r > 200 && at(rgba, x, y).g > 200) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  EXPECT_NEAR((left + right) / 2.0, 31.5, 1.5);
  EXPECT_NEAR((top + bottom) / 2.0, 29.5, 1.5);
}

TEST(TrayIcon, UnknownFontsFallBackToTheDefaultFont) {
  const auto rgba = draw_tray_icon_rgba({"No Such Font Family:bold", "Neither This One"});
  ASSERT_FALSE(rgba.empty());
  EXPECT_GT(white_pixels(rgba), 150);
}

TEST(LetterOrigin, CentresTheBoxAndLiftsItTwoPixels) {
  // Second case on a 64-pixel icon: the box is 24 wide, so (64 - 24) / 2 - 2 = 18; it is 29 high,
  // so (64 - 29) / 2 - 2 + 29 = 44.5.
  struct Case {
    TextBox box;
    Point origin;
  } cases[] = {
      {{0, 0, 20, 30}, {22, 15}},
      {{2, -29, 26, 0}, {18, 44.5}},  // a baseline origin: the box above it
      {{-1, 5, 63, 69}, {1, -7}},
  };
  for (const auto& c : cases) {
    const Point p = letter_origin(c.box);
    EXPECT_DOUBLE_EQ(p.x, c.origin.x);
    EXPECT_DOUBLE_EQ(p.y, c.origin.y);
  }
}

struct Toast {
  std::string title, body, link;
  messaging::NotifySound sound;
};

class TrayActions : public ::testing::Test {
 protected:
  void SetUp() override {
    process_.messaging().set_native_notifier([this](std::string_view t, std::string_view b,
                                                    std::string_view l, messaging::NotifySound s) {
      std::lock_guard lock(mutex_);
      toasts_.push_back({std::string(t), std::string(b), std::string(l), s});
      return true;
    });
  }
  jobs::Process process_;
  std::mutex mutex_;
  std::vector<Toast> toasts_;
};

TEST_F(TrayActions, BackupToastSaysWhatHappenedSilently) {
  struct Case {
    std::function<std::optional<std::string>()> backup;
    std::string title, body;
  } cases[] = {
      {[] { return std::optional<std::string>("kavorin-20260101-101010.db"); }, "Backup creado",
       "Archivo: kavorin-20260101-101010.db"},
      {[] { return std::optional<std::string>(); }, "Backup falló", "Revisá kavorin_error.log"},
  };
  for (const auto& c : cases) {
    toasts_.clear();
    TrayCallbacks callbacks;
    callbacks.backup = c.backup;
    tray_on_backup(callbacks);
    ASSERT_EQ(toasts_.size(), 1u);
    EXPECT_EQ(toasts_[0].title, c.title);
    EXPECT_EQ(toasts_[0].body, c.body);
    EXPECT_EQ(toasts_[0].link, "");
    EXPECT_EQ(toasts_[0].sound, messaging::NotifySound::Silent);
  }
}

TEST_F(TrayActions, ExitCallsTheExitEvenWhenStoppingTheIconFails) {
  struct FailingTray : Tray {
    void stop() override { throw std::runtime_error("no icon"); }
  } tray;
  bool exited = false;
  TrayCallbacks callbacks;
  callbacks.exit = [&] { exited = true; };
  // The throw from stop() must stay inside this call and must not keep callbacks.exit from
  // running.
  tray_on_exit(tray, callbacks);
  EXPECT_TRUE(exited);
  // A failing callback is logged, never thrown into the tray's loop.
  callbacks.show = [] { throw std::runtime_error("gone"); };
  EXPECT_NO_THROW(tray_on_show(callbacks));
}

}  // namespace
}  // namespace kv::desktop
