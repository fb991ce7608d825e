#include "core/money.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kv {

// glibc's printf converts the exact binary value and breaks exact ties to
// even, which is the rule we want; reading the text back gives the nearest
// double to the rounded decimal.
double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals > 6 ? 6 : decimals, value);
  double r = std::strtod(buf, nullptr);
  return r + 0.0;  // -0.00 reads as 0
}

double round_money(double value) { return round_to(value, 2); }

}  // namespace kv
