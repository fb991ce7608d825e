/*
 * Drives the notification queue end to end and checks what it leaves behind: rows in the database,
 * messages received by a fake WhatsApp service, and log lines. Most tests queue rows through
 * QueueFixture, run a batch with auto_send_pending_wa or a single attempt with deliver_now, then
 * compare status and sent_at. Where timing matters, a test holds the service's /send reply, waits
 * until the request has arrived, acts while the row is in flight, and then releases the reply and
 * joins the thread. Tests that need a failing or template-taking provider register StandInProvider
 * instead, whose sends land in a shared Calls record. The last group checks the start-up reset and
 * the translation of raw errors into advice.
 */
#include "messaging/notification_queue.h"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <future>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/paths.h"
#include "crypto/field_cipher.h"
#include "messaging/notification_fixtures.h"
#include "messaging/sending_fixture.h"
#include "messaging/testing.h"
#include "store/column_codec.h"
#include "store/engine.h"
#include "store/schema.h"
#include "support/fake_graph_api.h"
#include "support/fake_wa_service.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"
#include "support/process_state.h"
#include "whatsapp/provider_registry.h"

namespace kv::messaging {
namespace {

using namespace kv::testing;
using std::chrono::milliseconds;
using whatsapp::BaseProvider;
using whatsapp::TemplateMessage;
using whatsapp::WASendResult;
using whatsapp::WAStatus;

// The quarter second is deliberate: sent_at is compared as exact text, so a lost or rounded
// fraction would show. NOW_STORED is this same instant in the database's text form.
const Timestamp NOW = make_timestamp(2024, 5, 10, 14, 30, 0, 250000);
constexpr const char* NOW_STORED = "2024-05-10 14:30:00.250000";

// These texts are compared whole with what deliver_now returns, so a change of wording in the
// queue must be repeated here.
constexpr const char* SENT_DETAIL = "Enviado al cliente por WhatsApp ✓";
constexpr const char* NO_NUMBER_DETAIL =
    "El cliente no tiene un WhatsApp válido. El mensaje quedó pendiente; agregá el número (con "
    "código de país) y reenvialo.";
constexpr const char* NOT_CONNECTED_DETAIL =
    "WhatsApp no está conectado ahora. El mensaje quedó pendiente y se enviará automáticamente "
    "al reconectar.";
constexpr const char* RETRY_DETAIL =
    "No se pudo enviar en este momento; quedó pendiente para reintento.";

// ROW1 to ROW5 are numbered by precedence: when a raw error matches several, the lowest number
// wins. The deliver_now test and the translation test share them.
const std::string ROW1 =
    "WhatsApp no pudo resolver la identidad del contacto (LID). Desvinculá WhatsApp y reescaneá "
    "el QR — el store interno del cliente WhatsApp quedó desincronizado.";
const std::string ROW2 =
    "La sesión de WhatsApp quedó desincronizada. Desvinculá WhatsApp y volvé a escanear el QR "
    "(Configuración → WhatsApp → Cerrar sesión).";
const std::string ROW3 =
    "El número del cliente no está registrado en WhatsApp. Verificá el número (con código de "
    "país) en su ficha.";
const std::string ROW4 =
    "La conexión con WhatsApp se cortó. Se reconectará automáticamente — el mensaje quedó "
    "pendiente para reintento.";
const std::string ROW5 =
    "WhatsApp reportó un error interno. Probá desvincular y reescanear el QR si vuelve a pasar; "
    "el mensaje quedó pendiente.";

// What a stand-in provider was asked, shared with the test.
struct Calls {
  // Held while recording, because sends may come from a delivery thread. Tests read the vectors
  // without it, after the cycle has returned on their own thread.
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<TemplateMessage> templates;
};

// A connected provider that records its sends, or throws from them.
class StandInProvider final : public BaseProvider {
 public:
  // OnStatus fails before a send is tried and OnSend fails during it, which lets a test cover both
  // points where a provider can throw. Templates ignore OnSend, so it matters for text sends
  // alone.
  enum class Fails { Never, OnStatus, OnSend };
  StandInProvider(std::shared_ptr<Calls> calls, Fails fails) : calls_(calls), fails_(fails) {}

  WAStatus status() override {
    if (fails_ == Fails::OnStatus) throw std::runtime_error("boom");
    WAStatus st;
    st.status = "connected";
    return st;
  }
  WASendResult send_text(const std::string& phone, const std::string& message) override {
    // Thrown before the lock and the push_back, so a failed send leaves no trace in Calls.
    if (fails_ == Fails::OnSend) throw std::runtime_error("boom");
    std::lock_guard lock(calls_->mutex);
    calls_->texts.push_back(message);
    return sent_ok(phone);
  }
  WASendResult send_template(const std::string& phone, const TemplateMessage& tmpl) override {
    std::lock_guard lock(calls_->mutex);
    calls_->templates.push_back(tmpl);
    return sent_ok(phone);
  }

 private:
  std::shared_ptr<Calls> calls_;
  Fails fails_;
};

// Gives a factory that builds a new provider at each call. The shared pointer is captured by
// value, so the record stays alive and common to them however briefly each provider lives.
whatsapp::ProviderFactory stand_in(std::shared_ptr<Calls> calls,
                                   StandInProvider::Fails fails = StandInProvider::Fails::Never) {
  return [calls, fails] { return std::make_unique<StandInProvider>(calls, fails); };
}

// True when another writer could take the write lock right now.
bool write_lock_is_free() {
  auto db = store::open_connection(kv::db_path());
  // Without a wait, a held lock makes the next statement fail at once, so the answer describes
  // this moment and not some later one.
  db->setBusyTimeout(0);
  try {
    // IMMEDIATE takes the write lock right here. A plain BEGIN would put that off until the first
    // write and succeed even while another connection holds the lock.
    db->exec("BEGIN IMMEDIATE");
    db->exec("ROLLBACK");
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// From now on the store refuses to record a notification as sent.
void refuse_sent_status() {
  // Installs a trigger that aborts updates setting status to 'sent'. Changes to 'sending' or
  // 'pending' still pass, so a row can be claimed and given back while the final record fails. The
  // text given to RAISE becomes the exception's message, which is what the tests look for in the
  // log. The commit makes the trigger visible to the connections the queue opens.
  store::Session db;
  db.exec(
      "CREATE TRIGGER refuse_sent BEFORE UPDATE OF status ON notification_logs "
      "WHEN NEW.status = 'sent' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  db.commit();
}

// Adds a quick way to queue one row per new client to the sending fixture, whose clock is set to
// NOW. The three aliases below share it and differ in the test suite name alone.
class QueueFixture : public kv::testing::SendingFixture {
 protected:
  QueueFixture() : SendingFixture("tok-queue", NOW) {}

  // A pending notification for a new client with that number; its
  // subscription id is kept in sub_of_.
  int64_t queue_for(const std::string& whatsapp, const std::string& country = "CL",
                    const std::string& message = "Hola, tu plan vence pronto ✅") {
    // The counter gives each client a different name, so several calls in one test don't produce
    // namesakes.
    const auto client = insert_client("Cliente " + std::to_string(++clients_), whatsapp, country);
    const auto sub = insert_subscription(client, service_);
    NotificationRow row;
    row.subscription_id = sub;
    row.message = message;
    const auto id = insert_notification(row);
    sub_of_[id] = sub;
    return id;
  }

  // Maps notification id to subscription id. The warning for a refused send names the
  // subscription, not the notification, so tests need it to build the expected line.
  std::map<int64_t, int64_t> sub_of_;
};

using AutoSendTest = QueueFixture;
using DeliverNowTest = QueueFixture;
using QueueStatusTest = QueueFixture;

// ---- The auto-send cycle.

TEST_F(AutoSendTest, SendsEveryPendingNotificationAndLogsTheCycle) {
  // Three ways to reach an international number: one that already carries its prefix, an Argentine
  // one where (11) 2345-6789 becomes 54 plus 1123456789, and one without region that gets Chile's
  // 56.
  const auto ana = queue_for("+56 9 1234 5678", "CL", "Hola Ana");
  const auto beto = queue_for("(11) 2345-6789", "AR", "Hola Beto");
  const auto carla = queue_for("912345678", "", "Hola Carla");  // no region: "CL"
  // Two finished rows without a sent_at. If the cycle picked up the 'sent' one by mistake, it
  // would gain a timestamp, which the null check further down would catch.
  NotificationRow done;
  done.subscription_id = sub_of_[ana];
  done.status = "sent";
  done.type = "welcome";
  const auto sent = insert_notification(done);
  done.status = "dismissed";
  done.type = "expelled";
  const auto dismissed = insert_notification(done);

  auto_send_pending_wa();

  const auto messages = fake_->sent();
  ASSERT_EQ(messages.size(), 3u);
  // The messages are checked by position, so the batch must go out in the order the rows were
  // queued.
  EXPECT_EQ(messages[0].phone, "56912345678");
  EXPECT_EQ(messages[0].message, "Hola Ana");
  EXPECT_EQ(messages[1].phone, "541123456789");
  EXPECT_EQ(messages[1].message, "Hola Beto");
  EXPECT_EQ(messages[2].phone, "56912345678");
  for (auto id : {ana, beto, carla}) {
    EXPECT_EQ(status_of(id), "sent");
    EXPECT_EQ(sent_at_of(id), NOW_STORED);
  }
  EXPECT_EQ(status_of(sent), "sent");
  EXPECT_EQ(sent_at_of(sent), std::nullopt);
  EXPECT_EQ(status_of(dismissed), "dismissed");
  EXPECT_TRUE(logged("[INFO] kavorin.notifications: [AutoWA] 3 pendientes, enviando via web"))
      << log_text();
  EXPECT_TRUE(logged("[INFO] kavorin.notifications: [AutoWA] Ciclo OK — enviados: 3, errores: 0"));
}

TEST_F(AutoSendTest, NothingPendingEndsTheCycleWithoutASummary) {
  auto_send_pending_wa();
  // The provider is asked for its status once even with an empty queue; what must be absent is a
  // send and the closing summary.
  EXPECT_EQ(fake_->requests_to("/status").size(), 1u);
  EXPECT_TRUE(fake_->requests_to("/send").empty());
  EXPECT_FALSE(logged("Ciclo OK"));
}

TEST_F(AutoSendTest, ProviderNotConnectedSkipsTheCycle) {
  struct Case {
    std::string state;  // "" points the provider at a closed port
    std::string line;
  };
  const std::vector<Case> cases = {
      {"disconnected", "[AutoWA] Provider web no conectado (disconnected) — saltando ciclo"},
      {"qr", "[AutoWA] Provider web no conectado (qr) — saltando ciclo"},
      {"", "[AutoWA] Provider web no conectado (offline) — saltando ciclo"},
  };
  // One row serves the three cases, so it also shows that skipped cycles in a row leave it
  // untouched.
  const auto id = queue_for("+56 9 1234 5678");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Lives for one turn of the loop, so the closed port applies to its own case. The connection
    // failure is reported with the state name "offline".
    std::optional<ScopedEnv> nowhere;
    if (c.state.empty())
      nowhere.emplace("KAVORIN_WA_SERVICE_URL", closed_port_url());
    else
      fake_->set_state(c.state);
    auto_send_pending_wa();
    EXPECT_TRUE(logged("[INFO] kavorin.notifications: " + c.line)) << log_text();
    EXPECT_EQ(status_of(id), "pending");
  }
  EXPECT_TRUE(fake_->requests_to("/send").empty());
}

TEST_F(AutoSendTest, FailedSendGoesBackToPendingAndTheCycleGoesOn) {
  const auto first = queue_for("+56 9 1234 5678");
  const auto second = queue_for("+56 9 8765 4321");
  // A refusal inside an HTTP 200: the body's success flag decides, not the status code. One reply
  // is scripted, so the sends after it get the fake's normal answer.
  fake_->script_sends(
      {json_reply(200, {{"success", false}, {"error", "Evaluation failed: detached Frame"}})});

  auto_send_pending_wa();

  // The fake counts attempts, refused ones included: two in this cycle, then a third below, which
  // is the retry of the first row alone.
  EXPECT_EQ(fake_->sent().size(), 2u);
  EXPECT_EQ(status_of(first), "pending");
  EXPECT_EQ(sent_at_of(first), std::nullopt);
  EXPECT_EQ(status_of(second), "sent");
  EXPECT_TRUE(logged("[WARNING] kavorin.notifications: [AutoWA] falló sub=" +
                     std::to_string(sub_of_[first]) + ": Evaluation failed: detached Frame"))
      << log_text();
  EXPECT_TRUE(logged("[AutoWA] Ciclo OK — enviados: 1, errores: 1"));

  // Tried again on the next cycle, without limit.
  auto_send_pending_wa();
  EXPECT_EQ(fake_->sent().size(), 3u);
  EXPECT_EQ(status_of(first), "sent");
}

TEST_F(AutoSendTest, ClientWithoutValidNumberIsSkippedAndKeptPending) {
  // Different ways to have no usable number: none at all, a Chilean mobile read as Argentine,
  // letters, and a row with no client behind it. The good row comes last to show that the earlier
  // ones don't stop the batch.
  const auto empty = queue_for("");
  const auto wrong_region = queue_for("912345678", "AR");
  const auto garbage = queue_for("abc");
  NotificationRow orphan;  // no subscription, hence no client
  const auto no_client = insert_notification(orphan);
  const auto good = queue_for("+56 9 1234 5678");

  auto_send_pending_wa();

  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].phone, "56912345678");
  EXPECT_EQ(status_of(good), "sent");
  for (auto id : {empty, wrong_region, garbage, no_client}) EXPECT_EQ(status_of(id), "pending");
  // The count in the opening line is taken before numbers are checked, so it includes the four
  // rows that will be skipped. Skipped rows then count neither as sent nor as errors, which gives
  // 1 and 0 out of 5.
  EXPECT_TRUE(logged("[AutoWA] 5 pendientes, enviando via web"));
  EXPECT_TRUE(logged("[AutoWA] Ciclo OK — enviados: 1, errores: 0")) << log_text();
}

TEST_F(AutoSendTest, ThrowingProviderLeavesEveryRowPendingAndUncounted) {
  auto calls = std::make_shared<Calls>();
  // Replaces the "web" provider while this object lives, so the cycle under test meets the
  // throwing one.
  ScopedProvider web("web", stand_in(calls, StandInProvider::Fails::OnSend));
  const auto first = queue_for("+56 9 1234 5678");
  const auto second = queue_for("+56 9 8765 4321");

  auto_send_pending_wa();

  EXPECT_EQ(status_of(first), "pending");
  EXPECT_EQ(status_of(second), "pending");
  for (auto id : {first, second})
    EXPECT_TRUE(logged("[WARNING] kavorin.notifications: [AutoWA] excepción procesando notif " +
                       std::to_string(id) + ": boom"))
        << log_text();
  // A thrown exception is logged per row but left out of both totals, unlike a refused send, which
  // adds one to the errors.
  EXPECT_TRUE(logged("[AutoWA] Ciclo OK — enviados: 0, errores: 0"));
}

// The message has left but the row can't be marked, and the queue prefers a possible repeat over a
// lost message: the row returns to pending, where a later cycle would pick it up again.
TEST_F(AutoSendTest, FailedRecordOfASentMessageReturnsItToPending) {
  const auto id = queue_for("+56 9 1234 5678");
  refuse_sent_status();

  auto_send_pending_wa();

  EXPECT_EQ(fake_->sent().size(), 1u);  // delivered, but the store refused to say so
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_TRUE(
      logged("[AutoWA] excepción procesando notif " + std::to_string(id) + ": disk I/O error"))
      << log_text();
  EXPECT_TRUE(logged("[AutoWA] Ciclo OK — enviados: 0, errores: 0"));
}

TEST_F(AutoSendTest, SecondCycleWhileOneRunsSkips) {
  const auto id = queue_for("+56 9 1234 5678");
  // The fake holds its reply to /send until release(), which keeps the first cycle inside its
  // provider call for as long as the test needs.
  fake_->hang("/send");
  std::thread running([] { auto_send_pending_wa(); });
  // Waiting for the request proves that the first cycle is running. Without it, the call below
  // could win the race and become the cycle that sends.
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));

  auto_send_pending_wa();
  EXPECT_TRUE(logged("[INFO] kavorin.notifications: [AutoWA] Ya hay un envío en curso — omitiendo"))
      << log_text();
  EXPECT_EQ(fake_->requests_to("/status").size(), 1u);  // the second cycle asked nothing

  // The release must come before the join, since the running thread is waiting for that reply.
  fake_->release();
  running.join();
  EXPECT_EQ(status_of(id), "sent");
  EXPECT_EQ(fake_->sent().size(), 1u);
}

// Both rows are pending when the batch starts, and the second disappears before its turn. It must
// be looked up again just before its own send, or a message would go out for a row that no longer
// exists.
TEST_F(AutoSendTest, NotificationDeletedDuringTheBatchIsNotSent) {
  const auto first = queue_for("+56 9 1234 5678", "CL", "Hola Ana");
  const auto second = queue_for("+56 9 8765 4321", "CL", "Hola Beto");
  fake_->hang("/send");
  std::thread running([] { auto_send_pending_wa(); });
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  {
    // Its subscription is deleted while the first message is on its way.
    store::Session db;
    db.exec("DELETE FROM notification_logs WHERE id = ?", second);
    db.commit();
  }
  fake_->release();
  running.join();

  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].message, "Hola Ana");
  EXPECT_EQ(status_of(first), "sent");
  EXPECT_EQ(status_of(second), "(missing)");
  // The vanished row counts neither as sent nor as an error.
  EXPECT_TRUE(logged("[AutoWA] Ciclo OK — enviados: 1, errores: 0")) << log_text();
}

// Covers three changes that land in mid-batch: a dismissal of the row in flight, a dismissal of
// one still waiting, and a new text for another. The first can't be called back, so its message
// arrives, but its final status must stay 'dismissed'. The other two show that status and text are
// read at each row's turn, not when the batch begins.
TEST_F(AutoSendTest, ChangesMadeWhileTheBatchRunsStand) {
  const auto first = queue_for("+56 9 1234 5678", "CL", "Hola Ana");
  const auto second = queue_for("+56 9 8765 4321", "CL", "Hola Beto");
  const auto third = queue_for("+56 9 5555 4444", "CL", "Hola Caro, vence el 10");
  fake_->hang("/send");
  std::thread running([] { auto_send_pending_wa(); });
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  {
    // While the first message is on its way the operator dismisses it and
    // the second, and a second renewal rewrites the third.
    store::Session db;
    ASSERT_TRUE(dismiss(db, first));
    ASSERT_TRUE(dismiss(db, second));
    db.exec("UPDATE notification_logs SET message = ?, status = 'pending' WHERE id = ?",
            store::Secret{"Hola Caro, vence el 12"}, third);
    db.commit();
  }
  // The changes above are committed before this point, so the batch can't reach the second row
  // without seeing them.
  fake_->release();
  running.join();

  ASSERT_EQ(fake_->sent().size(), 2u);
  EXPECT_EQ(fake_->sent()[0].message, "Hola Ana");
  EXPECT_EQ(fake_->sent()[1].message, "Hola Caro, vence el 12");
  EXPECT_EQ(status_of(first), "dismissed");  // not overwritten by the delivery
  EXPECT_EQ(status_of(second), "dismissed");
  EXPECT_EQ(status_of(third), "sent");
}

TEST_F(AutoSendTest, AWriterIsServedWhileALargeBatchStarts) {
  auto credentials = std::make_shared<kv::testing::MemoryCredentialStore>();
  crypto::set_credential_store_for_test(credentials);
  {
    std::vector<std::string> plains;
    for (int i = 0; i < 300; ++i) plains.push_back("Recordatorio " + std::to_string(i));
    // The 300 texts are encoded together and inserted already encoded in one transaction, which
    // keeps the preparation quick while leaving the batch plenty to decode.
    const auto stored = store::encode_columns(plains);
    const auto client = insert_client("Cliente grande", "+56 9 1234 5678");
    const auto sub = insert_subscription(client, service_);
    store::Session db;
    for (const auto& value : stored)
      db.exec(
          "INSERT INTO notification_logs (subscription_id, type, message, status, created_at) "
          "VALUES (?, 'renewal', ?, 'pending', ?)",
          sub, store::Encoded{value}, format_db_timestamp(utcnow()));
    db.commit();
  }
  // The batch's first key derivation reads the passphrase: at that moment
  // another writer must get through well within its wait.
  kv::testing::restart_crypto();
  // Three values: -1 until the hook has run, then 1 if the writer finished within a second and 0
  // if not. Comparing with 1 therefore also fails when the passphrase was never read.
  std::atomic<int> writer_served{-1};
  credentials->set_on_read([&] {
    // The hook removes itself first, so it acts on one read; a read of the passphrase by the
    // writer itself would otherwise start another writer from inside this one.
    credentials->set_on_read(nullptr);
    // The insert needs a thread of its own: this code runs inside the batch, so a direct call
    // couldn't be timed and would stall the batch if the lock were held.
    auto writer = std::async(std::launch::async,
                             [this] { return insert_client("Nuevo", "+56 9 1111 2222"); });
    writer_served = writer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    writer.wait();
  });
  fake_->hang("/send");
  std::thread running([] { auto_send_pending_wa(); });
  // Reaching the first send means the batch has got past its key derivation, so the hook's result
  // is ready to check.
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  EXPECT_EQ(writer_served, 1);
  // Called while the first send is still held, so it must return without waiting for this batch.
  // After the release, one message has gone out of 300.
  stop_deliveries();  // the batch stops before its next row
  fake_->release();
  running.join();
  EXPECT_EQ(fake_->sent().size(), 1u);
}

TEST_F(AutoSendTest, ProviderCallRunsWithSendingCommittedAndNoTransactionOpen) {
  const auto id = queue_for("+56 9 1234 5678");
  fake_->hang("/send");
  std::thread running([] { auto_send_pending_wa(); });
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  // Read while the provider call is under way. Seeing 'sending' from outside the batch means that
  // the claim was committed before the call began.
  EXPECT_EQ(status_of(id), "sending");
  // A slow provider must not block other writers, so no write transaction may stay open across the
  // network call.
  EXPECT_TRUE(write_lock_is_free());
  fake_->release();
  running.join();
  EXPECT_EQ(status_of(id), "sent");
}

TEST_F(AutoSendTest, CloudProviderGetsTheTemplateWithTheFirstThousandCharacters) {
  auto calls = std::make_shared<Calls>();
  ScopedProvider cloud("cloud", stand_in(calls));
  // The spaces and the capital letter are part of the test: the setting must still select "cloud".
  ScopedEnv choice("KAVORIN_WA_PROVIDER", " Cloud ");
  std::string message;
  // Each "ñ" takes two bytes in UTF-8, so this is 1500 characters in 3000 bytes. Cutting at 1000
  // bytes would leave 500 characters, and the comparison with 2000 bytes below would fail.
  for (int i = 0; i < 1500; ++i) message += "ñ";
  const auto id = queue_for("+56 9 1234 5678", "CL", message);

  auto_send_pending_wa();

  ASSERT_EQ(calls->templates.size(), 1u);
  EXPECT_TRUE(calls->texts.empty());
  const auto& tmpl = calls->templates[0];
  EXPECT_EQ(tmpl.template_name, "kavorin_recordatorio");
  EXPECT_EQ(tmpl.language, "es");
  ASSERT_EQ(tmpl.body_params.size(), 1u);
  EXPECT_EQ(tmpl.body_params[0], message.substr(0, 2000));  // 1000 two-byte characters
  EXPECT_EQ(status_of(id), "sent");
  EXPECT_TRUE(logged("[AutoWA] 1 pendientes, enviando via cloud"));
}

// The Cloud API rejects template parameters that contain line breaks or long runs of spaces. The
// blank line and the single break with its indentation each become " · ", and the six spaces
// before the amount shrink to one.
TEST_F(AutoSendTest, MultiLineMessageGoesOutAsATemplateTheCloudApiTakes) {
  FakeGraphApi graph;
  CloudEnv cloud(graph);
  const auto id = queue_for("+56 9 1234 5678", "CL",
                            "Hola *Ana* 👋\n\nTu plan vence el 05/01/2027.\n    Total:      $5.000");

  auto_send_pending_wa();

  EXPECT_EQ(status_of(id), "sent");
  const auto reqs = graph.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the status, then the message
  EXPECT_EQ(reqs[1].json["template"]["components"][0]["parameters"][0]["text"],
            "Hola *Ana* 👋 · Tu plan vence el 05/01/2027. · Total: $5.000");
}

TEST_F(AutoSendTest, CloudChosenWithoutACloudProviderSendsTheText) {
  // Registered and then removed, so that no provider answers to "cloud" during this test, whatever
  // was there before. The choice then falls back to the web service, which receives plain text.
  ScopedProvider cloud("cloud", stand_in(std::make_shared<Calls>()));
  whatsapp::unregister_provider_for_test("cloud");
  ScopedEnv choice("KAVORIN_WA_PROVIDER", "cloud");
  queue_for("+56 9 1234 5678", "CL", "Hola Ana");
  auto_send_pending_wa();
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].message, "Hola Ana");
}

TEST_F(AutoSendTest, EndOfTheProcessOwnerJoinsTheDeliveryUnderWay) {
  const auto id = queue_for("+56 9 1234 5678");
  fake_->hang("/send");
  fire_wa(0);
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  // Releases the reply a little later from another thread, because the test's own thread will be
  // blocked in the shutdown. The delay makes it likely that the shutdown finds the delivery still
  // waiting for its reply.
  std::thread answer([this] {
    std::this_thread::sleep_for(milliseconds(100));
    fake_->release();
  });
  // What the end of main does: the owner goes, and with it the delivery
  // thread, joined once its call has ended; the row under way is recorded.
  kv::testing::end_test_process();
  answer.join();
  // The next start reads the database, in the data directory it is given.
  kv::testing::begin_test_process();
  set_data_dir_for_test(data_dir() / "data");
  EXPECT_EQ(status_of(id), "sent");
}

TEST_F(AutoSendTest, StopDeliveriesJoinsTheThreadsAndStartsNoMore) {
  const auto id = queue_for("+56 9 1234 5678");
  // A pause of one minute between rows, and a second row so that there is something to pause for.
  // Without an interruptible pause, stopping would take that minute.
  set_send_pause_for_test(std::chrono::seconds(60), std::chrono::seconds(60));
  queue_for("+56 9 8765 4321");
  fire_wa(0);
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  // The thread now pauses a minute before the next row; stopping cuts that short.
  stop_deliveries();
  // A wait of zero milliseconds succeeds when no delivery thread is left, so the stop must already
  // have joined it. The same check after the second fire_wa shows that a stopped queue starts no
  // new thread.
  EXPECT_TRUE(wait_for_fired_threads_for_test(milliseconds(0)));
  EXPECT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(status_of(id), "sent");
  fire_wa(0);
  EXPECT_TRUE(wait_for_fired_threads_for_test(milliseconds(0)));
}

// ---- The immediate attempt.

TEST_F(DeliverNowTest, DeliversAtOnce) {
  const auto id = queue_for("+56 9 1234 5678", "CL", "Tu acceso: *usuario*");
  store::Session db;
  const auto out = deliver_now(db, id);
  // Compares the serialised text, which fixes the order of the keys and the unescaped accents and
  // symbols as well as the values.
  EXPECT_EQ(out.to_json().dump(),
            R"({"sent":true,"queued":false,"detail":")" + std::string(SENT_DETAIL) + "\"}");
  EXPECT_EQ(status_of(id), "sent");
  EXPECT_EQ(sent_at_of(id), NOW_STORED);
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].message, "Tu acceso: *usuario*");
}

TEST_F(DeliverNowTest, WithoutValidNumberAsksNothingAndKeepsPending) {
  const auto id = queue_for("123");
  store::Session db;
  const auto out = deliver_now(db, id);
  EXPECT_FALSE(out.sent);
  EXPECT_TRUE(out.queued);
  EXPECT_EQ(out.detail, NO_NUMBER_DETAIL);
  EXPECT_EQ(status_of(id), "pending");
  // Not even the status was asked, so the number is checked before the provider is touched.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(DeliverNowTest, NotConnectedKeepsPendingAndWakesTheSender) {
  fake_->set_state("disconnected");
  const auto id = queue_for("+56 9 1234 5678");
  store::Session db;
  const auto out = deliver_now(db, id);
  EXPECT_FALSE(out.sent);
  EXPECT_TRUE(out.queued);
  EXPECT_EQ(out.detail, NOT_CONNECTED_DETAIL);
  EXPECT_EQ(status_of(id), "pending");
  // The log line below comes from the cycle that deliver_now woke on another thread, so that
  // thread must finish before the log is read. Its [AutoWA] mark tells it apart from the direct
  // attempt.
  ASSERT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  EXPECT_TRUE(logged("[AutoWA] Provider web no conectado (disconnected) — saltando ciclo"));
  EXPECT_TRUE(fake_->requests_to("/send").empty());
}

TEST_F(DeliverNowTest, RefusedSendKeepsPendingAndExplainsTheRawError) {
  struct Case {
    std::string raw;
    std::string detail;
  };
  // Five known errors become advice, an unknown one is passed on word for word, and an empty one
  // gets a general sentence.
  const std::vector<Case> cases = {
      {"Error: No LID for user 56912345678@c.us", ROW1},
      {"TypeError: window.Store.WidFactory.serialize is not a function", ROW2},
      {"Error: phone number is not registered", ROW3},
      {"Protocol error (Runtime.callFunctionOn): Session closed.", ROW4},
      {"Failed to load https://static.whatsapp.net/rsrc.php/v3/y1/r/abc.js", ROW5},
      {"Algo raro pasó", "Algo raro pasó"},
      {"", "No se pudo enviar; el mensaje quedó pendiente."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Stays in force until changed, so it also answers the background retry. Rows from earlier
    // turns are still pending, and that retry fails them too.
    fake_->set_send_error(c.raw);
    const auto id = queue_for("+56 9 1234 5678");
    store::Session db;
    const auto out = deliver_now(db, id);
    EXPECT_FALSE(out.sent);
    EXPECT_TRUE(out.queued);
    EXPECT_EQ(out.detail, c.detail);
    // The retry it scheduled fails the same way; the row is pending after it.
    ASSERT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
    EXPECT_EQ(status_of(id), "pending");
  }
}

TEST_F(DeliverNowTest, RaisingProviderKeepsPendingAndSaysItWillRetry) {
  // The caller must get the same answer whether the provider throws while reporting its status or
  // while sending.
  for (auto fails : {StandInProvider::Fails::OnStatus, StandInProvider::Fails::OnSend}) {
    auto calls = std::make_shared<Calls>();
    ScopedProvider web("web", stand_in(calls, fails));
    const auto id = queue_for("+56 9 1234 5678");
    store::Session db;
    const auto out = deliver_now(db, id);
    EXPECT_FALSE(out.sent);
    EXPECT_TRUE(out.queued);
    EXPECT_EQ(out.detail, RETRY_DETAIL);
    EXPECT_EQ(status_of(id), "pending");
    EXPECT_TRUE(
        logged("[WARNING] kavorin.notifications: [Deliver] envío directo falló para notif " +
               std::to_string(id) + ": boom"))
        << log_text();
    // The retry must end inside this turn: it uses the provider registered above, which goes out
    // of scope at the closing brace.
    ASSERT_TRUE(wait_for_fired_threads_for_test(std::chrono::seconds(10)));
  }
}

TEST_F(DeliverNowTest, FailedRecordAfterASendThrowsAndRequeues) {
  const auto id = queue_for("+56 9 1234 5678");
  refuse_sent_status();
  store::Session db;
  // Here the failed record reaches the caller as an exception, while a batch logs it and goes on.
  // The row is given back to pending before the exception leaves.
  EXPECT_THROW(deliver_now(db, id), SQLite::Exception);
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_EQ(fake_->sent().size(), 1u);
}

TEST_F(DeliverNowTest, ProviderCallRunsWithSendingCommittedAndNoTransactionOpen) {
  const auto id = queue_for("+56 9 1234 5678");
  fake_->hang("/send");
  // Filled by the request thread and read after the join, so it needs no lock.
  std::optional<DeliveryOutcome> out;
  std::thread request([&] {
    // The session is the caller's own and is open before the attempt, so deliver_now must also
    // close any transaction on it before calling the provider.
    store::Session db;  // a request's writing session
    out = deliver_now(db, id);
  });
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  EXPECT_EQ(status_of(id), "sending");
  EXPECT_TRUE(write_lock_is_free());
  fake_->release();
  request.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->sent);
  EXPECT_EQ(status_of(id), "sent");
}

// ---- Status machine and error advice.

TEST_F(QueueStatusTest, StartUpResetReturnsOnlySendingRowsToPending) {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const char* status : {"sending", "pending", "sending", "sent", "dismissed"})
    rows.emplace_back(insert_notification(std::nullopt, status), status);
  store::Session db;
  EXPECT_EQ(reset_sending_to_pending(db), 2);
  db.commit();
  for (const auto& [id, before] : rows)
    EXPECT_EQ(status_of(id), before == "sending" ? "pending" : before) << before;
  EXPECT_EQ(reset_sending_to_pending(db), 0);
}

// Checks the translation alone, without a database or provider. Matching ignores case, but an
// unknown text comes back with its own capitals and accents.
TEST(QueueErrorTranslationTest, FirstMatchingRowWinsWhateverTheCase) {
  struct Case {
    std::optional<std::string> raw;
    std::string expected;
  };
  // Where patterns overlap, order decides: "Protocol error: No LID for user" fits rows 4 and 1 and
  // gets 1, while a detached frame with an unregistered number fits 4 and 3 and gets 3. The last
  // case shows that "whatsapp.net" without "static." before it isn't enough for row 5.
  const std::vector<Case> cases = {
      {std::nullopt, "No se pudo enviar; el mensaje quedó pendiente."},
      {"", "No se pudo enviar; el mensaje quedó pendiente."},
      {"Error: No LID for user", ROW1},
      {"no uid for user 123", ROW1},
      {"LID NOT FOUND", ROW1},
      {"lid_resolve_failed", ROW1},
      {"x.serialize is not a function", ROW2},
      {"ReferenceError: Store is not defined", ROW2},
      {"WID error: invalid", ROW2},
      {"Not a valid user", ROW3},
      {"wid is not a valid wid", ROW3},
      {"Phone number is not registered", ROW3},
      {"Detached Frame", ROW4},
      {"Target closed.", ROW4},
      {"Session closed", ROW4},
      {"Protocol error (Page.navigate)", ROW4},
      {"GET https://STATIC.WHATSAPP.NET/x failed", ROW5},
      {"/rsrc.php/v4/abc", ROW5},
      // Earlier rows win over later ones.
      {"Protocol error: No LID for user", ROW1},
      {"detached frame while phone number is not registered", ROW3},
      // An unknown error is shown as it came.
      {"Evaluation Failed: ¡Ñandú!", "Evaluation Failed: ¡Ñandú!"},
      {"whatsapp.net is slow", "whatsapp.net is slow"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(humanize_wa_error(c.raw), c.expected) << c.raw.value_or("(none)");
}

}  // namespace
}  // namespace kv::messaging
