// Implementation notes.
// Every check of a route runs before its first write, so a refused request
// changes nothing; the session is committed once at the end. Renewal and
// reinstatement keep one message per subscription, type and local day
// (queue_todays_notification); a manual expulsion always inserts, however
// many times a day it happens. The list reads clients, services and
// accounts by joins and all payment counts in one grouped query.

#include "customers/subscriptions.h"

#include <map>
#include <unordered_map>
#include <variant>

#include "core/clock.h"
#include "customers/accounts.h"
#include "http/json_text.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"

namespace kv::customers {

namespace {

using http::HttpError;
using http::Json;

struct Current {
  int64_t id = 0;
  int64_t client_id = 0;
  int64_t service_id = 0;
  std::optional<int64_t> account_id;
  std::string profile_name;
  std::string profile_pin;
  std::string status;
};

Current load_or_404(store::Session& db, int64_t sid) {
  auto st = db.query(
      "SELECT id, client_id, service_id, account_id, profile_name, profile_pin, status "
      "FROM subscriptions WHERE id = ?",
      sid);
  if (!st.executeStep()) throw HttpError(404, "Suscripción no encontrada");
  Current c;
  c.id = st.getColumn(0).getInt64();
  c.client_id = st.getColumn(1).getInt64();
  c.service_id = st.getColumn(2).getInt64();
  c.account_id = store::read_optional_int(st.getColumn(3));
  c.profile_name = store::read_text(st.getColumn(4));
  c.profile_pin = store::read_text(st.getColumn(5));
  c.status = store::read_text(st.getColumn(6));
  return c;
}

Date to_date(const std::string& text) { return parse_date(text).value(); }

void require_period(const std::string& start, const std::string& end) {
  if (to_date(end) <= to_date(start))
    throw HttpError(400, "La fecha de vencimiento debe ser posterior a la fecha de inicio");
}

// The account must exist and belong to the service.
void check_account(store::Session& db, int64_t account_id, int64_t service_id) {
  auto st = db.query("SELECT service_id FROM service_accounts WHERE id = ?", account_id);
  if (!st.executeStep()) throw HttpError(404, "Cuenta no encontrada");
  if (st.getColumn(0).isNull() || st.getColumn(0).getInt64() != service_id)
    throw HttpError(400, "La cuenta no pertenece al servicio seleccionado");
}

void require_service(store::Session& db, int64_t service_id) {
  if (!db.scalar_int("SELECT id FROM services WHERE id = ?", service_id))
    throw HttpError(404, "Servicio no encontrado");
}

// Names and access data of a subscription for its messages.
struct MessageParts {
  std::string client_name;
  std::string service_name;
  messaging::AccessFields access;
};

MessageParts message_parts(store::Session& db, int64_t sid) {
  auto st = db.query(
      "SELECT c.name, v.name, s.profile_name, s.profile_pin, a.account_email, "
      "a.account_password, a.access_url, a.access_token "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE s.id = ?",
      sid);
  st.executeStep();
  MessageParts p;
  p.client_name = store::read_text(st.getColumn(0));
  p.service_name = store::read_text(st.getColumn(1));
  p.access.profile_name = store::read_text(st.getColumn(2));
  p.access.profile_pin = store::read_text(st.getColumn(3));
  p.access.email = store::read_text(st.getColumn(4));
  p.access.password = store::read_secret(st.getColumn(5));
  p.access.access_url = store::read_text(st.getColumn(6));
  p.access.access_token = store::read_secret(st.getColumn(7));
  return p;
}

void commit_and_deliver(store::Session& db) {
  db.commit();
  messaging::fire_wa(DELIVERY_DELAY_SECONDS);
}

// Binds the list filters, in the order list_where() writes them.
struct ListQuery {
  std::string where;
  std::vector<std::variant<std::string, int64_t>> args;

  explicit ListQuery(const SubscriptionFilter& f) {
    where = " WHERE 1 = 1";
    if (f.status != "all") {
      where += " AND s.status = ?";
      args.emplace_back(f.status);
    }
    if (f.service_id != 0) {
      where += " AND s.service_id = ?";
      args.emplace_back(f.service_id);
    }
    if (f.client_id != 0) {
      where += " AND s.client_id = ?";
      args.emplace_back(f.client_id);
    }
  }

  SQLite::Statement prepare(store::Session& db, const std::string& sql) const {
    SQLite::Statement st(db.db(), sql);
    int i = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(i++, v); }, a);
    return st;
  }
};

}  // namespace

std::string list_subscriptions(store::Session& db, const SubscriptionFilter& filter) {
  const ListQuery q(filter);
  std::unordered_map<int64_t, int64_t> payment_counts;
  {
    auto st = q.prepare(db,
                        "SELECT p.subscription_id, COUNT(*) FROM payments p "
                        "JOIN subscriptions s ON s.id = p.subscription_id" +
                            q.where + " GROUP BY p.subscription_id");
    while (st.executeStep())
      payment_counts[st.getColumn(0).getInt64()] = st.getColumn(1).getInt64();
  }
  auto st = q.prepare(
      db,
      "SELECT s.id, s.client_id, c.name, c.whatsapp, c.telegram, s.service_id, v.name, v.icon, "
      "v.color, s.account_id, a.alias, s.profile_name, s.profile_pin, s.start_date, s.end_date, "
      "s.price, s.status, s.notes, s.created_at "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "LEFT JOIN service_accounts a ON a.id = s.account_id" +
          q.where + " ORDER BY s.end_date ASC, s.id ASC");
  const Date today = local_today();
  http::JsonText out;
  out.begin_array();
  auto text = [&](int col) { return std::string_view(st.getColumn(col).getText("")); };
  while (st.executeStep()) {
    const int64_t id = st.getColumn(0).getInt64();
    const std::string_view end_date = text(14);
    const std::string_view status = text(16);
    std::optional<int64_t> days_left;
    if (status == "active")
      if (auto end = parse_date(end_date)) days_left = (*end - today).count();
    const auto count = payment_counts.find(id);
    out.begin_object()
        .member("id", id)
        .member("client_id", store::read_optional_int(st.getColumn(1)))
        .member("client_name", text(2))
        .member("client_whatsapp", text(3))
        .member("client_telegram", text(4))
        .member("service_id", store::read_optional_int(st.getColumn(5)))
        .member("service_name", text(6))
        .member("service_icon", text(7))
        .member("service_color", text(8))
        .member("account_id", store::read_optional_int(st.getColumn(9)))
        .member("account_alias", store::read_optional_text(st.getColumn(10)))
        .member("profile_name", text(11))
        .member("profile_pin", text(12))
        .member("start_date", text(13))
        .member("end_date", end_date)
        .member("price", st.getColumn(15).isNull() ? 0.0 : st.getColumn(15).getDouble())
        .member("status", status)
        .member("days_left", days_left)
        .member("notes", text(17))
        .member("payment_count", count == payment_counts.end() ? int64_t{0} : count->second)
        .member("created_at", db_to_iso(std::string(text(18))))
        .end_object();
  }
  out.end_array();
  return out.take();
}

CreatedSubscription create_subscription(store::Session& db, const SubscriptionInput& in) {
  require_period(in.start_date, in.end_date);
  if (!db.scalar_int("SELECT id FROM clients WHERE id = ? AND active = 1", in.client_id))
    throw HttpError(404, "Cliente no encontrado o inactivo");
  require_service(db, in.service_id);
  if (in.account_id) {
    check_account(db, *in.account_id, in.service_id);
    ensure_account_capacity(db, *in.account_id, std::nullopt);
  }
  db.exec(
      "INSERT INTO subscriptions (client_id, service_id, account_id, profile_name, profile_pin, "
      "start_date, end_date, price, status, notes, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)",
      in.client_id, in.service_id, in.account_id, in.profile_name, in.profile_pin, in.start_date,
      in.end_date, in.price, in.notes, format_db_timestamp(utcnow()));
  CreatedSubscription out;
  out.id = db.last_insert_id();
  // Encrypted columns keep "" as "", so emptiness is readable without decrypting.
  out.access_pending =
      !in.profile_name.empty() || !in.profile_pin.empty() ||
      (in.account_id &&
       db.scalar_int("SELECT 1 FROM service_accounts WHERE id = ? AND ("
                     "coalesce(account_email, '') <> '' OR coalesce(account_password, '') <> '' "
                     "OR coalesce(access_url, '') <> '' OR coalesce(access_token, '') <> '' "
                     "OR model = 'enlace')",
                     *in.account_id)
           .has_value());
  db.commit();
  return out;
}

void update_subscription(store::Session& db, int64_t sid, const SubscriptionInput& in) {
  const Current cur = load_or_404(db, sid);
  require_period(in.start_date, in.end_date);
  if (!db.scalar_int("SELECT id FROM clients WHERE id = ?", in.client_id))
    throw HttpError(404, "Cliente no encontrado");
  require_service(db, in.service_id);
  if (in.account_id) check_account(db, *in.account_id, in.service_id);
  if (cur.status == "active" && in.account_id) ensure_account_capacity(db, *in.account_id, sid);
  db.exec(
      "UPDATE subscriptions SET client_id = ?, service_id = ?, account_id = ?, profile_name = ?, "
      "profile_pin = ?, start_date = ?, end_date = ?, price = ?, notes = ? WHERE id = ?",
      in.client_id, in.service_id, in.account_id, in.profile_name, in.profile_pin, in.start_date,
      in.end_date, in.price, in.notes, sid);
  db.commit();
}

void renew_subscription(store::Session& db, int64_t sid, const RenewInput& in) {
  const Current cur = load_or_404(db, sid);
  const Date new_end = to_date(in.new_end_date);
  if (new_end <= local_today())
    throw HttpError(400, "La fecha de renovación debe ser posterior a hoy");
  if (cur.account_id) ensure_account_capacity(db, *cur.account_id, sid);
  db.exec("UPDATE subscriptions SET end_date = ?, status = 'active' WHERE id = ?", in.new_end_date,
          sid);
  if (in.record_payment && in.price > 0)
    db.exec(
        "INSERT INTO payments (subscription_id, amount, method, notes, paid_at) "
        "VALUES (?, ?, ?, '', ?)",
        sid, in.price, in.payment_method, format_db_timestamp(utcnow()));
  const MessageParts p = message_parts(db, sid);
  messaging::queue_todays_notification(
      db, sid, "renewal", messaging::renewal_msg(p.client_name, p.service_name, new_end, p.access),
      cur.account_id);
  commit_and_deliver(db);
}

ExpelOutcome expel_subscription(store::Session& db, int64_t sid) {
  const Current cur = load_or_404(db, sid);
  if (cur.status == "expelled") return ExpelOutcome::AlreadyExpelled;
  db.exec("UPDATE subscriptions SET status = 'expelled' WHERE id = ?", sid);
  const MessageParts p = message_parts(db, sid);
  messaging::insert_notification(db, sid, "expelled",
                                 messaging::expelled_msg(p.client_name, p.service_name));
  commit_and_deliver(db);
  return ExpelOutcome::Expelled;
}

void reinstate_subscription(store::Session& db, int64_t sid, const ReinstateInput& in) {
  const Current cur = load_or_404(db, sid);
  if (cur.status != "expelled")
    throw HttpError(400, "Solo se pueden reintegrar suscripciones expulsadas");
  if (cur.account_id) ensure_account_capacity(db, *cur.account_id, sid);
  db.exec(
      "UPDATE subscriptions SET status = 'active', start_date = ?, end_date = ?, price = ? "
      "WHERE id = ?",
      in.start_date, in.end_date, in.price, sid);
  const MessageParts p = message_parts(db, sid);
  messaging::queue_todays_notification(
      db, sid, "reactivation",
      messaging::reactivation_msg(p.client_name, p.service_name, to_date(in.end_date), p.access),
      cur.account_id);
  commit_and_deliver(db);
}

void delete_subscription(store::Session& db, int64_t sid) {
  load_or_404(db, sid);
  db.savepoint([&] {
    db.exec("DELETE FROM payments WHERE subscription_id = ?", sid);
    db.exec("DELETE FROM notification_logs WHERE subscription_id = ?", sid);
    db.exec("DELETE FROM subscriptions WHERE id = ?", sid);
  });
  db.commit();
}

}  // namespace kv::customers
