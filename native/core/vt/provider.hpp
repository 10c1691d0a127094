// Pieces the metric providers share: how a failed evaluation is reported, and the credentials
// of a model hosted on the machine-learning service.
#pragma once

#include "vt/errors.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>

namespace vt {

namespace nb = nanobind;

/// Report the failure of a metric's evaluation. A member of the Exception family becomes
/// `Exception("Error while computing metrics: <subject>. Reason: <str(error)>")`, linked to
/// `error` as `chain` says; anything else (cancellation, KeyboardInterrupt, SystemExit) is raised
/// again unchanged. `error` is an exception instance; `subject` is the text of its parts (each
/// as `vt::str_or_type_name` gives it), joined as Python text, so no character of a name is lost.
[[noreturn]] void raise_metric_failure(nb::handle error, std::initializer_list<nb::handle> subject, Chain chain);

/// The same for a caught C++ exception (`std::current_exception()` inside `catch (...)`).
[[noreturn]] void raise_metric_failure(std::exception_ptr error, std::initializer_list<nb::handle> subject,
                                       Chain chain);

/// The credentials of a model hosted on the machine-learning service, as inference engines take
/// them: `url`, `api_key` when set, `username`, `instance_id` and `password` (when set) for an
/// on-premises installation (the credentials carry a `version`), and the model's `project_id`,
/// else its `space_id`; Exception("Either project or space id is required") without either.
nb::dict service_credentials(nb::handle model);

}  // namespace vt
