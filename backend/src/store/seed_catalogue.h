// The catalogue of well-known services that an empty services table is
// seeded with, in its fixed order.
#pragma once

#include <string_view>
#include <vector>

#include "store/session.h"

namespace kv::store {

struct CatalogueEntry {
  std::string_view name;
  std::string_view icon;
  std::string_view color;
  std::string_view description;
  double default_price;
};

const std::vector<CatalogueEntry>& default_services();

// Inserts the whole catalogue, in order, when the services table has no row;
// the caller commits. Gives the number of services inserted.
int seed_catalogue_if_empty(Session& db);

}  // namespace kv::store
