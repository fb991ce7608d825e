// The routes of the insights: the dashboard, the global search, the finance
// summary and the monthly report. All of them only read.
#pragma once

#include "http/router.h"

namespace kv::insights {

void register_insights_routes(http::Router& router);

}  // namespace kv::insights
