#include "jobs/wiring.h"

namespace kv {

void register_feature_routes(http::Router& router) {
  (void)router;
}

}  // namespace kv
