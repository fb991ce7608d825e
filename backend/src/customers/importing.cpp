#include "customers/importing.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/csv.h"
#include "core/text.h"
#include "customers/account_access.h"
#include "customers/clients.h"
#include "customers/clients_routes.h"
#include "customers/subscriptions.h"
#include "customers/subscriptions_routes.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/subscription_messages.h"
#include "phone/phone.h"

// Implementation notes.
// A row is read into the JSON body its route would receive and parsed by
// that route's schema, then written by the routes' own functions
// (create_client, create_subscription), so trimming, lengths, the WhatsApp
// check, duplicates and capacity are the routes' rules and their refusals
// become the row's reason. Each row runs in a savepoint: a row whose client
// is created but whose subscription is refused leaves no client behind.
// The look-up tables (clients by WhatsApp number in E.164 form and by folded
// name, services by folded name, accounts by service and folded alias) are
// read once, with the subscriptions' (client, service, dates) for telling a
// repeated row; what a row creates is added only once its row is kept, so a
// later row of the same person matches it. A row without an "Inicio"
// starts 30 days before it ends, the period the program gives a paid month.

namespace kv::customers {

namespace {

using http::HttpError;
using http::Json;

constexpr int DEFAULT_PERIOD_DAYS = 30;

struct Known {
  int64_t id = 0;
  std::string name;
};

// What the rows are matched against.
struct Lookups {
  std::unordered_map<std::string, Known> clients_by_phone, clients_by_name, services;
  std::unordered_map<std::string, int64_t> accounts;  // "service id/folded alias"
  std::unordered_set<std::string> subscriptions;      // subscription_key()

  static std::string subscription_key(int64_t client_id, int64_t service_id, std::string_view start,
                                      std::string_view end) {
    return fmt::format("{}/{}/{}/{}", client_id, service_id, start, end);
  }

  static std::string account_key(int64_t service_id, std::string_view alias) {
    return fmt::format("{}/{}", service_id, fold_name(alias));
  }

  void add_client(int64_t id, const std::string& name, const std::string& e164) {
    if (!e164.empty()) clients_by_phone.try_emplace(e164, Known{id, name});
    clients_by_name.try_emplace(fold_name(name), Known{id, name});
  }
};

Lookups load_lookups(store::Session& db) {
  Lookups l;
  {
    auto st = db.query(
        "SELECT id, name, whatsapp, phone_country FROM clients WHERE active = 1 ORDER BY id");
    while (st.executeStep()) {
      const std::string name = store::read_text(st.getColumn("name"));
      const std::string e164 =
          phone::normalize_phone(store::read_text(st.getColumn("whatsapp")),
                                 store::read_text(st.getColumn("phone_country")));
      l.add_client(st.getColumn("id").getInt64(), name, e164);
    }
  }
  {
    auto st = db.query("SELECT id, name FROM services ORDER BY id");
    while (st.executeStep()) {
      const std::string name = store::read_text(st.getColumn("name"));
      l.services.try_emplace(fold_name(name), Known{st.getColumn("id").getInt64(), name});
    }
  }
  {
    auto st = db.query(
        "SELECT id, service_id, alias FROM service_accounts WHERE service_id IS NOT NULL "
        "ORDER BY id");
    while (st.executeStep())
      l.accounts.try_emplace(Lookups::account_key(st.getColumn("service_id").getInt64(),
                                                  store::read_text(st.getColumn("alias"))),
                             st.getColumn("id").getInt64());
  }
  {
    auto st = db.query(
        "SELECT client_id, service_id, start_date, end_date FROM subscriptions "
        "WHERE client_id IS NOT NULL AND service_id IS NOT NULL");
    while (st.executeStep())
      l.subscriptions.insert(Lookups::subscription_key(st.getColumn("client_id").getInt64(),
                                                       st.getColumn("service_id").getInt64(),
                                                       store::read_text(st.getColumn("start_date")),
                                                       store::read_text(st.getColumn("end_date"))));
  }
  return l;
}

// The label the user reads for a member of the client or subscription body.
std::string_view member_label(std::string_view member) {
  if (const auto field = import_field_by_key(member)) return field_info(*field).label;
  return member;
}

// A refusal of a route's body, in the user's words.
std::string validation_reason(const http::ValidationError& e) {
  if (e.items.empty()) return "Datos inválidos";
  const http::ValidationItem& item = e.items.front();
  const std::string member =
      item.loc.size() > 1 && item.loc[1].is_string() ? item.loc[1].get<std::string>() : "";
  const std::string_view label = member_label(member);
  if (item.type == "missing" || item.type == "string_too_short")
    return fmt::format("Falta «{}»", label);
  if (item.type == "string_too_long" && item.ctx && item.ctx->contains("max_length"))
    return fmt::format("«{}» es demasiado largo (máximo {} caracteres)", label,
                       (*item.ctx)["max_length"].dump());
  if (item.type == "greater_than_equal") return fmt::format("«{}» no puede ser negativo", label);
  if (item.type == "value_error") return item.msg;
  return fmt::format("«{}»: valor inválido", label);
}

// One row's cells as the fields read them.
class RowView {
 public:
  RowView(const SheetRow& row, const ColumnMap& columns) : row_(row), columns_(columns) {}

  const Cell* cell(ImportField f) const {
    const auto& column = columns_[size_t(f)];
    if (!column || *column >= row_.size()) return nullptr;
    return &row_[*column];
  }
  // The cell as text (a number written plainly), trimmed; "" when unmapped.
  std::string text(ImportField f) const {
    const Cell* c = cell(f);
    if (!c) return "";
    if (c->number) return fmt::format("{:.15g}", *c->number);
    return trim(c->text);
  }
  bool has(ImportField f) const { return !text(f).empty(); }

 private:
  const SheetRow& row_;
  const ColumnMap& columns_;
};

bool blank(const SheetRow& row) {
  for (const Cell& c : row)
    if (c.number || !trim(c.text).empty()) return false;
  return true;
}

Json client_json(const RowView& v) {
  Json j = Json::object();
  for (ImportField f : {ImportField::Name, ImportField::Phone, ImportField::Email,
                        ImportField::WhatsApp, ImportField::Telegram, ImportField::Notes})
    j[std::string(field_info(f).key)] = v.text(f);
  if (v.has(ImportField::Country)) j["phone_country"] = v.text(ImportField::Country);
  return j;
}

std::string bad_value(ImportField f, std::string_view what, const RowView& v) {
  return fmt::format("«{}» no es {}: «{}»", field_info(f).label, what, first_chars(v.text(f), 40));
}

Date read_date_or_refuse(const RowView& v, ImportField f) {
  const auto d = read_sheet_date(*v.cell(f));
  if (!d) throw HttpError(400, bad_value(f, "una fecha", v));
  return *d;
}

// The subscription body of the row for the client.
Json subscription_json(const RowView& v, int64_t client_id, int64_t service_id,
                       std::optional<int64_t> account_id) {
  if (!v.has(ImportField::End)) throw HttpError(400, "Falta la fecha de vencimiento («Vence»)");
  const Date end = read_date_or_refuse(v, ImportField::End);
  const Date start = v.has(ImportField::Start) ? read_date_or_refuse(v, ImportField::Start)
                                               : end - std::chrono::days{DEFAULT_PERIOD_DAYS};
  double price = 0.0;
  if (v.has(ImportField::Price)) {
    const auto amount = read_amount(*v.cell(ImportField::Price));
    if (!amount) throw HttpError(400, bad_value(ImportField::Price, "un monto", v));
    price = *amount;
  }
  Json j;
  j["client_id"] = client_id;
  j["service_id"] = service_id;
  j["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
  j["profile_name"] = v.text(ImportField::Profile);
  j["profile_pin"] = v.text(ImportField::Pin);
  j["start_date"] = format_date(start);
  j["end_date"] = format_date(end);
  j["price"] = price;
  return j;
}

bool has_subscription(const RowView& v) {
  for (ImportField f : {ImportField::Service, ImportField::Account, ImportField::Profile,
                        ImportField::Pin, ImportField::Start, ImportField::End, ImportField::Price})
    if (v.has(f)) return true;
  return false;
}

// Queues the created subscription's access: its invite link on a family-plan
// account (none when the pool is empty), else its welcome message.
bool queue_access(store::Session& db, int64_t subscription_id) {
  const auto facts = messaging::load_subscription_facts(db, subscription_id);
  if (!facts) return false;
  const Date end = parse_date(facts->end_date).value();
  if (facts->has_account && facts->model == "enlace") {
    const auto link = take_invite_link(db, *facts->account_id, subscription_id);
    if (!link) return false;
    messaging::queue_todays_notification(
        db, subscription_id, "invite_link",
        messaging::invite_link_msg(facts->client_name, facts->service_name, *link),
        facts->account_id);
    return true;
  }
  messaging::queue_todays_notification(
      db, subscription_id, "welcome",
      messaging::welcome_msg(facts->client_name, facts->service_name, end, facts->access),
      facts->has_account ? facts->account_id : std::nullopt);
  return true;
}

// What a row added to the look-ups once it is kept.
struct Kept {
  std::optional<Known> client;
  std::string client_e164;
  std::string subscription;  // its subscription_key, "" for none
};

class Importer {
 public:
  Importer(store::Session& db, const ColumnMap& columns, const ImportOptions& options)
      : db_(db), columns_(columns), options_(options), lookups_(load_lookups(db)) {}

  ImportedRow run(const SheetRow& row, size_t line) {
    ImportedRow out;
    out.line = line;
    if (blank(row)) return out;
    const RowView v(row, columns_);
    Kept kept;
    try {
      db_.savepoint([&] { kept = write_row(v, out); });
    } catch (const HttpError& e) {
      return refused(std::move(out), e.detail);
    } catch (const http::ValidationError& e) {
      return refused(std::move(out), validation_reason(e));
    }
    if (kept.client) lookups_.add_client(kept.client->id, kept.client->name, kept.client_e164);
    if (!kept.subscription.empty()) lookups_.subscriptions.insert(std::move(kept.subscription));
    return out;
  }

 private:
  static ImportedRow refused(ImportedRow out, std::string reason) {
    out.outcome = RowOutcome::Refused;
    out.reason = std::move(reason);
    out.client_id.reset();
    out.subscription_id.reset();
    out.message_queued = false;
    return out;
  }

  // The active client a row names, with how it was found: by its WhatsApp
  // number when the row gives one, else by name. nullopt for a new client
  // (and for a number that does not normalise, which create_client refuses).
  std::optional<std::pair<Known, std::string_view>> find_client(const ClientFields& f,
                                                                const std::string& e164) const {
    if (!f.whatsapp.empty()) {
      const auto found = lookups_.clients_by_phone.find(e164);
      if (e164.empty() || found == lookups_.clients_by_phone.end()) return std::nullopt;
      return std::pair{found->second, std::string_view("phone")};
    }
    const auto found = lookups_.clients_by_name.find(fold_name(f.name));
    if (found == lookups_.clients_by_name.end()) return std::nullopt;
    return std::pair{found->second, std::string_view("name")};
  }

  // Writes the row; gives what it added.
  Kept write_row(const RowView& v, ImportedRow& out) {
    const ClientFields fields = client_body().parse(client_json(v));
    out.client_name = fields.name;
    Kept kept;
    const std::string e164 = fields.whatsapp.empty()
                                 ? ""
                                 : phone::normalize_phone(fields.whatsapp, fields.phone_country);
    if (const auto found = find_client(fields, e164)) {
      out.outcome = RowOutcome::Matched;
      out.matched_by = found->second;
      out.client_id = found->first.id;
      out.client_name = found->first.name;
    }
    if (!out.client_id) {
      out.client_id = create_client(db_, fields);  // refuses an unusable number
      out.outcome = RowOutcome::NewClient;
      kept.client = Known{*out.client_id, fields.name};
      kept.client_e164 = e164;
    }
    if (has_subscription(v)) write_subscription(v, out, kept);
    return kept;
  }

  void write_subscription(const RowView& v, ImportedRow& out, Kept& kept) {
    if (!v.has(ImportField::Service)) throw HttpError(400, "Falta el servicio («Servicio»)");
    const auto service = lookups_.services.find(fold_name(v.text(ImportField::Service)));
    if (service == lookups_.services.end())
      throw HttpError(400, fmt::format("Servicio desconocido: «{}». Créalo primero en Servicios.",
                                       first_chars(v.text(ImportField::Service), 80)));
    out.service_name = service->second.name;
    std::optional<int64_t> account_id;
    if (v.has(ImportField::Account)) {
      const auto account = lookups_.accounts.find(
          Lookups::account_key(service->second.id, v.text(ImportField::Account)));
      if (account == lookups_.accounts.end())
        throw HttpError(400, fmt::format("Cuenta desconocida en {}: «{}»", service->second.name,
                                         first_chars(v.text(ImportField::Account), 80)));
      account_id = account->second;
    }
    const SubscriptionInput in = subscription_body().parse(
        subscription_json(v, *out.client_id, service->second.id, account_id));
    std::string key =
        Lookups::subscription_key(in.client_id, in.service_id, in.start_date, in.end_date);
    if (lookups_.subscriptions.contains(key))
      throw HttpError(400,
                      fmt::format("Suscripción repetida: el cliente ya tiene {} del {} al {}",
                                  service->second.name, format_date_dmy(*parse_date(in.start_date)),
                                  format_date_dmy(*parse_date(in.end_date))));
    const CreatedSubscription created = create_subscription(db_, in);
    out.subscription_id = created.id;
    out.end_date = in.end_date;
    kept.subscription = std::move(key);
    if (options_.queue_access_messages && created.access_pending)
      out.message_queued = queue_access(db_, created.id);
  }

  store::Session& db_;
  const ColumnMap& columns_;
  const ImportOptions& options_;
  Lookups lookups_;
};

void count(ImportCounts& c, const ImportedRow& r) {
  ++c.rows;
  switch (r.outcome) {
    case RowOutcome::NewClient:
      ++c.new_clients;
      break;
    case RowOutcome::Matched:
      ++c.matched_clients;
      break;
    case RowOutcome::Refused:
      ++c.refused;
      break;
    case RowOutcome::Empty:
      ++c.empty;
      break;
  }
  c.subscriptions += r.subscription_id.has_value();
  c.messages += r.message_queued;
}

}  // namespace

std::string_view outcome_label(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::NewClient:
      return "cliente nuevo";
    case RowOutcome::Matched:
      return "cliente existente";
    case RowOutcome::Refused:
      return "rechazada";
    case RowOutcome::Empty:
      return "vacía";
  }
  return "";
}

ImportResult import_rows(store::Session& db, const std::vector<SheetRow>& rows, size_t header_row,
                         const ColumnMap& columns, const ImportOptions& options) {
  ImportResult result;
  Importer importer(db, columns, options);
  for (size_t i = header_row + 1; i < rows.size(); ++i) {
    result.rows.push_back(importer.run(rows[i], i + 1));
    count(result.counts, result.rows.back());
  }
  return result;
}

std::string import_report_csv(const ImportResult& result) {
  std::string out(UTF8_BOM);
  out += "fila;resultado;cliente;servicio;vence;suscripcion_id;motivo\r\n";
  for (const ImportedRow& r : result.rows) {
    if (r.outcome == RowOutcome::Empty) continue;
    out += std::to_string(r.line);
    for (std::string_view text : {outcome_label(r.outcome), std::string_view(r.client_name),
                                  std::string_view(r.service_name), std::string_view(r.end_date)}) {
      out += ';';
      out += csv_quote(csv_inert(text), ';');
    }
    out += ';';
    if (r.subscription_id) out += std::to_string(*r.subscription_id);
    out += ';';
    out += csv_quote(csv_inert(r.reason), ';');
    out += "\r\n";
  }
  return out;
}

}  // namespace kv::customers
