// The one rounding rule for reported figures: half to even on the exact
// binary value of the double (2.675 is stored below the half and gives 2.67),
// to two decimals for amounts. Amounts are kept unrounded everywhere else.
#pragma once

#include <string_view>

namespace kv {

// The currency of amounts when the shop has configured none.
inline constexpr std::string_view DEFAULT_CURRENCY = "CLP";

double round_money(double value);
// The same rule to another number of decimals (0 to 6), for percentages.
double round_to(double value, int decimals);

}  // namespace kv
