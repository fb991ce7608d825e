// The kinds of message the system queues (NotificationLog.type): for each
// one its stored name, how the interface reads it, whether the store keeps
// only one per subscription and day (the unique index
// ux_notification_logs_daily), and the builder of its text. Every writer
// names its kind from here. Constant data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/message_texts.h"

namespace kv::messaging {

// Whether the store refuses a second row of one subscription and kind on
// one day. The writers of the other kinds find the day's row themselves.
enum class DayLimit { None, OnePerDay };

struct MessageKind {
  // The stored type; for a numbered kind the text before its number: such a
  // kind is stored as name + n + "d" ("reminder_3d").
  std::string_view name;
  DayLimit day_limit = DayLimit::None;
  // How the interface reads a fixed kind.
  std::string_view label{};
  // How the interface reads a numbered kind, given its number as stored;
  // nullptr for a fixed kind.
  std::string (*numbered_label)(std::string_view number) = nullptr;

  bool numbered() const { return numbered_label != nullptr; }
  bool once_per_day() const { return day_limit == DayLimit::OnePerDay; }
  // The stored type of a numbered kind for n.
  std::string type(int64_t n) const;
};

// A kind with the builder of its text.
template <typename Builder>
struct MessageKindOf : MessageKind {
  Builder* text;
};

std::string reminder_label(std::string_view number);
std::string overdue_label(std::string_view number);

namespace kind {

// Expiry reminders, n days before the end date (daily check).
inline constexpr MessageKindOf<decltype(reminder_msg)> REMINDER{
    {"reminder_", DayLimit::OnePerDay, {}, reminder_label}, reminder_msg};
// Late-payment reminders, n days after it (daily check).
inline constexpr MessageKindOf<decltype(reminder_msg)> OVERDUE{
    {"overdue_", DayLimit::OnePerDay, {}, overdue_label}, reminder_msg};
inline constexpr MessageKindOf<decltype(expelled_msg)> EXPELLED{
    {"expelled", DayLimit::None, "Aviso de expulsión"}, expelled_msg};
inline constexpr MessageKindOf<decltype(renewal_msg)> RENEWAL{
    {"renewal", DayLimit::None, "Renovación"}, renewal_msg};
inline constexpr MessageKindOf<decltype(reactivation_msg)> REACTIVATION{
    {"reactivation", DayLimit::None, "Reintegro"}, reactivation_msg};
inline constexpr MessageKindOf<decltype(credentials_msg)> CREDENTIALS_UPDATE{
    {"credentials_update", DayLimit::None, "Cambio de contraseña"}, credentials_msg};
inline constexpr MessageKindOf<decltype(invite_link_msg)> INVITE_LINK{
    {"invite_link", DayLimit::None, "Enlace de invitación"}, invite_link_msg};
inline constexpr MessageKindOf<decltype(payment_request_msg)> PAYMENT_REQUEST_MP{
    {"payment_request_mp", DayLimit::None, "Pedido de pago (Mercado Pago)"}, payment_request_msg};
inline constexpr MessageKindOf<decltype(payment_request_msg)> PAYMENT_REQUEST_TRANSFER{
    {"payment_request_transfer", DayLimit::None, "Pedido de pago (transferencia)"},
    payment_request_msg};
inline constexpr MessageKindOf<decltype(welcome_msg)> WELCOME{
    {"welcome", DayLimit::None, "Datos de acceso"}, welcome_msg};

}  // namespace kind

// Every kind, in the order the interface lists its labels.
inline constexpr std::array<const MessageKind*, 10> MESSAGE_KINDS{&kind::REMINDER,
                                                                  &kind::OVERDUE,
                                                                  &kind::EXPELLED,
                                                                  &kind::RENEWAL,
                                                                  &kind::REACTIVATION,
                                                                  &kind::CREDENTIALS_UPDATE,
                                                                  &kind::INVITE_LINK,
                                                                  &kind::PAYMENT_REQUEST_MP,
                                                                  &kind::PAYMENT_REQUEST_TRANSFER,
                                                                  &kind::WELCOME};

// The kind of a stored type, or nullptr for a type no kind makes. A numbered
// kind's type has a whole number, with an optional minus, before its "d".
const MessageKind* kind_of(std::string_view type);

// How the interface reads a stored type: its kind's label, or the type
// itself when no kind makes it.
std::string type_label(std::string_view type);

}  // namespace kv::messaging
