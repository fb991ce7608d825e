// Implementation notes.
// A run has two phases. Plan reads, under a read transaction, everything the
// run needs per step in one joined query (client, service, account and the
// newest pending payment link as a subquery), decrypts the account secrets
// in one batch (once per account, keys of older values derived in parallel),
// builds every message and encrypts them all. apply() then takes the write
// lock and only inserts and updates, so no encryption, decryption or key
// derivation happens while the lock is held. An expulsion re-checks its
// condition in its UPDATE, since a renewal or a payment may land between the
// phases. Duplicates are found by the local-day look-up (add_once, behind
// safe_add_notification); the de-duplication index guards the moment two
// runs insert at once. The writing phase is one transaction: any error rolls
// back every change of the run.
// The payment test of the expiry step compares the local midnight of today,
// as a plain date-time, with the stored paid_at.

#include "messaging/daily_check.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"
#include "messaging/message_texts.h"
#include "messaging/native_notify.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"
#include "store/settings.h"

namespace kv::messaging {

namespace {

// Microseconds since the epoch of the end of the last run; the minimum
// stands for "never".
std::atomic<int64_t> g_last_run{INT64_MIN};

std::mutex daily_check_lock;

std::mutex effects_mutex;
DailyCheckEffects effects_for_test;

constexpr std::string_view SUMMARY_TITLE = "Kavorin — Resumen del día";
constexpr std::string_view SUMMARY_LINK = "http://127.0.0.1:8282";
constexpr int AUTO_SENDER_DELAY_SECONDS = 3;

DailyCheckEffects effects() {
  std::lock_guard lock(effects_mutex);
  return effects_for_test;
}

std::string join_csv(const std::vector<int64_t>& days) {
  std::string out;
  for (int64_t d : days) {
    if (!out.empty()) out += ',';
    out += std::to_string(d);
  }
  return out;
}

// Inserts through `insert` unless the subscription already has a row of this
// type today; a refusal by the de-duplication index also counts as "already".
// Runs `insert` in a savepoint; a refusal by the de-duplication index gives
// false and leaves the caller's earlier work in place.
bool insert_unless_refused(store::Session& db, const std::function<void()>& insert) {
  try {
    db.savepoint(insert);
    return true;
  } catch (const SQLite::Exception& e) {
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return false;
    throw;
  }
}

bool add_once(store::Session& db, int64_t subscription_id, std::string_view type,
              const std::function<void()>& insert) {
  if (find_todays_notification(db, subscription_id, type)) return false;
  return insert_unless_refused(db, insert);
}

struct Counters {
  int reminders = 0;
  int expulsions = 0;
};

// One subscription as the messages of a run need it; the account's secrets
// as stored until the batch decryption fills in the plain ones.
struct DueSubscription {
  int64_t id = 0;
  std::string client_name;
  std::string service_name;
  std::string end_date;
  std::optional<int64_t> account_id;
  AccessFields access;
  std::string payment_link;
};

// A message the writing phase inserts: its text already encoded.
struct Queued {
  int64_t subscription_id = 0;
  std::string type;
  std::string stored;
};

// A lapsed subscription to expel, with the condition it was found under.
struct Expulsion {
  int64_t subscription_id = 0;
  std::string end_date;
  bool unpaid_today = false;  // expires today: only when no payment since midnight
  std::string stored;         // the encoded notice
};

// What a run writes, gathered by Plan under a read transaction.
struct Work {
  bool save_config = false;
  ReminderConfig config;
  std::vector<Queued> reminders;
  std::vector<Expulsion> expulsions;
};

class Plan {
 public:
  explicit Plan(store::Session& db) : db_(db), today_(local_today()) {}

  Work gather() {
    Work work;
    work.config = load_reminder_config(db_);
    work.save_config = !work.config.stored;
    const std::string bank_block = bank_transfer_block(db_);

    struct Reminder {
      size_t due;  // index in due_
      Date target;
      std::string type;
      int64_t days_until;
    };
    std::vector<Reminder> reminders;
    auto remind = [&](Date target, std::string type, int64_t days_until, const char* rule) {
      for (size_t i : load(fmt::format("s.end_date = ? AND {}", rule), format_date(target))) {
        if (find_todays_notification(db_, due_[i].id, type)) continue;
        reminders.push_back({i, target, type, days_until});
      }
    };
    for (int64_t n : work.config.days_before)
      remind(today_ + std::chrono::days{n}, fmt::format("reminder_{}d", n), n,
             "s.status = 'active'");
    for (int64_t n : work.config.days_after)
      remind(today_ - std::chrono::days{n}, fmt::format("overdue_{}d", n), -n,
             "s.status IN ('active', 'expelled')");

    const std::string today = format_date(today_);
    midnight_ = format_db_timestamp(Timestamp{today_});
    std::vector<std::pair<size_t, bool>> lapsed;
    for (size_t i : load("s.end_date = ? AND s.status = 'active' AND NOT EXISTS (SELECT 1 FROM "
                         "payments p WHERE p.subscription_id = s.id AND p.paid_at >= ?)",
                         today, midnight_))
      lapsed.emplace_back(i, true);
    for (size_t i : load("s.end_date < ? AND s.status = 'active'", today))
      lapsed.emplace_back(i, false);

    decrypt_account_secrets();

    std::vector<std::string> texts;
    texts.reserve(reminders.size() + lapsed.size());
    for (const Reminder& r : reminders) {
      const DueSubscription& sub = due_[r.due];
      texts.push_back(reminder_msg(sub.client_name, sub.service_name, r.target, sub.access,
                                    r.days_until, sub.payment_link, bank_block));
    }
    for (const auto& [i, unpaid] : lapsed)
      texts.push_back(expelled_msg(due_[i].client_name, due_[i].service_name));
    std::vector<std::string> stored = store::encode_columns(texts);

    size_t k = 0;
    for (const Reminder& r : reminders)
      work.reminders.push_back({due_[r.due].id, r.type, std::move(stored[k++])});
    for (const auto& [i, unpaid] : lapsed)
      work.expulsions.push_back({due_[i].id, due_[i].end_date, unpaid, std::move(stored[k++])});
    return work;
  }

  const std::string& midnight() const { return midnight_; }

 private:
  // Loads the subscriptions matching `where` into due_; gives their indexes.
  template <class... Args>
  std::vector<size_t> load(const std::string& where, const Args&... args) {
    auto st = db_.query(
        "SELECT s.id, c.name, v.name, s.end_date, s.profile_name, s.profile_pin, a.id, "
        "a.account_email, a.account_password, a.access_url, a.access_token, "
        "(SELECT pl.link_url FROM payment_links pl WHERE pl.subscription_id = s.id "
        " AND pl.status = 'pending' ORDER BY pl.created_at DESC, pl.id DESC LIMIT 1) "
        "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
        "LEFT JOIN services v ON v.id = s.service_id "
        "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE " +
            where + " ORDER BY s.id",
        args...);
    std::vector<size_t> out;
    while (st.executeStep()) {
      DueSubscription d;
      d.id = st.getColumn(0).getInt64();
      d.client_name = store::read_text(st.getColumn(1));
      d.service_name = store::read_text(st.getColumn(2));
      d.end_date = store::read_text(st.getColumn(3));
      d.access.profile_name = store::read_text(st.getColumn(4));
      d.access.profile_pin = store::read_text(st.getColumn(5));
      if (!st.getColumn(6).isNull()) {
        d.account_id = st.getColumn(6).getInt64();
        d.access.email = store::read_text(st.getColumn(7));
        d.access.access_url = store::read_text(st.getColumn(9));
        auto [it, fresh] = secrets_.try_emplace(*d.account_id);
        if (fresh)
          it->second = {store::read_text(st.getColumn(8)), store::read_text(st.getColumn(10))};
      }
      d.payment_link = store::read_text(st.getColumn(11));
      out.push_back(due_.size());
      due_.push_back(std::move(d));
    }
    return out;
  }

  // Every account's password and token decrypted in one batch (the keys of
  // values with a salt of their own derived in parallel), then handed to the
  // subscriptions on that account.
  void decrypt_account_secrets() {
    std::vector<std::string> values;
    values.reserve(secrets_.size() * 2);
    for (const auto& [id, pair] : secrets_) {
      values.push_back(pair.first);
      values.push_back(pair.second);
    }
    store::decode_columns(values);
    size_t k = 0;
    for (auto& [id, pair] : secrets_) {
      pair.first = std::move(values[k++]);
      pair.second = std::move(values[k++]);
    }
    for (DueSubscription& d : due_) {
      if (!d.account_id) continue;
      const auto& pair = secrets_.at(*d.account_id);
      d.access.password = pair.first;
      d.access.access_token = pair.second;
    }
  }

  store::Session& db_;
  const Date today_;
  std::string midnight_;
  std::vector<DueSubscription> due_;
  std::map<int64_t, std::pair<std::string, std::string>> secrets_;  // account: password, token
};

// The writing phase: nothing here encrypts or decrypts. Each expulsion is
// applied only if the subscription still meets the condition it was found
// under (a renewal or a payment in between keeps it).
Counters apply(store::Session& db, const Work& work, const std::string& midnight) {
  Counters counters;
  if (work.save_config)
    save_reminder_config(db, work.config.days_before, work.config.days_after);
  for (const Queued& q : work.reminders) {
    // Looked up already while gathering; the index still guards a run at
    // the same instant.
    if (insert_unless_refused(db, [&] {
          insert_notification(db, q.subscription_id, q.type, store::Encoded{q.stored},
                              std::nullopt);
        }))
      ++counters.reminders;
  }
  for (const Expulsion& e : work.expulsions) {
    const int changed =
        e.unpaid_today
            ? db.exec("UPDATE subscriptions SET status = 'expelled' WHERE id = ? AND "
                      "status = 'active' AND end_date = ? AND NOT EXISTS (SELECT 1 FROM payments "
                      "p WHERE p.subscription_id = subscriptions.id AND p.paid_at >= ?)",
                      e.subscription_id, e.end_date, midnight)
            : db.exec("UPDATE subscriptions SET status = 'expelled' WHERE id = ? AND "
                      "status = 'active' AND end_date = ?",
                      e.subscription_id, e.end_date);
    if (changed == 0) continue;
    if (add_once(db, e.subscription_id, "expelled", [&] {
          insert_notification(db, e.subscription_id, "expelled", store::Encoded{e.stored},
                              std::nullopt);
        }))
      ++counters.expulsions;
  }
  return counters;
}

std::string summary_text(const Counters& c) {
  std::string text;
  if (c.reminders > 0) text = fmt::format("{} recordatorio(s) nuevos", c.reminders);
  if (c.expulsions > 0) {
    if (!text.empty()) text += " · ";
    text += fmt::format("{} suscripción(es) vencida(s)", c.expulsions);
  }
  return text;
}

}  // namespace

std::optional<Timestamp> last_cron_run() {
  const int64_t v = g_last_run.load();
  if (v == INT64_MIN) return std::nullopt;
  return Timestamp{std::chrono::microseconds{v}};
}

void set_last_cron_run(std::optional<Timestamp> at) {
  g_last_run.store(at ? at->time_since_epoch().count() : INT64_MIN);
}

ReminderConfig load_reminder_config(store::Session& db) {
  ReminderConfig config;
  auto row =
      db.cached_query("SELECT days_before, days_after, updated_at FROM reminder_config WHERE id = 1");
  SQLite::Statement& st = row.st;
  if (st.executeStep()) {
    config.stored = true;
    config.days_before = store::parse_reminder_days(store::read_text(st.getColumn(0)));
    config.days_after = store::parse_reminder_days(store::read_text(st.getColumn(1)));
    config.updated_at = store::read_optional_text(st.getColumn(2));
  } else {
    config.days_before = store::parse_reminder_days(DEFAULT_DAYS_BEFORE);
    config.days_after = store::parse_reminder_days(DEFAULT_DAYS_AFTER);
  }
  return config;
}

void save_reminder_config(store::Session& db, const std::vector<int64_t>& days_before,
                          const std::vector<int64_t>& days_after) {
  db.exec(
      "INSERT INTO reminder_config (id, days_before, days_after, updated_at) VALUES (1, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET days_before = excluded.days_before, "
      "days_after = excluded.days_after, updated_at = excluded.updated_at",
      join_csv(days_before), join_csv(days_after), format_db_timestamp(utcnow()));
}

bool safe_add_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            std::string_view message, std::optional<int64_t> account_id) {
  return add_once(db, subscription_id, type,
                  [&] { insert_notification(db, subscription_id, type, message, account_id); });
}

void run_daily_check() {
  std::unique_lock lock(daily_check_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Counters counters;
  try {
    Work work;
    std::string midnight;
    {
      store::Session reader(store::SessionMode::Read);
      Plan plan(reader);
      work = plan.gather();
      midnight = plan.midnight();
    }
    store::Session db(store::SessionMode::Write);
    try {
      counters = apply(db, work, midnight);
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    logger("kavorin.messaging.daily_check")->error("[Scheduler] {}", e.what());
    counters = {};
  } catch (...) {
    logger("kavorin.messaging.daily_check")->error("[Scheduler] {}", "error desconocido");
    counters = {};
  }
  lock.unlock();

  set_last_cron_run(utcnow());

  const DailyCheckEffects fx = effects();
  if (counters.reminders > 0 || counters.expulsions > 0) {
    try {
      const std::string text = summary_text(counters);
      if (fx.notify)
        fx.notify(SUMMARY_TITLE, text);
      else
        notify_native(SUMMARY_TITLE, text, SUMMARY_LINK, NotifySound::Silent);
    } catch (...) {
      // The summary is a courtesy; its failure changes nothing.
    }
  }
  if (fx.fire_auto_sender)
    fx.fire_auto_sender(AUTO_SENDER_DELAY_SECONDS);
  else
    fire_wa(AUTO_SENDER_DELAY_SECONDS);
}

void set_daily_check_effects_for_test(DailyCheckEffects fx) {
  std::lock_guard lock(effects_mutex);
  effects_for_test = std::move(fx);
}

DailyCheckLockHolderForTest::DailyCheckLockHolderForTest() { daily_check_lock.lock(); }
DailyCheckLockHolderForTest::~DailyCheckLockHolderForTest() { daily_check_lock.unlock(); }

}  // namespace kv::messaging
