// Implementation notes.
// No transaction stays open across a call to the gateway: the gateway ends
// the caller's transaction before it goes to the network (BaseGateway), and
// what a route writes afterwards starts a new one. A link is stored only once
// the gateway created it, so a failed creation leaves nothing behind.
//
// The same-day row of a request or an access message is today's local day,
// as for every notification (messaging/notification_day).
//
// The poller classifies each failed check by the gateway's error kinds: a
// missing or refused token, a rate limit or no network would fail every other
// link too, so the run ends there; anything else skips only that link.
// Links are polled in id order. A link the gateway reported "cancelled" or
// "expired" (a rejected card, say) is polled too while it is in the window:
// the client may pay the same preference afterwards, and a webhook of that
// payment can be lost.
//
// The webhook answers 200 for every notification it understood, paid or
// not, known link or not; a payment it could not read is a 502, so that the
// gateway delivers the notification again instead of it being lost.

#include "billing/payment_links.h"

#include <fmt/format.h>

#include "billing/payment_settings.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/random.h"
#include "customers/account_access.h"
#include "customers/accounts.h"
#include "http/errors.h"
#include "messaging/message_kinds.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/subscription_messages.h"

namespace kv::billing {

namespace {

using http::HttpError;

constexpr NamedLogger LOG{"main"};

constexpr const char* NOT_FOUND = "Suscripción no encontrada";

using SubscriptionView = messaging::SubscriptionFacts;

SubscriptionView load_subscription_or_404(store::Session& db, int64_t sid) {
  auto facts = messaging::load_subscription_facts(db, sid);
  if (!facts) throw HttpError(404, NOT_FOUND);
  return std::move(*facts);
}

PaymentLinkRow create_and_store(store::Session& db, const SubscriptionView& sub,
                                std::string_view gateway_name) {
  if (sub.price.value_or(0.0) <= 0)
    throw HttpError(400, "La suscripción no tiene precio configurado");
  auto gateway = get_gateway(gateway_name);
  if (!gateway->is_configured(&db)) throw HttpError(400, gateway->not_configured_detail());
  const std::string currency = business_currency(db);
  const std::string reference = fmt::format("kavorin_{}_{}", sub.id, token_urlsafe(12));
  PaymentLinkResult created;
  try {
    created = gateway->create_link(db, sub.id, *sub.price,
                                   sub.service_name + " — " + sub.client_name, currency, reference);
  } catch (const std::exception& e) {
    LOG->error("[Payments] error creando link: {}", log_safe(e.what()));
    throw HttpError(502, "No se pudo crear el link en " + gateway->name() + ": " + e.what());
  }
  db.exec(
      "INSERT INTO payment_links (subscription_id, gateway, amount, currency, link_url, status, "
      "external_id, created_at, paid_at) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, NULL)",
      sub.id, gateway->name(), *sub.price, created.currency, created.url, created.external_id,
      format_db_timestamp(utcnow()));
  const int64_t id = db.last_insert_id();
  db.commit();
  return load_payment_link(db, id).value();
}

// A profile name or PIN is enough by itself, even without an account. The account's fields count
// only when the account row exists, and one non-empty field among them suffices.
bool has_access_details(const SubscriptionView& s) {
  const messaging::AccessFields& a = s.access;
  if (!a.profile_name.empty() || !a.profile_pin.empty()) return true;
  return s.has_account && (!a.email.empty() || !a.password.empty() || !a.access_url.empty() ||
                           !a.access_token.empty());
}

// Used for the welcome message, which needs a real date. It is evaluated as an argument of that
// message, so an unreadable date throws before anything is queued.
Date end_date_of(const SubscriptionView& s) {
  if (auto d = customers::read_stored_date(s.end_date)) return *d;
  throw std::runtime_error(fmt::format("suscripción {} con fecha de vencimiento ilegible", s.id));
}

SentMessage queue_and_deliver(store::Session& db, int64_t sid, std::string_view type,
                              const std::string& message, std::optional<int64_t> account_id,
                              std::optional<std::string> link_url) {
  const int64_t id = messaging::queue_todays_notification(db, sid, type, message, account_id);
  db.commit();
  SentMessage sent;
  sent.notification_id = id;
  sent.link_url = std::move(link_url);
  sent.delivery = messaging::deliver_now(db, id);
  return sent;
}

// Whether a poll run goes on after a failed check.
enum class AfterFailure { NextLink, EndRun };

AfterFailure classify(const std::string& reference) {
  try {
    throw;
  } catch (const GatewayConfigError& e) {
    LOG->warn("[Poll] token MP no configurado: {}", e.what());
    return AfterFailure::EndRun;
  } catch (const GatewayHttpError& e) {
    if (e.status == 401 || e.status == 403) {
      LOG->warn("[Poll] token MP rechazado (HTTP {}) — abortando batch", e.status);
      return AfterFailure::EndRun;
    }
    if (e.status == 429) {
      LOG->info("[Poll] MP rate limit (429) — reintento en próximo tick");
      return AfterFailure::EndRun;
    }
    LOG->debug("[Poll] HTTP {} en {}: {}", e.status, reference, log_safe(e.what()));
    return AfterFailure::NextLink;
  } catch (const GatewayTimeout&) {
    LOG->debug("[Poll] timeout en {}", reference);
    return AfterFailure::NextLink;
  } catch (const GatewayConnectionError&) {
    LOG->debug("[Poll] sin red — interrumpo batch");
    return AfterFailure::EndRun;
  } catch (const std::exception& e) {
    LOG->debug("[Poll] error consultando {}: {}", reference, log_safe(e.what()));
    return AfterFailure::NextLink;
  }
}

struct PolledLink {
  PaymentLinkRow link;
  std::optional<std::string> client_name;
};

std::optional<std::string> client_name_of(store::Session& db, int64_t subscription_id) {
  auto st = db.query(
      "SELECT c.name AS client_name FROM subscriptions s JOIN clients c ON c.id = s.client_id "
      "WHERE s.id = ?",
      subscription_id);
  if (!st.executeStep()) return std::nullopt;
  return store::read_optional_text(st.getColumn("client_name"));
}

std::vector<PolledLink> pollable_links(store::Session& db, const std::string& gateway) {
  const std::string cutoff = format_db_timestamp(utcnow() - std::chrono::days{POLL_WINDOW_DAYS});
  std::vector<PolledLink> out;
  for (PaymentLinkRow& link : load_unpaid_links(db, gateway, cutoff)) {
    std::optional<std::string> name = client_name_of(db, link.subscription_id);
    out.push_back({std::move(link), std::move(name)});
  }
  return out;
}

// A payment this process applied, told to the owner: its own alert, shown
// natively, whichever road confirmed it. Call with no transaction open.
void announce(std::string_view tag, const PaymentLinkRow& link,
              const std::optional<std::string>& client_name, std::optional<double> amount) {
  try {
    const std::string body =
        fmt::format("{} pagó {} {:.2f}", client_name.value_or("(cliente desconocido)"),
                    link.currency, amount.value_or(link.amount));
    messaging::raise_alert(messaging::alert::payment_received(link.id, body));
  } catch (const std::exception& e) {
    LOG->debug("{} notify_native falló: {}", tag, e.what());
  }
}

void poll_run(store::Session& db, const std::string& gateway_name) {
  auto gateway = get_gateway(gateway_name);
  if (!gateway->is_configured(&db)) return;
  const std::vector<PolledLink> links = pollable_links(db, gateway->name());
  if (links.empty()) return;
  LOG->info("[Poll] revisando {} link(s) pendientes en {}", links.size(), gateway->name());
  for (const PolledLink& polled : links) {
    WebhookEvent event;
    try {
      event = gateway->check_paid(db, polled.link.external_id);
    } catch (const std::exception&) {
      if (classify(polled.link.external_id) == AfterFailure::EndRun) return;
      continue;
    }
    if (event.status != "paid") continue;
    bool changed = false;
    try {
      changed = mark_paid(db, polled.link, event.amount ? Json(*event.amount) : Json(nullptr),
                          payment_method_label(polled.link.gateway), store::Origin::Poller);
    } catch (const std::exception& e) {
      // mark_paid rolled the session back.
      LOG->error("[Poll] mark_paid falló para link {}: {}", polled.link.id, e.what());
      continue;
    }
    if (changed) announce("[Poll]", polled.link, polled.client_name, event.amount);
  }
}

}  // namespace

PaymentLinkRow generate_payment_link(store::Session& db, int64_t subscription_id,
                                     std::string_view gateway) {
  return create_and_store(db, load_subscription_or_404(db, subscription_id), gateway);
}

std::vector<std::string> request_methods() {
  std::vector<std::string> methods = gateway_names();
  methods.emplace_back(TRANSFER_METHOD);
  return methods;
}

SentMessage send_payment_request(store::Session& db, int64_t subscription_id,
                                 RequestMethod method) {
  const SubscriptionView sub = load_subscription_or_404(db, subscription_id);
  std::string currency = business_currency(db);
  std::optional<std::string> link_url;
  std::string bank_block;
  std::string_view type;
  if (!method.gateway.empty()) {
    const PaymentLinkRow link = create_and_store(db, sub, method.gateway);
    if (!link.link_url.empty()) link_url = link.link_url;
    if (!link.currency.empty()) currency = link.currency;
    type = get_gateway(method.gateway)->request_kind();
  } else {
    bank_block = messaging::bank_transfer_block(db);
    if (bank_block.empty())
      throw HttpError(400,
                      "No cargaste tus datos de transferencia. Abrí 💳 Mercado Pago → «Datos de "
                      "transferencia» y completá al menos un campo.");
    type = messaging::kind::PAYMENT_REQUEST_TRANSFER.name;
  }
  // Both kinds share the request's builder.
  const std::string message = messaging::kind::PAYMENT_REQUEST_MP.text(
      sub.client_name, sub.service_name, sub.price.value_or(0.0), currency,
      customers::read_stored_date(sub.end_date), link_url.value_or(""), bank_block);
  return queue_and_deliver(db, sub.id, type, message, std::nullopt, link_url);
}

SentMessage send_access(store::Session& db, int64_t subscription_id) {
  const SubscriptionView sub = load_subscription_or_404(db, subscription_id);
  if (sub.has_account && sub.model == "enlace") {
    const auto link = customers::take_invite_link(db, *sub.account_id, sub.id);
    if (!link)
      throw HttpError(400, fmt::format("No hay enlaces de invitación disponibles en '{}'. Agregá "
                                       "enlaces en 🔐 Mis Cuentas y volvé a intentarlo.",
                                       sub.alias));
    return queue_and_deliver(
        db, sub.id, messaging::kind::INVITE_LINK.name,
        messaging::kind::INVITE_LINK.text(sub.client_name, sub.service_name, *link), sub.account_id,
        std::nullopt);
  }
  if (!has_access_details(sub))
    throw HttpError(400,
                    "Esta suscripción no tiene datos de acceso para enviar (ni perfil/PIN ni una "
                    "cuenta con credenciales/panel).");
  return queue_and_deliver(db, sub.id, messaging::kind::WELCOME.name,
                           messaging::kind::WELCOME.text(sub.client_name, sub.service_name,
                                                         end_date_of(sub), sub.access),
                           sub.has_account ? sub.account_id : std::nullopt, std::nullopt);
}

std::vector<PaymentLinkRow> list_payment_links(store::Session& db, int64_t subscription_id) {
  return load_subscription_links(db, subscription_id);
}

WebhookOutcome handle_payment_webhook(store::Session& db, std::string_view gateway_name,
                                      const WebhookRequest& request) {
  auto gateway = get_gateway(gateway_name);
  WebhookEvent event;
  try {
    event = gateway->verify_webhook(db, request);
  } catch (const InvalidWebhook& e) {
    LOG->warn("[Webhook] firma inválida: {}", log_safe(e.what()));
    throw HttpError(403, "Firma inválida");
  }
  WebhookOutcome outcome;
  if (event.kind == WebhookEvent::Kind::Ignored) {
    outcome.kind = WebhookOutcome::Kind::Ignored;
    return outcome;
  }
  if (event.kind == WebhookEvent::Kind::Unreadable)
    throw HttpError(502, "No se pudo leer el pago en " + gateway->name());
  auto link = find_payment_link_by_reference(db, event.external_id);
  if (!link) {
    LOG->warn("[Webhook] PaymentLink no encontrado: {}", log_safe(event.external_id));
    outcome.kind = WebhookOutcome::Kind::UnknownLink;
    return outcome;
  }
  if (event.status != "paid") {
    if ((event.status == "cancelled" || event.status == "expired") && link->status == "pending")
      db.exec("UPDATE payment_links SET status = ? WHERE id = ? AND status = 'pending'",
              event.status, link->id);
    outcome.kind = WebhookOutcome::Kind::NotPaid;
    outcome.status = event.status;
    return outcome;
  }
  bool changed = false;
  try {
    changed = mark_paid(db, *link, event.amount ? Json(*event.amount) : Json(nullptr),
                        payment_method_label(link->gateway), store::Origin::Webhook);
  } catch (const std::exception& e) {
    // mark_paid rolled the session back.
    LOG->error("[Webhook] mark_paid falló: {}", e.what());
    throw HttpError(500, "Error procesando pago");
  }
  outcome.kind = WebhookOutcome::Kind::Paid;
  outcome.status = changed ? "paid" : "already_paid";
  {
    auto st = db.query("SELECT id AS id, end_date AS end_date FROM subscriptions WHERE id = ?",
                       link->subscription_id);
    if (st.executeStep()) {
      outcome.subscription_id = st.getColumn("id").getInt64();
      outcome.new_end_date =
          customers::read_stored_date(store::read_text(st.getColumn("end_date")));
    }
  }
  if (changed) {
    const std::optional<std::string> client = client_name_of(db, link->subscription_id);
    // The alert is recorded in a session of its own: this one holds nothing.
    db.commit();
    announce("[Webhook]", *link, client, event.amount);
  }
  return outcome;
}

void poll_payment_links() {
  try {
    store::Session db;
    for (const std::string& gateway : gateway_names()) poll_run(db, gateway);
  } catch (const std::exception& e) {
    LOG->error("[Poll] error inesperado: {}", log_safe(e.what()));
  } catch (...) {
    LOG->error("[Poll] error inesperado: excepción desconocida");
  }
}

}  // namespace kv::billing
