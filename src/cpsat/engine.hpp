// The CP-SAT engine's classes and status constants, shared by the backend and the solution
// callback.
#pragma once

#include "common/kit.hpp"

namespace zarn::cpsat {

// Looked up once (importing CP-SAT on first use); the references are kept for the life of the
// interpreter.
struct Engine {
    PyObject *cp_model, *CpModel, *CpSolver, *Domain, *LinearExpr, *IntVar, *IntAffine, *NotBool,
        *IntervalVar, *Bounded, *FlatFloatExpr, *SolutionCallback;
    // The getter behind IntAffine.expression (called without the attribute lookup), or null.
    PyObject *affine_expression;
    PyObject *OPTIMAL, *FEASIBLE, *INFEASIBLE, *UNKNOWN;
};
const Engine &engine();

// True while `backend`, a CpModelSolver, is solving its model (user code runs inside the search);
// false for any other object.
bool backend_solving(nb::handle backend);

}  // namespace zarn::cpsat
