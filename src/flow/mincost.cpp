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

constexpr const char *kModule = "zarn.flow.mincost";
constexpr long kOptimal = 1;

const GraphClass &cls() {
    static const GraphClass c{intern("_SimpleMinCostFlow__mincost_flow"), intern("_SimpleMinCostFlow__flow_arcs"),
                              "请先求解"};
    return c;
}

nb::object engine(h self) { return flow::engine_of(self, cls()); }

nb::object make_status_enum() {
    // Status 4: supplies and demands do not balance. UNBOUNDED is kept as another name of it.
    return make_enum("MinCostStatus",
                     {{"NOT_SOLVED", 0}, {"OPTIMAL", 1}, {"FEASIBLE", 2}, {"INFEASIBLE", 3}, {"UNBALANCED", 4},
                      {"UNBOUNDED", 4}, {"BAD_RESULT", 5}, {"BAD_COST_RANGE", 6}, {"BAD_CAPACITY_RANGE", 7}},
                     kModule);
}

// One of the two solves: the flag opens first, the engine forgets its flows as the solve starts.
nb::object solve(h self, nb::handle status_enum, PyObject *engine_method) {
    setattr_fast(self, ZARN_STR("_is_optimize"), nb::bool_(true));
    flow::set_flow_arcs(self, cls(), 0);
    nb::object e = engine(self);
    int64_t arcs = flow::engine_num_arcs(e);
    nb::object status = call_on(e, engine_method, {});
    nb::object member = flow::status_member(status_enum, status);
    if (eq(getattr_fast(status, ZARN_STR("value")), nb::int_(kOptimal))) flow::set_flow_arcs(self, cls(), arcs);
    return member;
}

nb::object make_class_object(nb::handle engine_module, nb::object status_enum) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    flow::unpack_members(ns, status_enum,
                         {"NOT_SOLVED", "OPTIMAL", "FEASIBLE", "INFEASIBLE", "UNBALANCED", "BAD_RESULT",
                          "BAD_COST_RANGE", "BAD_CAPACITY_RANGE"});
    ns["UNBOUNDED"] = ns["UNBALANCED"];

    flow::add_graph_methods(ns, cls(), nb::borrow(engine_module.attr("SimpleMinCostFlow")),
                            {"tail", "head", "capacity", "unit_cost"}, false);
    ns["add_arc_with_capacity_and_unit_cost"] = method(
        "add_arc_with_capacity_and_unit_cost",
        [](h self, h tail, h head, h capacity, h unit_cost) {
            nb::object t = flow::node_arg(tail, "tail"), hd = flow::node_arg(head, "head");
            nb::object c = flow::int64_arg(capacity, "capacity"), u = flow::int64_arg(unit_cost, "unit_cost");
            return call_on(engine(self), ZARN_STR("add_arc_with_capacity_and_unit_cost"), {t, hd, c, u});
        },
        "tail"_a, "head"_a, "capacity"_a, "unit_cost"_a,
        "\n        添加弧\n        :param tail: 起点\n        :param head: 终点\n        :param capacity: 容量\n"
        "        :param unit_cost: 单位费用\n        :return: 弧的编号\n        ");
    ns["add_arcs_with_capacity_and_unit_cost"] = method(
        "add_arcs_with_capacity_and_unit_cost",
        [](h self, h tails, h heads, h capacities, h unit_costs) {
            auto a = flow::arc_arrays({{tails, "tails"}, {heads, "heads"}},
                                      {{capacities, "capacities"}, {unit_costs, "unit_costs"}});
            return call_on(engine(self), ZARN_STR("add_arcs_with_capacity_and_unit_cost"), {a[0], a[1], a[2], a[3]});
        },
        "tails"_a, "heads"_a, "capacities"_a, "unit_costs"_a,
        "\n        添加弧\n        :param tails: 起点列表\n        :param heads: 终点列表\n"
        "        :param capacities: 容量列表\n        :param unit_costs: 费用列表\n        :return: 弧的编号列表\n        ");
    ns["set_node_supply"] = method(
        "set_node_supply",
        [](h self, h node, h supply) {
            nb::object n = flow::node_arg(node, "node"), s = flow::int64_arg(supply, "supply");
            call_on(engine(self), ZARN_STR("set_node_supply"), {n, s});
        },
        "node"_a, "supply"_a, "\n        设置节点供应量\n        :param node: 节点编号\n        :param supply: 供应量\n        ");
    ns["set_nodes_supplies"] = method(
        "set_nodes_supplies",
        [](h self, h nodes, h supplies) {
            auto a = flow::arc_arrays({{nodes, "nodes"}}, {{supplies, "supplies"}});
            call_on(engine(self), ZARN_STR("set_nodes_supplies"), {a[0], a[1]});
        },
        "nodes"_a, "supplies"_a,
        "\n        设置节点供应量\n        :param nodes: 节点编号列表\n        :param supplies: 供应量列表\n        ");
    ns["supply"] = method(
        "supply",
        [](h self, h node) {
            nb::object e = engine(self);
            return call_on(e, ZARN_STR("supply"), {flow::existing_node_arg(e, node)});
        },
        "node"_a, "\n        获取节点的供应量\n        :param node: 节点编号\n        :return: 供应量\n        ");
    ns["optimize"] = method(
        "optimize", [status_enum](h self) { return solve(self, status_enum, ZARN_STR("solve")); },
        "\n        最低费用流优化\n        :return: 最低费用流\n        ");
    ns["optimal_cost"] = flow::guarded_method(cls(), "optimal_cost", "optimal_cost");
    ns["maximun_flow"] = flow::guarded_method(cls(), "maximun_flow", "maximum_flow");
    ns["solve_max_flow_with_min_cost"] = method("solve_max_flow_with_min_cost", [status_enum](h self) {
        return solve(self, status_enum, ZARN_STR("solve_max_flow_with_min_cost"));
    });
    return make_class("SimpleMinCostFlow", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(flow_mincost) {
    flow::bind_common_globals(g);
    nb::handle engine_module = import_module("ortools.graph.python.min_cost_flow");
    g["_or_min_cost_flow"] = engine_module;
    nb::object status_enum = make_status_enum();
    g["MinCostStatus"] = status_enum;
    g["SimpleMinCostFlow"] = make_class_object(engine_module, status_enum);
}

}  // namespace zarn
