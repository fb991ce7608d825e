/*
 * Pins the texts sent to customers byte for byte, including blank lines and the parts left out
 * when data is missing. Most tests build a table of actual and expected texts from shared dates,
 * access data and bank text, and hand it to one comparing function. The small builders for access
 * data, amounts and payment lines are checked first, then the whole messages that show such parts.
 * The last group works through the store instead, because the bank block is made from saved
 * settings: it writes settings in one session and reads the block in another.
 */
#include "messaging/message_texts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store/schema.h"
#include "store/session.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace kv::messaging {
namespace {

// A built text next to the text it must be, byte for byte.
struct TextCase {
  // Printed when the comparison fails, since the texts of neighbouring cases can look much alike.
  const char* name;
  // Built while the table is being filled, so all the builders of a table have run before its
  // first comparison.
  std::string actual;
  std::string expected;
};

void expect_all(const std::vector<TextCase>& cases) {
  // EXPECT and not ASSERT, so one wrong text doesn't hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

const Date MARCH_15 = make_date(2025, 3, 15);
// A day and a month of one digit each, which show the zero padding: 05/01/2026.
const Date JAN_5 = make_date(2026, 1, 5);

// The fields are named in the order the struct declares them, as designated initializers require.
// The messages show them in another order, with the address and token first and the profile and
// PIN last, so the expected texts also prove that the builder sets the order.
const AccessFields ALL_ACCESS{.profile_name = "Perfil 2",
                              .profile_pin = "4321",
                              .email = "cuenta@ejemplo.cl",
                              .password = "s3creta",
                              .access_url = "https://panel.ejemplo.cl",
                              .access_token = "tok-99"};

// The access block that ALL_ACCESS gives, as the messages show it.
const std::string ALL_ACCESS_TEXT =
    "📋 Tus datos de acceso:\n"
    "🌐 Panel de acceso: https://panel.ejemplo.cl\n"
    "🔐 Tu token: *tok-99*\n"
    "📧 Correo: *cuenta@ejemplo.cl*\n"
    "🔑 Contraseña: *s3creta*\n"
    "👤 Perfil: *Perfil 2*\n"
    "🔢 PIN del perfil: *4321*\n";

// The block has one line per filled field, no heading and no line feed at the end, and with no
// fields it is empty. The heading and the closing line feed in ALL_ACCESS_TEXT therefore come from
// the messages. The PIN is text, so "0007" keeps its zeros.
TEST(MessageTexts, AccessBlock) {
  expect_all({
      {"nothing", access_block({}), ""},
      {"profile only", access_block({.profile_name = "Juan"}), "👤 Perfil: *Juan*"},
      {"pin only", access_block({.profile_pin = "0007"}), "🔢 PIN del perfil: *0007*"},
      {"login", access_block({.email = "a@b.cl", .password = "pw"}),
       "📧 Correo: *a@b.cl*\n"
       "🔑 Contraseña: *pw*"},
      {"all six, fixed order", access_block(ALL_ACCESS),
       "🌐 Panel de acceso: https://panel.ejemplo.cl\n"
       "🔐 Tu token: *tok-99*\n"
       "📧 Correo: *cuenta@ejemplo.cl*\n"
       "🔑 Contraseña: *s3creta*\n"
       "👤 Perfil: *Perfil 2*\n"
       "🔢 PIN del perfil: *4321*"},
  });
}

// The value decides the format, not the currency. A whole number gets dots between thousands and
// no decimals, so 1000.0 USD gives "$1.000 USD"; a fraction gets commas and two decimals, so
// 1234.5 gives "$1,234.50 USD". The double nearest to 2.675 lies just below it, hence 2.67. A
// minus sign goes after the dollar sign, and an empty currency leaves no trailing space.
TEST(MessageTexts, FmtAmount) {
  // Text is read as a number only if all of it is one, apart from blanks around it: " 1234.5 " is
  // formatted, while "12 lucas" comes back unchanged, without sign or currency. Empty text stays
  // empty, and a value that isn't finite gives just its name.
  expect_all({
      {"whole CLP", fmt_amount(15000, "CLP"), "$15.000 CLP"},
      {"default currency", fmt_amount(15000), "$15.000 CLP"},
      {"millions", fmt_amount(1234567, "CLP"), "$1.234.567 CLP"},
      {"below a thousand", fmt_amount(999, "CLP"), "$999 CLP"},
      {"zero", fmt_amount(0, "CLP"), "$0 CLP"},
      {"whole written as a fraction", fmt_amount(1000.0, "USD"), "$1.000 USD"},
      {"fraction", fmt_amount(1234.5, "USD"), "$1,234.50 USD"},
      {"small fraction", fmt_amount(9.99, "USD"), "$9.99 USD"},
      {"fraction millions", fmt_amount(1234567.891, "USD"), "$1,234,567.89 USD"},
      {"binary value rounds down", fmt_amount(2.675, "USD"), "$2.67 USD"},
      {"negative", fmt_amount(-15000, "CLP"), "$-15.000 CLP"},
      {"no currency", fmt_amount(15000, ""), "$15.000"},
      {"fraction no currency", fmt_amount(0.5, ""), "$0.50"},
      {"not finite", fmt_amount(std::nan(""), "CLP"), "nan"},
      {"text number", fmt_amount("15000", "CLP"), "$15.000 CLP"},
      {"text with blanks", fmt_amount(" 1234.5 ", "USD"), "$1,234.50 USD"},
      {"text not a number", fmt_amount("abc", "CLP"), "abc"},
      {"text with trailing junk", fmt_amount("12 lucas", "CLP"), "12 lucas"},
      {"empty text", fmt_amount("", "CLP"), ""},
  });
}

TEST(MessageTexts, PaymentLines) {
  using V = std::vector<std::string>;
  // With neither a link nor bank data there are no lines, not even a heading, so a message can
  // leave out the whole section.
  EXPECT_EQ(payment_lines("", ""), V{});
  EXPECT_EQ(payment_lines("https://mp.test/p/1", ""),
            (V{"💳 Pagá de forma segura con Mercado Pago:", "https://mp.test/p/1"}));
  // The bank heading keeps its "O por" wording even when no link comes before it.
  EXPECT_EQ(payment_lines("", "🏦 Banco: *X*"),
            (V{"🏦 O por transferencia bancaria a estos datos:", "🏦 Banco: *X*"}));
  // The empty element becomes the blank line between the two ways to pay; it appears only when
  // both are given.
  EXPECT_EQ(payment_lines("https://mp.test/p/1", "🏦 Banco: *X*"),
            (V{"💳 Pagá de forma segura con Mercado Pago:", "https://mp.test/p/1", "",
               "🏦 O por transferencia bancaria a estos datos:", "🏦 Banco: *X*"}));
}

// Ready-made text of two lines, passed on as one piece and without a final line feed, like the
// block the settings produce.
const char* const BANK = "👤 Titular: *Ana Pérez*\n🏦 Banco: *Banco Estado*";

// The day count picks the wording: 3 and 2 name the number of days, 1 says tomorrow, 0 says today,
// and a negative count means overdue, shown without its sign, so -12 reads "hace 12". The "día[s]"
// is literal and stays the same for one day and for twelve. For tomorrow and today the date sits
// inside the bold marks, for longer notice outside them.
TEST(MessageTexts, Reminder) {
  // Access data goes between the opening and the request to pay, payment lines between that
  // request and the thanks. Each section brings its own blank line, so a message without them has
  // exactly five lines. The access heading appears here even when just the profile and its PIN are
  // known.
  expect_all({
      {"3 days, nothing else: five lines", reminder_msg("Ana", "Netflix", MARCH_15, {}, 3),
       "Hola Ana 👋, te recordamos con tiempo que tu suscripción de *Netflix* vence en *3 días* "
       "(15/03/2025).\n"
       "\n"
       "Te avisamos con anticipación para que puedas coordinar el pago con tranquilidad.\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"2 days", reminder_msg("Ana", "Netflix", JAN_5, {}, 2),
       "Hola Ana 👋, te recordamos con tiempo que tu suscripción de *Netflix* vence en *2 días* "
       "(05/01/2026).\n"
       "\n"
       "Te avisamos con anticipación para que puedas coordinar el pago con tranquilidad.\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"1 day (the default)", reminder_msg("Ana", "Netflix", MARCH_15),
       "Hola Ana 👋, te recordamos que tu suscripción de *Netflix* vence *mañana (15/03/2025)*.\n"
       "\n"
       "Por favor realiza tu pago para seguir disfrutando del servicio sin interrupciones.\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"today", reminder_msg("Ana", "Netflix", MARCH_15, {}, 0),
       "Hola Ana 👋, te recordamos cordialmente que tu suscripción de *Netflix* vence *hoy "
       "(15/03/2025)*.\n"
       "\n"
       "Para no perder el acceso, te agradeceríamos realizar el pago durante el día de hoy.\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"1 day overdue", reminder_msg("Ana", "Netflix", MARCH_15, {}, -1),
       "Hola Ana 👋, esperamos que estés muy bien. Notamos que todavía no registramos el pago de "
       "tu suscripción de *Netflix*, que venció el *15/03/2025* (hace 1 día[s]).\n"
       "\n"
       "Te pedimos amablemente regularizar el pago para conservar tu acceso. Si en los próximos "
       "días no logramos recibir el pago, lamentablemente deberemos dar de baja tu suscripción. "
       "Si ya realizaste el pago, por favor avísanos para confirmarlo.\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"12 days overdue, bank only", reminder_msg("Ana", "Netflix", MARCH_15, {}, -12, "", BANK),
       "Hola Ana 👋, esperamos que estés muy bien. Notamos que todavía no registramos el pago de "
       "tu suscripción de *Netflix*, que venció el *15/03/2025* (hace 12 día[s]).\n"
       "\n"
       "Te pedimos amablemente regularizar el pago para conservar tu acceso. Si en los próximos "
       "días no logramos recibir el pago, lamentablemente deberemos dar de baja tu suscripción. "
       "Si ya realizaste el pago, por favor avísanos para confirmarlo.\n"
       "\n"
       "🏦 O por transferencia bancaria a estos datos:\n"
       "👤 Titular: *Ana Pérez*\n"
       "🏦 Banco: *Banco Estado*\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"access data and link only",
       reminder_msg("Ana", "Netflix", MARCH_15, {.profile_name = "Ana", .profile_pin = "1234"}, 3,
                    "https://mp.test/p/7"),
       "Hola Ana 👋, te recordamos con tiempo que tu suscripción de *Netflix* vence en *3 días* "
       "(15/03/2025).\n"
       "\n"
       "📋 Tus datos de acceso:\n"
       "👤 Perfil: *Ana*\n"
       "🔢 PIN del perfil: *1234*\n"
       "\n"
       "Te avisamos con anticipación para que puedas coordinar el pago con tranquilidad.\n"
       "\n"
       "💳 Pagá de forma segura con Mercado Pago:\n"
       "https://mp.test/p/7\n"
       "\n"
       "¡Gracias por tu preferencia! 🙏"},
      {"everything",
       reminder_msg("Ana", "Netflix", MARCH_15, ALL_ACCESS, 1, "https://mp.test/p/7", BANK),
       "Hola Ana 👋, te recordamos que tu suscripción de *Netflix* vence *mañana (15/03/2025)*.\n"
       "\n" +
           ALL_ACCESS_TEXT +
           "\n"
           "Por favor realiza tu pago para seguir disfrutando del servicio sin interrupciones.\n"
           "\n"
           "💳 Pagá de forma segura con Mercado Pago:\n"
           "https://mp.test/p/7\n"
           "\n"
           "🏦 O por transferencia bancaria a estos datos:\n"
           "👤 Titular: *Ana Pérez*\n"
           "🏦 Banco: *Banco Estado*\n"
           "\n"
           "¡Gracias por tu preferencia! 🙏"},
  });
}

TEST(MessageTexts, PaymentRequest) {
  const char* const closing =
      "Una vez realizado el pago, avísanos para confirmarlo. ¡Muchas gracias por tu "
      "preferencia! 🙏";
  // Ends without a line feed, so each case below spells out how many breaks follow it.
  const std::string head =
      "Hola Ana, ¿cómo estás? 👋\n"
      "\n"
      "Te escribimos para coordinar el pago de tu suscripción de *Spotify*.";
  // Amount and date join the opening after a single line break, while the payment section and the
  // closing are set off by a blank line. An amount of zero or below gives no amount line, so 0 and
  // -5 both read like a request without one. A missing date drops its line in the same way, and
  // the two don't depend on each other.
  expect_all({
      {"bare", payment_request_msg("Ana", "Spotify"), head + "\n\n" + closing},
      {"amount 0 and no date go straight to the payment section",
       payment_request_msg("Ana", "Spotify", 0, "CLP", std::nullopt, "", BANK),
       head +
           "\n"
           "\n"
           "🏦 O por transferencia bancaria a estos datos:\n"
           "👤 Titular: *Ana Pérez*\n"
           "🏦 Banco: *Banco Estado*\n"
           "\n" +
           closing},
      {"negative amount shows no amount line", payment_request_msg("Ana", "Spotify", -5, "CLP"),
       head + "\n\n" + closing},
      {"amount and date follow line three directly",
       payment_request_msg("Ana", "Spotify", 15000, "CLP", MARCH_15, "https://mp.test/p/9"),
       head +
           "\n"
           "💵 Monto: *$15.000 CLP*\n"
           "📅 Vigencia hasta: *15/03/2025*\n"
           "\n"
           "💳 Pagá de forma segura con Mercado Pago:\n"
           "https://mp.test/p/9\n"
           "\n" +
           closing},
      {"fractional amount, no date", payment_request_msg("Ana", "Spotify", 1234.5, "USD"),
       head +
           "\n"
           "💵 Monto: *$1,234.50 USD*\n"
           "\n" +
           closing},
      {"date only", payment_request_msg("Ana", "Spotify", 0, "CLP", JAN_5),
       head +
           "\n"
           "📅 Vigencia hasta: *05/01/2026*\n"
           "\n" +
           closing},
  });
}

// One paragraph without access data or payment lines; the text depends on nothing but the two
// names.
TEST(MessageTexts, Expelled) {
  EXPECT_EQ(expelled_msg("Ana", "Disney+"),
            "Hola Ana 👋, lamentamos informarte que, al no registrar el pago a tiempo, tu "
            "suscripción de *Disney+* fue dada de baja del servicio. Si deseas retomarla, "
            "escríbenos y con gusto reactivamos tu acceso. ¡Gracias! 🙏");
}

// The three messages treat the access block differently: for the same single profile the welcome
// shows the bare line, while the renewal puts the heading above it. With no access data the
// section disappears together with its blank line, so no double gap remains before the date.
TEST(MessageTexts, AccessCarryingMessages) {
  const AccessFields profile_only{.profile_name = "Juan"};
  expect_all({
      {"welcome, profile only: no heading", welcome_msg("Juan", "Max", MARCH_15, profile_only),
       "¡Hola Juan! 🎉\n"
       "\n"
       "Tu acceso a *Max* está listo.\n"
       "\n"
       "👤 Perfil: *Juan*\n"
       "\n"
       "📅 Válido hasta: *15/03/2025*\n"
       "\n"
       "¡Bienvenido/a! Cualquier consulta estamos aquí para ayudarte. 🙏"},
      {"welcome, no access", welcome_msg("Juan", "Max", JAN_5),
       "¡Hola Juan! 🎉\n"
       "\n"
       "Tu acceso a *Max* está listo.\n"
       "\n"
       "📅 Válido hasta: *05/01/2026*\n"
       "\n"
       "¡Bienvenido/a! Cualquier consulta estamos aquí para ayudarte. 🙏"},
      {"renewal, profile only: heading", renewal_msg("Juan", "Max", MARCH_15, profile_only),
       "¡Hola Juan! ✅\n"
       "\n"
       "Tu suscripción de *Max* ha sido renovada exitosamente.\n"
       "\n"
       "📋 Tus datos de acceso:\n"
       "👤 Perfil: *Juan*\n"
       "\n"
       "📅 Válido hasta: *15/03/2025*\n"
       "\n"
       "¡Gracias por confiar en nosotros! 🙏"},
      {"renewal, no access", renewal_msg("Juan", "Max", MARCH_15),
       "¡Hola Juan! ✅\n"
       "\n"
       "Tu suscripción de *Max* ha sido renovada exitosamente.\n"
       "\n"
       "📅 Válido hasta: *15/03/2025*\n"
       "\n"
       "¡Gracias por confiar en nosotros! 🙏"},
      {"reactivation, all access", reactivation_msg("Juan", "Max", MARCH_15, ALL_ACCESS),
       "¡Hola Juan! 🎉\n"
       "\n"
       "Tu suscripción de *Max* ha sido *reactivada exitosamente*.\n"
       "\n" +
           ALL_ACCESS_TEXT +
           "\n"
           "📅 Tu acceso está disponible hasta el *15/03/2025*.\n"
           "\n"
           "¡Bienvenido/a de vuelta! 🙏"},
      {"reactivation, no access", reactivation_msg("Juan", "Max", JAN_5),
       "¡Hola Juan! 🎉\n"
       "\n"
       "Tu suscripción de *Max* ha sido *reactivada exitosamente*.\n"
       "\n"
       "📅 Tu acceso está disponible hasta el *05/01/2026*.\n"
       "\n"
       "¡Bienvenido/a de vuelta! 🙏"},
  });
}

// This message has its own labels for the same data, such as "Nueva contraseña" and "Tu perfil",
// so a changed label in the access block must not show up here.
TEST(MessageTexts, Credentials) {
  const std::string head =
      "Hola Ana 👋,\n"
      "\n"
      "Las credenciales de tu cuenta *Netflix* (Cuenta 1) han sido actualizadas.\n"
      "\n";
  // Starts with the line feeds that end the last data line and leave a blank one, so the cases
  // needn't care which field comes last.
  const std::string tail =
      "\n"
      "\n"
      "Por favor actualiza tu contraseña en la app/web y vuelve a iniciar sesión.\n"
      "¡Gracias por confiar en nosotros! 🙏";
  // E-mail, profile and PIN are each left out when empty, independently of one another: a PIN is
  // shown even without a profile. The new password is in every case.
  expect_all({
      {"everything",
       credentials_msg("Ana", "Netflix", "Cuenta 1", "a@b.cl", "nueva", "Perfil 3", "9876"),
       head +
           "📧 Usuario/Email: *a@b.cl*\n"
           "🔑 Nueva contraseña: *nueva*\n"
           "👤 Tu perfil: *Perfil 3*\n"
           "🔢 PIN de tu perfil: *9876*" +
           tail},
      {"no e-mail, no profile", credentials_msg("Ana", "Netflix", "Cuenta 1", "", "nueva"),
       head + "🔑 Nueva contraseña: *nueva*" + tail},
      {"profile without PIN",
       credentials_msg("Ana", "Netflix", "Cuenta 1", "a@b.cl", "nueva", "Perfil 3"),
       head +
           "📧 Usuario/Email: *a@b.cl*\n"
           "🔑 Nueva contraseña: *nueva*\n"
           "👤 Tu perfil: *Perfil 3*" +
           tail},
      {"PIN without profile",
       credentials_msg("Ana", "Netflix", "Cuenta 1", "", "nueva", "", "9876"),
       head +
           "🔑 Nueva contraseña: *nueva*\n"
           "🔢 PIN de tu perfil: *9876*" +
           tail},
  });
}

// The link stands alone on its line, with no bold marks or punctuation touching it that could end
// up in the address.
TEST(MessageTexts, InviteLink) {
  EXPECT_EQ(invite_link_msg("Ana", "Spotify", "https://spotify.test/family/join/abc"),
            "¡Hola Ana! 🎉\n"
            "\n"
            "Tu acceso a *Spotify* está listo.\n"
            "\n"
            "Usa este enlace para unirte al plan familiar:\n"
            "https://spotify.test/family/join/abc\n"
            "\n"
            "📌 Ábrelo desde tu celular con la app instalada.\n"
            "¡Bienvenido y cualquier duda estamos para ayudarte! 😊");
}

TEST(MessageTexts, NoTextEndsWithLineFeed) {
  // The texts are built with short dummy values, since just their last character matters here. A
  // line feed left over from joining the sections would show up at the end.
  for (const std::string& text :
       {reminder_msg("A", "S", MARCH_15, ALL_ACCESS, 1, "l", "b"),
        payment_request_msg("A", "S", 1, "CLP", MARCH_15, "l", "b"), expelled_msg("A", "S"),
        welcome_msg("A", "S", MARCH_15, ALL_ACCESS), credentials_msg("A", "S", "x", "e", "p"),
        invite_link_msg("A", "S", "l")})
    EXPECT_FALSE(text.ends_with('\n')) << text;
}

class BankBlock : public kv::testing::DataDirTest {
 protected:
  // The base class's own preparation must still run, and the tables must exist before a test
  // stores a setting.
  void SetUp() override {
    DataDirTest::SetUp();
    store::init_db();
  }
  static void set(std::string_view key, std::string_view value) {
    store::Session db;
    store::setting_set(db, key, value);
    // The block is read in a separate session, which sees nothing but committed settings.
    db.commit();
  }
  // The block the stored settings give, and whether they count as bank details.
  static void expect_block(const std::string& block, bool details) {
    // Both answers come from the same stored state but can differ: free text alone fills the block
    // without counting as bank details.
    store::Session db;
    EXPECT_EQ(bank_transfer_block(db), block);
    EXPECT_EQ(has_bank_details(db), details);
  }
};

// With no settings stored, the block is empty text, the same value that makes payment_lines leave
// out the bank section.
TEST_F(BankBlock, NothingConfigured) { expect_block("", false); }

TEST_F(BankBlock, OnlyBlanksCountAsNothing) {
  // Goes through the table itself, so a field added there is covered here too. Tabs and line feeds
  // count as blanks just like spaces.
  for (const BankField& field : BANK_FIELDS) set(field.setting_key, "  \t ");
  set("payment.bank_extra", " \n ");
  expect_block("", false);
}

TEST_F(BankBlock, ExtraAloneMakesABlockButNoDetails) {
  set("payment.bank_extra", "  Enviar comprobante al WhatsApp  ");
  // The extra text loses its outer blanks and gets neither label nor bold marks.
  expect_block("Enviar comprobante al WhatsApp", false);
}

TEST_F(BankBlock, OneLabelledFieldIsEnough) {
  set("payment.bank_email", " pagos@ejemplo.cl ");
  // The value is trimmed before the bold marks go around it; a blank inside the asterisks would
  // remain visible in the message.
  expect_block("📧 Email/Alias: *pagos@ejemplo.cl*", true);
}

TEST_F(BankBlock, AllFieldsInTableOrderThenExtra) {
  // Stored in reverse order: the block's order is the table's, not the store's.
  set("payment.bank_extra", "Cuenta solo para transferencias.\nGracias.");
  set("payment.bank_email", "pagos@ejemplo.cl");
  set("payment.bank_account_number", "  000123456 ");
  set("payment.bank_account_type", "Cuenta corriente");
  set("payment.bank_name", "Banco Estado");
  set("payment.bank_document", "12.345.678-9");
  set("payment.bank_holder", "Ana Pérez");
  // The account number is handled as text: its outer blanks go, its leading zeros stay. The line
  // feed inside the extra text is kept, so that text may span several lines.
  expect_block(
      "👤 Titular: *Ana Pérez*\n"
      "🪪 RUT/Documento: *12.345.678-9*\n"
      "🏦 Banco: *Banco Estado*\n"
      "📂 Tipo de cuenta: *Cuenta corriente*\n"
      "🔢 N° de cuenta: *000123456*\n"
      "📧 Email/Alias: *pagos@ejemplo.cl*\n"
      "Cuenta solo para transferencias.\n"
      "Gracias.",
      true);
}

TEST_F(BankBlock, SkipsUnsetFieldsWithoutGaps) {
  set("payment.bank_holder", "Ana Pérez");
  set("payment.bank_account_number", "000123456");
  store::Session db;
  // The fields between the two stored ones leave no empty lines, and no line feed follows the last
  // one.
  EXPECT_EQ(bank_transfer_block(db),
            "👤 Titular: *Ana Pérez*\n"
            "🔢 N° de cuenta: *000123456*");
}

}  // namespace
}  // namespace kv::messaging
