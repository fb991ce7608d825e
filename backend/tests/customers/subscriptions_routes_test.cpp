/*
 * Exercises the subscription routes from creation to deletion: listing, changing, renewing,
 * expelling and reinstating. Tests usually write their starting rows with SQL, call a route, and
 * then check the reply together with the rows it touched in subscriptions, payments and
 * notification_logs. Refusals are checked for leaving those tables as they were. Many expected
 * values follow from the fixed clock, which stands at 10:00 on 2024-05-10 local time, 13:00 UTC.
 * The last part has its own set of four subscriptions for filters, sorting and pages.
 */
#include <gtest/gtest.h>

#include <map>

#include "customers/subscriptions.h"
#include "customers/subscriptions_fixture.h"
#include "messaging/message_texts.h"
#include "support/record_fields_check.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;
using kv::testing::Reply;

// Has to equal the hint in the reply character by character.
constexpr const char* HINT =
    "Suscripción creada. Cuando quieras, usá el botón 🔑 «Enviar datos» para mandarle los "
    "accesos al cliente por WhatsApp.";

// Adds a valid request body and short lookups for a subscription's status and its queued
// notifications.
class SubscriptionRoutesTest : public kv::testing::SubscriptionsFixture {
 protected:
  // A body the route accepts as it stands, with the keys in changes put over it or added. It has
  // no account, so a test on slots must pass account_id.
  Json body(Json changes = Json::object()) {
    Json b{{"client_id", client_},
           {"service_id", service_},
           {"start_date", "2024-05-01"},
           {"end_date", "2024-06-01"},
           {"price", 5000}};
    for (auto& [k, v] : changes.items()) b[k] = v;
    return b;
  }
  std::string status_of(int64_t sid) {
    return text("SELECT status FROM subscriptions WHERE id = " + std::to_string(sid));
  }
  // Counts records in whatever state, pending or sent, so a record that is reused still counts as
  // one.
  int64_t notifications(int64_t sid, const std::string& type) {
    return count("SELECT count(*) FROM notification_logs WHERE subscription_id = " +
                 std::to_string(sid) + " AND type = '" + type + "'");
  }
  // Reads the message through store::read_secret, since the column is not compared as it is
  // stored. When several records match, this takes just one, with no set order.
  std::string message(int64_t sid, const std::string& type) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query(
        "SELECT message FROM notification_logs WHERE subscription_id = ? AND type = ?", sid, type);
    // The marker makes a missing record show up as a readable difference in the comparison.
    return st.executeStep() ? store::read_secret(st.getColumn(0)) : "<none>";
  }
};

// Every column of subscriptions is a field of the subscription table or one
// the store keeps itself, and each field of a body reaches its column on
// creation and on change and comes back in the list, whole or by pages, in
// table order.
TEST_F(SubscriptionRoutesTest, EveryColumnIsAFieldThatTravelsFromBodyToColumnToAnswer) {
  kv::testing::expect_fields_name_every_column("subscriptions", subscription_fields(),
                                               SUBSCRIPTION_OWN_COLUMNS);
  const int64_t other_client = add_client("Bea");
  const int64_t account = add_account(service_, "Familiar", 4);
  // Gives each field a value that the rules accept and that mostly changes between rounds, so a
  // change that did not reach its column is noticed. Ids must name real rows and the end date must
  // follow the start date. Other fields get a short text such as "notes 1 ñ", which fits the limit
  // on profile_pin.
  const auto sample = [&](const SubscriptionField& f, int round) -> Json {
    const std::string column = f.column;
    if (column == "client_id") return round == 0 ? client_ : other_client;
    if (column == "service_id") return service_;
    // Going from an account to null checks that a change can clear it. The Json casts give both
    // branches one type.
    if (column == "account_id") return round == 0 ? Json(account) : Json(nullptr);
    if (column == "start_date") return round == 0 ? "2024-05-01" : "2024-05-02";
    if (column == "end_date") return round == 0 ? "2024-06-01" : "2024-07-02";
    if (column == "price") return 4990.5 + round;
    return column.substr(0, 8) + " " + std::to_string(round) + " ñ";
  };
  // Built from the field table, so a newly added field is sent without touching this test. If it
  // is not a text, it needs its own line in sample.
  const auto fields_body = [&](int round) {
    Json b = Json::object();
    for (const SubscriptionField& f : subscription_fields()) b[f.column] = sample(f, round);
    return b;
  };
  // The fields the row's own writer answers, each with the record it names.
  const std::map<std::string, std::string> answered_as = {{"client_id", "client_id"},
                                                          {"service_id", "service_id"}};
  // Round 0 is stored by creation; the loop then checks it before round 1 changes the same row.
  const Reply created = post("/api/subscriptions", fields_body(0));
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.json["id"];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_EQ(put("/api/subscriptions/" + std::to_string(id), fields_body(1)).status, 200);
    }
    kv::testing::expect_body_stored("subscriptions", subscription_fields(), id, fields_body(round));
    // The first path gives the whole list and the second a page; both must answer the same fields.
    for (const char* path : {"/api/subscriptions", "/api/subscriptions?limit=5"}) {
      SCOPED_TRACE(path);
      const Reply listed = get(path);
      ASSERT_EQ(listed.json.size(), 1u) << listed.body;
      kv::testing::expect_body_answered(subscription_fields(), fields_body(round), listed.json[0],
                                        answered_as);
    }
  }
}

// A row of older data without client or service, texts or price lists with
// both absent, its texts empty and its price 0.
TEST_F(SubscriptionRoutesTest, OlderRowsWithoutClientOrServiceStillList) {
  // Names only three columns, so the rest hold whatever the table gives them by default.
  const int64_t sid = insert(
      "INSERT INTO subscriptions (start_date, end_date, status) "
      "VALUES ('2024-05-01', '2024-06-01', 'active')");
  for (const char* path : {"/api/subscriptions", "/api/subscriptions?limit=5"}) {
    SCOPED_TRACE(path);
    const Reply r = get(path);
    ASSERT_EQ(r.json.size(), 1u) << r.body;
    const Json& row = r.json[0];
    EXPECT_EQ(row["id"], sid);
    // Missing ids and the alias come as null, while the missing texts below come as empty strings;
    // clients of the API can tell the two apart.
    for (const char* absent : {"client_id", "service_id", "account_id", "account_alias"})
      EXPECT_TRUE(row[absent].is_null()) << absent;
    for (const char* text : {"client_name", "service_name", "profile_name", "profile_pin", "notes"})
      EXPECT_EQ(row[text], "") << text;
    EXPECT_EQ(row["price"], 0.0);
    // From 10 May there are 21 days to the end of the month, and one more to 1 June.
    EXPECT_EQ(row["days_left"], 22);
  }
}

// A stored text is listed whole, a NUL byte inside it included.
TEST_F(SubscriptionRoutesTest, TextsWithANulByteListWhole) {
  // The length of 10 is needed: six letters, the NUL and three letters. Without it the string
  // would end at the NUL.
  const std::string name("Perfil\0dos", 10);
  ASSERT_EQ(post("/api/subscriptions", body({{"profile_name", name}})).status, 200);
  for (const char* path : {"/api/subscriptions", "/api/subscriptions?limit=5"})
    EXPECT_EQ(get(path).json.at(0)["profile_name"], name) << path;
}

// Several cases break two rules at once, and the expected answer shows which is checked first. The
// order is the form of the body, the dates, the client, the service, and then the account: that it
// exists, belongs to the service and has room.
TEST_F(SubscriptionRoutesTest, CreateRefusesInTheRuleOrder) {
  const int64_t deleted = add_client("Borrada", false);
  const int64_t other_service = add_service("Otro Servicio");
  const int64_t foreign = add_account(other_service, "Ajena", 4);
  const int64_t full = add_account(service_, "Llena", 1);
  // Takes the only slot of the account, so one more active subscription cannot fit.
  add_subscription("2024-06-01", "active", full);
  struct Case {
    Json changes;
    int status;
    // Empty when only the status is checked.
    std::string detail;
  };
  // In the first case the end date equals the start date and the client is deleted; the date
  // message wins. With 30 February and the same client the answer is 422, so the form of the body
  // is checked even earlier. An account of another service is refused as foreign, before its slots
  // matter.
  const Case cases[] = {
      {{{"end_date", "2024-05-01"}, {"client_id", deleted}},
       400,
       "La fecha de vencimiento debe ser posterior a la fecha de inicio"},
      {{{"client_id", deleted}, {"service_id", 9999}}, 404, "Cliente no encontrado o inactivo"},
      {{{"client_id", 9999}}, 404, "Cliente no encontrado o inactivo"},
      {{{"service_id", 9999}, {"account_id", 9999}}, 404, "Servicio no encontrado"},
      {{{"account_id", 9999}}, 404, "Cuenta no encontrada"},
      {{{"account_id", foreign}}, 400, "La cuenta no pertenece al servicio seleccionado"},
      {{{"account_id", full}}, 400, "La cuenta 'Llena' ya alcanzó su máximo de 1 slots"},
      {{{"start_date", "2024-02-30"}, {"client_id", deleted}},
       422,
       "start_date: Fecha inválida, use formato YYYY-MM-DD"},
      {{{"end_date", "01/06/2024"}}, 422, "end_date: Fecha inválida, use formato YYYY-MM-DD"},
      {{{"price", -1}}, 422, ""},
      {{{"client_id", 0}}, 422, ""},
      {{{"account_id", 0}}, 422, ""},
      {{{"profile_pin", std::string(21, '1')}}, 422, ""},
  };
  // The subscription filling the account is already there, so the count is compared with this one
  // and not with 0.
  const int64_t before = count("SELECT count(*) FROM subscriptions");
  for (const auto& c : cases) {
    Reply r = post("/api/subscriptions", body(c.changes));
    EXPECT_EQ(r.status, c.status) << c.changes.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json["detail"], c.detail) << c.changes.dump();
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM subscriptions"), before);
}

TEST_F(SubscriptionRoutesTest, CreateOffersToSendAccessOnlyWhenThereIsAccessData) {
  struct Case {
    std::string model, email, profile_name;
    bool with_account, expect_hint;
  };
  // The hint appears for an account of model "enlace", for one with an email, or for a profile
  // name even without an account. A "perfiles" account with nothing filled in gives none.
  const Case cases[] = {
      {"enlace", "", "", true, true},
      {"perfiles", "", "", true, false},
      {"perfiles", "", "", false, false},
      {"perfiles", "x@y.cl", "", true, true},
      {"perfiles", "", "Perfil 1", false, true},
  };
  for (const auto& c : cases) {
    Json changes{{"profile_name", c.profile_name}};
    if (c.with_account)
      changes["account_id"] = add_account(service_, "A" + c.model + c.email, 9, c.model, c.email);
    Reply r = post("/api/subscriptions", body(changes));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["success"], true);
    EXPECT_EQ(status_of(r.json["id"]), "active");
    // When there is nothing to send the key is absent, not false.
    EXPECT_EQ(r.json.contains("access_pending"), c.expect_hint) << c.model << c.email;
    if (c.expect_hint) {
      EXPECT_EQ(r.json["access_pending"], true);
      EXPECT_EQ(r.json["hint"], HINT);
    }
  }
  // Creating queues nothing and records no payment.
  EXPECT_EQ(count("SELECT count(*) FROM notification_logs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);
}

TEST_F(SubscriptionRoutesTest, ListFiltersSortsAndCountsPayments) {
  const int64_t bea = add_client("Bea");
  const int64_t account = add_account(service_, "Cuenta 1", 5);
  // Only this row and the next match both filters used below. The third of Bea's is active, and
  // the expelled one after it belongs to Ana.
  const int64_t late = add_subscription("2024-06-20", "expelled", account, bea);
  const int64_t soon = add_subscription("2024-05-01", "expelled", std::nullopt, bea);
  add_subscription("2024-04-01", "active", std::nullopt, bea);
  add_subscription("2024-03-01", "expelled");
  const int64_t active = add_subscription("2024-05-15");
  for (int i = 0; i < 2; ++i)
    insert("INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES (" +
           std::to_string(late) + ", 10, 'efectivo', '', '2024-05-01 00:00:00.000000')");

  // Both filters apply together, and rows come by end date, so 1 May precedes 20 June.
  Reply r = get("/api/subscriptions?status=expelled&client_id=" + std::to_string(bea));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json.size(), 2u);
  EXPECT_EQ(r.json[0]["id"], soon);
  EXPECT_EQ(r.json[1]["id"], late);
  const Json& row = r.json[1];
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  // Compares names and order, so adding or moving a key in the answer means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "client_id",
                                            "client_name",
                                            "client_whatsapp",
                                            "client_telegram",
                                            "service_id",
                                            "service_name",
                                            "service_icon",
                                            "service_color",
                                            "account_id",
                                            "account_alias",
                                            "profile_name",
                                            "profile_pin",
                                            "start_date",
                                            "end_date",
                                            "price",
                                            "status",
                                            "days_left",
                                            "notes",
                                            "payment_count",
                                            "created_at"}));
  EXPECT_EQ(row["client_name"], "Bea");
  EXPECT_EQ(row["service_name"], "Cine Prueba");
  EXPECT_EQ(row["account_alias"], "Cuenta 1");
  // Two payments raise the count but must not make the subscription appear twice.
  EXPECT_EQ(row["payment_count"], 2);
  // Null because the subscription is not active; its end date, 20 June, is still ahead.
  EXPECT_TRUE(row["days_left"].is_null());
  EXPECT_EQ(row["created_at"], "2024-04-10T12:00:00");
  EXPECT_TRUE(r.json[0]["account_alias"].is_null());
  EXPECT_EQ(r.json[0]["payment_count"], 0);

  Reply all = get("/api/subscriptions");
  EXPECT_EQ(all.json.size(), 5u);
  EXPECT_EQ(all.json[0]["end_date"], "2024-03-01");
  for (const auto& s : all.json)
    if (s["id"] == active) {
      // From 10 May to 15 May.
      EXPECT_EQ(s["days_left"], 5);
    }
  // An unknown status matches nothing and gives an empty list, not an error.
  EXPECT_EQ(get("/api/subscriptions?status=nada").json, Json::array());
  // A service_id or client_id of 0 means no filter, so the five rows come back.
  EXPECT_EQ(get("/api/subscriptions?service_id=0&client_id=0").json.size(), 5u);
}

TEST_F(SubscriptionRoutesTest, ChangeKeepsStatusAndChecksCapacityOnlyWhenActive) {
  const int64_t full = add_account(service_, "Llena", 1);
  add_subscription("2024-06-01", "active", full);
  const int64_t active = add_subscription("2024-06-01");
  const int64_t expelled = add_subscription("2024-06-01", "expelled");
  const int64_t deleted = add_client("Ida", false);

  // The account's one slot is taken, so an active subscription cannot move there.
  Reply refused = put("/api/subscriptions/" + std::to_string(active), body({{"account_id", full}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "La cuenta 'Llena' ya alcanzó su máximo de 1 slots");

  // An expelled subscription takes no slot, so the same account is accepted, and the change does
  // not reactivate it.
  EXPECT_EQ(
      put("/api/subscriptions/" + std::to_string(expelled), body({{"account_id", full}})).status,
      200);
  EXPECT_EQ(status_of(expelled), "expelled");

  // A deleted client is allowed here; a missing one is not.
  Reply moved =
      put("/api/subscriptions/" + std::to_string(active),
          body({{"client_id", deleted}, {"notes", "  nota  "}, {"end_date", "2024-07-01"}}));
  EXPECT_EQ(moved.body, R"({"success":true})");
  // The notes keep their outer spaces, and the status, which the body does not carry, stays
  // active.
  EXPECT_EQ(text("SELECT client_id || '|' || notes || '|' || end_date || '|' || status FROM "
                 "subscriptions WHERE id = " +
                 std::to_string(active)),
            std::to_string(deleted) + "|  nota  |2024-07-01|active");
  EXPECT_EQ(put("/api/subscriptions/" + std::to_string(active), body({{"client_id", 9999}}))
                .json["detail"],
            "Cliente no encontrado");
  EXPECT_EQ(put("/api/subscriptions/9999", body()).json["detail"], "Suscripción no encontrada");
  // The id does not exist and the date is malformed; 422 shows that the body is checked before the
  // subscription is looked up.
  EXPECT_EQ(put("/api/subscriptions/9999", body({{"end_date", "x"}})).status, 422);
  // Neither the accepted nor the refused changes queue a message to the client.
  EXPECT_EQ(count("SELECT count(*) FROM notification_logs"), 0);
}

// A renewal records a payment when the price is above 0, unless record_payment is false.
TEST_F(SubscriptionRoutesTest, RenewRecordsAPaymentOnlyWithPriceAndRecordPayment) {
  struct Case {
    Json body;
    int64_t payments;
    std::string method;
  };
  // Leaving out record_payment counts as true, and leaving out payment_method gives "efectivo".
  const Case cases[] = {
      {{{"new_end_date", "2024-06-10"}, {"price", 0}}, 0, ""},
      {{{"new_end_date", "2024-06-10"}, {"price", 500}, {"record_payment", false}}, 0, ""},
      {{{"new_end_date", "2024-06-10"}, {"price", 500}}, 1, "efectivo"},
      {{{"new_end_date", "2024-06-10"}, {"price", 500}, {"payment_method", "transferencia"}},
       1,
       "transferencia"},
  };
  for (const auto& c : cases) {
    // A fresh subscription for each case, so payments of earlier cases do not enter the count.
    const int64_t sid = add_subscription("2024-05-12");
    Reply r = post("/api/subscriptions/" + std::to_string(sid) + "/renew", c.body);
    ASSERT_EQ(r.body, R"({"success":true})");
    const std::string where = " WHERE subscription_id = " + std::to_string(sid);
    EXPECT_EQ(count("SELECT count(*) FROM payments" + where), c.payments) << c.body.dump();
    if (c.payments) {
      EXPECT_EQ(text("SELECT method || '|' || amount || '|' || paid_at FROM payments" + where),
                c.method + "|500.0|2024-05-10 13:00:00.000000");
    }
    // Renewing moves the end date only. The start date stays, and so does the price of 5000, even
    // when 500 was paid.
    EXPECT_EQ(
        text("SELECT end_date || '|' || start_date || '|' || price FROM subscriptions WHERE id = " +
             std::to_string(sid)),
        "2024-06-10|2024-04-10|5000.0");
  }
}

// The new date is compared with the local today, 10 May: that day is refused and the 11th is the
// first one accepted.
TEST_F(SubscriptionRoutesTest, RenewDateMustBeAfterToday) {
  const int64_t sid = add_subscription("2024-05-12");
  const std::string path = "/api/subscriptions/" + std::to_string(sid) + "/renew";
  Reply today = post(path, {{"new_end_date", "2024-05-10"}});
  EXPECT_EQ(today.status, 400);
  EXPECT_EQ(today.json["detail"], "La fecha de renovación debe ser posterior a hoy");
  // The refused renewal must not have told the client anything.
  EXPECT_EQ(notifications(sid, "renewal"), 0);
  EXPECT_EQ(post(path, {{"new_end_date", "2024-05-11"}}).status, 200);
  EXPECT_EQ(post("/api/subscriptions/9999/renew", {{"new_end_date", "2024-05-11"}}).json["detail"],
            "Suscripción no encontrada");
  // An empty body gives 422 even for an id that does not exist, while the valid body above gets as
  // far as the lookup.
  EXPECT_EQ(post("/api/subscriptions/9999/renew", Json::object()).status, 422);
}

// Renewals of one local day share a notification, and the later one replaces its text and sets it
// back to pending.
TEST_F(SubscriptionRoutesTest, RenewTwiceSameLocalDayKeepsOneNotificationWithTheSecondText) {
  const int64_t account = add_account(service_, "Cuenta", 3, "perfiles", "c@x.cl");
  const int64_t sid = add_subscription("2024-05-12", "active", account);
  const std::string path = "/api/subscriptions/" + std::to_string(sid) + "/renew";
  ASSERT_EQ(post(path, {{"new_end_date", "2024-06-10"}}).status, 200);
  // Marks the first notification as sent, so the second renewal has something to undo.
  insert("UPDATE notification_logs SET status = 'sent', sent_at = '2024-05-10 13:05:00.000000'");
  // 22:00 local is 01:00 UTC on the 11th. A rule based on UTC days would add a second record here.
  clock_->set(local_time(2024, 5, 10, 22));  // already the 11th in UTC
  ASSERT_EQ(post(path, {{"new_end_date", "2024-06-20"}}).status, 200);

  EXPECT_EQ(notifications(sid, "renewal"), 1);
  // Without coalesce a NULL sent_at would turn the whole joined text into NULL.
  EXPECT_EQ(text("SELECT status || '|' || coalesce(sent_at, 'null') || '|' || account_id FROM "
                 "notification_logs"),
            "pending|null|" + std::to_string(account));
  // The text carries the date of the second renewal, 20 June, and the email of the account.
  EXPECT_EQ(
      message(sid, "renewal"),
      messaging::renewal_msg("Ana", "Cine Prueba", make_date(2024, 6, 20), {.email = "c@x.cl"}));

  // 00:30 local is 03:30 UTC on the 11th, the same UTC day as the renewal before it, yet the local
  // day is new and so a second record is expected.
  clock_->set(local_time(2024, 5, 11, 0, 30));  // the next local day
  ASSERT_EQ(post(path, {{"new_end_date", "2024-06-21"}}).status, 200);
  EXPECT_EQ(notifications(sid, "renewal"), 2);
}

TEST_F(SubscriptionRoutesTest, RenewBringsBackExpelledAndCancelledUnlessTheAccountIsFull) {
  const int64_t account = add_account(service_, "Pequeña", 1);
  const int64_t expelled = add_subscription("2024-05-01", "expelled", account);
  const int64_t cancelled = add_subscription("2024-05-01", "cancelled", account);
  // Holds the single slot, so neither of the two above can come back yet.
  add_subscription("2024-06-01", "active", account);

  for (int64_t sid : {expelled, cancelled}) {
    // The price of 100 would normally record a payment, which lets the checks below show that a
    // refusal writes neither payment nor notification.
    Reply r = post("/api/subscriptions/" + std::to_string(sid) + "/renew",
                   {{"new_end_date", "2024-06-10"}, {"price", 100}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["detail"], "La cuenta 'Pequeña' ya alcanzó su máximo de 1 slots");
  }
  EXPECT_EQ(status_of(expelled), "expelled");
  EXPECT_EQ(status_of(cancelled), "cancelled");
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM notification_logs"), 0);

  // Three slots are just enough: one for the active subscription and one for each that returns.
  insert("UPDATE service_accounts SET max_slots = 3");
  for (int64_t sid : {expelled, cancelled}) {
    EXPECT_EQ(post("/api/subscriptions/" + std::to_string(sid) + "/renew",
                   {{"new_end_date", "2024-06-10"}})
                  .status,
              200);
    EXPECT_EQ(status_of(sid), "active");
  }
}

TEST_F(SubscriptionRoutesTest, ExpelIsIdempotentAndAnExpulsionAfterReinstatementStillSucceeds) {
  const int64_t sid = add_subscription("2024-06-01");
  const std::string base = "/api/subscriptions/" + std::to_string(sid);
  EXPECT_EQ(post(base + "/expel").body, R"({"success":true})");
  // The repeat succeeds too, but says so with "already" and queues no second message.
  EXPECT_EQ(post(base + "/expel").body, R"({"success":true,"already":true})");
  EXPECT_EQ(notifications(sid, "expelled"), 1);
  EXPECT_EQ(message(sid, "expelled"), messaging::expelled_msg("Ana", "Cine Prueba"));

  // Takes the subscription out of the expelled state, so the next expulsion is a real one and not
  // a repeat.
  ASSERT_EQ(
      post(base + "/reinstate", {{"start_date", "2024-05-10"}, {"end_date", "2024-06-10"}}).status,
      200);
  EXPECT_EQ(post(base + "/expel").body, R"({"success":true})");
  EXPECT_EQ(status_of(sid), "expelled");
  // Both expulsions fall on the same local day and still leave two records, unlike renewals, which
  // share one.
  EXPECT_EQ(notifications(sid, "expelled"), 2);

  // A cancelled subscription can be expelled too.
  const int64_t cancelled = add_subscription("2024-06-01", "cancelled");
  EXPECT_EQ(post("/api/subscriptions/" + std::to_string(cancelled) + "/expel").body,
            R"({"success":true})");
  EXPECT_EQ(status_of(cancelled), "expelled");
  EXPECT_EQ(post("/api/subscriptions/9999/expel").status, 404);
}

TEST_F(SubscriptionRoutesTest, ReinstateRules) {
  // With two slots and one active subscription, there is room to reinstate one of the two expelled
  // ones but not both.
  const int64_t account = add_account(service_, "Dos", 2);
  const int64_t active = add_subscription("2024-06-01", "active", account);
  const int64_t expelled = add_subscription("2024-05-01", "expelled", account);
  const int64_t other = add_subscription("2024-05-01", "expelled", account);
  const Json period{{"start_date", "2024-05-10"}, {"end_date", "2024-06-10"}};

  // Only the status matters here: the account still has a free slot and the dates are valid.
  Reply not_expelled = post("/api/subscriptions/" + std::to_string(active) + "/reinstate", period);
  EXPECT_EQ(not_expelled.status, 400);
  EXPECT_EQ(not_expelled.json["detail"], "Solo se pueden reintegrar suscripciones expulsadas");

  // No price: it becomes 0; dates are taken as given.
  ASSERT_EQ(post("/api/subscriptions/" + std::to_string(expelled) + "/reinstate", period).status,
            200);
  EXPECT_EQ(text("SELECT status || '|' || start_date || '|' || end_date || '|' || price FROM "
                 "subscriptions WHERE id = " +
                 std::to_string(expelled)),
            "active|2024-05-10|2024-06-10|0.0");
  // The query has no id because just one reactivation has been queued so far, and it carries the
  // account of the subscription.
  EXPECT_EQ(
      text("SELECT account_id || '|' || status FROM notification_logs WHERE type = 'reactivation'"),
      std::to_string(account) + "|pending");
  EXPECT_EQ(message(expelled, "reactivation"),
            messaging::reactivation_msg("Ana", "Cine Prueba", make_date(2024, 6, 10)));
  // Reinstating records no payment.
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);

  // The subscription reinstated above now holds the second slot, so this one is refused and stays
  // expelled.
  Reply full = post("/api/subscriptions/" + std::to_string(other) + "/reinstate", period);
  EXPECT_EQ(full.json["detail"], "La cuenta 'Dos' ya alcanzó su máximo de 2 slots");
  EXPECT_EQ(status_of(other), "expelled");
}

TEST_F(SubscriptionRoutesTest, DeleteTakesPaymentsNotificationsAndPaymentLinksAlong) {
  const int64_t sid = add_subscription("2024-06-01");
  const int64_t other = add_subscription("2024-06-01");
  const std::string path = "/api/subscriptions/" + std::to_string(sid);
  // Renewing with a price gives the subscription a payment and a notification, so the deletion has
  // both to remove.
  ASSERT_EQ(post(path + "/renew", {{"new_end_date", "2024-06-10"}, {"price", 10}}).status, 200);
  // One link for each subscription, to show that only those of the deleted one go.
  for (int64_t s : {sid, other})
    insert(
        "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status) "
        "VALUES (" +
        std::to_string(s) + ", 'mercadopago', 10, 'CLP', 'https://pay', 'pending')");

  EXPECT_EQ(del(path).body, R"({"success":true})");
  EXPECT_EQ(count("SELECT count(*) FROM subscriptions WHERE id = " + std::to_string(sid)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM notification_logs"), 0);
  // The other subscription's link stays.
  EXPECT_EQ(count("SELECT count(*) FROM payment_links"), 1);
  // Here count returns the subscription_id itself: one row is left, so its value tells whose link
  // it is.
  EXPECT_EQ(count("SELECT subscription_id FROM payment_links"), other);
  EXPECT_EQ(del(path).json["detail"], "Suscripción no encontrada");
}

// ---- Pages, filters and sorting ----------------------------------------------

class SubscriptionPageTest : public SubscriptionRoutesTest {
 protected:
  // Makes three clients and four subscriptions whose end dates and prices give a different order
  // for each sort. The clients go through the route and so are stored the way the application
  // stores them; the subscriptions are written with SQL to fix their dates and statuses.
  void SetUp() override {
    SubscriptionRoutesTest::SetUp();
    const auto client = [&](const char* name, const char* whatsapp) {
      return post("/api/clients", {{"name", name}, {"whatsapp", whatsapp}})
          .json["id"]
          .get<int64_t>();
    };
    const int64_t angela = client("Ángela Cáceres", "+56 9 5576 5415");
    const int64_t beto = client("Beto", "");
    const int64_t nandu = client("Ñandú", "");
    const int64_t music = add_service("Música Plus");
    account_ = add_account(service_, "Cuenta A", 5);
    // Unlike add_subscription, it takes the service and the price as well.
    const auto sub = [&](int64_t c, int64_t svc, std::optional<int64_t> acc, const char* end,
                         double price, const char* status) {
      return insert(
          "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, "
          "profile_pin, start_date, end_date, price, status, notes, created_at) VALUES (?, ?, ?, "
          "'', '', '2024-04-10', ?, ?, ?, '', '2024-04-10 12:00:00.000000')",
          c, svc, acc, end, price, status);
    };
    // By end date the order is s4, s1, s3, s2; by price it is s3, s1, s2, s4. Only s2 is expelled
    // and on the music service, and only s1 and s4 have the account.
    s1_ = sub(angela, service_, account_, "2024-05-12", 3000, "active");
    s2_ = sub(angela, music, std::nullopt, "2024-06-01", 5000, "expelled");
    s3_ = sub(beto, service_, std::nullopt, "2024-05-20", 1000, "active");
    s4_ = sub(nandu, service_, account_, "2024-05-11", 8000, "active");
    // Gives s1 a payment count other than 0 for comparing a page with the whole list.
    insert(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES (?, 10, "
        "'efectivo', '', '2024-05-01 00:00:00.000000')",
        s1_);
  }
  // Returns the ids in the order answered, with the total from the header. On a failed request the
  // list is empty and the second value is the status, or "none" without a response, so the
  // comparison fails and shows why.
  std::pair<std::vector<int64_t>, std::string> ids(const std::string& query) {
    auto res = client().Get("/api/subscriptions" + query);
    std::vector<int64_t> out;
    if (!res || res->status != 200) return {out, res ? std::to_string(res->status) : "none"};
    for (const Json& row : Json::parse(res->body)) out.push_back(row["id"]);
    return {out, res->get_header_value("X-Total-Count")};
  }
  int64_t account_ = 0, s1_ = 0, s2_ = 0, s3_ = 0, s4_ = 0;
};

TEST_F(SubscriptionPageTest, FiltersSortsAndPagesOnTheServer) {
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    // Counts the matches before limit and offset, as X-Total-Count gives it.
    std::string total;
  };
  const std::string account = std::to_string(account_);
  // Sorting by name puts Ángela before Beto, which plain byte order would not. Rows of the same
  // service or status follow by end date: s4, s1, s3. Ángela's two rows swap places when the sort
  // is reversed. Both end_from and end_to include their day. The search ignores case and accents
  // and covers client, phone and service: "caceres" finds Cáceres, and "musica" finds Música Plus.
  const Case cases[] = {
      {"?sort=client_name", {s1_, s2_, s3_, s4_}, "4"},
      {"?sort=-client_name", {s4_, s3_, s2_, s1_}, "4"},
      {"?sort=-price", {s4_, s2_, s1_, s3_}, "4"},
      {"?sort=price&limit=2", {s3_, s1_}, "4"},
      {"?sort=price&limit=2&offset=2", {s2_, s4_}, "4"},
      {"?sort=end_date", {s4_, s1_, s3_, s2_}, "4"},
      {"?sort=service_name", {s4_, s1_, s3_, s2_}, "4"},
      {"?sort=status", {s4_, s1_, s3_, s2_}, "4"},
      {"?status=active&sort=-end_date", {s3_, s1_, s4_}, "3"},
      {"?account_id=" + account, {s4_, s1_}, "2"},
      {"?account_id=" + account + "&status=expelled", {}, "0"},
      {"?end_from=2024-05-12&end_to=2024-05-20", {s1_, s3_}, "2"},
      {"?end_to=2024-05-11", {s4_}, "1"},
      {"?q=caceres", {s1_, s2_}, "2"},
      {"?q=%C3%81NGELA&status=active", {s1_}, "1"},
      {"?q=musica", {s2_}, "1"},
      {"?q=9%205576%205415", {s1_, s2_}, "2"},
      {"?q=nandu&limit=1", {s4_}, "1"},
      {"?offset=3", {s2_}, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Compares ids in order, so a right set of rows in the wrong order fails.
    const auto [got, total] = ids(c.query);
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(total, c.total);
  }
  // A page's rows are the same rows the whole list gives.
  const Json page = get("/api/subscriptions?sort=client_name&limit=1").json;
  const Json whole = get("/api/subscriptions").json;
  // Stops here when the page is empty, as its first row is read below.
  ASSERT_EQ(page.size(), 1u);
  for (const Json& row : whole)
    if (row["id"] == s1_) {
      // The whole row is compared, so a field that the page fills differently from the list is
      // noticed.
      EXPECT_EQ(page[0], row);
      EXPECT_EQ(row["payment_count"], 1);
    }
}

TEST_F(SubscriptionPageTest, BadPageValuesAre422) {
  // A limit of 0 is refused here, and so is an account_id of 0, although a client_id or service_id
  // of 0 means no filter. A sort takes one leading minus, not two, and notes is not a sort key.
  for (const char* query :
       {"?limit=0", "?limit=x", "?offset=-2", "?sort=notes", "?sort=--price", "?account_id=0",
        "?account_id=a", "?end_from=2024-13-01", "?end_to=mañana"}) {
    SCOPED_TRACE(query);
    auto r = get(std::string("/api/subscriptions") + query);
    EXPECT_EQ(r.status, 422);
    // The error has to point at the query string and not at a body.
    EXPECT_EQ(r.json["errors"][0]["loc"][0], "query");
  }
}

}  // namespace
}  // namespace kv::customers
