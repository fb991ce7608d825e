// A notification queued while an auto-send cycle runs: the cycle's trigger
// finds the batch lock held, and the running cycle sends it before it ends.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "messaging/notification_fixtures.h"
#include "messaging/sending_fixture.h"
#include "messaging/notification_queue.h"
#include "store/schema.h"
#include "support/fake_wa_service.h"
#include "support/temp_dir.h"

namespace kv::messaging {
namespace {

using namespace kv::testing;
using std::chrono::milliseconds;

// Builds on the sending fixture to place a notification in the queue at a known moment: while the
// first send of a cycle is stuck in the fake service.
class AutoSendTailTest : public kv::testing::SendingFixture {
 protected:
  AutoSendTailTest() : SendingFixture("tok-tail") {}

  // The running number gives each client a name of its own, and all of them share one service.
  int64_t queue_for(const std::string& whatsapp, const std::string& message) {
    const auto client = insert_client("Cliente " + std::to_string(++clients_), whatsapp);
    NotificationRow row;
    row.subscription_id = insert_subscription(client, service_);
    row.message = message;
    return insert_notification(row);
  }

  // The texts in the order the fake service received them, failed sends included.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> out;
    for (const auto& m : fake_->sent()) out.push_back(m.message);
    return out;
  }

  // Runs a cycle whose first send hangs; `meanwhile` runs while it hangs.
  template <class Fn>
  void cycle_with(Fn meanwhile) {
    // The hang is set before the thread starts, or the first send could slip through. Waiting for
    // that request makes sure the cycle already holds the batch lock when meanwhile runs, and the
    // release must come before the join, which would otherwise wait for a stuck send.
    fake_->hang("/send");
    std::thread cycle([] { auto_send_pending_wa(); });
    ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
    meanwhile();
    fake_->release();
    cycle.join();
  }
};

TEST_F(AutoSendTailTest, NotificationQueuedDuringACycleIsSentByThatCycle) {
  const auto first = queue_for("+56 9 1234 5678", "Hola Ana");
  int64_t late = 0;
  cycle_with([&] {
    late = queue_for("+56 9 8765 4321", "Hola Beto");
    auto_send_pending_wa();  // the trigger of whatever queued it
  });
  EXPECT_TRUE(logged("[AutoWA] Ya hay un envío en curso — omitiendo"));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Hola Ana", "Hola Beto"}));
  EXPECT_EQ(status_of(first), "sent");
  EXPECT_EQ(status_of(late), "sent");
  // A cycle asks for the status once, so a second request would mean that the skipped trigger had
  // run a cycle of its own.
  EXPECT_EQ(fake_->requests_to("/status").size(), 1u);  // one cycle
}

TEST_F(AutoSendTailTest, TheTailSendsNothingTwiceAndLeavesFailuresForTheNextCycle) {
  const auto failing = queue_for("+56 9 1234 5678", "Hola Ana");
  const auto sent_before = queue_for("+56 9 2222 3333", "Hola Carla");
  const auto no_number = queue_for("123", "Hola Nadie");
  // Only the first send, "Hola Ana", is scripted to fail.
  fake_->script_sends({json_reply(200, {{"success", false}, {"error", "No LID for user"}})});
  int64_t late = 0;
  cycle_with([&] {
    late = queue_for("+56 9 8765 4321", "Hola Beto");
    auto_send_pending_wa();
  });
  // "Hola Ana" appears once although it is still pending when the tail looks for more work, so the
  // tail does not retry it. "Hola Nadie" never reaches the service, because 123 is not a usable
  // number.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Hola Ana", "Hola Carla", "Hola Beto"}));
  EXPECT_EQ(status_of(failing), "pending");
  EXPECT_EQ(status_of(sent_before), "sent");
  EXPECT_EQ(status_of(no_number), "pending");
  EXPECT_EQ(status_of(late), "sent");
}

}  // namespace
}  // namespace kv::messaging
