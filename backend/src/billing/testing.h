// Billing's test hooks, on the installed BillingState; for tests, benchmarks
// and fuzz targets only (production code never includes a testing header).
#pragma once

#include <chrono>

#include "messaging/testing.h"

namespace kv::billing {

// Replaces the time-out of every Mercado Pago call (0 restores them), so
// that a test of a slow peer does not wait for the real ones.
void set_call_timeout_for_test(std::chrono::milliseconds timeout);

}  // namespace kv::billing
