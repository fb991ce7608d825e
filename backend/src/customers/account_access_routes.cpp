#include "customers/account_access_routes.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "customers/account_access.h"
#include "messaging/subscription_messages.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

struct UpdateCredentialsBody {
  std::string new_password;
  std::string new_email;
};

const http::BodySchema<UpdateCredentialsBody>& update_credentials_body() {
  using B = UpdateCredentialsBody;
  // The function-local static is built on the first call, and the language makes that
  // initialisation safe when several workers arrive together. new_email is not required because an
  // empty one makes update_credentials keep the stored address.
  static const auto schema = http::BodySchema<B>()
                                 .text("new_password", &B::new_password, {.required = true})
                                 .text("new_email", &B::new_email);
  return schema;
}

struct InviteLinksBody {
  std::vector<std::string> links;
};

// links: a JSON array of texts; an element of another type is refused at its
// index, so nothing of the request is stored.
void read_links(const Json* value, const Json& loc, InviteLinksBody& out,
                http::detail::Errors& errors) {
  if (!value) return http::detail::missing(Json::object(), loc, errors);
  if (!http::detail::require_list(*value, loc, errors)) return;
  for (size_t i = 0; i < value->size(); ++i) {
    // Each element gets its own copy of the location, so its index is appended to the bare path
    // and not to the previous element's. The loop goes on after a refused element, which lets one
    // answer report several.
    Json at = loc;
    at.push_back(int64_t(i));
    if (auto text = http::detail::read_text((*value)[i], at, {}, errors))
      out.links.push_back(std::move(*text));
  }
}

const http::BodySchema<InviteLinksBody>& invite_links_body() {
  static const auto schema = http::BodySchema<InviteLinksBody>().custom("links", read_links);
  return schema;
}

// Ends a change that queued messages to the clients.
void commit_and_deliver(Context& ctx) {
  // The order matters: the queued rows must be committed before delivery is asked for.
  ctx.db().commit();
  messaging::deliver_queued_soon();
}

Json update_credentials_handler(Context& ctx) {
  const auto body = ctx.body(update_credentials_body());
  const int64_t n =
      update_credentials(ctx.db(), ctx.path_int("aid"), body.new_password, body.new_email);
  commit_and_deliver(ctx);
  Json out;
  out["success"] = true;
  out["notifications_created"] = n;
  out["message"] =
      fmt::format("Contraseña actualizada. Se generaron {} mensajes para los clientes activos.", n);
  return out;
}

Json resend_invites_handler(Context& ctx) {
  const int64_t sent = resend_invites(ctx.db(), ctx.path_int("aid"));
  commit_and_deliver(ctx);
  return Json{{"success", true}, {"sent", sent}};
}

Json list_links_handler(Context& ctx) {
  // Starting from an explicit array makes an account without links answer [] instead of null.
  Json out = Json::array();
  for (const InviteLinkEntry& e : list_invite_links(ctx.db(), ctx.path_int("aid"))) {
    Json j;
    j["id"] = e.id;
    j["link"] = e.link;
    j["status"] = e.status;
    j["used_at"] = e.used_at ? Json(db_to_iso(*e.used_at)) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Json add_links_handler(Context& ctx) {
  const auto body = ctx.body(invite_links_body());
  const AddedLinks added = add_invite_links(ctx.db(), ctx.path_int("aid"), body.links);
  ctx.db().commit();
  Json skipped = Json::array();
  for (const SkippedLink& s : added.skipped)
    skipped.push_back(Json{{"text", s.text}, {"reason", s.reason}});
  return Json{{"added", added.added}, {"skipped", std::move(skipped)}};
}

Json delete_link_handler(Context& ctx) {
  // Both ids go along, so a link id that belongs to another account ends in 404 and is not
  // deleted.
  delete_invite_link(ctx.db(), ctx.path_int("aid"), ctx.path_int("lid"));
  ctx.db().commit();
  return Json{{"success", true}};
}

}  // namespace

void register_account_access_routes(http::Router& router) {
  router.post("/api/accounts/{aid}/update-credentials", update_credentials_handler);
  router.post("/api/accounts/{aid}/resend-invites", resend_invites_handler);
  router.get("/api/accounts/{aid}/invite-links", list_links_handler);
  router.post("/api/accounts/{aid}/invite-links", add_links_handler);
  router.del("/api/accounts/{aid}/invite-links/{lid}", delete_link_handler);
}

}  // namespace kv::customers
