// The service catalogue: list the services with their subscription counts,
// create, change and remove them, refusing names that differ only in ASCII
// letter case and services that still have subscriptions or accounts.
// Functions work in the caller's session, never commit it, refuse with
// HttpError and keep no state; a session belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/session.h"

namespace kv::customers {

// The fields of a created or changed service, as the caller checked them.
struct ServiceFields {
  std::string name, icon, color, description;
  double default_price = 0;
};

// A service of the catalogue with the counts of its subscriptions.
struct Service {
  int64_t id = 0;
  std::string name, icon, color, description;
  double default_price = 0;
  int64_t active_count = 0;
  int64_t total_count = 0;
};

// Refuses with 404 "Servicio no encontrado" unless the service exists.
void require_service(store::Session& db, int64_t service_id);

// Every service, ordered by name then id; a missing icon or colour reads as
// the default one.
std::vector<Service> list_services(store::Session& db);
// Adds a service and gives its id; 400 when the name is taken.
int64_t create_service(store::Session& db, const ServiceFields& fields);
// Replaces a service's fields; 404 when it does not exist, 400 when another
// service has the name.
void change_service(store::Session& db, int64_t service_id, const ServiceFields& fields);
// Removes a service; 404 when it does not exist, 400 while subscriptions or
// accounts still use it.
void delete_service(store::Session& db, int64_t service_id);

}  // namespace kv::customers
