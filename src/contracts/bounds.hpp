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
// docplex's iter_terms/constant, gurobipy's LinExpr, pyscipopt's terms). Anything else is
// unbounded.
Interval of(nb::handle expr);

// A bound as a Python number: +-INFINITY beyond the cap, an int when integral, else a float.
nb::object capped(double value);

// The bound `ub` as given, or INFINITY when it is infinite or beyond INFINITY.
nb::object cap_bound(nb::handle ub);

// A big-M covering `need`: never below 0, capped at INFINITY (10**12); an int when integral.
nb::object big_m(double need);

}  // namespace zarn::bounds
