// The fixture of the tests that drive the WhatsApp queue end to end: a fresh
// database, the log written to a file of its own (the tests read it back), the
// pauses between sends and the fire delays cut short, and the local WhatsApp
// service replaced by a fake that the provider is pointed at. TearDown waits
// for every fired send thread before the data directory goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "core/logging.h"
#include "jobs/wiring.h"
#include "messaging/notification_fixtures.h"
#include "messaging/notification_queue.h"
#include "messaging/testing.h"
#include "store/schema.h"
#include "support/fake_wa_service.h"
#include "support/temp_dir.h"

namespace kv::testing {

// Cuts the pauses between sends and the fire delays short, starts a fake local
// WhatsApp service and points the provider at it.
// The fake accepts `token` (by default the test's session token).
inline void start_fake_sending(std::unique_ptr<FakeWaService>& fake,
                               std::unique_ptr<ScopedEnv>& url,
                               std::optional<std::string> token = std::nullopt) {
  messaging::set_send_pause_for_test(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  messaging::set_fire_delay_scale_for_test(0.01);
  fake = std::make_unique<FakeWaService>(std::move(token));
  url = std::make_unique<ScopedEnv>("KAVORIN_WA_SERVICE_URL", fake->url());
}

// Waits for every fired send thread, then stops the fake service.
inline void stop_fake_sending(std::unique_ptr<FakeWaService>& fake,
                              std::unique_ptr<ScopedEnv>& url) {
  EXPECT_TRUE(messaging::wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  url.reset();
  fake.reset();
}

class SendingFixture : public DataDirTest {
 protected:
  // token: the session token handed to the provider, which the fake service
  // accepts; now: a fixed clock, set before the first row is written (the
  // real one if absent).
  explicit SendingFixture(const char* token, std::optional<Timestamp> now = std::nullopt)
      : token_(token), now_(now) {}

  void SetUp() override {
    DataDirTest::SetUp();
    store::init_db();
    reset_logging_for_test();
    setup_logging(log_path(), spdlog::level::info, ConsoleOutput::Off);
    if (now_) set_clock_for_test(std::make_shared<FakeClock>(*now_));
    hand_session_token_to_providers(token_);
    start_fake_sending(fake_, url_, token_);
    service_ = insert_service("Streaming Uno");
  }
  void TearDown() override {
    stop_fake_sending(fake_, url_);
    reset_logging_for_test();
    DataDirTest::TearDown();
  }

  std::filesystem::path log_path() const { return log_dir_.path() / "kavorin.log"; }
  std::string log_text() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  std::string token_;
  ScopedEnv provider_choice_{"KAVORIN_WA_PROVIDER", std::nullopt};
  TempDir log_dir_;
  std::unique_ptr<FakeWaService> fake_;
  std::unique_ptr<ScopedEnv> url_;
  int64_t service_ = 0;
  int clients_ = 0;

 private:
  std::optional<Timestamp> now_;
};

}  // namespace kv::testing
