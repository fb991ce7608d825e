// Every text the system sends to clients by WhatsApp: reminders, payment
// requests, expulsion, welcome, renewal, reactivation, changed credentials,
// invite links, and the bank-transfer block several of them embed. The
// builders are pure functions of their arguments; the two bank functions read
// settings through the caller's session. No state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/money.h"
#include "store/session.h"

namespace kv::messaging {

// The access data shown to a client: the profile from the subscription, the
// rest from its service account. An empty field is not shown.
struct AccessFields {
  std::string profile_name{};
  std::string profile_pin{};
  std::string email{};
  std::string password{};
  std::string access_url{};
  std::string access_token{};
};

// A labelled line of the bank-transfer block and the setting it shows.
struct BankField {
  std::string_view setting_key;
  std::string_view label;
};

// The labelled bank settings, in the order the block shows them.
inline constexpr std::array<BankField, 6> BANK_FIELDS{{
    {"payment.bank_holder", "👤 Titular"},
    {"payment.bank_document", "🪪 RUT/Documento"},
    {"payment.bank_name", "🏦 Banco"},
    {"payment.bank_account_type", "📂 Tipo de cuenta"},
    {"payment.bank_account_number", "🔢 N° de cuenta"},
    {"payment.bank_email", "📧 Email/Alias"},
}};
// Free text shown unlabelled after the labelled lines.
inline constexpr std::string_view BANK_EXTRA_KEY = "payment.bank_extra";

// One line per non-empty access field (URL, token, e-mail, password, profile,
// PIN), joined by line feeds; "" when all are empty.
std::string access_block(const AccessFields& access);

// "$15.000 CLP" for a whole amount, "$1,234.50 USD" otherwise; without a
// currency no trailing blank. A value that is not a finite number is given
// back as its text form, with no currency.
std::string fmt_amount(double amount, std::string_view currency = DEFAULT_CURRENCY);
// The same for an amount held as text: a text that does not read as a number
// comes back unchanged.
std::string fmt_amount(std::string_view amount, std::string_view currency = DEFAULT_CURRENCY);

// The payment section: the Mercado Pago link and/or the bank block, as lines;
// empty when both are empty.
std::vector<std::string> payment_lines(std::string_view payment_link, std::string_view bank_block);

// Expiry reminder (days_until > 0), due-today (0) or overdue (< 0) notice.
std::string reminder_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                         const AccessFields& access = {}, int64_t days_until = 1,
                         std::string_view payment_link = "", std::string_view bank_block = "");

// Request to pay; the amount line only when amount > 0, the date line only
// when end_date is given.
std::string payment_request_msg(std::string_view client_name, std::string_view service_name,
                                double amount = 0, std::string_view currency = DEFAULT_CURRENCY,
                                std::optional<Date> end_date = std::nullopt,
                                std::string_view payment_link = "",
                                std::string_view bank_block = "");

std::string expelled_msg(std::string_view client_name, std::string_view service_name);

// Access delivery, renewal and reinstatement; end_date is the date the access
// lasts until.
std::string welcome_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                        const AccessFields& access = {});
std::string renewal_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                        const AccessFields& access = {});
std::string reactivation_msg(std::string_view client_name, std::string_view service_name,
                             Date end_date, const AccessFields& access = {});

// New login of a shared account; the e-mail, profile and PIN lines only when
// non-empty, the password line always.
std::string credentials_msg(std::string_view client_name, std::string_view service_name,
                            std::string_view alias, std::string_view email,
                            std::string_view password, std::string_view profile_name = "",
                            std::string_view profile_pin = "");

// A family-plan invite link.
std::string invite_link_msg(std::string_view client_name, std::string_view service_name,
                            std::string_view invite_link);

// The configured bank details, one "label: *value*" line per non-blank
// setting, then the extra text; "" when nothing is configured.
std::string bank_transfer_block(store::Session& db);
// True when at least one labelled bank setting is non-blank (the extra text
// alone does not count).
bool has_bank_details(store::Session& db);

}  // namespace kv::messaging
