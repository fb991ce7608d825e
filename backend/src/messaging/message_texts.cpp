/*
 * Turns client, service, date, amount and access values into finished Spanish WhatsApp texts and
 * returns them as strings. The longer builders push lines into a Lines object in reading order and
 * finish with join(); welcome, renewal and reactivation differ only in wording and heading, so
 * they share access_message. access_block and payment_lines build optional sections that may come
 * back empty, and their users test for that before adding the empty line in front. Only the bank
 * functions touch a session, to read settings; reminders and payment requests take the bank block
 * as a ready string.
 */
#include "messaging/message_texts.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "store/settings.h"

// Implementation notes
//
// A message is built as a list of lines and joined with single line feeds, so
// an empty line in a message is an empty element and no message ends with a
// line feed. Every optional part is added only when non-empty, which is what
// keeps the empty lines between parts exact. Values are inserted unchanged;
// the asterisks around them are WhatsApp's bold markers. Emoji are single code
// points written literally in this UTF-8 source, with no variation selectors.
//
// Amounts have two forms: a whole amount in the Chilean style (15.000), any
// other with two decimals in the English style (1,234.50), rounded on the
// exact binary value as fmt does. A non-finite amount has no sensible money
// form and is given back as its text, like an amount that is not a number.

namespace kv::messaging {

namespace {

// Each adding call returns the object itself, so a builder can chain a message as one expression.
// The order of calls is the order of the text. Nothing is dropped here: adding "" shows up as an
// empty line, so callers must skip an empty optional part themselves.
class Lines {
 public:
  Lines& add(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }
  Lines& blank() { return add(""); }
  Lines& add_all(const std::vector<std::string>& lines) {
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    return *this;
  }
  // Adds the (possibly multi-line) text as it is.
  Lines& add_block(std::string_view text) { return add(std::string(text)); }

  // The separator goes before each element except the first, so "a", "", "b" gives a, an empty
  // line and b. With no elements the result is "", which is how access_block and
  // bank_transfer_block report that they have nothing to show.
  std::string join() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  // An element may hold line feeds of its own, as an access or bank block does; join() treats it
  // as one unit.
  std::vector<std::string> lines_;
};

// Inserts sep every three digits from the right of a run of digits.
std::string group_thousands(std::string_view digits, char sep) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator is due when the digits still to be written are a multiple of three: in "15000"
    // that is at i = 2, with three left, giving 15.000. The test on i keeps "150000" from starting
    // with a separator.
    if (i && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

// Whether the access data gets a title line; welcome_msg goes without one.
enum class Heading { Shown, Omitted };

// An empty line and the access block, with or without its heading; nothing
// when there is no access data.
void add_access_section(Lines& lines, const AccessFields& access, Heading heading) {
  const std::string block = access_block(access);
  // Must come before the empty line is added. The caller adds its own empty line after this
  // section, so a message without access data would otherwise show several in a row.
  if (block.empty()) return;
  lines.blank();
  if (heading == Heading::Shown) lines.add("📋 Tus datos de acceso:");
  lines.add_block(block);
}

// The shape of the messages that grant access: a greeting, a headline, the
// access section, until when it lasts and a closing line, each part
// separated by an empty line.
struct AccessMessage {
  std::string greeting;
  std::string headline;
  Heading heading = Heading::Shown;
  std::string until;
  // A view, so the text must outlive the call to access_message; the three callers pass string
  // literals, which do.
  std::string_view closing;
};

// The section helper brings its own leading empty line, so greeting, headline, date and closing
// stay one empty line apart with or without access data.
std::string access_message(const AccessMessage& m, const AccessFields& access) {
  Lines lines;
  lines.add(m.greeting).blank().add(m.headline);
  add_access_section(lines, access, m.heading);
  lines.blank().add(m.until).blank().add_block(m.closing);
  return lines.join();
}

std::string bank_setting(store::Session& db, std::string_view key) {
  // Trimming makes a setting of blanks alone equal to an empty one. Both bank functions read
  // through here, so they agree on which fields are filled in.
  return trim(store::setting_get(db, key, ""));
}

}  // namespace

std::string access_block(const AccessFields& a) {
  Lines lines;
  if (!a.access_url.empty()) lines.add(fmt::format("🌐 Panel de acceso: {}", a.access_url));
  if (!a.access_token.empty()) lines.add(fmt::format("🔐 Tu token: *{}*", a.access_token));
  if (!a.email.empty()) lines.add(fmt::format("📧 Correo: *{}*", a.email));
  if (!a.password.empty()) lines.add(fmt::format("🔑 Contraseña: *{}*", a.password));
  if (!a.profile_name.empty()) lines.add(fmt::format("👤 Perfil: *{}*", a.profile_name));
  if (!a.profile_pin.empty()) lines.add(fmt::format("🔢 PIN del perfil: *{}*", a.profile_pin));
  return lines.join();
}

std::string fmt_amount(double amount, std::string_view currency) {
  if (!std::isfinite(amount)) return fmt::format("{}", amount);
  // The sign is split off so that grouping sees digits alone, then goes back after the dollar
  // sign: -15000 gives "$-15.000 CLP". Negative zero does not compare below zero and prints as 0.
  const std::string_view sign = amount < 0 ? "-" : "";
  const double magnitude = std::fabs(amount);
  std::string number;
  // The style follows the value, not the currency: 15000 in USD gives "$15.000 USD". The choice is
  // made before rounding, so 999.999 takes the other branch and gives "1,000.00".
  if (magnitude == std::trunc(magnitude)) {
    // Fixed notation writes a large amount with all its digits; an exponent would spoil the
    // grouping.
    number = group_thousands(fmt::format("{:.0f}", magnitude), '.');
  } else {
    const std::string fixed = fmt::format("{:.2f}", magnitude);
    const size_t point = fixed.find('.');
    // Only the part before the point is grouped: 1234.5 is first written "1234.50", then split
    // into "1234" and ".50", giving "1,234.50".
    number = group_thousands(std::string_view(fixed).substr(0, point), ',') + fixed.substr(point);
  }
  // An empty currency leaves a blank at the end of the format, which the trim removes.
  return trim(fmt::format("${}{} {}", sign, number, currency));
}

std::string fmt_amount(std::string_view amount, std::string_view currency) {
  const std::string text = trim(amount);
  std::string_view number = text;
  // std::from_chars accepts a leading minus but not a plus, so without this "+500" would come back
  // unformatted.
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be consumed: "1,234" stops at the comma and "12 USD" at the blank, so both
  // are given back. "inf" and "nan" do parse, hence the finite check. What is returned is the
  // argument itself, not the trimmed copy, so its outer blanks stay.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      !std::isfinite(value))
    return std::string(amount);
  return fmt_amount(value, currency);
}

std::vector<std::string> payment_lines(std::string_view payment_link, std::string_view bank_block) {
  std::vector<std::string> lines;
  if (!payment_link.empty()) {
    lines.emplace_back("💳 Pagá de forma segura con Mercado Pago:");
    lines.emplace_back(payment_link);
  }
  if (!bank_block.empty()) {
    // Needed only when the link comes first. A bank section on its own must start with its title,
    // because the callers already put an empty line in front of the whole.
    if (!lines.empty()) lines.emplace_back("");
    lines.emplace_back("🏦 O por transferencia bancaria a estos datos:");
    lines.emplace_back(bank_block);
  }
  return lines;
}

// days_until alone selects the wording and is not checked against end_date, so the caller must
// pass a matching pair. Each branch sets the opening and the call to action; the layout below is
// common to all.
std::string reminder_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                         const AccessFields& access, int64_t days_until,
                         std::string_view payment_link, std::string_view bank_block) {
  const std::string fecha_str = format_date_dmy(end_date);
  std::string intro;
  // Refers only to the string literals assigned below, so it stays valid until it is copied into
  // the lines.
  std::string_view cta;
  if (days_until < 0) {
    // Negated as unsigned, where wrap-around is well defined: -3 gives 3, and even the lowest
    // int64_t, which has no positive counterpart, gives its true magnitude.
    const uint64_t days_overdue = 0 - static_cast<uint64_t>(days_until);
    intro = fmt::format(
        "Hola {} 👋, esperamos que estés muy bien. Notamos que todavía no registramos el pago "
        "de tu suscripción de *{}*, que venció el *{}* (hace {} día[s]).",
        client_name, service_name, fecha_str, days_overdue);
    cta =
        "Te pedimos amablemente regularizar el pago para conservar tu acceso. Si en los "
        "próximos días no logramos recibir el pago, lamentablemente deberemos dar de baja tu "
        "suscripción. Si ya realizaste el pago, por favor avísanos para confirmarlo.";
  } else if (days_until == 0) {
    intro = fmt::format(
        "Hola {} 👋, te recordamos cordialmente que tu suscripción de *{}* vence *hoy ({})*.",
        client_name, service_name, fecha_str);
    cta = "Para no perder el acceso, te agradeceríamos realizar el pago durante el día de hoy.";
  } else if (days_until == 1) {
    intro = fmt::format("Hola {} 👋, te recordamos que tu suscripción de *{}* vence *mañana ({})*.",
                        client_name, service_name, fecha_str);
    cta = "Por favor realiza tu pago para seguir disfrutando del servicio sin interrupciones.";
  } else {
    intro = fmt::format(
        "Hola {} 👋, te recordamos con tiempo que tu suscripción de *{}* vence en *{} días* "
        "({}).",
        client_name, service_name, days_until, fecha_str);
    cta = "Te avisamos con anticipación para que puedas coordinar el pago con tranquilidad.";
  }

  Lines lines;
  lines.add(std::move(intro));
  add_access_section(lines, access, Heading::Shown);
  lines.blank().add_block(cta);
  const auto payment = payment_lines(payment_link, bank_block);
  // The empty line belongs to the section, so it is added only together with it; otherwise two
  // would stand before the thanks.
  if (!payment.empty()) lines.blank().add_all(payment);
  lines.blank().add("¡Gracias por tu preferencia! 🙏");
  return lines.join();
}

std::string payment_request_msg(std::string_view client_name, std::string_view service_name,
                                double amount, std::string_view currency,
                                std::optional<Date> end_date, std::string_view payment_link,
                                std::string_view bank_block) {
  Lines lines;
  lines.add(fmt::format("Hola {}, ¿cómo estás? 👋", client_name))
      .blank()
      .add(fmt::format("Te escribimos para coordinar el pago de tu suscripción de *{}*.",
                       service_name));
  // False for zero, negative and NaN amounts, so the default of 0 means no amount line. This line
  // and the date line follow the sentence above directly, with no empty line between.
  if (amount > 0) lines.add(fmt::format("💵 Monto: *{}*", fmt_amount(amount, currency)));
  if (end_date) lines.add(fmt::format("📅 Vigencia hasta: *{}*", format_date_dmy(*end_date)));
  const auto payment = payment_lines(payment_link, bank_block);
  if (!payment.empty()) lines.blank().add_all(payment);
  lines.blank().add(
      "Una vez realizado el pago, avísanos para confirmarlo. ¡Muchas gracias por tu "
      "preferencia! 🙏");
  return lines.join();
}

// One paragraph with no optional part, so it is formatted directly, without Lines.
std::string expelled_msg(std::string_view client_name, std::string_view service_name) {
  return fmt::format(
      "Hola {} 👋, lamentamos informarte que, al no registrar el pago a tiempo, tu suscripción "
      "de *{}* fue dada de baja del servicio. Si deseas retomarla, escríbenos y con gusto "
      "reactivamos tu acceso. ¡Gracias! 🙏",
      client_name, service_name);
}

std::string welcome_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                        const AccessFields& access) {
  return access_message(
      {.greeting = fmt::format("¡Hola {}! 🎉", client_name),
       .headline = fmt::format("Tu acceso a *{}* está listo.", service_name),
       .heading = Heading::Omitted,
       .until = fmt::format("📅 Válido hasta: *{}*", format_date_dmy(end_date)),
       .closing = "¡Bienvenido/a! Cualquier consulta estamos aquí para ayudarte. 🙏"},
      access);
}

std::string renewal_msg(std::string_view client_name, std::string_view service_name, Date end_date,
                        const AccessFields& access) {
  return access_message({.greeting = fmt::format("¡Hola {}! ✅", client_name),
                         .headline = fmt::format(
                             "Tu suscripción de *{}* ha sido renovada exitosamente.", service_name),
                         .heading = Heading::Shown,
                         .until = fmt::format("📅 Válido hasta: *{}*", format_date_dmy(end_date)),
                         .closing = "¡Gracias por confiar en nosotros! 🙏"},
                        access);
}

std::string reactivation_msg(std::string_view client_name, std::string_view service_name,
                             Date end_date, const AccessFields& access) {
  return access_message(
      {.greeting = fmt::format("¡Hola {}! 🎉", client_name),
       .headline =
           fmt::format("Tu suscripción de *{}* ha sido *reactivada exitosamente*.", service_name),
       .heading = Heading::Shown,
       .until =
           fmt::format("📅 Tu acceso está disponible hasta el *{}*.", format_date_dmy(end_date)),
       .closing = "¡Bienvenido/a de vuelta! 🙏"},
      access);
}

std::string credentials_msg(std::string_view client_name, std::string_view service_name,
                            std::string_view alias, std::string_view email,
                            std::string_view password, std::string_view profile_name,
                            std::string_view profile_pin) {
  Lines lines;
  lines.add(fmt::format("Hola {} 👋,", client_name))
      .blank()
      .add(fmt::format("Las credenciales de tu cuenta *{}* ({}) han sido actualizadas.",
                       service_name, alias))
      .blank();
  if (!email.empty()) lines.add(fmt::format("📧 Usuario/Email: *{}*", email));
  // Added without a test, so this section has at least one line and the empty lines around it can
  // be unconditional, unlike in add_access_section.
  lines.add(fmt::format("🔑 Nueva contraseña: *{}*", password));
  if (!profile_name.empty()) lines.add(fmt::format("👤 Tu perfil: *{}*", profile_name));
  if (!profile_pin.empty()) lines.add(fmt::format("🔢 PIN de tu perfil: *{}*", profile_pin));
  lines.blank()
      .add("Por favor actualiza tu contraseña en la app/web y vuelve a iniciar sesión.")
      .add("¡Gracias por confiar en nosotros! 🙏");
  return lines.join();
}

std::string invite_link_msg(std::string_view client_name, std::string_view service_name,
                            std::string_view invite_link) {
  Lines lines;
  lines.add(fmt::format("¡Hola {}! 🎉", client_name))
      .blank()
      .add(fmt::format("Tu acceso a *{}* está listo.", service_name))
      .blank()
      .add("Usa este enlace para unirte al plan familiar:")
      .add_block(invite_link)
      .blank()
      .add("📌 Ábrelo desde tu celular con la app instalada.")
      .add("¡Bienvenido y cualquier duda estamos para ayudarte! 😊");
  return lines.join();
}

std::string bank_transfer_block(store::Session& db) {
  Lines lines;
  for (const BankField& field : BANK_FIELDS) {
    const std::string value = bank_setting(db, field.setting_key);
    if (!value.empty()) lines.add(fmt::format("{}: *{}*", field.label, value));
  }
  const std::string extra = bank_setting(db, BANK_EXTRA_KEY);
  // The extra text may span several lines and goes in as one unit. Alone it still makes the block
  // non-empty, although has_bank_details then returns false.
  if (!extra.empty()) lines.add_block(extra);
  return lines.join();
}

// Stops at the first field with a value, so the remaining settings are not read.
bool has_bank_details(store::Session& db) {
  for (const BankField& field : BANK_FIELDS)
    if (!bank_setting(db, field.setting_key).empty()) return true;
  return false;
}

}  // namespace kv::messaging
