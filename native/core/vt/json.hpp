// JSON text exactly as the interpreter's `json.dumps(value)` writes it with default settings.
//
// Same bytes as the standard encoder: ", " between items and ": " between key and value,
// members in the mapping's own order, every character outside printable ASCII written as a
// lower-case `\uXXXX` escape (characters beyond the Basic Multilingual Plane as a surrogate
// pair), `\"`, `\\`, `\n`, `\r`, `\t`, `\b`, `\f` as short escapes, floats as `repr(float)`
// gives them (`0.1`, `1.0`, `1e-05`, `1e+16`), non-finite floats as the bare tokens `NaN`,
// `Infinity` and `-Infinity`, integers of any size, `true`, `false` and `null`.
//
// Types are accepted as the standard encoder accepts them: str, int, float (and their
// subclasses, written by their base type's rules), True, False, None, lists and tuples (and
// subclasses) as arrays, dicts (and subclasses, through `items()`) as objects. Keys may be str,
// int, float, bool or None. Anything else raises the standard encoder's TypeError
// ("Object of type set is not JSON serializable", "keys must be str, int, float, bool or None,
// not tuple"); a container that contains itself raises ValueError("Circular reference
// detected"); nesting deeper than the interpreter's recursion limit raises RecursionError.
//
// The output is ASCII, appended to a `std::string`; `vt::json::text` turns it into a `str`.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vt::json {

namespace nb = nanobind;

/// Append the JSON text of `value`.
void append(std::string &out, nb::handle value);

/// Append `value` as an object key: a str as itself, True/False/None as "true"/"false"/"null",
/// int and float as their JSON number text, always quoted.
void append_key(std::string &out, nb::handle key);

/// Append a JSON string literal of the str (or str subclass) `text`.
void append_string(std::string &out, nb::handle text);

/// Append a float as the standard encoder writes it (`repr(x)`, or NaN/Infinity/-Infinity).
void append_float(std::string &out, double x);

/// A `str` holding the (ASCII) bytes `[data, data + size)`.
nb::object text(const char *data, size_t size);
inline nb::object text(const std::string &ascii) { return text(ascii.data(), ascii.size()); }

/// `json.dumps(value)` as a `str`.
nb::object dumps(nb::handle value);

}  // namespace vt::json
