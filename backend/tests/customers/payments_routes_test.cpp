/*
 * Exercises creating, listing and deleting payments through HTTP requests to a test server. The
 * tests act through the routes and then read the payments table with plain SQL, so they check the
 * stored row as well as the answer. The first tests post bodies built from one valid payment of a
 * subscription made during set-up. The list tests write their payments with SQL instead, which
 * lets them pick exact times and amounts. The fixture's clock stands at 10:00 local time, UTC-3,
 * so a payment made "now" is stored as 13:00.
 */
#include "customers/payments_routes.h"

#include <gtest/gtest.h>

#include "customers/subscriptions_fixture.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

// Adds one active subscription, ending on 2024-06-01, to the client and service the fixture has
// already made; sid_ is the target of payments that name no other.
class PaymentRoutesTest : public kv::testing::SubscriptionsFixture {
 protected:
  void SetUp() override {
    // Must come first: add_subscription falls back on the client and service ids that the base
    // set-up fills in.
    SubscriptionsFixture::SetUp();
    sid_ = add_subscription("2024-06-01");
  }
  // Starts from a body the route accepts and overwrites or adds the keys in changes, so a test
  // case names just what differs. A key given as null is sent as null, not left out.
  Json payment(Json changes = Json::object()) {
    Json b{{"subscription_id", sid_}, {"amount", 5000}};
    for (auto& [k, v] : changes.items()) b[k] = v;
    return b;
  }
  int64_t sid_ = 0;
};

TEST_F(PaymentRoutesTest, CreateValidatesItsBody) {
  struct Case {
    Json changes;
    int status;
  };
  // An id of 0 is an invalid value and gives 422, while 9999 is well formed but names no row and
  // gives 404. The text cases are one over a round limit: 41 characters for method, 4001 for
  // notes.
  const Case cases[] = {
      {{{"amount", 0}}, 422},
      {{{"amount", -5}}, 422},
      {{{"subscription_id", 0}}, 422},
      {{{"method", std::string(41, 'm')}}, 422},
      {{{"notes", std::string(4001, 'n')}}, 422},
      {{{"subscription_id", 9999}}, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post("/api/payments", payment(c.changes)).status, c.status) << c.changes.dump();
  EXPECT_EQ(post("/api/payments", payment({{"subscription_id", 9999}})).json["detail"],
            "Suscripción no encontrada");
  // No refused body may leave a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);
}

// The date and time are stored as written and an offset is accepted but not applied: 10:30 with
// -03:00 stays 10:30 and does not become 13:30.
TEST_F(PaymentRoutesTest, PaidAtKeepsTheWrittenWallClockTime) {
  struct Case {
    Json paid_at;
    std::string stored;  // "" : refused
  };
  // Fractions are brought to six digits by padding or cutting, not rounding: .25 becomes .250000
  // and .123456789 becomes .123456. Null and empty text both mean "now", 10:00 local plus three
  // hours. Refused are a day that does not exist, an hour of 25, an offset after a bare date and
  // an offset with a single digit.
  const Case cases[] = {
      {"2024-03-05", "2024-03-05 00:00:00.000000"},
      {"2024-03-05T10:30:00-03:00", "2024-03-05 10:30:00.000000"},
      {"2024-03-05T10:30:00Z", "2024-03-05 10:30:00.000000"},
      {"2024-03-05 10:30", "2024-03-05 10:30:00.000000"},
      {"2024-03-05T10:30:15.25+0530", "2024-03-05 10:30:15.250000"},
      {"2024-03-05T10:30:15.123456789Z", "2024-03-05 10:30:15.123456"},
      {"2024-03-05T23:59+02", "2024-03-05 23:59:00.000000"},
      {nullptr, "2024-05-10 13:00:00.000000"},
      {"", "2024-05-10 13:00:00.000000"},
      {"05/03/2024", ""},
      {"2024-02-30", ""},
      {"2024-03-05Z", ""},
      {"2024-03-05T10:30:00+3", ""},
      {"2024-03-05T25:00", ""},
  };
  for (const auto& c : cases) {
    // Accepted cases pile up in the table, so each row is read back by the id its own reply gives.
    auto r = post("/api/payments", payment({{"paid_at", c.paid_at}}));
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 422) << c.paid_at.dump();
      EXPECT_EQ(r.json["errors"][0]["msg"], "paid_at: fecha/hora inválida, use ISO 8601");
      continue;
    }
    // Stops the test on failure, since the query below needs the id from a successful reply.
    ASSERT_EQ(r.status, 200) << c.paid_at.dump() << r.body;
    EXPECT_EQ(
        text("SELECT paid_at FROM payments WHERE id = " + std::to_string(int64_t(r.json["id"]))),
        c.stored)
        << c.paid_at.dump();
  }
  // Without paid_at the payment is "now" and keeps the defaults.
  auto r = post("/api/payments", payment());
  // In SQL, joining with NULL gives NULL, so this also shows that notes left out of the body are
  // stored as empty text.
  EXPECT_EQ(text("SELECT method || '|' || notes || '|' || paid_at FROM payments WHERE id = " +
                 std::to_string(int64_t(r.json["id"]))),
            "efectivo||2024-05-10 13:00:00.000000");
}

// An expelled subscription can still take a payment, but paying neither reactivates it nor moves
// its end date.
TEST_F(PaymentRoutesTest, PaymentOfAnExpelledSubscriptionChangesNothingElse) {
  const int64_t expelled = add_subscription("2024-05-01", "expelled");
  auto r = post("/api/payments", payment({{"subscription_id", expelled}, {"method", " Banco "}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(text("SELECT status || '|' || end_date FROM subscriptions WHERE id = " +
                 std::to_string(expelled)),
            "expelled|2024-05-01");
  // The method keeps its surrounding spaces. There is only one payment in the table, so no id is
  // needed.
  EXPECT_EQ(text("SELECT method FROM payments"), " Banco ");
}

TEST_F(PaymentRoutesTest, ListClampsTheLimitAndFiltersBySubscription) {
  const int64_t other = add_subscription("2024-07-01");
  // Writes 1001 payments with amounts 1 to 1001, each paid that many minutes after midnight on
  // 2024-01-01. A larger amount is thus a newer payment, and there are enough rows to see the
  // limit stop at 1000.
  insert(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
      "SELECT " +
      std::to_string(sid_) +
      ", i, 'efectivo', '', "
      "strftime('%Y-%m-%d %H:%M:%S.000000', '2024-01-01', '+' || i || ' minutes') FROM n");
  // Older than the 1001 others, so it stays out of the newest rows checked below.
  insert("INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES (" +
         std::to_string(other) + ", 7, 'x', 'n', '2023-12-31 10:00:00.000000')");
  struct Case {
    std::string query;
    size_t rows;
  };
  // Without a limit, or with 0, the list gives 100 rows. Other values are pulled into 1 to 1000:
  // -3 becomes 1 and 5000 becomes 1000.
  const Case cases[] = {
      {"", 100}, {"?limit=0", 100}, {"?limit=5000", 1000}, {"?limit=-3", 1}, {"?limit=7", 7}};
  for (const auto& c : cases) {
    auto r = get("/api/payments" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json.size(), c.rows) << c.query;
  }
  // The list runs from newest to oldest, so the two highest amounts come first.
  auto newest = get("/api/payments?limit=2");
  EXPECT_EQ(newest.json[0]["amount"], 1001.0);
  EXPECT_EQ(newest.json[1]["amount"], 1000.0);

  auto mine = get("/api/payments?subscription_id=" + std::to_string(other));
  ASSERT_EQ(mine.json.size(), 1u);
  // Compares raw text from the first subscription_id key to the end, which pins the key order, the
  // 7.0 form of the amount and the time without its fraction. The payment's id comes earlier and
  // is left out.
  EXPECT_EQ(mine.body.substr(mine.body.find("\"subscription_id\"")),
            "\"subscription_id\":" + std::to_string(other) +
                ",\"client_name\":\"Ana\",\"service_name\":\"Cine Prueba\",\"service_icon\":\"🎬\","
                "\"service_color\":\"#123456\",\"amount\":7.0,\"method\":\"x\",\"notes\":\"n\","
                "\"paid_at\":\"2023-12-31T10:00:00\"}]");

  // A subscription_id that is not positive gives 400 with a message, whereas a client_id of 0
  // gives 422.
  for (const char* bad : {"0", "-4"}) {
    auto r = get(std::string("/api/payments?subscription_id=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json["detail"], "subscription_id debe ser positivo");
  }
}

TEST_F(PaymentRoutesTest, DeleteRemovesOnlyThePayment) {
  auto created = post("/api/payments", payment());
  const std::string path = "/api/payments/" + std::to_string(int64_t(created.json["id"]));
  EXPECT_EQ(del(path).body, R"({"success":true})");
  EXPECT_EQ(count("SELECT count(*) FROM payments"), 0);
  // The subscription keeps its status and end date when its payment goes.
  EXPECT_EQ(text("SELECT status || '|' || end_date FROM subscriptions WHERE id = " +
                 std::to_string(sid_)),
            "active|2024-06-01");
  // Deleting the same id a second time finds nothing and gives 404.
  auto again = del(path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["detail"], "Pago no encontrado");
}

TEST_F(PaymentRoutesTest, PagesFilterByClientLocalDaysMethodAndText) {
  const int64_t bea = add_client("Bea");
  const int64_t other = add_subscription("2024-06-01", "active", std::nullopt, bea);
  // Writes the row directly, so paid_at is the exact UTC text the filters will see.
  const auto pay = [&](int64_t sub, double amount, const char* method, const char* paid_at) {
    return insert(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES "
        "(?, ?, ?, '', ?)",
        sub, amount, method, paid_at);
  };
  // Local time is UTC-3.
  const int64_t p1 = pay(sid_, 1000, "efectivo", "2024-05-09 15:00:00.000000");
  // Three hours back, 02:00 on the 11th is 23:00 on the 10th, while the 04:00 of p4 is 01:00 on
  // the 11th. A filter on UTC days would put both on the 11th.
  const int64_t p2 = pay(sid_, 5000, "transferencia", "2024-05-11 02:00:00.000000");  // local 10th
  const int64_t p3 = pay(other, 3000, "online:mercadopago", "2024-05-10 12:00:00.000000");
  const int64_t p4 = pay(other, 2000, "efectivo", "2024-05-11 04:00:00.000000");  // local 11th
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    // Expected X-Total-Count: the number of matches before limit and offset cut the page.
    std::string total;
  };
  const std::string ana = std::to_string(client_), sub = std::to_string(sid_);
  // From newest to oldest the payments are p4, p2, p3, p1. Both from and to include their own day.
  // The text search finds the client's name, the method and the service name, ignoring case. A
  // leading minus reverses a sort: by -amount the order is p2, p3, p4, p1, so offset 2 starts at
  // p4 while the total stays 4.
  const Case cases[] = {
      {"", {p4, p2, p3, p1}, "4"},
      {"?client_id=" + ana, {p2, p1}, "2"},
      {"?client_id=" + std::to_string(bea) + "&sort=amount", {p4, p3}, "2"},
      {"?from=2024-05-10&to=2024-05-10", {p2, p3}, "2"},
      {"?from=2024-05-11", {p4}, "1"},
      {"?to=2024-05-09", {p1}, "1"},
      {"?method=efectivo", {p4, p1}, "2"},
      {"?sort=-amount&limit=2", {p2, p3}, "4"},
      {"?sort=-amount&limit=2&offset=2", {p4, p1}, "4"},
      {"?sort=paid_at", {p1, p3, p2, p4}, "4"},
      {"?q=bea", {p4, p3}, "2"},
      {"?q=mercado", {p3}, "1"},
      {"?q=CINE", {p4, p2, p3, p1}, "4"},
      {"?subscription_id=" + sub + "&offset=1", {p1}, "2"},
      {"?subscription_id=" + sub, {p2, p1}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Uses the HTTP client directly because the total travels in a header and not in the body.
    auto res = client().Get("/api/payments" + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::vector<int64_t> got;
    for (const Json& row : Json::parse(res->body)) got.push_back(row["id"]);
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(res->get_header_value("X-Total-Count"), c.total);
  }
  // Bad filter values are refused, not ignored; method can be filtered on but is no sort key.
  for (const char* bad :
       {"?client_id=0", "?from=2024-02-30", "?to=ayer", "?sort=method", "?offset=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/api/payments") + bad).status, 422);
  }
}

}  // namespace
}  // namespace kv::customers
