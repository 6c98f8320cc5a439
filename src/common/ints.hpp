// Reading integer arguments before an engine sees them: engines take C integers and cast what
// they are given without a word (a float is truncated, a large value wraps).
#pragma once

#include "common/py.hpp"

#include <cstdint>

namespace zarn {

// How floats are taken where an integer is expected.
enum class Floats { Integral, Refused };

// One integer: an int, a bool, any object with __index__ (NumPy integers) and, with
// Floats::Integral, a float (or an object with __float__) whose value is integral. Raises
// TypeError for anything else (and for floats with Floats::Refused), ValueError for NaN, infinity,
// a fraction or a value outside int64. Messages name the value `what`, followed by `[i]` when i >= 0.
// `exact` is cleared when reading the object ran (or may have run) code of its own type.
int64_t int_from_object(PyObject *o, Floats floats, const char *what, Py_ssize_t i, bool &exact);
int64_t int_from_double(double v, Floats floats, const char *what, Py_ssize_t i);

// One integer argument named `what`.
int64_t read_int(nb::handle obj, const char *what, Floats floats);

// An integer argument within lo..hi; `error` (ValueError by default) otherwise, the message saying
// that `what` = value is not a valid `noun`.
int64_t read_index(nb::handle obj, const char *what, const char *noun, int64_t lo, int64_t hi,
                   PyObject *error = PyExc_ValueError);

// `what`, or `what[i]` for i >= 0.
std::string element_name(const char *what, Py_ssize_t i);

}  // namespace zarn
