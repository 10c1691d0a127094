// Shared pieces of the detection-service provider's sources.
#pragma once

#include "vt/function.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace varden {

namespace nb = nanobind;

inline constexpr const char *class_name = "DetectorsProvider";

/// `self.__<name>` as Python code inside the class would look it up (mangled, through self);
/// `name` is a string literal (its mangled name is cached by address).
nb::object private_method(nb::handle self, const char *name);

/// `obj.<literal>`, the name interned once (only string literals).
nb::object attr(nb::handle obj, const char *literal);

/// `a == b` for a text constant, as Python compares.
bool equals(nb::handle value, const char *text);

/// `item in container`.
bool contains(nb::handle container, nb::handle item);

/// `str(value)`.
nb::object to_str(nb::handle value);

/// A new list of `n` slots (to be filled with PyList_SET_ITEM).
nb::object new_list(Py_ssize_t n);

// Method implementations, registered by varden.cpp.
nb::object get_json_payloads(vt::Args &a);
nb::object pre_process_data(vt::Args &a);
nb::object get_tool_calls_content(vt::Args &a);
nb::object get_tools_catalog_content(vt::Args &a);
nb::object post_process(vt::Args &a);
nb::object get_additional_info(vt::Args &a);

}  // namespace varden
