// Implementation notes.
// The labels read as the interface has always shown them: a reminder's
// number is read as a number (0 "hoy", 1 "mañana"), an overdue notice shows
// its number as stored.

#include "messaging/message_kinds.h"

#include <fmt/format.h>

#include <cstdlib>

namespace kv::messaging {

namespace {

// The number of a numbered kind's type ("reminder_3d" with "reminder_" gives
// "3"), or nullopt when the type is not of that kind.
std::optional<std::string_view> number_in(std::string_view type, std::string_view stem) {
  if (!type.starts_with(stem) || !type.ends_with('d')) return std::nullopt;
  std::string_view number = type.substr(stem.size(), type.size() - stem.size() - 1);
  std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return number;
}

}  // namespace

std::string MessageKind::type(int64_t n) const { return fmt::format("{}{}d", name, n); }

std::string reminder_label(std::string_view number) {
  const long long n = std::strtoll(std::string(number).c_str(), nullptr, 10);
  if (n == 0) return "Recordatorio: vence hoy";
  if (n == 1) return "Recordatorio: vence mañana";
  return fmt::format("Recordatorio: vence en {} días", n);
}

std::string overdue_label(std::string_view number) {
  return fmt::format("Atraso: venció hace {} {}", number, number == "1" ? "día" : "días");
}

const MessageKind* kind_of(std::string_view type) {
  for (const MessageKind* k : MESSAGE_KINDS) {
    if (k->numbered() ? number_in(type, k->name).has_value() : type == k->name) return k;
  }
  return nullptr;
}

std::string type_label(std::string_view type) {
  const MessageKind* k = kind_of(type);
  if (!k) return std::string(type);
  if (k->numbered()) return k->numbered_label(*number_in(type, k->name));
  return std::string(k->label);
}

}  // namespace kv::messaging
