/*
 * Turns a Python object into an int64_t or raises, so that a fraction is not cut off and a large
 * value does not wrap. read_index calls read_int, which calls int_from_object; that one sorts the
 * object by kind and ends in from_long for ints or in int_from_double for floats. Both ends report
 * a value past the range through out_of_range.
 */
#include "common/ints.hpp"

#include <cmath>

namespace zarn {

namespace {

[[noreturn]] void out_of_range(const char *what, Py_ssize_t i, const std::string &text) {
    raise(PyExc_ValueError, element_name(what, i) + " = " + text + " is out of range for a 64-bit integer");
}

// 2**63 as a double: the first value past the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

int64_t from_long(PyObject *o, const char *what, Py_ssize_t i) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a legal value, so only a pending error makes it a failure; overflow sets the flag
    // and no error.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) out_of_range(what, i, zarn::repr(o));
    return v;
}

}  // namespace

std::string element_name(const char *what, Py_ssize_t i) {
    std::string s(what);
    if (i >= 0) s += "[" + std::to_string(i) + "]";
    return s;
}

int64_t int_from_double(double v, Floats floats, const char *what, Py_ssize_t i) {
    if (floats == Floats::Refused)
        raise(PyExc_TypeError, element_name(what, i) + " = " + zarn::repr(nb::float_(v)) + " is a float, not an integer");
    if (std::isnan(v)) raise(PyExc_ValueError, element_name(what, i) + " is nan, not an integer");
    // Infinity equals its own floor, so it would pass the fraction test below.
    if (std::isinf(v)) raise(PyExc_ValueError, element_name(what, i) + " is infinite, not an integer");
    if (std::floor(v) != v)
        raise(PyExc_ValueError, element_name(what, i) + " = " + zarn::repr(nb::float_(v)) + " is not an integer");
    // The bounds are uneven because -2**63 fits and 2**63 does not; the cast below is undefined
    // outside them.
    if (v < -kTwo63 || v >= kTwo63) out_of_range(what, i, zarn::repr(nb::float_(v)));
    return (int64_t)v;
}

int64_t int_from_object(PyObject *o, Floats floats, const char *what, Py_ssize_t i, bool &exact) {
    if (PyLong_Check(o)) {
        if (!PyLong_CheckExact(o) && !PyBool_Check(o)) exact = false;
        return from_long(o, what, i);
    }
    if (PyFloat_Check(o)) {
        if (!PyFloat_CheckExact(o)) exact = false;
        return int_from_double(PyFloat_AS_DOUBLE(o), floats, what, i);
    }
    exact = false;
    if (PyIndex_Check(o)) {
        nb::object v = checked(PyNumber_Index(o));
        return from_long(v.ptr(), what, i);
    }
    PyNumberMethods *num = Py_TYPE(o)->tp_as_number;
    // A complex is kept out here and gets the TypeError at the end.
    if (floats == Floats::Integral && num && num->nb_float && !PyComplex_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return int_from_double(d, floats, what, i);
    }
    raise(PyExc_TypeError, element_name(what, i) + " = " + zarn::repr(o) + " is not an integer");
}

int64_t read_int(nb::handle obj, const char *what, Floats floats) {
    bool exact = true;
    return int_from_object(obj.ptr(), floats, what, -1, exact);
}

int64_t read_index(nb::handle obj, const char *what, const char *noun, int64_t lo, int64_t hi, PyObject *error) {
    int64_t v = read_int(obj, what, Floats::Refused);
    if (v < lo || v > hi) {
        // Bounds such as 0 and -1, from an empty collection, allow no value, so no range is
        // printed.
        std::string where = hi < lo ? std::string(": there is none")
                                    : ": it must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
        raise(error, std::string(what) + " = " + std::to_string(v) + " is not a valid " + noun + where);
    }
    return v;
}

}  // namespace zarn
