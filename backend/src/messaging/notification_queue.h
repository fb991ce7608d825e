// The notification queue: the status machine of a NotificationLog row, the
// auto-sender that delivers pending rows one at a time at a human pace, the
// immediate attempt, the delayed wake-up other features call after queueing,
// and the advice shown for raw WhatsApp errors. Any thread may call these; the
// senders open their own sessions and one batch runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "store/session.h"
#include "whatsapp/provider.h"

namespace kv::messaging {

// The Cloud API template every queued message goes out as there.
inline constexpr std::string_view CLOUD_TEMPLATE = "kavorin_recordatorio";
inline constexpr size_t CLOUD_TEMPLATE_PARAM_CHARS = 1000;

// The host of WhatsApp's static resources, which internal errors of the
// WhatsApp Web client name.
inline constexpr std::string_view WA_STATIC_HOST = "static.whatsapp.net";

// ---- Status machine. Each change is one statement in the caller's session;
// the caller commits. They give false when no row has that id. A row counts
// its failed sends since it was last sent or queued again (failed_sends).

// "sent" with sent_at = at, the failed sends forgotten.
bool mark_sent(store::Session& db, int64_t id, Timestamp at);
// "pending" with sent_at and the failed sends cleared: resend and restore.
bool requeue(store::Session& db, int64_t id);
// "dismissed" (sent_at untouched).
bool dismiss(store::Session& db, int64_t id);
// The sender's own changes, each conditional on the state the sender left,
// so that a change made meanwhile by the operator stands. False when the row
// is not in that state (or gone).
// "pending" with exactly this stored text → "sending".
bool claim_for_sending(store::Session& db, int64_t id, const std::string& stored_message);
// "sending" → "sent" with sent_at = at, the failed sends forgotten.
bool record_sent(store::Session& db, int64_t id, Timestamp at);
// "sending" → "pending" after a failed attempt: one more failed send.
bool release_to_pending(store::Session& db, int64_t id);
// Every "pending" row becomes "sent" with the one timestamp; gives the count.
int mark_all_pending_sent(store::Session& db, Timestamp at);
// Interrupted deliveries back to the queue: every "sending" row becomes
// "pending" in one statement. Gives the count; does not commit.
int reset_sending_to_pending(store::Session& db);
// The number of "pending" rows.
int64_t count_pending_notifications(store::Session& db);

// ---- Loading for the senders.

// A notification with what its recipient is resolved from.
struct QueuedNotification {
  int64_t id = 0;
  std::optional<int64_t> subscription_id{};
  std::string stored_message;  // as stored (encrypted)
  bool has_client = false;
  std::string client_whatsapp;       // "" when absent
  std::string client_phone_country;  // "" when absent
  std::string status;

  // The message in clear; throws when the stored value cannot be decrypted,
  // which then concerns this notification alone.
  std::string message() const;
};

std::optional<QueuedNotification> load_notification(store::Session& db, int64_t id);
// Every "pending" row, in the store's natural order. Decrypts nothing.
std::vector<QueuedNotification> load_pending_notifications(store::Session& db);

// The recipient: the client's WhatsApp number normalised with its
// phone_country ("CL" when empty or without a client); "" means the client
// has no valid number.
std::string recipient_phone(const QueuedNotification& n);

// ---- Delivery.

// The lock of a sending batch (auto-send cycle, send-all route): taken with
// try_lock, never waited for. It lives as long as the MessagingState.
std::mutex& auto_send_lock();

// Sends a queued message through the provider: with the Cloud API as the
// template CLOUD_TEMPLATE whose one parameter is the first 1000 characters of
// the message made one line (whatsapp::template_param_text), otherwise as the
// whole text.
whatsapp::WASendResult wa_send_message(whatsapp::BaseProvider& provider, const std::string& phone,
                                       const std::string& message);

// One auto-send cycle: with the provider connected, every pending
// notification in turn, a random pause after each send. A cycle asked for
// while another batch holds the lock is served by that batch: an auto-send
// cycle then also sends, before it ends, the pending rows it has not dealt
// with yet (each row at most once per cycle). Never throws.
void auto_send_pending_wa();

// Asks the running batch to send, before it ends, what is pending then (as a
// trigger that finds the lock held does).
void request_cycle_after_batch();

// For a batch other than the auto-sender (the send-all route), once it has
// released auto_send_lock: starts the cycle a trigger asked for meanwhile.
void run_deferred_cycle();

// Starts a delivery thread that runs one auto-send cycle after the delay and
// returns at once. Does nothing once stop_deliveries() has run.
void fire_wa(double delay_seconds = 2.0);

// Stops the senders for the end of the process: no delivery thread starts
// any more, a batch stops before its next row (a call to the WhatsApp
// service under way ends within its deadline), and every delivery thread is
// joined. The shutdown calls it; so does the end of MessagingState.
void stop_deliveries();

// The outcome of an immediate attempt, merged into the answers of the
// routes that send at once.
struct DeliveryOutcome {
  bool sent = false;
  bool queued = false;
  std::string detail;
  nlohmann::ordered_json to_json() const;
};

// One immediate attempt for a notification the caller has just committed in
// "pending", in the caller's writing session, whose open transaction it ends
// before calling the provider. Delivery problems never throw; a failing
// record of a successful send does (the row is put back to "pending" first).
// A notification that does not exist, or is deleted before it is sent,
// gives sent and queued false.
DeliveryOutcome deliver_now(store::Session& db, int64_t notification_id);

// The advice shown for a raw WhatsApp error; an unknown error comes back
// unchanged.
std::string humanize_wa_error(std::optional<std::string_view> error);

// The pace of a sending batch: after each send it pauses a random time,
// 2 to 4 seconds in the auto-sender, 1 to 2 seconds in the send-all route.
enum class SendPace { AutoSend, SendAll };
void pause_between_sends(SendPace pace);

}  // namespace kv::messaging
