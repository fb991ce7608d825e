#include "billing/payment_links_routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "billing/mercadopago.h"
#include "billing/payment_links.h"
#include "billing/payments_fixture.h"
#include "billing/testing.h"
#include "messaging/message_texts.h"
#include "support/dropping_server.h"

namespace kv::billing {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::json_reply;
using kv::testing::ScopedEnv;

// Exact detail text for a message that was stored but could not go out. Two tests compare whole
// replies against it, so a change of wording in the routes has to be made here too.
constexpr const char* NOT_CONNECTED =
    "WhatsApp no está conectado ahora. El mensaje quedó pendiente y se enviará automáticamente "
    "al reconectar.";

class PaymentLinksTest : public kv::testing::PaymentsFixture {
 protected:
  // Builds a subscription route, so path(7, "payment-link") gives
  // /api/subscriptions/7/payment-link. The id is not checked, which lets tests pass 999999 for a
  // subscription that does not exist.
  std::string path(int64_t sid, const std::string& what) {
    return "/api/subscriptions/" + std::to_string(sid) + "/" + what;
  }
  std::string message_of(int64_t notification_id) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT message FROM notification_logs WHERE id = ?", notification_id);
    return st.executeStep() ? store::read_secret(st.getColumn(0)) : "<none>";
  }
  // Posts with an empty header list, so neither an app token nor a gateway signature goes along.
  // Tests that expect 200 through this helper therefore also show that the route does not ask for
  // the app token.
  kv::testing::Reply webhook(const std::string& body) {
    return send("POST", "/api/webhooks/payment", body, {});
  }
  // Fills two of the transfer fields. The refusal text tested below asks for at least one, so this
  // is enough to enable the transfer method.
  void set_bank_details() {
    store_setting("payment.bank_holder", "Tienda SpA");
    store_setting("payment.bank_account_number", "123-456");
  }
};

// Walks the refusals from the cheapest to the gateway's own: unknown subscription, no price,
// gateway error, gateway not configured. The closing count covers them all: a refused request must
// leave no payment_links row behind.
TEST_F(PaymentLinksTest, PaymentLinkRefusals) {
  const int64_t free_sub = add_subscription(day(5), 0);
  const int64_t paid_sub = add_subscription(day(5), 5000);
  struct Case {
    int64_t sid;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {999999, 404, "Suscripción no encontrada"},
      {free_sub, 400, "La suscripción no tiene precio configurado"},
  };
  for (const Case& c : cases) {
    // Both routes must refuse with the same status and text. The empty object sent to
    // send-payment-request selects the default method, Mercado Pago, which needs a price; a
    // transfer request does not.
    for (const char* route : {"payment-link", "send-payment-request"}) {
      SCOPED_TRACE(std::string(route) + " " + std::to_string(c.sid));
      auto r = post(path(c.sid, route), Json::object());
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // A gateway failure is reported as 502 with the upstream status in the text, while the upstream
  // body ("internal") does not appear in the reply.
  mp_.set_preference_reply(json_reply(500, {{"message", "internal"}}));
  auto r = post(path(paid_sub, "payment-link"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json["detail"],
            "No se pudo crear el link en mercadopago: Mercado Pago respondió HTTP 500");

  // This has to come after the 502 case: from here on the route refuses with 400 because the
  // gateway counts as not configured, and the scripted 500 would no longer be reached.
  store_setting("payment.mp_access_token", "");
  r = post(path(paid_sub, "payment-link"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"],
            "Mercado Pago no está configurado. Abrí 💳 Mercado Pago para pegar tu Access Token.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payment_links"), 0);
}

TEST_F(PaymentLinksTest, EachCallCreatesAPendingLinkWithItsOwnReference) {
  const int64_t sid = add_subscription(day(5), 5000);
  store_setting("payment.currency", "USD");
  auto first = post(path(sid, "payment-link"));
  ASSERT_EQ(first.status, 200) << first.body;
  // Moves the clock between the calls so that the two links get different creation times, which
  // gives the newest-first check below a definite order.
  clock_->advance(std::chrono::minutes{1});
  auto second = post(path(sid, "payment-link"));
  // The reference is the fixed prefix, the subscription id and 16 URL-safe characters, for example
  // kavorin_7_ followed by the random-looking tail. regex_match must cover the whole string, so
  // extra text at either end fails too.
  const std::regex reference("kavorin_" + std::to_string(sid) + "_[A-Za-z0-9_-]{16}");
  EXPECT_TRUE(std::regex_match(first.json["external_id"].get<std::string>(), reference));
  EXPECT_NE(first.json["external_id"], second.json["external_id"]);
  // The id and reference cannot be known beforehand, so they are copied from the reply; the
  // comparison then pins the other values and the exact set of keys. Json is ordered_json, whose
  // objects compare as sequences, so the order of the keys counts as well.
  EXPECT_EQ(first.json, (Json{{"id", first.json["id"]},
                              {"url", "https://mp.test/checkout/pref-1"},
                              {"gateway", "mercadopago"},
                              {"external_id", first.json["external_id"]},
                              {"is_real", true}}));
  // Index 0 is the request made by the first call. The title joins service and client name, and
  // the currency comes from the setting stored above, so both must be resolved before the gateway
  // is called.
  const Json preference = Json::parse(mp_.requests_to("/checkout/preferences").at(0).body);
  EXPECT_EQ(preference["items"][0]["title"], "Cine Prueba — Ana");
  EXPECT_EQ(preference["items"][0]["currency_id"], "USD");

  auto list = get(path(sid, "payment-links")).json;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second.json["id"]);  // newest first
  EXPECT_EQ(list[1], (Json{{"id", first.json["id"]},
                           {"gateway", "mercadopago"},
                           {"amount", 5000.0},
                           {"currency", "USD"},
                           {"link_url", "https://mp.test/checkout/pref-1"},
                           {"status", "pending"},
                           {"external_id", first.json["external_id"]},
                           {"created_at", "2024-05-10T14:00:00"},
                           {"paid_at", nullptr}}));
  // Listing is more lenient than creating: an unknown subscription gives an empty array, not the
  // 404 of the two creating routes.
  EXPECT_EQ(get(path(999999, "payment-links")).json, Json::array());
}

// A notification row is identified by subscription, day and method. Repeating a request on the
// same day with the same method rewrites its row, while another method gets a row of its own.
TEST_F(PaymentLinksTest, PaymentRequestReusesTheDaysRowOfItsMethod) {
  const int64_t sid = add_subscription(day(5), 5000);
  set_bank_details();
  // The padding and capitals are deliberate input: the method is trimmed and lowercased before it
  // is matched, and the reply carries the normalised "mercadopago".
  auto mp1 = post(path(sid, "send-payment-request"), {{"method", " MercadoPago "}});
  ASSERT_EQ(mp1.status, 200) << mp1.body;
  EXPECT_EQ(mp1.json, (Json{{"success", true},
                            {"notification_id", mp1.json["notification_id"]},
                            {"method", "mercadopago"},
                            {"link_url", "https://mp.test/checkout/pref-1"},
                            {"sent", false},
                            {"queued", true},
                            {"detail", NOT_CONNECTED}}));
  const int64_t nid = mp1.json["notification_id"];
  // The expected text is built with the production formatter, so this checks the arguments the
  // route passes (client, service, price, default currency, due date, link) and not the wording
  // itself.
  EXPECT_EQ(message_of(nid), messaging::payment_request_msg("Ana", "Cine Prueba", 5000, "CLP",
                                                            today() + std::chrono::days{5},
                                                            "https://mp.test/checkout/pref-1", ""));
  // Marks the stored request as already sent. There is no WHERE clause, which works because only
  // one notification exists at this point.
  insert("UPDATE notification_logs SET status = 'sent', sent_at = '2024-05-10 14:00:01.000000'");

  auto mp2 = post(path(sid, "send-payment-request"), Json::object());
  EXPECT_EQ(mp2.json["notification_id"], nid);
  // Asking again must make the row deliverable again, so the status returns to pending and sent_at
  // is cleared. COALESCE is needed because joining a NULL with || would make the whole SQL result
  // NULL; a cleared time shows as "-".
  EXPECT_EQ(
      text("SELECT status || '/' || COALESCE(sent_at, '-') FROM notification_logs WHERE id = ?",
           nid),
      "pending/-");
  // Only the notification is reused. Each request still creates a fresh link, so two requests
  // leave two links.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payment_links"), 2);

  auto transfer = post(path(sid, "send-payment-request"), {{"method", "transfer"}});
  ASSERT_EQ(transfer.status, 200) << transfer.body;
  EXPECT_NE(transfer.json["notification_id"], nid);
  EXPECT_TRUE(transfer.json["link_url"].is_null());
  EXPECT_EQ(text("SELECT type FROM notification_logs WHERE id = ?",
                 transfer.json["notification_id"].get<int64_t>()),
            "payment_request_transfer");

  // An unknown method fails validation with 422 and an errors list, unlike the business refusals,
  // which use 400 and a detail string.
  auto bad = post(path(sid, "send-payment-request"), {{"method", "efectivo"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json["errors"][0]["msg"], "method debe ser 'mercadopago' o 'transfer'");
}

// Transfers depend on bank details, not on a price. The first request fails only for the missing
// details, and once they are stored the same subscription with price 0 is accepted.
TEST_F(PaymentLinksTest, TransferRequestWithoutPriceOrBankDetails) {
  const int64_t sid = add_subscription(day(5), 0);
  auto r = post(path(sid, "send-payment-request"), {{"method", "transfer"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"],
            "No cargaste tus datos de transferencia. Abrí 💳 Mercado Pago → «Datos de "
            "transferencia» y completá al menos un campo.");
  set_bank_details();
  r = post(path(sid, "send-payment-request"), {{"method", "transfer"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string msg = message_of(r.json["notification_id"]);
  EXPECT_NE(msg.find("123-456"), std::string::npos);
  EXPECT_EQ(msg.find("$"), std::string::npos);  // no amount line for a price of 0
}

// An invite link is bound to the subscription it was first sent for. With one link and two
// subscriptions on the account, the first keeps it across repeated sends and the second is
// refused.
TEST_F(PaymentLinksTest, SendAccessOnAFamilyPlanReusesTheBoundLink) {
  const int64_t fam = add_account("Familia Uno", "enlace");
  const int64_t sid = add_subscription(day(5), 5000, "active", fam);
  // A second member of the same account, owned by another client. It exists to find the pool empty
  // once the first subscription has taken the only link.
  const int64_t other = add_subscription(day(5), 5000, "active", fam, add_client("Beto"));
  auto added = post("/api/accounts/" + std::to_string(fam) + "/invite-links",
                    {{"links", {"https://fam.example/1"}}});
  ASSERT_EQ(added.status, 200);

  auto first = post(path(sid, "send-access"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json, (Json{{"success", true},
                              {"notification_id", first.json["notification_id"]},
                              {"sent", false},
                              {"queued", true},
                              {"detail", NOT_CONNECTED}}));
  EXPECT_EQ(message_of(first.json["notification_id"]),
            messaging::invite_link_msg("Ana", "Cine Prueba", "https://fam.example/1"));
  auto again = post(path(sid, "send-access"));
  // The repeat returns the same notification and the used count stays at 1. Taking a new link on
  // each send would drain the pool, and here it would fail outright since there is no second link.
  EXPECT_EQ(again.json["notification_id"], first.json["notification_id"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links WHERE status = 'used'"), 1);

  auto none = post(path(other, "send-access"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json["detail"],
            "No hay enlaces de invitación disponibles en 'Familia Uno'. Agregá enlaces en 🔐 Mis "
            "Cuentas y volvé a intentarlo.");
}

TEST_F(PaymentLinksTest, SendAccessNeedsAccessDetails) {
  const int64_t bare = add_subscription(day(5));
  auto r = post(path(bare, "send-access"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.json["detail"],
      "Esta suscripción no tiene datos de acceso para enviar (ni perfil/PIN ni una cuenta con "
      "credenciales/panel).");
  // Being placed on an account is enough: its login email supplies the access details even though
  // the subscription sets no profile or PIN here.
  const int64_t acc = add_account("Perfiles", "perfiles");
  const int64_t placed = add_subscription(day(5), 5000, "active", acc);
  r = post(path(placed, "send-access"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the email is filled in, so the comparison also fails if the route put any other access
  // detail into the message.
  messaging::AccessFields access;
  access.email = "cuenta@cine.cl";
  EXPECT_EQ(message_of(r.json["notification_id"]),
            messaging::welcome_msg("Ana", "Cine Prueba", today() + std::chrono::days{5}, access));
  // Folds type and account into one string, such as "welcome 3", to check that the notification
  // records which account its details came from.
  EXPECT_EQ(text("SELECT type || ' ' || account_id FROM notification_logs WHERE id = ?",
                 r.json["notification_id"].get<int64_t>()),
            "welcome " + std::to_string(acc));
  EXPECT_EQ(post(path(999999, "send-access")).status, 404);
}

TEST_F(PaymentLinksTest, WebhookAppliesPaymentsOnce) {
  const int64_t sid = add_subscription(day(5), 5000);
  const int64_t lid = add_link(sid, "ref-hook");
  // The webhook body carries just the payment id. Status, reference and amount are looked up at
  // the gateway, so this script is what decides the outcome. The amount differs from the price of
  // 5000 on purpose.
  mp_.set_payment(
      "77",
      {{"status", "approved"}, {"external_reference", "ref-hook"}, {"transaction_amount", 4990}});
  auto r = webhook(R"({"type":"payment","data":{"id":"77"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The subscription ended on day 5 and a payment adds 30 days to that end, not to today, hence
  // day 35.
  EXPECT_EQ(
      r.json,
      (Json{
          {"ok", true}, {"status", "paid"}, {"subscription_id", sid}, {"new_end_date", day(35)}}));
  // The recorded amount is what the gateway reports, 4990, not the configured price. SQLite
  // renders the REAL column as "4990.0" when it is joined to text.
  EXPECT_EQ(text("SELECT amount || ' ' || method FROM payments WHERE subscription_id = ?", sid),
            "4990.0 online:mercadopago");

  // Gateways may deliver the same event more than once. The second delivery must answer
  // already_paid with the same end date; a second extension would give day 65.
  r = webhook(R"({"type":"payment","data":{"id":"77"}})");
  EXPECT_EQ(r.json["status"], "already_paid");
  EXPECT_EQ(r.json["new_end_date"], day(35));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments"), 1);

  // A cancellation after the payment changes nothing.
  mp_.set_payment("78", {{"status", "cancelled"}, {"external_reference", "ref-hook"}});
  // The reply echoes the status of the event, while the link itself stays paid: paid is final and
  // a later cancellation must not undo it.
  r = webhook(R"({"data":{"id":"78"}})");
  EXPECT_EQ(r.json, (Json{{"ok", true}, {"status", "cancelled"}}));
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "paid");
}

// The cases share one link and run in order. The first one cancels it, the others must leave it
// alone, and payment 3 then shows that a cancelled link can still be paid.
TEST_F(PaymentLinksTest, WebhookOtherOutcomes) {
  const int64_t sid = add_subscription(day(5), 5000);
  const int64_t lid = add_link(sid, "ref-rej");
  mp_.set_payment("1", {{"status", "rejected"}, {"external_reference", "ref-rej"}});
  mp_.set_payment("2", {{"status", "approved"}, {"external_reference", "ref-unknown"}});
  mp_.set_payment("3", {{"status", "approved"}, {"external_reference", "ref-rej"}});
  struct Case {
    std::string body;
    int status;
    Json answer;
  };
  // A rejected payment is reported as cancelled. A reference without a link, or a payment the
  // gateway does not have, answers 200 with ok false. Bodies that are valid JSON of the wrong
  // shape, and an empty body, must end in 403 and not in a server error.
  const Case cases[] = {
      {R"({"data":{"id":"1"}})", 200, {{"ok", true}, {"status", "cancelled"}}},
      {R"({"data":{"id":"2"}})", 200, {{"ok", false}, {"reason", "unknown payment link"}}},
      {R"({"data":{"id":"404"}})", 200, {{"ok", false}, {"reason", "unknown payment link"}}},
      {"[]", 403, {{"detail", "Firma inválida"}}},
      {"42", 403, {{"detail", "Firma inválida"}}},
      {R"({"data":[1]})", 403, {{"detail", "Firma inválida"}}},
      {"", 403, {{"detail", "Firma inválida"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = webhook(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.answer);
  }
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "cancelled");
  // The client pays the same preference after the rejected attempt.
  auto r = webhook(R"({"data":{"id":"3"}})");
  EXPECT_EQ(r.json["status"], "paid");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments WHERE subscription_id = ?", sid), 1);
}

// Sets a webhook secret first, then sends unsigned notices about another topic, once in the query
// string and once in the body. Both must be acknowledged without reaching the signature check.
TEST_F(PaymentLinksTest, WebhookOfOtherTopicsIsAnsweredAndIgnored) {
  store_setting("payment.mp_webhook_secret", "webhook-secret-123");
  const struct {
    std::string target, body;
  } cases[] = {
      {"/api/webhooks/payment?topic=merchant_order&id=123", ""},
      {"/api/webhooks/payment",
       R"({"resource":"https://api.mercadolibre.com/merchant_orders/123","topic":"merchant_order"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = send("POST", c.target, c.body, {});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, (Json{{"ok", true}, {"status", "ignored"}}));
  }
  // Ignored notices must not cost a gateway lookup. The unsigned payment notice after it gets 403,
  // which proves the secret was in force and that the topic alone made the difference.
  EXPECT_TRUE(mp_.requests().empty());
  EXPECT_EQ(webhook(R"({"type":"payment","data":{"id":"1"}})").status, 403);
}

TEST_F(PaymentLinksTest, APaymentRequestWithoutBodyAsksByMercadoPago) {
  const int64_t sid = add_subscription(day(5), 5000);
  // Uses send directly to post a truly empty body instead of an empty JSON object, so the token
  // header has to be given by hand.
  auto r = send("POST", path(sid, "send-payment-request"), "", {{"X-Kavorin-Token", token()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["method"], "mercadopago");
  EXPECT_EQ(r.json["link_url"], "https://mp.test/checkout/pref-1");
}

// Adds the poller to the setup. Notices land in shown_ instead of on the desktop, so tests can
// count them and compare their text.
class PollTest : public PaymentLinksTest {
 protected:
  // Holds owned strings, because the notifier receives string views that need not outlive the
  // call.
  struct Shown {
    std::string title, body, link;
  };
  void SetUp() override {
    PaymentLinksTest::SetUp();
    // The callback captures this, so it must not stay installed longer than the test object lives;
    // TearDown removes it.
    messaging::MessagingState::current().set_native_notifier(
        [this](std::string_view title, std::string_view body, std::string_view link,
               messaging::NotifySound) {
          shown_.push_back({std::string(title), std::string(body), std::string(link)});
          return true;
        });
  }
  void TearDown() override {
    // Cleared before the base teardown, so that nothing raised from then on can reach shown_
    // through a stale pointer.
    messaging::MessagingState::current().set_native_notifier(nullptr);
    PaymentLinksTest::TearDown();
  }
  // Runs one polling pass directly in the test, with no timer involved, so its results can be
  // checked on the next line.
  void poll() { poll_payment_links(); }
  // Lists the references searched so far in request order, across all polls of the test. A search
  // sent without external_reference makes at() throw, which fails the test.
  std::vector<std::string> searched() {
    std::vector<std::string> refs;
    for (const auto& r : mp_.requests_to("/v1/payments/search"))
      refs.push_back(r.query.at("external_reference"));
    return refs;
  }
  std::vector<Shown> shown_;
};

// Four links cover the selection: two recent pending ones are searched, while the one beyond the
// window and the one already paid are not. Only ref-a has a result, so just one payment and one
// notice follow.
TEST_F(PollTest, AppliesPaidLinksAndAnnouncesThem) {
  const int64_t sid = add_subscription(day(5), 5000);
  const int64_t paid = add_link(sid, "ref-a");
  add_link(sid, "ref-b");
  add_link(sid, "ref-old", "pending", "2024-05-02 13:00:00.000000");  // eight days ago
  add_link(sid, "ref-done", "paid");
  mp_.set_search_results("ref-a",
                         Json::array({{{"status", "approved"}, {"transaction_amount", 4990.5}}}));
  poll();
  EXPECT_EQ(searched(), (std::vector<std::string>{"ref-a", "ref-b"}));
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", paid), "paid");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Pago recibido");
  // The notice uses the amount from the search result, formatted with two decimals: 4990.5 becomes
  // 4990.50.
  EXPECT_EQ(shown_[0].body, "Ana pagó CLP 4990.50");
  EXPECT_EQ(shown_[0].link, "http://127.0.0.1:8282");

  poll();  // nothing new
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments"), 1);
}

// Pays one link by webhook and another by polling, then checks that both raise the same kind of
// notice and alert. The two links belong to one subscription, so an alert keyed by subscription
// would merge them.
TEST_F(PollTest, BothRoadsRaiseThePaymentAlertOncePerPayment) {
  const int64_t sid = add_subscription(day(5), 5000);
  const int64_t hooked = add_link(sid, "ref-hook");
  const int64_t polled = add_link(sid, "ref-poll");
  mp_.set_payment(
      "77",
      {{"status", "approved"}, {"external_reference", "ref-hook"}, {"transaction_amount", 4990}});
  ASSERT_EQ(webhook(R"({"type":"payment","data":{"id":"77"}})").json["status"], "paid");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Pago recibido");
  EXPECT_EQ(shown_[0].body, "Ana pagó CLP 4990.00");
  EXPECT_EQ(shown_[0].link, "http://127.0.0.1:8282");
  // Delivered again, the same payment is not announced again.
  ASSERT_EQ(webhook(R"({"type":"payment","data":{"id":"77"}})").json["status"], "already_paid");
  EXPECT_EQ(shown_.size(), 1u);

  // A second payment a moment later is its own alert.
  mp_.set_search_results("ref-poll",
                         Json::array({{{"status", "approved"}, {"transaction_amount", 5000}}}));
  poll();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].body, "Ana pagó CLP 5000.00");
  const Json alerts = get("/api/alerts").json;
  ASSERT_EQ(alerts.size(), 2u);
  // The cause carries the link id, which keeps the two payments apart. Alerts are listed newest
  // first, so the polled payment precedes the webhook one.
  EXPECT_EQ(alerts[0]["cause"], "payment:" + std::to_string(polled));
  EXPECT_EQ(alerts[1]["cause"], "payment:" + std::to_string(hooked));
  for (const Json& a : alerts) {
    EXPECT_EQ(a["title"], "Pago recibido");
    // The stored alert points to a page inside the app, while the desktop notice carries the app's
    // full local address.
    EXPECT_EQ(a["link"], "#/pagos");
    EXPECT_EQ(a["active"], true);
  }
  EXPECT_EQ(alerts[1]["text"], "Ana pagó CLP 4990.00");
}

// A failure that concerns the whole account (401, 403, 429) ends the run at the first link, since
// the next calls would meet the same answer. A 500 or 404 skips just the link it was given for.
TEST_F(PollTest, StopsOrGoesOnByTheKindOfFailure) {
  const int64_t sid = add_subscription(day(5), 5000);
  add_link(sid, "ref-1");
  add_link(sid, "ref-2");
  add_link(sid, "ref-3");
  // Has no transaction_amount, so the payment has to fall back to the amount stored with the link,
  // 5000.
  mp_.set_search_results("ref-3", Json::array({{{"status", "approved"}}}));
  struct Case {
    int status;
    size_t searches;
  };
  // The 500 run pays the third link, so the last run has two left.
  const Case cases[] = {{401, 1}, {403, 1}, {429, 1}, {500, 3}, {404, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Requests pile up over the runs, so each case counts the difference. With status 500, ref-1
    // fails and ref-2 and ref-3 are still asked, giving 3.
    const size_t before = mp_.requests_to("/v1/payments/search").size();
    mp_.set_search_status("ref-1", c.status);
    poll();
    EXPECT_EQ(mp_.requests_to("/v1/payments/search").size() - before, c.searches);
  }
  // The runs that went on paid the third link with its own amount.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body, "Ana pagó CLP 5000.00");
}

// A call that runs out of time is treated as a problem of that one link: the run goes on and
// ref-next is paid. A connection closed without an answer is handled differently and ends the run.
TEST_F(PollTest, ATimeoutSkipsOnlyThatLink) {
  const int64_t sid = add_subscription(day(5), 5000);
  add_link(sid, "ref-slow");
  const int64_t next = add_link(sid, "ref-next");
  mp_.set_search_trickle("ref-slow");
  mp_.set_search_results("ref-next", Json::array({{{"status", "approved"}}}));
  // Shortens the limit to 300 ms so the slow search gives up quickly. It is set by a free function
  // and not tied to the fixture, so it has to be put back after the poll.
  set_call_timeout_for_test(std::chrono::milliseconds{300});
  poll();
  set_call_timeout_for_test(std::chrono::milliseconds{0});
  EXPECT_EQ(searched(), (std::vector<std::string>{"ref-slow", "ref-next"}));
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", next), "paid");
}

// Selection goes by age as well as status. Cancelled and expired links are still searched while
// recent enough: six days old is inside the window, eight days is outside. Paid links are left out
// whatever their age.
TEST_F(PollTest, LooksAtCancelledAndExpiredLinksInsideTheWindow) {
  const int64_t sid = add_subscription(day(5), 5000);
  add_link(sid, "ref-pending");
  add_link(sid, "ref-cancelled", "cancelled");
  add_link(sid, "ref-expired", "expired", "2024-05-04 13:00:00.000000");
  add_link(sid, "ref-old", "cancelled", "2024-05-02 13:00:00.000000");  // eight days ago
  add_link(sid, "ref-paid", "paid");
  mp_.set_search_results("ref-cancelled", Json::array({{{"status", "approved"}}}));
  poll();
  EXPECT_EQ(searched(), (std::vector<std::string>{"ref-pending", "ref-cancelled", "ref-expired"}));
  // A rejected attempt cancelled the link; the payment made after it counts.
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE external_id = 'ref-cancelled'"), "paid");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments WHERE subscription_id = ?", sid), 1);
}

// A rejected card cancels the link; the client then pays the same preference,
// and the approved payment cannot be read while its webhook is handled.
TEST_F(PollTest, APaymentOfACancelledLinkIsNotLostWhenItsReadFails) {
  const int64_t sid = add_subscription(day(5), 5000);
  const int64_t lid = add_link(sid, "ref-retry");
  mp_.set_payment("1", {{"status", "rejected"}, {"external_reference", "ref-retry"}});
  ASSERT_EQ(webhook(R"({"type":"payment","data":{"id":"1"}})").json["status"], "cancelled");
  ASSERT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "cancelled");

  // Makes the lookup of payment 2 fail. The webhook must then answer with an error and change
  // nothing, because a 200 would tell the gateway that the event was handled.
  mp_.set_payment_reply("2", json_reply(500, {{"message", "internal"}}));
  auto r = webhook(R"({"type":"payment","data":{"id":"2"}})");
  EXPECT_EQ(r.status, 502);  // the gateway delivers it again
  EXPECT_EQ(r.json["detail"], "No se pudo leer el pago en mercadopago");
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments"), 0);

  // The poller finds the approved payment by the link's reference.
  mp_.set_search_results("ref-retry",
                         Json::array({{{"status", "rejected"}},
                                      {{"status", "approved"}, {"transaction_amount", 5000}}}));
  // The search returns the rejected attempt ahead of the approved one. The poller has to look
  // through all results for an approval, as judging by the first entry would leave the link
  // cancelled.
  poll();
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "paid");
  EXPECT_EQ(text("SELECT end_date FROM subscriptions WHERE id = ?", sid), day(35));
  ASSERT_EQ(shown_.size(), 1u);

  // The redelivered webhook, readable now, finds it paid.
  mp_.set_payment_reply("2", json_reply(200, {{"status", "approved"},
                                              {"external_reference", "ref-retry"},
                                              {"transaction_amount", 5000}}));
  // Both paths have now seen the same payment. The late webhook must find the link paid and add
  // neither a second payment nor another 30 days.
  r = webhook(R"({"type":"payment","data":{"id":"2"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["status"], "already_paid");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(PollTest, AConnectionClosedWithoutAnAnswerEndsTheRun) {
  const int64_t sid = add_subscription(day(5), 5000);
  add_link(sid, "ref-1");
  add_link(sid, "ref-2");
  add_link(sid, "ref-3");
  kv::testing::DroppingServer dropping;
  // Points the gateway address at the dropping server for this test. Declared after the server, it
  // is destroyed first, so the setting never outlives the address it names.
  ScopedEnv api("KAVORIN_MP_API_URL", dropping.url());
  poll();
  // One connection for three links: the run stops at the first drop, with no retry and no attempt
  // at the other two.
  EXPECT_EQ(dropping.connections(), 1);
}

TEST_F(PollTest, DoesNothingWithoutAnAccessToken) {
  const int64_t sid = add_subscription(day(5), 5000);
  // A recent pending link gives the poller something it would normally ask about, so the absence
  // of requests comes from the gateway not being configured.
  add_link(sid, "ref-1");
  store_setting("payment.mp_access_token", "");
  poll();
  EXPECT_TRUE(mp_.requests().empty());
  EXPECT_TRUE(shown_.empty());
}

// A second gateway, entered beside Mercado Pago: every link it makes is paid.
class OtherGateway final : public BaseGateway {
 public:
  std::string name() const override { return "otra"; }
  // Stored as the type of the notification row, which is how a request through this gateway gets
  // its own row for the day.
  std::string_view request_kind() const override { return "payment_request_otra"; }
  std::string not_configured_detail() const override { return "otra sin configurar"; }
  bool is_configured(store::Session*) const override { return true; }
  std::pair<bool, std::string> test_credentials(const std::string&) const override {
    return {true, "ok"};
  }
  // Echoes the caller's reference in both the URL and the external id, so the test can recognise
  // it. The commit makes whatever the caller wrote on this session permanent before the link is
  // returned.
  PaymentLinkResult create_link(store::Session& db, int64_t, double, const std::string&,
                                const std::string& currency,
                                const std::optional<std::string>& reference) override {
    db.commit();
    return {"https://otra.test/" + reference.value_or(""), reference.value_or(""), currency};
  }
  // Rejects every webhook, so links of this gateway can be paid only through check_paid, that is,
  // by polling.
  WebhookEvent verify_webhook(store::Session&, const WebhookRequest&) override {
    throw InvalidWebhook("no");
  }
  // Reports any reference as paid and sets no amount, leaving the other event fields at their
  // defaults.
  WebhookEvent check_paid(store::Session&, const std::string& reference) override {
    WebhookEvent e;
    e.external_id = reference;
    e.status = "paid";
    return e;
  }
};

TEST_F(PollTest, ASecondGatewayIsARequestMethodAndItsLinksArePolledAndPaidThroughIt) {
  // Registration must come before the requests, since the accepted methods and the validation text
  // are built from the registered gateways. The test that expects just 'mercadopago' o 'transfer'
  // relies on this gateway not being registered there.
  register_gateway("otra", [] { return std::make_unique<OtherGateway>(); });
  const int64_t sid = add_subscription(day(5), 5000);
  auto bad = post(path(sid, "send-payment-request"), {{"method", "efectivo"}});
  EXPECT_EQ(bad.json["errors"][0]["msg"], "method debe ser 'mercadopago', 'otra' o 'transfer'");

  auto sent = post(path(sid, "send-payment-request"), {{"method", "otra"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The kavorin_ prefix shows that the reference is made by the shared code and handed to the
  // gateway; only the start is compared because the rest differs on each call.
  EXPECT_TRUE(sent.json["link_url"].get<std::string>().starts_with("https://otra.test/kavorin_"));
  EXPECT_EQ(text("SELECT type FROM notification_logs WHERE id = ?",
                 sent.json["notification_id"].get<int64_t>()),
            "payment_request_otra");
  EXPECT_EQ(text("SELECT gateway FROM payment_links"), "otra");

  poll();
  EXPECT_TRUE(searched().empty());  // Mercado Pago is not asked about another gateway's link
  EXPECT_EQ(text("SELECT status FROM payment_links"), "paid");
  // The payment method is "online:" plus the gateway name, so a payment stays traceable to the
  // gateway that confirmed it.
  EXPECT_EQ(text("SELECT method FROM payments"), "online:otra");
  EXPECT_EQ(shown_.size(), 1u);
}

}  // namespace
}  // namespace kv::billing
