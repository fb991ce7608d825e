// What the clients of a shared account are handed and when: a changed login
// queued to every active subscriber, and the account's pool of one-time
// invite links (listing, adding, deleting, handing one to a subscription, and
// the bulk resend of every subscriber's link). Functions work in the caller's
// session, which the caller commits, keep no state and refuse with HttpError
// before their first write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/session.h"

namespace kv::customers {

// The account's new login: the password stored exactly as given, the e-mail
// only when not empty. Queues one "credentials_update" message per active
// subscription (the day's still pending row of a subscription gets the newer
// text instead of a second row); the caller commits and wakes the sender.
// Gives the number of messages queued. 400 for a blank password (before the account is
// looked up), 404 for an unknown account.
int64_t update_credentials(store::Session& db, int64_t account_id, const std::string& new_password,
                           const std::string& new_email);

// Queues every active subscriber's invite link (the one bound to it, else the
// next available one, which becomes "used"), one "invite_link" row per
// subscription and day; the caller commits and wakes the sender.
// Subscriptions left without a link are skipped. Gives the number of messages queued. 404 for an
// unknown account, 400 for one that is not of the "enlace" model.
int64_t resend_invites(store::Session& db, int64_t account_id);

struct InviteLinkEntry {
  int64_t id = 0;
  std::string link;  // plain
  std::string status;
  std::optional<std::string> used_at;  // as stored
};

// The account's links, oldest first; empty for an account without links or
// no account at all.
std::vector<InviteLinkEntry> list_invite_links(store::Session& db, int64_t account_id);

// A pasted text that was not stored, and why: "no es un enlace" or "repetido".
struct SkippedLink {
  std::string text;
  std::string reason;
};
struct AddedLinks {
  int64_t added = 0;
  std::vector<SkippedLink> skipped;  // in the order given
};
inline constexpr const char* NOT_A_LINK = "no es un enlace";
inline constexpr const char* REPEATED_LINK = "repetido";

// True for an http or https address: the scheme (any case), "://", a host,
// and no blank anywhere.
bool is_web_link(std::string_view text);

// Stores each text, trimmed, as an "available" link of the account: empty
// ones are left out silently; one that is no web link, or that the pool (or
// an earlier text of the same call) already holds, is skipped and said so.
// 404 for an unknown account.
AddedLinks add_invite_links(store::Session& db, int64_t account_id,
                            const std::vector<std::string>& links);

// Deletes an available link of the account. 404 when no link of that
// account has the id, 400 when it was already used.
void delete_invite_link(store::Session& db, int64_t account_id, int64_t link_id);

// The link of the account bound to the subscription (whatever its status);
// otherwise the first available one, which is marked "used" and bound to the
// subscription now. nullopt when the pool has none left.
std::optional<std::string> take_invite_link(store::Session& db, int64_t account_id,
                                            int64_t subscription_id);

}  // namespace kv::customers
