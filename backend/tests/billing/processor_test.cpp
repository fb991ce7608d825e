/*
 * Checks how a confirmed payment is applied, calling the processor directly on the database rather
 * than through HTTP. A pending link becomes paid, its subscription gains 30 days and a payment row
 * is recorded, together or not at all; a link that is already paid yields false and changes
 * nothing. Tests create a subscription and a link, pay it, and read the rows back with SQL. The
 * last two cover a failure halfway and several threads confirming one link.
 */
#include "billing/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "billing/payments_fixture.h"
#include "store/engine.h"
#include "support/start_gate.h"

namespace kv::billing {
namespace {

using Json = nlohmann::ordered_json;

TEST(CoerceAmountTest, TakesTheFirstUsableCandidate) {
  struct Case {
    Json amount, fallback;
    double expected;
  };
  // Numbers and numeric strings are usable, and so is 0, which does not fall through to the
  // fallback. Null, other text, NaN and negatives are passed over: {-5, "7"} gives 7, and {"x",
  // -1} has no usable candidate and gives 0.
  const Case cases[] = {
      {1500.5, 10, 1500.5},    {"1234.5", 10, 1234.5},   {0, 10, 0.0},   {nullptr, 10, 10.0},
      {"abc", 10, 10.0},       {std::nan(""), 10, 10.0}, {-5, 10, 10.0}, {-5, "7", 7.0},
      {nullptr, nullptr, 0.0}, {"x", -1, 0.0},
  };
  for (const Case& c : cases) {
    // dump() writes NaN as null, so a failure in the NaN case is traced as "null / 10", just like
    // the null case.
    SCOPED_TRACE(c.amount.dump() + " / " + c.fallback.dump());
    EXPECT_EQ(coerce_amount(c.amount, c.fallback), c.expected);
  }
}

class MarkPaidTest : public kv::testing::PaymentsFixture {
 protected:
  PaymentLinkRow link(int64_t id) {
    store::Session db(store::SessionMode::Read);
    return load_payment_link(db, id).value();
  }
  // Loads the link in a session that is closed again before the writing one opens. A null amount
  // makes the link's own amount count.
  bool pay(int64_t link_id, const Json& amount = nullptr) {
    const PaymentLinkRow row = link(link_id);
    store::Session db;
    return mark_paid(db, row, amount, "online:mercadopago", store::Origin::Webhook);
  }
  // Joins end date and status into one text, so a single comparison covers both.
  std::string end_of(int64_t sid) {
    return text("SELECT end_date || ' ' || status FROM subscriptions WHERE id = ?", sid);
  }
  // A query without a result gives -1, which cannot pass for "no payments".
  int64_t payments(int64_t sid) {
    return scalar("SELECT COUNT(*) FROM payments WHERE subscription_id = ?", sid).value_or(-1);
  }
};

TEST_F(MarkPaidTest, ExtendsFromTheLaterOfEndDateAndToday) {
  struct Case {
    int end_in_days;
    int expected_in_days;
  };
  // The 30 days start at the later date: 10 days left become 40, while a subscription ending today
  // or already over gets 30 from today, with no charge for the gap.
  const Case cases[] = {{10, 40}, {-1, 30}, {0, 30}, {-40, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_in_days);
    const int64_t sid = add_subscription(day(c.end_in_days));
    const int64_t lid = add_link(sid, "ref-" + std::to_string(sid));
    EXPECT_TRUE(pay(lid));
    EXPECT_EQ(end_of(sid), day(c.expected_in_days) + " active");
    EXPECT_EQ(text("SELECT status || ' ' || paid_at FROM payment_links WHERE id = ?", lid),
              "paid 2024-05-10 14:00:00.000000");
    // The note names the link and gateway, which ties the payment to its origin. Times are stored
    // in UTC, hence 14:00 and not the local 10:00.
    EXPECT_EQ(text("SELECT method || ' | ' || notes || ' | ' || paid_at FROM payments "
                   "WHERE subscription_id = ?",
                   sid),
              "online:mercadopago | PaymentLink #" + std::to_string(lid) +
                  " (mercadopago) | 2024-05-10 14:00:00.000000");
  }
}

TEST_F(MarkPaidTest, RecordsTheCoercedAmount) {
  struct Case {
    Json amount;
    double recorded;
  };
  // Unusable amounts record the link's 5000, but an explicit 0 is recorded as 0.
  const Case cases[] = {{"1234.5", 1234.5},   {nullptr, 5000}, {"abc", 5000},
                        {std::nan(""), 5000}, {-3, 5000},      {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount.dump());
    const int64_t sid = add_subscription(day(5));
    ASSERT_TRUE(pay(add_link(sid, "amt-" + std::to_string(sid)), c.amount));
    store::Session db(store::SessionMode::Read);
    // Read as a double so that the fraction of 1234.5 takes part in the comparison.
    auto st = db.query("SELECT amount FROM payments WHERE subscription_id = ?", sid);
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getDouble(), c.recorded);
  }
}

TEST_F(MarkPaidTest, AnAlreadyPaidLinkChangesNothing) {
  const int64_t sid = add_subscription(day(5));
  const int64_t lid = add_link(sid, "ref-paid", "paid");
  EXPECT_FALSE(pay(lid));
  EXPECT_EQ(payments(sid), 0);
  EXPECT_EQ(end_of(sid), day(5) + " active");
}

TEST_F(MarkPaidTest, ReactivatesAnExpelledSubscriptionOnlyWhereASeatIsFree) {
  // This account's one seat is taken by an active subscription; the next account has two seats and
  // one taken.
  const int64_t full = add_account("Llena", "perfiles", 1);
  add_subscription(day(9), 5000, "active", full, add_client("Otra"));
  const int64_t roomy = add_account("Libre", "perfiles", 2);
  add_subscription(day(9), 5000, "active", roomy, add_client("Beto"));
  struct Case {
    std::optional<int64_t> account;
    std::string status_after;
  };
  // The paid subscription in the roomy account takes its last seat, so a second case with that
  // account would find it full.
  const Case cases[] = {{std::nullopt, "active"}, {roomy, "active"}, {full, "expelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.value_or(0));
    const int64_t sid = add_subscription(day(-3), 5000, "expelled", c.account);
    EXPECT_TRUE(pay(add_link(sid, "exp-" + std::to_string(sid))));
    // Even without a free seat the money counts: the end date moves and the payment is recorded,
    // and just the status stays expelled.
    EXPECT_EQ(end_of(sid), day(30) + " " + c.status_after);
    EXPECT_EQ(payments(sid), 1);
  }
}

TEST_F(MarkPaidTest, ALinkWithoutSubscriptionIsPaidWithoutPayment) {
  int64_t lid = 0;
  {
    // Plain SQLite enforces no foreign keys, as data written by an older
    // program may show.
    SQLite::Database raw(store::engine().path().string(), SQLite::OPEN_READWRITE);
    raw.exec(
        "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status, "
        "external_id, created_at) VALUES (9999, 'mercadopago', 10, 'CLP', '', 'pending', 'ghost', "
        "'2024-05-10 13:00:00.000000')");
    lid = raw.getLastInsertRowid();
  }
  EXPECT_TRUE(pay(lid));
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "paid");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments"), 0);
}

TEST_F(MarkPaidTest, AFailureRollsBackAndLeavesTheLinkPending) {
  const int64_t sid = add_subscription(day(5));
  const int64_t lid = add_link(sid, "ref-fail");
  // Makes the payment insert fail inside mark_paid, so anything it had already written must be
  // undone.
  insert(
      "CREATE TRIGGER refuse_payments BEFORE INSERT ON payments "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_THROW(pay(lid), std::exception);
  EXPECT_EQ(text("SELECT status FROM payment_links WHERE id = ?", lid), "pending");
  EXPECT_EQ(end_of(sid), day(5) + " active");
  insert("DROP TRIGGER refuse_payments");
  EXPECT_TRUE(pay(lid));  // a later confirmation still applies it
  EXPECT_EQ(payments(sid), 1);
}

TEST_F(MarkPaidTest, ConcurrentConfirmationsOfOneLinkApplyItOnce) {
  const int64_t sid = add_subscription(day(5));
  const int64_t lid = add_link(sid, "ref-race");
  // Loaded once and shared, so each thread's copy still says pending after another has won. The
  // row passed in therefore cannot decide who applies the payment.
  const PaymentLinkRow loaded = link(lid);  // every caller saw it pending
  constexpr int CALLERS = 8;
  kv::testing::StartGate start(CALLERS);
  std::atomic<int> winners{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLERS; ++i)
    threads.emplace_back([&] {
      store::Session db;
      // Sessions are opened before the gate, so the threads are released together right at
      // mark_paid.
      start.arrive_and_wait();
      // An exception leaving a thread would end the whole program; counting it also shows callers
      // that lose with an error instead of false.
      try {
        if (mark_paid(db, loaded, 5000, "online:mercadopago", store::Origin::Poller)) ++winners;
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(payments(sid), 1);
  // Day 5 plus 30 is 35; a second application would give 65.
  EXPECT_EQ(end_of(sid), day(35) + " active");
}

}  // namespace
}  // namespace kv::billing
