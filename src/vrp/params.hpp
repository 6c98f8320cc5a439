// Names shared by the two routing modules.
#pragma once

#include "common/py.hpp"

namespace zarn::vrp {

// The field through which a VrpVar / VrpRoutingDimension made by a Vrp keeps that Vrp's manager
// and routing model alive.
PyObject *owner_field_var();
PyObject *owner_field_dim();

}  // namespace zarn::vrp
