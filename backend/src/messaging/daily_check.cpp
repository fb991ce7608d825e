// Implementation notes.
// A run reads everything it needs per step in one joined query (client,
// service, account and the newest pending payment link as a subquery), then
// writes; rows are collected before writing so no statement is open across a
// write. Account secrets are decrypted once per account and run, since many
// subscriptions share an account and decryption is the expensive part.
// Duplicates are found by the local-day look-up (add_once, behind
// _safe_add_notification); the de-duplication index guards the moment two
// runs insert at once. Each encrypted text costs one key derivation, so the
// reminder texts of a step are encrypted together on every core before their
// inserts: the run holds the write lock for as short a time as it can. The
// whole run is one transaction: any error rolls back every change of the run.
// The payment test of the expiry step compares the local midnight of today,
// as a plain date-time, with the stored paid_at.

#include "messaging/daily_check.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/cron_state.h"
#include "core/logging.h"
#include "messaging/message_texts.h"
#include "messaging/native_notify.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"
#include "store/settings.h"

namespace kv::messaging {

namespace {

std::mutex _daily_check_lock;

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

// One subscription as the messages of a run need it.
struct DueSubscription {
  int64_t id = 0;
  std::string client_name;
  std::string service_name;
  std::string end_date;
  AccessFields access;
  std::string payment_link;
};

class Run {
 public:
  explicit Run(store::Session& db) : db_(db), today_(local_today()) {}

  Counters execute() {
    ReminderConfig config = load_reminder_config(db_);
    if (!config.stored) save_reminder_config(db_, config.days_before, config.days_after);
    bank_block_ = _bank_transfer_block(db_);

    for (int64_t n : config.days_before)
      remind(today_ + std::chrono::days{n}, fmt::format("reminder_{}d", n), n,
             "s.status = 'active'");
    for (int64_t n : config.days_after)
      remind(today_ - std::chrono::days{n}, fmt::format("overdue_{}d", n), -n,
             "s.status IN ('active', 'expelled')");

    const std::string today = format_date(today_);
    const std::string midnight = format_db_timestamp(Timestamp{today_});
    expel(
        load("s.end_date = ? AND s.status = 'active' AND NOT EXISTS (SELECT 1 FROM payments p "
             "WHERE p.subscription_id = s.id AND p.paid_at >= ?)",
             today, midnight));
    expel(load("s.end_date < ? AND s.status = 'active'", today));
    return counters_;
  }

 private:
  // The reminders not queued yet today are built first and their texts
  // encrypted together on every core, then inserted one by one.
  void remind(Date target, const std::string& type, int64_t days_until, const char* status_rule) {
    std::vector<int64_t> ids;
    std::vector<std::string> texts;
    for (const auto& sub :
         load(fmt::format("s.end_date = ? AND {}", status_rule), format_date(target))) {
      if (find_todays_notification(db_, sub.id, type)) continue;
      ids.push_back(sub.id);
      texts.push_back(_reminder_msg(sub.client_name, sub.service_name, target, sub.access,
                                    days_until, sub.payment_link, bank_block_));
    }
    const std::vector<std::string> stored = store::encode_columns(texts);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Looked up already while collecting; the index still guards a run at
      // the same instant.
      if (insert_unless_refused(db_, [&] {
            insert_notification(db_, ids[i], type, store::Encoded{stored[i]}, std::nullopt);
          }))
        ++counters_.reminders;
    }
  }

  void expel(const std::vector<DueSubscription>& subs) {
    for (const auto& sub : subs) {
      db_.exec("UPDATE subscriptions SET status = 'expelled' WHERE id = ?", sub.id);
      if (_safe_add_notification(db_, sub.id, "expelled",
                                 _expelled_msg(sub.client_name, sub.service_name)))
        ++counters_.expulsions;
    }
  }

  template <class... Args>
  std::vector<DueSubscription> load(const std::string& where, const Args&... args) {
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
    std::vector<DueSubscription> out;
    while (st.executeStep()) {
      DueSubscription d;
      d.id = st.getColumn(0).getInt64();
      d.client_name = store::read_text(st.getColumn(1));
      d.service_name = store::read_text(st.getColumn(2));
      d.end_date = store::read_text(st.getColumn(3));
      d.access.profile_name = store::read_text(st.getColumn(4));
      d.access.profile_pin = store::read_text(st.getColumn(5));
      if (!st.getColumn(6).isNull()) {
        d.access.email = store::read_text(st.getColumn(7));
        d.access.access_url = store::read_text(st.getColumn(9));
        auto [it, fresh] = secrets_.try_emplace(st.getColumn(6).getInt64());
        if (fresh)
          it->second = {store::read_secret(st.getColumn(8)), store::read_secret(st.getColumn(10))};
        d.access.password = it->second.first;
        d.access.access_token = it->second.second;
      }
      d.payment_link = store::read_text(st.getColumn(11));
      out.push_back(std::move(d));
    }
    return out;
  }

  store::Session& db_;
  const Date today_;
  std::string bank_block_;
  Counters counters_;
  std::map<int64_t, std::pair<std::string, std::string>> secrets_;  // account: password, token
};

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

ReminderConfig load_reminder_config(store::Session& db) {
  ReminderConfig config;
  auto st =
      db.query("SELECT days_before, days_after, updated_at FROM reminder_config WHERE id = 1");
  if (st.executeStep()) {
    config.stored = true;
    config.days_before = store::parse_csv(store::read_text(st.getColumn(0)));
    config.days_after = store::parse_csv(store::read_text(st.getColumn(1)));
    config.updated_at = store::read_optional_text(st.getColumn(2));
  } else {
    config.days_before = store::parse_csv(DEFAULT_DAYS_BEFORE);
    config.days_after = store::parse_csv(DEFAULT_DAYS_AFTER);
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

bool _safe_add_notification(store::Session& db, int64_t subscription_id, std::string_view type,
                            std::string_view message, std::optional<int64_t> account_id) {
  return add_once(db, subscription_id, type,
                  [&] { insert_notification(db, subscription_id, type, message, account_id); });
}

void run_daily_check() {
  std::unique_lock lock(_daily_check_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Counters counters;
  try {
    store::Session db(store::SessionMode::Write);
    try {
      counters = Run(db).execute();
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
    _fire_wa(AUTO_SENDER_DELAY_SECONDS);
}

void set_daily_check_effects_for_test(DailyCheckEffects fx) {
  std::lock_guard lock(effects_mutex);
  effects_for_test = std::move(fx);
}

DailyCheckLockHolderForTest::DailyCheckLockHolderForTest() { _daily_check_lock.lock(); }
DailyCheckLockHolderForTest::~DailyCheckLockHolderForTest() { _daily_check_lock.unlock(); }

}  // namespace kv::messaging
