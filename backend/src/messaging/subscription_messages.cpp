// Implementation notes.
// The batch functions build every text first and encrypt them in one
// parallel batch (store::encode_columns), so an account with many
// subscribers costs one round of key derivations, not one per message.

#include "messaging/subscription_messages.h"

#include "core/clock.h"
#include "messaging/message_kinds.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"

namespace kv::messaging {

namespace {

// One text waiting for encryption. Its position in the vector is its only tie to the encoded text,
// so the order must not change in between.
struct Outgoing {
  int64_t subscription_id = 0;
  std::string message;
};

// Encrypts the texts in one batch and queues each one as the day's row of
// its subscription.
int64_t queue_batch(store::Session& db, int64_t account_id, std::string_view type,
                    const std::vector<Outgoing>& outgoing, TodaysRow which) {
  std::vector<std::string> texts;
  texts.reserve(outgoing.size());
  for (const Outgoing& o : outgoing) texts.push_back(o.message);
  const std::vector<std::string> stored = store::encode_columns(texts);
  // stored[i] is the encoded form of outgoing[i].message; the shared index puts each text on its
  // own subscription.
  for (size_t i = 0; i < outgoing.size(); ++i)
    queue_todays_notification(db, outgoing[i].subscription_id, type, store::Encoded{stored[i]},
                              account_id, which);
  // Counts the entries, not the new rows: three subscribers whose rows of today were rewritten
  // still give 3.
  return int64_t(outgoing.size());
}

}  // namespace

std::optional<SubscriptionFacts> load_subscription_facts(store::Session& db,
                                                         int64_t subscription_id) {
  auto st = db.query(
      "SELECT s.id AS id, s.price AS price, s.end_date AS end_date, s.account_id AS account_id, "
      "s.profile_name AS profile_name, s.profile_pin AS profile_pin, c.name AS client_name, "
      "v.name AS service_name, a.id AS account_row, a.model AS model, a.alias AS alias, "
      "a.account_email AS account_email, a.account_password AS account_password, "
      "a.access_url AS access_url, a.access_token AS access_token "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE s.id = ?",
      subscription_id);
  if (!st.executeStep()) return std::nullopt;
  using store::read_secret;
  using store::read_text;
  SubscriptionFacts f;
  f.id = st.getColumn("id").getInt64();
  if (!st.getColumn("price").isNull()) f.price = st.getColumn("price").getDouble();
  f.end_date = read_text(st.getColumn("end_date"));
  f.account_id = store::read_optional_int(st.getColumn("account_id"));
  f.access.profile_name = read_text(st.getColumn("profile_name"));
  f.access.profile_pin = read_text(st.getColumn("profile_pin"));
  f.client_name = read_text(st.getColumn("client_name"));
  f.service_name = read_text(st.getColumn("service_name"));
  f.has_account = !st.getColumn("account_row").isNull();
  f.model = read_text(st.getColumn("model"));
  f.alias = read_text(st.getColumn("alias"));
  f.access.email = read_text(st.getColumn("account_email"));
  f.access.password = read_secret(st.getColumn("account_password"));
  f.access.access_url = read_text(st.getColumn("access_url"));
  f.access.access_token = read_secret(st.getColumn("access_token"));
  return f;
}

void queue_subscription_message(store::Session& db, int64_t subscription_id,
                                SubscriptionEvent event) {
  const SubscriptionFacts f = load_subscription_facts(db, subscription_id).value();
  if (event == SubscriptionEvent::Expelled) {
    insert_notification(db, subscription_id, kind::EXPELLED.name,
                        kind::EXPELLED.text(f.client_name, f.service_name));
    return;
  }
  const bool renewed = event == SubscriptionEvent::Renewed;
  const auto& k = renewed ? kind::RENEWAL : kind::REACTIVATION;
  queue_todays_notification(
      db, subscription_id, k.name,
      k.text(f.client_name, f.service_name, parse_date(f.end_date).value(), f.access),
      f.account_id);
}

int64_t queue_new_login_messages(store::Session& db, int64_t account_id, const NewLogin& login,
                                 const std::vector<AccountSubscriber>& subscribers) {
  std::vector<Outgoing> outgoing;
  outgoing.reserve(subscribers.size());
  for (const AccountSubscriber& s : subscribers)
    outgoing.push_back(
        {s.subscription_id,
         kind::CREDENTIALS_UPDATE.text(s.client_name, login.service_name, login.alias, login.email,
                                       login.password, s.profile_name, s.profile_pin)});
  return queue_batch(db, account_id, kind::CREDENTIALS_UPDATE.name, outgoing,
                     TodaysRow::StillPending);
}

int64_t queue_invite_link_messages(store::Session& db, int64_t account_id,
                                   std::string_view service_name,
                                   const std::vector<InviteFor>& invites) {
  std::vector<Outgoing> outgoing;
  outgoing.reserve(invites.size());
  for (const InviteFor& i : invites)
    outgoing.push_back(
        {i.subscription_id, kind::INVITE_LINK.text(i.client_name, service_name, i.link)});
  return queue_batch(db, account_id, kind::INVITE_LINK.name, outgoing, TodaysRow::Any);
}

// Call it after the commit: the sender cannot see rows of an open transaction. One call is enough
// for a whole batch.
void deliver_queued_soon() { fire_wa(QUEUED_DELIVERY_DELAY_SECONDS); }

}  // namespace kv::messaging
