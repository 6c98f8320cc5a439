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
    PyObject *state_field;      // the class-private field of the state below
    const char *guard_message;  // raised as AssertionError before the first solve
    const char *module;         // e.g. "zarn.flow.maxflow"
    const char *name;           // the class's name
    PyTypeObject *engine_type = nullptr;  // the engine's class (set when the module is filled)
};

// What an instance knows of its engine's last solve. The engine holds a flow for the arcs it had
// then, and only after some statuses; reading another arc reads past its memory.
struct GraphState {
    nb::object engine;      // the engine that solved (flows of any other engine are not read)
    int64_t flow_arcs = 0;  // how many leading arcs have a flow in that engine
};

// A node id the engines allocate memory for: a graph numbers its nodes from 0 up to the largest id
// it was given, and keeps memory for each. Ids beyond twice the arcs plus this many are refused
// (such a graph is almost all isolated nodes; the engine would allocate gigabytes for them).
inline constexpr int64_t kSpareNodes = int64_t(1) << 24;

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

// The engine in the instance's field (TypeError for anything else) and the instance's state.
nb::object engine_of(nb::handle self, const GraphClass &cls);
GraphState &state_of(nb::handle self, const GraphClass &cls, nb::object &keep);

// The node ids a graph of `arcs` arcs can be given lie below this (see kSpareNodes).
int64_t node_limit(int64_t arcs);

// ValueError unless the node id `node` (named `what`) leaves the graph of `arcs` arcs within the
// node count it can be given (see kSpareNodes).
void require_node_room(int64_t node, int64_t arcs, const char *what);

// Raises AssertionError with the class's message unless a solve has run (`_is_optimize`).
void require_solved(nb::handle self, const GraphClass &cls);

// Marks the instance solved, with `flow_arcs` arcs whose flows the engine holds.
void set_solved(nb::handle self, const GraphClass &cls, nb::handle engine, int64_t flow_arcs);
void set_flow_arcs(nb::handle self, const GraphClass &cls, nb::handle engine, int64_t flow_arcs);

int64_t engine_num_arcs(nb::handle engine);

// An arc index of the engine's graph (0 .. num_arcs-1), else IndexError.
nb::object arc_arg(nb::handle engine, nb::handle arc);
// A node index as the engines store it (0 .. kMaxNode), else ValueError.
nb::object node_arg(nb::handle node, const char *what);
// The tail and head of a new arc of a graph that has `arcs` arcs (node_arg, then room for them).
std::pair<nb::object, nb::object> new_arc_nodes(nb::handle tail, nb::handle head, int64_t arcs);
// A node the graph already has (0 .. num_nodes-1), else IndexError.
nb::object existing_node_arg(nb::handle engine, nb::handle node);
// A 64-bit integer (capacity, cost, supply); integral floats are taken.
nb::object int64_arg(nb::handle value, const char *what);

// A capacity: a 64-bit integer that is not negative (ValueError otherwise).
nb::object capacity_arg(nb::handle value, const char *what);

// Checks the arrays of a bulk arc addition (or of supplies, `new_arcs` 0) to a graph of `arcs`
// arcs: equal lengths, nodes in range, integral 64-bit values, of which the first `non_negative`
// must not be negative. Returns the arguments the engine gets, in the given order.
std::vector<nb::object> arc_arrays(int64_t arcs, bool adds_arcs,std::initializer_list<std::pair<nb::handle, const char *>> node_arrays,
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
