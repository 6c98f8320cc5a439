// zarn.flow.maxflow: SimpleMaxFlow over OR-Tools' max-flow engine, with its status enumeration.
//
// The engine keeps the graph; the class adds the status enumeration, the solve-first guard and
// get_solution. Every index and number is checked before the engine sees it: the engine reads
// and writes out of bounds on a bad arc or node.
#include "flow/graph.hpp"

namespace zarn {

namespace {

using flow::GraphClass;
using h = nb::handle;

constexpr const char *kModule = "zarn.flow.maxflow";

const GraphClass &cls() {
    static const GraphClass c{intern("_SimpleMaxFlow__max_flow"), intern("_SimpleMaxFlow__flow_arcs"),
                              "请先求解最大流"};
    return c;
}

nb::object engine(h self) { return flow::engine_of(self, cls()); }

nb::object make_status_enum() {
    return make_enum("MaxFlowStatus", {{"OPTIMAL", 0}, {"POSSIBLE_OVERFLOW", 1}, {"BAD_INPUT", 2}, {"BAD_RESULT", 3}},
                     kModule);
}

nb::object make_class_object(nb::handle engine_module, nb::object status_enum) {
    nb::dict ns;
    ns["__doc__"] = nb::str("最大流");
    flow::unpack_members(ns, status_enum, {"OPTIMAL", "POSSIBLE_OVERFLOW", "BAD_INPUT", "BAD_RESULT"});

    flow::add_graph_methods(ns, cls(), nb::borrow(engine_module.attr("SimpleMaxFlow")), {"tail", "head", "capacity"},
                            true);
    ns["add_arcs_with_capacity"] = method(
        "add_arcs_with_capacity",
        [](h self, h tails, h heads, h capacities) {
            auto args = flow::arc_arrays({{tails, "tails"}, {heads, "heads"}}, {{capacities, "capacities"}});
            return call_on(engine(self), ZARN_STR("add_arcs_with_capacity"), {args[0], args[1], args[2]});
        },
        "tails"_a, "heads"_a, "capacities"_a,
        "\n        批量添加弧\n        :param tails: 起点列表\n        :param heads: 终点列表\n"
        "        :param capacities: 容量列表\n        :return: 弧的编号列表\n        ");
    ns["add_arc_with_capacity"] = method(
        "add_arc_with_capacity",
        [](h self, h tail, h head, h capacity) {
            nb::object t = flow::node_arg(tail, "tail"), hd = flow::node_arg(head, "head");
            nb::object c = flow::int64_arg(capacity, "capacity");
            return call_on(engine(self), ZARN_STR("add_arc_with_capacity"), {t, hd, c});
        },
        "tail"_a, "head"_a, "capacity"_a,
        "\n        添加弧\n        :param tail: 起点\n        :param head: 终点\n        :param capacity: 容量\n"
        "        :return: 弧的编号\n        ");
    ns["optimize"] = method(
        "optimize",
        [status_enum](h self, h source, h sink) {
            nb::object s = flow::terminal_arg(source, "source"), t = flow::terminal_arg(sink, "sink");
            nb::object e = engine(self);
            int64_t arcs = flow::engine_num_arcs(e);
            nb::object status = call_on(e, ZARN_STR("solve"), {s, t});
            // The engine keeps a flow for every arc it held, whatever the status.
            flow::set_solved(self, cls(), arcs);
            return flow::status_member(status_enum, status);
        },
        "source"_a, "sink"_a,
        "\n        求解最大流\n        :param source: 源点\n        :param sink: 汇点\n        :return: 求解状态\n        ");
    ns["get_source_side_min_cut"] = flow::guarded_method(
        cls(), "get_source_side_min_cut", "get_source_side_min_cut",
        "\n        求解成功后才可以使用\n        获取最小割中源点一侧的节点\n        :return: 节点列表\n        ");
    ns["get_sink_side_min_cut"] = flow::guarded_method(
        cls(), "get_sink_side_min_cut", "get_sink_side_min_cut",
        "\n        求解成功后才可以使用\n        获取最小割中汇点一侧的节点\n        :return: 节点列表\n        ");
    ns["optimal_flow"] = flow::guarded_method(cls(), "optimal_flow", "optimal_flow",
                                              "\n        获取最大流量\n        :return: 最大流量\n        ");
    ns["get_solution"] = method("get_solution", [](h self) {
        nb::list out;
        Py_ssize_t n = PyNumber_AsSsize_t(call_on(self, ZARN_STR("num_arcs"), {}).ptr(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::int_ arc(i);
            nb::object t = call_on(self, ZARN_STR("tail"), {arc});
            nb::object hd = call_on(self, ZARN_STR("head"), {arc});
            nb::object f = call_on(self, ZARN_STR("flow"), {arc});
            if (gt(f, nb::int_(0))) out.append(nb::make_tuple(t, hd, f));
        }
        return out;
    });
    return make_class("SimpleMaxFlow", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(flow_maxflow) {
    flow::bind_common_globals(g);
    g["Tuple"] = py_attr("typing", "Tuple");
    nb::handle engine_module = import_module("ortools.graph.python.max_flow");
    g["_or_max_flow"] = engine_module;
    nb::object status_enum = make_status_enum();
    g["MaxFlowStatus"] = status_enum;
    g["SimpleMaxFlow"] = make_class_object(engine_module, status_enum);
}

}  // namespace zarn
