/*
 * Assembles Python classes at run time. A ClassBuilder gathers functions, static methods and
 * attributes into a namespace dict under private-mangled names. finish then calls type(name,
 * (object,), namespace) and binds the class on the module. private_attr reads such a mangled
 * attribute from an instance.
 */
#include "vt/klass.hpp"

#include "vt/errors.hpp"

#include <map>
#include <utility>

namespace vt {

// A name is returned unchanged if it is shorter than three characters, lacks two leading
// underscores, ends with two, or has a dot. Otherwise the class's leading underscores are dropped:
// class __Job with __run gives _Job__run.
std::string mangle(const std::string &class_name, const std::string &name) {
    if (name.size() < 3 || name.compare(0, 2, "__") != 0 || name.compare(name.size() - 2, 2, "__") == 0 ||
        name.find('.') != std::string::npos)
        return name;
    size_t skip = class_name.find_first_not_of('_');
    if (skip == std::string::npos)
        return name;  // a class named only with underscores mangles nothing
    std::string mangled;
    mangled.reserve(1 + class_name.size() - skip + name.size());
    mangled.push_back('_');
    mangled.append(class_name, skip, std::string::npos);
    mangled.append(name);
    return mangled;
}

nb::object private_attr(nb::handle self, Name class_name, Name name) {
    // the lookup runs for every call of a private method: its interned name is made once
    static std::map<std::pair<const char *, const char *>, PyObject *> mangled;
    // Keyed by the literals' addresses, which Name restricts to string literals; each interned str
    // is kept and never released.
    auto key = std::make_pair(class_name.c_str(), name.c_str());
    auto it = mangled.find(key);
    if (it == mangled.end()) {
        PyObject *text = PyUnicode_InternFromString(mangle(class_name.c_str(), name.c_str()).c_str());
        if (!text)
            throw nb::python_error();
        it = mangled.emplace(key, text).first;  // kept for the life of the process
    }
    nb::object method = nb::steal(PyObject_GetAttr(self.ptr(), it->second));
    if (!method.is_valid())
        throw nb::python_error();
    return method;
}

ClassBuilder::ClassBuilder(nb::module_ &module, const char *name, const char *doc)
    : module_(module), name_(name) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = nb::str(name);
    if (doc)
        namespace_["__doc__"] = nb::str(doc);
}

std::string ClassBuilder::attribute_name(const std::string &name) const { return mangle(name_, name); }

ClassBuilder &ClassBuilder::method(Signature sig, Impl impl, const char *doc, bool coroutine) {
    // The key is mangled but the qualname keeps the written name: class Job with __run is stored
    // as _Job__run with qualname Job.__run.
    std::string key = attribute_name(sig.name);
    std::string qualname = name_ + "." + sig.name;
    namespace_[key.c_str()] = make_function(std::move(sig), impl, module_, doc, qualname.c_str(), coroutine);
    return *this;
}

ClassBuilder &ClassBuilder::static_method(Signature sig, Impl impl, const char *doc) {
    std::string key = attribute_name(sig.name);
    std::string qualname = name_ + "." + sig.name;
    nb::object fn = make_function(std::move(sig), impl, module_, doc, qualname.c_str());
    nb::object wrapped = nb::steal(PyStaticMethod_New(fn.ptr()));
    if (!wrapped.is_valid())
        throw nb::python_error();
    namespace_[key.c_str()] = wrapped;
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    namespace_[attribute_name(name).c_str()] = value;
    return *this;
}

// The type call copies the namespace, so every method and attribute must be added before finish;
// later additions do not reach the class.
nb::object ClassBuilder::finish() {
    nb::object bases = nb::make_tuple(nb::handle((PyObject *) &PyBaseObject_Type));
    nb::object cls = nb::borrow((PyObject *) &PyType_Type)(nb::str(name_.c_str()), bases, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace vt
