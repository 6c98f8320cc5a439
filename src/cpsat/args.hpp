// Arguments of CP-SAT operations, checked before the engine sees them. The engine's Python layer
// takes None for a null object (and crashes), prints the offending value to standard output before
// it raises, answers a wrong type with its binding's overload listing, and accepts some invalid
// models that only the solve reports (status MODEL_INVALID, no reason). Each check names the
// operation and its parameter, and says what is accepted.
#pragma once

#include "common/kit.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::cpsat::args {

enum class Kind {
    Expr,      // an integer expression: a variable or expression of CP-SAT, or an int within 64 bits
    Literal,   // a Boolean literal: a 0-1 variable, its negation, a bool, or the int 0 or 1
    Interval,  // an interval (newIntervalVar)
    Int,       // an int within 64 bits
};

// Raises TypeError (OverflowError for an int beyond 64 bits, ValueError for a constant literal other
// than 0 and 1) unless `v` is of kind `k`. `what` names the argument, as "<operation>: <parameter>".
void check(nb::handle v, Kind k, std::string_view what);

// The items of a list argument, each checked (`what[i]` in a message): a list or tuple as given,
// any other iterable read once into a list (so it can be checked and still reach the engine whole);
// anything else is a TypeError.
nb::object list(nb::handle items, Kind k, std::string_view what);
// The same without an item check (the items are checked by the caller).
nb::object list(nb::handle items, std::string_view what);

// ValueError unless the lists (already read) have one length: "<op>: a, b ... must have the same
// length, got 2, 3".
void same_length(const char *op, std::initializer_list<std::pair<const char *, nb::handle>> lists);

// The smallest and largest value of an integer expression (or int) over its variables' domains;
// nothing when they are not known (an expression of another kind).
std::optional<std::pair<long long, long long>> range(nb::handle expr);

// Whether an integer expression can take `value`: known exactly for a constant and for a * x + b of
// one variable (whose domain may have holes); for a longer expression, false when the value is
// outside its range, and not known (nothing) inside it.
std::optional<bool> takes(nb::handle expr, long long value);

// An int argument as a C++ integer (checked by `check` with Kind::Int first).
long long int_value(nb::handle v, std::string_view what);

}  // namespace zarn::cpsat::args
