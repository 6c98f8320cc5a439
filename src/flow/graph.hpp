// What the max-flow and min-cost-flow classes share: the engine field, the solve-first guard,
// index checks of nodes and arcs, flow reads that never reach past what the engine holds, and
// the status enumerations with their members as class attributes.
#pragma once

#include "flow/int_arrays.hpp"

#include <initializer_list>

namespace zarn::flow {

// One flow class: where its engine and its bookkeeping live on the instance.
struct GraphClass {
    PyObject *engine_field;     // the class-private engine field, e.g. `_SimpleMaxFlow__max_flow`
    PyObject *flow_arcs_field;  // how many leading arcs have a flow in the engine's last solve
    const char *guard_message;  // raised as AssertionError before the first solve
    const char *module;         // e.g. "zarn.flow.maxflow"
    const char *name;           // the class's name
};

// The annotations the flow methods carry.
struct Annotations {
    nb::object integer;  // int
    nb::object array;    // Union[List[int], NDArray[_np.int32]]
    nb::object ndarray;  // NDArray[_np.int32]
    nb::object none;     // None
};
Annotations annotations(nb::dict module_globals);

// A method of the class: parameters matched by position or keyword, its docstring exactly `doc`
// (None when null), its result annotated `returns` (unannotated when null).
template <typename Body>
nb::object class_method(const GraphClass &cls, const char *name, std::initializer_list<FastParam> params, Body &&body,
                        const char *doc = nullptr, nb::handle returns = nb::handle()) {
    std::string qualname = std::string(cls.name) + "." + name;
    return fast_method(name, params, std::forward<Body>(body), cls.module, qualname.c_str(), doc, returns);
}

// Moves the methods of `made` into the class body `ns` in the order of `names`.
void define_in_order(nb::dict ns, nb::dict made, std::initializer_list<const char *> names);

nb::object engine_of(nb::handle self, const GraphClass &cls);

// Raises AssertionError with the class's message unless a solve has run (`_is_optimize`).
void require_solved(nb::handle self, const GraphClass &cls);

// Marks the instance solved, with `flow_arcs` arcs whose flows the engine holds.
void set_solved(nb::handle self, const GraphClass &cls, int64_t flow_arcs);
void set_flow_arcs(nb::handle self, const GraphClass &cls, int64_t flow_arcs);

int64_t engine_num_arcs(nb::handle engine);

// An arc index of the engine's graph (0 .. num_arcs-1), else IndexError.
nb::object arc_arg(nb::handle engine, nb::handle arc);
// A node index as the engines store it (0 .. kMaxNode), else ValueError.
nb::object node_arg(nb::handle node, const char *what);
// A node the graph already has (0 .. num_nodes-1), else IndexError.
nb::object existing_node_arg(nb::handle engine, nb::handle node);
// A 64-bit integer (capacity, cost, supply); integral floats are taken.
nb::object int64_arg(nb::handle value, const char *what);
// A terminal of a solve: a 32-bit integer; the engine itself judges negative ones.
nb::object terminal_arg(nb::handle node, const char *what);

// A capacity: a 64-bit integer that is not negative (ValueError otherwise).
nb::object capacity_arg(nb::handle value, const char *what);

// Checks the arrays of a bulk arc addition: equal lengths, nodes in range, integral 64-bit
// values, of which the first `non_negative` must not be negative. Returns the arguments the
// engine gets, in the given order.
std::vector<nb::object> arc_arrays(std::initializer_list<std::pair<nb::handle, const char *>> node_arrays,
                                   std::initializer_list<std::pair<nb::handle, const char *>> value_arrays,
                                   size_t non_negative = 0);

// Adds to `made`: `__init__` (a new engine of `engine_class`, not solved), `num_nodes`,
// `num_arcs` (their results annotated int when `counts_annotated`), the arc readers named in
// `arc_readers` (each forwarding to the engine method of the same name after the arc check) and
// the guarded `flow` and `flows`. Arcs the last solve did not cover (added after it, or after a
// solve that kept no flows) carry no flow: 0.
void add_graph_methods(nb::dict made, const GraphClass &cls, nb::object engine_class,
                       std::initializer_list<const char *> arc_readers, bool flow_docs, bool counts_annotated,
                       const Annotations &notes);

// A method that checks the solve-first guard, then returns the engine's `engine_method()`.
nb::object guarded_method(const GraphClass &cls, const char *name, const char *engine_method,
                          const char *doc = nullptr, nb::handle returns = nb::handle());

// The enumeration member whose value is the engine status's integer `value`.
nb::object status_member(nb::handle enumeration, nb::handle engine_status);

// Sets each name of `names` in the class body to the enumeration's member of that position,
// unpacking it in definition order (the enumeration must have exactly that many members).
void unpack_members(nb::dict ns, nb::handle enumeration, std::initializer_list<const char *> names);

// The module globals both flow modules bind: Enum, List, Union, _np, NDArray.
void bind_common_globals(nb::dict g);

}  // namespace zarn::flow
