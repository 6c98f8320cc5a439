// Whether the values the OR-Tools linear engine answers hold. The engine answers 0 for every value
// when it has no solution to read (and only logs that the model changed since its solve), so the
// backend marks its engine solver after each solve with the counts of columns and rows of the model
// the solution is of, or with the status that left it without one; values (a variable's X, an
// expression's value, the objective value) are read only while that solution stands.
#pragma once

#include "common/kit.hpp"

#include <string>

namespace zarn::ortools_lp {

inline PyObject *solution_mark() { return ZARN_STR("_zarn_solution"); }

// The mark after a solve: the engine's counts now when `solved` (it found a solution), else the
// status that ended the solve.
inline void mark_solution(nb::handle solver, bool solved, nb::handle status) {
    nb::object mark = solved ? nb::object(nb::make_tuple(solver.attr("NumVariables")(), solver.attr("NumConstraints")()))
                             : nb::object(nb::str(str(status).c_str()));
    setattr_fast(solver, solution_mark(), mark);
}

// RuntimeError "<what>: there is no solution to read: ..." unless the last solve of `solver`
// found a solution and no column or row was added since.
inline void require_solution(nb::handle solver, const char *what) {
    PyObject *found = PyObject_GetAttr(solver.ptr(), solution_mark());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object mark = nb::steal(found);
    std::string none = std::string(what) + ": there is no solution to read: ";
    if (!mark.is_valid() || mark.is_none()) raise(PyExc_RuntimeError, none + "the model has not been solved");
    if (PyUnicode_Check(mark.ptr())) raise(PyExc_RuntimeError, none + "the last solve ended with " + str(mark));
    if (!eq(mark, nb::make_tuple(solver.attr("NumVariables")(), solver.attr("NumConstraints")())))
        raise(PyExc_RuntimeError, none + "variables or rows were added since the last solve; solve the model again");
}

// The same for an engine variable or row handed out by the backend, which carries its engine solver
// in `_engine`; one without (made by the engine's own calls) is read as the engine answers.
inline void require_solution_of(nb::handle obj, const char *what) {
    PyObject *engine = PyObject_GetAttr(obj.ptr(), ZARN_STR("_engine"));
    if (engine) require_solution(nb::steal(engine), what);
    else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else throw nb::python_error();
}

// `var.lb()` (or `var.ub()`) of an engine variable; while that method is the engine class's own,
// the engine's function is called on the variable's handle directly (in variable.cpp).
nb::object read_bound(nb::handle var, bool upper);

}  // namespace zarn::ortools_lp
