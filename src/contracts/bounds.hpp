// Bounds of variables and linear expressions, and big-M coefficients derived from them.
// Backends may use these to fill an omitted big-M the same way the shared bodies do.
#pragma once

#include "common/py.hpp"

#include <functional>
#include <string>

namespace zarn::bounds {

// Closed interval; -inf / +inf where a side is unknown or unbounded.
struct Interval {
    double lo, hi;
};

// Bounds of a number, of a variable (LB/UB, lb/ub, SCIP's global bounds, a CP-SAT domain) or of a
// linear expression whose terms can be read (CP-SAT's flattened form, OR-Tools' GetCoeffs,
// docplex's iter_terms/constant, gurobipy's LinExpr, pyscipopt's terms), or of a tree of sums,
// differences, negations and products of docplex's CP layer. Anything else is unbounded.
Interval of(nb::handle expr);

// Whether an object of exactly OR-Tools' linear `Variable` class has the attribute `name`, told
// without running that class's __getattr__ (which builds a `VariableExpr` of the variable and reads
// the attribute there, making and dropping an AttributeError on a miss): 1 it has, 0 it has not,
// -1 not told here (another object, or anything changed in that lookup: the caller asks Python).
// It answers only while every step of the engine's lookup is its own: the class's generic lookup
// misses, its __getattr__ is the engine's function, and the module's `VariableExpr` builds its
// instances and looks up attributes generically.
int ortools_variable_has(PyObject *o, PyObject *name);
// `o.name()` where ortools_variable_has tells 1 and that attribute is a function of the
// VariableExpr class: that function called on VariableExpr(o), as the engine's __getattr__ would
// bind it. False when not told here (the caller calls the method itself); else true, with `result`
// the new reference returned or null with the error raised.
bool ortools_variable_call(PyObject *o, PyObject *name, PyObject **result);
// Whether `o` is of the OR-Tools linear solver's own Variable class itself, whose subtraction,
// negation and comparisons are still the engine's (one function, handing the operation to
// VariableExpr(o)).
bool is_ortools_variable(PyObject *o);

// The cap of bounds and big-M values: a model's INFINITY property (a subclass may override it),
// as the object handed back and as a double. The default is the package's INFINITY (10**12).
struct Cap {
    nb::object value;
    double limit;
};
const Cap &default_cap();
// Reads `model.INFINITY`; TypeError unless it is a positive real number.
Cap model_cap(nb::handle model);

// A bound as a Python number: +-cap beyond the cap, an int when integral, else a float.
nb::object capped(double value, const Cap &cap = default_cap());

// The bound `ub` as given, or INFINITY when it is infinite or beyond INFINITY.
nb::object cap_bound(nb::handle ub);

// An omitted big-M: None, or the model's INFINITY (what a caller passes for "not given").
bool wants_auto_m(nb::handle model, nb::handle M);

// A big-M covering `need`: never below 0, capped at the cap; an int when integral.
nb::object big_m(double need, const Cap &cap = default_cap());

// ---------------------------------------------------------------------------------------------
// Big-M rows built from bounds.
//
// A big-M row `expr <= rhs + M * (1 - z)` is only sound with an M that covers how far the
// expression can reach, and only reliable with an M small enough for the engine's integrality
// tolerance: an engine accepts z = 1 - tol as 1, which moves the row by M * tol. With the 1e-6 of
// CBC and SCIP that is at most one unit at kMaxAutoM (ten units at the 1e-5 of Gurobi and CPLEX,
// which offer native indicator constraints instead). So an M derived from bounds is used only when
// it is finite and at most kMaxAutoM; otherwise a backend uses the engine's own construct, or refuses
// with the ValueError of require_m naming the variable to bound. A computed M is never capped at
// INFINITY (a row whose side becomes "no bound" silently vanishes). An M the caller gives is used
// as given (contracts::given_big_m refuses NaN and infinities only).
inline constexpr double kMaxAutoM = 1e6;

// One end of the range an expression can take over its variables' bounds. An infinite end names the
// variable whose missing bound leaves it open (`upper`: its upper bound, else its lower bound); a
// finite end names the variable whose term reaches furthest (`reach`, the term's magnitude), which
// is the one to tighten when the end is too large. `var` is null for a plain number; `whole` marks an
// expression whose terms cannot be read at all (`var` is then that expression, the end infinite), or
// a term whose coefficient is infinite or NaN (`var` that term's variable, `bad_coefficient` set).
struct End {
    double value = 0;
    nb::object var;
    bool upper = false;
    bool whole = false;
    double reach = 0;
    // A term whose coefficient is not a finite number (`var` its variable): the end is open for it.
    bool bad_coefficient = false;
    double coefficient = 0;
};
struct Range {
    End lo, hi;
};

// The range of a number, a variable or a linear expression, each open end naming its cause (the
// same objects as `of` reads). `coeffs`, when given, is the mapping that the OR-Tools linear
// expression `expr` would return from GetCoeffs() (read already by the caller): read in its place.
Range range_of(nb::handle expr, nb::handle coeffs = nb::handle());
// A constant end (no variable behind it).
End constant(double value);
// end + c.
End shifted(End end, double c);
// top - bottom: how far one end can exceed the other. An open side names its own cause; between two
// finite ends the variable of the wider term is kept.
End minus(const End &top, const End &bottom);
// -end (a lower end of x read as an upper end of -x, and the other way round); the cause stays.
End negated(End end);

// The end of the two that lies lower (higher); on a tie the first.
inline const End &lower_end(const End &a, const End &b) { return b.value < a.value ? b : a; }
inline const End &upper_end(const End &a, const End &b) { return b.value > a.value ? b : a; }

// Whether every value the expression takes is an integer: integer coefficients and constant over
// variables that `is_integer` accepts (any engine's linear expression; a tree of docplex's CP layer
// over integer constants and accepted variables). False when its terms cannot be read.
bool integral(nb::handle expr, const std::function<bool(nb::handle)> &is_integer);

enum class MCheck { fits, unbounded, too_large };
// Whether `need` gives an automatic big-M: finite and at most kMaxAutoM (a need below 0 is 0).
MCheck check_m(const End &need);
// The automatic big-M covering `need`, as a Python number (never below 0; an int when integral);
// ValueError unless check_m fits. `operation` names the constraint in the message; `takes_m` says
// whether the caller could have given M instead.
nb::object require_m(const End &need, const std::string &operation, bool takes_m = true);
// The value of `end` itself, as a Python number (an int when integral), under the same rule: finite,
// and at most kMaxAutoM in magnitude (a bound used as a coefficient beside a 0-1 switch).
nb::object require_bound(const End &end, const std::string &operation, bool takes_m = true);
// The ValueError of require_m for a `need` that does not fit.
[[noreturn]] void raise_no_m(const End &need, const std::string &operation, bool takes_m = true);

}  // namespace zarn::bounds
