// Bounds between the package and docplex: the package's INFINITY (10**12) stands for "no bound",
// docplex's own infinity is CPLEX's 1e20.
#pragma once

#include "common/kit.hpp"
#include "core/core.hpp"

#include <cmath>
#include <string>

namespace zarn::cplex {

inline constexpr double kEngineInf = 1e20;  // CPX_INFBOUND

// A bound read from docplex as the package reports it: +-INFINITY at or beyond the package's cap.
inline nb::object package_bound(nb::object v) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return v;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (d >= (double)INFINITY_BOUND) return nb::borrow(infinity());
    if (d <= -(double)INFINITY_BOUND) return checked(PyNumber_Negative(infinity().ptr()));
    return v;
}

// A bound handed to docplex: None stays None (docplex's default), NaN is refused, a magnitude of
// INFINITY or more becomes docplex's infinity, any other number goes as Python's int or float
// (docplex computes with NumPy's own: 1 <= x <= 12 in uint8 is a range it calls infeasible), and
// anything else as given.
inline nb::object engine_value(nb::handle v, const std::string &what) {
    if (v.is_none()) return nb::none();
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !PyNumber_Check(v.ptr())) return nb::borrow(v);
    double d = as_double(v);
    require_not_nan(d, what);
    double e = engine_bound(d, kEngineInf);
    if (e != d) return nb::float_(e);
    return python_number(v);
}

}  // namespace zarn::cplex
