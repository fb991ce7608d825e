// The one rounding rule for reported figures: half to even on the exact
// binary value of the double (2.675 is stored below the half and gives 2.67),
// to two decimals for amounts. Amounts are kept unrounded everywhere else.
#pragma once

namespace kv {

double round_money(double value);
// The same rule to another number of decimals (0 to 6), for percentages.
double round_to(double value, int decimals);

}  // namespace kv
