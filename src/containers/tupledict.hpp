// The tuple dictionary as other C++ modules use it.
#pragma once

#include "common/py.hpp"

namespace zarn {

// The class zarn.tupledict.tupledict (cached; imports the module on first use).
nb::handle tupledict_class();

// A new tupledict built from `pairs` (a list of [key, value] pairs, or any argument the class
// accepts), as `tupledict(pairs)` does.
nb::object make_tupledict(nb::handle pairs);

// A new, empty tupledict, and a store into one (td[key] = value without a Python call).
nb::object new_tupledict();
void tupledict_store(nb::handle td, nb::handle key, nb::handle value);

// Refuses a list of keys that a tupledict would not take whole: a key of another length or form
// than the first raises the ValueError of its store. A family checks its keys so before it makes
// its first variable.
void check_family_keys(nb::handle keys);

}  // namespace zarn
