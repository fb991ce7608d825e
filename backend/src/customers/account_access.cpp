// Implementation notes.
// A pasted block of invite links is encrypted in one parallel batch
// (store::encode_columns), so it costs one round of key derivations, not one
// per link; the messages to an account's subscribers are batched the same
// way by messaging. The list of the pool derives the keys of every stored
// link in one batch before decoding them.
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

#include <set>

#include "core/clock.h"
#include "core/text.h"
#include "http/errors.h"
#include "messaging/subscription_messages.h"
#include "store/activity_log.h"
#include "store/column_codec.h"

namespace kv::customers {

namespace {

using http::HttpError;

struct AccountHead {
  std::string alias;
  std::string email;
  std::string model;
  std::string service_name;
};

AccountHead load_account_or_404(store::Session& db, int64_t account_id) {
  auto st = db.query(
      "SELECT a.alias AS alias, a.account_email AS email, a.model AS model, "
      "v.name AS service_name FROM service_accounts a "
      "LEFT JOIN services v ON v.id = a.service_id WHERE a.id = ?",
      account_id);
  if (!st.executeStep()) throw HttpError(404, "Cuenta no encontrada");
  AccountHead a;
  a.alias = store::read_text(st.getColumn("alias"));
  a.email = store::read_text(st.getColumn("email"));
  a.model = store::read_text(st.getColumn("model"));
  a.service_name = store::read_text(st.getColumn("service_name"));
  return a;
}

// The account's active subscriptions, by id.
std::vector<messaging::AccountSubscriber> active_subscribers(store::Session& db,
                                                             int64_t account_id) {
  auto st = db.query(
      "SELECT s.id AS subscription_id, c.name AS client_name, s.profile_name AS profile_name, "
      "s.profile_pin AS profile_pin FROM subscriptions s "
      "LEFT JOIN clients c ON c.id = s.client_id "
      "WHERE s.account_id = ? AND s.status = 'active' ORDER BY s.id",
      account_id);
  std::vector<messaging::AccountSubscriber> subscribers;
  while (st.executeStep()) {
    messaging::AccountSubscriber s;
    s.subscription_id = st.getColumn("subscription_id").getInt64();
    s.client_name = store::read_text(st.getColumn("client_name"));
    s.profile_name = store::read_text(st.getColumn("profile_name"));
    s.profile_pin = store::read_text(st.getColumn("profile_pin"));
    subscribers.push_back(std::move(s));
  }
  return subscribers;
}

}  // namespace

int64_t update_credentials(store::Session& db, int64_t account_id, const std::string& new_password,
                           const std::string& new_email) {
  if (trim(new_password).empty()) throw HttpError(400, "La nueva contraseña no puede estar vacía");
  const AccountHead account = load_account_or_404(db, account_id);
  const store::AccountLogin before = store::read_account_login(db, account_id);
  if (new_email.empty())
    db.exec("UPDATE service_accounts SET account_password = ? WHERE id = ?",
            store::Secret{new_password}, account_id);
  else
    db.exec("UPDATE service_accounts SET account_password = ?, account_email = ? WHERE id = ?",
            store::Secret{new_password}, new_email, account_id);
  const messaging::NewLogin login{.service_name = account.service_name,
                                  .alias = account.alias,
                                  .email = new_email.empty() ? account.email : new_email,
                                  .password = new_password};
  const int64_t queued = messaging::queue_new_login_messages(db, account_id, login,
                                                             active_subscribers(db, account_id));
  store::record_login_change(db, before, queued);
  return queued;
}

int64_t resend_invites(store::Session& db, int64_t account_id) {
  const AccountHead account = load_account_or_404(db, account_id);
  if (account.model != "enlace") throw HttpError(400, "La cuenta no es de tipo enlace");

  std::vector<messaging::InviteFor> invites;
  for (const messaging::AccountSubscriber& s : active_subscribers(db, account_id)) {
    auto link = take_invite_link(db, account_id, s.subscription_id);
    if (!link) continue;
    invites.push_back({s.subscription_id, s.client_name, std::move(*link)});
  }
  return messaging::queue_invite_link_messages(db, account_id, account.service_name, invites);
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
    e.id = st.getColumn("id").getInt64();
    stored.push_back(store::read_text(st.getColumn("link")));
    e.status = store::read_text(st.getColumn("status"));
    e.used_at = store::read_optional_text(st.getColumn("used_at"));
    links.push_back(std::move(e));
  }
  store::prefetch_column_keys(stored);
  for (size_t i = 0; i < links.size(); ++i) links[i].link = store::decode_column(stored[i]);
  return links;
}

bool is_web_link(std::string_view text) {
  const std::string lowered = to_lower_ascii(text.substr(0, 8));
  size_t host = 0;
  if (lowered.starts_with("https://"))
    host = 8;
  else if (lowered.starts_with("http://"))
    host = 7;
  else
    return false;
  if (text.size() <= host || text[host] == '/' || text[host] == '?' || text[host] == '#')
    return false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    if (cp <= ' ' || cp == 0x7f || trim(text.substr(i, len)).empty()) return false;
    i += len;
  }
  return true;
}

AddedLinks add_invite_links(store::Session& db, int64_t account_id,
                            const std::vector<std::string>& links) {
  load_account_or_404(db, account_id);
  AddedLinks out;
  std::set<std::string> known;
  for (InviteLinkEntry& e : list_invite_links(db, account_id)) known.insert(std::move(e.link));
  std::vector<std::string> kept;
  for (const std::string& link : links) {
    std::string t = trim(link);
    if (t.empty()) continue;
    if (!is_web_link(t))
      out.skipped.push_back({std::move(t), NOT_A_LINK});
    else if (!known.insert(t).second)
      out.skipped.push_back({std::move(t), REPEATED_LINK});
    else
      kept.push_back(std::move(t));
  }
  const std::vector<std::string> stored = store::encode_columns(kept);
  const std::string now = format_db_timestamp(utcnow());
  for (const std::string& value : stored)
    db.exec(
        "INSERT INTO invite_links (account_id, link, status, subscription_id, used_at, "
        "created_at) VALUES (?, ?, 'available', NULL, NULL, ?)",
        account_id, store::Encoded{value}, now);
  out.added = int64_t(stored.size());
  return out;
}

void delete_invite_link(store::Session& db, int64_t account_id, int64_t link_id) {
  auto st = db.query("SELECT status FROM invite_links WHERE id = ? AND account_id = ?", link_id,
                     account_id);
  if (!st.executeStep()) throw HttpError(404, "Enlace no encontrado");
  if (store::read_text(st.getColumn("status")) == "used")
    throw HttpError(400, "No se puede eliminar un enlace ya usado");
  db.exec("DELETE FROM invite_links WHERE id = ?", link_id);
}

std::optional<std::string> take_invite_link(store::Session& db, int64_t account_id,
                                            int64_t subscription_id) {
  {
    auto bound = db.query(
        "SELECT link FROM invite_links WHERE account_id = ? AND subscription_id = ? "
        "ORDER BY id LIMIT 1",
        account_id, subscription_id);
    if (bound.executeStep()) return store::read_secret(bound.getColumn("link"));
  }
  int64_t id = 0;
  std::string link;
  {
    auto available = db.query(
        "SELECT id, link FROM invite_links WHERE account_id = ? AND status = 'available' "
        "ORDER BY id LIMIT 1",
        account_id);
    if (!available.executeStep()) return std::nullopt;
    id = available.getColumn("id").getInt64();
    link = store::read_secret(available.getColumn("link"));
  }
  db.exec("UPDATE invite_links SET status = 'used', subscription_id = ?, used_at = ? WHERE id = ?",
          subscription_id, format_db_timestamp(utcnow()), id);
  return link;
}

}  // namespace kv::customers
