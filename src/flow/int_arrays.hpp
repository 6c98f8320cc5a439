// Reading the integer arguments of the flow and knapsack solvers before an engine sees them.
//
// The engines take lists or NumPy arrays and cast them without a word: a float is truncated, an
// int64 wraps into int32, NaN becomes garbage, and a negative node index makes them write out of
// bounds. Everything is read here first, in one pass over the caller's data: NumPy arrays (any
// object with the buffer protocol) through their memory, other sequences item by item. What the
// engine then gets is either the caller's array itself or one filled in that same pass.
#pragma once

#include "common/ints.hpp"
#include "common/kit.hpp"

#include <cstdint>
#include <limits>
#include <memory>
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
    std::vector<int64_t> values;  // filled when asked
};

// Reads a list, tuple, other sequence or one-dimensional array of integers. Integers of any
// width, bools and (with Floats::Integral) floats with an integral value are taken; anything else
// raises: TypeError for what is no sequence or holds no number, ValueError for NaN, infinity, a
// fraction, a value outside int64, or an array of more than one dimension. `what` names the
// argument in messages. With `keep`, `values` is filled in every case.
IntScan scan_ints(nb::handle obj, const char *what, Floats floats, bool keep = false);

// The element type an engine's vectorised method takes for an array argument.
enum class Dtype { Int32, Int64 };

// What the checks that follow need to know of an array's values: nothing, whether one is
// negative, or the smallest and largest.
enum class Need { Nothing, Sign, Range };

// One integer array argument of an engine's vectorised method, read once and ready for it.
//
// It takes what scan_ints takes, with the same errors for the elements. The engine gets the
// caller's own array when that is a NumPy array of the element type the engine takes, contiguous
// and aligned (its values are checked with a tight loop and not copied); anything else is
// converted while it is checked into a new array of that type, so that the engine's binding has
// nothing to convert. Positions of the smallest and largest values are found only when a check
// fails.
class EngineArray {
public:
    EngineArray(nb::handle obj, const char *what, Dtype dtype, Need need);
    ~EngineArray();
    EngineArray(const EngineArray &) = delete;
    EngineArray &operator=(const EngineArray &) = delete;
    EngineArray(EngineArray &&) noexcept;

    Py_ssize_t size() const { return size_; }
    const char *what() const { return what_; }
    // The smallest and largest value (size() > 0).
    int64_t min();
    int64_t max();
    bool any_negative();
    // The name of the first element holding the smallest or the largest value, e.g. "tails[3]".
    std::string min_name();
    std::string max_name();
    // Raises `error` unless every value lies within lo..hi, naming the first element holding the
    // smallest or largest value.
    void require_range(const char *noun, int64_t lo, int64_t hi, PyObject *error = PyExc_ValueError);
    // Raises ValueError naming the first element holding the smallest value when one is negative.
    void require_non_negative();

    // True when reading the elements may have run code of the caller's (an __index__, an
    // iterator): arrays that the engine reads from the caller's memory and that were read before
    // may have changed since.
    bool ran_code() const { return ran_code_; }
    // True when the engine reads the caller's own memory.
    bool borrowed() const { return src_.get() != nullptr && own_.ptr() == nullptr; }
    // Copies the caller's memory as it is now into an array of the engine's type (checks must
    // then run again on what is copied).
    void take_copy();

    // The values as the engine will read them (of the array's Dtype: valid while this lives).
    const int32_t *int32_data() const { return static_cast<const int32_t *>(data()); }
    const int64_t *int64_data() const { return static_cast<const int64_t *>(data()); }
    const void *data() const;
    // The argument for the engine.
    nb::object arg() const;

private:
    struct Source;
    void read_buffer(bool copy = false);
    void read_sequence(nb::handle obj);
    void exact_stats();
    Py_ssize_t first_of(int64_t value);

    const char *what_;
    Dtype dtype_;
    Need need_;
    Py_ssize_t size_ = 0;
    bool ran_code_ = false;
    bool have_range_ = false, have_sign_ = false, negative_ = false;
    bool have_max_ = false;  // max_ known (with have_range_, or alone from the unsigned maximum)
    int64_t min_ = 0, max_ = 0;
    Py_ssize_t argmin_ = -1, argmax_ = -1;
    nb::object obj_;                 // the caller's object
    std::unique_ptr<Source> src_;    // the caller's memory, held while this lives
    nb::object own_;                 // the array filled here, if any
    void *own_data_ = nullptr;
};

// A new one-dimensional NumPy array of `n` elements of the engine's type, not initialised, and
// where its elements are.
std::pair<nb::object, void *> new_engine_array(Py_ssize_t n, Dtype dtype);

}  // namespace zarn::flow
