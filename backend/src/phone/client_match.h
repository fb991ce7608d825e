// Matching client rows against what the operator types in a list's filter:
// the name without regard to accents or case (through the client's stored
// name key), the e-mail, or a phone number in any form people type it. Gives
// SQL for the caller's statement; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::phone {

// A condition and the texts it binds, in order.
struct TextMatch {
  std::string sql;
  std::vector<std::string> args;
};

// The condition under which the client row of table alias `client` matches
// `text` (see phone_search_digits for numbers); `also` holds more conditions
// that may match instead, each with one "?" that binds the folded text
// (see folded_column_match). nullopt for a text that is only blanks.
std::optional<TextMatch> client_text_match(std::string_view client, std::string_view text,
                                           const std::vector<std::string>& also = {});

// The same for a row that names its client by `client_id` (an SQL
// expression): the matching clients are found once, not per row, which
// serves long tables (subscriptions, payments) with few clients each.
std::optional<TextMatch> client_id_match(std::string_view client_id, std::string_view text,
                                         const std::vector<std::string>& also = {});

// A condition with one "?": the column, folded as fold_for_match does
// (the connection's kv_fold), holds the bound text.
std::string folded_column_match(const std::string& column);

// A condition with one "?": the service that `service_id` (an SQL
// expression) names has a name whose folded form holds the bound text. The
// catalogue is small: its names are folded once per statement, not per row.
std::string service_name_match(const std::string& service_id);

// The digits of a stored number column, as an SQL expression: the marks
// people type between digits (blanks, "+", "-", parentheses, dots, slashes)
// taken out, NULL as "".
std::string number_digits_sql(const std::string& column);

}  // namespace kv::phone
