// Implementation notes.
// The batch functions build every text first and encrypt them in one
// parallel batch (store::encode_columns), so an account with many
// subscribers costs one round of key derivations, not one per message.

#include "messaging/subscription_messages.h"

#include "core/clock.h"
#include "messaging/message_texts.h"
#include "messaging/notification_day.h"
#include "messaging/notification_queue.h"
#include "store/column_codec.h"

namespace kv::messaging {

namespace {

// What a subscription's own messages are built from.
struct SubscriptionFacts {
  // Null when the subscription sits on no account; the queued row then carries none either.
  std::optional<int64_t> account_id;
  std::string client_name;
  std::string service_name;
  std::string end_date;  // as stored
  AccessFields access;
};

// Reads in the caller's session, so changes not yet committed already show in the texts. The left
// joins keep the subscription's row when its client, service or account is missing. The id must
// exist, as the columns are read right after a single step.
SubscriptionFacts load_subscription_facts(store::Session& db, int64_t subscription_id) {
  auto st = db.query(
      "SELECT s.account_id AS account_id, c.name AS client_name, v.name AS service_name, "
      "s.end_date AS end_date, s.profile_name AS profile_name, s.profile_pin AS profile_pin, "
      "a.account_email AS email, a.account_password AS password, a.access_url AS access_url, "
      "a.access_token AS access_token "
      "FROM subscriptions s LEFT JOIN clients c ON c.id = s.client_id "
      "LEFT JOIN services v ON v.id = s.service_id "
      "LEFT JOIN service_accounts a ON a.id = s.account_id WHERE s.id = ?",
      subscription_id);
  st.executeStep();
  SubscriptionFacts f;
  f.account_id = store::read_optional_int(st.getColumn("account_id"));
  f.client_name = store::read_text(st.getColumn("client_name"));
  f.service_name = store::read_text(st.getColumn("service_name"));
  f.end_date = store::read_text(st.getColumn("end_date"));
  f.access.profile_name = store::read_text(st.getColumn("profile_name"));
  f.access.profile_pin = store::read_text(st.getColumn("profile_pin"));
  f.access.email = store::read_text(st.getColumn("email"));
  f.access.password = store::read_secret(st.getColumn("password"));
  f.access.access_url = store::read_text(st.getColumn("access_url"));
  f.access.access_token = store::read_secret(st.getColumn("access_token"));
  return f;
}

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

void queue_subscription_message(store::Session& db, int64_t subscription_id,
                                SubscriptionEvent event) {
  const SubscriptionFacts f = load_subscription_facts(db, subscription_id);
  // Leaves before the end date is parsed, so an expulsion can be queued whatever that date holds.
  if (event == SubscriptionEvent::Expelled) {
    insert_notification(db, subscription_id, "expelled",
                        expelled_msg(f.client_name, f.service_name));
    return;
  }
  // With expulsion handled above, anything but Renewed is treated as a reinstatement; a new event
  // needs its own branch before this line.
  const bool renewed = event == SubscriptionEvent::Renewed;
  const auto build = renewed ? renewal_msg : reactivation_msg;
  // The end date must be readable: value() throws on one that parse_date cannot read, and then
  // nothing is queued.
  queue_todays_notification(
      db, subscription_id, renewed ? "renewal" : "reactivation",
      build(f.client_name, f.service_name, parse_date(f.end_date).value(), f.access), f.account_id);
}

// Names and profiles come from the caller and are not read again here. An empty subscriber list
// queues nothing and gives 0.
int64_t queue_new_login_messages(store::Session& db, int64_t account_id, const NewLogin& login,
                                 const std::vector<AccountSubscriber>& subscribers) {
  std::vector<Outgoing> outgoing;
  outgoing.reserve(subscribers.size());
  for (const AccountSubscriber& s : subscribers)
    outgoing.push_back({s.subscription_id,
                        credentials_msg(s.client_name, login.service_name, login.alias, login.email,
                                        login.password, s.profile_name, s.profile_pin)});
  // A pending row would deliver an outdated login, so it is rewritten; a row already sent cannot
  // tell the client of a second change that day, so a new one follows.
  return queue_batch(db, account_id, "credentials_update", outgoing, TodaysRow::StillPending);
}

// Two entries for the same subscription end in one row holding the later link, yet both are
// counted.
int64_t queue_invite_link_messages(store::Session& db, int64_t account_id,
                                   std::string_view service_name,
                                   const std::vector<InviteFor>& invites) {
  std::vector<Outgoing> outgoing;
  outgoing.reserve(invites.size());
  for (const InviteFor& i : invites)
    outgoing.push_back({i.subscription_id, invite_link_msg(i.client_name, service_name, i.link)});
  return queue_batch(db, account_id, "invite_link", outgoing, TodaysRow::Any);
}

// Call it after the commit: the sender cannot see rows of an open transaction. One call is enough
// for a whole batch.
void deliver_queued_soon() { fire_wa(QUEUED_DELIVERY_DELAY_SECONDS); }

}  // namespace kv::messaging
