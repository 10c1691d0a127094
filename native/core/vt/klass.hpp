// Plain Python classes whose methods are C++ functions.
//
// The class is made by calling `type(name, (object,), namespace)`, exactly what a `class`
// statement does, so it is an ordinary class: `__bases__ == (object,)`, instances have a
// `__dict__`, subclasses override anything. Methods are `vt::Function`s in the namespace;
// names that start with two underscores (and do not end with two) are stored under their
// mangled name (`_DetectorsProvider__post_process`), as the compiler would store them.
#pragma once

#include "vt/call.hpp"
#include "vt/function.hpp"

#include <string>

namespace vt {

class ClassBuilder {
public:
    ClassBuilder(nb::module_ &module, const char *name, const char *doc = nullptr);

    /// An instance method; `sig` starts with the `self` parameter.
    ClassBuilder &method(Signature sig, Impl impl, const char *doc = nullptr, bool coroutine = false);
    /// A static method (wrapped in `staticmethod`).
    ClassBuilder &static_method(Signature sig, Impl impl, const char *doc = nullptr);
    /// A class attribute.
    ClassBuilder &attr(const char *name, nb::handle value);

    /// Create the class and bind it in the module under its name.
    nb::object finish();

private:
    std::string attribute_name(const std::string &name) const;

    nb::module_ module_;
    std::string name_;
    nb::dict namespace_;
};

/// Python's private-name mangling: `mangle("Foo", "__bar") == "_Foo__bar"`.
std::string mangle(const std::string &class_name, const std::string &name);

/// Look up a private method of `self` through normal attribute access (so subclasses and
/// instances can override it): `private_attr(self, "DetectorsProvider", "__post_process")`.
/// The mangled name of each pair of literals is made and interned once.
nb::object private_attr(nb::handle self, Name class_name, Name name);

}  // namespace vt
