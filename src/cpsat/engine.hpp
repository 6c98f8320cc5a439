// What the CP-SAT backend and the solution callback share: the engine's classes and constants,
// interned attribute names and vectorcall helpers.
#pragma once

#include "common/py.hpp"

#include <initializer_list>

namespace zarn::cpsat {

// An interned string kept for the life of the interpreter.
PyObject *intern(const char *text);

// CPS_STR("name"): the interned string, made once per call site.
#define CPS_STR(TEXT)                                               \
    ([]() -> PyObject * {                                           \
        static PyObject *const cps_s_ = ::zarn::cpsat::intern(TEXT); \
        return cps_s_;                                              \
    }())

// A tuple of interned keyword names, kept for the life of the interpreter.
PyObject *kw_tuple(std::initializer_list<const char *> names);

// CPS_KW("a", "b"): the keyword-name tuple of a vectorcall, made once per call site.
#define CPS_KW(...)                                                          \
    ([]() -> PyObject * {                                                    \
        static PyObject *const cps_t_ = ::zarn::cpsat::kw_tuple({__VA_ARGS__}); \
        return cps_t_;                                                       \
    }())

inline nb::object getattr_fast(nb::handle o, PyObject *name) { return checked(PyObject_GetAttr(o.ptr(), name)); }
inline void setattr_fast(nb::handle o, PyObject *name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw nb::python_error();
}

// obj.<name>(*args), the last len(kwnames) arguments by keyword.
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args,
                       PyObject *kwnames = nullptr);
// fn(*args), the last len(kwnames) arguments by keyword.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, PyObject *kwnames = nullptr);

// The engine's classes and status constants, looked up once (importing CP-SAT on first use).
struct Engine {
    PyObject *cp_model, *CpModel, *CpSolver, *Domain, *LinearExpr, *IntVar, *IntAffine, *NotBool,
        *IntervalVar, *Bounded, *FlatFloatExpr, *SolutionCallback;
    PyObject *OPTIMAL, *FEASIBLE, *INFEASIBLE, *UNKNOWN;
};
const Engine &engine();

}  // namespace zarn::cpsat
