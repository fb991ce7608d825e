// The activity log through the real routes and jobs: each change writes one
// entry with its state before and after, a refused or rolled-back change
// writes none, no secret reaches the table, the retention keeps only recent
// entries, the list pages and filters, the shop's local time holds across a
// clock step, and the log travels in a full backup.

#include <gtest/gtest.h>

#include <functional>

#include "billing/payment_links.h"
#include "billing/payments_fixture.h"
#include "core/clock.h"
#include "customers/subscriptions_fixture.h"
#include "messaging/daily_check.h"
#include "messaging/native_notify.h"
#include "messaging/testing.h"
#include "store/activity_log.h"
#include "store/session.h"
#include "support/time_zone.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;
using testing::Reply;

// Fixture for the tests that go through the subscription routes and the daily check. Setup rows go
// straight into the tables, so the log holds what the route or job under test wrote, plus any rows
// a test inserts in the log itself.
class ActivityTest : public testing::SubscriptionsFixture {
 protected:
  // The base fixture is set up first, then the daily check's effects are replaced: a notification
  // reports success without showing anything, and the auto sender does nothing when fired. A test
  // can therefore run the real check for its database work alone.
  void SetUp() override {
    SubscriptionsFixture::SetUp();
    messaging::set_daily_check_effects_for_test(
        {.notify = [](std::string_view, std::string_view) { return true; },
         .fire_auto_sender = [](int) {}});
  }
  void TearDown() override {
    // The replaced effects are cleared before the base fixture goes down, in the reverse order of
    // SetUp, so they do not carry over into the next test.
    messaging::set_daily_check_effects_for_test({});
    SubscriptionsFixture::TearDown();
  }

  // Every entry, oldest first, as the route answers it.
  Json entries() {
    // The route answers newest first unless asked, so the sort is given to make the index of an
    // entry match the order of writing. 500 is the largest limit the route takes; 501 is refused
    // in the list test. The status check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    auto r = get("/api/activity?sort=created_at&limit=500");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  // Counts in the table itself, so the route's filters and page limit play no part in a claim that
  // nothing was written.
  int64_t entry_count() { return count("SELECT COUNT(*) FROM activity_log"); }

  // The whole table as text, every column of every row.
  std::string table_dump() {
    // Selecting every column means that one added to the table later is searched too, without a
    // change here. The bar after each value keeps neighbouring columns from running together into
    // a false match.
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT * FROM activity_log");
    std::string out;
    while (st.executeStep())
      for (int i = 0; i < st.getColumnCount(); ++i) out += st.getColumn(i).getString() + "|";
    return out;
  }

  // Inserts the row directly, because a payment made through the route would write its own entry
  // and spoil the expected list of kinds.
  int64_t add_payment(int64_t sid, double amount) {
    return insert(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) VALUES (?, ?, "
        "'efectivo', '', '2024-05-09 15:00:00.000000')",
        sid, amount);
  }
  // Creates an account that already has a login, again without passing through a route. The email,
  // alias, slots and model are those of account_body, so a later PUT of that body differs only in
  // the password or token the test chooses to change.
  int64_t add_secret_account(const std::string& password, const std::string& token) {
    const int64_t aid = add_account(service_, "Familia", 4, "credenciales", "vieja@correo.cl");
    store::Session db;
    db.exec("UPDATE service_accounts SET account_password = ?, access_token = ? WHERE id = ?",
            store::Secret{password}, store::Secret{token}, aid);
    db.commit();
    return aid;
  }
  // The full body the account PUT expects. Called with the stored password and token it describes
  // an unchanged account; with one of them different it isolates that single change.
  Json account_body(const std::string& password, const std::string& token) {
    return {{"service_id", service_},
            {"alias", "Familia"},
            {"account_email", "vieja@correo.cl"},
            {"account_password", password},
            {"access_token", token},
            {"max_slots", 4},
            {"model", "credenciales"}};
  }
};

std::string str(int64_t id) { return std::to_string(id); }

// One change per case, through its route or job; `check` looks at the one
// entry it wrote (or at the last of several).
struct ChangeCase {
  const char* name;
  std::function<std::string()> act;  // gives "" or what the check needs
  std::vector<std::string> kinds;    // the entries written, in order
  // Compared with the last entry only, as are the two times; the kinds are compared for every
  // entry.
  std::string origin;
  // Receives the last entry and the text that act returned, usually the id of the row it made.
  // That is how a check can compare ids although it runs after the change and captures nothing
  // from act.
  std::function<void(const Json& entry, const std::string& made)> check;
};

// All cases run in one database and only the log is emptied between them, so subscriptions,
// accounts and settings of earlier cases stay. A new case must leave no active subscription that
// is already overdue, or the daily check case would write more than its one entry.
TEST_F(ActivityTest, EachChangeWritesItsEntryWithBeforeAndAfter) {
  std::vector<ChangeCase> cases = {
      {"payment recorded",
       [this] {
         const int64_t sid = add_subscription("2024-05-20");
         EXPECT_EQ(post("/api/payments", {{"subscription_id", sid}, {"amount", 4500}}).status, 200);
         return str(sid);
       },
       {"payment_recorded"},
       "operator",
       [](const Json& e, const std::string& sid) {
         EXPECT_EQ(e["subscription_id"], std::stoll(sid));
         EXPECT_TRUE(e["before"].is_null());
         EXPECT_EQ(e["after"]["amount"], 4500.0);
         // The request gives no method, so this also pins the default that the route stores.
         EXPECT_EQ(e["after"]["method"], "efectivo");
         EXPECT_EQ(e["subject"], "Ana · Cine Prueba");
       }},
      {"subscription created",
       [this] {
         EXPECT_EQ(post("/api/subscriptions", {{"client_id", client_},
                                               {"service_id", service_},
                                               {"start_date", "2024-05-10"},
                                               {"end_date", "2024-06-10"},
                                               {"price", 7000}})
                       .status,
                   200);
         return std::string();
       },
       {"subscription_created"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_TRUE(e["before"].is_null());
         // The request carries no status; the entry shows the one the new subscription was given.
         EXPECT_EQ(e["after"]["status"], "active");
         EXPECT_EQ(e["after"]["end_date"], "2024-06-10");
         EXPECT_EQ(e["after"]["price"], 7000.0);
       }},
      {"subscription edited",
       [this] {
         const int64_t sid = add_subscription("2024-05-20");
         EXPECT_EQ(put("/api/subscriptions/" + str(sid), {{"client_id", client_},
                                                          {"service_id", service_},
                                                          {"start_date", "2024-04-10"},
                                                          {"end_date", "2024-05-25"},
                                                          {"price", 5500}})
                       .status,
                   200);
         return std::string();
       },
       {"subscription_changed"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["end_date"], "2024-05-20");
         // 5000 is the price add_subscription gives when the test names none; the edit raises it
         // to 5500 and moves the end from the 20th to the 25th, and one entry covers both.
         EXPECT_EQ(e["before"]["price"], 5000.0);
         EXPECT_EQ(e["after"]["end_date"], "2024-05-25");
         EXPECT_EQ(e["after"]["price"], 5500.0);
       }},
      {"payment deleted",
       [this] {
         const int64_t pid = add_payment(add_subscription("2024-05-20"), 3000);
         EXPECT_EQ(del("/api/payments/" + str(pid)).status, 200);
         return std::string();
       },
       {"payment_deleted"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["amount"], 3000.0);
         EXPECT_TRUE(e["after"].is_null());
       }},
      {"renewal with its payment",
       [this] {
         const int64_t sid = add_subscription("2024-05-12");
         EXPECT_EQ(post("/api/subscriptions/" + str(sid) + "/renew",
                        {{"new_end_date", "2024-06-12"}, {"price", 5000}})
                       .status,
                   200);
         return std::string();
       },
       {"subscription_renewed"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["end_date"], "2024-05-12");
         EXPECT_EQ(e["after"]["end_date"], "2024-06-12");
         EXPECT_EQ(e["after"]["status"], "active");
         // The payment made by the renewal is part of this entry. Since the case expects a single
         // kind, a separate payment_recorded entry for the same 5000 would fail the size check.
         EXPECT_EQ(e["after"]["payment"]["amount"], 5000.0);
         EXPECT_EQ(e["client_name"], "Ana");
       }},
      {"expulsion by hand",
       [this] {
         const int64_t sid = add_subscription("2024-05-12");
         EXPECT_EQ(post("/api/subscriptions/" + str(sid) + "/expel").status, 200);
         return std::string();
       },
       {"subscription_expelled"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["status"], "active");
         EXPECT_EQ(e["after"]["status"], "expelled");
       }},
      {"reinstatement",
       [this] {
         const int64_t sid = add_subscription("2024-05-01", "expelled");
         EXPECT_EQ(post("/api/subscriptions/" + str(sid) + "/reinstate",
                        {{"start_date", "2024-05-10"}, {"end_date", "2024-06-10"}, {"price", 6000}})
                       .status,
                   200);
         return std::string();
       },
       {"subscription_reinstated"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["status"], "expelled");
         EXPECT_EQ(e["before"]["price"], 5000.0);
         EXPECT_EQ(e["after"]["status"], "active");
         EXPECT_EQ(e["after"]["end_date"], "2024-06-10");
         EXPECT_EQ(e["after"]["price"], 6000.0);
       }},
      {"expulsion by the daily check",
       [this] {
         // Ended two days before the clock's day, 2024-05-10. The active subscriptions left by the
         // cases above end on the 20th or later, so the check has just this one to expel.
         add_subscription("2024-05-08");
         messaging::run_daily_check();
         return std::string();
       },
       {"subscription_expelled"},
       "daily_check",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["before"]["status"], "active");
         EXPECT_EQ(e["after"]["status"], "expelled");
       }},
      {"subscription deleted",
       [this] {
         const int64_t sid = add_subscription("2024-05-20");
         // The payment goes with its subscription, yet only the deletion of the subscription is
         // logged, with no payment_deleted entry beside it.
         add_payment(sid, 1000);
         EXPECT_EQ(del("/api/subscriptions/" + str(sid)).status, 200);
         return str(sid);
       },
       {"subscription_deleted"},
       "operator",
       [](const Json& e, const std::string& sid) {
         // The entry keeps the id and the readable subject after the subscription's row is gone,
         // so it can still be understood and filtered.
         EXPECT_EQ(e["subscription_id"], std::stoll(sid));
         EXPECT_EQ(e["before"]["end_date"], "2024-05-20");
         EXPECT_TRUE(e["after"].is_null());
         EXPECT_EQ(e["subject"], "Ana · Cine Prueba");
       }},
      {"client deleted, its active subscription cancelled",
       [this] {
         // A client of its own, because the shared client_ is needed by the cases that follow. Of
         // the two subscriptions only the active one is cancelled: that gives one
         // subscription_cancelled entry, then the client's entry, which is the one checked.
         const int64_t other = add_client("Beto");
         add_subscription("2024-05-20", "active", std::nullopt, other);
         add_subscription("2024-04-20", "expelled", std::nullopt, other);
         EXPECT_EQ(del("/api/clients/" + str(other)).status, 200);
         return str(other);
       },
       {"subscription_cancelled", "client_deleted"},
       "operator",
       [](const Json& e, const std::string& cid) {
         EXPECT_EQ(e["client_id"], std::stoll(cid));
         EXPECT_EQ(e["before"]["active"], true);
         // Counts the state before the cancellation: one active subscription, with the expelled
         // one left out. Counted afterwards it would be 0.
         EXPECT_EQ(e["before"]["active_subscriptions"], 1);
         EXPECT_EQ(e["after"]["active"], false);
       }},
      {"credentials updated",
       [this] {
         const int64_t aid = add_secret_account("clave-vieja", "");
         // One active subscription on this new account is what makes messages_queued come out as
         // 1.
         add_subscription("2024-05-20", "active", aid);
         EXPECT_EQ(post("/api/accounts/" + str(aid) + "/update-credentials",
                        {{"new_password", "clave-nueva"}, {"new_email", "nueva@correo.cl"}})
                       .status,
                   200);
         return str(aid);
       },
       {"credentials_changed"},
       "operator",
       [](const Json& e, const std::string& aid) {
         EXPECT_EQ(e["account_id"], std::stoll(aid));
         // Email addresses are logged as they are, while a password appears only as a flag. The
         // parentheses keep the commas inside the braces from being read as extra macro arguments,
         // and a braced list of pairs that start with a string becomes a JSON object.
         EXPECT_EQ(e["before"], (Json{{"email", "vieja@correo.cl"}}));
         EXPECT_EQ(e["after"], (Json{{"email", "nueva@correo.cl"},
                                     {"password_changed", true},
                                     {"messages_queued", 1}}));
       }},
      {"account edited with a new token",
       [this] {
         const int64_t aid = add_secret_account("clave", "token-viejo");
         // Password and email are sent as stored, so only the token differs. With no loggable
         // value changed, before stays null and after holds just the flag.
         EXPECT_EQ(put("/api/accounts/" + str(aid), account_body("clave", "token-nuevo")).status,
                   200);
         return std::string();
       },
       {"credentials_changed"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_TRUE(e["before"].is_null());
         EXPECT_EQ(e["after"], (Json{{"token_changed", true}}));
         EXPECT_EQ(e["subject"], "Cine Prueba · Familia");
       }},
      {"account deleted, its ended subscription left without it",
       [this] {
         const int64_t aid = add_secret_account("clave-secreta", "");
         add_subscription("2024-04-20", "expelled", aid);
         EXPECT_EQ(del("/api/accounts/" + str(aid)).status, 200);
         return str(aid);
       },
       {"account_deleted"},
       "operator",
       [](const Json& e, const std::string& aid) {
         EXPECT_EQ(e["account_id"], std::stoll(aid));
         EXPECT_EQ(e["subject"], "Cine Prueba · Familia");
         // The count includes ended subscriptions: the only one here is expelled and still gives
         // 1.
         EXPECT_EQ(e["before"], (Json{{"subscriptions", 1}, {"invite_links", 0}}));
         EXPECT_TRUE(e["after"].is_null());
       }},
      {"payment setting",
       [this] {
         EXPECT_EQ(put("/api/settings/payment", {{"currency", "usd"}}).status, 200);
         return std::string();
       },
       {"setting_changed"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["subject"], "payment.currency");
         // The entry names the setting and says that it changed, but does not carry the new value.
         // This holds even for a harmless one such as the currency, so the same form serves tokens
         // and bank numbers.
         EXPECT_EQ(e["after"], (Json{{"setting", "payment.currency"}, {"changed", true}}));
       }},
      {"reminder days",
       [this] {
         EXPECT_EQ(
             put("/api/reminders/config", {{"days_before", {5, 1}}, {"days_after", {2}}}).status,
             200);
         return std::string();
       },
       {"setting_changed"},
       "operator",
       [this](const Json& e, const std::string&) {
         EXPECT_EQ(e["subject"], "reminders");
         // The expected days are read back from the config route, so the test does not depend on
         // the order in which 5 and 1 are stored.
         const Json stored = get("/api/reminders/config").json;
         EXPECT_EQ(e["after"]["days_before"], stored["days_before"]);
         // In braces, Json{2} is the one-element array [2], not the number 2.
         EXPECT_EQ(e["after"]["days_after"], (Json{2}));
         EXPECT_NE(e["before"], e["after"]);
         EXPECT_TRUE(e["before"]["days_before"].is_array());
       }},
      {"retention",
       [this] {
         EXPECT_EQ(put("/api/settings/activity", {{"retention_days", 365}}).status, 200);
         return std::string();
       },
       {"setting_changed"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["subject"], "activity.retention_days");
       }},
      {"all pending messages marked sent",
       [this] {
         exec("UPDATE notification_logs SET status = 'sent'");  // earlier cases' messages
         const int64_t sid = add_subscription("2024-05-20");
         // Two pending messages for one subscription, marked by one request: the log gets a single
         // entry with the count 2, not one entry per message.
         for (const char* type : {"renewal", "reminder_3d"})
           insert(
               "INSERT INTO notification_logs (subscription_id, type, message, status, "
               "created_at) VALUES (?, ?, '', 'pending', '2024-05-10 12:00:00.000000')",
               sid, std::string(type));
         EXPECT_EQ(post("/api/notifications/mark-all-sent").status, 200);
         return std::string();
       },
       {"messages_marked_sent"},
       "operator",
       [](const Json& e, const std::string&) {
         EXPECT_EQ(e["after"], (Json{{"marked_sent", 2}}));
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before act, so rows written by the previous case cannot be counted in this one.
    exec("DELETE FROM activity_log");
    const std::string made = c.act();
    const Json all = entries();
    // Must be an ASSERT: all.back() below is undefined on an empty array, and the loop indexes by
    // the number of expected kinds.
    ASSERT_EQ(all.size(), c.kinds.size()) << all.dump();
    for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(all[i]["kind"], c.kinds[i]);
    const Json& last = all.back();
    EXPECT_EQ(last["origin"], c.origin);
    // The fixture's clock stands at 13:00 UTC, which is 10:00 in its local time, three hours
    // behind. Both are checked so that a swap of the two columns shows.
    EXPECT_EQ(last["created_at"], "2024-05-10T13:00:00");
    EXPECT_EQ(last["local_at"], "2024-05-10T10:00:00");
    c.check(last, made);
  }
}

TEST_F(ActivityTest, UnchangedSubscriptionsSettingsAndLoginsWriteNothing) {
  const int64_t sid = add_subscription("2024-05-20");
  // Dates and price equal the stored ones and only the notes are new, so a change of notes alone
  // is not worth an entry.
  ASSERT_EQ(put("/api/subscriptions/" + str(sid), {{"client_id", client_},
                                                   {"service_id", service_},
                                                   {"start_date", "2024-04-10"},
                                                   {"end_date", "2024-05-20"},
                                                   {"price", 5000},
                                                   {"notes", "solo una nota"}})
                .status,
            200);
  const int64_t aid = add_secret_account("clave", "token");
  ASSERT_EQ(put("/api/accounts/" + str(aid), account_body("clave", "token")).status, 200);
  // CLP and, below, 730 days are the values already in force by default. Saving a setting with its
  // present value counts as no change, even when no row for it was stored before.
  ASSERT_EQ(put("/api/settings/payment", {{"currency", "CLP"}}).status, 200);
  ASSERT_EQ(put("/api/settings/activity", {{"retention_days", 730}}).status, 200);
  EXPECT_EQ(entry_count(), 0);
}

TEST_F(ActivityTest, RefusedOrRolledBackChangesWriteNothing) {
  const int64_t sid = add_subscription("2024-05-12");
  // One slot only. The expelled subscription does not use it, the active one added after does, so
  // reinstating the first finds no room.
  const int64_t full = add_account(service_, "Llena", 1);
  const int64_t on_full = add_subscription("2024-05-01", "expelled", full);
  add_subscription("2024-05-20", "active", full);
  struct Refused {
    const char* name;
    std::function<Reply()> send;
    int status;
  };
  const Refused refused[] = {
      {"renewal to a past date",
       [&] {
         // The new end lies before the clock's day and also before the present end, 2024-05-12.
         return post("/api/subscriptions/" + str(sid) + "/renew", {{"new_end_date", "2024-05-01"}});
       },
       400},
      {"reinstating an active one",
       [&] {
         return post("/api/subscriptions/" + str(sid) + "/reinstate",
                     {{"start_date", "2024-05-10"}, {"end_date", "2024-06-10"}, {"price", 1}});
       },
       400},
      {"reinstating onto a full account",
       [&] {
         return post("/api/subscriptions/" + str(on_full) + "/reinstate",
                     {{"start_date", "2024-05-10"}, {"end_date", "2024-06-10"}, {"price", 1}});
       },
       400},
      {"payment for no subscription",
       [&] {
         return post("/api/payments", {{"subscription_id", 9999}, {"amount", 10}});
       },
       404},
      {"deleting no payment", [&] { return del("/api/payments/9999"); }, 404},
      {"blank new password",
       [&] {
         return post("/api/accounts/" + str(full) + "/update-credentials", {{"new_password", " "}});
       },
       400},
      {"retention out of bounds",
       [&] {
         // Below the accepted range, in which the other tests use 30, 365 and 730. A value out of
         // bounds answers 422, while the refusals above that depend on stored state answer 400 or
         // 404.
         return put("/api/settings/activity", {{"retention_days", 5}});
       },
       422},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.send().status, r.status);
    // Checked after every request without emptying the table, so the case named in the trace is
    // the one that wrote the entry.
    EXPECT_EQ(entry_count(), 0);
  }

  // A renewal whose message cannot be queued fails after its entry was
  // written: the whole request rolls back, the entry with it.
  exec(
      "CREATE TRIGGER refuse_messages BEFORE INSERT ON notification_logs "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Kept for the end of the test, because the trigger stays in the database and would make every
  // later request that queues a message fail as well.
  EXPECT_EQ(
      post("/api/subscriptions/" + str(sid) + "/renew", {{"new_end_date", "2024-06-12"}}).status,
      500);
  // The entry's absence proves a rollback only together with the old end date: both must have been
  // undone by the same transaction.
  EXPECT_EQ(text("SELECT end_date FROM subscriptions WHERE id = ?", sid), "2024-05-12");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(entry_count(), 0);
}

TEST_F(ActivityTest, NoSecretReachesTheLog) {
  const std::string old_password = "Vieja-Clave-1234", new_password = "Nueva-Clave-5678";
  const std::string old_token = "tok-viejo-abcdef", new_token = "tok-nuevo-ghijkl";
  const std::string mp_token = "APP_USR-1234567890-secreto", bank = "00-998877-66";
  const int64_t aid = add_secret_account(old_password, old_token);
  add_subscription("2024-05-20", "active", aid);
  // The password is sent unchanged and the token is new, which makes one entry; the password
  // update makes the second, and each of the two payment settings makes its own.
  ASSERT_EQ(put("/api/accounts/" + str(aid), account_body(old_password, new_token)).status, 200);
  ASSERT_EQ(
      post("/api/accounts/" + str(aid) + "/update-credentials", {{"new_password", new_password}})
          .status,
      200);
  ASSERT_EQ(
      put("/api/settings/payment", {{"mp_access_token", mp_token}, {"bank_account_number", bank}})
          .status,
      200);
  // Two login changes and two settings.
  ASSERT_EQ(entry_count(), 4);
  // Read after the count is asserted, since a search in an empty table would find no secret and
  // prove nothing.
  const std::string dump = table_dump();
  // Old values are searched for as well as new ones, because an entry records the state before the
  // change too.
  for (const std::string& secret :
       {old_password, new_password, old_token, new_token, mp_token, bank})
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
  // Shows that the changes are in the dump by name, so the searches above ran over the right rows.
  EXPECT_NE(dump.find("password_changed"), std::string::npos);
  EXPECT_NE(dump.find("payment.mp_access_token"), std::string::npos);
}

TEST_F(ActivityTest, RetentionDeletesOnlyOlderEntries) {
  struct Case {
    std::optional<int64_t> retention;  // none: the default of 730 days
    // Ages in days, listed from youngest to oldest; the expected order further down relies on
    // that.
    std::vector<int> ages_kept, ages_gone;
  };
  // The ages sit one day to each side of the limit, 729 and 731 or 29 and 31, and leave the exact
  // day open. Age 400 is kept under the default and deleted under 30 days, so the setting is seen
  // to matter.
  const Case cases[] = {
      {std::nullopt, {0, 400, 729}, {731, 2000}},
      {30, {0, 29}, {31, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention ? *c.retention : 730);
    exec("DELETE FROM activity_log");
    exec("DELETE FROM settings WHERE key = ?", std::string(store::ACTIVITY_RETENTION_SETTING));
    if (c.retention) {
      ASSERT_EQ(put("/api/settings/activity", {{"retention_days", *c.retention}}).status, 200);
    }
    // Emptied a second time because the PUT above wrote its own setting_changed entry, which is
    // recent and would survive the check.
    exec("DELETE FROM activity_log");
    const auto add_aged = [&](int days) {
      // The same UTC text fills both time columns. The three hours it is off from local time are
      // less than the one-day margin around the limit.
      const std::string at = format_db_timestamp(clock_->now_utc() - std::chrono::days{days});
      insert(
          "INSERT INTO activity_log (created_at, local_at, kind, origin, subject) "
          "VALUES (?, ?, 'payment_recorded', 'operator', ?)",
          at, at, "edad " + std::to_string(days));
    };
    for (int d : c.ages_kept) add_aged(d);
    for (int d : c.ages_gone) add_aged(d);
    messaging::run_daily_check();
    std::vector<std::string> left;
    for (const Json& e : entries()) left.push_back(e["subject"]);
    std::vector<std::string> expected;
    // The list is read oldest first, so the kept ages are walked backwards: {0, 400, 729} gives
    // edad 729, edad 400, edad 0. The exact comparison also shows that the daily check added no
    // entry of its own.
    for (auto it = c.ages_kept.rbegin(); it != c.ages_kept.rend(); ++it)
      expected.push_back("edad " + std::to_string(*it));
    EXPECT_EQ(left, expected);
  }
  EXPECT_EQ(get("/api/settings/activity").json["retention_days"], 30);
}

TEST_F(ActivityTest, ListPagesAndFiltersNewestFirst) {
  const int64_t other = add_client("Beto");
  const int64_t a = add_subscription("2024-05-20");
  const int64_t b = add_subscription("2024-05-20", "active", std::nullopt, other);
  // Five entries on three local days, an hour apart within a day.
  const auto record = [&](int day, int hour, int64_t sid, int64_t cid, const char* kind) {
    // Moves the fixture's clock and lets record_activity take the time from it. The subject spells
    // out the local day and hour, so day 9 at hour 0 is d9h0 and the expected lists below can be
    // read as times.
    clock_->set(local_time(2024, 5, day, hour));
    store::Session db;
    store::record_activity(db, {.kind = kind,
                                .client_id = cid,
                                .subscription_id = sid,
                                .subject = "d" + std::to_string(day) + "h" + std::to_string(hour)});
    db.commit();
  };
  // This entry and the next lie on either side of local midnight, but at 02:00 and 03:00 UTC of
  // the same day, the 9th. A day filter that used UTC would put d8h23 on the 9th.
  record(8, 23, a, client_, store::activity::PAYMENT_RECORDED);
  record(9, 0, b, other, store::activity::RENEWED);
  record(9, 10, a, client_, store::activity::RENEWED);
  record(10, 9, b, other, store::activity::EXPELLED);
  record(10, 10, a, client_, store::activity::PAYMENT_DELETED);

  struct Case {
    std::string query;
    std::vector<std::string> subjects;
    // All entries that match the filters, regardless of limit and offset: with limit=2 two come
    // back and the total is still 5. It is text because it is compared with a header.
    std::string total;
  };
  const Case cases[] = {
      {"", {"d10h10", "d10h9", "d9h10", "d9h0", "d8h23"}, "5"},
      {"?limit=2", {"d10h10", "d10h9"}, "5"},
      {"?limit=2&offset=2", {"d9h10", "d9h0"}, "5"},
      {"?offset=4", {"d8h23"}, "5"},
      {"?client_id=" + str(other), {"d10h9", "d9h0"}, "2"},
      {"?subscription_id=" + str(a), {"d10h10", "d9h10", "d8h23"}, "3"},
      {"?kind=subscription_renewed", {"d9h10", "d9h0"}, "2"},
      {"?from=2024-05-09&to=2024-05-09", {"d9h10", "d9h0"}, "2"},
      {"?from=2024-05-10", {"d10h10", "d10h9"}, "2"},
      {"?to=2024-05-08", {"d8h23"}, "1"},
      {"?sort=created_at&limit=1", {"d8h23"}, "5"},
      {"?client_id=" + str(client_) + "&kind=subscription_renewed&limit=1", {"d9h10"}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Goes through the HTTP client directly because the total is in a response header.
    auto res = client().Get(("/api/activity" + c.query).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::vector<std::string> subjects;
    for (const Json& e : Json::parse(res->body)) subjects.push_back(e["subject"]);
    EXPECT_EQ(subjects, c.subjects);
    EXPECT_EQ(res->get_header_value("X-Total-Count"), c.total);
  }
  // One step outside each bound, a month that does not exist, and kind, which is accepted as a
  // filter but not as a sort key.
  for (const char* bad :
       {"?limit=0", "?limit=501", "?offset=-1", "?client_id=0", "?from=2024-13-01", "?sort=kind"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/api/activity") + bad).status, 422);
  }
}

// America/Santiago moves its clocks from 24:00 to 01:00 on 2026-09-05: an
// entry just before and one just after keep the wall-clock time of the shop
// and fall on their own local days.
TEST_F(ActivityTest, LocalTimeAcrossTheSantiagoMidnightStep) {
  const testing::ScopedTimeZone zone("America/Santiago");
  // This clock takes its local time from the zone set above, so the jump is applied by the zone's
  // rules. The two entries are one minute apart in UTC but an hour and a minute apart on the wall.
  auto clock = FakeClock::in_system_zone(make_timestamp(2026, 9, 6, 3, 59, 30));  // 23:59:30 -04
  set_clock_for_test(clock);
  const auto record = [&](const char* subject) {
    store::Session db;
    store::record_activity(db, {.kind = store::activity::RENEWED, .subject = subject});
    db.commit();
  };
  record("antes");
  clock->set(make_timestamp(2026, 9, 6, 4, 0, 30));  // 01:00:30 -03: 00:00 to 00:59 never happen
  record("después");

  const Json all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["local_at"], "2026-09-05T23:59:30");
  EXPECT_EQ(all[0]["created_at"], "2026-09-06T03:59:30");
  EXPECT_EQ(all[1]["local_at"], "2026-09-06T01:00:30");
  EXPECT_EQ(all[1]["created_at"], "2026-09-06T04:00:30");
  // In UTC both entries fall on the 6th. A filter on created_at would return two here and none for
  // the 5th; one on each day shows that local_at decides.
  const Json sixth = get("/api/activity?from=2026-09-06&to=2026-09-06").json;
  ASSERT_EQ(sixth.size(), 1u);
  EXPECT_EQ(sixth[0]["subject"], "después");
  const Json fifth = get("/api/activity?from=2026-09-05&to=2026-09-05").json;
  ASSERT_EQ(fifth.size(), 1u);
  EXPECT_EQ(fifth[0]["subject"], "antes");
}

// A payment confirmed online: the webhook and the poller each say so in the
// entry, and a second confirmation of the same link writes none.
class ActivityConfirmationTest : public testing::PaymentsFixture {
 protected:
  void SetUp() override {
    PaymentsFixture::SetUp();
    // The notifier reports success without showing anything; it is removed again before the base
    // fixture goes down.
    messaging::MessagingState::current().set_native_notifier(
        [](std::string_view, std::string_view, std::string_view, messaging::NotifySound) {
          return true;
        });
  }
  void TearDown() override {
    messaging::MessagingState::current().set_native_notifier(nullptr);
    PaymentsFixture::TearDown();
  }
};

TEST_F(ActivityConfirmationTest, OnlinePaymentsNameTheRoadThatConfirmedThem) {
  struct Case {
    std::string origin;
    std::function<void(int64_t sid)> confirm;
  };
  const Case cases[] = {
      {"webhook",
       [this](int64_t sid) {
         add_link(sid, "ref-hook");
         // The webhook's body carries only the id 77. Status, reference and amount are looked up
         // in this prepared payment, and the reference leads to the link added above.
         mp_.set_payment("77", {{"status", "approved"},
                                {"external_reference", "ref-hook"},
                                {"transaction_amount", 4990}});
         // The repeated notice must also be answered with 200, although it changes nothing; the
         // single entry is asserted in the loop below.
         for (int i = 0; i < 2; ++i)
           EXPECT_EQ(send("POST", "/api/webhooks/payment", R"({"data":{"id":"77"}})", {}).status,
                     200);
       }},
      {"poller",
       [this](int64_t sid) {
         add_link(sid, "ref-poll");
         mp_.set_search_results(
             "ref-poll", Json::array({{{"status", "approved"}, {"transaction_amount", 4990}}}));
         // The second poll finds the link already confirmed, so neither the entry nor the
         // extension is made twice.
         billing::poll_payment_links();
         billing::poll_payment_links();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    exec("DELETE FROM activity_log");
    // Expelled although its end is still five days ahead, so the confirmation has to both
    // reactivate and extend it.
    const int64_t sid = add_subscription(day(5), 5000, "expelled");
    c.confirm(sid);
    const Json all = get("/api/activity").json;
    ASSERT_EQ(all.size(), 1u) << all.dump();
    const Json& e = all[0];
    EXPECT_EQ(e["kind"], "payment_confirmed");
    EXPECT_EQ(e["origin"], c.origin);
    EXPECT_EQ(e["subscription_id"], sid);
    EXPECT_EQ(e["before"]["status"], "expelled");
    EXPECT_EQ(e["before"]["end_date"], day(5));
    EXPECT_EQ(e["after"]["status"], "active");
    // Thirty days are added to the stored end, 5 + 30 = 35, not to today, so the days left are
    // kept. A second confirmation that took effect would give 65.
    EXPECT_EQ(e["after"]["end_date"], day(35));
    // The amount is what was paid, 4990, not the subscription's price of 5000.
    EXPECT_EQ(e["after"]["payment"]["amount"], 4990.0);
    EXPECT_EQ(e["after"]["payment"]["method"], "online:mercadopago");
  }
}

}  // namespace
}  // namespace kv::customers
