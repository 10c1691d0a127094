/*
 * Reports failures of metric computation as an Exception naming the subject and reason, and
 * gathers a model's service connection settings into a dict.
 */
#include "vt/provider.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"

#include <string>
#include <utility>

namespace vt {

[[noreturn]] void raise_metric_failure(nb::handle error, std::initializer_list<nb::handle> subject, Chain chain) {
    // Only Exception subclasses are wrapped; anything else, such as KeyboardInterrupt, is raised
    // again unchanged.
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
        rethrow_value(error);
    nb::object name = join_text(subject);
    raise_with_reason(PyExc_Exception, {nb::str("Error while computing metrics: "), name, nb::str(". Reason: ")}, error,
                      chain);
}

[[noreturn]] void raise_metric_failure(std::exception_ptr error, std::initializer_list<nb::handle> subject,
                                       Chain chain) {
    // For non-Exception errors the original exception_ptr is rethrown, so the same C++ exception
    // propagates.
    nb::object value = exception_value(error);
    if (!PyErr_GivenExceptionMatches(value.ptr(), PyExc_Exception))
        std::rethrow_exception(error);
    raise_metric_failure(value, subject, chain);
}

// url is always set; api_key and password only when truthy; username and instance_id whenever
// version is truthy. project_id wins over space_id, and a model with neither raises.
nb::dict service_credentials(nb::handle model) {
    nb::object credentials = attr(attr(model, "provider"), "credentials");
    nb::dict out;
    out["url"] = attr(credentials, "url");
    nb::object api_key = attr(credentials, "api_key");
    if (truthy(api_key))
        out["api_key"] = api_key;
    if (truthy(attr(credentials, "version"))) {
        out["username"] = attr(credentials, "username");
        out["instance_id"] = attr(credentials, "instance_id");
        nb::object password = attr(credentials, "password");
        if (truthy(password))
            out["password"] = password;
    }
    nb::object project_id = attr(model, "project_id");
    nb::object space_id = attr(model, "space_id");
    if (truthy(project_id))
        out["project_id"] = project_id;
    else if (truthy(space_id))
        out["space_id"] = space_id;
    else
        raise(PyExc_Exception, "Either project or space id is required");
    return out;
}

}  // namespace vt
