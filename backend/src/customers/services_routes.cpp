/*
 * Serves the service catalogue over HTTP: it checks bodies, turns services into JSON and leaves
 * the database rules to the functions of customers/services.h. The list is answered from a cache
 * of finished JSON text shared by all requests, which the loader fills on a miss. Create and
 * change pass the one shared body schema and a catalogue function to the commit helpers; delete
 * has no body and passes only its function.
 */
#include "customers/services_routes.h"

#include "customers/services.h"
#include "http/json_text.h"
#include "store/fresh_cache.h"
#include "store/schema.h"

namespace kv::customers {

namespace {

using http::Context;
using http::Json;

const http::BodySchema<ServiceFields>& service_body() {
  static const auto schema = [] {
    http::TextRule icon;
    icon.default_value = std::string(store::DEFAULT_SERVICE_ICON);
    icon.max_length = 40;
    http::TextRule color;
    color.default_value = std::string(store::DEFAULT_SERVICE_COLOR);
    color.trim = true;
    color.max_length = 20;
    // An empty colour is replaced in place through the reference, and the check reports no error:
    // "" becomes the default colour instead of being refused.
    color.check = [](std::string& v) -> std::optional<std::string> {
      if (v.empty()) v = store::DEFAULT_SERVICE_COLOR;
      return std::nullopt;
    };
    http::NumberRule price;
    price.ge = 0;
    return http::BodySchema<ServiceFields>()
        .text("name", &ServiceFields::name, http::required_trimmed(80))
        .text("icon", &ServiceFields::icon, icon)
        .text("color", &ServiceFields::color, color)
        .text("description", &ServiceFields::description, http::trimmed(500))
        .number("default_price", &ServiceFields::default_price, price);
  }();
  return schema;
}

Json service_json(const Service& s) {
  Json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["icon"] = s.icon;
  j["color"] = s.color;
  j["description"] = s.description;
  j["default_price"] = s.default_price;
  j["active_count"] = s.active_count;
  j["total_count"] = s.total_count;
  return j;
}

// ---- Handlers --------------------------------------------------------------

// The list's answer, worked out again only after a committed write: its
// counts otherwise read every subscription of the shop at each request.
Json list_handler(Context& ctx) {
  static auto* cache = new store::FreshCache<store::NoKey, std::string>;  // lives to exit
  // The key is empty because the answer is the same for every request. The loader uses the session
  // the cache hands it, not the one of the request.
  const auto text = cache->get({}, [](store::Session& db) {
    Json out = Json::array();
    for (const Service& s : list_services(db)) out.push_back(service_json(s));
    return http::dump_json(out);
  });
  return http::answer_json_text(ctx, *text);
}

Json create_handler(Context& ctx) {
  return http::commit_created(ctx, service_body(), create_service);
}

// "sid" must stay the name written in the route's path, {sid}, for the id to be found; the same
// holds for the delete.
Json change_handler(Context& ctx) {
  return http::commit_changed(ctx, "sid", service_body(), change_service);
}

Json delete_handler(Context& ctx) { return http::commit_changed(ctx, "sid", delete_service); }

}  // namespace

void register_service_routes(http::Router& router) {
  router.get("/api/services", list_handler);
  router.post("/api/services", create_handler);
  router.put("/api/services/{sid}", change_handler);
  router.del("/api/services/{sid}", delete_handler);
}

}  // namespace kv::customers
