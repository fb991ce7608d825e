// The reminder configuration routes: read and replace the days before and
// after an end date on which the daily check reminds (the work is in
// reminders.h). Registration happens once before serving; handlers keep no
// state.
#pragma once

#include "http/router.h"

namespace kv::messaging {

void register_reminder_routes(http::Router& router);

}  // namespace kv::messaging
