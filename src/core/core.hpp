// The core vocabulary as the other C++ modules use it: the enumerations, INFINITY and the
// helper functions of zarn.utilx and zarn.func.
#pragma once

#include "common/py.hpp"

#include <utility>
#include <vector>

namespace zarn {

inline constexpr long long INFINITY_BOUND = 1000000000000LL;  // 10**12

// The Python int INFINITY (cached).
nb::handle infinity();

// Enumerations of zarn.constants and their members (cached, imported on first use).
nb::handle constants_attr(const char *name);
nb::handle enum_member(const char *enum_name, const char *member);

namespace vtype {
nb::handle BINARY();
nb::handle CONTINUOUS();
nb::handle INTEGER();
}  // namespace vtype
namespace objtype {
nb::handle MINIMIZE();
nb::handle MAXIMIZE();
}  // namespace objtype
namespace cmptype {
nb::handle LESS_EQUAL();
nb::handle EQUAL();
nb::handle GREATER_EQUAL();
}  // namespace cmptype
namespace sostype {
nb::handle SOS1();
nb::handle SOS2();
}  // namespace sostype
nb::handle status(const char *member);  // OptimizationStatus member by name

// A new Params record.
nb::object new_params();

// zarn.utilx
std::pair<nb::object, nb::object> get_update_lub(nb::handle lb, nb::handle ub, nb::handle vtype);
bool is_list_or_tuple(nb::handle items);
bool is_real(nb::handle expr);
bool is_generator(nb::handle obj);
Py_ssize_t get_length(nb::handle arg);
nb::object get_combinations(nb::handle lst);
// The index lists of addVars-style index arguments (a tuple of them): an int n gives 0..n-1 (none
// for n <= 0), a list or tuple is used as it is, a str gives the one-item list of it; anything else
// raises ValueError "error input". All arguments are converted before the caller creates anything.
// An empty product gives the one empty list at once (whatever the other counts); a product too
// large for the machine's memory raises MemoryError, a count beyond 64 bits OverflowError.
nb::list index_lists(nb::handle indices);
// The MemoryError of index_lists for `keys` index combinations of `nargs` index arguments that
// cannot fit in the machine's memory (a variable, its key and its dictionary entry each).
void require_keys_fit(double keys, Py_ssize_t nargs);
// A 0-1 variable: its UB is 1 and its LB 0 (a variable whose bounds cannot be read counts as one).
bool is_bool_var(nb::handle var);
// While one lives, is_bool_var takes the variables that check_bool_var noted in it (those whose
// bounds it read and found 0-1, by the backend's cheaper test below or by reading LB and UB) as 0-1
// without reading them again: for an operation that checks its operands and hands them, unchanged,
// to shared code that checks them once more.
class CheckedBinaries {
public:
    CheckedBinaries();
    ~CheckedBinaries();
    CheckedBinaries(const CheckedBinaries &) = delete;
    CheckedBinaries &operator=(const CheckedBinaries &) = delete;
    void note(PyObject *var) { vars_.push_back(var); }
    bool holds(PyObject *var) const;

private:
    std::vector<PyObject *> vars_;  // borrowed: the operation holds them while this lives
    CheckedBinaries *outer_;
};
// Each item of the tuple is one argument (a list or tuple of them is looked into).
void check_bool_var(nb::handle args_tuple, CheckedBinaries *checked = nullptr);
// A backend's cheaper test of the variables of one class of its own: true when `var` is known to
// be a 0-1 variable as is_bool_var reads it, false when not known so (is_bool_var reads UB and LB).
using KnownBoolVar = bool (*)(nb::handle var);
void set_known_bool_var(PyTypeObject *cls, KnownBoolVar test);
void pre_condition(nb::handle condition, nb::handle msg);

// zarn.func
nb::str name_str(nb::handle base_name, PyObject *const *keys, size_t nkeys);
nb::str name_str_filter_empty(nb::handle base_name, PyObject *const *keys, size_t nkeys);
bool success(nb::handle status);

}  // namespace zarn
