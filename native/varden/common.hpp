// Shared pieces of the detection-service provider's sources.
#pragma once

#include "vt/call.hpp"
#include "vt/function.hpp"
#include "vt/klass.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace varden {

namespace nb = nanobind;

inline constexpr char class_name[] = "DetectorsProvider";

/// `self.__<name>` as Python code inside the class would look it up (mangled, through self).
inline nb::object private_method(nb::handle self, vt::Name name) { return vt::private_attr(self, class_name, name); }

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
