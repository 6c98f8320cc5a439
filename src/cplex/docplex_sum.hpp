// docplex's sum of a list, for the backend's Sum and the containers' sums over docplex objects.
#pragma once

#include "common/py.hpp"

namespace zarn::cplex {

// model.sum(items) for a list `items`. A list of docplex variables alone (exactly docplex's class), on a
// model of docplex's own class, goes straight to the step that model.sum reaches for it once it has
// tested every item in Python; the result is the same expression.
nb::object docplex_sum(nb::handle model, nb::handle items);

}  // namespace zarn::cplex
