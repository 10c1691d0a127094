/*
 * Implements a Python coroutine type whose body is a C++20 coroutine. The promise in the frame
 * holds the awaited Python iterator (`inner`), the value or error to resume with, the result and
 * the objects a Scope keeps. `step` drives everything: it forwards a send or throw to `inner`, and
 * when `inner` finishes it resumes the C++ body, which either suspends at a new `co_await`
 * (PyAwaiter installs the next `inner`) or finishes. `send`, `throw`, `close` and iteration wrap
 * `step` and turn a return into StopIteration. Nested Tasks run as internal coroutines, and
 * AsyncWith builds the `__aexit__` handling on them.
 */
#include "vt/coro.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"

#include <structmember.h>

namespace vt {

namespace {

using Handle = std::coroutine_handle<detail::Promise>;

// Lifecycle: `created` until the first step, `running` only while `step` is on the stack (a
// re-entrant call is refused), `suspended` after `inner` yields, and `finished` once the body
// ends, is thrown into or closed before it starts, or is cleared.
enum class State : unsigned char { created, suspended, running, finished };

// `h` owns the C++ frame until `destroy_frame` nulls it; `held` is released only by clear and
// dealloc, while `name` and `qualname` stay until dealloc so `repr` and the never-awaited warning
// can use them.
struct CoroObject {
    PyObject_HEAD
    Handle h;
    PyObject *held;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    State state;
    bool internal;  // a helper awaited by another body: StopIteration passes as it is
};

// Declared ahead because `throw_into` calls `step` directly for coroutines of this type, and
// `step` calls `throw_into`.
PySendResult step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out);

// The iterator that `await obj` drives, following the interpreter's own rules: a coroutine is
// its own iterator, anything else must have `__await__` returning an iterator that is not a
// coroutine.
PyObject *awaitable_iter(PyObject *obj) {
    PyTypeObject *t = Py_TYPE(obj);
    if (PyCoro_CheckExact(obj) || t == coroutine_type())
        return Py_NewRef(obj);
    // A failed `gi_code` lookup leaves its error set and yields nullptr; only the
    // CO_ITERABLE_COROUTINE flag makes a generator awaitable without `__await__`.
    if (PyGen_CheckExact(obj)) {
        // a generator decorated with types.coroutine is awaitable; a plain generator is not
        PyObject *code = PyObject_GetAttrString(obj, "gi_code");
        if (!code)
            return nullptr;
        int flags = ((PyCodeObject *) code)->co_flags;
        Py_DECREF(code);
        if (flags & CO_ITERABLE_COROUTINE)
            return Py_NewRef(obj);
    }
    // Everything else needs the `am_await` slot, which is where a class's `__await__` lands.
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject *res = getter(obj);
    if (!res)
        return nullptr;
    // Also rejects coroutines of this type, since both kinds are handled as their own iterators
    // above.
    if (PyCoro_CheckExact(res) || Py_TYPE(res) == coroutine_type()) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(res);
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// The current error as one normalized exception instance with its traceback.
nb::object fetch_error() {
    // Normalizing makes `value` an instance, and attaching the traceback to it lets only the
    // instance be kept. With no error set, all three are null and the returned object is invalid,
    // which callers such as `end_with_error` check.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// Value of a StopIteration that is the current error (None when it carries none), clearing it.
PyObject *fetch_stop_value() {
    nb::object exc = fetch_error();
    // A StopIteration instance carries its return value as `value`; when the lookup fails, None
    // stands in so the caller always gets a new reference.
    PyObject *value = PyObject_GetAttrString(exc.ptr(), "value");
    if (!value) {
        PyErr_Clear();
        value = Py_NewRef(Py_None);
    }
    return value;
}

// Throw `exc` into the awaited iterator, as `yield from` does.
PySendResult throw_into(PyObject *inner, PyObject *exc, PyObject **out) {
    // GeneratorExit is not thrown into `inner`: `inner` is closed, and the same instance is
    // re-raised into the body. An error from `close` replaces it.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // close the inner iterator, then the exception goes on into the awaiting body
        PyObject *close = PyObject_GetAttrString(inner, "close");
        if (close) {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r)
                return PYGEN_ERROR;
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
        return PYGEN_ERROR;
    }
    if (Py_TYPE(inner) == coroutine_type())  // one of ours: no detour through Python
        return step((CoroObject *) inner, nullptr, exc, out);
    PyObject *thrower = PyObject_GetAttrString(inner, "throw");
    // Without a `throw` method, `inner` is left as it is and the exception goes to the awaiting
    // body.
    if (!thrower) {
        PyErr_Clear();
        PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // A StopIteration out of `throw` means `inner` returned, so its value resumes the body like a
    // normal completion.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *out = fetch_stop_value();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// `h` is nulled before `destroy` so the frame is destroyed at most once, even when this is reached
// again from clear, close or dealloc.
void destroy_frame(CoroObject *self) {
    if (self->h) {
        Handle h = std::exchange(self->h, nullptr);
        h.destroy();  // runs the destructors of the body's locals
    }
}

// The coroutine ends with the current error. As for an `async def`, a StopIteration must not
// leave a coroutine (the awaiting task would take it for a return value): it becomes a
// RuntimeError whose cause is the StopIteration. Helpers pass it on to the awaiting body.
PySendResult end_with_error(CoroObject *self) {
    // Example: a public coroutine body raising StopIteration(5) leaves as RuntimeError("coroutine
    // raised StopIteration") with the StopIteration as cause and context; an internal helper
    // leaves with the StopIteration itself.
    if (!self->internal && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = fetch_error();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        nb::object error = fetch_error();
        if (error.is_valid()) {
            // Both setters steal a reference, so the cause gets a new one and the context takes
            // the one owned by `stop`.
            PyException_SetCause(error.ptr(), Py_NewRef(stop.ptr()));  // sets __suppress_context__
            PyException_SetContext(error.ptr(), stop.release().ptr());
            PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
        }
    }
    return PYGEN_ERROR;
}

// One step of the coroutine: send `value` in, or throw `exc` in. Mirrors gen_send_ex.
PySendResult step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    switch (self->state) {
        case State::running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::finished:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case State::created:
            // The state is set to finished before the error is raised, so a later send reports
            // reuse rather than starting the body.
            if (exc) {  // thrown in before it started: the body never runs
                self->state = State::finished;
                destroy_frame(self);
                PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
                return end_with_error(self);
            }
            // The state stays `created` here, so a later send of None can still start the
            // coroutine.
            if (value && value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            break;
        case State::suspended:
            break;
    }

    self->state = State::running;
    detail::Promise &p = self->h.promise();
    PyObject *send_value = value ? value : Py_None;
    // Each pass either returns a value yielded by `inner` or feeds the result of `inner` to the
    // body and resumes it. A body that immediately awaits something new loops again without
    // returning to Python.
    for (;;) {
        if (p.inner.is_valid()) {
            PyObject *res = nullptr;
            // A thrown exception goes only to the first `inner`; after it is consumed, any later
            // `inner` in this step is started with sends.
            PySendResult status = exc ? throw_into(p.inner.ptr(), exc, &res)
                                      : PyIter_Send(p.inner.ptr(), send_value, &res);
            exc = nullptr;
            if (status == PYGEN_NEXT) {
                self->state = State::suspended;
                *out = res;
                return PYGEN_NEXT;
            }
            // `inner` is finished either way: its return value or error is left on the promise for
            // the body's `await_resume` to collect.
            p.inner.reset();
            if (status == PYGEN_RETURN)
                p.resume_value = nb::steal(res);
            else
                p.resume_error = fetch_error();
        } else if (exc) {
            p.resume_error = nb::borrow(exc);
            exc = nullptr;
        }

        // Runs the body until its next suspending `co_await` or until it completes.
        self->h.resume();

        // Finished: `p.error` holds an exception that escaped the body, otherwise `p.result` holds
        // the return value (None when unset).
        if (p.finished) {
            self->state = State::finished;
            if (p.error) {
                // The error and the result are moved out of the promise before `destroy_frame`,
                // because the promise lives in the frame being destroyed.
                std::exception_ptr error = std::exchange(p.error, nullptr);
                destroy_frame(self);
                restore(error);
                return end_with_error(self);
            }
            PyObject *result = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
            destroy_frame(self);
            *out = result;
            return PYGEN_RETURN;
        }
        // suspended at a new co_await; start the new inner iterator
        send_value = Py_None;
    }
}

// Python's "return value" of a coroutine step: StopIteration carrying the value.
PyObject *return_as_stop(PySendResult status, PyObject *res) {
    // NEXT passes the yielded value through, and ERROR leaves the current error set. RETURN
    // becomes a StopIteration: a bare one for None, otherwise an instance, so a return of (1, 2)
    // gives a `value` of (1, 2) rather than 1.
    if (status == PYGEN_NEXT)
        return res;
    if (status == PYGEN_ERROR)
        return nullptr;
    if (res == Py_None) {
        Py_DECREF(res);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // an instance, so that a tuple value is not taken for the constructor arguments
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, res);
    Py_DECREF(res);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step((CoroObject *) self, arg, nullptr, out);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *res;
    PySendResult status = step((CoroObject *) self, Py_None, nullptr, &res);
    // For `tp_iternext`, returning nullptr with no error set means the iteration is exhausted, so
    // a None result raises nothing; any other result still comes back as StopIteration.
    if (status == PYGEN_RETURN && res == Py_None) {  // plain end of iteration
        Py_DECREF(res);
        return nullptr;
    }
    return return_as_stop(status, res);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *res;
    PySendResult status = step((CoroObject *) self, arg, nullptr, &res);
    return return_as_stop(status, res);
}

// The exception instance of throw(typ[, val[, tb]]).
PyObject *make_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    // A traceback of None counts as absent, and anything else that is not a traceback is rejected
    // before an exception is built.
    if (tb == Py_None)
        tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value already of the class is used as it is; a tuple becomes the constructor's
        // arguments and any other value the single argument. For example, throw(KeyError, ("a",))
        // builds KeyError("a").
        if (val && PyObject_TypeCheck(val, (PyTypeObject *) typ))
            exc = Py_NewRef(val);
        else if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc)
            return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb)
        PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    // One to three arguments: the exception or its class, an optional value and an optional
    // traceback.
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc)
        return nullptr;
    PyObject *res;
    PySendResult status = step((CoroObject *) self, nullptr, exc, &res);
    Py_DECREF(exc);
    return return_as_stop(status, res);
}

// A running coroutine cannot be closed. A created or finished one just gets its frame destroyed,
// so the body never runs and the finalizer gives no warning. Only a suspended one gets
// GeneratorExit thrown at its await point.
PyObject *coro_close(PyObject *self_, PyObject *) {
    auto *self = (CoroObject *) self_;
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != State::suspended) {
        self->state = State::finished;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    PyObject *res;
    PySendResult status = step(self, nullptr, exc, &res);
    Py_DECREF(exc);
    // Yielding again after GeneratorExit would leave the coroutine alive, so it is reported as an
    // error.
    if (status == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    // For a public coroutine, `end_with_error` has already turned StopIteration into RuntimeError,
    // so the StopIteration case applies to internal helpers.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Both return the coroutine itself, which is why `awaitable_iter` takes it as its own iterator.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_await_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

// The pending error is saved and restored because finalization may run while an exception is set,
// and warning or closing must not disturb it.
void coro_finalize(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (self->state == State::created && self->h) {
        // like an `async def` coroutine that nobody awaited
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(self_);
    } else if (self->state == State::suspended) {
        PyObject *r = coro_close(self_, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self_);
    }
    PyErr_Restore(type, value, tb);
}

// The heap type and every reference the promise holds are visited, but only while the frame
// exists; `kept` covers every object a Scope keeps for the body.
int coro_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (CoroObject *) self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->held);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    if (self->h) {
        detail::Promise &p = self->h.promise();
        Py_VISIT(p.inner.ptr());
        Py_VISIT(p.resume_value.ptr());
        Py_VISIT(p.resume_error.ptr());
        Py_VISIT(p.result.ptr());
        Py_VISIT(p.kept.ptr());
    }
    return 0;
}

// A running frame is on the C stack and cannot be destroyed; otherwise destroying it drops every
// promise reference, which breaks cycles through the body's locals.
int coro_clear(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    if (self->state != State::running) {
        self->state = State::finished;
        destroy_frame(self);
    }
    Py_CLEAR(self->held);
    return 0;
}

// The object is tracked again before the finalizer runs because Python code there can see it; a
// finalizer that resurrects it makes dealloc stop. The heap type is released last, since instances
// own a reference to it.
void coro_dealloc(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    PyObject_GC_UnTrack(self_);
    if (self->weakrefs)
        PyObject_ClearWeakRefs(self_);
    PyObject_GC_Track(self_);  // the finalizer may run Python code that sees this object
    if (PyObject_CallFinalizerFromDealloc(self_) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self_);
    self->state = State::finished;
    destroy_frame(self);
    Py_CLEAR(self->held);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *type = Py_TYPE(self_);
    type->tp_free(self_);
    Py_DECREF(type);
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", ((CoroObject *) self)->qualname, self);
}

PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->state == State::running);
}

PyObject *coro_get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->state == State::suspended);
}

// Shows the iterator the coroutine is waiting on, or None between steps and after it finishes.
PyObject *coro_get_await(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    if (c->h && c->h.promise().inner.is_valid())
        return Py_NewRef(c->h.promise().inner.ptr());
    Py_RETURN_NONE;
}

// `throw` takes its one to three arguments by fast call, so its function is cast through a plain
// function pointer.
PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) coro_throw, METH_FASTCALL, "throw(value) -> raise exception in coroutine,\nreturn next iterated value or raise StopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", (PyCFunction) coro_await_method, METH_NOARGS, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

// A type built from a spec declares weak-reference support through the `__weaklistoffset__`
// member.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(CoroObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(CoroObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Created on the first call; the `Py_TYPE` comparisons elsewhere identify coroutines of this type
// by this one object. Instances cannot be made from Python, only by `make_coroutine`.
PyTypeObject *coroutine_type() {
    static PyTypeObject *type = nullptr;
    if (type)
        return type;
    PyType_Slot slots[] = {
        {Py_am_await, (void *) coro_await},
        {Py_am_send, (void *) coro_am_send},
        {Py_tp_iter, (void *) PyObject_SelfIter},
        {Py_tp_iternext, (void *) coro_iternext},
        {Py_tp_methods, (void *) coro_methods},
        {Py_tp_members, (void *) coro_members},
        {Py_tp_getset, (void *) coro_getset},
        {Py_tp_repr, (void *) coro_repr},
        {Py_tp_finalize, (void *) coro_finalize},
        {Py_tp_traverse, (void *) coro_traverse},
        {Py_tp_clear, (void *) coro_clear},
        {Py_tp_dealloc, (void *) coro_dealloc},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "veltrim.coroutine", (int) sizeof(CoroObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
    };
    PyTypeObject *t = (PyTypeObject *) PyType_FromSpec(&spec);
    if (!t)
        throw nb::python_error();
    // what asyncio and inspect check for
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle((PyObject *) t));
    type = t;  // kept for the life of the process
    return type;
}

// Takes over the frame from `task` and the `held` tuple. The coroutine starts `created`, so it
// warns if it is collected without ever being stepped.
nb::object make_coroutine(Task task, nb::handle name, nb::handle qualname, nb::tuple held, bool internal) {
    PyTypeObject *type = coroutine_type();
    auto *self = (CoroObject *) PyType_GenericAlloc(type, 0);
    if (!self)
        throw nb::python_error();
    self->h = task.release();
    self->held = held.release().ptr();
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->weakrefs = nullptr;
    self->state = State::created;
    self->internal = internal;
    return nb::steal((PyObject *) self);
}

// ---------------------------------------------------------------------------------------------

namespace detail {

Task Promise::get_return_object() { return Task(std::coroutine_handle<Promise>::from_promise(*this)); }

// A resume error takes precedence and is raised, and any value is dropped so it cannot leak into a
// later await; a missing value becomes None.
nb::object Promise::take_resume() {
    if (resume_error.is_valid()) {
        nb::object thrown = std::move(resume_error);
        resume_value.reset();
        rethrow_value(thrown);
    }
    nb::object value = std::move(resume_value);
    return value.is_valid() ? value : nb::none();
}

// The awaitable is turned into its iterator right away and dropped. The iterator becomes `inner`,
// which `step` drives until it finishes.
bool PyAwaiter::await_suspend(std::coroutine_handle<Promise> h) {
    promise = &h.promise();
    PyObject *it = awaitable_iter(awaitable.ptr());
    awaitable.reset();
    if (!it) {
        promise->resume_error = fetch_error();
        return false;  // resume at once; await_resume raises
    }
    promise->inner = nb::steal(it);
    return true;
}

nb::object PyAwaiter::await_resume() { return promise->take_resume(); }

// Like `PyAwaiter::await_resume`, but the error is returned inside the Outcome instead of being
// raised into the body.
Outcome PyAttemptAwaiter::await_resume() {
    if (promise->resume_error.is_valid()) {
        promise->resume_value.reset();
        return Outcome::of_error(std::move(promise->resume_error));
    }
    nb::object value = std::move(promise->resume_value);
    return Outcome::of_value(value.is_valid() ? std::move(value) : nb::none());
}

nb::handle helper_name() {
    static nb::handle name = nb::str("<helper>").release();  // kept for the life of the process
    return name;
}

// Wraps a nested Task as an internal coroutine so the body can await it like any Python awaitable;
// being internal, a StopIteration from it passes to the awaiting body unchanged.
static nb::object task_object(Task &&task) {
    return make_coroutine(std::move(task), helper_name(), helper_name(), nb::tuple(), /*internal=*/true);
}

PyAwaiter Promise::await_transform(Task &&task) { return PyAwaiter{task_object(std::move(task)), this}; }

}  // namespace detail

// The returned awaiter gets its promise in `await_suspend`, which is why it starts as null here.
detail::PyAttemptAwaiter attempt(Task &&task) {
    return detail::PyAttemptAwaiter{{detail::task_object(std::move(task)), nullptr}};
}

// The frame this Task already owns is destroyed before the other one is taken over.
Task &Task::operator=(Task &&other) noexcept {
    if (this != &other) {
        if (h_)
            h_.destroy();
        h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
}

Task::~Task() {
    if (h_)
        h_.destroy();
}

// ---------------------------------------------------------------------------------------------
// Scope

nb::handle Scope::slots() {
    // The list lives on the promise, so `coro_traverse` sees everything kept and the objects live
    // until the frame is destroyed.
    if (!promise_->kept.is_valid()) {
        nb::object list = nb::steal(PyList_New(0));
        if (!list.is_valid())
            throw nb::python_error();
        promise_->kept = std::move(list);
    }
    return promise_->kept;
}

// The returned handle is borrowed and stays valid as long as the list holds the object, which is
// the life of the frame.
nb::handle Scope::keep(nb::object obj) {
    if (!obj.is_valid()) {
        // the NULL of a failed call: its error is what the body raises
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "a coroutine scope was asked to keep no object");
        throw nb::python_error();
    }
    nb::handle h = obj;
    if (PyList_Append(slots().ptr(), obj.ptr()) != 0)
        throw nb::python_error();
    return h;
}

// Whichever side the Outcome holds is kept, and a borrowed reference to it is returned.
OutcomeRef Scope::keep(Outcome outcome) {
    if (!outcome.ok())
        return OutcomeRef::of_error(keep(std::move(outcome.error_)));
    return OutcomeRef::of_value(keep(std::move(outcome.value_)));
}

// A None placeholder is appended and the Local refers to its index; the list is only ever appended
// to, so the index stays valid.
Local Scope::local() {
    nb::handle list = slots();
    if (PyList_Append(list.ptr(), Py_None) != 0)
        throw nb::python_error();
    return Local(list.ptr(), PyList_GET_SIZE(list.ptr()) - 1);
}

// An invalid value is the result of a failed call, so its pending error is raised.
Local &Local::operator=(nb::object value) {
    if (!value.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "a coroutine variable was assigned no object");
        throw nb::python_error();
    }
    // PyList_SetItem steals the new value and releases the old one
    if (PyList_SetItem(slots_, index_, value.release().ptr()) != 0)
        throw nb::python_error();
    return *this;
}

// Borrowed from the list: valid until the slot is assigned again or the frame is destroyed.
nb::handle Local::get() const { return PyList_GET_ITEM(slots_, index_); }

// ---------------------------------------------------------------------------------------------
// async with, try/finally

namespace {

// The awaitable of `__aexit__` for the body's exception (three Nones when `error` is None).
nb::object exit_call(nb::handle aexit, nb::handle error) {
    // Called with the exception's type, instance and traceback, matching the interpreter's `async
    // with`.
    nb::object none = nb::none();
    if (error.is_none())
        return aexit(none, none, none);
    nb::object tb = nb::steal(PyException_GetTraceback(error.ptr()));
    return aexit(nb::handle((PyObject *) Py_TYPE(error.ptr())), error, tb.is_valid() ? tb : none);
}

// Leaving an `async with` block whose body gave `value` or raised `error` (the other is None).
Task exit_run(nb::handle aexit, nb::handle value, nb::handle error) {
    // Example: the body raised ValueError. If `__aexit__` returns True, the block gives None; if
    // it returns False, the ValueError is raised again; if it raises KeyError, that KeyError goes
    // on with the ValueError as its context. With no body error, the body's value comes back
    // unless `__aexit__` raises.
    Outcome exited = co_await attempt(exit_call(aexit, error));
    if (error.is_none()) {
        exited.get();  // an exception of __aexit__ propagates
        co_return nb::borrow(value);
    }
    if (!exited.ok()) {
        // raised while the body's exception was being handled
        chain_context(exited.exception(), error);
        rethrow_value(exited.exception());
    }
    if (truthy(exited.value()))
        co_return nb::none();  // suppressed
    rethrow_value(error);
}

}  // namespace

// Both methods are looked up on the type before entry, as `async with` does, and kept in the scope
// so they live as long as the frame.
AsyncWith::AsyncWith(Scope &scope, nb::handle manager)
    : aenter_(scope.keep(special_method(manager, "__aenter__", "asynchronous context manager"))),
      aexit_(scope.keep(special_method(manager, "__aexit__", "asynchronous context manager"))) {}

nb::object AsyncWith::enter() { return aenter_(); }

// Returns an awaitable helper that runs `exit_run`; a body that produced no value counts as having
// returned None.
nb::object AsyncWith::exit(const OutcomeRef &body) {
    nb::handle none = Py_None;
    if (body.ok())
        return detail::spawn_helper(exit_run, aexit_, body.value().is_valid() ? body.value() : none, none);
    return detail::spawn_helper(exit_run, aexit_, none, body.exception());
}

}  // namespace vt
