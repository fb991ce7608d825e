// Payment links and what is sent with them: a Mercado Pago link created for a
// subscription, the payment request (with the link or the bank details), the
// access details (or the family-plan invite link), the payment webhook and
// the poller that asks the gateway about recent pending links. Both ways of
// learning of a payment end in mark_paid. Functions work in the caller's
// session (the poller opens its own) and refuse with HttpError; no state.
// What a function stores before it calls the gateway or the WhatsApp
// service is committed first, since no transaction stays open across a
// network call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "billing/gateway.h"
#include "billing/processor.h"
#include "core/clock.h"
#include "messaging/alerts.h"
#include "messaging/notification_queue.h"
#include "store/session.h"

namespace kv::billing {

inline constexpr int POLL_WINDOW_DAYS = 7;

// Creates a link at the named gateway for the subscription's price and
// stores it "pending" (committed). 404 for an unknown subscription, 400 for a
// price of zero or less or the gateway not configured, 502 when the gateway
// fails.
PaymentLinkRow generate_payment_link(store::Session& db, int64_t subscription_id,
                                     std::string_view gateway);

// How a payment request is to be paid: through a link of the named gateway,
// or, with no gateway, by bank transfer to the shop's bank details.
struct RequestMethod {
  std::string gateway;  // "" for a bank transfer
};

// The method of a payment request by bank transfer.
inline constexpr std::string_view TRANSFER_METHOD = "transfer";
// The methods a payment request accepts: each gateway's name, then
// TRANSFER_METHOD.
std::vector<std::string> request_methods();

struct SentMessage {
  int64_t notification_id = 0;
  std::optional<std::string> link_url;
  messaging::DeliveryOutcome delivery;
};

// Queues the payment request of the day (re-using the day's row of that
// method) and delivers it at once.
SentMessage send_payment_request(store::Session& db, int64_t subscription_id, RequestMethod method);

// Queues the subscription's access (its invite link on a family-plan
// account, else its welcome message with the access details) and delivers
// it at once.
SentMessage send_access(store::Session& db, int64_t subscription_id);

// The subscription's links, newest first.
std::vector<PaymentLinkRow> list_payment_links(store::Session& db, int64_t subscription_id);

// What a gateway notification did.
struct WebhookOutcome {
  enum class Kind {
    Ignored,      // not a payment notification to act on
    UnknownLink,  // no link has the notification's reference
    NotPaid,      // the payment is not approved; a pending link may now be cancelled/expired
    Paid          // the payment is approved (applied now or earlier)
  };
  Kind kind = Kind::UnknownLink;
  std::string status;  // NotPaid: the gateway's; Paid: "paid" or "already_paid"
  // Paid: the link's subscription and its end date now (nullopt when the
  // subscription is gone, or its date does not read).
  std::optional<int64_t> subscription_id;
  std::optional<Date> new_end_date;
};

// Applies a notification of the named gateway; the caller commits (a
// cancellation). A payment it applied is announced as the poller's are
// (after its reads are committed). Throws
// HttpError 403 for a notification the gateway refuses, 502 when its payment
// could not be read now (so that the gateway delivers it again) and 500 when
// applying the payment fails.
WebhookOutcome handle_payment_webhook(store::Session& db, std::string_view gateway,
                                      const WebhookRequest& request);

// The body of the "payment_poll" job: asks each configured gateway about its
// links of the last 7 days that are not paid ("pending", and "cancelled" or
// "expired", which the client may still pay), applies the paid ones and announces each
// with its own alert (messaging::raise_alert), shown natively. Never throws.
void poll_payment_links();

}  // namespace kv::billing
