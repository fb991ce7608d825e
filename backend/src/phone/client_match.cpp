#include "phone/client_match.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "phone/phone.h"

// Implementation notes.
// A name matches by its key (the store keeps it with the name) without the
// key's mark for "ñ", against the folded text: "angela" finds "Ángela",
// "nunez" finds "Núñez". A row written without its key (by something other
// than this program) is keyed on the fly by the connection's function. A
// number matches when its digits contain the national digits of the text,
// so a number typed with or without the country code, blanks or dashes
// finds one stored in any of those forms. Substring tests cannot use an
// index; they run over the rows the other conditions leave.

namespace kv::phone {

std::string number_digits_sql(const std::string& column) {
  std::string sql = "coalesce(" + column + ", '')";
  for (const char* mark : {" ", "+", "-", "(", ")", ".", "/"})
    sql = "replace(" + sql + ", '" + mark + "', '')";
  return sql;
}

std::string folded_column_match(const std::string& column) {
  return "instr(kv_fold(coalesce(" + column + ", '')), ?) > 0";
}

std::string service_name_match(const std::string& service_id) {
  return service_id + " IN (SELECT id FROM services WHERE instr(kv_fold(name), ?) > 0)";
}

std::optional<TextMatch> client_text_match(std::string_view client, std::string_view text,
                                           const std::vector<std::string>& also) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string c(client);
  const std::string folded = fold_for_match(trimmed);
  TextMatch m;
  m.sql = fmt::format(
      "(instr(replace(coalesce({0}.name_key, kv_spanish_key({0}.name)), char(127), ''), ?) > 0 "
      "OR instr(lower(coalesce({0}.email, '')), ?) > 0",
      c);
  m.args = {folded, folded};
  for (const std::string& condition : also) {
    m.sql += " OR " + condition;
    m.args.push_back(folded);
  }
  if (const std::string digits = phone_search_digits(trimmed); !digits.empty()) {
    m.sql += " OR instr(" + number_digits_sql(c + ".whatsapp") + ", ?) > 0 OR instr(" +
             number_digits_sql(c + ".phone") + ", ?) > 0";
    m.args.push_back(digits);
    m.args.push_back(digits);
  }
  m.sql += ")";
  return m;
}

std::optional<TextMatch> client_id_match(std::string_view client_id, std::string_view text,
                                         const std::vector<std::string>& also) {
  std::optional<TextMatch> inner = client_text_match("matched", text);
  if (!inner) return std::nullopt;
  TextMatch m;
  m.sql = fmt::format("({} IN (SELECT matched.id FROM clients matched WHERE {})", client_id,
                      inner->sql);
  m.args = std::move(inner->args);
  const std::string folded = fold_for_match(trim(text));
  for (const std::string& condition : also) {
    m.sql += " OR " + condition;
    m.args.push_back(folded);
  }
  m.sql += ")";
  return m;
}

}  // namespace kv::phone
