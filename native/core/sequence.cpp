/*
 * Returns a list the caller may mutate: an exact list held only here is reused, else copied.
 */
#include "vt/sequence.hpp"

namespace vt {

nb::object own_list(nb::object value) {
    if (PyList_CheckExact(value.ptr()) && Py_REFCNT(value.ptr()) == 1)
        return value;
    nb::object copy = nb::steal(PySequence_List(value.ptr()));
    if (!copy.is_valid())
        throw nb::python_error();
    return copy;
}

}  // namespace vt
