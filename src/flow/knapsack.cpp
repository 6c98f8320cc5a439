// zarn.knapsack.knapsack: SimpleKnapsack over OR-Tools' knapsack solver, with the solver-type and
// state enumerations.
//
// The engine aborts the process on a solver type it does not know, on items or dimensions its
// algorithm cannot take, and on weights that do not match the profits; it gives wrong answers
// for negative values and for totals past 64 bits. All of that is checked here first. Its
// dynamic-programming solver miscounts items of weight 0 (a wrong profit, and with capacity 0 a
// wrong choice): those items are taken here and only the others reach that solver.
#include "flow/int_arrays.hpp"

#include <algorithm>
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
// None, or per item its index in the engine (None: taken without asking the engine).
PyObject *engine_items_field() { return ZARN_STR("_SimpleKnapsack__engine_items"); }
PyObject *taken_profit_field() { return ZARN_STR("_SimpleKnapsack__taken_profit"); }  // of those items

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

// Non-negative integers whose total fits in 64 bits.
std::vector<int64_t> sizes(h values, const std::string &what, Py_ssize_t expected, const char *expected_what) {
    IntScan s = flow::scan_ints(values, what.c_str(), Floats::Refused, true);
    if (expected >= 0 && s.size != expected)
        raise(PyExc_ValueError, what + " has " + std::to_string(s.size) + " entries but " + expected_what + " has " +
                                    std::to_string(expected));
    if (s.size && s.min < 0)
        raise(PyExc_ValueError, what + "[" + std::to_string(s.argmin) + "] = " + std::to_string(s.min) +
                                    " is negative: profits, weights and capacities must be >= 0");
    if (s.sum_overflows) raise(PyExc_ValueError, "the total of " + what + " exceeds the 64-bit range");
    return std::move(s.values);
}

nb::list int_list(const std::vector<int64_t> &values) {
    nb::list out;
    for (int64_t v : values) out.append(nb::int_(v));
    return out;
}

// Items of one weight dimension that cost nothing are in every best choice (profits are not
// negative). Per item, its index among the others, or -1 for such an item.
std::vector<int64_t> free_item_map(const std::vector<int64_t> &weights) {
    std::vector<int64_t> index(weights.size(), -1);
    int64_t next = 0;
    for (size_t i = 0; i < weights.size(); ++i)
        if (weights[i] != 0) index[i] = next++;
    return index;
}

void set_constrs(h self, h profits, h weights, h capacities) {
    long type = as_long(getattr_fast(self, type_field()));
    std::vector<int64_t> p = sizes(profits, "profits", -1, "");
    Py_ssize_t items = (Py_ssize_t)p.size();

    PyObject *w = weights.ptr();
    if (PyUnicode_Check(w) || PyBytes_Check(w) || !PySequence_Check(w))
        raise(PyExc_TypeError, "weights must be a list with one list of item weights per dimension, not " +
                                   str(nb::handle((PyObject *)Py_TYPE(w)).attr("__name__")));
    nb::object dims = checked(PySequence_Fast(w, "weights"));
    Py_ssize_t ndims = PySequence_Fast_GET_SIZE(dims.ptr());
    std::vector<std::vector<int64_t>> wv;
    for (Py_ssize_t d = 0; d < ndims; ++d) {
        h dim = PySequence_Fast_GET_ITEM(dims.ptr(), d);
        std::string what = "weights[" + std::to_string(d) + "]";
        wv.push_back(sizes(dim, what, items, "profits"));
    }
    std::vector<int64_t> c = sizes(capacities, "capacities", ndims, "weights");

    bool single = type == kBruteForce || type == k64Items || type == kDynamicProgramming || type == kDivideAndConquer;
    if (single && ndims > 1)
        raise(PyExc_ValueError, std::string("the ") + solver_name(type) + " knapsack solver takes one weight dimension, not " +
                                    std::to_string(ndims));
    Py_ssize_t limit = type == kBruteForce ? kBruteForceMaxItems : type == k64Items ? k64ItemsMaxItems : -1;
    if (limit >= 0 && items > limit)
        raise(PyExc_ValueError, std::string("the ") + solver_name(type) + " knapsack solver takes at most " +
                                    std::to_string(limit) + " items, not " + std::to_string(items));

    // What the engine gets: every item, or for dynamic programming the items that weigh something.
    nb::object engine_items = nb::none();
    int64_t taken_profit = 0;
    nb::list engine_profits, engine_weights;
    if (type == kDynamicProgramming && ndims == 1 &&
        std::find(wv[0].begin(), wv[0].end(), 0) != wv[0].end()) {
        std::vector<int64_t> index = free_item_map(wv[0]);
        std::vector<int64_t> kept_p, kept_w;
        nb::list map;
        for (size_t i = 0; i < index.size(); ++i) {
            if (index[i] < 0) {
                taken_profit += p[i];  // the total of the profits fits: checked above
                map.append(nb::none());
            } else {
                kept_p.push_back(p[i]);
                kept_w.push_back(wv[0][i]);
                map.append(nb::int_(index[i]));
            }
        }
        engine_items = map;
        engine_profits = int_list(kept_p);
        engine_weights.append(int_list(kept_w));
    } else {
        engine_profits = int_list(p);
        for (const auto &dim : wv) engine_weights.append(int_list(dim));
    }

    // Until the engine holds the new items, nothing may be read from it.
    setattr_fast(self, items_field(), nb::none());
    setattr_fast(self, solved_field(), nb::bool_(false));
    setattr_fast(self, profit_field(), nb::none());
    setattr_fast(self, ZARN_STR("_profits"), profits);
    call_on(getattr_fast(self, solver_field()), ZARN_STR("init"), {engine_profits, engine_weights, int_list(c)});
    setattr_fast(self, engine_items_field(), engine_items);
    setattr_fast(self, taken_profit_field(), nb::int_(taken_profit));
    setattr_fast(self, items_field(), nb::int_(items));
}

// Whether item `i` (of the loaded items) is in the best solution found.
nb::object contains(h self, h solver, Py_ssize_t i) {
    nb::object map = getattr_fast(self, engine_items_field());
    if (map.is_none()) return call_on(solver, ZARN_STR("best_solution_contains"), {nb::int_(i)});
    nb::handle at = PyList_GET_ITEM(map.ptr(), i);
    if (at.is_none()) return nb::bool_(true);
    return call_on(solver, ZARN_STR("best_solution_contains"), {at});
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

nb::object make_class_object(h engine_module, nb::object solver_types, nb::object state_enum) {
    using args = const h *;
    nb::object none;  // a required parameter
    nb::handle integer = builtin("int");
    nb::object int_list_t = subscript(py_attr("typing", "List"), integer);
    auto m = [](const char *name, std::initializer_list<FastParam> params, auto &&body, const char *doc = nullptr,
                nb::handle returns = nb::handle()) {
        std::string qualname = std::string("SimpleKnapsack.") + name;
        return fast_method(name, params, std::forward<decltype(body)>(body), kModule, qualname.c_str(), doc, returns);
    };
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "\n    简单背包问题,单个背包。\n    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n    输出: 最大收益\n"
        "    物品之间的关系无法考虑\n    ");
    nb::object engine_types = nb::borrow(engine_module.attr("SolverType"));
    nb::object engine_class = nb::borrow(engine_module.attr("KnapsackSolver"));
    ns["__init__"] = m(
        "__init__", {{"sover_id", none, solver_types}, {"name", nb::str(""), nb::borrow(builtin("str"))}},
        [engine_types, engine_class](h self, args a) {
            nb::object value = a[0].attr("value");
            nb::object type = engine_solver_type(engine_types, value);
            check_name(a[1]);
            setattr_fast(self, solver_field(), engine_class(type, a[1]));
            setattr_fast(self, profit_field(), nb::none());
            setattr_fast(self, ZARN_STR("_profits"), nb::list());
            setattr_fast(self, type_field(), value);
            setattr_fast(self, items_field(), nb::none());
            setattr_fast(self, solved_field(), nb::bool_(false));
            setattr_fast(self, engine_items_field(), nb::none());
            setattr_fast(self, taken_profit_field(), nb::int_(0));
            return nb::none();
        },
        nullptr, nb::none());
    ns["set_constrs"] = m(
        "set_constrs",
        {{"profits", none, int_list_t},
         {"weights", none, subscript(py_attr("typing", "List"), int_list_t)},
         {"capacities", none, int_list_t}},
        [](h self, args a) {
            set_constrs(self, a[0], a[1], a[2]);
            return nb::none();
        });
    ns["set_time_limit"] = m("set_time_limit", {{"time_limit_seconds", none, nb::borrow(integer)}}, [](h self, args a) {
        require_non_negative(a[0], "time_limit_seconds");
        call_on(getattr_fast(self, solver_field()), ZARN_STR("set_time_limit"), {a[0]});
        return nb::none();
    });
    ns["optimize"] = m(
        "optimize", {},
        [state_enum](h self, args) {
            if (getattr_fast(self, items_field()).is_none())
                raise(PyExc_AssertionError, "no items to solve: call set_constrs before optimize");
            nb::object solver = getattr_fast(self, solver_field());
            nb::object profit = call_on(solver, ZARN_STR("solve"), {});
            nb::object taken = getattr_fast(self, taken_profit_field());
            if (truthy(taken)) profit = checked(PyNumber_Add(profit.ptr(), taken.ptr()));
            setattr_fast(self, profit_field(), profit);
            setattr_fast(self, solved_field(), nb::bool_(true));
            bool optimal = truthy(call_on(solver, ZARN_STR("is_solution_optimal"), {}));
            return nb::object(state_enum.attr(optimal ? "OPTIMAL" : "FEASIBLE"));
        },
        nullptr, state_enum);
    ns["optimal_profit"] = m(
        "optimal_profit", {},
        [](h self, args) {
            nb::object profit = getattr_fast(self, profit_field());
            if (profit.is_none()) raise(PyExc_AssertionError, "");
            return profit;
        },
        "返回最大收益");
    ns["get_chosed_item_ids"] = m(
        "get_chosed_item_ids", {},
        [](h self, args) {
            nb::list chosen;
            if (!truthy(getattr_fast(self, solved_field()))) return nb::object(chosen);
            long n = as_long(getattr_fast(self, items_field()));
            nb::object solver = getattr_fast(self, solver_field());
            for (long i = 0; i < n; ++i)
                if (truthy(contains(self, solver, i))) chosen.append(nb::int_(i));
            return nb::object(chosen);
        },
        "返回选择的物品id", int_list_t);
    ns["best_solution_contians"] = m(
        "best_solution_contians", {{"id", none, nb::borrow(integer)}},
        [](h self, args a) -> nb::object {
            nb::object i = item_arg(self, a[0]);
            if (!truthy(getattr_fast(self, solved_field()))) return nb::bool_(false);
            return contains(self, getattr_fast(self, solver_field()), nb::cast<Py_ssize_t>(i));
        },
        "判断id是否在最优解中", builtin("bool"));
    return make_class("SimpleKnapsack", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(knapsack_knapsack) {
    g["Enum"] = py_attr("enum", "Enum");
    g["List"] = py_attr("typing", "List");
    nb::handle engine_module = import_module("ortools.algorithms.python.knapsack_solver");
    g["knapsack_solver"] = engine_module;
    nb::object solver_types = make_solver_type_enum();
    g["SolverType"] = solver_types;
    nb::object state_enum = make_enum("KnapsackState", {{"OPTIMAL", 1}, {"FEASIBLE", 2}}, kModule);
    g["KnapsackState"] = state_enum;
    g["SimpleKnapsack"] = make_class_object(engine_module, solver_types, state_enum);
}

}  // namespace zarn
