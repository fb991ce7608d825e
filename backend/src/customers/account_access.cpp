// Implementation notes.
// Messages are built first and their texts encrypted in one parallel batch
// (store::encode_columns), so an account with many subscribers costs one
// round of key derivations, not one per message; the same goes for a pasted
// block of invite links. The list of the pool derives the keys of every
// stored link in one batch before decoding them.
//
// A second credential update on the same day rewrites each subscriber's row
// of the day while it is still pending, so the client gets one message with
// the newest password; a row already sent (or going out, or dismissed) keeps
// its text and a new row is queued after it.
//
// Links are handed out in storage order (by id). The session is a writing one,
// so two requests that hand out links run one after the other and never give
// the same link twice.

#include "customers/account_access.h"

#include "core/clock.h"
#include "core/text.h"
#include "customers/subscriptions.h"
#include "http/errors.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"

namespace kv::customers {

namespace {

using http::HttpError;

constexpr const char* CREDENTIALS_TYPE = "credentials_update";
constexpr const char* INVITE_TYPE = "invite_link";

struct AccountHead {
  std::string alias;
  std::string email;
  std::string model;
  std::string service_name;
};

AccountHead load_account_or_404(store::Session& db, int64_t account_id) {
  auto st = db.query(
      "SELECT a.alias, a.account_email, a.model, v.name FROM service_accounts a "
      "LEFT JOIN services v ON v.id = a.service_id WHERE a.id = ?",
      account_id);
  if (!st.executeStep()) throw HttpError(404, "Cuenta no encontrada");
  AccountHead a;
  a.alias = store::read_text(st.getColumn(0));
  a.email = store::read_text(st.getColumn(1));
  a.model = store::read_text(st.getColumn(2));
  a.service_name = store::read_text(st.getColumn(3));
  return a;
}

struct ActiveSeat {
  int64_t subscription_id = 0;
  std::string client_name;
  std::string profile_name;
  std::string profile_pin;
};

std::vector<ActiveSeat> active_seats(store::Session& db, int64_t account_id) {
  auto st = db.query(
      "SELECT s.id, c.name, s.profile_name, s.profile_pin FROM subscriptions s "
      "LEFT JOIN clients c ON c.id = s.client_id "
      "WHERE s.account_id = ? AND s.status = 'active' ORDER BY s.id",
      account_id);
  std::vector<ActiveSeat> seats;
  while (st.executeStep()) {
    ActiveSeat seat;
    seat.subscription_id = st.getColumn(0).getInt64();
    seat.client_name = store::read_text(st.getColumn(1));
    seat.profile_name = store::read_text(st.getColumn(2));
    seat.profile_pin = store::read_text(st.getColumn(3));
    seats.push_back(std::move(seat));
  }
  return seats;
}

struct Outgoing {
  int64_t subscription_id = 0;
  std::string message;
};

// Encrypts the texts in one batch and queues each one of the day.
void queue_all(store::Session& db, int64_t account_id, const char* type,
               const std::vector<Outgoing>& outgoing, messaging::TodaysRow which) {
  std::vector<std::string> texts;
  texts.reserve(outgoing.size());
  for (const Outgoing& o : outgoing) texts.push_back(o.message);
  const std::vector<std::string> stored = store::encode_columns(texts);
  for (size_t i = 0; i < outgoing.size(); ++i)
    messaging::queue_todays_notification(db, outgoing[i].subscription_id, type,
                                         store::Encoded{stored[i]}, account_id, which);
}

void commit_and_deliver(store::Session& db) {
  db.commit();
  messaging::fire_wa(DELIVERY_DELAY_SECONDS);
}

}  // namespace

int64_t update_credentials(store::Session& db, int64_t account_id, const std::string& new_password,
                           const std::string& new_email) {
  if (trim(new_password).empty()) throw HttpError(400, "La nueva contraseña no puede estar vacía");
  const AccountHead account = load_account_or_404(db, account_id);
  if (new_email.empty())
    db.exec("UPDATE service_accounts SET account_password = ? WHERE id = ?",
            store::Secret{new_password}, account_id);
  else
    db.exec("UPDATE service_accounts SET account_password = ?, account_email = ? WHERE id = ?",
            store::Secret{new_password}, new_email, account_id);
  const std::string& email = new_email.empty() ? account.email : new_email;

  std::vector<Outgoing> outgoing;
  for (const ActiveSeat& seat : active_seats(db, account_id))
    outgoing.push_back(
        {seat.subscription_id,
         messaging::credentials_msg(seat.client_name, account.service_name, account.alias, email,
                                     new_password, seat.profile_name, seat.profile_pin)});
  queue_all(db, account_id, CREDENTIALS_TYPE, outgoing, messaging::TodaysRow::StillPending);
  commit_and_deliver(db);
  return int64_t(outgoing.size());
}

int64_t resend_invites(store::Session& db, int64_t account_id) {
  const AccountHead account = load_account_or_404(db, account_id);
  if (account.model != "enlace") throw HttpError(400, "La cuenta no es de tipo enlace");

  std::vector<Outgoing> outgoing;
  for (const ActiveSeat& seat : active_seats(db, account_id)) {
    const auto link = take_invite_link(db, account_id, seat.subscription_id);
    if (!link) continue;
    outgoing.push_back({seat.subscription_id, messaging::invite_link_msg(
                                                  seat.client_name, account.service_name, *link)});
  }
  queue_all(db, account_id, INVITE_TYPE, outgoing, messaging::TodaysRow::Any);
  commit_and_deliver(db);
  return int64_t(outgoing.size());
}

std::vector<InviteLinkEntry> list_invite_links(store::Session& db, int64_t account_id) {
  auto st = db.query(
      "SELECT id, link, status, used_at FROM invite_links WHERE account_id = ? "
      "ORDER BY created_at, id",
      account_id);
  std::vector<InviteLinkEntry> links;
  std::vector<std::string> stored;
  while (st.executeStep()) {
    InviteLinkEntry e;
    e.id = st.getColumn(0).getInt64();
    stored.push_back(store::read_text(st.getColumn(1)));
    e.status = store::read_text(st.getColumn(2));
    e.used_at = store::read_optional_text(st.getColumn(3));
    links.push_back(std::move(e));
  }
  store::prefetch_column_keys(stored);
  for (size_t i = 0; i < links.size(); ++i) links[i].link = store::decode_column(stored[i]);
  return links;
}

int64_t add_invite_links(store::Session& db, int64_t account_id,
                         const std::vector<std::string>& links) {
  load_account_or_404(db, account_id);
  std::vector<std::string> kept;
  for (const std::string& link : links)
    if (std::string t = trim(link); !t.empty()) kept.push_back(std::move(t));
  const std::vector<std::string> stored = store::encode_columns(kept);
  const std::string now = format_db_timestamp(utcnow());
  for (const std::string& value : stored)
    db.exec(
        "INSERT INTO invite_links (account_id, link, status, subscription_id, used_at, "
        "created_at) VALUES (?, ?, 'available', NULL, NULL, ?)",
        account_id, store::Encoded{value}, now);
  db.commit();
  return int64_t(stored.size());
}

void delete_invite_link(store::Session& db, int64_t account_id, int64_t link_id) {
  auto st = db.query("SELECT status FROM invite_links WHERE id = ? AND account_id = ?", link_id,
                     account_id);
  if (!st.executeStep()) throw HttpError(404, "Enlace no encontrado");
  if (store::read_text(st.getColumn(0)) == "used")
    throw HttpError(400, "No se puede eliminar un enlace ya usado");
  db.exec("DELETE FROM invite_links WHERE id = ?", link_id);
  db.commit();
}

std::optional<std::string> take_invite_link(store::Session& db, int64_t account_id,
                                            int64_t subscription_id) {
  {
    auto bound = db.query(
        "SELECT link FROM invite_links WHERE account_id = ? AND subscription_id = ? "
        "ORDER BY id LIMIT 1",
        account_id, subscription_id);
    if (bound.executeStep()) return store::read_secret(bound.getColumn(0));
  }
  int64_t id = 0;
  std::string link;
  {
    auto available = db.query(
        "SELECT id, link FROM invite_links WHERE account_id = ? AND status = 'available' "
        "ORDER BY id LIMIT 1",
        account_id);
    if (!available.executeStep()) return std::nullopt;
    id = available.getColumn(0).getInt64();
    link = store::read_secret(available.getColumn(1));
  }
  db.exec("UPDATE invite_links SET status = 'used', subscription_id = ?, used_at = ? WHERE id = ?",
          subscription_id, format_db_timestamp(utcnow()), id);
  return link;
}

}  // namespace kv::customers
