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

// Fills a Python module with a status enumeration and a solver class whose methods are C++ lambdas
// around an engine object stored on each instance. Arguments are converted by the flow helpers,
// then passed to the engine by method name. optimize records on the instance how many arcs its
// solve covered, and the guarded result methods belong after it. One GraphClass record from cls()
// is shared by all the methods, and its engine type is set before the class is built.
constexpr const char *kModule = "zarn.flow.maxflow";

// The record is built on the first call, so intern runs with the interpreter up and not during
// static initialisation. The two field names are spelled as Python mangles __max_flow and __state
// inside class SimpleMaxFlow. It returns a mutable reference because the module fill writes
// engine_type into it.
GraphClass &cls() {
    static GraphClass c{intern("_SimpleMaxFlow__max_flow"), intern("_SimpleMaxFlow__state"), "请先求解最大流",
                        kModule, "SimpleMaxFlow"};
    return c;
}

nb::object engine(h self) { return flow::engine_of(self, cls()); }

nb::object make_status_enum() {
    return make_enum("MaxFlowStatus", {{"OPTIMAL", 0}, {"POSSIBLE_OVERFLOW", 1}, {"BAD_INPUT", 2}, {"BAD_RESULT", 3}},
                     kModule);
}

nb::object make_class_object(nb::handle engine_module, nb::object status_enum, const flow::Annotations &notes) {
    using args = const h *;
    const nb::object &integer = notes.integer, &array = notes.array;
    // A null object, which is not the same as nb::none(): None would be a usable default value.
    nb::object none;  // a required parameter
    nb::dict ns, made;
    ns["__doc__"] = nb::str("最大流");
    flow::unpack_members(ns, status_enum, {"OPTIMAL", "POSSIBLE_OVERFLOW", "BAD_INPUT", "BAD_RESULT"});

    // Supplies the entries that this function does not assign itself but names in the final order,
    // such as __init__, num_arcs, tail and flow.
    flow::add_graph_methods(made, cls(), nb::borrow(engine_module.attr("SimpleMaxFlow")),
                            {"tail", "head", "capacity"}, true, false, notes);
    made["add_arcs_with_capacity"] = flow::class_method(
        cls(), "add_arcs_with_capacity",
        {{"tails", none, array}, {"heads", none, array}, {"capacities", none, array}},
        [](h self, args a) {
            nb::object e = engine(self);
            // The result holds the node columns first and the amounts after them, so v[2] is the
            // capacities.
            auto v = flow::arc_arrays(flow::engine_num_arcs(e), true, {{a[0], "tails"}, {a[1], "heads"}},
                                      {{a[2], "capacities"}}, 1);
            return call_on(e, ZARN_STR("add_arcs_with_capacity"), {v[0], v[1], v[2]});
        },
        "\n        批量添加弧\n        :param tails: 起点列表\n        :param heads: 终点列表\n"
        "        :param capacities: 容量列表\n        :return: 弧的编号列表\n        ",
        notes.ndarray);
    made["add_arc_with_capacity"] = flow::class_method(
        cls(), "add_arc_with_capacity", {{"tail", none, integer}, {"head", none, integer}, {"capacity", none, integer}},
        [](h self, args a) {
            nb::object e = engine(self);
            // The head is called hd because h is already the alias of nb::handle.
            auto [t, hd] = flow::new_arc_nodes(a[0], a[1], flow::engine_num_arcs(e));
            nb::object c = flow::capacity_arg(a[2], "capacity");
            return call_on(e, ZARN_STR("add_arc_with_capacity"), {t, hd, c});
        },
        "\n        添加弧\n        :param tail: 起点\n        :param head: 终点\n        :param capacity: 容量\n"
        "        :return: 弧的编号\n        ",
        integer);
    made["optimize"] = flow::class_method(
        cls(), "optimize", {{"source", none, integer}, {"sink", none, integer}},
        [status_enum](h self, args a) {
            // Terminals are nodes of the graph: the engine answers OPTIMAL with a flow of 0 and
            // empty cut sides for one it does not have.
            nb::object e = engine(self);
            // Both terminals are resolved before the solve, so an exception here leaves the
            // recorded state of an earlier solve as it was.
            nb::object s = flow::existing_node_arg(e, a[0]), t = flow::existing_node_arg(e, a[1]);
            // Counted before the solve: with 5 arcs now, 5 is recorded, and an arc added later
            // gets index 5, outside that count.
            int64_t arcs = flow::engine_num_arcs(e);
            nb::object status = call_on(e, ZARN_STR("solve"), {s, t});
            // The engine keeps a flow for every arc it held, whatever the status.
            flow::set_solved(self, cls(), e, arcs);
            // Converted after set_solved, so the solve stays recorded even if the conversion
            // raises.
            return flow::status_member(status_enum, status);
        },
        "\n        求解最大流\n        :param source: 源点\n        :param sink: 汇点\n        :return: 求解状态\n        ",
        status_enum);
    // The first name is the Python method, the second the engine method it calls; here they are
    // the same.
    made["get_source_side_min_cut"] = flow::guarded_method(
        cls(), "get_source_side_min_cut", "get_source_side_min_cut",
        "\n        求解成功后才可以使用\n        获取最小割中源点一侧的节点\n        :return: 节点列表\n        ",
        notes.ndarray);
    made["get_sink_side_min_cut"] = flow::guarded_method(
        cls(), "get_sink_side_min_cut", "get_sink_side_min_cut",
        "\n        求解成功后才可以使用\n        获取最小割中汇点一侧的节点\n        :return: 节点列表\n        ",
        notes.ndarray);
    made["optimal_flow"] = flow::guarded_method(cls(), "optimal_flow", "optimal_flow",
                                                "\n        获取最大流量\n        :return: 最大流量\n        ", integer);
    nb::object triple = subscript(py_attr("typing", "Tuple"), nb::make_tuple(integer, integer, integer));
    // Walks the arcs in index order through the object's own Python methods, not the engine, so
    // subclass overrides and the checks in flow apply. With no arcs the loop never calls flow and
    // the list is empty.
    made["get_solution"] = flow::class_method(
        cls(), "get_solution", {},
        [](h self, args) {
            nb::list out;
            Py_ssize_t n = PyNumber_AsSsize_t(call_on(self, ZARN_STR("num_arcs"), {}).ptr(), PyExc_OverflowError);
            // -1 is also a legal conversion result, so only a pending Python error marks failure.
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) {
                check_signals((size_t)i, 4096);
                nb::int_ arc(i);
                nb::object t = call_on(self, ZARN_STR("tail"), {arc});
                nb::object hd = call_on(self, ZARN_STR("head"), {arc});
                nb::object f = call_on(self, ZARN_STR("flow"), {arc});
                // Flows of 3, 0 and 2 on arcs 0 to 2 give two tuples, for arcs 0 and 2.
                if (gt(f, nb::int_(0))) out.append(nb::make_tuple(t, hd, f));
            }
            return nb::object(out);
        },
        nullptr, subscript(py_attr("typing", "List"), triple));
    flow::define_in_order(ns, made,
                          {"__init__", "add_arcs_with_capacity", "add_arc_with_capacity", "optimize", "num_nodes",
                           "num_arcs", "tail", "head", "capacity", "flow", "flows", "get_source_side_min_cut",
                           "get_sink_side_min_cut", "optimal_flow", "get_solution"});
    return make_class("SimpleMaxFlow", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(flow_maxflow) {
    flow::bind_common_globals(g);
    g["Tuple"] = py_attr("typing", "Tuple");
    nb::handle engine_module = import_module("ortools.graph.python.max_flow");
    g["_or_max_flow"] = engine_module;
    // A borrowed pointer: no reference is kept here, and the engine module's own attribute keeps
    // the type alive.
    cls().engine_type = (PyTypeObject *)engine_module.attr("SimpleMaxFlow").ptr();
    nb::object status_enum = make_status_enum();
    g["MaxFlowStatus"] = status_enum;
    // Comes last because the class needs the engine type, the enumeration its optimize captures,
    // and annotations taken from the filled g.
    g["SimpleMaxFlow"] = make_class_object(engine_module, status_enum, flow::annotations(g));
}

}  // namespace zarn
