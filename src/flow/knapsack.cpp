// zarn.knapsack.knapsack: SimpleKnapsack over OR-Tools' knapsack solver, with the solver-type and
// state enumerations.
//
// The engine aborts the process on a solver type it does not know, on items or dimensions its
// algorithm cannot take, and on weights that do not match the profits; it gives wrong answers
// for negative values and for totals past 64 bits. All of that is checked here first. Its
// dynamic-programming solver miscounts items of weight 0 (a wrong profit, and with capacity 0 a
// wrong choice): those items are taken here and only the others reach that solver. A second solve
// of one engine can report a profit that its own items contradict, and the engine's profit can be
// off by one: every solve has an engine of its own, and the answer is the profit of the items
// chosen.
#include "flow/int_arrays.hpp"

#include <cstdio>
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

// Instance fields: the engine of the latest solve, the profit of the latest solve, the profits as
// given, and the C++ state below (in a capsule).
PyObject *solver_field() { return ZARN_STR("_SimpleKnapsack__solver"); }
PyObject *profit_field() { return ZARN_STR("_SimpleKnapsack__optimal_profit"); }
PyObject *state_field() { return ZARN_STR("_SimpleKnapsack__state"); }
constexpr const char *kStateName = "zarn.knapsack.State";

// The engine forgets nothing between two solves (its branch and bound then reports a profit that
// its own choice of items contradicts), so every solve gets a new engine made from what is kept
// here; the answer is the chosen items, checked against the capacities.
struct State {
    long type = 0;           // the engine's solver-type number
    nb::object engine_type;  // the engine's SolverType value
    nb::object name;         // the engine's name
    nb::object time_limit;   // seconds, or None
    bool loaded = false;     // set_constrs succeeded
    std::vector<int64_t> profits, capacities;
    std::vector<std::vector<int64_t>> weights;  // per dimension, per item
    // Per item: its index among the items the engine gets, or -1 for an item taken without asking.
    std::vector<int64_t> engine_index;
    nb::object engine_profits, engine_weights, engine_capacities;  // what the engine's init gets
    bool solved = false;      // the loaded items were solved
    std::vector<char> chosen;  // per item: in the best solution found
};

nb::object new_state() {
    return checked(PyCapsule_New(new State(), kStateName, [](PyObject *c) {
        delete static_cast<State *>(PyCapsule_GetPointer(c, kStateName));
    }));
}

State &state(h self, nb::object &keep) { return *static_cast<State *>(capsule_field(self, state_field(), kStateName, &keep)); }

const char *solver_name(long type) {
    switch (type) {
        case kBruteForce: return "brute force";
        case k64Items: return "64 items";
        case kDynamicProgramming: return "dynamic programming";
        case kDivideAndConquer: return "divide and conquer";
        default: return "this";
    }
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

// The engine's dynamic-programming solvers keep a table over every capacity value from 0 up
// (bytes per value as measured) and fill it once per item, uninterruptibly: sizes the machine
// cannot hold, or that would run for many minutes, are refused before the engine starts.
constexpr double kTableWorkLimit = 1e11;

void require_table_fits(long type, size_t engine_items, int64_t capacity) {
    double bytes_per_value = type == kDynamicProgramming ? 12 : type == kDivideAndConquer ? 16 : 0;
    if (bytes_per_value == 0 || engine_items == 0) return;
    double values = (double)capacity + 1;
    double bytes = bytes_per_value * values;
    char text[160];
    if (bytes > physical_memory() / 4) {
        std::snprintf(text, sizeof text, "%.3g GB for capacity %lld, more than a quarter of this machine's %.3g GB",
                      bytes / 1e9, (long long)capacity, physical_memory() / 1e9);
        raise(PyExc_MemoryError, std::string("the ") + solver_name(type) +
                                     " knapsack solver keeps a table over every capacity value: it would need " +
                                     text + "; use SolverType.MultiBranchBound or SolverType.MultiSAT");
    }
    if (values * (double)engine_items > kTableWorkLimit) {
        std::snprintf(text, sizeof text, "%zu items x %lld capacity values (%.3g steps, above %.3g)", engine_items,
                      (long long)capacity + 1, values * (double)engine_items, kTableWorkLimit);
        raise(PyExc_ValueError, std::string("the ") + solver_name(type) +
                                    " knapsack solver would run for a long time without interruption: " + text +
                                    "; use SolverType.MultiBranchBound or SolverType.MultiSAT");
    }
}

void set_constrs(h self, h profits, h weights, h capacities) {
    nb::object keep;
    State &st = state(self, keep);
    long type = st.type;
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

    // What the engine gets: every item, or for dynamic programming all but the items of weight 0
    // (it miscounts them; they are in every best choice, profits being >= 0).
    std::vector<int64_t> engine_index(p.size());
    std::vector<int64_t> kept_p;
    std::vector<std::vector<int64_t>> kept_w(wv.size());
    bool drop_free = type == kDynamicProgramming && ndims == 1;
    for (size_t i = 0; i < p.size(); ++i) {
        if (drop_free && wv[0][i] == 0) {
            engine_index[i] = -1;
            continue;
        }
        engine_index[i] = (int64_t)kept_p.size();
        kept_p.push_back(p[i]);
        for (size_t d = 0; d < wv.size(); ++d) kept_w[d].push_back(wv[d][i]);
    }
    if (ndims == 1) require_table_fits(type, kept_p.size(), c[0]);
    nb::list engine_weights;
    for (const auto &dim : kept_w) engine_weights.append(int_list(dim));

    // New items forget the earlier answer until they are solved.
    st.loaded = true;
    st.solved = false;
    st.chosen.clear();
    st.profits = std::move(p);
    st.weights = std::move(wv);
    st.capacities = std::move(c);
    st.engine_index = std::move(engine_index);
    st.engine_profits = int_list(kept_p);
    st.engine_weights = engine_weights;
    st.engine_capacities = int_list(st.capacities);
    setattr_fast(self, profit_field(), nb::none());
    setattr_fast(self, ZARN_STR("_profits"), profits);
}

nb::object optimize(h self, h state_enum, h engine_class) {
    nb::object keep;
    State &st = state(self, keep);
    if (!st.loaded) raise(PyExc_AssertionError, "no items to solve: call set_constrs before optimize");
    nb::object solver = engine_class(st.engine_type, st.name);
    if (!st.time_limit.is_none()) call_on(solver, ZARN_STR("set_time_limit"), {st.time_limit});
    call_on(solver, ZARN_STR("init"), {st.engine_profits, st.engine_weights, st.engine_capacities});
    nb::object figure = call_on(solver, ZARN_STR("solve"), {});
    bool optimal = truthy(call_on(solver, ZARN_STR("is_solution_optimal"), {}));

    size_t n = st.profits.size();
    std::vector<char> chosen(n, 0);
    int64_t profit = 0, taken_profit = 0;
    std::vector<int64_t> load(st.capacities.size(), 0);
    for (size_t i = 0; i < n; ++i) {
        check_signals(i, 4096);
        bool in = st.engine_index[i] < 0 ||
                  truthy(call_on(solver, ZARN_STR("best_solution_contains"), {nb::int_(st.engine_index[i])}));
        if (!in) continue;
        chosen[i] = 1;
        profit += st.profits[i];  // the total of the profits fits: checked at set_constrs
        if (st.engine_index[i] < 0) taken_profit += st.profits[i];
        for (size_t d = 0; d < load.size(); ++d) load[d] += st.weights[d][i];
    }
    for (size_t d = 0; d < load.size(); ++d)
        if (load[d] > st.capacities[d])
            raise(PyExc_RuntimeError, "the knapsack engine chose items of weight " + std::to_string(load[d]) +
                                          " in dimension " + std::to_string(d) + ", above its capacity " +
                                          std::to_string(st.capacities[d]) + ": no answer is given");
    // The engine's own figure for its items: a figure above what they give is not backed by them
    // (its proof cannot be trusted), one below is a miscount of its own.
    int64_t engine_profit = read_int(figure, "the engine's profit", Floats::Refused);
    if (engine_profit + taken_profit > profit) optimal = false;

    setattr_fast(self, solver_field(), solver);
    st.chosen = std::move(chosen);
    st.solved = true;
    setattr_fast(self, profit_field(), nb::int_(profit));
    return nb::object(state_enum.attr(optimal ? "OPTIMAL" : "FEASIBLE"));
}

// An item index of the loaded items; IndexError otherwise.
int64_t item_arg(const State &st, h id) {
    int64_t i = read_int(id, "id", Floats::Refused);
    int64_t n = st.loaded ? (int64_t)st.profits.size() : 0;
    if (i < 0 || i >= n)
        raise(PyExc_IndexError, "item " + std::to_string(i) + " does not exist: " +
                                    (!st.loaded ? std::string("no items are loaded (call set_constrs)")
                                                : "there are " + std::to_string(n) + " items"));
    return i;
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
            nb::object solver = engine_class(type, a[1]);
            nb::object cap = new_state();
            State &st = *static_cast<State *>(PyCapsule_GetPointer(cap.ptr(), kStateName));
            st.type = PyLong_AsLong(value.ptr());
            st.engine_type = type;
            st.name = nb::borrow(a[1]);
            st.time_limit = nb::none();
            setattr_fast(self, solver_field(), solver);
            setattr_fast(self, profit_field(), nb::none());
            setattr_fast(self, ZARN_STR("_profits"), nb::list());
            setattr_fast(self, state_field(), cap);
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
        nb::object keep;
        state(self, keep).time_limit = nb::borrow(a[0]);
        return nb::none();
    });
    ns["optimize"] = m(
        "optimize", {}, [state_enum, engine_class](h self, args) { return optimize(self, state_enum, engine_class); },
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
            nb::object keep;
            const State &st = state(self, keep);
            nb::list chosen;
            if (st.solved)
                for (size_t i = 0; i < st.chosen.size(); ++i)
                    if (st.chosen[i]) chosen.append(nb::int_(i));
            return nb::object(chosen);
        },
        "返回选择的物品id", int_list_t);
    ns["best_solution_contians"] = m(
        "best_solution_contians", {{"id", none, nb::borrow(integer)}},
        [](h self, args a) -> nb::object {
            nb::object keep;
            const State &st = state(self, keep);
            int64_t i = item_arg(st, a[0]);
            return nb::bool_(st.solved && st.chosen[(size_t)i]);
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
