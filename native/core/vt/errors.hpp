// Raising and inspecting Python exceptions from C++.
//
// Module code raises Python errors with `vt::raise(PyExc_ValueError, "...")`, which sets the
// interpreter's error indicator and throws `nb::python_error`, so the error unwinds the C++
// stack and surfaces to the caller unchanged. Wrapping helpers attach a cause or a context the
// way `raise X from e` and an implicit `raise X` inside `except` do.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vt {

namespace nb = nanobind;

/// Raise `type(message)`.
[[noreturn]] void raise(PyObject *type, std::string_view message);

/// Raise `type(message) from cause`: the new error's `__cause__` is `cause` (an exception
/// instance), `__suppress_context__` is set, and `__context__` is `cause` as well.
[[noreturn]] void raise_from(PyObject *type, std::string_view message, nb::handle cause);

/// Raise `type(message)` as if inside `except` of `context`: `__context__` is `context`.
[[noreturn]] void raise_in_context(PyObject *type, std::string_view message, nb::handle context);

/// The exception instance a C++ exception stands for. `nb::python_error` gives its own value;
/// nanobind's builtin exceptions their Python type; `std::bad_alloc` a MemoryError; anything
/// else a RuntimeError with the C++ message.
nb::object exception_value(std::exception_ptr error);

/// Put the exception into the interpreter's error indicator (for returning NULL to Python).
void restore(std::exception_ptr error) noexcept;

/// Throw the Python exception instance `value` as `nb::python_error`.
[[noreturn]] void rethrow_value(nb::handle value);

/// Make `context` the `__context__` of the exception instance `exc`, as raising `exc` inside
/// `except` of `context` does: nothing when both are the same object, and a link of `context`'s
/// own chain that leads back to `exc` is cut, so no cycle forms.
void chain_context(nb::handle exc, nb::handle context);

/// True for members of the `Exception` family. CancelledError, KeyboardInterrupt, SystemExit
/// and GeneratorExit are not: code that handles "any exception" lets them pass.
bool is_exception_family(const nb::python_error &error);

/// `str(obj)` as a C++ string; never throws (falls back to the type name).
std::string safe_str(nb::handle obj);

/// `str(obj)` as a `str`, or the type name when `str()` fails with a member of the Exception
/// family (anything else propagates).
nb::object str_or_type_name(nb::handle obj);

/// The parts, each as `str_or_type_name` gives it, joined as Python text.
nb::object join_text(std::initializer_list<nb::handle> parts);

/// How a raised error is linked to the exception that caused it.
enum class Chain {
    cause,    // `raise ... from reason`
    context,  // raised while handling `reason`
};

/// Raise `type(<parts> + str(reason))`, every part and the reason as `str_or_type_name` gives
/// them, joined as Python text (so no character of a name or a reason is lost), linked to the
/// exception instance `reason` as `chain` says.
[[noreturn]] void raise_with_reason(PyObject *type, std::initializer_list<nb::handle> parts, nb::handle reason,
                                    Chain chain);

/// The type name used in messages: `type(obj).__name__`.
std::string short_type_name(nb::handle obj);

}  // namespace vt
