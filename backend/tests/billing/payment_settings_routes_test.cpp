/*
 * Exercises reading, changing and testing the payment settings over HTTP, checking the replies
 * and, after writes, the stored values. Token masking is called directly, without a server. The
 * other tests start from a stored gateway token and none in the environment, and set up whatever
 * differs. PUT leaves an omitted field unchanged, while the empty string means "keep" for the
 * token and "clear" for a bank detail. The last test builds its own app and scheduler, because it
 * has to read when the poller runs next.
 */
#include "billing/payment_settings_routes.h"

#include <gtest/gtest.h>

#include "billing/payment_settings.h"
#include "billing/payments_fixture.h"
#include "http/app.h"
#include "http/auth.h"

namespace kv::billing {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::FakeMercadoPago;
using kv::testing::ScopedEnv;

class PaymentSettingsTest : public kv::testing::PaymentsFixture {
 protected:
  // A key without a value reads as "<unset>", which lets a test tell a removed setting from a
  // stored one.
  std::string stored(const std::string& key) {
    store::Session db(store::SessionMode::Read);
    return store::setting_get(db, key, "<unset>");
  }
};

TEST(MaskTokenTest, ShowsOnlyTheEndsOfALongToken) {
  const std::string forty = "APP_USR-" + std::string(28, 'x') + "9876";
  struct Case {
    std::string token, masked;
  };
  // Up to 12 characters, each becomes a bullet. From 13 on, the first eight and last four stay, so
  // the 13-character case hides just the 9. Lengths count characters, not bytes: the last token
  // has 17 characters in 23 bytes, and cutting by bytes would give other ends.
  const Case cases[] = {
      {"", ""},
      {"abc", "•••"},
      {"123456789012", "••••••••••••"},
      {"1234567890123", "12345678…0123"},
      {forty, "APP_USR-…9876"},
      {"ñandú-ñandú-ñandú", "ñandú-ña…andú"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_token(c.token), c.masked) << c.token;
}

TEST_F(PaymentSettingsTest, ReadsDefaultsAndTheMaskedToken) {
  store_setting("payment.bank_extra", "Solo transferencias");
  auto r = get("/api/settings/payment");
  ASSERT_EQ(r.status, 200);
  // The extra text alone does not count as bank details: it is set, yet bank_configured stays
  // false.
  EXPECT_EQ(r.json, (Json{{"mp_access_token_masked", "APP_USR-…cdef"},
                          {"mp_access_token_set", true},
                          {"currency", "CLP"},
                          {"poll_interval_minutes", 5},
                          {"is_real_configured", true},
                          {"bank_configured", false},
                          {"bank_holder", ""},
                          {"bank_document", ""},
                          {"bank_name", ""},
                          {"bank_account_type", ""},
                          {"bank_account_number", ""},
                          {"bank_email", ""},
                          {"bank_extra", "Solo transferencias"}}));
  // Searches the raw body, so the full token may not turn up in any field.
  EXPECT_EQ(r.body.find(FakeMercadoPago::TOKEN), std::string::npos);
  // A stored interval that is not a number reads as the default 5 instead of failing the request.
  store_setting("payment.poll_interval_minutes", "cada rato");
  EXPECT_EQ(get("/api/settings/payment").json["poll_interval_minutes"], 5);
}

TEST_F(PaymentSettingsTest, TokenIsKeptReplacedOrCleared) {
  // Overrides the fixture's empty environment, so that clearing the stored token below still
  // leaves a gateway configured.
  ScopedEnv env_token("MP_ACCESS_TOKEN", "env-token");
  auto r = put("/api/settings/payment", {{"mp_access_token", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("payment.mp_access_token"), FakeMercadoPago::TOKEN);

  // Surrounding blanks are trimmed before storing, and the 11 characters left are short enough to
  // be masked whole.
  r = put("/api/settings/payment", {{"mp_access_token", "  short-token  "}});
  EXPECT_EQ(stored("payment.mp_access_token"), "short-token");
  EXPECT_EQ(r.json["mp_access_token_masked"], "•••••••••••");

  // Removing the token takes this special word, since an empty string already means "keep".
  r = put("/api/settings/payment", {{"mp_access_token", "__clear__"}});
  EXPECT_EQ(r.json, (Json{{"ok", true},
                          {"is_real_configured", true},  // the environment still has one
                          {"mp_access_token_masked", ""},
                          {"mp_access_token_set", false},
                          {"bank_configured", false}}));
  EXPECT_EQ(stored("payment.mp_access_token"), "<unset>");
}

TEST_F(PaymentSettingsTest, CurrencyIntervalAndBankFields) {
  // The currency is trimmed and upper-cased, and 60 is the largest interval accepted: 61 is
  // refused further down.
  auto r = put("/api/settings/payment", {{"currency", " usd "},
                                         {"poll_interval_minutes", 60},
                                         {"bank_name", "  Banco Estado "},
                                         {"bank_holder", "Tienda SpA"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["bank_configured"], true);
  EXPECT_EQ(stored("payment.currency"), "USD");
  EXPECT_EQ(stored("payment.poll_interval_minutes"), "60");
  EXPECT_EQ(stored("payment.bank_name"), "Banco Estado");

  // Omitted or null keeps a detail; "" clears it.
  put("/api/settings/payment", {{"currency", "   "}, {"bank_holder", nullptr}});
  // A blank currency is not "keep": it falls back to CLP, replacing the USD stored above.
  EXPECT_EQ(stored("payment.currency"), "CLP");
  EXPECT_EQ(stored("payment.bank_name"), "Banco Estado");
  EXPECT_EQ(stored("payment.bank_holder"), "Tienda SpA");
  r = put("/api/settings/payment",
          {{"bank_name", ""}, {"bank_holder", ""}, {"bank_extra", "Hola"}});
  EXPECT_EQ(stored("payment.bank_name"), "<unset>");
  EXPECT_EQ(r.json["bank_configured"], false);
  EXPECT_EQ(get("/api/settings/payment").json["bank_extra"], "Hola");
  // What PUT is not given keeps its stored value.
  EXPECT_EQ(stored("payment.poll_interval_minutes"), "60");
}

TEST_F(PaymentSettingsTest, OmittedCurrencyAndIntervalKeepTheirStoredValues) {
  ASSERT_EQ(
      put("/api/settings/payment", {{"currency", "usd"}, {"poll_interval_minutes", 15}}).status,
      200);
  // An unrelated field and an empty object both count as valid changes, and neither may reset the
  // two values to their defaults.
  for (const Json& body : {Json{{"bank_holder", "Tienda SpA"}}, Json::object()}) {
    SCOPED_TRACE(body.dump());
    auto r = put("/api/settings/payment", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto read = get("/api/settings/payment").json;
    EXPECT_EQ(read["currency"], "USD");
    EXPECT_EQ(read["poll_interval_minutes"], 15);
  }
  // Given, they are still checked: null is not a value of either.
  for (const char* field : {"currency", "poll_interval_minutes"}) {
    auto r = put("/api/settings/payment", {{field, nullptr}});
    EXPECT_EQ(r.status, 422) << field;
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", field}));
  }
  EXPECT_EQ(stored("payment.currency"), "USD");
}

TEST_F(PaymentSettingsTest, InvalidBodiesStoreNothing) {
  struct Case {
    Json body;
    const char* field;
  };
  // Each body breaks one rule: an interval just outside 1 to 60, a text that is too long, or a
  // number where text is expected.
  const Case cases[] = {
      {{{"poll_interval_minutes", 0}}, "poll_interval_minutes"},
      {{{"poll_interval_minutes", 61}}, "poll_interval_minutes"},
      {{{"currency", "DOLARESUS"}}, "currency"},
      {{{"mp_access_token", std::string(201, 't')}}, "mp_access_token"},
      {{{"bank_extra", std::string(401, 'e')}}, "bank_extra"},
      {{{"bank_document", 12345678}}, "bank_document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Json body = c.body;
    // Adds a valid currency beside the bad field, so a partial write would leave "EUR" behind for
    // the check after the loop. The right side is evaluated first (C++17), so value() looks before
    // operator[] inserts a null member; "DOLARESUS" is therefore kept.
    body["currency"] = body.value("currency", "EUR");
    auto r = put("/api/settings/payment", body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", c.field}));
  }
  EXPECT_EQ(stored("payment.currency"), "<unset>");
  // A refused token is not echoed.
  const std::string long_token = "APP_USR-secret-" + std::string(200, '7');
  for (const char* route : {"/api/settings/payment", "/api/settings/payment/test"}) {
    auto r = send(std::string(route).find("test") != std::string::npos ? "POST" : "PUT", route,
                  Json{{"mp_access_token", long_token}}.dump(), {{"X-Kavorin-Token", token()}});
    EXPECT_EQ(r.status, 422) << route;
    // Looks for a fragment, so an echo that cuts the token short is noticed as well.
    EXPECT_EQ(r.body.find("secret-777"), std::string::npos) << r.body;
  }
}

TEST_F(PaymentSettingsTest, TokenTestUsesTheGivenOrTheStoredToken) {
  // A blank token means "test the stored one", which the fixture set to the token the fake API
  // accepts.
  auto r = post("/api/settings/payment/test", {{"mp_access_token", "  "}});
  EXPECT_EQ(r.json, (Json{{"ok", true}, {"message", "Token válido. Pasarela lista para usar."}}));
  r = post("/api/settings/payment/test", {{"mp_access_token", "otro-token"}});
  EXPECT_EQ(r.json, (Json{{"ok", false}, {"message", "Token inválido o revocado (401)"}}));
  // The header recorded by the fake shows that the given token was sent, not the stored one.
  EXPECT_EQ(mp_.requests().back().authorization, "Bearer otro-token");

  store_setting("payment.mp_access_token", "");
  ScopedEnv env_token("MP_ACCESS_TOKEN", FakeMercadoPago::TOKEN);  // not consulted here
  // Remembers the request count, so the final check can show that having no token is answered
  // without calling the gateway.
  const size_t calls = mp_.requests().size();
  r = post("/api/settings/payment/test", Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (Json{{"ok", false}, {"message", "Sin token configurado para probar."}}));
  EXPECT_EQ(mp_.requests().size(), calls);
}

TEST_F(PaymentSettingsTest, ChangingTheIntervalReschedulesThePoller) {
  FakeClock clock(make_timestamp(2024, 5, 10, 14));
  Scheduler scheduler(clock, TimerMode::ManualForTest);
  // The job must carry the name that the route reschedules. Its body is empty because just its
  // next run time is examined.
  scheduler.add_job("payment_poll", Every{std::chrono::minutes{5}}, [] {});
  scheduler.start();
  http::App app;
  register_payment_settings_routes(app.router(), scheduler);
  // Port 0 lets the system pick a free port, which the client then asks the app for.
  ASSERT_TRUE(app.bind(0));
  app.start_background();
  httplib::Client c("127.0.0.1", app.port());
  c.set_default_headers({{http::TOKEN_HEADER, app.token()}});

  clock.advance(std::chrono::minutes{2});
  auto r = c.Put("/api/settings/payment", R"({"poll_interval_minutes": 17})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The new interval counts from the moment of the change: 14:02 plus 17 minutes is 14:19, not
  // 14:17 as counted from the start.
  EXPECT_EQ(scheduler.next_run_time("payment_poll"),
            make_timestamp(2024, 5, 10, 14, 2) + std::chrono::minutes{17});

  // A change that leaves the interval out leaves the poller's schedule as it is.
  clock.advance(std::chrono::minutes{3});
  r = c.Put("/api/settings/payment", R"({"bank_extra": "Hola"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // It is now 14:05, so a needless reschedule would show as 14:22 instead of 14:19.
  EXPECT_EQ(scheduler.next_run_time("payment_poll"),
            make_timestamp(2024, 5, 10, 14, 2) + std::chrono::minutes{17});
}

}  // namespace
}  // namespace kv::billing
