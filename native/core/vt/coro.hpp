// C++20 coroutines with the face of Python coroutines.
//
// A coroutine body is a C++ function returning `vt::Task`:
//
//     vt::Task body(nb::handle self, nb::handle data) {
//         vt::Scope scope = co_await vt::scope();
//         nb::handle session = scope.keep(co_await some_python_awaitable);   // `await` in Python
//         co_return result;
//     }
//
// `vt::spawn(args, body, self, data)` (inside a `vt::Function`'s implementation: the coroutine
// is named after that function) or `vt::spawn(body, name, qualname, self, data)` wraps it in a
// Python object that behaves like the coroutine object of an `async def`: it does no work until
// awaited, it has `send`, `throw`, `close`, `__await__`, `__next__` and the `am_send` slot, and it
// is registered as a `collections.abc.Coroutine`, so `asyncio.run`, `asyncio.gather`, tasks,
// `asyncio.iscoroutine` and `inspect.isawaitable` accept it. A StopIteration that leaves the body
// becomes `RuntimeError("coroutine raised StopIteration")`, as it does for an `async def`.
//
// `co_await x` on any Python awaitable delegates exactly like `yield from x.__await__()`:
// what the inner iterator yields goes out to the event loop unchanged, `send`/`throw` are
// forwarded to it (a cancellation reaches the awaited object first), its return value is the
// value of the `co_await`, and an exception it raises is thrown as `nb::python_error` at the
// `co_await`. An exception leaving the body ends the coroutine with that exception.
//
// Garbage collection. The collector cannot see into a C++ frame: a Python object that a
// suspended body holds in a C++ local keeps itself and everything it reaches alive, even in an
// unreachable cycle through the coroutine. So a body holds nothing of its own across a
// suspension except where the collector sees it:
//   - its arguments arrive as borrowed handles (`spawn` keeps them in the coroutine object);
//   - what it keeps goes into its scope: `nb::handle x = scope.keep(obj)` for the rest of the
//     body, or a `vt::Local` (`scope.local()`) for a variable that is assigned again;
//   - what it awaits is given as a temporary the await takes over (`co_await make_it()`,
//     `co_await std::move(x)`), never as a named `nb::object` that outlives the suspension;
//   - helpers it awaits (`vt::AsyncWith::exit`, a nested `vt::Task`) are
//     coroutine objects of their own that keep what they need the same way.
// tests/test_coroutine_sources.py checks the module sources for `nb::object`-like locals (and
// temporaries made inside a `co_await` expression) that live across a suspension.
//
// Restrictions of C++: no `co_await` inside a `catch` handler. Use `vt::attempt` to await
// something and receive its outcome (value or exception) as a value, then act on it outside the
// handler; `vt::AsyncWith` is built that way. With GCC 12, do not put a
// `co_await` and a capturing lambda, or a braced initializer list (`vt::call_kw(f, {{...}})`),
// in one expression: make the call in a statement of its own, then `co_await std::move(x)`.
#pragma once

#include "vt/function.hpp"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <utility>

namespace vt {

namespace nb = nanobind;

class Task;
class Scope;

/// What awaiting something gave: a value or an exception instance. `vt::Outcome` owns both (as
/// `vt::attempt` gives it); `vt::OutcomeRef` borrows them from a scope that keeps them
/// (`scope.keep(std::move(outcome))`) and may be held across suspensions.
template <typename Ref>
class BasicOutcome {
public:
    BasicOutcome() = default;
    static BasicOutcome of_value(Ref value) { return BasicOutcome(std::move(value), Ref()); }
    static BasicOutcome of_error(Ref exception) { return BasicOutcome(Ref(), std::move(exception)); }

    bool ok() const { return !error_.is_valid(); }
    /// The value (None when there was none); raises the exception if there was one.
    nb::object get() const;
    /// The exception instance; an invalid handle when ok().
    nb::handle exception() const { return error_; }
    /// The value; an invalid handle when there was an exception.
    nb::handle value() const { return value_; }
    /// Whether the exception is an instance of `type` (false when ok()).
    bool matches(nb::handle type) const {
        return error_.is_valid() && PyErr_GivenExceptionMatches(error_.ptr(), type.ptr()) != 0;
    }

private:
    friend class Scope;
    friend class AsyncWith;
    BasicOutcome(Ref value, Ref error) : value_(std::move(value)), error_(std::move(error)) {}
    Ref value_;
    Ref error_;
};

using Outcome = BasicOutcome<nb::object>;
using OutcomeRef = BasicOutcome<nb::handle>;

/// Raise the Python exception instance `value` as `nb::python_error` (defined in errors.cpp).
[[noreturn]] void rethrow_value(nb::handle value);

template <typename Ref>
nb::object BasicOutcome<Ref>::get() const {
    if (error_.is_valid())
        rethrow_value(error_);
    return value_.is_valid() ? nb::borrow(value_) : nb::none();
}

namespace detail {

struct Promise;

/// Awaits a Python awaitable from a `vt::Task`.
struct PyAwaiter {
    nb::object awaitable;
    Promise *promise = nullptr;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<Promise> h);
    nb::object await_resume();
};

/// Like PyAwaiter, but the result is an Outcome instead of a possibly thrown exception.
struct PyAttemptAwaiter : PyAwaiter {
    Outcome await_resume();
};

struct Promise {
    // Every member set explicitly: GCC 12 has been seen to skip default member initializers
    // of promise types.
    Promise() : result(), error(), inner(), resume_value(), resume_error(), kept(), finished(false) {}

    nb::object result;           // what co_return gave
    std::exception_ptr error;    // what escaped the body
    nb::object inner;            // iterator of the awaitable being awaited, if any
    nb::object resume_value;     // value to resume the body with
    nb::object resume_error;     // exception instance to throw at the suspended co_await
    nb::object kept;             // list of what the body keeps in its scope
    bool finished;

    Task get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept {
        finished = true;
        return {};
    }
    void return_value(nb::object value) { result = std::move(value); }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    PyAwaiter await_transform(nb::handle awaitable) { return PyAwaiter{nb::borrow(awaitable), this}; }
    PyAwaiter await_transform(nb::object &&awaitable) { return PyAwaiter{std::move(awaitable), this}; }
    PyAwaiter await_transform(Task &&task);
    template <typename A>
        requires requires(A &a) { a.await_ready(); }
    A &&await_transform(A &&custom) {
        return std::forward<A>(custom);
    }

    /// Take the value or raise the error the body is resumed with.
    nb::object take_resume();
};

}  // namespace detail

/// The return type of a C++ coroutine body. Move-only; owns the coroutine frame until
/// `spawn` hands it to a Python coroutine object.
class Task {
public:
    using promise_type = detail::Promise;

    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Task &operator=(Task &&other) noexcept;
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task();

    std::coroutine_handle<promise_type> release() { return std::exchange(h_, nullptr); }

private:
    std::coroutine_handle<promise_type> h_;
};

/// Wrap a task in a Python coroutine object. `held` is kept alive (and visible to the garbage
/// collector) for the life of the coroutine; the body's borrowed arguments belong in it.
/// An `internal` coroutine is a piece of another coroutine's body (a helper it awaits): a
/// StopIteration leaving it is passed on as it is, for the awaiting body to handle.
nb::object make_coroutine(Task task, nb::handle name, nb::handle qualname, nb::tuple held, bool internal = false);

/// Create the coroutine object of `body(args...)`: `args` are Python handles, kept alive by
/// the coroutine object and passed to the body as borrowed handles.
template <typename Body, typename... H>
nb::object spawn(Body body, nb::handle name, nb::handle qualname, H... args) {
    nb::tuple held = nb::make_tuple(nb::handle(args)...);
    return make_coroutine(body(nb::handle(args)...), name, qualname, std::move(held));
}

namespace detail {
/// The name shown by helper coroutines.
nb::handle helper_name();

/// The coroutine object of a helper that a body awaits (see `internal` above); `args` are kept
/// by it and given to the helper's body as borrowed handles.
template <typename Body, typename... H>
nb::object spawn_helper(Body body, H... args) {
    nb::tuple held = nb::make_tuple(nb::handle(args)...);
    nb::handle name = helper_name();
    return make_coroutine(body(nb::handle(args)...), name, name, std::move(held), /*internal=*/true);
}
}  // namespace detail

/// A variable of a coroutine body that the garbage collector sees: a slot of the body's scope.
/// Assigning releases the previous value; it starts as None.
class Local {
public:
    Local &operator=(nb::object value);
    nb::handle get() const;
    operator nb::handle() const { return get(); }

private:
    friend class Scope;
    Local(PyObject *slots, Py_ssize_t index) : slots_(slots), index_(index) {}
    PyObject *slots_;  // the scope's list, owned by the coroutine
    Py_ssize_t index_;
};

/// Python objects a coroutine body keeps across suspensions, owned by its coroutine object
/// (where the collector sees them). `vt::Scope scope = co_await vt::scope();` in the body.
class Scope {
public:
    explicit Scope(detail::Promise *promise) : promise_(promise) {}

    /// Keep `obj` for the life of the coroutine; the borrowed handle stays valid that long.
    /// An invalid `obj` (the NULL of a failed C API call) is never kept: the pending Python
    /// error is raised instead (SystemError when there is none).
    nb::handle keep(nb::object obj);
    /// Keep a new reference returned by the C API (`scope.keep_new(PySequence_List(x))`),
    /// checked the same way.
    nb::handle keep_new(PyObject *new_reference) { return keep(nb::steal(new_reference)); }
    /// Keep both parts of an outcome; the borrowed outcome stays valid for the coroutine's life.
    OutcomeRef keep(Outcome outcome);
    /// A new variable of the body, None until assigned.
    Local local();

private:
    nb::handle slots();
    detail::Promise *promise_;
};

namespace detail {
struct ScopeAwaiter {
    Promise *promise = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<Promise> h) noexcept {
        promise = &h.promise();
        return false;  // no suspension: only the promise was wanted
    }
    Scope await_resume() const noexcept { return Scope(promise); }
};
}  // namespace detail

/// `vt::Scope scope = co_await vt::scope();` inside a Task body (does not suspend).
inline detail::ScopeAwaiter scope() { return {}; }

/// The coroutine object of the coroutine function being called: named after it, as an
/// `async def`'s coroutine is. `vt::spawn(args, body, args.globals(), args[0], ...)`.
template <typename Body, typename... H>
nb::object spawn(const Args &call, Body body, H... args) {
    return spawn(body, function_name(call.function()), function_qualname(call.function()), args...);
}

/// `co_await vt::attempt(x)` awaits x and gives its Outcome; the exception is not thrown.
inline detail::PyAttemptAwaiter attempt(nb::handle awaitable) {
    return detail::PyAttemptAwaiter{{nb::borrow(awaitable), nullptr}};
}
inline detail::PyAttemptAwaiter attempt(nb::object &&awaitable) {
    return detail::PyAttemptAwaiter{{std::move(awaitable), nullptr}};
}
detail::PyAttemptAwaiter attempt(Task &&task);

/// `async with manager as value:` in C++.
///
///     vt::AsyncWith block(scope, session_factory());        // looks up __aenter__/__aexit__
///     nb::handle session = scope.keep(co_await block.enter());
///     vt::OutcomeRef body = scope.keep(co_await vt::attempt(work(session)));
///     nb::object value = co_await block.exit(body);
///
/// `exit` awaits `__aexit__` with the body's exception (or three Nones), then gives the body's
/// value, raises its exception, or gives None when `__aexit__` returned a true value. An
/// exception raised by `__aexit__` replaces the body's, with the body's as its `__context__`.
/// The manager's methods are kept in the scope; the object holds borrowed handles only.
class AsyncWith {
public:
    AsyncWith(Scope &scope, nb::handle manager);
    /// The awaitable of `__aenter__()`.
    nb::object enter();
    /// The awaitable of the block's exit, for the body's outcome (kept in the scope).
    nb::object exit(const OutcomeRef &body);

private:
    nb::handle aenter_;
    nb::handle aexit_;
};

/// The coroutine type of this module (for tests and isinstance checks).
PyTypeObject *coroutine_type();

}  // namespace vt
