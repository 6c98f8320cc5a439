// What the SCIP backend and its variable wrapper need of pyscipopt: the engine's classes, the
// engine variable behind a Python object, wrappers that are whole engine variables, the engine's
// infinity, and the test that a model still holds the solution of its last solve.
#pragma once

#include "common/kit.hpp"

#include <cstdint>
#include <initializer_list>

namespace zarn::scip {

// pyscipopt's classes (looked up once).
nb::handle model_class();
nb::handle variable_class();
nb::handle expr_class();
nb::handle exprcons_class();
nb::handle constraint_class();
nb::handle genexpr_class();
nb::handle const_term();  // the empty Term, key of the constant of an Expr

inline bool is_instance(PyObject *o, nb::handle cls) { return PyObject_TypeCheck(o, (PyTypeObject *)cls.ptr()); }
inline bool is_engine_var(PyObject *o) { return is_instance(o, variable_class()); }
inline bool is_model(PyObject *o) { return is_instance(o, model_class()); }

// The SCIP variable an engine Variable (or a wrapper) stands for; 0 for one that stands for none
// (made without the engine, or of a model that was freed). `v` must be a Variable.
std::uintptr_t var_pointer(PyObject *v);

// Ownership marks. Every engine variable the backend makes, wraps or accepts keeps, in its `data`
// field (unused by the engine itself), the mark of the engine model it belongs to: the model's weak
// reference (one object per model, shared by everyone who asks for it, and never reused while a
// variable holds it). A check then compares one pointer per variable.
// The mark a Variable (or wrapper) carries: borrowed, None when it carries none.
PyObject *var_mark(PyObject *v);
void set_var_mark(PyObject *v, nb::handle mark);
// The same for engine rows (Constraint objects), whose `data` field carries their model's mark.
PyObject *cons_mark(PyObject *c);
void set_cons_mark(PyObject *c, nb::handle mark);
// The mark of an engine model.
nb::object model_mark(nb::handle model);
inline bool is_mark(PyObject *o) { return PyWeakref_CheckRefExact(o); }

// The wrapper class SCIPVar, once zarn.variable_scip has made it.
void set_wrapper_class(nb::handle cls);
nb::handle wrapper_class();
inline bool is_wrapper(PyObject *o) { return is_instance(o, wrapper_class()); }

// A new wrapper of `var`, a variable of the original problem of `model` (not checked here): its
// engine part stands for the same SCIP variable, so engine operations on it behave as on `var`.
// The garbage collector does not track it (see `retrack`). `var` gets `mark` (its model's) unless it
// carries a mark already.
nb::object wrap(nb::handle var, nb::handle model, nb::handle mark = nb::handle());
// A wrapper made by `wrap` refers only to its engine variable, their shared terms and the engine
// model, none of which refers back to it, so it cannot be part of a reference cycle and the
// collector has nothing to find by visiting it (models hold many thousands). It is tracked again
// as soon as an attribute of its own is set or its instance dict is handed out: from then on it
// may refer to anything.
void retrack(PyObject *w);
// The same for an existing wrapper object (its constructor), after checking both arguments.
void init_wrapper(nb::handle self, nb::handle var, nb::handle model);

// The engine variable of a wrapper (its field `var`), or the object itself.
nb::object unwrap(nb::handle o);

// A wrapper's fields `var` and `model` (new references, null with an error set): read from their
// slots for SCIPVar itself, through attribute lookup for a subclass (which may redefine them). A
// field holding anything but an engine Variable (not a wrapper) or an engine Model raises TypeError.
PyObject *wrapper_var(PyObject *w);
PyObject *wrapper_model(PyObject *w);
// Zeroes the SCIP variable a wrapper (or Variable) stands for: its variable was deleted.
void forget_pointer(PyObject *v);

// A field of engine objects (Expr.terms, Term.vartuple, ExprCons.expr/_lhs/_rhs): read through
// its getter directly for the engine classes that reach that getter, by attribute lookup for any
// other class. New reference, or null with an error set.
class EngineField {
  public:
    EngineField(const char *name, std::initializer_list<const char *> classes);
    PyObject *get(PyObject *o) const {
        PyTypeObject *t = Py_TYPE(o);
        for (int i = 0; i < n_; ++i)
            if (types_[i] == t) return def_->get(o, def_->closure);
        return PyObject_GetAttr(o, name_);
    }
    nb::object operator()(nb::handle o) const { return checked(get(o.ptr())); }
    void set(nb::handle o, nb::handle value) const {
        PyTypeObject *t = Py_TYPE(o.ptr());
        for (int i = 0; i < n_; ++i)
            if (types_[i] == t && def_->set) {
                if (def_->set(o.ptr(), value.ptr(), def_->closure) < 0) throw nb::python_error();
                return;
            }
        setattr_fast(o, name_, value);
    }
    // Also reads objects of `cls` directly, when the field resolves to the same getter there.
    void also(nb::handle cls);

  private:
    PyObject *name_;
    PyGetSetDef *def_ = nullptr;
    PyTypeObject *types_[4] = {};
    int n_ = 0;
};
const EngineField &terms_field();     // Expr.terms (Expr, Variable)
const EngineField &vartuple_field();  // Term.vartuple
const EngineField &expr_field();      // ExprCons.expr
const EngineField &lhs_field();       // ExprCons._lhs
const EngineField &rhs_field();       // ExprCons._rhs

// The sum of the items of an iterable as the interpreter's built-in sum (start 0) gives it, built
// in one step: numbers add up as numbers until the first engine variable or expression, from
// there on one engine Expr collects every term (n items cost O(n), where repeated `+` copies the
// growing expression each time). Items of other kinds are added with `+`.
nb::object sum_of(nb::handle items);
// Registers the one-step sum for the package's containers (lists of numbers and engine objects).
void register_sums();

// The engine's infinity of `model` (its numerics/infinity setting).
double engine_infinity(nb::handle model);
// A bound as the package reports it: the engine's infinity or beyond is -INFINITY / INFINITY.
nb::object package_bound(nb::handle model, nb::handle value);

// Stages of a SCIP model.
int stage(nb::handle model);
int stage_problem();
int stage_solved();

// Raises RuntimeError when `model` was changed after its last solve: SCIP then still keeps that
// solve's solutions, but not in order, and would answer with values of one of them.
void require_current_solution(nb::handle model);

}  // namespace zarn::scip
