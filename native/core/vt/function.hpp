// Python-style functions implemented in C++.
//
// A `vt::Function` is a callable Python object (vectorcall) that binds its arguments exactly as a
// Python `def` with the same parameter list would: positional or keyword, defaults, keyword-only
// parameters, `**kwargs`, and the interpreter's own error wording for missing, repeated and
// unexpected arguments. It is a descriptor like a Python function, so placed in a class namespace
// it becomes a method (`self` is its first parameter), and it has a `__dict__`, `__name__`,
// `__qualname__`, `__module__`, `__doc__`, and the `__signature__` and `__annotations__` that
// `inspect.signature` and `typing.get_type_hints` read.
//
// The C++ implementation receives the bound arguments as `vt::Args` and reads the module's global
// names through it at the time of use (`args.global("pd")`), so a caller who replaces a module
// attribute is heard by the next call.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vt {

namespace nb = nanobind;

struct Param {
    /// A parameter without default.
    Param(const char *param_name, bool is_keyword_only = false) : name(param_name), keyword_only(is_keyword_only) {}
    /// A parameter with a default value (shared between calls, as in Python).
    Param(const char *param_name, nb::object default_to, bool is_keyword_only = false)
        : name(param_name), default_value(std::move(default_to)), keyword_only(is_keyword_only) {}

    /// The same parameter with a type annotation (text, as `inspect` shows it).
    Param hint(const char *text) const {
        Param p = *this;
        p.annotation = text;
        return p;
    }

    const char *name;
    nb::object default_value;  // invalid handle: required
    bool keyword_only = false;
    const char *annotation = nullptr;
};

/// A parameter list: plain parameters, then keyword-only ones, then optionally `**kwargs`.
struct Signature {
    Signature(const char *function_name, std::initializer_list<Param> parameters, bool has_var_keyword = false)
        : name(function_name), params(parameters), var_keyword(has_var_keyword) {}

    /// The same signature with a return annotation.
    Signature returns(const char *text) const {
        Signature s = *this;
        s.return_annotation = text;
        return s;
    }

    std::string name;
    std::vector<Param> params;
    bool var_keyword = false;
    const char *return_annotation = nullptr;
};

class Args;
using Impl = nb::object (*)(Args &);

struct FunctionObject;

/// The arguments of one call, bound to the parameters of the signature.
class Args {
public:
    static constexpr size_t max_params = 24;

    /// The value bound to parameter `i` (borrowed; alive for the duration of the call).
    nb::handle operator[](size_t i) const { return slots_[i]; }
    /// The `**kwargs` dict of this call (a new dict; only for signatures with `**kwargs`).
    nb::handle kwargs() const { return kwargs_; }
    /// The module namespace the function was defined in.
    nb::handle globals() const;
    /// A global name of the defining module, looked up now (then in builtins); NameError if absent.
    nb::object global(const char *name) const;
    /// The function being called.
    const FunctionObject &function() const { return *fn_; }
    /// The function being called, as a Python object (e.g. to read its attributes).
    nb::handle function_object() const;
    /// Whether parameter `i` was left to its default.
    bool defaulted(size_t i) const { return defaulted_ & (1u << i); }

private:
    friend struct FunctionAccess;
    const FunctionObject *fn_ = nullptr;
    PyObject *slots_[max_params] = {};
    nb::object kwargs_;
    unsigned defaulted_ = 0;
};

/// `globals[name]`, falling back to builtins; raises NameError like Python does.
nb::object lookup_global(nb::handle globals, const char *name);

/// Create a function object. `qualname` defaults to the signature's name. `module` is the
/// defining module (its `__dict__` becomes the globals, its `__name__` the `__module__`).
/// A `coroutine` function is marked so that `asyncio.iscoroutinefunction` answers True.
nb::object make_function(Signature sig, Impl impl, nb::handle module, const char *doc = nullptr,
                         const char *qualname = nullptr, bool coroutine = false);

/// Create a function and set it as attribute `sig.name` of `module`.
void def(nb::module_ &module, Signature sig, Impl impl, const char *doc = nullptr,
         bool coroutine = false);

/// `__name__` / `__qualname__` of a function object.
nb::handle function_name(const FunctionObject &fn);
nb::handle function_qualname(const FunctionObject &fn);

/// Raise `TypeError("Argument 'name' has incorrect type (expected list, got tuple)")` unless
/// `value` is exactly of type `expected` (subclasses and None are rejected).
void check_exact_type(nb::handle value, PyTypeObject *expected, const char *name);

}  // namespace vt
