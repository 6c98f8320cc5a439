// The model contracts of zarn.interface_: helpers shared by the translation units of this folder
// and the shared bodies that IModel hands to every facade and backend.
#pragma once

#include "common/py.hpp"
#include "core/core.hpp"

#include <functional>

namespace zarn::contracts {

inline constexpr const char *kModule = "zarn.interface_";

// ---------------------------------------------------------------------------------------------
// Python operators, raising the pending error on failure.
nb::object op_add(nb::handle a, nb::handle b);
nb::object op_sub(nb::handle a, nb::handle b);
nb::object op_mul(nb::handle a, nb::handle b);
nb::object op_cmp(nb::handle a, nb::handle b, int op);  // Py_LE, Py_GE, Py_EQ

// The model's own operations as the shared bodies reach them: `self.addConstr(row, name)` (the
// name by position or by keyword) and `self.Sum(items)`, run directly while they are the class's
// fast methods, by attribute lookup otherwise.
void add_row(nb::handle self, nb::handle row, nb::handle name);
void add_row_kw(nb::handle self, nb::handle row, nb::handle name);
nb::object model_sum(nb::handle self, nb::handle items);

// A list holding the items of any iterable (a list is copied too, so callers may keep it).
nb::list to_list(nb::handle items);

// Wraps a method so that ABCMeta sees it as abstract while its body stays callable through the
// base class (super().addVars(...)) and on the class itself (IModel.addVars(model, ...)).
nb::object abstract(nb::object fn);

// _name_str: the empty name for a base name of None or "", else name_str(base_name, *values).
nb::str gen_name(nb::handle base_name, std::initializer_list<nb::handle> values);

// The row counter name of the reformulations: _name_str(name, i).
nb::str counter_name(nb::handle base_name, long long i);

// Raises ValueError unless `value` is a member of the enumeration `enum_name` of zarn.constants.
void check_member(nb::handle value, const char *enum_name, const char *param);

// True for a float-like number (float, NumPy floats) holding NaN.
bool is_nan(nb::handle value);
// ValueError "<what> is nan, not a number" for such a number: a NaN bound, constant or big-M of a
// general constraint would make its rows vanish or poison them.
void refuse_nan(nb::handle value, const char *what);

// A big-M given by the caller, used unchanged; NaN and infinite floats are refused (ValueError):
// engines refuse such coefficients or misread them and report a wrong optimum.
nb::object given_big_m(nb::handle M);

// ---------------------------------------------------------------------------------------------
// Shared bodies of IModel (each takes the model object first).
void body_add_and(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name);
// body_add_and with the last row's two constants as one (Sum(ops) - (n - 1)): for a model whose rows
// go straight into an engine that adds integer constants exactly (the same row is written).
void body_add_and_folded(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name);
void body_add_or(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name);
void body_add_xor(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name);

void body_gen_max(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array,
                  nb::handle name, nb::handle M);
void body_gen_min(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array,
                  nb::handle name, nb::handle M);

void body_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range,
              nb::handle y_range, nb::handle cmp_type, nb::handle M, nb::handle name);

void body_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name);
// The members of an SOS set as a list, in the order of their weights when wts is given (one
// weight per member, no NaN; stable for equal weights).
nb::list sos_members(nb::handle vars, nb::handle wts);

void body_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs,
                    nb::handle sense, nb::handle rhs, nb::handle M, nb::handle name);
void body_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name);
void body_range(nb::handle self, nb::handle expr, nb::handle min_value, nb::handle max_value,
                nb::handle name);

// Makes one variable of a family from its name. A backend whose own addVar is not overridden may
// pass one, to make the variables without a Python call of addVar per key.
using VarMaker = std::function<nb::object(nb::handle name)>;
nb::object body_add_vars(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub,
                         nb::handle vtype, nb::handle name);
nb::object body_add_vars_made(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub,
                              nb::handle vtype, nb::handle name, const VarMaker &make);
// The same, for a backend whose own addVar is the function `own_add_var`: `make` makes the
// variables while the model's addVar (looked up as the body above looks it up) is that function
// bound to this model; any other addVar is called.
nb::object body_add_vars_own(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub,
                             nb::handle vtype, nb::handle name, PyObject *own_add_var, const VarMaker &make);

// ---------------------------------------------------------------------------------------------
// Linear encodings shared by the linear backends that have no native form of these constraints
// (each reaches the model through its own addVar, addVars, addConstr and calc_ava_m).

void enc_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M, nb::handle name);
void enc_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name);
// The indicator binvar == binval => lb <= expr <= ub; a side of None or beyond INFINITY is absent.
// `coeffs`: as for bounds::range_of.
void enc_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lb, nb::handle ub,
                   nb::handle expr, nb::handle name, nb::handle coeffs = nb::handle());
nb::object enc_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name);
void enc_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M, nb::handle name);
// k of n constraints hold (cmp_type: EQUAL, GREATER_EQUAL or LESS_EQUAL against ok_num), through
// one 0-1 switch per constraint and big-M rows; everything is checked before the first switch.
void enc_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
                   nb::handle name);

}  // namespace zarn::contracts
