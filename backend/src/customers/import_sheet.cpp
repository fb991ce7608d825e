#include "customers/import_sheet.h"

#include <cmath>

#include "core/text.h"

// Implementation notes.
// Headers are matched on their folded form (fold_name, then without blanks
// and punctuation): first a header equal to one of a field's names, then
// one that contains it ("Fecha de vencimiento" holds "vencimiento"), fields
// tried in the order of SYNONYMS so that "Nombre del servicio" is a service
// and not a name. Excel's day numbers count from 1899-12-30 (its 1900 leap
// year bug makes that the zero for every date after February 1900).

namespace kv::customers {

const std::array<FieldInfo, IMPORT_FIELD_COUNT> IMPORT_FIELDS = {{
    {ImportField::Name, "name", "Nombre"},
    {ImportField::WhatsApp, "whatsapp", "WhatsApp"},
    {ImportField::Phone, "phone", "Teléfono"},
    {ImportField::Email, "email", "Email"},
    {ImportField::Telegram, "telegram", "Telegram"},
    {ImportField::Country, "phone_country", "País"},
    {ImportField::Notes, "notes", "Notas"},
    {ImportField::Service, "service", "Servicio"},
    {ImportField::Account, "account", "Cuenta"},
    {ImportField::Profile, "profile_name", "Perfil"},
    {ImportField::Pin, "profile_pin", "PIN"},
    {ImportField::Start, "start_date", "Inicio"},
    {ImportField::End, "end_date", "Vence"},
    {ImportField::Price, "price", "Precio"},
}};

namespace {

constexpr size_t HEADER_SEARCH_ROWS = 10;

struct Synonyms {
  ImportField field;
  std::vector<std::string_view> names;  // folded, without blanks
};

// Most specific first: a header is given the first field that names it.
const std::vector<Synonyms>& synonyms() {
  static const std::vector<Synonyms> list = {
      {ImportField::Service, {"servicio", "plataforma", "producto"}},
      {ImportField::Account, {"cuenta", "alias", "cuentaalias"}},
      {ImportField::Profile, {"perfil", "nombreperfil", "profile"}},
      {ImportField::Pin, {"pin", "clave perfil", "pinperfil"}},
      {ImportField::Start, {"inicio", "fechainicio", "desde", "alta", "comienzo"}},
      {ImportField::End, {"vence", "vencimiento", "hasta", "fin", "termino", "expira", "corte"}},
      {ImportField::Price, {"precio", "monto", "valor", "importe", "tarifa"}},
      {ImportField::WhatsApp, {"whatsapp", "wsp", "whatsap", "wa", "celular", "movil"}},
      {ImportField::Phone, {"telefono", "fono", "tel", "phone"}},
      {ImportField::Email, {"email", "correo", "mail", "correoelectronico"}},
      {ImportField::Telegram, {"telegram"}},
      {ImportField::Country, {"pais", "country", "region"}},
      {ImportField::Notes, {"notas", "nota", "observaciones", "comentarios", "comentario"}},
      {ImportField::Name, {"nombre", "cliente", "nombrecliente", "nombrecompleto", "name"}},
  };
  return list;
}

// The header folded and kept to its letters and digits.
std::string header_key(std::string_view header) {
  std::string out;
  for (char c : fold_name(header))
    if ((c >= 'a' && c <= 'z') || is_digit(c)) out += c;
  return out;
}

std::optional<ImportField> guess_field(std::string_view header) {
  const std::string key = header_key(header);
  if (key.empty()) return std::nullopt;
  for (const Synonyms& s : synonyms())
    for (std::string_view n : s.names)
      if (key == n) return s.field;
  for (const Synonyms& s : synonyms())
    for (std::string_view n : s.names)
      if (n.size() >= 4 && key.find(n) != std::string::npos) return s.field;
  return std::nullopt;
}

ColumnMap guess_columns(const SheetRow& header) {
  ColumnMap map{};
  for (size_t i = 0; i < header.size(); ++i) {
    const auto field = guess_field(header[i].text);
    if (!field || map[size_t(*field)]) continue;
    map[size_t(*field)] = i;
  }
  auto& whatsapp = map[size_t(ImportField::WhatsApp)];
  auto& phone = map[size_t(ImportField::Phone)];
  if (!whatsapp && phone) {
    whatsapp = phone;
    phone.reset();
  }
  return map;
}

size_t mapped_count(const ColumnMap& map) {
  size_t n = 0;
  for (const auto& c : map) n += c.has_value();
  return n;
}

bool blank_row(const SheetRow& row) {
  for (const Cell& c : row)
    if (c.number || !trim(c.text).empty()) return false;
  return true;
}

// The letter without its accent of the UTF-8 letter 0xC3 `second` (the
// Latin-1 letters À to ÿ), or '\0' for a letter that is no accented vowel,
// ñ or ç.
char fold_latin1(unsigned char second) {
  // From 0x80 (À) to 0xBF (ÿ), both cases share one row each.
  static constexpr char row[] = "aaaaaaaceeeeiiii\0nooooo\0\0uuuuy\0\0";
  const unsigned char lower = second >= 0xA0 ? second - 0x20 : second;
  if (lower < 0x80 || lower >= 0xA0) return '\0';
  return row[lower - 0x80];
}

// A whole number of the text's digits; nullopt unless all are digits.
std::optional<int> small_int(std::string_view s) {
  if (s.empty() || s.size() > 4 || !all_digits(s)) return std::nullopt;
  return int(*parse_digits(s));
}

std::optional<Date> checked_date(int y, int m, int d) {
  if (y < 1900 || y > 2200 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                        std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Date{ymd};
}

// Excel's day numbers of 2000-01-01 and 2199-12-31: a number outside them is
// no date a subscription has (a "2024" or a "31" typed in a date column).
constexpr double FIRST_EXCEL_DAY = 36526, LAST_EXCEL_DAY = 109574;

std::optional<Date> excel_day(double serial) {
  if (serial < FIRST_EXCEL_DAY || serial > LAST_EXCEL_DAY || std::floor(serial) != serial)
    return std::nullopt;
  return make_date(1899, 12, 30) + std::chrono::days{int64_t(serial)};
}

// "4.990.000" and "4.990": one to three digits, then groups of a mark and
// three digits.
bool thousands_grouped(std::string_view s, char mark) {
  const std::vector<std::string> parts = split(s, mark);
  if (parts.size() < 2 || parts[0].empty() || parts[0].size() > 3 || !all_digits(parts[0]))
    return false;
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i].size() != 3 || !all_digits(parts[i])) return false;
  return true;
}

}  // namespace

std::optional<ImportField> import_field_by_key(std::string_view key) {
  for (const FieldInfo& f : IMPORT_FIELDS)
    if (f.key == key) return f.field;
  return std::nullopt;
}

const FieldInfo& field_info(ImportField f) { return IMPORT_FIELDS[size_t(f)]; }

SheetLayout find_layout(const std::vector<SheetRow>& rows) {
  SheetLayout layout;
  size_t best = 0, seen = 0;
  for (size_t i = 0; i < rows.size() && seen < HEADER_SEARCH_ROWS; ++i) {
    if (blank_row(rows[i])) continue;
    ++seen;
    if (!layout.header_row) layout.header_row = i;
    const ColumnMap map = guess_columns(rows[i]);
    if (mapped_count(map) > best) {
      best = mapped_count(map);
      layout.header_row = i;
      layout.guessed = map;
    }
  }
  if (layout.header_row)
    for (const Cell& c : rows[*layout.header_row]) layout.headers.push_back(trim(c.text));
  return layout;
}

std::string fold_name(std::string_view text) {
  const std::string t = trim(text);
  std::string out;
  out.reserve(t.size());
  bool blank = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = t[i];
    if (c == 0xC3 && i + 1 < t.size()) {
      if (const char f = fold_latin1(t[i + 1])) {
        if (blank) out += ' ';
        blank = false;
        out += f;
        ++i;
        continue;
      }
    }
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  }
  return out;
}

std::optional<double> read_amount(const Cell& cell) {
  if (cell.number) return std::isfinite(*cell.number) ? cell.number : std::nullopt;
  std::string s;
  bool negative = false;
  for (char c : trim(cell.text)) {
    if (c == '$' || c == ' ') continue;
    if (c == '-' && s.empty() && !negative) {
      negative = true;
      continue;
    }
    s += c;
  }
  if (starts_with(s, "CLP")) s.erase(0, 3);
  if (s.empty() || s.find_first_not_of("0123456789.,") != std::string::npos) return std::nullopt;
  const size_t point = s.rfind('.'), comma = s.rfind(',');
  std::string digits;
  if (point != std::string::npos && comma != std::string::npos) {
    // Both marks: the last one separates the decimals.
    const char thousands = point < comma ? '.' : ',';
    const size_t decimal = std::max(point, comma);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == thousands && i < decimal) continue;
      digits += i == decimal ? '.' : s[i];
    }
  } else if (point != std::string::npos) {
    digits = s;
    if (thousands_grouped(s, '.')) std::erase(digits, '.');
  } else if (comma != std::string::npos) {
    digits = s;
    // "1,234,567" groups thousands; a single comma is a decimal one.
    if (thousands_grouped(s, ',') && s.find(',') != comma)
      std::erase(digits, ',');
    else
      std::replace(digits.begin(), digits.end(), ',', '.');
  } else {
    digits = s;
  }
  if (digits.empty() || digits.front() == '.' || digits.back() == '.' ||
      std::count(digits.begin(), digits.end(), '.') > 1)
    return std::nullopt;
  const double value = std::strtod(digits.c_str(), nullptr);
  return negative ? -value : value;
}

std::optional<Date> read_sheet_date(const Cell& cell) {
  if (cell.number) return excel_day(*cell.number);
  std::string t = trim(cell.text);
  if (const size_t cut = t.find_first_of(" T"); cut != std::string::npos && cut >= 8) t.resize(cut);
  if (all_digits(t) && t.size() <= 7) return excel_day(double(*parse_digits(t)));
  const size_t mark = t.find_first_of("/-.");
  if (mark == std::string::npos) return std::nullopt;
  const char sep = t[mark];
  const std::vector<std::string> parts = split(t, sep);
  if (parts.size() != 3) return std::nullopt;
  const auto a = small_int(parts[0]), b = small_int(parts[1]), c = small_int(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  if (parts[0].size() == 4) return checked_date(*a, *b, *c);  // YYYY-MM-DD
  if (parts[2].size() == 4) return checked_date(*c, *b, *a);  // DD/MM/YYYY
  if (parts[2].size() == 2) return checked_date(2000 + *c, *b, *a);
  return std::nullopt;
}

}  // namespace kv::customers
