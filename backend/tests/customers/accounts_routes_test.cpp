#include "customers/accounts_routes.h"

#include <gtest/gtest.h>

#include <map>

#include "customers/accounts.h"
#include "customers/catalogue_fixture.h"
#include "support/record_fields_check.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::keys_of;

// Provides one service and one client but no account, so each test counts only the accounts it
// creates itself.
class AccountRoutesTest : public kv::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    svc_ = add_service("Cine");
    cid_ = add_client("Ana");
  }
  // The smallest body the create route accepts. Keys in extra replace the defaults, so a case can
  // spoil service_id or alias as well as add other fields.
  Json body(Json extra = Json::object()) {
    Json b = {{"service_id", svc_}, {"alias", "Cuenta"}};
    b.update(extra);
    return b;
  }
  // Finds an account by id in either list, since both carry "id". It returns a null Json when the
  // account is absent, which a test must check first if absence is possible.
  Json listed(int64_t id, const std::string& path = "/api/accounts") {
    for (const Json& a : get(path).json)
      if (a["id"] == id) return a;
    return Json();
  }
  int64_t svc_ = 0, cid_ = 0;
};

// Every column of service_accounts is a field of the account table or one the
// store keeps itself, and each field of a body reaches its column on creation
// and on change (the credentials encrypted) and comes back in the list, whole
// or by pages, in table order.
TEST_F(AccountRoutesTest, EveryColumnIsAFieldThatTravelsFromBodyToColumnToAnswer) {
  kv::testing::expect_fields_name_every_column("service_accounts", account_fields(),
                                               ACCOUNT_OWN_COLUMNS);
  const int64_t other = add_service("Música");
  const auto sample = [&](const AccountField& f, int round) -> Json {
    const std::string column = f.column;
    if (column == "service_id") return round == 0 ? svc_ : other;
    if (column == "max_slots") return 3 + round;
    if (column == "model") return round == 0 ? "enlace" : "credenciales";
    if (column == "monthly_cost") return 4990.5 + round;
    if (column == "cost_cycle") return round == 0 ? "annual" : "quarterly";
    if (column == "renewal_date") return round == 0 ? "2024-06-30" : "2025-01-31";
    return column + " " + std::to_string(round) + " ñ";
  };
  const auto body = [&](int round) {
    Json b = Json::object();
    for (const AccountField& f : account_fields()) b[f.column] = sample(f, round);
    return b;
  };
  // The fields the account's own writer answers: the service with what is
  // joined from it, the cost per cycle beside its monthly figure.
  const std::map<std::string, std::string> answered_as = {{"service_id", "service_id"},
                                                          {"monthly_cost", "cost_raw"}};
  const auto created = post("/api/accounts", body(0));
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.json["id"];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_EQ(put("/api/accounts/" + std::to_string(id), body(1)).status, 200);
    }
    kv::testing::expect_body_stored("service_accounts", account_fields(), id, body(round));
    for (const char* path : {"/api/accounts", "/api/accounts?limit=5"}) {
      SCOPED_TRACE(path);
      kv::testing::expect_body_answered(account_fields(), body(round), listed(id, path),
                                        answered_as);
    }
  }
}

// What older data holds as NULL or empty reads as the field's stored default.
TEST_F(AccountRoutesTest, OlderRowsReadTheStoredDefaults) {
  const int64_t aid = insert(
      "INSERT INTO service_accounts (service_id, alias, monthly_cost, cost_cycle) "
      "VALUES (?, 'Antigua', 1200, '')",
      svc_);
  const Json a = listed(aid);
  EXPECT_EQ(a["max_slots"], 4);
  EXPECT_EQ(a["model"], "perfiles");
  EXPECT_EQ(a["cost_cycle"], "monthly");
  EXPECT_EQ(a["monthly_cost"], 1200.0);
  for (const char* text :
       {"account_email", "account_password", "access_url", "access_token", "notes"})
    EXPECT_EQ(a[text], "") << text;
  EXPECT_TRUE(a["renewal_date"].is_null());
}

TEST_F(AccountRoutesTest, BodyRules) {
  struct Case {
    Json extra;
    int status;
    const char* field;    // the field a 422 names
    const char* message;  // our own message; nullptr for the frame's generic ones
  };
  // Slots run from 1 to 99, tested at 0, 99 and 100. Cycle and model are case-sensitive, so
  // "Monthly" and "Enlace" fail. A renewal date must exist in the calendar, which rules out 30
  // February, but an empty string or null means no date. An unknown service is a 404, while
  // service id 0 already fails as a 422.
  const Case cases[] = {
      {{{"max_slots", 0}}, 422, "max_slots", nullptr},
      {{{"max_slots", 100}}, 422, "max_slots", nullptr},
      {{{"max_slots", 99}}, 200, nullptr, nullptr},
      {{{"cost_cycle", "Monthly"}},
       422,
       "cost_cycle",
       "cost_cycle debe ser uno de ['annual', 'monthly', 'quarterly', 'semiannual']"},
      {{{"model", "Enlace"}},
       422,
       "model",
       "model debe ser uno de ('perfiles', 'credenciales', 'enlace')"},
      {{{"renewal_date", "2024-02-30"}},
       422,
       "renewal_date",
       "Fecha de renovación inválida, use YYYY-MM-DD"},
      {{{"renewal_date", "30/06/2024"}},
       422,
       "renewal_date",
       "Fecha de renovación inválida, use YYYY-MM-DD"},
      {{{"renewal_date", 20240630}}, 422, "renewal_date", nullptr},
      {{{"renewal_date", ""}}, 200, nullptr, nullptr},
      {{{"renewal_date", nullptr}}, 200, nullptr, nullptr},
      {{{"monthly_cost", -0.5}}, 422, "monthly_cost", nullptr},
      {{{"alias", "   "}}, 422, "alias", nullptr},
      {{{"service_id", 0}}, 422, "service_id", nullptr},
      {{{"service_id", 999999}}, 404, nullptr, "Servicio no encontrado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto r = post("/api/accounts", body(c.extra));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      // A 422 names the field in its location. Where the message is our own, detail repeats the
      // field as a prefix, as in "model: model debe ser...".
      EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", c.field}));
      if (c.message) {
        EXPECT_EQ(r.json["detail"], std::string(c.field) + ": " + c.message);
      }
    } else if (c.message) {
      EXPECT_EQ(r.json["detail"], c.message);
    }
  }
  // Exactly the three cases expecting 200 left a row: 99 slots, the empty date and the null date.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_accounts"), 3);
  // The empty date is stored as NULL, not as an empty string, so it counts with the other two.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_accounts WHERE renewal_date IS NULL"), 3);
}

TEST_F(AccountRoutesTest, ListShowsEveryMemberInOrderWithPlainCredentials) {
  // The text fields are sent with outer spaces to show that creation trims them, the password
  // included.
  auto r = post("/api/accounts", body({{"alias", " Familiar "},
                                       {"account_email", " fam@x.cl "},
                                       {"account_password", "  s3cret "},
                                       {"access_token", " tok "},
                                       {"model", "enlace"},
                                       {"monthly_cost", 300},
                                       {"cost_cycle", "quarterly"},
                                       {"renewal_date", "2024-06-01"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t aid = r.json["id"];
  // Reads the raw column instead of going through read_secret, so the encryption prefix is
  // visible. The lambda also closes the read session before the inserts that follow.
  const std::string stored = [&] {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT account_password FROM service_accounts WHERE id = ?", aid);
    st.executeStep();
    return st.getColumn(0).getString();
  }();
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(stored.rfind("enc::v1::", 0), 0u);
  add_invite_link(aid, "available");
  add_invite_link(aid, "available");
  add_invite_link(aid, "used");
  const int64_t sub = add_subscription(cid_, svc_, aid, "active", day(2), 1500);

  const Json a = listed(aid);
  // The comparison covers the order of the keys as well as their names, so adding, renaming or
  // moving a member of the reply must be matched here.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id",
                                                  "service_id",
                                                  "service_name",
                                                  "service_icon",
                                                  "service_color",
                                                  "alias",
                                                  "account_email",
                                                  "account_password",
                                                  "access_url",
                                                  "access_token",
                                                  "invite_links_available",
                                                  "invite_links_used",
                                                  "max_slots",
                                                  "model",
                                                  "cost_raw",
                                                  "cost_cycle",
                                                  "monthly_cost",
                                                  "monthly_revenue",
                                                  "margin",
                                                  "renewal_date",
                                                  "days_until_renewal",
                                                  "notes",
                                                  "created_at",
                                                  "used_slots",
                                                  "expiring_clients",
                                                  "active_clients"}));
  EXPECT_EQ(a["service_name"], "Cine");
  EXPECT_EQ(a["alias"], "Familiar");
  EXPECT_EQ(a["account_email"], "fam@x.cl");
  EXPECT_EQ(a["account_password"], "s3cret");
  EXPECT_EQ(a["access_token"], "tok");
  EXPECT_EQ(a["invite_links_available"], 2);
  EXPECT_EQ(a["invite_links_used"], 1);
  // The body sent no max_slots, so 4 is the default on creation.
  EXPECT_EQ(a["max_slots"], 4);
  EXPECT_EQ(a["cost_raw"], 300.0);
  // 300 a quarter is 100 a month, while cost_raw keeps the amount as entered.
  EXPECT_EQ(a["monthly_cost"], 100.0);
  EXPECT_EQ(a["renewal_date"], "2024-06-01");
  // From 10 May to 1 June is 22 days. Counting starts at the local date, although created_at just
  // below already shows the 11th in UTC.
  EXPECT_EQ(a["days_until_renewal"], 22);
  EXPECT_EQ(a["created_at"], "2024-05-11T02:00:00");
  ASSERT_EQ(a["active_clients"].size(), 1u);
  const Json& seat = a["active_clients"][0];
  EXPECT_EQ(keys_of(seat),
            (std::vector<std::string>{"id", "client_name", "client_whatsapp", "client_telegram",
                                      "profile_name", "profile_pin", "price", "end_date",
                                      "days_left", "status"}));
  EXPECT_EQ(seat["id"], sub);
  EXPECT_EQ(seat["client_name"], "Ana");
  EXPECT_EQ(seat["days_left"], 2);
  EXPECT_EQ(seat["end_date"], day(2));
}

TEST_F(AccountRoutesTest, FiguresAreRoundedFromRoundedParts) {
  struct Case {
    double cost;
    const char* cycle;
    std::vector<double> active_prices;
    double monthly_cost, monthly_revenue, margin;
  };
  // Each cost is divided by the months of its cycle and rounded to cents: 100 a quarter gives
  // 33.33, and 10 less 33.33 is -23.33. In the fourth case, rounding only at the end would give
  // 1.006 - 0.004 = 1.00 instead of 1.01. An empty cycle counts as monthly.
  const Case cases[] = {
      // An account bought for 60000 a year, two seats at 3000.
      {60000, "annual", {3000, 3000}, 5000.0, 6000.0, 1000.0},
      {100, "quarterly", {10}, 33.33, 10.0, -23.33},
      // The margin is the difference of the rounded figures: 1.01 - 0.00.
      {0.004, "monthly", {1.006}, 0.0, 1.01, 1.01},
      {90, "", {}, 90.0, 0.0, -90.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycle);
    const int64_t aid =
        add_account(svc_, "Cuenta " + std::to_string(n++), 4, c.cost, c.cycle, day(30));
    for (double p : c.active_prices) add_subscription(cid_, svc_, aid, "active", day(20), p);
    // A seat at 999 that must add nothing to revenue, margin or used slots.
    add_subscription(cid_, svc_, aid, "expelled", day(20), 999);
    // Both lists must show the same figures for one account, so each expectation is checked twice.
    for (const char* path : {"/api/accounts", "/api/account-renewals"}) {
      const Json a = listed(aid, path);
      EXPECT_EQ(a["monthly_cost"], c.monthly_cost) << path;
      EXPECT_EQ(a["monthly_revenue"], c.monthly_revenue) << path;
      EXPECT_EQ(a["margin"], c.margin) << path;
      EXPECT_EQ(a["cost_cycle"], std::string(c.cycle).empty() ? "monthly" : c.cycle) << path;
      EXPECT_EQ(a["used_slots"], int64_t(c.active_prices.size())) << path;
    }
    // The entered cost stays unrounded, 0.004 included. Only the accounts list carries cost_raw.
    EXPECT_EQ(listed(aid)["cost_raw"], c.cost);
  }
}

TEST(AccountCost, MonthlyEquivalentDividesByTheCyclesMonths) {
  struct Case {
    std::optional<double> amount;
    std::optional<std::string_view> cycle;
    double monthly;
  };
  // The divisors are 12, 6, 3 and 1. A missing amount costs 0, and a missing, empty, unknown or
  // differently cased cycle leaves the amount undivided. That leniency matters for stored rows, as
  // the create route itself refuses "Monthly".
  const Case cases[] = {{60000.0, "annual", 5000.0},
                        {600.0, "semiannual", 100.0},
                        {300.0, "quarterly", 100.0},
                        {50.0, "monthly", 50.0},
                        {std::nullopt, "annual", 0.0},
                        {80.0, std::nullopt, 80.0},
                        {80.0, "", 80.0},
                        {80.0, "weekly", 80.0},
                        {80.0, "Annual", 80.0}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(monthly_equivalent_cost(c.amount, c.cycle), c.monthly)
        << c.cycle.value_or("null");
}

// A seat is expiring when it has three days or fewer left, with no lower limit: -5 and 3 count, 4
// doesn't. The expelled seat is overdue too but is neither counted nor listed.
TEST_F(AccountRoutesTest, ExpiringClientsIncludeOverdueSeats) {
  const int64_t aid = add_account(svc_, "Cuenta");
  add_subscription(cid_, svc_, aid, "active", day(-5));
  add_subscription(cid_, svc_, aid, "active", day(3));
  add_subscription(cid_, svc_, aid, "active", day(4));
  add_subscription(cid_, svc_, aid, "expelled", day(-1));
  const Json a = listed(aid);
  EXPECT_EQ(a["expiring_clients"], 2);
  ASSERT_EQ(a["active_clients"].size(), 3u);
  std::vector<int64_t> days;
  for (const Json& s : a["active_clients"]) days.push_back(s["days_left"]);
  EXPECT_EQ(days, (std::vector<int64_t>{-5, 3, 4}));
  // Without a renewal date the day count is null too, not 0, which would read as due today.
  EXPECT_TRUE(a["renewal_date"].is_null());
  EXPECT_TRUE(a["days_until_renewal"].is_null());
}

TEST_F(AccountRoutesTest, SlotsCannotGoBelowTheActiveSubscriptions) {
  // Five slots with three active and two expelled subscriptions. If the expelled ones counted,
  // lowering the limit to 3 would be refused.
  const int64_t aid = add_account(svc_, "Cuenta", 5);
  for (int i = 0; i < 3; ++i) add_subscription(cid_, svc_, aid, "active", day(10));
  for (int i = 0; i < 2; ++i) add_subscription(cid_, svc_, aid, "expelled", day(-10));
  EXPECT_EQ(listed(aid)["used_slots"], 3);

  struct Case {
    std::string path;
    Json extra;
    int status;
    const char* detail;
  };
  const std::string path = "/api/accounts/" + std::to_string(aid);
  // The limit may drop to exactly the number in use, 3, but not below it. The last two cases check
  // that an unknown service and an unknown account give different 404 messages.
  const Case cases[] = {
      {path,
       {{"max_slots", 2}},
       400,
       "No puedes reducir slots a 2: la cuenta tiene 3 cliente(s) activo(s)"},
      {path, {{"max_slots", 3}}, 200, nullptr},
      {path, {{"service_id", 999999}}, 404, "Servicio no encontrado"},
      {"/api/accounts/999999", Json::object(), 404, "Cuenta no encontrada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto r = put(c.path, body(c.extra));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // Only the accepted change took effect, and the refused requests after it left the limit alone.
  EXPECT_EQ(listed(aid)["max_slots"], 3);
}

TEST_F(AccountRoutesTest, CapacityExcludesTheSubscriptionBeingPlaced) {
  const int64_t full = add_account(svc_, "Llena", 2);
  const int64_t first = add_subscription(cid_, svc_, full, "active", day(10));
  add_subscription(cid_, svc_, full, "active", day(10));
  const int64_t expelled = add_subscription(cid_, svc_, full, "expelled", day(-1));
  struct Case {
    // exclude is the id of the subscription being placed, left out of the count so that it doesn't
    // compete with itself for a slot.
    std::optional<int64_t> account, exclude;
    int64_t active;
    int refusal;  // 0 when there is room
  };
  // The account has 2 slots and 2 active subscriptions. Editing one of them leaves 1 occupied, so
  // it fits. Excluding the expelled one changes nothing, as it wasn't counted, so bringing it back
  // would make a third. Null and 0 both mean no account and carry no limit, while an unknown id is
  // a 404.
  const Case cases[] = {
      {full, std::nullopt, 2, 400},  // a third subscription
      {full, first, 1, 0},           // a change of one of the two
      {full, expelled, 2, 400},      // an expelled one coming back
      {std::nullopt, std::nullopt, 0, 0},
      {0, std::nullopt, 0, 0},
      {999999, std::nullopt, 0, 404},
  };
  store::Session db(store::SessionMode::Read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.value_or(-1));
    // Counting doesn't check that the account exists: 999999 simply has 0 active. The 404 comes
    // from the capacity check alone.
    EXPECT_EQ(account_active_slots(db, c.account, c.exclude), c.active);
    try {
      ensure_account_capacity(db, c.account, c.exclude);
      // Reached only when nothing was thrown, so it fails any case that expected a refusal. In the
      // other direction, an unexpected HttpError fails on its status in the handler.
      EXPECT_EQ(c.refusal, 0);
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status, c.refusal);
      EXPECT_EQ(e.detail, c.refusal == 404 ? "Cuenta no encontrada"
                                           : "La cuenta 'Llena' ya alcanzó su máximo de 2 slots");
    }
  }
}

TEST_F(AccountRoutesTest, DeleteTakesInviteLinksAndDetachesRemainingSubscriptions) {
  const int64_t aid = add_account(svc_, "Cuenta");
  add_invite_link(aid, "available");
  add_invite_link(aid, "used");
  // Cancelled subscriptions don't block the deletion. They outlive the account with account_id set
  // to NULL, whereas its invite links go with it, used or not.
  const int64_t s1 = add_subscription(cid_, svc_, aid, "cancelled", day(-5));
  const int64_t s2 = add_subscription(cid_, svc_, aid, "cancelled", day(-9));

  auto r = del("/api/accounts/" + std::to_string(aid));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_accounts WHERE id = ?", aid), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM subscriptions WHERE id IN (?, ?) AND account_id IS NULL",
                   s1, s2),
            2);
  // Deleting again finds no account, which confirms the first deletion went through.
  EXPECT_EQ(del("/api/accounts/" + std::to_string(aid)).json["detail"], "Cuenta no encontrada");
}

TEST_F(AccountRoutesTest, DeleteRefusalsLeaveEverythingInPlace) {
  const int64_t busy = add_account(svc_, "Ocupada");
  const int64_t sub = add_subscription(cid_, svc_, busy, "active", day(5));
  add_invite_link(busy, "available");
  add_notification(sub, busy);

  auto refused = del("/api/accounts/" + std::to_string(busy));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"],
            "No se puede eliminar: hay 1 cliente(s) activo(s) en esta cuenta. Expulsa o cancela "
            "sus suscripciones primero.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_accounts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links WHERE account_id = ?", busy), 1);
  EXPECT_EQ(scalar("SELECT account_id FROM subscriptions WHERE id = ?", sub), busy);
  EXPECT_EQ(scalar("SELECT account_id FROM notification_logs WHERE subscription_id = ?", sub),
            busy);
}

TEST_F(AccountRoutesTest, DeleteKeepsTheNotificationsThatNameTheAccount) {
  const int64_t named = add_account(svc_, "Nombrada");
  const int64_t sub = add_subscription(cid_, svc_, named, "cancelled", day(-5));
  const int64_t nid = add_notification(sub, named);

  auto r = del("/api/accounts/" + std::to_string(named));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_accounts"), 0);
  EXPECT_EQ(text("SELECT COALESCE(account_id, 'null') || ' ' || status FROM notification_logs "
                 "WHERE id = ?",
                 nid),
            "null pending");
}

// Only accounts with a date are listed, whether overdue or 45 days ahead. Both a NULL and an empty
// date leave the account out.
TEST_F(AccountRoutesTest, RenewalsListDatedAccountsByDateWithoutWindow) {
  const int64_t later = add_account(svc_, "A después", 4, 0, "monthly", day(45));
  const int64_t past = add_account(svc_, "B vencida", 4, 0, "monthly", day(-3));
  add_account(svc_, "C sin fecha");
  add_account(svc_, "D vacía", 4, 0, "monthly", "");
  auto list = get("/api/account-renewals").json;
  ASSERT_EQ(list.size(), 2u);
  // The overdue account was created second and its alias sorts second, so its first place comes
  // from the date.
  EXPECT_EQ(list[0]["id"], past);
  EXPECT_EQ(list[0]["days_left"], -3);
  EXPECT_EQ(list[1]["id"], later);
  EXPECT_EQ(list[1]["renewal_date"], day(45));
  // This shorter form calls the day count days_left, where the accounts list says
  // days_until_renewal, and it carries no credentials.
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{
                                  "id", "alias", "service_name", "service_icon", "service_color",
                                  "renewal_date", "days_left", "monthly_cost", "cost_cycle",
                                  "monthly_revenue", "margin", "used_slots", "max_slots"}));
  std::vector<std::string> aliases;
  // The accounts list keeps the two undated accounts.
  for (const Json& a : get("/api/accounts").json) aliases.push_back(a["alias"]);
  EXPECT_EQ(aliases,
            (std::vector<std::string>{"A después", "B vencida", "C sin fecha", "D vacía"}));
}

// An account whose renewal text is no date is left out of a dated selection
// without shifting the credentials of the accounts after it.
TEST_F(AccountRoutesTest, DatedSelectionSkipsUndatedAccountsWithTheirCredentials) {
  // Derives the token from the password, so both credentials can be traced to their account.
  const auto create = [&](const char* alias, const char* password) {
    auto r = post("/api/accounts", body({{"alias", alias},
                                         {"account_password", password},
                                         {"access_token", std::string("tok-") + password},
                                         {"renewal_date", "2024-06-01"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // Falls back to 0 if the reply has no id, so a failed creation is reported by the EXPECT above
    // and not by an exception.
    return r.json.value("id", int64_t(0));
  };
  const int64_t broken = create("Rota", "p-rota");
  const int64_t dated = create("Fechada", "p-fechada");
  // Set by SQL because the create route refuses such a date. The text is neither NULL nor empty,
  // so it takes parsing to find that it is no date.
  insert("UPDATE service_accounts SET renewal_date = '0000-00-00' WHERE id = ?", broken);

  AccountSelection sel;
  sel.scope = AccountScope::WithRenewalDate;
  sel.credentials = AccountCredentials::Decrypt;
  store::Session db(store::SessionMode::Read);
  const auto accounts = load_accounts(db, sel);
  ASSERT_EQ(accounts.size(), 1u);
  // The skipped account was created first with the same date, so credentials matched by position
  // would give this one "p-rota".
  EXPECT_EQ(accounts[0].id, dated);
  EXPECT_EQ(accounts[0].account_password, "p-fechada");
  EXPECT_EQ(accounts[0].access_token, "tok-p-fechada");
}

// Older data may hold an account whose service was removed.
TEST_F(AccountRoutesTest, AccountsWithoutServiceStillList) {
  // Created through the fixture, as the route demands an existing service. The date puts it into
  // the renewals list as well.
  const int64_t aid = add_account(std::nullopt, "Huérfana", 4, 0, "monthly", day(1));
  for (const char* path : {"/api/accounts", "/api/account-renewals"}) {
    const Json a = listed(aid, path);
    // Losing the service must not drop the account from either list. Stopping here also keeps the
    // lines below from indexing a null value.
    ASSERT_FALSE(a.is_null()) << path;
    // Name, icon and colour fall back to fixed values, so a client of the list gets strings and no
    // nulls. Only service_id shows that the service is gone.
    EXPECT_EQ(a["service_name"], "") << path;
    EXPECT_EQ(a["service_icon"], "📺") << path;
    EXPECT_EQ(a["service_color"], "#6366f1") << path;
  }
  EXPECT_TRUE(listed(aid)["service_id"].is_null());
}

TEST_F(AccountRoutesTest, PagesFilterAndSortWithTheSameRowsAsTheWholeList) {
  const int64_t video = add_service("Vídeo Uno");
  const int64_t music = add_service("Música");
  const int64_t b = add_account(video, "Beta", 4, 0, "monthly", "2024-07-01");
  const int64_t a = add_account(music, "alfa", 4, 0, "monthly", "2024-06-01");
  const int64_t c = add_account(video, "Carga", 4, 0, "monthly", std::nullopt);
  add_subscription(cid_, video, b, "active", day(2), 1500);
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    std::string total;
  };
  const Case cases[] = {
      {"", {b, c, a}, "3"},  // byte order of aliases, as always
      {"?sort=alias", {b, c, a}, "3"},
      {"?sort=-alias&limit=2", {a, c}, "3"},
      {"?sort=service_name", {a, b, c}, "3"},
      {"?sort=renewal_date", {c, a, b}, "3"},
      {"?limit=1&offset=1", {c}, "3"},
      {"?q=video", {b, c}, "2"},
      {"?q=ALFA", {a}, "1"},
      {"?q=nada", {}, "0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    auto res = client().Get("/api/accounts" + k.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::vector<int64_t> got;
    for (const Json& row : Json::parse(res->body)) got.push_back(row["id"]);
    EXPECT_EQ(got, k.ids);
    EXPECT_EQ(res->get_header_value("X-Total-Count"), k.total);
  }
  const Json whole = get("/api/accounts").json;
  const Json page = get("/api/accounts?q=beta").json;
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], whole[0]);
  EXPECT_EQ(page[0]["active_clients"].size(), 1u);
  EXPECT_EQ(get("/api/accounts?sort=cost").status, 422);
}

}  // namespace
}  // namespace kv::customers
