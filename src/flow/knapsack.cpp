// zarn.knapsack.knapsack: SimpleKnapsack over OR-Tools' knapsack solver, with the solver-type and
// state enumerations.
//
// The engine aborts the process on a solver type it does not know, on items or dimensions its
// algorithm cannot take, and on weights that do not match the profits; it gives wrong answers
// for negative values and for totals past 64 bits. All of that is checked here first.
#include "flow/int_arrays.hpp"

#include <limits>

namespace zarn {

namespace {

using flow::IntScan;
using h = nb::handle;

constexpr const char *kModule = "zarn.knapsack.knapsack";

// Engine solver-type numbers with limits of their own.
constexpr long kBruteForce = 0;
constexpr long k64Items = 1;
constexpr long kDynamicProgramming = 2;
constexpr long kDivideAndConquer = 9;
constexpr Py_ssize_t kBruteForceMaxItems = 30;
constexpr Py_ssize_t k64ItemsMaxItems = 64;

// Instance fields.
PyObject *solver_field() { return ZARN_STR("_SimpleKnapsack__solver"); }
PyObject *profit_field() { return ZARN_STR("_SimpleKnapsack__optimal_profit"); }
PyObject *type_field() { return ZARN_STR("_SimpleKnapsack__solver_type"); }  // the engine's number
PyObject *items_field() { return ZARN_STR("_SimpleKnapsack__items"); }       // None until loaded
PyObject *solved_field() { return ZARN_STR("_SimpleKnapsack__solved"); }     // the loaded items solved

const char *solver_name(long type) {
    switch (type) {
        case kBruteForce: return "brute force";
        case k64Items: return "64 items";
        case kDynamicProgramming: return "dynamic programming";
        case kDivideAndConquer: return "divide and conquer";
        default: return "this";
    }
}

long as_long(h o) {
    long v = PyLong_AsLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object make_solver_type_enum() {
    return make_enum("SolverType",
                     {{"MultiBranchBound", 5}, {"SingleBruteForce", 0}, {"Multi64Times", 1},
                      {"SingleDynamicProgramming", 2}, {"MultiCbcMip", 3}, {"MultiScipMip", 6}, {"MultiSAT", 10},
                      {"SingleDivideAndConquer", 9}},
                     kModule);
}

// The engine's solver type for the number `value`, refused when the installed engine has none.
nb::object engine_solver_type(h engine_types, h value) {
    if (!PyLong_Check(value.ptr()))
        raise(PyExc_TypeError, "the solver type's value must be an int, not " + zarn::repr(value));
    nb::object by_value = engine_types.attr("__members__").attr("values")();
    for (h member : by_value)
        if (eq(member.attr("value"), value)) return engine_types(value);
    std::string offered;
    for (h member : by_value) offered += (offered.empty() ? "" : ", ") + str(member.attr("value"));
    raise(PyExc_ValueError, "knapsack solver type " + zarn::repr(value) +
                                " is not offered by the installed OR-Tools (it offers " + offered + ")");
}

// Non-negative integers whose total fits in 64 bits, as a new list of Python ints.
nb::list sizes(h values, const std::string &what, Py_ssize_t expected, const char *expected_what) {
    IntScan s = flow::scan_ints(values, what.c_str(), Floats::Refused, true);
    if (expected >= 0 && s.size != expected)
        raise(PyExc_ValueError, what + " has " + std::to_string(s.size) + " entries but " + expected_what + " has " +
                                    std::to_string(expected));
    if (s.size && s.min < 0)
        raise(PyExc_ValueError, what + "[" + std::to_string(s.argmin) + "] = " + std::to_string(s.min) +
                                    " is negative: profits, weights and capacities must be >= 0");
    if (s.sum_overflows) raise(PyExc_ValueError, "the total of " + what + " exceeds the 64-bit range");
    nb::list out;
    for (int64_t v : s.values) out.append(nb::int_(v));
    return out;
}

void set_constrs(h self, h profits, h weights, h capacities) {
    long type = as_long(getattr_fast(self, type_field()));
    nb::list p = sizes(profits, "profits", -1, "");
    Py_ssize_t items = (Py_ssize_t)p.size();

    PyObject *w = weights.ptr();
    if (PyUnicode_Check(w) || PyBytes_Check(w) || !PySequence_Check(w))
        raise(PyExc_TypeError, "weights must be a list with one list of item weights per dimension, not " +
                                   str(nb::handle((PyObject *)Py_TYPE(w)).attr("__name__")));
    nb::object dims = checked(PySequence_Fast(w, "weights"));
    Py_ssize_t ndims = PySequence_Fast_GET_SIZE(dims.ptr());
    nb::list wl;
    for (Py_ssize_t d = 0; d < ndims; ++d) {
        h dim = PySequence_Fast_GET_ITEM(dims.ptr(), d);
        std::string what = "weights[" + std::to_string(d) + "]";
        wl.append(sizes(dim, what, items, "profits"));
    }
    nb::list c = sizes(capacities, "capacities", ndims, "weights");

    bool single = type == kBruteForce || type == k64Items || type == kDynamicProgramming || type == kDivideAndConquer;
    if (single && ndims > 1)
        raise(PyExc_ValueError, std::string("the ") + solver_name(type) + " knapsack solver takes one weight dimension, not " +
                                    std::to_string(ndims));
    Py_ssize_t limit = type == kBruteForce ? kBruteForceMaxItems : type == k64Items ? k64ItemsMaxItems : -1;
    if (limit >= 0 && items > limit)
        raise(PyExc_ValueError, std::string("the ") + solver_name(type) + " knapsack solver takes at most " +
                                    std::to_string(limit) + " items, not " + std::to_string(items));

    // Until the engine holds the new items, nothing may be read from it.
    setattr_fast(self, items_field(), nb::none());
    setattr_fast(self, solved_field(), nb::bool_(false));
    setattr_fast(self, profit_field(), nb::none());
    setattr_fast(self, ZARN_STR("_profits"), profits);
    call_on(getattr_fast(self, solver_field()), ZARN_STR("init"), {p, wl, c});
    setattr_fast(self, items_field(), nb::int_(items));
}

// An item index of the loaded items; IndexError otherwise.
nb::object item_arg(h self, h id) {
    int64_t i = read_int(id, "id", Floats::Refused);
    nb::object items = getattr_fast(self, items_field());
    int64_t n = items.is_none() ? 0 : (int64_t)as_long(items);
    if (i < 0 || i >= n)
        raise(PyExc_IndexError, "item " + std::to_string(i) + " does not exist: " +
                                    (items.is_none() ? std::string("no items are loaded (call set_constrs)")
                                                     : "there are " + std::to_string(n) + " items"));
    return nb::int_(i);
}

nb::object make_class_object(h engine_module, nb::object state_enum) {
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "\n    简单背包问题,单个背包。\n    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n    输出: 最大收益\n"
        "    物品之间的关系无法考虑\n    ");
    nb::object engine_types = nb::borrow(engine_module.attr("SolverType"));
    nb::object engine_class = nb::borrow(engine_module.attr("KnapsackSolver"));
    ns["__init__"] = method(
        "__init__",
        [engine_types, engine_class](h self, h sover_id, h name) {
            nb::object value = sover_id.attr("value");
            nb::object type = engine_solver_type(engine_types, value);
            setattr_fast(self, solver_field(), engine_class(type, name));
            setattr_fast(self, profit_field(), nb::none());
            setattr_fast(self, ZARN_STR("_profits"), nb::list());
            setattr_fast(self, type_field(), value);
            setattr_fast(self, items_field(), nb::none());
            setattr_fast(self, solved_field(), nb::bool_(false));
        },
        "sover_id"_a, "name"_a = "");
    ns["set_constrs"] = method("set_constrs", &set_constrs, "profits"_a, "weights"_a, "capacities"_a);
    ns["set_time_limit"] = method(
        "set_time_limit",
        [](h self, h seconds) { call_on(getattr_fast(self, solver_field()), ZARN_STR("set_time_limit"), {seconds}); },
        "time_limit_seconds"_a);
    ns["optimize"] = method("optimize", [state_enum](h self) {
        if (getattr_fast(self, items_field()).is_none())
            raise(PyExc_AssertionError, "no items to solve: call set_constrs before optimize");
        nb::object solver = getattr_fast(self, solver_field());
        setattr_fast(self, profit_field(), call_on(solver, ZARN_STR("solve"), {}));
        setattr_fast(self, solved_field(), nb::bool_(true));
        bool optimal = truthy(call_on(solver, ZARN_STR("is_solution_optimal"), {}));
        return state_enum.attr(optimal ? "OPTIMAL" : "FEASIBLE");
    });
    ns["optimal_profit"] = method(
        "optimal_profit",
        [](h self) {
            nb::object profit = getattr_fast(self, profit_field());
            if (profit.is_none()) raise(PyExc_AssertionError, "");
            return profit;
        },
        "返回最大收益");
    ns["get_chosed_item_ids"] = method(
        "get_chosed_item_ids",
        [](h self) {
            nb::list chosen;
            if (!truthy(getattr_fast(self, solved_field()))) return chosen;
            long n = as_long(getattr_fast(self, items_field()));
            nb::object solver = getattr_fast(self, solver_field());
            for (long i = 0; i < n; ++i) {
                nb::int_ id(i);
                if (truthy(call_on(solver, ZARN_STR("best_solution_contains"), {id}))) chosen.append(id);
            }
            return chosen;
        },
        "返回选择的物品id");
    ns["best_solution_contians"] = method(
        "best_solution_contians",
        [](h self, h id) -> nb::object {
            nb::object i = item_arg(self, id);
            if (!truthy(getattr_fast(self, solved_field()))) return nb::bool_(false);
            return call_on(getattr_fast(self, solver_field()), ZARN_STR("best_solution_contains"), {i});
        },
        "id"_a, "判断id是否在最优解中");
    return make_class("SimpleKnapsack", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(knapsack_knapsack) {
    g["Enum"] = py_attr("enum", "Enum");
    g["List"] = py_attr("typing", "List");
    nb::handle engine_module = import_module("ortools.algorithms.python.knapsack_solver");
    g["knapsack_solver"] = engine_module;
    g["SolverType"] = make_solver_type_enum();
    nb::object state_enum = make_enum("KnapsackState", {{"OPTIMAL", 1}, {"FEASIBLE", 2}}, kModule);
    g["KnapsackState"] = state_enum;
    g["SimpleKnapsack"] = make_class_object(engine_module, state_enum);
}

}  // namespace zarn
