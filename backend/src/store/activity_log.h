// The activity log: one entry for every change of money, status or access,
// written in the session of the change itself (so an entry stands exactly
// when its change was committed), with the UTC instant, the shop's wall-clock
// time at that instant and the state before and after. An entry never holds
// a secret: no password, token, link or message text, nor the value of any
// setting (the settings store encrypts them all). Stateless; every function
// works in the caller's session and never commits it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "store/session.h"

namespace kv::store {

// The kinds of entry, as stored.
namespace activity {
inline constexpr const char* PAYMENT_RECORDED = "payment_recorded";
inline constexpr const char* PAYMENT_DELETED = "payment_deleted";
inline constexpr const char* PAYMENT_CONFIRMED = "payment_confirmed";
inline constexpr const char* SUBSCRIPTION_CREATED = "subscription_created";
inline constexpr const char* SUBSCRIPTION_CHANGED = "subscription_changed";
inline constexpr const char* RENEWED = "subscription_renewed";
inline constexpr const char* EXPELLED = "subscription_expelled";
inline constexpr const char* REINSTATED = "subscription_reinstated";
inline constexpr const char* CANCELLED = "subscription_cancelled";
inline constexpr const char* SUBSCRIPTION_DELETED = "subscription_deleted";
inline constexpr const char* CLIENT_DELETED = "client_deleted";
inline constexpr const char* CREDENTIALS_CHANGED = "credentials_changed";
inline constexpr const char* ACCOUNT_DELETED = "account_deleted";
inline constexpr const char* SETTING_CHANGED = "setting_changed";
inline constexpr const char* BACKUP_RESTORED = "backup_restored";
inline constexpr const char* MESSAGES_SENT = "messages_sent";
inline constexpr const char* MESSAGES_MARKED_SENT = "messages_marked_sent";
}  // namespace activity

// Who made a change.
enum class Origin { Operator, DailyCheck, Webhook, Poller };
// Its stored name: "operator", "daily_check", "webhook", "poller".
const char* origin_name(Origin origin);

inline constexpr const char* ACTIVITY_RETENTION_SETTING = "activity.retention_days";
inline constexpr int64_t DEFAULT_ACTIVITY_RETENTION_DAYS = 730;
inline constexpr int64_t MIN_ACTIVITY_RETENTION_DAYS = 30;
inline constexpr int64_t MAX_ACTIVITY_RETENTION_DAYS = 3650;

// One entry as written: `subject` names what it is about in plain words
// ("Ana · Netflix", an account's alias, a setting's key); `before` and
// `after` are JSON objects, or null where there was nothing (a creation, a
// deletion).
struct ActivityEntry {
  std::string kind;
  Origin origin = Origin::Operator;
  std::optional<int64_t> client_id, subscription_id, account_id;
  std::string subject;
  Json before = nullptr;
  Json after = nullptr;
};

// Writes the entry, stamped now.
void record_activity(Session& db, const ActivityEntry& entry);

// ---- The states entries show, read before a change and again after it.

// A subscription's status, dates, price and account; state is null when the
// subscription does not exist.
struct SubscriptionSnapshot {
  int64_t id = 0;
  std::optional<int64_t> client_id, account_id;
  std::string subject;  // "client · service"
  Json state = nullptr;
};
SubscriptionSnapshot snapshot_subscription(Session& db, int64_t subscription_id);
// Records the change of the subscription since `before` (its state now as
// `after`, null once deleted), `extra` members added to `after` (a payment
// that came with it). Nothing when the subscription did not exist before, or
// when neither its state changed nor `extra` adds anything.
void record_subscription_change(Session& db, std::string_view kind,
                                const SubscriptionSnapshot& before,
                                Origin origin = Origin::Operator, const Json& extra = nullptr);
// A subscription just created, its state as `after`.
void record_subscription_created(Session& db, int64_t subscription_id);

// A payment with its subscription's subject; state null when missing.
struct PaymentSnapshot {
  int64_t id = 0;
  std::optional<int64_t> client_id, subscription_id;
  std::string subject;
  Json state = nullptr;  // amount, method, paid_at
};
PaymentSnapshot snapshot_payment(Session& db, int64_t payment_id);
// A payment that now exists (recorded) or that `before` held (deleted).
void record_payment_recorded(Session& db, int64_t payment_id);
void record_payment_deleted(Session& db, const PaymentSnapshot& before);

// A client with the ids of its active subscriptions.
struct ClientSnapshot {
  int64_t id = 0;
  bool found = false;
  std::string name;
  bool active = false;
  std::vector<SubscriptionSnapshot> active_subscriptions;
};
ClientSnapshot snapshot_client(Session& db, int64_t client_id);
// The client's deletion and the cancellation of each subscription it had
// active.
void record_client_deleted(Session& db, const ClientSnapshot& before);

// An account's login as far as an entry may tell: the e-mail (a plain
// column) and whether each encrypted value or the access address changed.
// The plain secrets are held only to compare them, never written.
struct AccountLogin {
  int64_t id = 0;
  bool found = false;
  std::string subject;  // "service · alias"
  std::string email, access_url, password, token;
};
AccountLogin read_account_login(Session& db, int64_t account_id);
// Records what changed of the account's login since `before`, with the
// number of messages that tell the clients (when one is given); nothing when
// nothing changed.
void record_login_change(Session& db, const AccountLogin& before,
                         std::optional<int64_t> messages_queued = std::nullopt);

// Records that the account is about to be deleted, with how many
// subscriptions (none active) lose it and how many invite links go with it.
// Call before the deletion, in its transaction.
void record_account_deleted(Session& db, int64_t account_id);

// A setting's key and the value it has while unset.
struct WatchedSetting {
  std::string key;
  std::string default_value;
};

// The settings as they are now, to tell later which changed (a setting
// written with its default value where it was unset has not).
class SettingsWatch {
 public:
  SettingsWatch(Session& db, std::vector<WatchedSetting> settings);
  // One entry per setting whose value differs now, naming it only.
  void record_changes(Session& db) const;

 private:
  std::vector<WatchedSetting> settings_;
  std::vector<std::string> values_;
};

// ---- Reading and retention.

struct ActivityRow {
  int64_t id = 0;
  std::string created_at;  // stored UTC form
  std::string local_at;    // the shop's wall clock then, stored form
  std::string kind, origin;
  std::optional<int64_t> client_id, subscription_id, account_id;
  std::string client_name;  // the client's name now, "" when unknown
  std::string subject;
  Json before = nullptr, after = nullptr;
};

struct ActivityQuery {
  std::optional<int64_t> client_id, subscription_id;
  std::optional<std::string> kind;
  std::optional<Date> from, to;  // local days, inclusive
  int64_t limit = 100;
  int64_t offset = 0;
  bool oldest_first = false;
};
struct ActivityPage {
  int64_t total = 0;  // entries that match, page aside
  std::vector<ActivityRow> rows;
};
// Newest first (ties by id), unless asked otherwise.
ActivityPage list_activity(Session& db, const ActivityQuery& query);

// The retention in days: the setting, kept within its bounds.
int64_t activity_retention_days(Session& db);
// Deletes the entries older than `retention_days` (activity_retention_days,
// which decrypts a setting, read beforehand); gives how many.
int prune_activity(Session& db, int64_t retention_days);

}  // namespace kv::store
