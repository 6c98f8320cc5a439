// The CP Optimizer variable of zarn.variable_cplex, for the backend that makes them.
#pragma once

#include "common/py.hpp"

namespace zarn::cplex {

// A new CPlexCpoVar, exactly as CPlexCpoVar(is_integer_var, solver, min, max, name) makes it, without
// the round trip through the class call; it also carries `token`, the mark of the model generation
// that made it.
nb::object new_cpo_var(bool is_integer_var, nb::handle solver, nb::handle min, nb::handle max, nb::handle name,
                       nb::handle token);

// The generation mark of a CPlexCpoVar (or of an instance of a subclass), borrowed; null when the
// variable carries none (one made by calling the class) or is no CPlexCpoVar.
PyObject *cpo_var_token(PyObject *var);

}  // namespace zarn::cplex
