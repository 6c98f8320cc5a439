// Reading the integer arguments of the flow and knapsack solvers before an engine sees them.
//
// The engines take lists or NumPy arrays and cast them without a word: a float is truncated, an
// int64 wraps into int32, NaN becomes garbage, and a negative node index makes them write out of
// bounds. Everything is read here first, in one pass over the caller's data: NumPy arrays (any
// object with the buffer protocol) through their memory, other sequences item by item.
#pragma once

#include "common/ints.hpp"
#include "common/kit.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zarn::flow {

// The largest node index the graph engines can hold: they number nodes with 32-bit integers
// and the min-cost solver adds two nodes of its own to the caller's.
inline constexpr int64_t kMaxNode = std::numeric_limits<int32_t>::max() - 3;

// What one pass over an integer sequence found.
struct IntScan {
    Py_ssize_t size = 0;
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = std::numeric_limits<int64_t>::min();
    Py_ssize_t argmin = -1, argmax = -1;  // positions of the first minimum and maximum
    bool sum_overflows = false;          // the sum leaves the int64 range
    int64_t sum = 0;
    // True when the caller's object may not give the same values on a second read (a sequence of
    // Python objects, whose conversions run Python code): the engine must then get `values`.
    bool rebuilt = false;
    std::vector<int64_t> values;  // filled for rebuilt sequences, or when asked
};

// Reads a list, tuple, other sequence or one-dimensional array of integers. Integers of any
// width, bools and (with Floats::Integral) floats with an integral value are taken; anything else
// raises: TypeError for what is no sequence or holds no number, ValueError for NaN, infinity, a
// fraction, a value outside int64, or an array of more than one dimension. `what` names the
// argument in messages. With `keep`, `values` is filled in every case.
IntScan scan_ints(nb::handle obj, const char *what, Floats floats, bool keep = false);

// Raises `error` (ValueError by default) unless min..max of the scan lie within lo..hi; `noun`
// names one element.
void require_range(const IntScan &scan, const char *what, const char *noun, int64_t lo, int64_t hi,
                   PyObject *error = PyExc_ValueError);

// The argument the engine gets: the caller's object, or the values read from it when they had to
// be rebuilt.
nb::object engine_argument(nb::handle obj, IntScan &scan);

// A new one-dimensional NumPy int64 array owning `values`.
nb::object int64_array(std::vector<int64_t> values);

}  // namespace zarn::flow
