// The extension module. Each package module (zarn.constants, zarn.utilx, ...) is a small file
// that calls `_bind` with its own namespace; the C++ registered under that name fills it.
#include "common/py.hpp"

NB_MODULE(_zarn, m) {
    m.def(
        "_bind", [](const std::string &name, nb::dict globals) { zarn::bind_module(name, globals); },
        "name"_a, "globals"_a);
}
