/*
 * Defines a native callable type that behaves like a Python function. Its vectorcall entry binds
 * positional and keyword arguments to the Signature's parameter slots, reporting errors in the
 * interpreter's wording, then calls the C++ Impl with the bound Args. make_function allocates an
 * instance, interns the parameter names for fast keyword matching, and records the name, qualname,
 * module globals and doc; def stores the result on a module. The type supports method binding,
 * garbage collection, weak references and a __dict__, and it builds __signature__ and
 * __annotations__ lazily, caching them in that dict. C++ exceptions from the implementation become
 * pending Python errors at the vectorcall boundary.
 */
#include "vt/function.hpp"

#include "vt/errors.hpp"

#include <structmember.h>

#include <cstring>

namespace vt {

// The vectorcall, dict and weakrefs offsets are published through the members table, so the
// interpreter finds these fields by offset. sig and param_names are allocated with new and freed
// in function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    Signature *sig;
    PyObject *globals;  // module __dict__
    PyObject *dict;     // __dict__
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *weakrefs;
    // Allocated with one extra null entry; each entry owns its interned string.
    PyObject **param_names;  // interned names, parallel to sig->params
};

// Gives this file its route to the slots, kwargs and defaulted fields of Args, and ties an Args to
// the function it is bound for.
struct FunctionAccess {
    static Args &bind(Args &a, const FunctionObject *fn) {
        a.fn_ = fn;
        return a;
    }
    static PyObject **slots(Args &a) { return a.slots_; }
    static nb::object &kwargs(Args &a) { return a.kwargs_; }
    static unsigned &defaulted(Args &a) { return a.defaulted_; }
};

nb::handle Args::globals() const { return fn_->globals; }

nb::handle Args::function_object() const { return (PyObject *) fn_; }

// Searches the module globals first, then builtins, as name lookup does in Python code, and raises
// NameError with the interpreter's message when both miss.
nb::object lookup_global(nb::handle globals, const char *name) {
    PyObject *value = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (value)
        return nb::borrow(value);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value)
        return nb::borrow(value);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

nb::object Args::global(const char *name) const { return lookup_global(fn_->globals, name); }

nb::handle function_name(const FunctionObject &fn) { return fn.name; }
nb::handle function_qualname(const FunctionObject &fn) { return fn.qualname; }

// Matches the exact type only; instances of subclasses are rejected.
void check_exact_type(nb::handle value, PyTypeObject *expected, const char *name) {
    if (Py_TYPE(value.ptr()) == expected)
        return;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", name,
                 expected->tp_name, short_type_name(value).c_str());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------------------------
// Argument binding with the interpreter's wording

static std::string quoted_list(const std::vector<const char *> &names) {
    // 'a'   'a' and 'b'   'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2)
                out += ",";
            if (i + 1 == names.size())
                out += " and";
            out += " ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

static const char *qualname_utf8(const FunctionObject *fn) {
    // Falls back to "?" so an error message can still be built if the qualname cannot be encoded.
    const char *s = PyUnicode_AsUTF8(fn->qualname);
    return s ? s : "?";
}

[[noreturn]] static void raise_missing(const FunctionObject *fn, const std::vector<const char *> &names,
                                       const char *kind) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", qualname_utf8(fn),
                 names.size(), kind, names.size() == 1 ? "" : "s", quoted_list(names).c_str());
    throw nb::python_error();
}

// Expects every slot in out to start null. Positional values fill slots by index, keywords fill
// them by name, and defaults fill the rest. Slots hold borrowed pointers into args or the
// defaults, valid only for the duration of the call.
static void bind_arguments(const FunctionObject *fn, PyObject *const *args, size_t nargs,
                           PyObject *kwnames, Args &out) {
    const Signature &sig = *fn->sig;
    const size_t n = sig.params.size();
    PyObject **slots = FunctionAccess::slots(out);

    // Counts the parameters before the first keyword-only one; these are the only ones that accept
    // positional values.
    size_t n_positional = 0, n_positional_defaults = 0;
    for (const Param &p : sig.params) {
        if (p.keyword_only)
            break;
        ++n_positional;
        if (p.default_value.is_valid())
            ++n_positional_defaults;
    }

    if (nargs > n_positional) {
        // Example: for params (a, b=1) called with 3 arguments, lo is 1, giving "takes from 1 to 2
        // positional arguments but 3 were given".
        size_t lo = n_positional - n_positional_defaults;
        if (lo == n_positional)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given",
                         qualname_utf8(fn), n_positional, n_positional == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zu to %zu positional arguments but %zu %s given",
                         qualname_utf8(fn), lo, n_positional, nargs, nargs == 1 ? "was" : "were");
        throw nb::python_error();
    }
    for (size_t i = 0; i < nargs; ++i)
        slots[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // In the vectorcall convention, keyword values follow the positional ones in args, in
            // kwnames order.
            PyObject *value = args[nargs + (size_t) k];
            size_t i = 0;
            for (; i < n; ++i)  // interned names first, then text equality
                if (fn->param_names[i] == key)
                    break;
            // Keys that are not the interned objects themselves, such as names built at runtime,
            // still match by text.
            if (i == n)
                for (i = 0; i < n; ++i)
                    if (PyUnicode_Compare(fn->param_names[i], key) == 0)
                        break;
            if (i < n) {
                // A slot already filled, by position or by an earlier keyword, means the same
                // parameter was given twice.
                if (slots[i]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                                 qualname_utf8(fn), key);
                    throw nb::python_error();
                }
                slots[i] = value;
            } else if (sig.var_keyword) {
                // Names that match no parameter go into the kwargs dict only when the signature
                // accepts **kwargs; function_vectorcall creates that dict before binding.
                if (PyDict_SetItem(FunctionAccess::kwargs(out).ptr(), key, value) != 0)
                    throw nb::python_error();
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             qualname_utf8(fn), key);
                throw nb::python_error();
            }
        }
    }

    std::vector<const char *> missing;
    for (int pass = 0; pass < 2; ++pass) {  // positional first, then keyword-only, as Python reports
        missing.clear();
        for (size_t i = 0; i < n; ++i) {
            const Param &p = sig.params[i];
            if (p.keyword_only != (pass == 1) || slots[i])
                continue;
            if (p.default_value.is_valid()) {
                slots[i] = p.default_value.ptr();
                // Bit i records that slot i holds the default rather than a passed value.
                FunctionAccess::defaulted(out) |= 1u << i;
            } else {
                missing.push_back(p.name);
            }
        }
        // All missing names of one kind are reported together, for example "f() missing 2 required
        // positional arguments: 'a' and 'b'"; keyword-only parameters are checked only after the
        // positional pass succeeds.
        if (!missing.empty())
            raise_missing(fn, missing, pass == 0 ? "positional" : "keyword-only");
    }
}

// ---------------------------------------------------------------------------------------------
// The function type

static PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    auto *fn = (FunctionObject *) self;
    try {
        Args bound;
        FunctionAccess::bind(bound, fn);
        if (fn->sig->var_keyword)
            FunctionAccess::kwargs(bound) = nb::dict();
        bind_arguments(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        nb::object result = fn->impl(bound);
        // A null result from Impl is returned to Python as None.
        if (!result.is_valid())
            return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (...) {
        restore(std::current_exception());
        return nullptr;
    }
}

static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on a class (no instance), the function returns itself; looked up on an instance,
    // it becomes a bound method, as Python functions do.
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((FunctionObject *) self)->qualname, self);
}

// The type is visited because instances of a heap type hold a reference to it; name, qualname and
// param_names are strings and are left out.
static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = (FunctionObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->globals);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    if (fn->sig)
        for (const Param &p : fn->sig->params)
            Py_VISIT(p.default_value.ptr());
    return 0;
}

// Drops only the references that can form cycles; name, qualname and param_names stay until
// dealloc so repr and argument binding keep working.
static int function_clear(PyObject *self) {
    auto *fn = (FunctionObject *) self;
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    if (fn->sig)
        for (Param &p : fn->sig->params)
            p.default_value.reset();
    return 0;
}

static void function_dealloc(PyObject *self) {
    auto *fn = (FunctionObject *) self;
    // Untracked first so the collector never sees a half-destroyed object.
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    if (fn->param_names) {
        // The sig check covers an object whose construction failed before sig was set.
        for (size_t i = 0; fn->sig && i < fn->sig->params.size(); ++i)
            Py_XDECREF(fn->param_names[i]);
        delete[] fn->param_names;
    }
    delete fn->sig;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    // Instances of a heap type own a reference to their type, released after the memory is freed.
    Py_DECREF(type);
}

// The offset entries are read-only; __module__ and __doc__ are the only writable ones.
static PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __signature__ and __annotations__ are made on first use and kept in the function's __dict__,
// where a caller may also replace them.
static PyObject *cached_or(PyObject *self, const char *key, nb::object (*make)(FunctionObject *)) {
    auto *fn = (FunctionObject *) self;
    PyObject *cached = PyDict_GetItemString(fn->dict, key);  // borrowed
    if (cached)
        return Py_NewRef(cached);
    try {
        nb::object made = make(fn);
        // If storing fails, the error is already pending and made is released when it goes out of
        // scope.
        if (PyDict_SetItemString(fn->dict, key, made.ptr()) != 0)
            return nullptr;
        return made.release().ptr();
    } catch (...) {
        restore(std::current_exception());
        return nullptr;
    }
}

// A null value means delete; deleting a key that is not present fails with KeyError, and the next
// read rebuilds the value.
static int store_in_dict(PyObject *self, PyObject *value, const char *key) {
    auto *fn = (FunctionObject *) self;
    if (!value)
        return PyDict_DelItemString(fn->dict, key);
    return PyDict_SetItemString(fn->dict, key, value);
}

// Builds an inspect.Signature with each parameter POSITIONAL_OR_KEYWORD or KEYWORD_ONLY,
// annotations kept as strings, and a trailing VAR_KEYWORD parameter named "kwargs" when the
// signature accepts one.
static nb::object make_signature(FunctionObject *fn) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list parameters;
    for (const Param &p : fn->sig->params) {
        nb::dict keywords;
        if (p.default_value.is_valid())
            keywords["default"] = p.default_value;
        if (p.annotation)
            keywords["annotation"] = nb::str(p.annotation);
        nb::object kind = parameter.attr(p.keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
        parameters.append(parameter(nb::str(p.name), kind, **keywords));
    }
    if (fn->sig->var_keyword)
        parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    nb::dict keywords;
    if (fn->sig->return_annotation)
        keywords["return_annotation"] = nb::str(fn->sig->return_annotation);
    return inspect.attr("Signature")(parameters, **keywords);
}

static nb::object make_annotations(FunctionObject *fn) {
    nb::dict annotations;
    for (const Param &p : fn->sig->params)
        if (p.annotation)
            annotations[p.name] = nb::str(p.annotation);
    if (fn->sig->return_annotation)
        annotations["return"] = nb::str(fn->sig->return_annotation);
    return annotations;
}

static PyObject *function_get_signature(PyObject *self, void *) { return cached_or(self, "__signature__", make_signature); }
static int function_set_signature(PyObject *self, PyObject *value, void *) {
    return store_in_dict(self, value, "__signature__");
}
static PyObject *function_get_annotations(PyObject *self, void *) {
    return cached_or(self, "__annotations__", make_annotations);
}
static int function_set_annotations(PyObject *self, PyObject *value, void *) {
    return store_in_dict(self, value, "__annotations__");
}

static PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built on the first call and reused afterwards.
static PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type)
        return type;
    PyType_Slot slots[] = {
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) function_descr_get},
        {Py_tp_repr, (void *) function_repr},
        {Py_tp_traverse, (void *) function_traverse},
        {Py_tp_clear, (void *) function_clear},
        {Py_tp_dealloc, (void *) function_dealloc},
        {Py_tp_members, (void *) function_members},
        {Py_tp_getset, (void *) function_getset},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION means instances come only from make_function; METHOD_DESCRIPTOR lets
    // the interpreter call the function with self directly, without building a bound method
    // object.
    PyType_Spec spec = {
        "veltrim.function", (int) sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    type = (PyTypeObject *) PyType_FromSpec(&spec);
    if (!type)
        throw nb::python_error();
    return type;  // kept for the life of the process
}

nb::object make_function(Signature sig, Impl impl, nb::handle module, const char *doc,
                         const char *qualname, bool coroutine) {
    // Rejects signatures with more parameters than Args can hold.
    if (sig.params.size() > Args::max_params)
        raise(PyExc_SystemError, "too many parameters for a veltrim function");
    PyTypeObject *type = function_type();
    auto *fn = (FunctionObject *) PyType_GenericAlloc(type, 0);
    if (!fn)
        throw nb::python_error();
    // From here result owns fn, so any later throw frees the partly built object through
    // function_dealloc, which tolerates null fields.
    nb::object result = nb::steal((PyObject *) fn);
    fn->vectorcall = function_vectorcall;
    fn->impl = impl;
    fn->sig = new Signature(std::move(sig));
    // Zero-initialized so dealloc can release a partly filled array with Py_XDECREF.
    fn->param_names = new PyObject *[fn->sig->params.size() + 1]();
    for (size_t i = 0; i < fn->sig->params.size(); ++i) {
        fn->param_names[i] = PyUnicode_InternFromString(fn->sig->params[i].name);
        if (!fn->param_names[i])
            throw nb::python_error();
    }
    fn->name = PyUnicode_FromString(fn->sig->name.c_str());
    // When no qualname is given, it defaults to the plain name.
    fn->qualname = PyUnicode_FromString(qualname ? qualname : fn->sig->name.c_str());
    if (!fn->name || !fn->qualname)
        throw nb::python_error();
    // PyModule_GetDict returns a borrowed reference, so an owned one is taken here.
    fn->globals = Py_NewRef(PyModule_GetDict(module.ptr()));
    fn->module = PyObject_GetAttrString(module.ptr(), "__name__");
    if (!fn->module)
        throw nb::python_error();
    fn->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    fn->dict = PyDict_New();
    if (!fn->doc || !fn->dict)
        throw nb::python_error();
    if (coroutine) {
        // asyncio recognises coroutine functions that are not plain `def`s by this marker
        nb::object marker = nb::module_::import_("asyncio.coroutines").attr("_is_coroutine");
        if (PyDict_SetItemString(fn->dict, "_is_coroutine", marker.ptr()) != 0)
            throw nb::python_error();
    }
    return result;
}

void def(nb::module_ &module, Signature sig, Impl impl, const char *doc, bool coroutine) {
    // The name is copied because sig is moved into make_function on the next line.
    std::string name = sig.name;
    nb::object fn = make_function(std::move(sig), impl, module, doc, nullptr, coroutine);
    module.attr(name.c_str()) = fn;
}

}  // namespace vt
