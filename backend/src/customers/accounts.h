// Service accounts: creating, changing and deleting them, the capacity rule
// applied whenever a subscription becomes or stays active on an account, the
// monthly equivalent of an account's per-cycle cost, the batched loading of
// accounts with their service and active seats, and the figures of a loaded
// account. Functions work in the caller's session, which the caller commits,
// refuse with HttpError before their first write and keep no state; a
// session belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "customers/record_fields.h"
#include "http/list_query.h"
#include "store/schema.h"
#include "store/session.h"

namespace kv::customers {

// The access models an account may have, in the order their message lists them.
inline constexpr std::array<std::string_view, 3> ACCOUNT_MODELS = {"perfiles", "credenciales",
                                                                   "enlace"};

struct CostCycle {
  std::string_view name;
  int months;
};
// The billing cycles of an account's cost with their months, sorted by name
// (the order their message lists them).
inline constexpr std::array<CostCycle, 4> COST_CYCLE_MONTHS = {
    {{"annual", 12}, {"monthly", 1}, {"quarterly", 3}, {"semiannual", 6}}};

// What a service row without icon or colour, or an account without service,
// shows.
using store::DEFAULT_SERVICE_COLOR;
using store::DEFAULT_SERVICE_ICON;
inline constexpr int64_t DEFAULT_MAX_SLOTS = 4;
inline constexpr std::string_view DEFAULT_ACCOUNT_MODEL = "perfiles";
inline constexpr std::string_view DEFAULT_COST_CYCLE = "monthly";

// The fields of a created or changed account, as checked by its routes.
struct AccountInput {
  int64_t service_id = 0;
  std::string alias, account_email, account_password, access_url, access_token;
  int64_t max_slots = DEFAULT_MAX_SLOTS;
  std::string model;
  double monthly_cost = 0;
  std::string cost_cycle;
  std::optional<Date> renewal_date;
  std::string notes;
};

// A field of an account (see record_fields.h): the body schema, INSERT and
// UPDATE, the list's SELECT of the account's own columns, its row reader and
// the account's members in the list's answer are made from the table of
// them, in its order.
using AccountField = RecordField<AccountInput>;
// Every field of an account as a body gives it (built once, read-only).
std::span<const AccountField> account_fields();
// The columns of service_accounts beside account_fields(): the id, the
// creation time, and the invite link that the access routes keep.
inline constexpr std::string_view ACCOUNT_OWN_COLUMNS[] = {"id", "invite_link", "created_at"};

// Stores a new account (credentials encrypted, no invite link) and gives its
// id. 404 "Servicio no encontrado" for an unknown service.
int64_t create_account(store::Session& db, const AccountInput& in);

// Replaces the account's fields. 404 for an unknown account or service, 400
// when max_slots falls below the account's active subscriptions.
void change_account(store::Session& db, int64_t account_id, const AccountInput& in);

// Deletes the account with its invite links and detaches the subscriptions
// and notifications that name it, all or nothing. 404 for an unknown account,
// 400 while it has active subscriptions.
void remove_account(store::Session& db, int64_t account_id);

// The amount per cycle divided by the cycle's months. A null amount counts as
// 0; a null or empty cycle counts as "monthly"; an unknown cycle divides by 1.
// Unrounded.
double monthly_equivalent_cost(std::optional<double> monthly_cost,
                               std::optional<std::string_view> cost_cycle);

// Number of subscriptions on the account whose status is "active", leaving
// out `exclude_subscription_id` when given. No account (nullopt or 0) gives 0.
int64_t account_active_slots(store::Session& db, std::optional<int64_t> account_id,
                             std::optional<int64_t> exclude_subscription_id = std::nullopt);

// Returns when the account can take one more active subscription; does
// nothing without an account (nullopt or 0). Throws HttpError 404 "Cuenta no
// encontrada" for an unknown account and 400 "La cuenta '{alias}' ya alcanzó
// su máximo de {max_slots} slots" when the active count (without the excluded
// subscription) already reaches max_slots. Callers pass the subscription being
// placed as the excluded one, so that it never counts against itself.
void ensure_account_capacity(store::Session& db, std::optional<int64_t> account_id,
                             std::optional<int64_t> exclude_subscription_id = std::nullopt);

// One active subscription on a loaded account, with its client.
struct AccountSeat {
  int64_t subscription_id = 0;
  std::string client_name, client_whatsapp, client_telegram;
  std::string profile_name, profile_pin;
  std::optional<double> price;
  std::string end_date;     // as stored
  std::optional<Date> end;  // parsed; nullopt when the stored text is no date
  std::string status;
};

// An account as the lists load it: its fields as account_fields() reads them
// (what older data holds as NULL or empty reads as the field's stored
// default: the slots as 4, the model as "perfiles", the cycle as "monthly";
// a NULL cost as 0), with its service (empty name and the default icon and
// colour when it has none), its invite-link counts and its active
// subscriptions.
struct LoadedAccount : AccountInput {
  int64_t id = 0;
  // The service as the account names it; none when older data holds none
  // (service_id then reads 0).
  std::optional<int64_t> service_ref;
  std::string service_name, service_icon, service_color;
  std::string created_at;  // as stored
  int64_t invite_links_available = 0, invite_links_used = 0;
  std::vector<AccountSeat> active_seats;
};

enum class AccountScope { All, WithRenewalDate };
enum class AccountCredentials { Omit, Decrypt };

struct AccountSelection {
  // All: ordered by alias (byte-wise); WithRenewalDate: only accounts with a
  // renewal date, ordered by that date. Ties go by id.
  AccountScope scope = AccountScope::All;
  // With WithRenewalDate: only dates on or before this day.
  std::optional<Date> renewal_until;
  // Decrypt fills account_password and access_token; Omit leaves them "".
  AccountCredentials credentials = AccountCredentials::Omit;
  // Only these accounts, as a JSON array of ids (with All); none: every one.
  std::optional<std::string> ids_json;
};

// The selected accounts with everything the renewal rows and the account
// list need, in a fixed number of queries whatever the number of accounts.
std::vector<LoadedAccount> load_accounts(store::Session& db, const AccountSelection& selection);

inline constexpr std::string_view ACCOUNT_SORT_COLUMNS[] = {"alias", "service_name", "renewal_date",
                                                            "created_at"};

// One page of the account list: the accounts whose alias, e-mail or service
// name holds `q` (ASCII case folded), in `sort` order (by default the
// alias), loaded as load_accounts does with the credentials decrypted.
struct AccountListQuery {
  std::optional<std::string> q;
  std::optional<http::SortRequest> sort;
  http::PageRequest page;
};
struct AccountPage {
  int64_t total = 0;  // accounts that match, page aside
  std::vector<LoadedAccount> rows;
};
AccountPage load_account_page(store::Session& db, const AccountListQuery& query);

// The figures of a loaded account, each rounded to 2 decimals: the monthly
// equivalent of its cost, the sum of its active seats' prices (NULL as 0),
// and the difference of those two rounded figures, rounded again.
struct AccountFigures {
  double monthly_cost = 0, monthly_revenue = 0, margin = 0;
  int64_t used_slots = 0;
};
AccountFigures account_figures(const LoadedAccount& account);

// Whole days from `today` to `day`.
int64_t days_between(Date today, Date day);

}  // namespace kv::customers
