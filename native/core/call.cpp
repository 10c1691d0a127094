#include "vt/call.hpp"

#include "vt/errors.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt {

// How the interpreter names a callable in call errors: "module.qualname()".
static std::string function_str(nb::handle fn) {
    PyObject *qualname = PyObject_GetAttrString(fn.ptr(), "__qualname__");
    if (!qualname) {
        PyErr_Clear();
        return safe_str(fn) + " object";
    }
    std::string out = safe_str(qualname) + "()";
    Py_DECREF(qualname);
    PyObject *module = PyObject_GetAttrString(fn.ptr(), "__module__");
    if (!module) {
        PyErr_Clear();
        return out;
    }
    if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0)
        out = safe_str(module) + "." + out;
    Py_DECREF(module);
    return out;
}

// String literals: intern each once (the GIL guards the table).
nb::handle interned(Name name) {
    const char *literal = name.c_str();
    static std::unordered_map<const char *, PyObject *> table;
    auto it = table.find(literal);
    if (it != table.end())
        return it->second;
    PyObject *s = PyUnicode_InternFromString(literal);
    if (!s)
        throw nb::python_error();
    table.emplace(literal, s);  // kept for the life of the process
    return s;
}

nb::object attr(nb::handle obj, Name literal) {
    nb::object value = nb::steal(PyObject_GetAttr(obj.ptr(), interned(literal).ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

static PyObject *keyword_name(Name name) { return Py_NewRef(interned(name).ptr()); }

// The names tuple of a list of literal keywords, made once per distinct list and kept for the
// life of the process (as the interpreter keeps the names tuple of a call in the code's
// constants): a keyword call then builds no tuple, and allocates nothing the collector counts.
// Keyed by the literals' addresses; the number of distinct lists is bounded by the call sites.
static PyObject *keyword_names(std::initializer_list<Kw> keywords) {
    struct Entry {
        std::vector<const char *> names;
        PyObject *tuple;
    };
    static std::unordered_multimap<size_t, Entry> table;
    size_t h = keywords.size();
    for (const Kw &kw : keywords)
        h = h * 1000003u ^ std::hash<const char *>()(kw.name.c_str());
    auto [first, last] = table.equal_range(h);
    for (auto it = first; it != last; ++it) {
        const std::vector<const char *> &names = it->second.names;
        if (names.size() == keywords.size() &&
            std::equal(names.begin(), names.end(), keywords.begin(),
                       [](const char *name, const Kw &kw) { return name == kw.name.c_str(); }))
            return it->second.tuple;
    }
    nb::object tuple = nb::steal(PyTuple_New((Py_ssize_t) keywords.size()));
    if (!tuple.is_valid())
        throw nb::python_error();
    Entry entry;
    Py_ssize_t k = 0;
    for (const Kw &kw : keywords) {
        PyTuple_SET_ITEM(tuple.ptr(), k++, keyword_name(kw.name));
        entry.names.push_back(kw.name.c_str());
    }
    entry.tuple = tuple.release().ptr();  // kept for the life of the process
    PyObject *names = entry.tuple;
    table.emplace(h, std::move(entry));
    return names;
}

// The interned name of a special method. Names come from any caller, so they are cached by
// their text; an interned name lets _PyType_Lookup answer from the type's method cache instead
// of walking the MRO on every call.
static PyObject *special_name(const char *name) {
    static std::unordered_map<std::string, PyObject *> table;
    std::string key(name);
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s)
        throw nb::python_error();
    table.emplace(std::move(key), s);  // kept for the life of the process
    return s;
}

// `fn(*positional, <keywords>, **extra)`, or with the entries of `extra` before the named
// keywords when `extra_first`.
static nb::object call_impl(nb::handle fn, std::initializer_list<nb::handle> positional,
                            std::initializer_list<Kw> keywords, nb::handle extra, bool extra_first) {
    nb::object extra_dict;
    if (extra.is_valid() && !PyDict_Check(extra.ptr())) {
        // any mapping, as `**extra` accepts it
        if (!PyObject_HasAttrString(extra.ptr(), "keys")) {
            PyErr_Format(PyExc_TypeError, "%s argument after ** must be a mapping, not %.200s",
                         function_str(fn).c_str(), Py_TYPE(extra.ptr())->tp_name);
            throw nb::python_error();
        }
        extra_dict = nb::steal(PyDict_New());
        if (!extra_dict.is_valid() || PyDict_Update(extra_dict.ptr(), extra.ptr()) < 0)
            throw nb::python_error();
        extra = extra_dict;
    }
    const size_t npos = positional.size();
    Py_ssize_t nextra = extra.is_valid() ? PyDict_GET_SIZE(extra.ptr()) : 0;
    const size_t nkw = keywords.size() + (size_t) nextra;

    // the argument array lives on the stack unless the call is unusually wide
    constexpr size_t inline_args = 24;
    PyObject *inline_buffer[inline_args];
    std::vector<PyObject *> heap_buffer;
    PyObject **args = inline_buffer;
    if (1 + npos + nkw > inline_args) {
        heap_buffer.resize(1 + npos + nkw);
        args = heap_buffer.data();
    }
    size_t n = 0;
    args[n++] = nullptr;  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (nb::handle h : positional)
        args[n++] = h.ptr();

    nb::object kwnames;
    if (nkw && !nextra) {
        // only named keywords: the same names tuple serves every call of this keyword list
        kwnames = nb::borrow(keyword_names(keywords));
        for (const Kw &kw : keywords)
            args[n++] = kw.value.ptr();
    } else if (nkw) {
        kwnames = nb::steal(PyTuple_New((Py_ssize_t) nkw));
        if (!kwnames.is_valid())
            throw nb::python_error();
        const Py_ssize_t nnamed = (Py_ssize_t) keywords.size();
        // the named keywords' slots come first, or after the entries of `extra`
        Py_ssize_t named_at = extra_first ? nextra : 0, extra_at = extra_first ? 0 : nnamed;
        const size_t args_at = n;
        Py_ssize_t k = named_at;
        for (const Kw &kw : keywords) {
            PyTuple_SET_ITEM(kwnames.ptr(), k, keyword_name(kw.name));
            args[args_at + (size_t) k++] = kw.value.ptr();
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        k = extra_at;
        while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s keywords must be strings", function_str(fn).c_str());
                throw nb::python_error();
            }
            for (Py_ssize_t j = named_at; j < named_at + nnamed; ++j) {
                if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames.ptr(), j), key) == 0) {
                    PyErr_Format(PyExc_TypeError, "%s got multiple values for keyword argument '%U'",
                                 function_str(fn).c_str(), key);
                    throw nb::python_error();
                }
            }
            PyTuple_SET_ITEM(kwnames.ptr(), k, Py_NewRef(key));
            args[args_at + (size_t) k++] = value;
        }
        n += nkw;
    }
    PyObject *r = PyObject_Vectorcall(fn.ptr(), args + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames.is_valid() ? kwnames.ptr() : nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> positional, std::initializer_list<Kw> keywords,
                nb::handle extra) {
    return call_impl(fn, positional, keywords, extra, /*extra_first=*/false);
}

nb::object call_kw_after(nb::handle fn, nb::handle extra, std::initializer_list<Kw> keywords) {
    return call_impl(fn, {}, keywords, extra, /*extra_first=*/true);
}

bool text_equals(nb::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    return value.equal(nb::str(text));
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool isinstance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object special_method(nb::handle obj, const char *name, const char *protocol) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    PyObject *attr = _PyType_Lookup(type, special_name(name));  // borrowed, no error set
    if (!attr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol", type->tp_name, protocol);
        throw nb::python_error();
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get)
        return nb::borrow(attr);
    PyObject *bound = get(attr, obj.ptr(), (PyObject *) type);
    if (!bound)
        throw nb::python_error();
    return nb::steal(bound);
}

With::With(nb::handle manager)
    : enter_(special_method(manager, "__enter__", "context manager")),
      exit_(special_method(manager, "__exit__", "context manager")) {}

nb::object With::enter() { return enter_(); }

void With::exit() {
    nb::object none = nb::none();
    exit_(none, none, none);
}

bool With::exit(std::exception_ptr error) {
    nb::object exc = exception_value(error);
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    nb::object r;
    try {
        r = exit_(nb::handle((PyObject *) Py_TYPE(exc.ptr())), exc, tb.is_valid() ? tb : nb::none());
    } catch (nb::python_error &raised) {
        // raised while the body's exception was being handled
        chain_context(raised.value(), exc);
        throw;
    }
    return truthy(r);
}

}  // namespace vt
