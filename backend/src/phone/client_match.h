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
// `text` (see phone_search_digits for numbers); `also` names more text
// columns that may match instead (ASCII case folded). nullopt for a text
// that is only blanks.
std::optional<TextMatch> client_text_match(std::string_view client, std::string_view text,
                                           const std::vector<std::string>& also = {});

// The digits of a stored number column, as an SQL expression: the marks
// people type between digits (blanks, "+", "-", parentheses, dots, slashes)
// taken out, NULL as "".
std::string number_digits_sql(const std::string& column);

}  // namespace kv::phone
