// The contract of an online payment gateway, the errors its calls raise, and
// the registry the rest of the system gets a gateway from by its name (part
// of the installed BillingState; jobs::Process enters the built-in gateway);
// gateways keep no state between calls, a new instance serves each use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/money.h"
#include "store/session.h"

namespace kv::billing {

using Json = nlohmann::ordered_json;

// What a gateway answers after creating a payment link.
struct PaymentLinkResult {
  std::string url;          // the hosted payment page; may be empty
  std::string external_id;  // the reference the gateway files the payment under
  std::string currency = std::string(DEFAULT_CURRENCY);
};

// The normalised outcome of a notification or a poll.
struct WebhookEvent {
  // What a notification turned out to be (a poll's event is always Payment).
  enum class Kind {
    Payment,     // a payment, read at the gateway; external_id is empty when there is no such one
    Unreadable,  // a payment that could not be read now: the gateway must deliver it again
    Ignored,     // not a payment notification to act on (another topic, the legacy form)
  };
  Kind kind = Kind::Payment;
  std::string external_id;  // the link's reference; empty when unresolved
  std::string status;       // "paid", "pending" or "cancelled" ("expired" from a gateway)
  std::optional<double> amount;
  std::optional<std::string> payment_id;  // the gateway's id of the charge, for tracing
  Json raw = nullptr;
};

// ---- Errors of gateway calls, told apart by the poller.

// The gateway is not configured (no access token, an unusable API address).
class GatewayConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The gateway answered with an error status.
class GatewayHttpError : public std::runtime_error {
 public:
  GatewayHttpError(int status, const std::string& what)
      : std::runtime_error(what), status(status) {}
  int status;
};
// No answer within the time allowed (connecting included).
class GatewayTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The gateway could not be reached (refused, no route, TLS failure).
class GatewayConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An incoming notification that is not acceptable (encoding, body, signature).
class InvalidWebhook : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Request headers of a notification, by lower-case name.
using WebhookHeaders = std::map<std::string, std::string>;

// A notification as it arrived.
struct WebhookRequest {
  WebhookHeaders headers;
  std::map<std::string, std::string> query;  // the query string's parameters, decoded
  std::string body;                          // raw
};

class BaseGateway {
 public:
  virtual ~BaseGateway() = default;
  // The name the gateway is registered under, also stored in PaymentLink.gateway
  // and accepted as the method of a payment request.
  virtual std::string name() const = 0;
  // The notification kind of a payment request with this gateway's link.
  virtual std::string_view request_kind() const = 0;
  // The detail of the 400 answered when a link is asked for while the
  // gateway is not configured.
  virtual std::string not_configured_detail() const = 0;

  // True when the gateway's credentials are available (read through `db`
  // when given, errors ignored).
  virtual bool is_configured(store::Session* db) const = 0;
  // Tries credentials without storing them; never throws. Gives (ok,
  // Spanish message).
  virtual std::pair<bool, std::string> test_credentials(const std::string& token) const = 0;

  // Each call reads the gateway's configuration through `db` and ends the
  // session's transaction before going to the network (what it holds is
  // committed), so no call to the gateway runs with the write lock held.

  // Creates a payment page. Any failure is raised.
  virtual PaymentLinkResult create_link(
      store::Session& db, int64_t subscription_id, double amount, const std::string& description,
      const std::string& currency = std::string(DEFAULT_CURRENCY),
      const std::optional<std::string>& external_reference = std::nullopt) = 0;
  // Validates a notification and resolves it; raises InvalidWebhook when the
  // body or the signature is not acceptable. A payment that does not exist
  // is an event with an empty external_id, one that could not be read now
  // an Unreadable event, a notification of anything else an Ignored one.
  virtual WebhookEvent verify_webhook(store::Session& db, const WebhookRequest& request) = 0;
  // Whether an approved payment exists for the reference: "paid" with its
  // amount, or "pending". Errors are raised with their kind.
  virtual WebhookEvent check_paid(store::Session& db, const std::string& external_reference) = 0;
};

using GatewayFactory = std::function<std::unique_ptr<BaseGateway>()>;

// Registers a gateway under `name` in the installed BillingState; gives true.
bool register_gateway(const std::string& name, GatewayFactory factory);

// The names of the registered gateways, in name order.
std::vector<std::string> gateway_names();

// A new instance of the gateway registered under `name`; throws
// std::logic_error when none is (a build fault).
std::unique_ptr<BaseGateway> get_gateway(std::string_view name);

// True when the named gateway is registered and configured
// (BaseGateway::is_configured).
bool is_gateway_configured(std::string_view name, store::Session* db = nullptr);

// The method recorded on a Payment that a link of this gateway paid:
// "online:" and the gateway's name.
std::string payment_method_label(std::string_view gateway);

}  // namespace kv::billing
