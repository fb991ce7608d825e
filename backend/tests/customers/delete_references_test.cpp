// Every DELETE route against every foreign key of the schema: a row that
// another row refers to is deleted with its dependents handled, or refused
// with a 4xx that says what to do first; never the generic 500.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "customers/catalogue_fixture.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

// The table each DELETE route removes (or, for a client, retires) a row of.
const std::map<std::string, std::string> DELETED_TABLE = {
    {"/api/clients/{cid}", "clients"},
    {"/api/services/{sid}", "services"},
    {"/api/accounts/{aid}", "service_accounts"},
    {"/api/accounts/{aid}/invite-links/{lid}", "invite_links"},
    {"/api/subscriptions/{sid}", "subscriptions"},
    {"/api/payments/{pid}", "payments"},
};

// One foreign key column and the table it points at. name() spells it as
// "subscriptions.client_id", the same form that Case::references uses, so the two can be compared
// as plain strings.
struct ForeignKey {
  std::string table, column, parent;
  std::string name() const { return table + "." + column; }
};

std::vector<ForeignKey> schema_foreign_keys() {
  store::Session db(store::SessionMode::Read);
  auto st = db.query(
      "SELECT m.name AS tbl, f.\"from\" AS col, f.\"table\" AS parent FROM sqlite_master m "
      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.id");
  std::vector<ForeignKey> out;
  while (st.executeStep())
    out.push_back({store::read_text(st.getColumn("tbl")), store::read_text(st.getColumn("col")),
                   store::read_text(st.getColumn("parent"))});
  return out;
}

// Declared ahead because the fixture and Case name each other: the fixture takes Case as its
// parameter type, and Case holds functions that take the fixture. WithParamInterface stores only a
// pointer to the parameter, so the incomplete type is enough here.
struct Case;

// The arrange and check lambdas in cases() are not members of the fixture, so the inherited
// helpers they call are brought out as public by the using-declarations, and the helpers added
// below are public too.
class DeleteReferencesTest : public kv::testing::CatalogueTest,
                             public ::testing::WithParamInterface<Case> {
 public:
  using CatalogueTest::add_invite_link;
  using CatalogueTest::add_notification;
  using SqlRows::exec;
  using SqlRows::scalar;
  using SqlRows::text;

 protected:
  // Every case starts from one service, one client, one account of that service and one
  // subscription tying the three together. The subscription is 'expelled', a status that does not
  // stop its account from being deleted; cases that need an active one update it themselves.
  void SetUp() override {
    CatalogueTest::SetUp();
    service_ = add_service("Cine");
    client_ = add_client("Ana");
    account_ = add_account(service_, "Cuenta");
    subscription_ = add_subscription(client_, service_, account_, "expelled", day(-2), 5000);
  }

 public:
  // Appends the id as it is, so base has to end in a slash: "/api/clients/" and 7 give
  // "/api/clients/7".
  std::string at(const char* base, int64_t id) { return base + std::to_string(id); }
  // A query that yields no value becomes -1, which no COUNT can return, so it can't pass for an
  // expected 0.
  int64_t count(const std::string& sql) { return scalar(sql).value_or(-1); }

  int64_t add_payment() {
    return insert(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES "
        "(?, 5000, 'efectivo', '', '2024-05-01 12:00:00.000000')",
        subscription_);
  }
  int64_t add_payment_link() {
    return insert(
        "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status, "
        "external_id, created_at) VALUES (?, 'mercadopago', 5000, 'CLP', 'https://mp.test/x', "
        "'pending', 'kavorin_ref', '2024-05-10 12:00:00.000000')",
        subscription_);
  }
  // Builds a chain two levels deep: the delivery row refers to the notification, and the
  // notification to the subscription. Pass std::nullopt when the case is about the subscription
  // alone, or an account id to have the notification name the account too.
  int64_t add_delivered_notification(std::optional<int64_t> account) {
    const int64_t nid = add_notification(subscription_, account);
    exec(
        "INSERT INTO notification_deliveries (notification_id, wa_message_id, status) VALUES "
        "(?, 'wamid.1', 'delivered')",
        nid);
    return nid;
  }
  // The link refers to the account and to the subscription at once, so it serves the cases on
  // either side: it outlives the subscription but not the account.
  int64_t add_given_invite_link() {
    const int64_t lid = add_invite_link(account_, "used");
    exec(
        "UPDATE invite_links SET subscription_id = ?, used_at = '2024-05-01 12:00:00.000000' "
        "WHERE id = ?",
        subscription_, lid);
    return lid;
  }

  // Set by SetUp for each test; the lambdas read them to build paths and queries.
  int64_t service_ = 0, client_ = 0, account_ = 0, subscription_ = 0;
};

// One DELETE request and what surrounds it. The test calls arrange, sends the DELETE to the path
// it returns, then calls check on the same fixture object. The references list is read only by the
// coverage test, which does not verify that arrange really creates such rows, so keep the two in
// step by hand. An empty list adds nothing to the coverage.
struct Case {
  const char* name;
  // The foreign keys the case points at the row to delete.
  std::vector<std::string> references;
  // Builds the referring rows; gives the DELETE path.
  std::function<std::string(DeleteReferencesTest&)> arrange;
  int status;
  // Compared only when status is not 200; cases that succeed leave it empty.
  std::string detail;  // of a refusal
  // What must hold afterwards.
  std::function<void(DeleteReferencesTest&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct instead of the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The single list behind both the parameterized test and the coverage test. It is built on the
// first call and then shared, so the references returned from it stay valid for the whole run.
const std::vector<Case>& cases() {
  using T = DeleteReferencesTest;
  static const std::vector<Case> all = {
      {"a client's subscriptions are cancelled; the client is only retired",
       {"subscriptions.client_id"},
       [](T& t) {
         // SetUp leaves the subscription 'expelled'; it is made active so that 'cancelled'
         // afterwards can only be the route's doing.
         t.exec("UPDATE subscriptions SET status = 'active' WHERE id = ?", t.subscription_);
         return t.at("/api/clients/", t.client_);
       },
       200,
       "",
       [](T& t) {
         EXPECT_EQ(t.text("SELECT status FROM subscriptions WHERE id = ?", t.subscription_),
                   "cancelled");
         // Also proves that the row is still there: an empty optional does not equal 0.
         EXPECT_EQ(t.scalar("SELECT active FROM clients WHERE id = ?", t.client_), 0);
       }},
      {"a service with subscriptions is refused",
       {"subscriptions.service_id"},
       [](T& t) {
         // Leaves subscriptions.service_id as the only reference to the service. The subscription
         // lets go of its account before the accounts are deleted, so that it never names a
         // deleted row.
         t.exec("UPDATE subscriptions SET account_id = NULL");
         t.exec("DELETE FROM service_accounts");
         return t.at("/api/services/", t.service_);
       },
       400,
       "No se puede eliminar un servicio con suscripciones activas",
       [](T& t) {
         EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM services WHERE id = ?", t.service_), 1);
       }},
      {"a service with accounts is refused",
       {"service_accounts.service_id"},
       [](T& t) {
         // The reverse of the case above: without subscriptions, the account alone must cause the
         // refusal, and with its own message.
         t.exec("DELETE FROM subscriptions");
         return t.at("/api/services/", t.service_);
       },
       400,
       "No se puede eliminar un servicio que tiene cuentas; elimina o mueve sus cuentas primero",
       [](T& t) {
         EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM services WHERE id = ?", t.service_), 1);
       }},
      {"an account with an active subscription is refused",
       {"subscriptions.account_id"},
       [](T& t) {
         // The active status is what turns this into a refusal; the same request with the expelled
         // subscription of SetUp succeeds in the next case. The single active client is the "1" in
         // the message.
         t.exec("UPDATE subscriptions SET status = 'active' WHERE id = ?", t.subscription_);
         return t.at("/api/accounts/", t.account_);
       },
       400,
       "No se puede eliminar: hay 1 cliente(s) activo(s) en esta cuenta. Expulsa o cancela sus "
       "suscripciones primero.",
       [](T& t) {
         // A refusal must change nothing: the account stays and the subscription still names it.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM service_accounts"), 1);
         EXPECT_EQ(t.scalar("SELECT account_id FROM subscriptions"), t.account_);
       }},
      {"an account's expelled subscription stays, without account",
       {"subscriptions.account_id"},
       [](T& t) { return t.at("/api/accounts/", t.account_); },
       200,
       "",
       [](T& t) {
         // A count of 1 says two things: the subscription survived, and its account_id was
         // cleared.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM subscriptions WHERE account_id IS NULL"), 1);
       }},
      {"an account's invite links go with it",
       {"invite_links.account_id"},
       [](T& t) {
         t.add_invite_link(t.account_, "available");
         return t.at("/api/accounts/", t.account_);
       },
       200,
       "",
       [](T& t) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM invite_links"), 0); }},
      {"a notification naming the account stays, without account",
       {"notification_logs.account_id"},
       [](T& t) {
         t.add_notification(t.subscription_, t.account_);
         return t.at("/api/accounts/", t.account_);
       },
       200,
       "",
       [](T& t) {
         // COALESCE is needed because joining NULL with || would make the whole string NULL. The
         // expected "null pending renewal" shows the account cleared while status and type stay as
         // they were.
         EXPECT_EQ(t.text("SELECT COALESCE(account_id, 'null') || ' ' || status || ' ' || type "
                          "FROM notification_logs"),
                   "null pending renewal");
       }},
      {"a subscription's payments go with it",
       {"payments.subscription_id"},
       [](T& t) {
         t.add_payment();
         return t.at("/api/subscriptions/", t.subscription_);
       },
       200,
       "",
       [](T& t) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM payments"), 0); }},
      {"a subscription's notifications go with it, and their delivery statuses",
       {"notification_logs.subscription_id"},
       [](T& t) {
         // No account is named, so the subscription is the only way to the notification.
         t.add_delivered_notification(std::nullopt);
         return t.at("/api/subscriptions/", t.subscription_);
       },
       200,
       "",
       [](T& t) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM notification_logs"), 0);
         // Deliveries hang from the notification, not from the subscription, so they have to be
         // removed one level further down.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM notification_deliveries"), 0);
       }},
      {"a subscription's payment links go with it",
       {"payment_links.subscription_id"},
       [](T& t) {
         t.add_payment_link();
         return t.at("/api/subscriptions/", t.subscription_);
       },
       200,
       "",
       [](T& t) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM payment_links"), 0); }},
      {"an invite link given to the subscription stays used, unbound",
       {"invite_links.subscription_id"},
       [](T& t) {
         t.add_given_invite_link();
         return t.at("/api/subscriptions/", t.subscription_);
       },
       200,
       "",
       [](T& t) {
         // Three columns in one string: "used", "null" for the cleared subscription_id, and 1
         // because used_at is still set. The link must not become available again just because its
         // subscription is gone.
         EXPECT_EQ(t.text("SELECT status || ' ' || COALESCE(subscription_id, 'null') || ' ' || "
                          "(used_at IS NOT NULL) FROM invite_links"),
                   "used null 1");
       }},
      {"a subscription that everything refers to at once",
       {},
       [](T& t) {
         // The cases above point one kind of row at the subscription; here payments, payment
         // links, a delivered notification and an invite link all do so together, which shows up a
         // dependent that is handled only when the others are absent.
         t.add_payment();
         t.add_payment_link();
         t.add_delivered_notification(t.account_);
         t.add_given_invite_link();
         return t.at("/api/subscriptions/", t.subscription_);
       },
       200,
       "",
       [](T& t) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM subscriptions"), 0);
         // Counts are never negative, so a sum of 0 means that each of the three tables is empty.
         EXPECT_EQ(t.count("SELECT (SELECT COUNT(*) FROM payments) + (SELECT COUNT(*) FROM "
                           "payment_links) + (SELECT COUNT(*) FROM notification_logs)"),
                   0);
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM invite_links WHERE status = 'used'"), 1);
       }},
      {"an account that everything refers to at once",
       {},
       [](T& t) {
         // The link also names the subscription, and the notification has a delivery. SetUp's
         // expelled subscription refers to the account as well.
         t.add_given_invite_link();
         t.add_delivered_notification(t.account_);
         return t.at("/api/accounts/", t.account_);
       },
       200,
       "",
       [](T& t) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM service_accounts"), 0);
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM invite_links"), 0);
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM notification_logs WHERE account_id IS NULL"), 1);
         // The notification is kept, so its delivery is kept too, unlike when the subscription is
         // deleted.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM notification_deliveries"), 1);
       }},
  };
  return all;
}

// Every DELETE route is in the table, and every foreign key onto a table that
// one of them deletes from has its case.
class DeleteRouteTableTest : public kv::testing::CatalogueTest {};

// Works in two steps: each DELETE pattern of the router must be a key of DELETED_TABLE, spelled
// exactly as the router gives it, and each foreign key whose parent is one of those tables must be
// named by some case. A new route or a new foreign key fails here until it is added. Keys onto
// other tables, such as the one from deliveries to notifications, are not demanded.
TEST_F(DeleteRouteTableTest, EveryForeignKeyOntoADeletedTableHasACase) {
  for (const std::string& pattern : app().router().patterns("DELETE"))
    EXPECT_TRUE(DELETED_TABLE.count(pattern)) << pattern << " has no deleted table";
  std::set<std::string> deleted, covered;
  for (const auto& [pattern, table] : DELETED_TABLE) deleted.insert(table);
  for (const Case& c : cases()) covered.insert(c.references.begin(), c.references.end());
  for (const ForeignKey& fk : schema_foreign_keys())
    if (deleted.count(fk.parent)) {
      EXPECT_TRUE(covered.count(fk.name())) << fk.name() << " → " << fk.parent << " has no case";
    }
  // The cases name ten different keys now; subscriptions.account_id appears twice but counts once
  // in the set. Dropping the last mention of one of them falls below the bound.
  EXPECT_GE(covered.size(), 10u);
}

// Runs once for each entry of cases().
TEST_P(DeleteReferencesTest, DeletesWithItsDependentsOrRefusesInSpanish) {
  const Case& c = GetParam();
  // arrange runs first, as the argument of del, so the referring rows exist before the request is
  // sent.
  auto r = del(c.arrange(*this));
  EXPECT_EQ(r.status, c.status) << r.body;
  if (c.status != 200) {
    EXPECT_EQ(r.json["detail"], c.detail);
  }
  // Reached after refusals as well, and even when the expectations above failed, since EXPECT does
  // not stop the test.
  c.check(*this);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and the case names
// hold spaces and apostrophes. The index is used instead, giving Case0, Case1 and so on; inserting
// a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Routes, DeleteReferencesTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace kv::customers
