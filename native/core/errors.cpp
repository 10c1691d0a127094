/*
 * Turns C++ failures into pending Python exceptions and builds chained exception objects. raise,
 * raise_from, raise_in_context and raise_with_reason each set a Python error and then leave C++ by
 * throwing nb::python_error. Callers must let that exception travel to a boundary that calls
 * restore. restore maps any captured C++ exception to a pending Python error. exception_value goes
 * a step further and hands back the normalized exception object with its traceback attached.
 * safe_str and str_or_type_name render objects for messages and fall back to the short type name
 * when str() fails.
 */
#include "vt/errors.hpp"

#include <new>
#include <utility>

namespace vt {

[[noreturn]] void raise(PyObject *type, std::string_view message) {
    // If the message text cannot be created, the error already pending (for example MemoryError)
    // is thrown instead of the requested type.
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t) message.size()));
    if (!text.is_valid())
        throw nb::python_error();
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

static nb::object make_exception(PyObject *type, std::string_view message) {
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t) message.size()));
    if (!text.is_valid())
        throw nb::python_error();
    nb::object value = nb::steal(PyObject_CallOneArg(type, text.ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

[[noreturn]] void raise_from(PyObject *type, std::string_view message, nb::handle cause) {
    nb::object value = make_exception(type, message);
    PyException_SetCause(value.ptr(), Py_NewRef(cause.ptr()));  // also sets __suppress_context__
    // The context is set to the same object, so the result looks like `raise ... from cause` used
    // while cause is being handled.
    PyException_SetContext(value.ptr(), Py_NewRef(cause.ptr()));
    rethrow_value(value);
}

[[noreturn]] void raise_in_context(PyObject *type, std::string_view message, nb::handle context) {
    nb::object value = make_exception(type, message);
    PyException_SetContext(value.ptr(), Py_NewRef(context.ptr()));
    rethrow_value(value);
}

[[noreturn]] void rethrow_value(nb::handle value) {
    // PyErr_Restore steals all three references. tb is already a new reference, so only the type
    // and value get Py_NewRef, and any traceback already on the value is kept.
    PyObject *tb = PyException_GetTraceback(value.ptr());  // new reference or NULL
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(value.ptr())), Py_NewRef(value.ptr()), tb);
    throw nb::python_error();
}

// Sets exc.__context__ to context. First it cuts any link in context's own chain that leads back
// to exc, so no cycle forms. Example: if context C has C.__context__ == exc, C's context is
// cleared and then exc points to C. A None, null or identical context does nothing.
void chain_context(nb::handle exc, nb::handle context) {
    if (!context.is_valid() || context.is_none() || exc.ptr() == context.ptr())
        return;
    // the interpreter's walk (Floyd's cycle check included): a chain that already leads back to
    // `exc` is cut there
    PyObject *o = context.ptr(), *slow = o, *next;
    bool advance_slow = false;
    while ((next = PyException_GetContext(o)) != nullptr) {
        Py_DECREF(next);  // borrowed use: the chain keeps it alive
        if (next == exc.ptr()) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = next;
        if (o == slow)
            break;  // a cycle that was there already
        // slow moves one step for every two of o, so a cycle that does not pass through exc is
        // found when o meets slow, and the loop stops.
        if (advance_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        advance_slow = !advance_slow;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

static PyObject *builtin_type(nb::exception_type type) {
    switch (type) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// The more specific handlers come first so they match before the generic std::exception clause;
// every path leaves exactly one Python error set.
void restore(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        nb::python_error copy(e);  // the stored exception may be raised again later
        copy.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(builtin_type(e.type()), e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// restore leaves the error pending as a (type, value, traceback) triple; fetch and normalize turn
// a type-plus-string pair into a real instance, and the error indicator ends up cleared.
nb::object exception_value(std::exception_ptr error) {
    restore(error);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

bool is_exception_family(const nb::python_error &error) {
    // Only Exception subclasses match; KeyboardInterrupt, SystemExit and GeneratorExit do not.
    return error.matches(PyExc_Exception);
}

// Never leaves a Python error pending: a failing __str__ or encoding step falls back to the type
// name.
std::string safe_str(nb::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) {
        PyErr_Clear();
        return short_type_name(obj);
    }
    std::string out;
    // lone surrogates (undecodable file names, say) come out backslash-escaped, not lost
    PyObject *bytes = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    Py_DECREF(s);
    if (!bytes) {
        PyErr_Clear();
        return short_type_name(obj);
    }
    out.assign(PyBytes_AS_STRING(bytes), (size_t) PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}

// Unlike safe_str, only Exception-family failures fall back to the type name; others such as
// KeyboardInterrupt propagate.
nb::object str_or_type_name(nb::handle obj) {
    PyObject *text = PyObject_Str(obj.ptr());
    if (text)
        return nb::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();
    PyErr_Clear();
    return nb::str(short_type_name(obj).c_str());
}

// Converts each part with str_or_type_name and concatenates them in order; an empty list gives "".
nb::object join_text(std::initializer_list<nb::handle> parts) {
    nb::object text = nb::str("");
    for (nb::handle part : parts) {
        nb::object joined = nb::steal(PyUnicode_Concat(text.ptr(), str_or_type_name(part).ptr()));
        if (!joined.is_valid())
            throw nb::python_error();
        text = std::move(joined);
    }
    return text;
}

[[noreturn]] void raise_with_reason(PyObject *type, std::initializer_list<nb::handle> parts, nb::handle reason,
                                    Chain chain) {
    // The message is the parts' text followed directly by str(reason); reason is linked as the
    // cause or only as the context, depending on chain.
    nb::object message = join_text({join_text(parts), reason});
    nb::object error = nb::steal(PyObject_CallOneArg(type, message.ptr()));
    if (!error.is_valid())
        throw nb::python_error();
    if (chain == Chain::cause)
        PyException_SetCause(error.ptr(), Py_NewRef(reason.ptr()));  // also sets __suppress_context__
    PyException_SetContext(error.ptr(), Py_NewRef(reason.ptr()));
    rethrow_value(error);
}

std::string short_type_name(nb::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    const char *name = t->tp_name;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        // static types carry their module in tp_name ("module.Name"); messages use the bare name
        const char *dot = strrchr(name, '.');
        if (dot)
            name = dot + 1;
    }
    // Example: a static type named "pkg.Thing" gives "Thing", and "int" stays "int".
    return name;
}

}  // namespace vt
