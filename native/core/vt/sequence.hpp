// Lists that C++ loops can walk while Python code runs.
//
// A loop that reads `PyList_GET_ITEM(list, i)` up to a length it read once trusts that nothing
// changes the list meanwhile. Any call into Python (a value's `__round__`, `__eq__` or `__str__`,
// a replaced module global) can: when the list came from a caller, or from a caller's object
// (`column.to_list()` may give a list its column keeps), that code can reach it and empty it.
// So such a list is first made one that only the loop holds.
#pragma once

#include <nanobind/nanobind.h>

namespace vt {

namespace nb = nanobind;

/// `value` as a list that no other code holds: `value` itself when it is a list whose only
/// reference is `value`, else `list(value)` (TypeError for what is not iterable, as `list()`
/// gives it).
nb::object own_list(nb::object value);

}  // namespace vt
