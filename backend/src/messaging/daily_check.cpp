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
// The payment test of the expiry step compares the UTC instant of today's
// local midnight with the stored paid_at (UTC).

#include "messaging/daily_check.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"
#include "messaging/alerts.h"
#include "messaging/message_kinds.h"
#include "messaging/message_texts.h"
#include "messaging/messaging_state.h"
#include "messaging/native_notify.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "messaging/reminders.h"
#include "store/activity_log.h"
#include "store/column_codec.h"

namespace kv::messaging {

namespace {

constexpr NamedLogger LOG{"kavorin.messaging.daily_check"};

constexpr std::string_view SUMMARY_TITLE = "Kavorin — Resumen del día";
constexpr int AUTO_SENDER_DELAY_SECONDS = 3;

DailyCheckEffects effects() { return MessagingState::current().daily_check_effects(); }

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
  int64_t activity_retention_days = store::DEFAULT_ACTIVITY_RETENTION_DAYS;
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
    work.activity_retention_days = store::activity_retention_days(db_);
    const std::string bank_block = bank_transfer_block(db_);

    struct Reminder {
      size_t due;  // index in due_
      Date target;
      std::string type;
      int64_t days_until;
    };
    std::vector<Reminder> reminders;
    // Subscriptions that already have today's row of the type are left out
    // by the query itself (the rule of find_todays_notification, which
    // still decides for the rest), so a day whose work is done reads no
    // client, account or payment link.
    const auto [day_start, day_end] = local_day_utc_bounds(today_);
    const std::string start = format_db_timestamp(day_start), end = format_db_timestamp(day_end);
    auto remind = [&](Date target, std::string type, int64_t days_until, const char* rule) {
      for (size_t i : load(fmt::format("s.end_date = ? AND {} AND NOT EXISTS (SELECT 1 FROM "
                                       "notification_logs n WHERE n.subscription_id = s.id AND "
                                       "n.type = ? AND n.created_at >= ? AND n.created_at < ?)",
                                       rule),
                           format_date(target), type, start, end)) {
        if (find_todays_notification(db_, due_[i].id, type)) continue;
        reminders.push_back({i, target, type, days_until});
      }
    };
    for (int64_t n : work.config.days_before)
      remind(today_ + std::chrono::days{n}, kind::REMINDER.type(n), n, "s.status = 'active'");
    for (int64_t n : work.config.days_after)
      remind(today_ - std::chrono::days{n}, kind::OVERDUE.type(n), -n,
             "s.status IN ('active', 'expelled')");

    const std::string today = format_date(today_);
    midnight_ = format_db_timestamp(local_day_utc_bounds(today_).first);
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
      // Both kinds share the reminder's builder; days_until tells them apart.
      texts.push_back(kind::REMINDER.text(sub.client_name, sub.service_name, r.target, sub.access,
                                          r.days_until, sub.payment_link, bank_block));
    }
    for (const auto& [i, unpaid] : lapsed)
      texts.push_back(kind::EXPELLED.text(due_[i].client_name, due_[i].service_name));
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
        "SELECT s.id AS id, c.name AS client_name, v.name AS service_name, "
        "s.end_date AS end_date, s.profile_name AS profile_name, s.profile_pin AS profile_pin, "
        "a.id AS account_id, a.account_email AS account_email, "
        "a.account_password AS account_password, a.access_url AS access_url, "
        "a.access_token AS access_token, "
        "(SELECT pl.link_url FROM payment_links pl WHERE pl.subscription_id = s.id "
        " AND pl.status = 'pending' ORDER BY pl.created_at DESC, pl.id DESC LIMIT 1) "
        "AS payment_link "
        "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
        "LEFT JOIN services v ON v.id = s.service_id "
        "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE " +
            where + " ORDER BY s.id",
        args...);
    const DueColumns columns(st);
    std::vector<size_t> out;
    while (st.executeStep()) {
      out.push_back(due_.size());
      due_.push_back(read_due(st, columns));
    }
    return out;
  }

  // The columns of load()'s query, resolved once per query.
  struct DueColumns {
    explicit DueColumns(const SQLite::Statement& st)
        : id(st.getColumnIndex("id")),
          client_name(st.getColumnIndex("client_name")),
          service_name(st.getColumnIndex("service_name")),
          end_date(st.getColumnIndex("end_date")),
          profile_name(st.getColumnIndex("profile_name")),
          profile_pin(st.getColumnIndex("profile_pin")),
          account_id(st.getColumnIndex("account_id")),
          account_email(st.getColumnIndex("account_email")),
          account_password(st.getColumnIndex("account_password")),
          access_url(st.getColumnIndex("access_url")),
          access_token(st.getColumnIndex("access_token")),
          payment_link(st.getColumnIndex("payment_link")) {}
    int id, client_name, service_name, end_date, profile_name, profile_pin, account_id,
        account_email, account_password, access_url, access_token, payment_link;
  };

  // One row of load()'s query; an account's secrets, as stored, go to
  // secrets_ the first time the account is met.
  DueSubscription read_due(const SQLite::Statement& st, const DueColumns& col) {
    using store::read_text;
    DueSubscription d;
    d.id = st.getColumn(col.id).getInt64();
    d.client_name = read_text(st.getColumn(col.client_name));
    d.service_name = read_text(st.getColumn(col.service_name));
    d.end_date = read_text(st.getColumn(col.end_date));
    d.access.profile_name = read_text(st.getColumn(col.profile_name));
    d.access.profile_pin = read_text(st.getColumn(col.profile_pin));
    d.account_id = store::read_optional_int(st.getColumn(col.account_id));
    if (d.account_id) {
      d.access.email = read_text(st.getColumn(col.account_email));
      d.access.access_url = read_text(st.getColumn(col.access_url));
      auto [it, fresh] = secrets_.try_emplace(*d.account_id);
      if (fresh)
        it->second = {read_text(st.getColumn(col.account_password)),
                      read_text(st.getColumn(col.access_token))};
    }
    d.payment_link = read_text(st.getColumn(col.payment_link));
    return d;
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
  if (work.save_config) save_reminder_config(db, work.config.days_before, work.config.days_after);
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
    const store::SubscriptionSnapshot before = store::snapshot_subscription(db, e.subscription_id);
    const int changed =
        e.unpaid_today
            ? db.exec(
                  "UPDATE subscriptions SET status = 'expelled' WHERE id = ? AND "
                  "status = 'active' AND end_date = ? AND NOT EXISTS (SELECT 1 FROM payments "
                  "p WHERE p.subscription_id = subscriptions.id AND p.paid_at >= ?)",
                  e.subscription_id, e.end_date, midnight)
            : db.exec(
                  "UPDATE subscriptions SET status = 'expelled' WHERE id = ? AND "
                  "status = 'active' AND end_date = ?",
                  e.subscription_id, e.end_date);
    if (changed == 0) continue;
    store::record_subscription_change(db, store::activity::EXPELLED, before,
                                      store::Origin::DailyCheck);
    if (add_once(db, e.subscription_id, kind::EXPELLED.name, [&] {
          insert_notification(db, e.subscription_id, kind::EXPELLED.name, store::Encoded{e.stored},
                              std::nullopt);
        }))
      ++counters.expulsions;
  }
  // The activity log's retention is kept by the same daily run.
  store::prune_activity(db, work.activity_retention_days);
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
  const int64_t v = MessagingState::current().last_daily_check_run().load();
  if (v == INT64_MIN) return std::nullopt;
  return Timestamp{std::chrono::microseconds{v}};
}

void set_last_cron_run(std::optional<Timestamp> at) {
  MessagingState::current().last_daily_check_run().store(at ? at->time_since_epoch().count()
                                                            : MessagingState::NEVER_RUN);
}

bool safe_add_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                           std::string_view message, std::optional<int64_t> account_id) {
  return add_once(db, subscription_id, type,
                  [&] { insert_notification(db, subscription_id, type, message, account_id); });
}

void run_daily_check() {
  std::unique_lock lock(MessagingState::current().daily_check_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  Counters counters;
  bool failed = false;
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
    LOG->error("[Scheduler] {}", e.what());
    counters = {};
    failed = true;
  } catch (...) {
    LOG->error("[Scheduler] {}", "error desconocido");
    counters = {};
    failed = true;
  }
  lock.unlock();

  set_last_cron_run(utcnow());
  if (failed)
    raise_alert(alert::daily_check_failed());
  else
    resolve_alert(cause::DAILY_CHECK_FAILED);

  const DailyCheckEffects fx = effects();
  if (counters.reminders > 0 || counters.expulsions > 0) {
    try {
      const std::string text = summary_text(counters);
      if (fx.notify)
        fx.notify(SUMMARY_TITLE, text);
      else
        notify_native(SUMMARY_TITLE, text, APP_URL, NotifySound::Silent);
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
  MessagingState::current().set_daily_check_effects(std::move(fx));
}

DailyCheckLockHolderForTest::DailyCheckLockHolderForTest() {
  MessagingState::current().daily_check_lock().lock();
}
DailyCheckLockHolderForTest::~DailyCheckLockHolderForTest() {
  MessagingState::current().daily_check_lock().unlock();
}

}  // namespace kv::messaging
