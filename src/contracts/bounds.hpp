// Bounds of variables and linear expressions, and big-M coefficients derived from them.
// Backends may use these to fill an omitted big-M the same way the shared bodies do.
#pragma once

#include "common/py.hpp"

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

}  // namespace zarn::bounds
