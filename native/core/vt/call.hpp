// Calling Python the way Python code does: keyword calls with `**extra`, `with` blocks, truth.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <initializer_list>

namespace vt {

namespace nb = nanobind;

/// The text of a string literal, and nothing else: the constructor runs at compile time and
/// takes only a character array, so a name built at run time does not compile. Names given
/// this way are interned once and cached by the literal's address.
class Name {
public:
    template <size_t N>
    consteval Name(const char (&literal)[N]) : text_(literal) {}
    constexpr const char *c_str() const { return text_; }

private:
    const char *text_;
};

struct Kw {
    Name name;
    nb::handle value;
};

/// `fn(*positional, k1=v1, ..., **extra)`: the named keywords in order, then the entries of the
/// dict `extra` (may be an invalid handle). A keyword given twice raises the interpreter's
/// "... got multiple values for keyword argument '...'" TypeError.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> positional,
                std::initializer_list<Kw> keywords, nb::handle extra = nb::handle());

/// `fn(k1=v1, ..., **extra)`.
inline nb::object call_kw(nb::handle fn, std::initializer_list<Kw> keywords, nb::handle extra = nb::handle()) {
    return call(fn, {}, keywords, extra);
}

/// `fn(**extra, k1=v1, ...)`: the entries of the mapping `extra` first, in its order, then the
/// named keywords; the same errors as `call`.
nb::object call_kw_after(nb::handle fn, nb::handle extra, std::initializer_list<Kw> keywords);

/// `bool(obj)`; raises what `__bool__` raises.
bool truthy(nb::handle obj);

/// `isinstance(obj, cls)`.
bool isinstance(nb::handle obj, nb::handle cls);

/// `item in container`; raises what the containment test raises.
bool contains(nb::handle container, nb::handle item);

/// `value == text` as Python compares (an exact `str` without a call into Python).
bool text_equals(nb::handle value, const char *text);

/// A synchronous `with` block:
///
///     vt::With ctx(manager);          // looks up __enter__/__exit__ as `with` does
///     nb::object value = ctx.enter();
///     try { ...body...; } catch (...) { if (!ctx.exit(std::current_exception())) throw; }
///     ctx.exit();                     // normal exit (only when the body did not raise)
class With {
public:
    explicit With(nb::handle manager);
    nb::object enter();
    /// Normal exit: `__exit__(None, None, None)`.
    void exit();
    /// Exit with the body's exception; true when `__exit__` suppressed it.
    bool exit(std::exception_ptr error);

private:
    nb::object enter_;
    nb::object exit_;
};

/// The interned `str` of a string literal, made once and cached by the literal's address.
/// Attribute and keyword names given this way skip building a new string per call, and
/// dictionary lookups compare them by identity: `obj.attr(vt::interned("status"))`.
nb::handle interned(Name literal);

/// `obj.<literal>`, the name interned once.
nb::object attr(nb::handle obj, Name literal);

/// `type(obj).<name>` bound to obj, as the interpreter looks up special methods; TypeError with
/// "'T' object does not support the <protocol> protocol" when absent.
nb::object special_method(nb::handle obj, const char *name, const char *protocol);

}  // namespace vt
