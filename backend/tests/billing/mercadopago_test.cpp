/*
 * Drives the Mercado Pago gateway against a local fake of its HTTP API: creating payment links,
 * searching for the payment of a reference, turning webhook notifications into events, and trying
 * out a token. The tests script the fake's answers through the inherited `mp_`, call the gateway,
 * then compare both the result and the requests the fake recorded. Stored settings and environment
 * variables configure the gateway, so a test steers it by changing those, with ScopedEnv limiting
 * an override to its block. The last part swaps the fake for a TLS server with a generated
 * certificate, to show that the server's identity is checked before a request is sent.
 */
#include "billing/mercadopago.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "billing/payments_fixture.h"
#include "billing/testing.h"
#include "support/dropping_server.h"
#include "support/temp_dir.h"

namespace kv::billing {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::FakeMercadoPago;
using kv::testing::json_reply;
using kv::testing::ScopedEnv;

// Any value would do, as long as the stored setting and the signatures computed in the tests use
// the same one.
constexpr const char* SECRET = "webhook-secret-123";

// Adds a gateway to the payments fixture, and helpers that turn exceptions into strings so that a
// table of cases can hold refusals and successes in one column.
class MercadoPagoTest : public kv::testing::PaymentsFixture {
 protected:
  // The marker returned when nothing is thrown makes a missing error show up as a readable
  // mismatch.
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  // Takes the body first because the tests vary it most, while the request itself is built as
  // headers, query, body. The session lasts for this one call.
  WebhookEvent webhook(const std::string& body, const WebhookHeaders& headers = {},
                       const std::map<std::string, std::string>& query = {}) {
    store::Session db;
    return gateway_.verify_webhook(db, {headers, query, body});
  }
  // Catches InvalidWebhook alone, so another exception fails the test instead of passing for a
  // refusal. "<accepted>" means only that nothing was thrown: an ignored notification or an
  // unreadable payment gives it too.
  std::string webhook_error(const std::string& body, const WebhookHeaders& headers = {},
                            const std::map<std::string, std::string>& query = {}) {
    try {
      webhook(body, headers, query);
    } catch (const InvalidWebhook& e) {
      return e.what();
    }
    return "<accepted>";
  }
  MercadoPagoGateway gateway_;
};

TEST_F(MercadoPagoTest, CreateLinkSendsThePreferenceInItsOrder) {
  // Of the return addresses only the success one is set here; the body expected below carries the
  // other two as empty strings instead of leaving them out.
  ScopedEnv notify("MP_NOTIFICATION_URL", "https://tunnel.example/api/webhooks/payment");
  ScopedEnv ok("MP_RETURN_SUCCESS", "https://shop.example/ok");
  // Longer than the title may be: of these 300 characters, the expected body holds 240.
  const std::string description(300, 'x');
  store::Session db;
  const PaymentLinkResult r =
      gateway_.create_link(db, 7, 5000, description, "CLP", "kavorin_7_abc");
  EXPECT_EQ(r.url, "https://mp.test/checkout/pref-1");
  EXPECT_EQ(r.external_id, "kavorin_7_abc");
  EXPECT_EQ(r.currency, "CLP");

  const auto calls = mp_.requests_to("/checkout/preferences");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + FakeMercadoPago::TOKEN);
  // Compared as text because parsed JSON would hide two things checked here: that the amount 5000
  // is written as 5000.0, and the exact bytes and order of the keys.
  EXPECT_EQ(calls[0].body,
            R"({"items":[{"title":")" + std::string(240, 'x') +
                R"(","quantity":1,"unit_price":5000.0,"currency_id":"CLP"}],)"
                R"("external_reference":"kavorin_7_abc",)"
                R"("notification_url":"https://tunnel.example/api/webhooks/payment",)"
                R"("back_urls":{"success":"https://shop.example/ok","failure":"","pending":""}})");
}

TEST_F(MercadoPagoTest, CreateLinkUrlAndReference) {
  struct Case {
    Json reply;
    std::string url;
  };
  // An absent init_point and an empty one both fall back to the sandbox address. A reply with
  // neither gives an empty URL, not an error.
  const Case cases[] = {
      {{{"sandbox_init_point", "https://sandbox.mp.test/1"}}, "https://sandbox.mp.test/1"},
      {{{"init_point", ""}, {"sandbox_init_point", "https://sandbox.mp.test/2"}},
       "https://sandbox.mp.test/2"},
      {{{"id", "pref-3"}}, ""},
  };
  for (const Case& c : cases) {
    mp_.set_preference_reply(json_reply(201, c.reply));
    store::Session db;
    const auto r = gateway_.create_link(db, 9, 100, "Cine — Ana", "USD");
    EXPECT_EQ(r.url, c.url);
    // Built from the id passed in: 9 gives kavorin_9.
    EXPECT_EQ(r.external_id, "kavorin_9");  // no reference given
    EXPECT_EQ(r.currency, "USD");
  }
}

TEST_F(MercadoPagoTest, CreateLinkRaisesConfigurationAndHttpErrors) {
  mp_.set_preference_reply(json_reply(400, {{"message", "invalid items"}}));
  {
    store::Session db;
    try {
      gateway_.create_link(db, 1, 10, "x");
      FAIL() << "no error";
    } catch (const GatewayHttpError& e) {
      EXPECT_EQ(e.status, 400);
      // The provider's own message must stay out of the exception text; the caller gets the status
      // as a field instead.
      EXPECT_EQ(std::string(e.what()).find("invalid items"), std::string::npos);
    }
  }
  // A token stored as an empty string counts as no token.
  store_setting("payment.mp_access_token", "");
  // The refused call above is already on record, so the check compares against this count and not
  // against zero.
  const size_t before = mp_.requests().size();
  EXPECT_EQ(error_of([&] {
              store::Session db;
              gateway_.create_link(db, 1, 10, "x");
            }),
            "MP_ACCESS_TOKEN no configurado. Configurálo en Configuración → Pasarela de pago.");
  EXPECT_EQ(mp_.requests().size(), before);  // no call without a token
  // The environment is the fallback.
  ScopedEnv token("MP_ACCESS_TOKEN", FakeMercadoPago::TOKEN);
  // Replaces the 400 reply scripted at the top, which would otherwise answer this call as well.
  mp_.set_preference_reply(json_reply(201, {{"init_point", "https://mp.test/env"}}));
  store::Session db;
  EXPECT_EQ(gateway_.create_link(db, 1, 10, "x").url, "https://mp.test/env");
}

TEST_F(MercadoPagoTest, CheckPaidTakesTheFirstApprovedPayment) {
  // The rejected payment comes first and must be skipped, so the amount is 4990.5 and not 10. The
  // upper-case status shows that case does not matter.
  mp_.set_search_results(
      "ref-1", Json::array({{{"id", 1}, {"status", "rejected"}, {"transaction_amount", 10}},
                            {{"id", 2}, {"status", "APPROVED"}, {"transaction_amount", 4990.5}}}));
  // Payments exist for this reference but none is approved, which must read the same as having no
  // payments: pending, with no amount.
  mp_.set_search_results("ref-2", Json::array({{{"status", "pending"}}, {{"status", "refunded"}}}));
  store::Session db;
  const WebhookEvent paid = gateway_.check_paid(db, "ref-1");
  EXPECT_EQ(paid.status, "paid");
  EXPECT_EQ(paid.external_id, "ref-1");
  EXPECT_EQ(paid.amount, 4990.5);
  EXPECT_EQ(paid.raw["id"], 2);
  const WebhookEvent pending = gateway_.check_paid(db, "ref-2");
  EXPECT_EQ(pending.status, "pending");
  EXPECT_FALSE(pending.amount);
  // A reference the fake was given no results for.
  EXPECT_EQ(gateway_.check_paid(db, "ref-none").status, "pending");

  const auto calls = mp_.requests_to("/v1/payments/search");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].query.at("external_reference"), "ref-1");
  EXPECT_EQ(calls[0].query.at("limit"), "5");
}

TEST_F(MercadoPagoTest, CheckPaidRaisesEachErrorKind) {
  // An HTTP error status, a failed connection and a wrong configuration each have their own
  // exception type, and the blocks below produce them one at a time.
  mp_.set_search_status("ref-500", 500);
  store::Session db;
  try {
    gateway_.check_paid(db, "ref-500");
    FAIL() << "no error";
  } catch (const GatewayHttpError& e) {
    EXPECT_EQ(e.status, 500);
  }
  {
    // Nothing listens at this address, so the connection itself fails.
    ScopedEnv nowhere("KAVORIN_MP_API_URL", kv::testing::closed_port_url());
    EXPECT_THROW(gateway_.check_paid(db, "ref-1"), GatewayConnectionError);
  }
  {
    kv::testing::DroppingServer dropping;
    ScopedEnv closing("KAVORIN_MP_API_URL", dropping.url());
    EXPECT_THROW(gateway_.check_paid(db, "ref-1"), GatewayConnectionError);
    // Exactly one connection: the gateway reports the dropped call and does not retry it by
    // itself.
    EXPECT_EQ(dropping.connections(), 1);
  }
  {
    // Plain HTTP to a host that is not loopback is refused as configuration, not as a connection
    // that failed.
    ScopedEnv remote("KAVORIN_MP_API_URL", "http://api.mercadopago.example");
    EXPECT_THROW(gateway_.check_paid(db, "ref-1"), GatewayConfigError);
  }
  // The address overrides ended with their blocks, so the missing token is what gets refused here.
  store_setting("payment.mp_access_token", "");
  EXPECT_THROW(gateway_.check_paid(db, "ref-1"), GatewayConfigError);
}

TEST_F(MercadoPagoTest, ATricklingAnswerEndsAtTheCallsDeadline) {
  mp_.set_search_trickle("ref-slow");
  // The limit has to cover the whole call. A limit on each read would not end it, since a
  // trickling answer keeps delivering bytes.
  set_call_timeout_for_test(std::chrono::milliseconds{500});
  store::Session db;
  EXPECT_THROW(gateway_.check_paid(db, "ref-slow"), GatewayTimeout);
  // Zero removes the override and does not mean a limit of no time, as the call below shows by
  // completing.
  set_call_timeout_for_test(std::chrono::milliseconds{0});
  // Given the time, the same answer is a search without results.
  EXPECT_EQ(gateway_.check_paid(db, "ref-slow").status, "pending");
}

TEST_F(MercadoPagoTest, WebhookSignatureRules) {
  // Storing a secret is what makes the signature compulsory; tests without one send unsigned
  // bodies and have them accepted.
  store_setting("payment.mp_webhook_secret", SECRET);
  mp_.set_payment("123", {{"id", 123},
                          {"status", "approved"},
                          {"external_reference", "ref-9"},
                          {"transaction_amount", 5000}});
  const std::string body = R"({"type":"payment","data":{"id":"123"}})";
  // The signature covers the data id, the request id and the timestamp, so a header is good only
  // for the notification it was made for.
  const std::string digest = mp_webhook_signature(SECRET, "123", "req-1", "1700000000");
  std::string upper = digest;
  // The cast matters because std::toupper is undefined for negative char values.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    WebhookHeaders headers;
    std::string outcome;
  };
  // The header is read strictly: a space after the comma or upper-case hex is enough to refuse a
  // digest that is otherwise right. Where v1 appears twice the last one counts, so the leading
  // v1=00 does no harm.
  const Case cases[] = {
      {"no header", {}, "Firma de webhook MP inválida"},
      {"correct",
       {{"x-signature", "ts=1700000000,v1=" + digest}, {"x-request-id", "req-1"}},
       "<accepted>"},
      {"space after the comma",
       {{"x-signature", "ts=1700000000, v1=" + digest}, {"x-request-id", "req-1"}},
       "Firma de webhook MP inválida"},
      {"upper-case hex",
       {{"x-signature", "ts=1700000000,v1=" + upper}, {"x-request-id", "req-1"}},
       "Firma de webhook MP inválida"},
      {"other request id",
       {{"x-signature", "ts=1700000000,v1=" + digest}, {"x-request-id", "req-2"}},
       "Firma de webhook MP inválida"},
      {"later piece wins",
       {{"x-signature", "v1=00,ts=1700000000,v1=" + digest}, {"x-request-id", "req-1"}},
       "<accepted>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webhook_error(body, c.headers), c.outcome);
  }
  // Sends the accepted case again to look at its event. The body holds only the id; reference,
  // amount and status come from the payment read from the API, where "approved" becomes "paid".
  const WebhookEvent e =
      webhook(body, {{"x-signature", "ts=1700000000,v1=" + digest}, {"x-request-id", "req-1"}});
  EXPECT_EQ(e.external_id, "ref-9");
  EXPECT_EQ(e.status, "paid");
  EXPECT_EQ(e.amount, 5000);
  EXPECT_EQ(e.payment_id, "123");
  // With a secret, the signature is tested before the data id.
  EXPECT_EQ(webhook_error("{}"), "Firma de webhook MP inválida");
}

TEST_F(MercadoPagoTest, WebhookSignsTheDataIdOfTheQueryString) {
  store_setting("payment.mp_webhook_secret", SECRET);
  // Two payments with different references, so that the event tells which of the two ids was
  // looked up.
  mp_.set_payment("ABC123", {{"status", "approved"}, {"external_reference", "ref-q"}});
  mp_.set_payment("77", {{"status", "approved"}, {"external_reference", "ref-body"}});
  // Signs with a fixed timestamp and request id, leaving the data id as the only thing that
  // differs between cases.
  auto signed_as = [](const std::string& id) {
    return WebhookHeaders{
        {"x-signature", "ts=1,v1=" + mp_webhook_signature(SECRET, id, "req-1", "1")},
        {"x-request-id", "req-1"}};
  };
  // The body's data.id differs; the query string's is the one signed and read.
  const std::string body = R"({"type":"payment","data":{"id":"77"}})";
  const std::map<std::string, std::string> query{{"data.id", "ABC123"}, {"type", "payment"}};
  struct Case {
    const char* name;
    std::string signed_id;
    std::map<std::string, std::string> query;
    std::string outcome;
  };
  // The id in the query is signed in lower case, so ABC123 verifies only as abc123. The body's id
  // 77 is used just when the query has none.
  const Case cases[] = {
      {"query id lower-cased", "abc123", query, "<accepted>"},
      {"query id as sent", "ABC123", query, "Firma de webhook MP inválida"},
      {"body id where the query has none", "77", {}, "<accepted>"},
      {"body id where the query has one", "77", query, "Firma de webhook MP inválida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webhook_error(body, signed_as(c.signed_id), c.query), c.outcome);
  }
  // The lower-cased id serves the signature alone: the payment is fetched as ABC123, the spelling
  // that was sent.
  EXPECT_EQ(webhook(body, signed_as("abc123"), query).external_id, "ref-q");
  // One read from the accepted case with the query and one from the call just above. The refused
  // cases make no request, because the signature is checked first.
  EXPECT_EQ(mp_.requests_to("/v1/payments/ABC123").size(), 2u);
  EXPECT_EQ(signed_data_id("ABC123"), "abc123");
  EXPECT_EQ(signed_data_id("A-B_c"), "A-B_c");  // not alphanumeric: as sent
}

TEST_F(MercadoPagoTest, NotificationsOfOtherTopicsAreIgnoredUnread) {
  store_setting("payment.mp_webhook_secret", SECRET);  // none of them is signed
  struct Case {
    std::string body;
    std::map<std::string, std::string> query;
  };
  // The topic may come in the body or in the query, as "topic" or as "type". The first case has an
  // empty body, which would be refused if the body were examined before the topic.
  const Case cases[] = {
      {"", {{"topic", "merchant_order"}, {"id", "123"}}},
      {R"({"resource":"https://api.mercadolibre.com/merchant_orders/123","topic":"merchant_order"})",
       {}},
      {R"({"type":"plan","data":{"id":"9"}})", {}},
      {R"({"data":{"id":"9"}})", {{"type", "subscription_preapproval"}, {"data.id", "9"}}},
      // The legacy form of a payment notification, which its signed form repeats.
      {R"({"resource":"123","topic":"payment"})", {{"topic", "payment"}, {"id", "123"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(webhook(c.body, {}, c.query).kind, WebhookEvent::Kind::Ignored);
  }
  // Ignoring a notification must not cost a call to the API.
  EXPECT_TRUE(mp_.requests().empty());
  // A payment notification is still checked.
  EXPECT_EQ(webhook_error(R"({"type":"payment","data":{"id":"9"}})"),
            "Firma de webhook MP inválida");
}

TEST_F(MercadoPagoTest, APaymentThatCannotBeReadNowIsUnreadable) {
  mp_.set_payment_reply("500", json_reply(500, {{"message", "internal"}}));
  mp_.set_payment_reply("401", json_reply(401, {{"message", "unauthorized"}}));
  // A 200 whose body is not JSON counts as a failed read, not as a payment without data.
  mp_.set_payment_reply("garbled", {200, "<html>oops", "text/html"});
  mp_.set_payment_reply("400", json_reply(400, {{"message", "bad id"}}));
  mp_.set_payment_trickle("slow");
  kv::testing::DroppingServer dropping;
  struct Case {
    std::string id;
    // Left empty to keep the fake server's address.
    std::optional<std::string> api_url;
    WebhookEvent::Kind kind;
  };
  // Unreadable marks failures that may pass: server errors, a refused token, garbled or late
  // answers, lost connections. A 400 or an unknown payment is a final answer, so it stays an
  // ordinary Payment event.
  const Case cases[] = {
      {"500", std::nullopt, WebhookEvent::Kind::Unreadable},
      {"401", std::nullopt, WebhookEvent::Kind::Unreadable},
      {"garbled", std::nullopt, WebhookEvent::Kind::Unreadable},
      {"slow", std::nullopt, WebhookEvent::Kind::Unreadable},
      {"77", dropping.url(), WebhookEvent::Kind::Unreadable},
      {"77", kv::testing::closed_port_url(), WebhookEvent::Kind::Unreadable},
      // No such payment: understood, nothing to retry.
      {"404404", std::nullopt, WebhookEvent::Kind::Payment},
      {"400", std::nullopt, WebhookEvent::Kind::Payment},
  };
  // Short so that the "slow" case ends quickly; it applies to the other cases too, which answer or
  // fail at once.
  set_call_timeout_for_test(std::chrono::milliseconds{300});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.api_url.value_or(""));
    // Optional, so that a case may go without an override, and declared inside the loop so that
    // one case's address is gone before the next case runs.
    std::optional<ScopedEnv> api;
    if (c.api_url) api.emplace("KAVORIN_MP_API_URL", *c.api_url);
    const WebhookEvent e = webhook(R"({"type":"payment","data":{"id":")" + c.id + R"("}})");
    EXPECT_EQ(e.kind, c.kind);
    // Holds for both kinds: without the payment there is no reference to report, but the payment
    // id is kept.
    EXPECT_EQ(e.external_id, "");
    EXPECT_EQ(e.payment_id, c.id);
  }
  set_call_timeout_for_test(std::chrono::milliseconds{0});
  // The failed read was tried once; a retry is left to whoever receives the Unreadable event.
  EXPECT_EQ(dropping.connections(), 1);
  // Without a token nothing can be read, now or later.
  store_setting("payment.mp_access_token", "");
  // The same id gave Unreadable above while a token was stored.
  EXPECT_EQ(webhook(R"({"type":"payment","data":{"id":"500"}})").kind, WebhookEvent::Kind::Payment);
}

TEST_F(MercadoPagoTest, WebhookBodyRulesAndResolution) {
  mp_.set_payment(
      "55",
      {{"status", "Rejected"}, {"external_reference", "ref-5"}, {"transaction_amount", "100"}});
  // A slash in the id would split the request path unless it is encoded; the check on the
  // request's target below depends on this one.
  mp_.set_payment("a/b", {{"status", "in_process"}, {"external_reference", "ref-ab"}});
  struct Case {
    std::string body;
    std::string outcome;
  };
  // An id of 0 or "" counts as missing, and so does a "data" that is not an object. A body of
  // nothing but whitespace counts as empty.
  const Case refused[] = {
      {"   \n ", "Body vacío"},
      {"", "Body vacío"},
      {"{}", "Webhook MP sin data.id"},
      {R"({"data":{"id":0}})", "Webhook MP sin data.id"},
      {R"({"data":{"id":""}})", "Webhook MP sin data.id"},
      {R"({"data":"55"})", "Webhook MP sin data.id"},
      {"[1, 2]", "Body MP no es un objeto JSON"},
      {"\"texto\"", "Body MP no es un objeto JSON"},
      {std::string("{\"data\":{\"id\":\"\xff\"}}"),
       "Body con encoding inválido: bytes que no son UTF-8"},
  };
  // No secret is stored in this test; with one, the unsigned bodies would be refused for their
  // signature before these rules applied.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(webhook_error(c.body), c.outcome);
  }
  // A starts-with check: what follows the prefix is the detail of the parse error, which is not
  // pinned here.
  EXPECT_EQ(webhook_error("{nope").rfind("Body MP no es JSON válido: ", 0), 0u);

  // Unsigned and without a secret: resolved through the payment read only.
  WebhookEvent e = webhook(R"({"data":{"id":55},"external_reference":"forged"})");
  // The id came as the number 55 and still finds the payment stored under the text "55".
  EXPECT_EQ(e.external_id, "ref-5");
  EXPECT_EQ(e.status, "cancelled");
  EXPECT_FALSE(e.amount);  // an amount given as text is no amount
  e = webhook(R"({"data":{"id":"a/b"}})");
  EXPECT_EQ(e.external_id, "ref-ab");
  EXPECT_EQ(e.status, "pending");
  // The fake matches on the decoded path but keeps the target as it was sent, which is where the
  // %2F can be seen.
  EXPECT_EQ(mp_.requests_to("/v1/payments/a/b").at(0).target, "/v1/payments/a%2Fb");

  // A payment that cannot be read: pending, no reference.
  e = webhook(R"({"data":{"id":"404404"}})");
  EXPECT_EQ(e.external_id, "");
  EXPECT_EQ(e.status, "pending");
  EXPECT_EQ(e.payment_id, "404404");
  // With no payment to show, raw holds the notification itself.
  EXPECT_EQ(e.raw, Json::parse(R"({"data":{"id":"404404"}})"));
}

TEST_F(MercadoPagoTest, TestTokenOutcomes) {
  struct Case {
    int status;
    bool ok;
    std::string message;
  };
  // 401, 403 and the 5xx range have messages of their own; other failures, such as 404 and 429,
  // share the one that quotes the status.
  const Case cases[] = {
      {200, true, "Token válido. Pasarela lista para usar."},
      {401, false, "Token inválido o revocado (401)"},
      {403, false, "Token sin permisos (403)"},
      {429, false, "Respuesta inesperada: HTTP 429"},
      {404, false, "Respuesta inesperada: HTTP 404"},
      {500, false, "Mercado Pago tuvo un error (500). Intentá más tarde."},
      {503, false, "Mercado Pago tuvo un error (503). Intentá más tarde."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 200 case runs first, on the fake's normal answer, since a scripted status stays until
    // the next replaces it. The empty key stands for a search without a reference, which is what
    // the token test sends.
    if (c.status != 200) mp_.set_search_status("", c.status);
    EXPECT_EQ(MercadoPagoGateway::test_token(FakeMercadoPago::TOKEN),
              std::make_pair(c.ok, c.message));
  }
  const auto calls = mp_.requests_to("/v1/payments/search");
  // The token is tried with a search for a single result, so the test creates nothing.
  EXPECT_EQ(calls.at(0).query.at("limit"), "1");
  // The token given, not the stored one.
  EXPECT_EQ(MercadoPagoGateway::test_token("wrong-token").second,
            "Token inválido o revocado (401)");
  // The 503 scripted last is still in force, so the 401 above comes from the fake rejecting the
  // token before it looks at the scripted status.
  EXPECT_EQ(mp_.requests().back().authorization, "Bearer wrong-token");

  ScopedEnv nowhere("KAVORIN_MP_API_URL", kv::testing::closed_port_url());
  const auto [ok, message] = MercadoPagoGateway::test_token(FakeMercadoPago::TOKEN);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("No se pudo conectar con Mercado Pago: ", 0), 0u) << message;
  // This message is returned to the caller, so it must not carry the token.
  EXPECT_EQ(message.find(FakeMercadoPago::TOKEN), std::string::npos);
}

TEST_F(MercadoPagoTest, ApiAddressOverrideAcceptsPlainHttpOnlyOnLoopback) {
  struct Case {
    std::string url;
    bool usable;  // false: refused before any connection
  };
  const Case cases[] = {
      {mp_.url(), true},
      {"http://localhost:" + mp_.url().substr(mp_.url().rfind(':') + 1), true},
      {"http://10.0.0.5:8080", false},
      {"http://api.mercadopago.com", false},
      {"ftp://127.0.0.1:21", false},
      {"127.0.0.1:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv url("KAVORIN_MP_API_URL", c.url);
    const auto [ok, message] = MercadoPagoGateway::test_token(FakeMercadoPago::TOKEN);
    EXPECT_EQ(ok, c.usable) << message;
    if (!c.usable) {
      // Naming the variable tells this refusal apart from a connection that was tried and failed.
      EXPECT_NE(message.find("KAVORIN_MP_API_URL"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace kv::billing

// ---- HTTPS: the certificate is checked against the system's trust store.

namespace kv::billing {
namespace {

// Writes a self-signed certificate for 127.0.0.1 and its key as PEM files.
void write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // The key and the certificate belong to this function and are freed at its end.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, so a slight clock difference does not make it not yet valid, and for
  // an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  // Points into the certificate, so it is changed in place and must not be freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed, and lets the certificate act as its own
  // authority once trusted.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // A client connecting to an IP address looks for it among the certificate's alternative names of
  // type IP, so the common name alone would not be enough.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  // Adding the extension stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the certificate invalid.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.string().c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.string().c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // password.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST_F(MercadoPagoTest, HttpsVerifiesTheServerCertificate) {
  kv::testing::TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_self_signed(cert, key);
  httplib::SSLServer tls(cert.string().c_str(), key.string().c_str());
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> answered{0};
  tls.Get("/v1/payments/search", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content(R"({"results":[]})", "application/json");
  });
  // Binding is separate from listening so that the port the system picked is known before the
  // thread starts.
  const int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // From here to the join the test uses only EXPECT checks: an ASSERT would return early and
  // destroy a thread still joinable, which terminates the process.
  std::thread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ScopedEnv url("KAVORIN_MP_API_URL", "https://127.0.0.1:" + std::to_string(port));

  // A certificate no trusted authority signed: refused before any request.
  auto [ok, message] = MercadoPagoGateway::test_token(FakeMercadoPago::TOKEN);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("No se pudo conectar con Mercado Pago: ", 0), 0u) << message;
  // The handler did not run, so the token in the request's header was not handed to an unverified
  // server.
  EXPECT_EQ(answered, 0);
  {
    // The same server once its certificate is in the trust store.
    ScopedEnv trust("SSL_CERT_FILE", cert.string());
    // Succeeds only if the trust store is looked up again for this call; one kept from the first
    // call would still refuse the certificate.
    std::tie(ok, message) = MercadoPagoGateway::test_token(FakeMercadoPago::TOKEN);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(answered, 1);
  }
  // Makes the listening call return; without it the join would wait forever.
  tls.stop();
  serving.join();
}

}  // namespace
}  // namespace kv::billing
