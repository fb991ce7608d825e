// Alerts that reach the owner: something that needs them (WhatsApp down with
// messages waiting, a message that keeps failing, a failed daily check or
// backup, a nearly full disk) or that they want to know at once (a payment).
// Each alert is kept in the "alerts" table and shown as a native
// notification; the web interface lists them and shows the open ones in a
// banner. A cause is raised at most once an hour, the hour measured on the
// stored UTC times. Functions are safe from any thread; the ones that open a
// session of their own must be called with no write transaction open on the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "messaging/native_notify.h"
#include "store/session.h"

namespace kv::messaging {

// A cause is not raised again within this time of its last alert.
inline constexpr std::chrono::hours ALERT_REPEAT_AFTER{1};
// WhatsApp down this long while messages wait is an alert; so is a message
// whose last FAILED_SENDS_TO_ALERT sends failed.
inline constexpr std::chrono::minutes WA_DISCONNECTED_GRACE{5};
inline constexpr int FAILED_SENDS_TO_ALERT = 3;
// The table keeps the newest ALERTS_KEPT alerts of the last ALERT_KEEP_DAYS.
inline constexpr int ALERTS_KEPT = 200;
inline constexpr int ALERT_KEEP_DAYS = 30;

// The cause keys. A payment's is PAYMENT_CAUSE_PREFIX + the link's id.
namespace cause {
inline constexpr std::string_view WHATSAPP_DISCONNECTED = "whatsapp_disconnected";
inline constexpr std::string_view DELIVERY_FAILING = "delivery_failing";
inline constexpr std::string_view DAILY_CHECK_FAILED = "daily_check_failed";
inline constexpr std::string_view BACKUP_FAILED = "backup_failed";
inline constexpr std::string_view DISK_LOW = "disk_low";
inline constexpr std::string_view PAYMENT_CAUSE_PREFIX = "payment:";
}  // namespace cause

// An alert to raise: its cause, what the owner reads and where the
// interface takes them ("#/whatsapp"), and how the native notification goes.
struct AlertDraft {
  std::string cause;
  std::string title;
  std::string text;
  std::string link;
  std::string toast_link;  // what the notification's "Abrir" opens
  NotifySound sound = NotifySound::Default;
};

// The alert of each cause, its words in the interface's "vos".
namespace alert {
AlertDraft whatsapp_disconnected(int64_t pending_messages);
AlertDraft delivery_failing(int64_t failing_messages);
AlertDraft daily_check_failed();
AlertDraft backup_failed();
AlertDraft disk_low(std::uint64_t available_bytes);
// `body` is the payment's line ("Ana pagó CLP 4990.50").
AlertDraft payment_received(int64_t payment_link_id, std::string body);
}  // namespace alert

// What raise_alert did.
enum class Raised {
  New,         // recorded and shown
  Suppressed,  // the cause was raised within the hour; nothing changed
  Reopened,    // within the hour, its alert had been resolved: open again, not shown
  Failed,      // the store refused (logged)
};

// Records the alert and shows it natively, unless its cause was raised less
// than ALERT_REPEAT_AFTER ago; a new alert closes the cause's earlier open
// ones and drops what the table no longer keeps. Own session; never throws.
Raised raise_alert(const AlertDraft& draft);

// The cause's condition ended: its open alerts are marked resolved. Writes
// only when one is open. Own session; never throws.
void resolve_alert(std::string_view cause);

// The causes with an alert open (not resolved), each once.
std::vector<std::string> open_alert_causes(store::Session& db);

// One stored alert (times in the stored UTC form).
struct AlertRow {
  int64_t id = 0;
  std::string cause;
  std::string title;
  std::string text;
  std::string link;
  std::string raised_at;
  std::optional<std::string> resolved_at;
  std::optional<std::string> dismissed_at;
};

// The kept alerts, newest first.
std::vector<AlertRow> list_alerts(store::Session& db);

// Marks the alert dismissed at `at` (a second dismissal keeps the first
// time); false when no alert has that id. The caller commits.
bool dismiss_alert(store::Session& db, int64_t id, Timestamp at);

}  // namespace kv::messaging
