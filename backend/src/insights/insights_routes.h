// The routes of the insights: the dashboard, the global search, the finance
// summary and the monthly report (a CSV download, or its rows as JSON). All
// of them only read.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace kv::insights {

void register_insights_routes(http::Router& router);

// Works out again the dashboard (for today) and the finance summary last
// asked for, when a write was committed since they were: the caches of their
// routes, so that the next look at either screen finds its answer ready.
// Nothing is worked out for a route never asked for.
void refresh_stale_insights();

// A CSV field of the monthly report: as is, or between double quotes (inner
// quotes doubled) when it holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view value);

}  // namespace kv::insights
