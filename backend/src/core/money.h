// The one rounding rule for reported figures: two decimals, half to even on
// the exact binary value of the double (2.675 is stored below the half and
// gives 2.67). Amounts are kept unrounded everywhere else.
#pragma once

namespace kv {

double round_money(double value);

}  // namespace kv
