/*
 * Turns None, bool, str, int, float, list, tuple and dict values into JSON text with ", " and ": "
 * separators and the NaN and Infinity literals. Every character outside printable ASCII is
 * escaped, so the output is ASCII only. append and dumps create an Encoder whose value method
 * dispatches on the object and recurses through array and object, which use the free append_*
 * helpers for scalars and keys. Each non-empty container is pushed on the encoder's open_ stack by
 * an Enter guard before its items are written and popped afterwards; that stack is how cycles are
 * caught. text wraps the finished bytes in a str without decoding them.
 */
#include "vt/json.hpp"

#include "vt/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace vt::json {

namespace {

constexpr char hexdigits[] = "0123456789abcdef";

// Whether an ASCII character is written as itself inside a string literal.
constexpr bool plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

void append_u16(std::string &out, Py_UCS4 unit) {
    char buf[6] = {'\\', 'u', hexdigits[(unit >> 12) & 0xf], hexdigits[(unit >> 8) & 0xf],
                   hexdigits[(unit >> 4) & 0xf], hexdigits[unit & 0xf]};
    out.append(buf, 6);
}

void append_escaped(std::string &out, Py_UCS4 c) {
    switch (c) {
    case '\\': out.append("\\\\", 2); return;
    case '"': out.append("\\\"", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: break;
    }
    if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        append_u16(out, 0xd800 | ((v >> 10) & 0x3ff));
        append_u16(out, 0xdc00 | (v & 0x3ff));
        return;
    }
    append_u16(out, c);
}

// Unit is the 1, 2 or 4 byte code unit of the string's storage kind; plain characters are
// printable ASCII, so narrowing them to char loses nothing.
template <typename Unit>
void append_units(std::string &out, const Unit *data, Py_ssize_t size) {
    Py_ssize_t i = 0;
    while (i < size) {
        // copy the longest run of characters that need no escape at once
        Py_ssize_t run = i;
        while (run < size && plain(data[run]))
            ++run;
        if (run > i) {
            size_t at = out.size();
            // Grows the buffer once per run and writes into it directly instead of pushing one
            // char at a time.
            out.resize(at + (size_t) (run - i));
            char *dst = &out[at];
            for (Py_ssize_t j = i; j < run; ++j)
                *dst++ = (char) data[j];
            i = run;
        }
        if (i < size)
            append_escaped(out, data[i++]);
    }
}

// Python's `%+.02d` exponent: sign, then at least two digits.
void append_exponent(std::string &out, int exponent) {
    // Examples: 5 becomes e+05, -7 becomes e-07, 300 becomes e+300.
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    unsigned magnitude = (unsigned) (exponent < 0 ? -exponent : exponent);
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    (void) ec;
    if (end - buf < 2)
        out.push_back('0');
    out.append(buf, end);
}

// Values inside the long long range go through to_chars without creating any Python object.
void append_long(std::string &out, nb::handle value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is also a valid result, so only a pending Python error marks a failure.
    if (small == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (!overflow) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, small);
        (void) ec;
        out.append(buf, end);
        return;
    }
    // beyond 64 bits: the interpreter's own decimal conversion, as int.__repr__ gives it
    nb::object digits = nb::steal(PyLong_Type.tp_repr(value.ptr()));
    if (!digits.is_valid())
        throw nb::python_error();
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(digits.ptr(), &size);
    if (!data)
        throw nb::python_error();
    out.append(data, (size_t) size);
}

// Writes one value tree into a caller-owned string; open_ holds the containers currently being
// written, innermost last.
class Encoder {
public:
    explicit Encoder(std::string &out) : out_(out) {}

    void value(nb::handle obj) {
        PyObject *o = obj.ptr();
        // True and False are matched by identity before PyLong_Check because bool is a subclass of
        // int; otherwise True would be written as 1.
        if (o == Py_None) {
            out_.append("null", 4);
        } else if (o == Py_True) {
            out_.append("true", 4);
        } else if (o == Py_False) {
            out_.append("false", 5);
        } else if (PyUnicode_Check(o)) {
            append_string(out_, obj);
        } else if (PyLong_Check(o)) {
            append_long(out_, obj);
        } else if (PyFloat_Check(o)) {
            append_float(out_, PyFloat_AS_DOUBLE(o));
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            array(obj);
        } else if (PyDict_Check(o)) {
            object(obj);
        } else {
            std::string message = "Object of type " + short_type_name(obj) + " is not JSON serializable";
            PyErr_SetString(PyExc_TypeError, message.c_str());
            throw nb::python_error();
        }
    }

private:
    // Entering a container: recursion limit and circular-reference check.
    struct Enter {
        // A container already on open_ is one of its own ancestors. If Py_EnterRecursiveCall
        // fails, the constructor throws before pushing and the destructor never runs, so open_ and
        // the recursion counter stay balanced.
        Enter(Encoder &encoder, PyObject *container) : e(encoder) {
            for (PyObject *open : e.open_)
                if (open == container) {
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    throw nb::python_error();
                }
            if (Py_EnterRecursiveCall(" while encoding a JSON object"))
                throw nb::python_error();
            e.open_.push_back(container);
        }
        // Runs also when an item raises, so an error leaves open_ as it was before this container.
        ~Enter() {
            e.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Encoder &e;
    };

    void array(nb::handle seq) {
        PyObject *o = seq.ptr();
        bool is_list = PyList_Check(o);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        // Empty containers return before the guard, so they are never checked for cycles nor
        // counted toward depth.
        if (size == 0) {
            out_.append("[]", 2);
            return;
        }
        Enter guard(*this, o);
        out_.push_back('[');
        for (Py_ssize_t i = 0;; ++i) {
            // a list may change while its items are written: read its size every time
            size = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            if (i >= size)
                break;
            if (i > 0)
                out_.append(", ", 2);
            // The new reference keeps the item alive even if writing it removes it from the list.
            nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            value(item);
        }
        out_.push_back(']');
    }

    void object(nb::handle mapping) {
        PyObject *o = mapping.ptr();
        if (PyDict_GET_SIZE(o) == 0) {
            out_.append("{}", 2);
            return;
        }
        Enter guard(*this, o);
        // a snapshot of the items, as the standard encoder takes (`items()` of subclasses)
        nb::object items = nb::steal(PyDict_CheckExact(o) ? PyDict_Items(o) : PyMapping_Items(o));
        if (!items.is_valid())
            throw nb::python_error();
        out_.push_back('{');
        // Both calls return a list of pairs, which items keeps alive while the loop reads from it.
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(items.ptr(), i);
            // A subclass's items() may return anything, so each entry is checked to be a pair
            // before it is written.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                throw nb::python_error();
            }
            if (i > 0)
                out_.append(", ", 2);
            append_key(out_, PyTuple_GET_ITEM(item, 0));
            out_.append(": ", 2);
            value(PyTuple_GET_ITEM(item, 1));
        }
        out_.push_back('}');
    }

    std::string &out_;
    std::vector<PyObject *> open_;
};

}  // namespace

// The caller must pass a str; its length plus two quotes is a lower bound for the reservation,
// since escapes add more.
void append_string(std::string &out, nb::handle text) {
    PyObject *s = text.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    out.reserve(out.size() + (size_t) size + 2);
    out.push_back('"');
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: append_units(out, PyUnicode_1BYTE_DATA(s), size); break;
    case PyUnicode_2BYTE_KIND: append_units(out, PyUnicode_2BYTE_DATA(s), size); break;
    default: append_units(out, PyUnicode_4BYTE_DATA(s), size); break;
    }
    out.push_back('"');
}

// Non-finite values become NaN, Infinity and -Infinity, which are outside standard JSON.
void append_float(std::string &out, double x) {
    if (std::isnan(x)) {
        out.append("NaN", 3);
        return;
    }
    if (std::isinf(x)) {
        if (x > 0)
            out.append("Infinity", 8);
        else
            out.append("-Infinity", 9);
        return;
    }
    // Shortest round-trip digits, laid out as repr(float) does: positional notation while the
    // decimal point falls within -4 < point <= 16 places of the first digit, else d.ddde+XX.
    char buf[40];
    // Scientific format without a precision gives the shortest digits that round-trip, e.g. 123.45
    // as 1.2345e+02 and 100.0 as 1e+02.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    (void) ec;
    const char *p = buf;
    // -0.0 keeps its sign: "-0e+00" ends up as -0.0.
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int ndigits = 0;
    const char *e = p;
    while (e < end && *e != 'e') {
        if (*e != '.')
            digits[ndigits++] = *e;
        ++e;
    }
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' is parsed with the number.
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    int point = exponent + 1;  // digits before the decimal point
    // 123.45 has point 3 and 5 digits, giving 123.45. 100.0 has point 3 and one digit, giving 1,
    // 00 and .0. 0.001 has point -2, giving 0.001. 1e16 (point 17) and 1e-05 (point -4) take the
    // exponent form.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out.append("0.", 2);
            out.append((size_t) -point, '0');
            out.append(digits, (size_t) ndigits);
        } else if (point < ndigits) {
            out.append(digits, (size_t) point);
            out.push_back('.');
            out.append(digits + point, (size_t) (ndigits - point));
        } else {
            out.append(digits, (size_t) ndigits);
            out.append((size_t) (point - ndigits), '0');
            out.append(".0", 2);
        }
        return;
    }
    out.push_back(digits[0]);
    if (ndigits > 1) {
        out.push_back('.');
        out.append(digits + 1, (size_t) (ndigits - 1));
    }
    append_exponent(out, exponent);
}

// Non-str keys are quoted with their scalar text: 1.5 becomes "1.5", True "true", None "null", 7
// "7".
void append_key(std::string &out, nb::handle key) {
    PyObject *k = key.ptr();
    if (PyUnicode_Check(k)) {
        append_string(out, key);
        return;
    }
    out.push_back('"');
    // True and False must be matched before PyLong_Check, since bool is an int subclass.
    if (PyFloat_Check(k))
        append_float(out, PyFloat_AS_DOUBLE(k));
    else if (k == Py_True)
        out.append("true", 4);
    else if (k == Py_False)
        out.append("false", 5);
    else if (k == Py_None)
        out.append("null", 4);
    else if (PyLong_Check(k))
        append_long(out, key);
    else {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
        throw nb::python_error();
    }
    out.push_back('"');
}

void append(std::string &out, nb::handle value) {
    Encoder encoder(out);
    encoder.value(value);
}

nb::object text(const char *data, size_t size) {
    // A maximum character of 127 makes a one-byte ASCII str filled by memcpy; this requires ASCII
    // input, which the encoder's output is.
    PyObject *s = PyUnicode_New((Py_ssize_t) size, 127);
    if (!s)
        throw nb::python_error();
    std::memcpy(PyUnicode_1BYTE_DATA(s), data, size);
    return nb::steal(s);
}

nb::object dumps(nb::handle value) {
    std::string out;
    append(out, value);
    return text(out);
}

}  // namespace vt::json
