#include "vt/provider.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"

#include <string>
#include <utility>

namespace vt {

namespace {

// `str(part)`, or the part's type name when that fails.
nb::object text_of(nb::handle part) {
    PyObject *text = PyObject_Str(part.ptr());
    if (text)
        return nb::steal(text);
    PyErr_Clear();
    return nb::str(short_type_name(part).c_str());
}

void append_text(nb::object &text, nb::handle part) {
    nb::object joined = nb::steal(PyUnicode_Concat(text.ptr(), text_of(part).ptr()));
    if (!joined.is_valid())
        throw nb::python_error();
    text = std::move(joined);
}

}  // namespace

[[noreturn]] void raise_metric_failure(nb::handle error, std::initializer_list<nb::handle> subject, Chain chain) {
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
        rethrow_value(error);
    nb::object message = nb::str("Error while computing metrics: ");
    for (nb::handle part : subject)
        append_text(message, part);
    append_text(message, nb::str(". Reason: "));
    append_text(message, error);
    nb::object failure = nb::steal(PyObject_CallOneArg(PyExc_Exception, message.ptr()));
    if (!failure.is_valid())
        throw nb::python_error();
    if (chain == Chain::cause)
        PyException_SetCause(failure.ptr(), Py_NewRef(error.ptr()));  // also sets __suppress_context__
    PyException_SetContext(failure.ptr(), Py_NewRef(error.ptr()));
    rethrow_value(failure);
}

[[noreturn]] void raise_metric_failure(std::exception_ptr error, std::initializer_list<nb::handle> subject,
                                       Chain chain) {
    nb::object value = exception_value(error);
    if (!PyErr_GivenExceptionMatches(value.ptr(), PyExc_Exception))
        std::rethrow_exception(error);
    raise_metric_failure(value, subject, chain);
}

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
