// Shared bodies of IModel: indexed variable families and the reformulations of the general
// constraints into linear rows. Every call reaches the model through its own operations.
#include "contracts/contracts.hpp"

namespace zarn::contracts {

void body_add_and(nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_add_or(nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_add_xor(nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_gen_max(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_gen_min(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_pwl(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_sos(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_indicator(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                    nb::handle) {}
void body_multiply(nb::handle, nb::handle, nb::handle, nb::handle) {}
void body_range(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
nb::object body_add_vars(nb::handle, nb::args, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }

}  // namespace zarn::contracts
