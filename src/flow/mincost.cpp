// zarn.flow.mincost: SimpleMinCostFlow over OR-Tools' min-cost-flow engine, with its status
// enumeration.
//
// The engine keeps flows only after a solve that ended OPTIMAL (on any other status it has
// none, and reading one reads freed memory); arcs outside the last solve read 0 here.
#include "flow/graph.hpp"

namespace zarn {

namespace {

using flow::GraphClass;
using h = nb::handle;

// Fills a Python module with a status enumeration and a solver class that forwards graph building,
// supplies and two kinds of solve to an engine object on each instance. Arguments pass through the
// flow helpers before the engine is called. Both solves share one function, which sets the
// readable arc count to zero, runs the engine, and restores the count only on an optimal status.
// The record from cls() ties the methods to the instance fields and the engine type, and is
// completed before the class is built.
constexpr const char *kModule = "zarn.flow.mincost";
// Must stay equal to the OPTIMAL value in make_status_enum; solve compares the engine's raw status
// value with it.
constexpr long kOptimal = 1;

// Built on first use, when the interpreter is ready for intern. The field names are the mangled
// forms of __mincost_flow and __state, so renaming the Python class means changing them too.
GraphClass &cls() {
    static GraphClass c{intern("_SimpleMinCostFlow__mincost_flow"), intern("_SimpleMinCostFlow__state"), "请先求解",
                        kModule, "SimpleMinCostFlow"};
    return c;
}

nb::object engine(h self) { return flow::engine_of(self, cls()); }

// Order matters for the two names of value 4: in a Python enumeration the first one listed is the
// member and the later one its alias, so status 4 shows as UNBALANCED.
nb::object make_status_enum() {
    // Status 4: supplies and demands do not balance. UNBOUNDED is kept as another name of it.
    return make_enum("MinCostStatus",
                     {{"NOT_SOLVED", 0}, {"OPTIMAL", 1}, {"FEASIBLE", 2}, {"INFEASIBLE", 3}, {"UNBALANCED", 4},
                      {"UNBOUNDED", 4}, {"BAD_RESULT", 5}, {"BAD_COST_RANGE", 6}, {"BAD_CAPACITY_RANGE", 7}},
                     kModule);
}

// One of the two solves: the flag opens first, the engine forgets its flows as the solve starts.
nb::object solve(h self, nb::handle status_enum, PyObject *engine_method) {
    nb::object e = engine(self);
    // Nothing in this function clears the flag again, so it tells that a solve was started, not
    // that it succeeded.
    setattr_fast(self, ZARN_STR("_is_optimize"), nb::bool_(true));
    // Closed before the engine runs, so that if the call raises or ends in another status, no arc
    // counts as having a flow.
    flow::set_flow_arcs(self, cls(), e, 0);
    // Taken before the solve: with 4 arcs, an OPTIMAL end records 4, and a fifth arc added later
    // has index 4 and lies outside the solve.
    int64_t arcs = flow::engine_num_arcs(e);
    nb::object status = call_on(e, engine_method, {});
    // Converted before the count is restored, so a status that cannot be converted leaves it at 0.
    nb::object member = flow::status_member(status_enum, status);
    // Only the value 1 restores the count; FEASIBLE (2) leaves it at 0 as INFEASIBLE (3) does.
    if (eq(getattr_fast(status, ZARN_STR("value")), nb::int_(kOptimal))) flow::set_flow_arcs(self, cls(), e, arcs);
    return member;
}

nb::object make_class_object(nb::handle engine_module, nb::object status_enum, const flow::Annotations &notes) {
    using args = const h *;
    const nb::object &integer = notes.integer, &array = notes.array;
    nb::object none;  // a required parameter
    nb::dict ns, made;
    ns["__doc__"] = nb::none();
    flow::unpack_members(ns, status_enum,
                         {"NOT_SOLVED", "OPTIMAL", "FEASIBLE", "INFEASIBLE", "UNBALANCED", "BAD_RESULT",
                          "BAD_COST_RANGE", "BAD_CAPACITY_RANGE"});
    // Both names hold the same member object. The line must follow unpack_members, which puts
    // UNBALANCED into ns.
    ns["UNBOUNDED"] = ns["UNBALANCED"];

    flow::add_graph_methods(made, cls(), nb::borrow(engine_module.attr("SimpleMinCostFlow")),
                            {"tail", "head", "capacity", "unit_cost"}, false, true, notes);
    made["add_arc_with_capacity_and_unit_cost"] = flow::class_method(
        cls(), "add_arc_with_capacity_and_unit_cost",
        {{"tail", none, integer}, {"head", none, integer}, {"capacity", none, integer}, {"unit_cost", none, integer}},
        [](h self, args a) {
            nb::object e = engine(self);
            auto [t, hd] = flow::new_arc_nodes(a[0], a[1], flow::engine_num_arcs(e));
            // The capacity is converted first, so its error is the one raised when both values are
            // bad. The cost goes through the plain 64-bit conversion, as a supply does, not
            // through capacity_arg.
            nb::object c = flow::capacity_arg(a[2], "capacity"), u = flow::int64_arg(a[3], "unit_cost");
            return call_on(e, ZARN_STR("add_arc_with_capacity_and_unit_cost"), {t, hd, c, u});
        },
        "\n        添加弧\n        :param tail: 起点\n        :param head: 终点\n        :param capacity: 容量\n"
        "        :param unit_cost: 单位费用\n        :return: 弧的编号\n        ",
        integer);
    made["add_arcs_with_capacity_and_unit_cost"] = flow::class_method(
        cls(), "add_arcs_with_capacity_and_unit_cost",
        {{"tails", none, array}, {"heads", none, array}, {"capacities", none, array}, {"unit_costs", none, array}},
        [](h self, args a) {
            nb::object e = engine(self);
            // Columns come back in the order given, nodes before amounts: v[2] is the capacities
            // and v[3] the unit costs.
            auto v = flow::arc_arrays(flow::engine_num_arcs(e), true, {{a[0], "tails"}, {a[1], "heads"}},
                                      {{a[2], "capacities"}, {a[3], "unit_costs"}}, 1);
            return call_on(e, ZARN_STR("add_arcs_with_capacity_and_unit_cost"), {v[0], v[1], v[2], v[3]});
        },
        "\n        添加弧\n        :param tails: 起点列表\n        :param heads: 终点列表\n"
        "        :param capacities: 容量列表\n        :param unit_costs: 费用列表\n        :return: 弧的编号列表\n        ",
        notes.ndarray);
    made["set_node_supply"] = flow::class_method(
        cls(), "set_node_supply", {{"node", none, integer}, {"supply", none, integer}},
        [](h self, args a) {
            nb::object e = engine(self);
            nb::object n = flow::node_arg(a[0], "node"), s = flow::int64_arg(a[1], "supply");
            // A supply may be given to a node the graph does not have yet, so the number is
            // checked for room and not for existence, unlike in supply below.
            flow::require_node_room(nb::cast<int64_t>(n), flow::engine_num_arcs(e), "node");
            call_on(e, ZARN_STR("set_node_supply"), {n, s});
            return nb::none();
        },
        "\n        设置节点供应量\n        :param node: 节点编号\n        :param supply: 供应量\n        ", notes.none);
    made["set_nodes_supplies"] = flow::class_method(
        cls(), "set_nodes_supplies", {{"nodes", none, array}, {"supplies", none, array}},
        [](h self, args a) {
            nb::object e = engine(self);
            // Both columns are converted before the engine call, so a bad entry raises with no
            // supply of the batch set.
            auto v = flow::arc_arrays(flow::engine_num_arcs(e), false, {{a[0], "nodes"}}, {{a[1], "supplies"}});
            call_on(e, ZARN_STR("set_nodes_supplies"), {v[0], v[1]});
            return nb::none();
        },
        "\n        设置节点供应量\n        :param nodes: 节点编号列表\n        :param supplies: 供应量列表\n        ",
        notes.none);
    made["supply"] = flow::class_method(
        cls(), "supply", {{"node", none, integer}},
        [](h self, args a) {
            nb::object e = engine(self);
            return call_on(e, ZARN_STR("supply"), {flow::existing_node_arg(e, a[0])});
        },
        "\n        获取节点的供应量\n        :param node: 节点编号\n        :return: 供应量\n        ", integer);
    // The lambda holds its own reference to the enumeration, so the method works even if the
    // module's name for it is rebound.
    made["optimize"] = flow::class_method(
        cls(), "optimize", {}, [status_enum](h self, args) { return solve(self, status_enum, ZARN_STR("solve")); },
        "\n        最低费用流优化\n        :return: 最低费用流\n        ", status_enum);
    made["optimal_cost"] = flow::guarded_method(cls(), "optimal_cost", "optimal_cost", nullptr, integer);
    // The Python name and the engine's name differ in spelling here. Callers use the first, which
    // must also match the entry in the order list below.
    made["maximun_flow"] = flow::guarded_method(cls(), "maximun_flow", "maximum_flow", nullptr, integer);
    made["solve_max_flow_with_min_cost"] = flow::class_method(
        cls(), "solve_max_flow_with_min_cost", {},
        [status_enum](h self, args) { return solve(self, status_enum, ZARN_STR("solve_max_flow_with_min_cost")); });
    flow::define_in_order(ns, made,
                          {"__init__", "add_arc_with_capacity_and_unit_cost", "add_arcs_with_capacity_and_unit_cost",
                           "set_node_supply", "set_nodes_supplies", "num_nodes", "num_arcs", "tail", "head",
                           "capacity", "unit_cost", "supply", "optimize", "optimal_cost", "maximun_flow", "flow",
                           "flows", "solve_max_flow_with_min_cost"});
    return make_class("SimpleMinCostFlow", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(flow_mincost) {
    flow::bind_common_globals(g);
    nb::handle engine_module = import_module("ortools.graph.python.min_cost_flow");
    g["_or_min_cost_flow"] = engine_module;
    // Stored without a reference of its own; the engine module keeps the type alive. It is set
    // before the class exists, so no method can run without it.
    cls().engine_type = (PyTypeObject *)engine_module.attr("SimpleMinCostFlow").ptr();
    nb::object status_enum = make_status_enum();
    g["MinCostStatus"] = status_enum;
    g["SimpleMinCostFlow"] = make_class_object(engine_module, status_enum, flow::annotations(g));
}

}  // namespace zarn
