// docplex's sum of a list, for the backend's Sum and the containers' sums over docplex objects.
#pragma once

#include "common/py.hpp"

namespace zarn::cplex {

// model.sum(items) for a list `items`. A list of docplex variables alone (exactly docplex's class), on a
// model of docplex's own class, goes straight to the step that model.sum reaches for it once it has
// tested every item in Python; the result is the same expression. With `vars_known` the caller has
// seen every item of the list to be exactly docplex's variable class, and the list is not scanned again.
nb::object docplex_sum(nb::handle model, nb::handle items, bool vars_known = false);

}  // namespace zarn::cplex
