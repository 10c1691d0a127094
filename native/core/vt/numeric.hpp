// Numbers as Python computes them.
#pragma once

#include <nanobind/nanobind.h>

namespace vt {

namespace nb = nanobind;

/// `round(x, ndigits)` for a float, as Python computes it: the exact binary value rounded
/// half-to-even to `ndigits` decimals, read back as the nearest double. NaN and infinities are
/// returned unchanged.
double py_round(double x, int ndigits);

/// `round(x, ndigits)` for any number: a float computed here, anything else through its own
/// `__round__`.
nb::object round_number(nb::handle x, int ndigits);

}  // namespace vt
