// The CP-SAT engine's classes and status constants, shared by the backend and the solution
// callback.
#pragma once

#include "common/kit.hpp"

#include <optional>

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

// A solve in progress with a solution callback, for the callback's readers: the model being solved
// (the identity its variables carry, a CpVar's `_model`) and its number of variables. The backend holds one for the length of the
// solve; the readers of that callback refuse anything outside it. Not reachable from Python, so
// user code cannot widen what the readers accept.
struct ActiveSolve {
    PyObject *callback, *model;
    Py_ssize_t num_vars;
};
class CallbackSolve {
  public:
    CallbackSolve(PyObject *callback, PyObject *model, Py_ssize_t num_vars);
    ~CallbackSolve();
    CallbackSolve(const CallbackSolve &) = delete;
    CallbackSolve &operator=(const CallbackSolve &) = delete;

  private:
    PyObject *callback_;
};
// The innermost solve in progress with `callback`, or null.
const ActiveSolve *active_solve(PyObject *callback);
// The last solve that `callback` took part in, once it has ended: `model` keeps the model solved
// (None once it is gone, so nothing counts as its variable) for as long as the caller reads.
std::optional<ActiveSolve> finished_solve(PyObject *callback, nb::object &model);

// ICpSolutionCallback, or a null handle while zarn.callback has not been imported (no object can be
// one then).
nb::handle callback_class();

// True while `backend`, a CpModelSolver, is solving its model (user code runs inside the search);
// false for any other object.
bool backend_solving(nb::handle backend);

}  // namespace zarn::cpsat
