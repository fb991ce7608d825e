/*
 * Drives the WhatsApp routes over HTTP and checks the replies, the notification rows, the log and
 * the requests that reached a fake service. The fixture freezes the clock and points the default
 * web provider at the fake, and queue_for seeds the rows to send. Failures are brought about by
 * scripting the fake's replies, aiming at a closed port or swapping in a provider that throws;
 * other tests switch to the Cloud API with a FakeGraphApi. Tests that hold a send open must
 * release the fake and join their thread before they read the results.
 */
#include "messaging/whatsapp_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "messaging/notification_fixtures.h"
#include "messaging/notification_queue.h"
#include "messaging/sending_fixture.h"
#include "messaging/testing.h"
#include "support/fake_graph_api.h"
#include "support/fake_wa_service.h"
#include "support/test_server.h"
#include "whatsapp/service_log.h"

namespace kv::whatsapp {
namespace {

using namespace kv::testing;

// The quarter second shows that fractions survive: the database text ends in ".250000".
// NOW_STORED, and the started_at texts further down, which have a "T" in place of the blank, must
// change together with this value.
const Timestamp NOW = make_timestamp(2024, 5, 10, 14, 30, 0, 250000);
constexpr const char* NOW_STORED = "2024-05-10 14:30:00.250000";
// The reply given when the provider throws. The text of the exception is looked for in the log
// instead.
constexpr const char* CANNOT_CONNECT = "No se pudo conectar al servicio de WhatsApp";
constexpr const char* NO_VALID_NUMBER =
    "El cliente no tiene número de WhatsApp válido (incluye código de país, ej: 56912345678)";

// A provider whose every call throws.
class ThrowingProvider final : public BaseProvider {
 public:
  WAStatus status() override { throw std::runtime_error("boom"); }
  WASendResult send_text(const std::string&, const std::string&) override {
    throw std::runtime_error("boom");
  }
  WASendResult send_template(const std::string&, const TemplateMessage&) override {
    throw std::runtime_error("boom");
  }
};

class WhatsAppRoutesTest : public kv::testing::ServerTest {
 protected:
  // The clock is fixed before the first row is inserted. The log goes to a file in log_dir_, which
  // logged() reads back.
  void SetUp() override {
    ServerTest::SetUp();
    reset_logging_for_test();
    setup_logging(log_dir_.path() / "kavorin.log", spdlog::level::info, ConsoleOutput::Off);
    set_clock_for_test(std::make_shared<FakeClock>(NOW));
    start_fake_sending(fake_, url_);
    service_ = insert_service("Streaming Uno");
  }
  // Fired send threads are waited for first, while the server is still up. Logging is reset here
  // because log_dir_, a member, is removed only after TearDown, and the fixed clock is dropped so
  // that it does not reach the next test.
  void TearDown() override {
    stop_fake_sending(fake_, url_);
    reset_logging_for_test();
    set_clock_for_test(nullptr);
    ServerTest::TearDown();
  }

  // A notification for a new client with that number (its subscription id
  // kept in sub_of_).
  int64_t queue_for(const std::string& whatsapp, const std::string& status = "pending",
                    const std::string& message = "Hola, tu plan vence pronto ✅") {
    // The counter gives each client of a test its own name: "Cliente 1", "Cliente 2". The rows are
    // built in this order because the subscription needs the client's id and the notification
    // needs the subscription's.
    const auto client = insert_client("Cliente " + std::to_string(++clients_), whatsapp);
    const auto sub = insert_subscription(client, service_);
    NotificationRow row;
    row.subscription_id = sub;
    row.status = status;
    row.message = message;
    const auto id = insert_notification(row);
    // The log line of a failed send names the subscription, not the notification, so a test needs
    // the way back from one id to the other.
    sub_of_[id] = sub;
    return id;
  }

  // Opens the file anew on each call, so lines written since the last call are seen.
  std::string log_text() const {
    std::ifstream in(log_dir_.path() / "kavorin.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  static Json text_send(const std::string& message = "Hola") {
    return Json{{"phone", "56912345678"}, {"message", message}};
  }

  kv::testing::TempDir log_dir_;
  // Unsets the variable for the whole test, so that a value in the developer's environment cannot
  // replace the default "web" provider.
  ScopedEnv provider_choice_{"KAVORIN_WA_PROVIDER", std::nullopt};
  std::unique_ptr<FakeWaService> fake_;
  std::unique_ptr<ScopedEnv> url_;
  int64_t service_ = 0;
  int clients_ = 0;
  std::map<int64_t, int64_t> sub_of_;
};

// ---- Error classification, through the free send.

TEST_F(WhatsAppRoutesTest, ProviderErrorsAreClassifiedByTheirMarkers) {
  struct Case {
    std::string error;
    int status;
    // Empty means that the provider's own text is expected back unchanged.
    std::string detail;
  };
  // A text with a marker of a lost connection gives 503, and one without gives 400. Upper-case
  // spellings count too, also with an accented letter as in "CONEXIÓN". An empty error is the
  // exception: it has no marker, yet gives 503 and a fallback text.
  const std::vector<Case> cases = {
      {"Cliente no iniciado", 503, ""},
      {"Servicio NO DISPONIBLE", 503, ""},
      {"read timeout: no answer", 503, ""},
      {"Connection refused", 503, ""},
      {"Sin CONEXIÓN con el teléfono", 503, ""},
      {"HTTP 503: Service Unavailable", 503, ""},
      {"HTTP 502: Bad Gateway", 503, ""},
      {"host unreachable", 503, ""},
      {"El navegador no responde", 503, ""},
      {"HTTP 400: número inválido", 400, ""},
      {"phone number is not registered", 400, ""},
      {"", 503, "Error desconocido al enviar WhatsApp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_->set_send_error(c.error);
    const auto r = post("/api/whatsapp/send", text_send());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["detail"], c.detail.empty() ? c.error : c.detail);
  }
  // Asks the classifier directly, so that the fallback text the route puts in place of an empty
  // error plays no part in the result.
  EXPECT_EQ(messaging::classify_wa_error(""), 503);
}

// ---- Free send.

TEST_F(WhatsAppRoutesTest, FreeSendRefusalsAndSuccess) {
  // Six characters are too short, while "+56 9 1234" below, with seven digits, is accepted.
  auto r = post("/api/whatsapp/send", Json{{"phone", "569123"}, {"message", "Hola"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json["errors"][0]["loc"], (Json{"body", "phone"}));
  // The second parameter is a number, not a string, and loc gives its index, 1. The body has
  // neither message nor template, yet the answer is 422 and not 400: the shape of the body is
  // checked first.
  r = post("/api/whatsapp/send", Json{{"phone", "56912345678"}, {"template_params", {"a", 1}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json["errors"][0]["loc"], (Json{"body", "template_params", 1}));
  // An absent, an empty and a null field all count as not given. These bodies are well formed, so
  // the refusal is a 400.
  for (const Json& body : {Json{{"phone", "56912345678"}},
                           Json{{"phone", "56912345678"}, {"message", ""}, {"template", ""}},
                           Json{{"phone", "56912345678"}, {"template", nullptr}}}) {
    r = post("/api/whatsapp/send", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["detail"], "Tenés que mandar 'message' o 'template'");
  }
  // None of the five refused requests got as far as the service.
  EXPECT_TRUE(fake_->sent().empty());

  r = post("/api/whatsapp/send", Json{{"phone", "+56 9 1234"}, {"message", "Hola"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (Json{{"success", true}, {"to", "+56 9 1234"}, {"message_id", nullptr}}));
  // The web provider sends plain text, so the placeholders are filled in before the send: {{1}}
  // becomes "Ana" and {{2}} becomes "12/05".
  r = post("/api/whatsapp/send", Json{{"phone", "56912345678"},
                                      {"template", "Hola {{1}}, vence {{2}}"},
                                      {"template_params", {"Ana", "12/05"}}});
  EXPECT_EQ(r.status, 200);
  const auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].phone, "+56 9 1234");  // passed on as received
  EXPECT_EQ(sent[1].message, "Hola Ana, vence 12/05");
}

// Covers two kinds of failure. With the port closed the provider returns an error, whose text
// reaches the client and is classified by its "connection" marker. When the provider throws, the
// client gets a fixed text and the cause goes to the log.
TEST_F(WhatsAppRoutesTest, FreeSendWithTheServiceDownOrAThrowingProviderIs503) {
  {
    ScopedEnv down("KAVORIN_WA_SERVICE_URL", closed_port_url());
    const auto r = post("/api/whatsapp/send", text_send());
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.json["detail"].get<std::string>().find("connection"), std::string::npos) << r.body;
  }
  // Takes the place of the provider registered as "web", the one in use here, for as long as the
  // object lives.
  ScopedProvider throwing("web", [] { return std::make_unique<ThrowingProvider>(); });
  const auto r = post("/api/whatsapp/send", text_send());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["detail"], CANNOT_CONNECT);
  EXPECT_TRUE(logged("[ERROR] kavorin.whatsapp: [WA] send falló: boom")) << log_text();
}

// Unlike the web provider, the Cloud API gets the template by name and language, not as filled-in
// text. The comparison is exact, so without parameters no further member may be sent.
TEST_F(WhatsAppRoutesTest, FreeTemplateThroughTheCloudApi) {
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  const auto r = post("/api/whatsapp/send", Json{{"phone", "56912345678"},
                                                 {"template", "kavorin_recordatorio"},
                                                 {"template_lang", "es_AR"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["message_id"], "wamid.fake.1");
  const auto reqs = graph.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["template"],
            (Json{{"name", "kavorin_recordatorio"}, {"language", {{"code", "es_AR"}}}}));
}

TEST_F(WhatsAppRoutesTest, FreeFormTextThroughTheCloudApiKeepsItsLines) {
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  // A blank line, a tab and a run of four spaces: any tidying of whitespace on the way would
  // change the body.
  const std::string message = "Hola Ana\n\nTu acceso:\n\tusuario:    ana";
  const auto r = post("/api/whatsapp/send", text_send(message));
  EXPECT_EQ(r.status, 200) << r.body;
  const auto reqs = graph.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["text"]["body"], message);
}

// ---- One notification.

TEST_F(WhatsAppRoutesTest, SendNotificationRefusalsLeaveTheRowAsItWas) {
  EXPECT_EQ(post("/api/whatsapp/send-notification/999").json["detail"],
            "Notificación no encontrada");
  EXPECT_EQ(post("/api/whatsapp/send-notification/999").status, 404);

  // Two digits do not make a usable number, so the route answers 400 with its own text.
  const auto no_number = queue_for("12");
  auto r = post("/api/whatsapp/send-notification/" + std::to_string(no_number));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"], NO_VALID_NUMBER);

  // The row starts as dismissed, not pending, so that a route which put failed rows back in the
  // queue would be noticed.
  const auto failing = queue_for("+56 9 1234 5678", "dismissed");
  // This text has no marker of a lost connection, hence the 400 below.
  fake_->set_send_error("HTTP 400: wid is not a valid user");
  r = post("/api/whatsapp/send-notification/" + std::to_string(failing));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"], "HTTP 400: wid is not a valid user");
  EXPECT_EQ(status_of(failing), "dismissed");

  ScopedProvider throwing("web", [] { return std::make_unique<ThrowingProvider>(); });
  r = post("/api/whatsapp/send-notification/" + std::to_string(failing));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["detail"], CANNOT_CONNECT);
  EXPECT_EQ(status_of(failing), "dismissed");
  EXPECT_TRUE(logged("[WA] send-notification falló: boom"));
}

// Sending one notification by hand ignores its status: a dismissed row goes out and becomes sent.
// It also goes ahead while the service reports itself disconnected, and the last check shows that
// /status was not requested.
TEST_F(WhatsAppRoutesTest, SendNotificationMarksAnyRowSent) {
  fake_->set_state("disconnected");  // the status is not asked first
  const auto id = queue_for("+56 9 1234 5678", "dismissed", "Tu acceso ✅");
  const auto r = post("/api/whatsapp/send-notification/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Here the number is reduced to its digits, whereas the free send passes the phone on as
  // received.
  EXPECT_EQ(r.json, (Json{{"success", true}, {"to", "56912345678"}, {"message_id", nullptr}}));
  EXPECT_EQ(status_of(id), "sent");
  EXPECT_EQ(sent_at_of(id), NOW_STORED);
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].message, "Tu acceso ✅");
  EXPECT_TRUE(fake_->requests_to("/status").empty());
}

// ---- The whole queue.

TEST_F(WhatsAppRoutesTest, SendAllSkipsClientsWithoutANumber) {
  // Two rows that can go out, one whose number is too short and one that is not pending. The reply
  // must count 2 sent and 1 skipped, and the dismissed row appears in none of the counts.
  const auto ana = queue_for("+56 9 1234 5678");
  const auto nobody = queue_for("123");
  const auto beto = queue_for("+56 9 8765 4321");
  const auto dismissed = queue_for("+56 9 1111 1111", "dismissed");

  const auto r = post("/api/whatsapp/send-all-pending");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json expected = {
      {"success", true},   {"sent", 2},
      {"errors", 0},       {"skipped", 1},
      {"provider", "web"}, {"message", "Enviados: 2  |  Errores: 0  |  Sin número: 1"}};
  EXPECT_EQ(r.json, expected);
  for (auto id : {ana, beto}) {
    EXPECT_EQ(status_of(id), "sent");
    EXPECT_EQ(sent_at_of(id), NOW_STORED);
  }
  // A skipped row stays in the queue and is not marked as failed or sent.
  EXPECT_EQ(status_of(nobody), "pending");
  EXPECT_EQ(status_of(dismissed), "dismissed");
  EXPECT_EQ(fake_->sent().size(), 2u);
}

// A run that finds nothing pending leaves no entry. The second run handles three rows and still
// leaves a single entry, with the totals of the batch in "after".
TEST_F(WhatsAppRoutesTest, SendAllIsOneEntryOfTheActivityLogWhenItTriedAnything) {
  ASSERT_EQ(post("/api/whatsapp/send-all-pending").status, 200);  // nothing pending
  EXPECT_EQ(get("/api/activity").json, Json::array());
  queue_for("+56 9 1234 5678");
  queue_for("123");
  queue_for("+56 9 8765 4321");
  ASSERT_EQ(post("/api/whatsapp/send-all-pending").status, 200);
  const Json entries = get("/api/activity").json;
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["kind"], "messages_sent");
  EXPECT_EQ(entries[0]["subject"], "web");
  EXPECT_EQ(entries[0]["after"], (Json{{"sent", 2}, {"errors", 0}, {"skipped", 1}}));
}

TEST_F(WhatsAppRoutesTest, SendAllCountsFailuresAndGoesOn) {
  const auto first = queue_for("+56 9 1234 5678");
  const auto second = queue_for("+56 9 8765 4321");
  // Only the first send gets this reply; the next one succeeds as usual. The failure comes with
  // HTTP 200, so it is the success member of the body that decides. The test relies on rows going
  // out in the order they were queued.
  fake_->script_sends({json_reply(200, {{"success", false}, {"error", "No LID for user"}})});
  const auto r = post("/api/whatsapp/send-all-pending");
  EXPECT_EQ(r.json["sent"], 1);
  EXPECT_EQ(r.json["errors"], 1);
  EXPECT_EQ(r.json["message"], "Enviados: 1  |  Errores: 1  |  Sin número: 0");
  EXPECT_EQ(status_of(first), "pending");
  EXPECT_EQ(status_of(second), "sent");
  EXPECT_TRUE(logged("[WARNING] kavorin.whatsapp: [WA] envío falló sub=" +
                     std::to_string(sub_of_[first]) + ": No LID for user"))
      << log_text();

  // Only the first row is still pending now, so the second run counts one error. The exception is
  // caught for that row and logged with the notification's id, where a returned error is logged
  // with the subscription's.
  ScopedProvider throwing("web", [] { return std::make_unique<ThrowingProvider>(); });
  const auto again = post("/api/whatsapp/send-all-pending");
  EXPECT_EQ(again.json["errors"], 1);
  EXPECT_EQ(status_of(first), "pending");
  EXPECT_TRUE(logged("[WA] excepción procesando notif " + std::to_string(first) + ": boom"));
}

TEST_F(WhatsAppRoutesTest, SendAllIsRefusedPolitelyWhileABatchRuns) {
  const auto id = queue_for("+56 9 1234 5678");
  // Holding the lock makes the route believe that a batch is running. No batch has reported
  // progress, though, so the reply has the general text without counts, and "running" is false.
  std::lock_guard running(messaging::auto_send_lock());
  const auto r = post("/api/whatsapp/send-all-pending");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (Json{{"success", true},
                          {"sent", 0},
                          {"errors", 0},
                          {"skipped", 0},
                          {"message",
                           "Ya hay un envío en curso. Lo que quede pendiente se envía cuando "
                           "termine."},
                          {"batch",
                           {{"running", false},
                            {"sent", 0},
                            {"failed", 0},
                            {"left", 0},
                            {"started_at", nullptr},
                            {"eta_seconds", nullptr}}}}));
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_TRUE(fake_->sent().empty());
}

// A cycle asked for while a batch runs must not be lost. The first send is held open, a second row
// is queued and the cycle is asked for. After the release the batch ends with its one row, and the
// cycle then sends the late one.
TEST_F(WhatsAppRoutesTest, CycleAskedForDuringSendAllRunsAfterIt) {
  const auto first = queue_for("+56 9 1234 5678", "pending", "Hola Ana");
  fake_->hang("/send");
  kv::testing::Reply answer;
  std::thread route([&] { answer = post("/api/whatsapp/send-all-pending"); });
  // The late row may be queued only once the batch is at its first send; earlier, the batch could
  // pick it up itself and "sent" would be 2.
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  const auto late = queue_for("+56 9 8765 4321", "pending", "Hola Beto");
  messaging::auto_send_pending_wa();  // finds the batch running
  fake_->release();
  // The thread writes answer, so it may be read only after the join.
  route.join();
  EXPECT_EQ(answer.json["sent"], 1);
  // The late row goes out on a fired thread, after the route has replied, so its status is settled
  // only after this wait.
  ASSERT_TRUE(messaging::wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  EXPECT_EQ(status_of(first), "sent");
  EXPECT_EQ(status_of(late), "sent");
  ASSERT_EQ(fake_->sent().size(), 2u);
  EXPECT_EQ(fake_->sent()[1].message, "Hola Beto");
}

// ---- Status, QR and session control.

TEST_F(WhatsAppRoutesTest, ARunningBatchTellsItsProgressAndSendAllSaysWhatItIs) {
  queue_for("+56 9 1234 5678", "pending", "Hola Ana");
  queue_for("+56 9 8765 4321", "pending", "Hola Beto");
  fake_->hang("/send");
  // The batch's request goes on a client of its own, so that the test's
  // client can ask while it runs.
  httplib::Client batch_client("127.0.0.1", port());
  // This client is made by hand, so it has to carry the session token itself.
  batch_client.set_default_headers({{"X-Kavorin-Token", token()}});
  // The reply comes only when the whole batch is done, and that waits for the release below.
  batch_client.set_read_timeout(30);
  Json answer;
  std::thread route([&] {
    auto res = batch_client.Post("/api/whatsapp/send-all-pending", "{}", "application/json");
    if (res) answer = Json::parse(res->body);
  });
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));

  // The held row has been requested but not answered, so it still counts as left: 0 sent and 2
  // left.
  const Json running = {{"running", true},
                        {"sent", 0},
                        {"failed", 0},
                        {"left", 2},
                        {"started_at", "2024-05-10T14:30:00.250000"},
                        {"eta_seconds", 3}};  // 2 rows at 1.5 s
  EXPECT_EQ(get("/api/notifications/send-progress").json, running);
  EXPECT_EQ(get("/api/whatsapp/status").json["batch"], running);
  // In contrast to a lock held without a batch, there is progress to tell here, so the text gives
  // the counts. The 3 seconds remaining are worded as less than a minute.
  const auto second = post("/api/whatsapp/send-all-pending");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.json["message"],
            "Ya hay un envío en curso: 0 enviados, 0 con error y 2 por enviar (menos de un "
            "minuto). Lo que quede pendiente se envía cuando termine.");
  EXPECT_EQ(second.json["batch"], running);

  fake_->release();
  route.join();
  EXPECT_EQ(answer["sent"], 2);
  ASSERT_TRUE(messaging::wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  // The totals and the start time of the last batch stay readable after it ends, and the estimate
  // is 0, not null as it is before the first batch.
  EXPECT_EQ(get("/api/notifications/send-progress").json,
            (Json{{"running", false},
                  {"sent", 2},
                  {"failed", 0},
                  {"left", 0},
                  {"started_at", "2024-05-10T14:30:00.250000"},
                  {"eta_seconds", 0}}));
}

// The progress member before any batch has run.
const Json NO_BATCH = {{"running", false},      {"sent", 0},
                       {"failed", 0},           {"left", 0},
                       {"started_at", nullptr}, {"eta_seconds", nullptr}};

// Whole objects are compared, so a missing or an additional member fails the test. Both providers
// share the members from status to supports_qr as well as batch; the session members come with the
// web provider, the quality and limit members with the cloud one.
TEST_F(WhatsAppRoutesTest, StatusMergesTheProvidersExtraMembers) {
  auto r = get("/api/whatsapp/status");
  EXPECT_EQ(r.json, (Json{{"status", "connected"},
                          {"phone", "56911112222"},
                          {"name", "Tienda"},
                          {"provider", "web"},
                          {"last_error", nullptr},
                          {"supports_qr", true},
                          {"has_qr", false},
                          {"battery", nullptr},
                          {"linking", false},
                          {"sync_percent", nullptr},
                          {"has_session", true},
                          {"batch", NO_BATCH}}));
  FakeGraphApi graph;
  // The provider changes while the server keeps running, and the next request already uses the new
  // one.
  CloudEnv cloud(graph);
  r = get("/api/whatsapp/status");
  EXPECT_EQ(r.json, (Json{{"status", "connected"},
                          {"phone", "+56 9 1111 2222"},
                          {"name", "Tienda Kavorin"},
                          {"provider", "cloud"},
                          {"last_error", nullptr},
                          {"supports_qr", false},
                          {"quality_rating", "GREEN"},
                          {"messaging_limit_tier", "TIER_1K"},
                          {"batch", NO_BATCH}}));
}

TEST_F(WhatsAppRoutesTest, QrAndSessionControlWithTheWebProvider) {
  fake_->set_state("qr");
  auto r = get("/api/whatsapp/qr");
  EXPECT_EQ(r.json, (Json{{"status", "qr"}, {"qr_image", "data:image/png;base64,iVBORw0KGgo="}}));
  fake_->set_state("connected");
  EXPECT_EQ(get("/api/whatsapp/qr").json, (Json{{"status", "connected"}, {"qr_image", nullptr}}));

  // With the fake's usual replies all three actions succeed; the table below then replaces those
  // replies one at a time.
  for (const char* path : {"/logout", "/restart", "/force-new-qr"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(std::string("/api/whatsapp") + path).json, (Json{{"success", true}}));
  }
  struct Case {
    std::string path;
    kv::testing::CannedReply reply;
    int status;
    std::string detail;
  };
  // An HTTP error becomes "HTTP <status>: <error>" and is classified like a send error: 500 with
  // "no session" gives 400, and 503 gives 503. A 200 counts as success only with "success" true,
  // so an empty object, false or {"ok": true} end in the action's own text and 503.
  const std::vector<Case> cases = {
      {"/logout", json_reply(500, {{"error", "no session"}}), 400, "HTTP 500: no session"},
      {"/restart", json_reply(503, {{"error", "busy"}}), 503, "HTTP 503: busy"},
      {"/logout", json_reply(200, Json::object()), 503, "No se pudo desconectar WhatsApp"},
      {"/restart", json_reply(200, {{"success", false}}), 503, "No se pudo reiniciar WhatsApp"},
      {"/force-new-qr", json_reply(200, {{"ok", true}}), 503, "No se pudo generar QR nuevo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.detail);
    fake_->set_reply(c.path, c.reply);
    r = post("/api/whatsapp" + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["detail"], c.detail);
    // Puts the usual reply back, so that no case depends on the one before it.
    fake_->set_reply(c.path, std::nullopt);
  }
}

// Asking for the QR is answered with 200 and an explanation in "error", while the actions that
// make no sense for the Cloud API are refused with 400. The last check shows that the local
// service was not contacted at all.
TEST_F(WhatsAppRoutesTest, QrAndSessionControlWithTheCloudProvider) {
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  auto r = get("/api/whatsapp/qr");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.json,
      (Json{{"status", "connected"},
            {"qr_image", nullptr},
            {"error", "Cloud API no requiere QR — el número se configuró en Meta Business"}}));
  r = post("/api/whatsapp/force-new-qr");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"], "Cloud API no usa QR — reconfigura el token en Meta Business");
  for (const char* path : {"/api/whatsapp/logout", "/api/whatsapp/restart"}) {
    r = post(path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["detail"], "no aplica");
  }
  EXPECT_TRUE(fake_->requests().empty());
}

// ---- The service's log.

TEST_F(WhatsAppRoutesTest, LogRouteShowsTheLastEightyLines) {
  kv::testing::TempDir root;
  set_service_log_root_for_test(root.path());
  {
    // With no path given and no file under the root yet, the route answers with an explanation in
    // place of the log.
    ScopedEnv no_path("WA_LOG_PATH", std::nullopt);
    EXPECT_EQ(get("/api/whatsapp/log").json,
              (Json{{"log", "Log no encontrado. El servicio aún no ha generado entradas."}}));
  }
  // Names a file that does not exist, so the route has to fall back to wa-service/wa.log under the
  // root. It stays set for the reads that follow.
  ScopedEnv missing("WA_LOG_PATH", (root.path() / "nowhere.log").string());
  std::filesystem::create_directories(root.path() / "wa-service");
  {
    std::ofstream out(root.path() / "wa-service" / "wa.log", std::ios::binary);
    // Odd lines end in CRLF and even ones in LF; the route must return both with a plain LF.
    for (int i = 1; i <= 10000; ++i) out << "linea " << i << (i % 2 ? "\r\n" : "\n");
  }
  std::string expected;
  // 9921 to 10000, both included, are 80 lines.
  for (int i = 9921; i <= 10000; ++i) expected += "linea " + std::to_string(i) + "\n";
  EXPECT_EQ(get("/api/whatsapp/log").json["log"], expected);

  // WA_LOG_PATH comes first; a last line without a line end keeps none.
  const auto direct = root.path() / "direct.log";
  {
    std::ofstream out(direct, std::ios::binary);
    out << "uno\ndos\r\ntres";
  }
  ScopedEnv path("WA_LOG_PATH", direct.string());
  EXPECT_EQ(get("/api/whatsapp/log").json["log"], "uno\ndos\ntres");
  { std::ofstream out(direct, std::ios::binary); }
  // The file exists but is empty, which gives an empty text and not the message for a missing log.
  EXPECT_EQ(get("/api/whatsapp/log").json["log"], "");
}

TEST_F(WhatsAppRoutesTest, UnreadableLogIsReportedAsText) {
  kv::testing::TempDir root;
  // The path exists but cannot be read as a file, which is a different case from a missing log:
  // the reply is still 200 and the error is put in the text.
  ScopedEnv path("WA_LOG_PATH", root.path().string());  // a directory
  const auto r = get("/api/whatsapp/log");
  EXPECT_EQ(r.status, 200);
  // rfind with position 0 tests the beginning only; what follows the prefix depends on the system.
  EXPECT_EQ(r.json["log"].get<std::string>().rfind("Error leyendo log: ", 0), 0u) << r.body;
}

// Calls read_log_tail directly with limits above, at and below the number of lines. With a limit
// of 2 the start of the tail lies before the long line, so the search for line ends must go on
// across several blocks.
TEST(ServiceLogTailTest, LongLinesAndFewLines) {
  kv::testing::TempDir dir;
  const auto file = dir.path() / "wa.log";
  const std::string long_line(200000, 'x');  // longer than a read block
  {
    std::ofstream out(file, std::ios::binary);
    out << "primera\n"
        << long_line << "\n"
        << "última\n";
  }
  EXPECT_EQ(read_log_tail(file, 80), "primera\n" + long_line + "\núltima\n");
  EXPECT_EQ(read_log_tail(file, 2), long_line + "\núltima\n");
  EXPECT_EQ(read_log_tail(file, 1), "última\n");
  {
    std::ofstream out(file, std::ios::binary);
    out << "\n\n\n";
  }
  // Each line end closes an empty line, so the file has three lines, and the last two are two bare
  // line ends.
  EXPECT_EQ(read_log_tail(file, 2), "\n\n");
}

}  // namespace
}  // namespace kv::whatsapp
