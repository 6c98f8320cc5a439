// Names shared by the two routing modules.
#pragma once

#include "common/py.hpp"

#include <type_traits>
#include <vector>

namespace zarn::vrp {

// The field through which a VrpVar / VrpRoutingDimension made by a Vrp keeps that Vrp's manager
// and routing model alive.
PyObject *owner_field_var();
PyObject *owner_field_dim();

// Parameters of the routing classes' methods: required, or with a default; `annotation` a null
// object for none.
inline FastParam param(const char *name, nb::object annotation = nb::object()) {
    return {name, nb::object(), std::move(annotation)};
}
inline FastParam param(const char *name, nb::object annotation, nb::object def) {
    return {name, std::move(def), std::move(annotation)};
}

// A method of a routing class (common/py.hpp: fast_annotated_operation).
template <typename F>
nb::object op(const char *module, const char *cls, const char *name, const std::vector<FastParam> &params, F body,
              const char *doc = nullptr, nb::handle returns = nb::handle()) {
    return fast_annotated_operation(module, cls, name, params, std::decay_t<F>(body), doc, returns);
}

}  // namespace zarn::vrp
