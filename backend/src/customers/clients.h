// Clients: the list with each client's subscription counters, one client with
// its subscriptions, and the creation, change and soft deletion of clients
// with the WhatsApp check and the duplicate rules on the way in. Functions
// work in the caller's session, never commit it, refuse with HttpError and
// keep no state; a session belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "customers/record_fields.h"
#include "http/list_query.h"
#include "phone/client_match.h"
#include "store/session.h"

namespace kv::customers {

// The fields of a created or changed client, as the caller checked them
// (trimmed, phone_country cleaned).
struct ClientFields {
  std::string name, phone, email, whatsapp, phone_country, telegram, notes;
};

// A field of a client (see record_fields.h). The SELECT list, the row
// reader, INSERT and UPDATE, the body schema and the answers are all made
// from the table of them, in its order.
using ClientField = RecordField<ClientFields>;

// Every field of a client, in answer order (built once, read-only).
std::span<const ClientField> client_fields();

// The columns of clients the store keeps itself, beside client_fields(): the
// id, the soft-delete flag, the creation time and the key of the Spanish name
// order.
inline constexpr std::string_view CLIENT_OWN_COLUMNS[] = {"id", "active", "created_at", "name_key"};

// A client as stored; phone_country is the default region when none is
// stored, created_at the stored timestamp.
struct Client : ClientFields {
  int64_t id = 0;
  std::string created_at;
};

// A client of the list with the counts of its subscriptions: active ones,
// expelled ones, active ones ending within three days from today, and all.
struct ClientSummary {
  Client client;
  int64_t active_subscriptions = 0;
  int64_t expelled_subscriptions = 0;
  int64_t expiring_soon = 0;
  int64_t total_subscriptions = 0;
};

// A subscription of one client, with its service and account. The icon and
// colour are the defaults when the service has none (or is gone); dates are
// stored texts; days_left counts from today, for active subscriptions with a
// readable end date only.
struct ClientSubscription {
  int64_t id = 0;
  std::optional<int64_t> service_id;
  std::string service_name, service_icon, service_color;
  std::optional<int64_t> account_id;
  std::optional<std::string> account_alias;
  std::string profile_name, profile_pin, start_date, end_date;
  std::optional<double> price;
  std::string status;
  std::optional<int64_t> days_left;
};

struct ClientDetail {
  Client client;
  std::vector<ClientSubscription> subscriptions;  // by id
};

// Hands `visit` the active clients whose name contains `search` (SQL LIKE),
// ordered by name then WhatsApp, with their counters as of `today`, one by
// one as they are read: the list, the largest answer, is never held whole.
void list_clients(store::Session& db, const std::string& search, Date today,
                  const std::function<void(const ClientSummary&)>& visit);
inline constexpr std::string_view CLIENT_SORT_COLUMNS[] = {"name", "created_at"};

// The list as a page: `search` as in list_clients, `q` through
// client_text_match, in `sort` order (names in Spanish order; by default
// name then WhatsApp, byte-wise, as list_clients).
struct ClientListQuery {
  std::string search;
  std::optional<std::string> q;
  std::optional<http::SortRequest> sort;
  http::PageRequest page;
};
// Hands `visit` the clients of the page; gives how many match, page aside.
int64_t list_clients_page(store::Session& db, const ClientListQuery& query, Date today,
                          const std::function<void(const ClientSummary&)>& visit);
// A typed number as the program will read it: its E.164 digits (empty when
// it cannot be used), whether libphonenumber holds it for a valid number,
// and the active clients other than `exclude_id` whose WhatsApp or phone
// number reads as the same digits (with each one's own region), by id.
struct PhoneUse {
  int64_t id = 0;
  std::string name;
};
struct PhoneCheck {
  bool valid = false;
  std::string e164;
  std::vector<PhoneUse> used_by;
};
PhoneCheck check_phone(store::Session& db, std::string_view phone, std::string_view country,
                       std::optional<int64_t> exclude_id);

// One client, active or not, with its subscriptions; 404 when it does not exist.
ClientDetail client_detail(store::Session& db, int64_t client_id, Date today);
// Adds an active client and gives its id; 400 for an unusable WhatsApp
// number, 409 for an active client of the same name and WhatsApp.
int64_t create_client(store::Session& db, const ClientFields& fields);
// Replaces the fields (active and created_at stay); 404, 400 and 409
// as for creation, the client itself not counting as a duplicate.
void change_client(store::Session& db, int64_t client_id, const ClientFields& fields);
// Soft delete: the client leaves the list and its active subscriptions are
// cancelled; 404 when it does not exist.
void delete_client(store::Session& db, int64_t client_id);

}  // namespace kv::customers
