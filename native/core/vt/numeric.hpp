// Numbers as Python computes them.
#pragma once

namespace vt {

/// `round(x, ndigits)` for a float, as Python computes it: the exact binary value rounded
/// half-to-even to `ndigits` decimals, read back as the nearest double. NaN and infinities are
/// returned unchanged.
double py_round(double x, int ndigits);

}  // namespace vt
