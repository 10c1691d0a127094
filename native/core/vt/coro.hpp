// C++20 coroutines with the face of Python coroutines.
//
// A coroutine body is a C++ function returning `vt::Task`:
//
//     vt::Task body(nb::handle self, nb::handle data) {
//         nb::object session = co_await some_python_awaitable;   // like `await` in Python
//         co_return result;
//     }
//
// `vt::spawn(args, body, self, data)` (inside a `vt::Function`'s implementation: the coroutine
// is named after that function) or `vt::spawn(body, name, qualname, self, data)` wraps it in a
// Python object that behaves like the coroutine object of an `async def`: it does no work until
// awaited, it has `send`, `throw`, `close`, `__await__`, `__next__` and the `am_send` slot, and it
// is registered as a `collections.abc.Coroutine`, so `asyncio.run`, `asyncio.gather`, tasks,
// `asyncio.iscoroutine` and `inspect.isawaitable` accept it.
//
// `co_await x` on any Python awaitable delegates exactly like `yield from x.__await__()`:
// what the inner iterator yields goes out to the event loop unchanged, `send`/`throw` are
// forwarded to it (a cancellation reaches the awaited object first), its return value is the
// value of the `co_await`, and an exception it raises is thrown as `nb::python_error` at the
// `co_await`. An exception leaving the body ends the coroutine with that exception.
//
// Garbage collection: the collector cannot see into a C++ frame, so a Python object that a
// suspended body holds in a local keeps itself and everything it reaches alive, even in an
// unreachable cycle. So: the body receives its arguments as borrowed handles (`spawn` keeps
// them in the coroutine object, where the collector sees them); state that lives across a
// `co_await` goes into the coroutine's scope (`nb::handle results = scope.keep(nb::list())`)
// and is used through borrowed handles; what is awaited is best given as a temporary
// (`co_await obj.attr("method")()`), which the await takes over, rather than a named local.
//
// Restrictions of C++: no `co_await` inside a `catch` handler. Use `vt::attempt` to await
// something and receive its outcome (value or exception) as a value, then act on it outside the
// handler; `vt::AsyncWith` and `vt::try_finally` are built that way. With GCC 12, do not put a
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

/// What awaiting something gave: a value or an exception.
class Outcome {
public:
    Outcome() = default;
    explicit Outcome(nb::object value) : value_(std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    /// The value; rethrows the exception if there was one.
    nb::object get() const;
    /// The exception instance (a Python exception object); invalid when ok().
    nb::object exception() const;
    /// Whether the exception is an instance of `type`.
    bool matches(nb::handle type) const;
    std::exception_ptr error() const { return error_; }

private:
    nb::object value_;
    std::exception_ptr error_;
};

namespace detail {

struct Promise;
struct ScopeAwaiter;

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
nb::object make_coroutine(Task task, nb::handle name, nb::handle qualname, nb::tuple held);

/// Create the coroutine object of `body(args...)`: `args` are Python handles, kept alive by
/// the coroutine object and passed to the body as borrowed handles.
template <typename Body, typename... H>
nb::object spawn(Body body, nb::handle name, nb::handle qualname, H... args) {
    nb::tuple held = nb::make_tuple(nb::handle(args)...);
    return make_coroutine(body(nb::handle(args)...), name, qualname, std::move(held));
}

/// Python objects a coroutine body keeps across suspensions, owned by its coroutine object.
class Scope {
public:
    explicit Scope(detail::Promise *promise) : promise_(promise) {}
    /// Keep `obj` for the life of the coroutine; the borrowed handle stays valid that long.
    nb::handle keep(nb::object obj);

private:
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

/// `vt::Scope scope = co_await vt::scope();` inside a Task body.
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
detail::PyAttemptAwaiter attempt(Task &&task);

/// `async with manager as value:` in C++.
///
///     vt::AsyncWith session_cm(session_factory());           // looks up __aenter__/__aexit__
///     nb::object session = co_await session_cm.enter();
///     vt::Outcome body = co_await vt::attempt(work(session));
///     nb::object value = co_await session_cm.exit(body);    // __aexit__, then the body's value
///                                                            // or its exception, unless suppressed
class AsyncWith {
public:
    explicit AsyncWith(nb::handle manager);
    /// The awaitable of `__aenter__()`.
    nb::object enter();
    /// Await `__aexit__` with the body's exception (or three Nones), then give the body's value,
    /// raise its exception, or give None when `__aexit__` returned a true value.
    Task exit(Outcome body);

private:
    static Task exit_with(nb::object aexit, Outcome body);

    nb::object aenter_;
    nb::object aexit_;
};

/// `try: await body  finally: await cleanup` as one awaitable task: the cleanup awaitable is
/// awaited on every exit of the body, then the body's value is given or its exception raised.
/// An exception of the cleanup replaces the body's (its context is the body's exception).
Task try_finally(nb::object body, nb::object cleanup);

/// The body of an awaitable that is already done: gives `value`.
Task ready(nb::object value);

/// The coroutine type of this module (for tests and isinstance checks).
PyTypeObject *coroutine_type();

}  // namespace vt
