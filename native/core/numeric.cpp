#include "vt/numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vt {

double py_round(double x, int ndigits) {
    if (!std::isfinite(x))
        return x;
    // Python does the same: a correctly rounded decimal text of the value, parsed back.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer) - 1, x, std::chars_format::fixed, ndigits);
    if (ec != std::errc())
        return x;
    *end = '\0';
    double r = std::strtod(buffer, nullptr);
    if (r == 0.0)
        r = std::copysign(0.0, x);  // round(-0.00001, 4) is -0.0
    return r;
}

nb::object round_number(nb::handle x, int ndigits) {
    if (PyFloat_CheckExact(x.ptr()))
        return nb::float_(py_round(PyFloat_AS_DOUBLE(x.ptr()), ndigits));
    nb::object builtins_round = nb::module_::import_("builtins").attr("round");
    return builtins_round(x, ndigits);
}

}  // namespace vt
