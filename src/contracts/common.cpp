// Operators, name helpers, enumeration checks and the abstract-method wrapper of the contracts.
#include "contracts/contracts.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace zarn::contracts {

namespace {


}  // namespace

nb::object op_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object op_sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object op_mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object op_cmp(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// PySequence_List returns a new reference, so release and steal hand that one reference on without
// a second count. A one-shot iterator is used up here.
nb::list to_list(nb::handle items) { return nb::steal<nb::list>(checked(PySequence_List(items.ptr())).release()); }

nb::object abstract(nb::object fn) { return abstract_method(fn); }

nb::str gen_name(nb::handle base_name, std::initializer_list<nb::handle> values) {
    if (base_name.is_none()) return nb::str("");
    // These are borrowed pointers: the caller's handles must keep their objects alive until
    // name_str returns.
    std::vector<PyObject *> keys;
    keys.reserve(values.size());
    for (nb::handle v : values) keys.push_back(v.ptr());
    return name_str(base_name, keys.data(), keys.size());
}

nb::str counter_name(nb::handle base_name, long long i) {
    nb::int_ n(i);
    return gen_name(base_name, {n});
}

void check_member(nb::handle value, const char *enum_name, const char *param) {
    nb::handle cls = constants_attr(enum_name);
    // The type must match exactly, so a plain int or string equal to a member's value is refused.
    if (Py_TYPE(value.ptr()) == (PyTypeObject *)cls.ptr()) return;
    raise(PyExc_ValueError, std::string(param) + " must be a member of " + enum_name + ", got " + zarn::repr(value));
}

namespace {

// The value of a float-like number (float, NumPy floats); nothing for ints and non-numbers.
std::optional<double> float_value(nb::handle v) {
    // Ints, bools included, leave here: they cannot hold NaN or infinity, and a huge one would
    // overflow the conversion to double.
    if (PyLong_Check(v.ptr()) || !PyNumber_Check(v.ptr())) return std::nullopt;
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both the error signal and a valid value, so only a pending exception marks failure.
    // It is cleared, or it would surface in a later Python call.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

}  // namespace

bool is_nan(nb::handle value) {
    auto d = float_value(value);
    return d && std::isnan(*d);
}

void refuse_nan(nb::handle value, const char *what) {
    if (is_nan(value)) raise(PyExc_ValueError, std::string(what) + " is nan, not a number");
}

nb::object given_big_m(nb::handle M) {
    auto d = float_value(M);
    // Only float-like values are tested: float("inf") raises, while 10**400 passes as an int.
    if (d && !std::isfinite(*d)) raise(PyExc_ValueError, "M must be a finite number, got " + zarn::repr(M));
    return nb::borrow(M);
}

}  // namespace zarn::contracts
