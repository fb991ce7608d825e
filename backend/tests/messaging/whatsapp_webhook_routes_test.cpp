/*
 * Drives the WhatsApp webhook over HTTP against a test server: the GET handshake, the signature
 * check on posts, the answers to odd bodies, the log lines, and the delivery status kept for a
 * sent notification. The fixture sets the environment and a log file, and its requests carry
 * events put together by small builder functions. The last two tests first send notifications
 * through a fake Graph API. The message id it hands out is the link by which a later status event
 * finds its notification, so the sending has to come before the event.
 */
#include "messaging/whatsapp_webhook_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/logging.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "messaging/notification_fixtures.h"
#include "messaging/notification_queue.h"
#include "messaging/testing.h"
#include "support/fake_graph_api.h"
#include "support/test_server.h"

namespace kv::whatsapp {
namespace {

using namespace kv::testing;

constexpr const char* PATH = "/api/webhooks/whatsapp";

// A Cloud API event whose one change carries these statuses and messages.
Json event(Json statuses, Json messages = Json::array()) {
  // A braced list becomes a JSON object when its elements are all pairs that begin with a string,
  // and an array otherwise. The additional brace level around the entry and around the change is
  // therefore what makes each an array of one object; dropping it would give a plain object there.
  return {{"object", "whatsapp_business_account"},
          {"entry",
           {{{"id", "WABA"},
             {"changes",
              {{{"field", "messages"},
                {"value",
                 {{"messaging_product", "whatsapp"},
                  {"statuses", std::move(statuses)},
                  {"messages", std::move(messages)}}}}}}}}}};
}

// The timestamp is Unix seconds written as a string: "1715351500" is read back further down as
// 2024-05-10T14:31:40.
Json status(const std::string& id, const std::string& state, const std::string& ts) {
  return {{"id", id}, {"status", state}, {"timestamp", ts}, {"recipient_id", "56912345678"}};
}

// The header value is the HMAC-SHA256 of the exact body bytes in hex, after a seven-character
// prefix. Sign the very string that is posted: the same JSON written with one more space has
// another signature.
std::string signature(const std::string& secret, const std::string& body) {
  return "sha256=" + hex_encode(crypto::hmac_sha256(secret, body));
}

class WhatsAppWebhookTest : public kv::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Logging is reset before it is set up, so that the lines go to the file in this test's own
    // directory and log_text() finds them there.
    reset_logging_for_test();
    setup_logging(log_dir_.path() / "kavorin.log", spdlog::level::info, ConsoleOutput::Off);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so logging is reset while log_dir_
    // still exists.
    reset_logging_for_test();
    ServerTest::TearDown();
  }

  // A post as the Cloud API makes it: no session token.
  kv::testing::Reply deliver(const std::string& body, httplib::Headers headers = {}) {
    return send("POST", PATH, body, headers);
  }
  // The query includes its leading question mark; an empty one asks for the bare path.
  kv::testing::Reply verify(const std::string& query) {
    return send("GET", std::string(PATH) + query, "", {});
  }

  // Reads the whole file as it is at this moment, so call it after the reply whose log lines are
  // wanted. Binary mode keeps line ends and UTF-8 bytes as they were written.
  std::string log_text() const {
    std::ifstream in(log_dir_.path() / "kavorin.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kv::testing::TempDir log_dir_;
  ScopedEnv verify_token_{"WA_CLOUD_WEBHOOK_VERIFY_TOKEN", "verificame"};
  // With nullopt the variable is unset, so posts need no signature by default. A test that wants
  // the check sets a secret in its own scope.
  ScopedEnv secret_{"WA_CLOUD_APP_SECRET", std::nullopt};
};

TEST_F(WhatsAppWebhookTest, VerificationAnswersTheChallengeAsPlainText) {
  auto r = verify("?hub.mode=subscribe&hub.verify_token=verificame&hub.challenge=1158201444");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1158201444");
  // The first request checks the body; this one goes through the plain client to look at the
  // header. rfind from position 0 tests for a prefix, so a charset after "text/plain" is accepted.
  auto raw = client().Get(std::string(PATH) +
                          "?hub.mode=subscribe&hub.verify_token=verificame&hub.challenge=abc");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get_header_value("Content-Type").rfind("text/plain", 0), 0u);

  // A wrong mode, a wrong token, no token and no query at all. The detail is the same in the four
  // cases, even where the token is right and the mode is what fails.
  for (const char* query : {"?hub.mode=unsubscribe&hub.verify_token=verificame&hub.challenge=1",
                            "?hub.mode=subscribe&hub.verify_token=otro&hub.challenge=1",
                            "?hub.mode=subscribe&hub.challenge=1", ""}) {
    SCOPED_TRACE(query);
    r = verify(query);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json["detail"], "verify_token inválido");
  }
  // With no token configured nothing may match: a request that sends the parameter without a value
  // is refused like a wrong token.
  ScopedEnv unset("WA_CLOUD_WEBHOOK_VERIFY_TOKEN", std::nullopt);
  r = verify("?hub.mode=subscribe&hub.verify_token=&hub.challenge=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json["detail"], "verify_token inválido");
}

TEST_F(WhatsAppWebhookTest, SignatureIsCheckedOnlyWithAnAppSecret) {
  const std::string body = event(Json::array({status("wamid.1", "sent", "1715351400")})).dump();
  // No secret is set yet, so the unsigned post is taken. "updated" is 1 although this test sent no
  // message with that id: it counts the usable statuses of the event, not the notifications found.
  EXPECT_EQ(deliver(body).json, (Json{{"ok", true}, {"updated", 1}}));

  ScopedEnv secret("WA_CLOUD_APP_SECRET", "s3creto");
  // No header, a signature made with another secret, one made for a body a space longer, and the
  // right digest without its prefix, which substr(7) cuts off.
  for (const auto& headers :
       {httplib::Headers{}, httplib::Headers{{"X-Hub-Signature-256", signature("otro", body)}},
        httplib::Headers{{"X-Hub-Signature-256", signature("s3creto", body + " ")}},
        httplib::Headers{{"X-Hub-Signature-256", signature("s3creto", body).substr(7)}}}) {
    const auto r = deliver(body, headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json["detail"], "Firma inválida");
  }
  EXPECT_NE(log_text().find("[WARNING] kavorin.whatsapp.webhook: [WA Webhook] firma inválida"),
            std::string::npos);
  // The header name is in lower case here because HTTP header names are case-insensitive; the
  // valid signature must be found under either spelling.
  const auto r = deliver(body, {{"x-hub-signature-256", signature("s3creto", body)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (Json{{"ok", true}, {"updated", 1}}));
}

TEST_F(WhatsAppWebhookTest, BodiesThatAreNotEventsAreAcknowledged) {
  struct Case {
    std::string body;
    Json answer;
  };
  // A body that does not parse gives "bad body", and that includes the second one, whose braces
  // balance but whose \xff byte is not valid UTF-8. JSON that is not a WhatsApp event is ignored.
  // An event with entry missing or of the wrong shape is still an event, with 0 updates.
  const std::vector<Case> cases = {
      {"{not json", {{"ok", false}, {"reason", "bad body"}}},
      {"{\"object\": \"x\xff\"}", {{"ok", false}, {"reason", "bad body"}}},
      {"", {{"ok", true}, {"ignored", true}}},
      {R"({"object": "page", "entry": []})", {{"ok", true}, {"ignored", true}}},
      {"[1, 2]", {{"ok", true}, {"ignored", true}}},
      {R"({"object": "whatsapp_business_account"})", {{"ok", true}, {"updated", 0}}},
      {R"({"object": "whatsapp_business_account", "entry": {"changes": 1}})",
       {{"ok", true}, {"updated", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = deliver(c.body);
    // The status is 200 even for a body that cannot be read, with the outcome told in the JSON.
    // The Cloud API delivers an event again when it is not answered with 200, and a bad body would
    // be no better the next time.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, c.answer);
  }
  EXPECT_NE(log_text().find("[WA Webhook] body inválido: "), std::string::npos);
}

TEST_F(WhatsAppWebhookTest, OnlyStatusesWithIdAndStatusCountAndInboundTextsAreLogged) {
  // Of these five, the first and the third count, which gives the 2 expected below. The others
  // lack an id or a status and are passed over without spoiling the rest of the event.
  const Json statuses = Json::array({status("wamid.1", "delivered", "1715351400"),
                                     {{"status", "read"}},
                                     status("wamid.2", "read", "1715351401"),
                                     {{"id", "wamid.3"}},
                                     status("", "read", "1")});
  // The second message is an image and has no text field; it is still logged, with an empty text.
  const Json messages = Json::array(
      {{{"from", "56912345678"}, {"type", "text"}, {"text", {{"body", "Hola\n¿pagué? 'sí'"}}}},
       {{"from", "5491122334455"}, {"type", "image"}}});
  const auto r = deliver(event(statuses, messages).dump());
  EXPECT_EQ(r.json, (Json{{"ok", true}, {"updated", 2}}));
  const std::string log = log_text();
  EXPECT_NE(
      log.find("[INFO] kavorin.whatsapp.webhook: [WA Webhook] status=delivered wa_msg_id=wamid.1"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[WA Webhook] status=read wa_msg_id=wamid.2"), std::string::npos);
  // The logged text is in double quotes because it contains single ones; the empty text below is
  // in single quotes. The line break shows as a backslash and an n, so the message stays on one
  // log line.
  EXPECT_NE(log.find("[WA Webhook] inbound from=56912345678 text=\"Hola\\n¿pagué? 'sí'\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WA Webhook] inbound from=5491122334455 text=''"), std::string::npos);
}

TEST_F(WhatsAppWebhookTest, OutsideTextCannotForgeALogLine) {
  // Begins with a line break and then imitates a log line. It is put in the id, the status, the
  // sender and the text, the four outside values that the log lines carry.
  const std::string forged = "\n2026-12-31 18:00:00 [ERROR] main: FORGED";
  const Json statuses = Json::array({status("wamid.1" + forged, "read" + forged, "1715351400")});
  const Json messages =
      Json::array({{{"from", "569" + forged}, {"type", "text"}, {"text", {{"body", forged}}}}});
  EXPECT_EQ(deliver(event(statuses, messages).dump()).json, (Json{{"ok", true}, {"updated", 1}}));
  // This body does not parse, since the string is never closed and holds a raw line break. It
  // covers the other way into the log, the line written for an unreadable body.
  EXPECT_EQ(deliver("{\"bad\": \"\n" + forged).json["reason"], "bad body");

  const std::string log = log_text();
  // The search text starts with a real line break. The escaped form has a backslash and an n in
  // its place and does not match, so finding nothing means that no log line starts with the forged
  // text.
  EXPECT_EQ(log.find("\n2026-12-31 18:00:00 [ERROR] main: FORGED"), std::string::npos) << log;
  EXPECT_NE(log.find("[WA Webhook] status=read\\n2026-12-31 18:00:00 [ERROR] main: FORGED "
                     "wa_msg_id=wamid.1\\n2026-12-31"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WA Webhook] inbound from=569\\n2026-12-31 18:00:00 [ERROR] main: FORGED "
                     "text='\\n2026-12-31"),
            std::string::npos)
      << log;
}

TEST_F(WhatsAppWebhookTest, ReadStatusReachesTheNotificationSentThroughTheCloudApi) {
  // The fake is declared before the environment that refers to it, so it is destroyed after it.
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  const auto service = insert_service("Streaming Uno");
  const auto client = insert_client("Ana", "+56 9 1234 5678");
  const auto sub = insert_subscription(client, service);
  NotificationRow row;
  row.subscription_id = sub;
  const auto id = insert_notification(row);
  // A second notification of the same subscription that is not sent. It must stay without a
  // delivery status, which shows that events are matched by message id and not by subscription or
  // phone.
  const auto other = insert_notification(row.subscription_id);

  ASSERT_EQ(post("/api/whatsapp/send-notification/" + std::to_string(id)).status, 200);
  ASSERT_EQ(graph.message_ids(), (std::vector<std::string>{"wamid.fake.1"}));

  // Looks the notification up through the API as a client would see it, with status=all so that it
  // is found both before and after it is sent.
  auto listed = [&](int64_t nid) {
    for (const auto& item : get("/api/notifications?status=all").json)
      if (item["id"] == nid) return item;
    return Json();
  };
  EXPECT_EQ(listed(id)["delivery_status"], nullptr);

  // 2024-05-10 14:30:00 and 14:31:40 UTC; a late "delivered" does not undo "read".
  deliver(event(Json::array({status("wamid.fake.1", "sent", "1715351400"),
                             status("wamid.fake.1", "read", "1715351500")}))
              .dump());
  // The "delivered" is from 14:30:50, between the two statuses already taken. The second status
  // has an id that was never handed out and must change nothing.
  deliver(event(Json::array({status("wamid.fake.1", "delivered", "1715351450"),
                             status("wamid.unknown", "read", "1715351500")}))
              .dump());
  Json item = listed(id);
  // The sending status and the delivery status are separate fields: "sent" stays while the other
  // moves on.
  EXPECT_EQ(item["status"], "sent");
  EXPECT_EQ(item["delivery_status"], "read");
  // 1715351500 in UTC, the time of the "read" itself and not that of the event that came after it.
  EXPECT_EQ(item["delivery_status_at"], "2024-05-10T14:31:40");
  EXPECT_EQ(listed(other)["delivery_status"], nullptr);

  // Sent again: the new message id starts without a status.
  ASSERT_EQ(post("/api/whatsapp/send-notification/" + std::to_string(id)).status, 200);
  EXPECT_EQ(listed(id)["delivery_status"], nullptr);
  // The notification now belongs to wamid.fake.2, so a late status for the first message no longer
  // reaches it; the next event, with the new id, does.
  deliver(event(Json::array({status("wamid.fake.1", "failed", "1715351600")})).dump());
  EXPECT_EQ(listed(id)["delivery_status"], nullptr);
  deliver(event(Json::array({status("wamid.fake.2", "failed", "1715351600")})).dump());
  EXPECT_EQ(listed(id)["delivery_status"], "failed");

  // Deleting the subscription takes the record with the notification.
  ASSERT_EQ(del("/api/subscriptions/" + std::to_string(sub)).status, 200);
  // The table is read directly, because the API has no notification left through which a remaining
  // record would show.
  store::Session db(store::SessionMode::Read);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM notification_deliveries"), 0);
}

TEST_F(WhatsAppWebhookTest, AutoSenderKeepsTheCloudMessageIdOfEachNotification) {
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  // Cuts the pause between two sends to 1 to 2 ms, so that sending both notifications does not
  // slow the test.
  messaging::set_send_pause_for_test(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  const auto service = insert_service("Streaming Uno");
  std::vector<int64_t> ids;
  for (const char* phone : {"+56 9 1234 5678", "+56 9 8765 4321"}) {
    NotificationRow row;
    row.subscription_id = insert_subscription(insert_client(phone, phone), service);
    ids.push_back(insert_notification(row));
  }
  // Both messages are out when this returns, so their ids can be read at once without waiting.
  messaging::auto_send_pending_wa();
  ASSERT_EQ(graph.message_ids().size(), 2u);

  // Only the second message gets a status. The first must keep its id with a NULL status, shown as
  // "-", which proves that each id was stored with its own notification.
  deliver(event(Json::array({status(graph.message_ids()[1], "delivered", "1715351400")})).dump());
  store::Session db(store::SessionMode::Read);
  auto st = db.query(
      "SELECT notification_id, wa_message_id, status FROM notification_deliveries "
      "ORDER BY notification_id");
  std::vector<std::string> rows;
  while (st.executeStep())
    rows.push_back(std::to_string(st.getColumn(0).getInt64()) + " " + st.getColumn(1).getString() +
                   " " + (st.getColumn(2).isNull() ? "-" : st.getColumn(2).getString()));
  EXPECT_EQ(rows, (std::vector<std::string>{std::to_string(ids[0]) + " wamid.fake.1 -",
                                            std::to_string(ids[1]) + " wamid.fake.2 delivered"}));
}

}  // namespace
}  // namespace kv::whatsapp
