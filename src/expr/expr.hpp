// zarn.variable and zarn.lineExpr as the other C++ modules use them: the CP-SAT variable class,
// the deferred expressions of scaled models, and reading a value back from CP-SAT.
#pragma once

#include "common/py.hpp"
#include "expr/scaling.hpp"

namespace zarn {

// The classes of zarn.variable (importing the module on first use).
nb::handle cpvar_class();
nb::handle cpvar_affine_class();

// Exact type tests, as the scaling rules need them (a subclass does not count).
bool is_cpvar(nb::handle o);
bool is_cpvar_affine(nb::handle o);

// A new CpVar, as CpVar(model, domain, is_bool, name, solver, enable_scale, scale_factor,
// is_var_change) makes it.
nb::object new_cpvar(nb::handle model, nb::handle domain, bool is_bool, nb::handle name, nb::handle solver,
                     nb::handle enable_scale, nb::handle scale_factor, bool is_var_change);

// The model description a CpVar (or an instance of a subclass) was made in, read from its field
// without a lookup: borrowed, or null when the field is unset.
PyObject *cpvar_model(PyObject *var);

// The model of the variables of a CP-SAT expression (src/expr/marks.cpp). The operators of CpVar
// and of the engine's expression classes note each result with the model of its operands, so that
// a check reads one mark per expression (the engine itself merges terms by index, which hides a
// variable of another model at the index of one of this model).
// Parts: an expression over variables whose model is read from them term by term (engine variables
// made without a CpVar), kept with its operands; Mixed: one over variables of several models.
enum class MarkKind { NoVariables, Model, Parts, Mixed, Unknown };
struct ExprMark {
    MarkKind kind;
    PyObject *model;  // borrowed; the model description (a CpVar's `_model`) for MarkKind::Model
};
// An expression or comparison of the engine that is no CpVar (an engine variable made without one
// included).
bool is_engine_expression(PyObject *o);
// An int or a float (of a subclass too), told apart from a CpVar or an engine expression without a
// walk through their classes' bases.
bool number_object(PyObject *o);
// A number has no variables; a CpVar the model in its slot; an expression its note; an engine
// variable made without a CpVar (or its negation) is Parts. Anything else is Unknown.
ExprMark expression_mark(PyObject *o);
// Note `result` (when it is an engine expression) with the combined marks of its operands.
void note_operation(nb::handle result, nb::handle a, nb::handle b);
void note_items(nb::handle result, nb::handle items);
void note_like(nb::handle result, nb::handle source);
// A variable of `o` (an operand, an expression, a comparison, a literal, or a list or tuple of
// them) that is not of the model description `model`, or a null object when every variable the
// engine would see is of it.
nb::object foreign_term(nb::handle o, PyObject *model, int depth = 0);
// Installs the noting versions of the engine's expression operators and sums (once).
void mark_engine_operators();

// True when the installed CP-SAT builds a variable as IntVar(model_proto) followed by
// with_name / with_domain (the `is_var_change` argument of CpVar).
bool cpsat_builds_var_by_with_domain();

// The chain's integer scale factor, and the chain as an engine expression: multiplied by that
// factor into integers (enable_scale) or with its numbers as they stand. Neither changes the
// chain, so a chain may be used any number of times.
nb::object affine_scale_factor(nb::handle chain);
nb::object affine_new_constr(nb::handle chain, bool enable_scale);

// A real number as the scaling reads it: an int exactly, a float by its shortest decimal text,
// any other number by its text; then reduced to a denominator of at most 10^6 (so 0.07 * 100,
// stored as 7.000000000000001, reads as 7). NaN, infinities and non-numbers raise ValueError.
scaling::Rational real_fraction(nb::handle number);
// An exact integer as a Python int.
nb::object py_integer(scaling::i128 value);

// The value of an engine expression (or a plain number) in a CP-SAT solver's last solution:
// `value` for integer expressions, `float_value` for those with fractional coefficients. A
// variable that the last solve gave no value (no solution found, or made after the solve) raises
// RuntimeError: the engine itself would read past the end of its solution.
nb::object cpsat_value(nb::handle cp_solver, nb::handle expr);

// Implemented in affine.cpp, run by the zarn.variable filler.
void fill_affine(nb::dict g);

}  // namespace zarn
