/*
 * Builds the Python methods that the flow classes share, each forwarding to an engine object
 * stored on the instance. Arguments are validated and turned into plain Python ints or
 * engine-typed arrays before the engine sees them. A solve records the engine and its number of
 * covered arcs in a capsule on the instance; flow reads first check the solved flag, then use that
 * record to answer 0 for arcs the solve did not cover. The class-building helpers at the end need
 * the common globals bound before annotations are made from them.
 */
#include "flow/graph.hpp"

#include <cstring>
#include <limits>
#include <string_view>

namespace zarn::flow {

namespace {

// -1 is both a legal value and the error result of PyLong_AsLongLong, so only a pending Python
// exception tells them apart.
int64_t as_int64(nb::handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object py_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }


}  // namespace

nb::object engine_of(nb::handle self, const GraphClass &cls) {
    return typed_field(self, cls.engine_field, cls.engine_type);
}

namespace {
constexpr const char *kStateName = "zarn.flow.GraphState";
}

// The reference points into memory that the capsule's destructor deletes, so a caller must hold
// `keep` for as long as it uses the reference.
GraphState &state_of(nb::handle self, const GraphClass &cls, nb::object &keep) {
    return *static_cast<GraphState *>(capsule_field(self, cls.state_field, kStateName, &keep));
}

// An arc touches at most two nodes, hence twice the arcs, plus the spare 2^24. For 3 arcs the
// limit is 6 + 16777216 = 16777222, and the largest id accepted is 16777221.
int64_t node_limit(int64_t arcs) { return 2 * arcs + kSpareNodes; }

void require_node_room(int64_t node, int64_t arcs, const char *what) {
    int64_t limit = node_limit(arcs);
    if (node >= limit)
        raise(PyExc_ValueError, std::string(what) + " = " + std::to_string(node) + " is far beyond the arcs: a graph of " +
                                    std::to_string(arcs) + " arc" + (arcs == 1 ? "" : "s") +
                                    " takes node ids below " + std::to_string(limit) +
                                    " (the engine keeps memory for every node up to the largest id): number the "
                                    "nodes from 0 without large gaps");
}

void require_solved(nb::handle self, const GraphClass &cls) {
    if (!truthy(getattr_fast(self, ZARN_STR("_is_optimize")))) raise(PyExc_AssertionError, cls.guard_message);
}

// Leaves the solved flag alone. The state holds its own reference to the engine, so the identity
// test in flow_arcs cannot match a new engine that reuses a freed one's address.
void set_flow_arcs(nb::handle self, const GraphClass &cls, nb::handle engine, int64_t flow_arcs) {
    nb::object keep;
    GraphState &st = state_of(self, cls, keep);
    st.engine = nb::borrow(engine);
    st.flow_arcs = flow_arcs;
}

void set_solved(nb::handle self, const GraphClass &cls, nb::handle engine, int64_t flow_arcs) {
    setattr_fast(self, ZARN_STR("_is_optimize"), nb::bool_(true));
    set_flow_arcs(self, cls, engine, flow_arcs);
}

int64_t engine_num_arcs(nb::handle engine) { return as_int64(call_on(engine, ZARN_STR("num_arcs"), {})); }

namespace {

// An index below the engine's count `count_method` of `noun`s, else IndexError.
nb::object existing(nb::handle engine, nb::handle value, const char *noun, PyObject *count_method) {
    int64_t v = read_int(value, noun, Floats::Integral);
    int64_t n = as_int64(call_on(engine, count_method, {}));
    // Negative indices are refused, not counted from the end as in Python lists. With a count of 0
    // every index fails.
    if (v < 0 || v >= n)
        raise(PyExc_IndexError, std::string(noun) + " " + std::to_string(v) + " does not exist: the graph has " +
                                    std::to_string(n) + " " + noun + (n == 1 ? "" : "s"));
    // The engine gets a new int made from the checked value, not the caller's object, so an
    // integral float such as 2.0 arrives as 2.
    return py_int(v);
}

}  // namespace

nb::object arc_arg(nb::handle engine, nb::handle arc) { return existing(engine, arc, "arc", ZARN_STR("num_arcs")); }

nb::object existing_node_arg(nb::handle engine, nb::handle node) {
    return existing(engine, node, "node", ZARN_STR("num_nodes"));
}

nb::object node_arg(nb::handle node, const char *what) {
    int64_t v = read_int(node, what, Floats::Integral);
    if (v < 0 || v > kMaxNode)
        raise(PyExc_ValueError, std::string(what) + " = " + std::to_string(v) +
                                    " is not a valid node: nodes are numbered 0.." + std::to_string(kMaxNode));
    return py_int(v);
}

std::pair<nb::object, nb::object> new_arc_nodes(nb::handle tail, nb::handle head, int64_t arcs) {
    nb::object t = node_arg(tail, "tail"), h = node_arg(head, "head");
    // The arc about to be added counts towards the room. The first arc of an empty graph may
    // therefore use ids below 2 * 1 + 16777216 = 16777218.
    require_node_room(as_int64(t), arcs + 1, "tail");
    require_node_room(as_int64(h), arcs + 1, "head");
    return {t, h};
}

nb::object int64_arg(nb::handle value, const char *what) { return py_int(read_int(value, what, Floats::Integral)); }

nb::object capacity_arg(nb::handle value, const char *what) {
    int64_t v = read_int(value, what, Floats::Integral);
    if (v < 0) raise(PyExc_ValueError, std::string(what) + " = " + std::to_string(v) + " is negative");
    return py_int(v);
}

// Works in two passes: each array is read and checked in argument order, then arrays still
// borrowed from the caller are copied and rechecked if reading a later argument may have changed
// them. Node arrays must be the first group, because positions in `read` decide which checks
// apply.
std::vector<nb::object> arc_arrays(int64_t arcs, bool adds_arcs,
                                   std::initializer_list<std::pair<nb::handle, const char *>> node_arrays,
                                   std::initializer_list<std::pair<nb::handle, const char *>> value_arrays,
                                   size_t non_negative) {
    std::vector<EngineArray> read;
    read.reserve(node_arrays.size() + value_arrays.size());
    const size_t nodes = node_arrays.size();
    auto check = [&](size_t i) {
        EngineArray &a = read[i];
        if (i < nodes) {
            a.require_range("node", 0, kMaxNode);
            // Each entry of a bulk addition is one new arc: 10 existing arcs and 5 entries give a
            // count of 15 and a limit of 30 + 16777216. When no arcs are added, the existing count
            // stands alone.
            int64_t count = arcs + (adds_arcs ? a.size() : 0);
            // The limit is tested here first so that max_name(), which may have to search the
            // array for the position, runs only when an error is certain. An empty array has no
            // largest value and is skipped.
            if (a.size() && a.max() >= node_limit(count)) require_node_room(a.max(), count, a.max_name().c_str());
        } else if (i - nodes < non_negative) {
            a.require_non_negative();
        }
    };
    size_t i = 0;
    for (auto list : {node_arrays, value_arrays}) {
        for (auto [arr, what] : list) {
            bool is_node = i < nodes;
            // Need tells EngineArray which statistic to gather in its single pass, and it must
            // match what `check` asks for. With 2 node arrays and `non_negative` 1, indexes 0 and
            // 1 get Range, index 2 gets Sign and the rest Nothing.
            read.emplace_back(arr, what, is_node ? Dtype::Int32 : Dtype::Int64,
                              is_node ? Need::Range : i - nodes < non_negative ? Need::Sign : Need::Nothing);
            EngineArray &a = read.back();
            // Lengths are compared with the first array before the values are checked, so a length
            // mismatch is reported ahead of a bad value in the same array.
            if (i && a.size() != read[0].size())
                raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(a.size()) + " entries but " +
                                            read[0].what() + " has " + std::to_string(read[0].size()) +
                                            ": they must have the same length");
            check(i++);
        }
    }
    // Code of the caller's that ran while a later argument was read may have changed an array the
    // engine would read in place: such arrays are copied as they are now and checked again.
    bool later_ran_code = false;
    // Going backwards, the flag says whether any argument after j ran code. If only the last of
    // three did, the first two are copied where borrowed; if only the first did, nothing is
    // copied, since the others were read after it.
    for (size_t j = read.size(); j-- > 0;) {
        if (later_ran_code && read[j].borrowed()) {
            read[j].take_copy();
            check(j);
        }
        later_ran_code = later_ran_code || read[j].ran_code();
    }
    std::vector<nb::object> out;
    for (auto &a : read) out.push_back(a.arg());
    return out;
}

namespace {

// How many leading arcs of `engine` have a flow.
int64_t flow_arcs(nb::handle self, const GraphClass &cls, nb::handle engine) {
    nb::object keep;
    const GraphState &st = state_of(self, cls, keep);
    // Before the first solve the recorded engine is null, and after the engine field is replaced
    // it is a different object; both give 0, so no arc counts as covered.
    return st.engine.is(engine) ? st.flow_arcs : 0;
}

nb::object read_flow(nb::handle self, const GraphClass &cls, nb::handle arc) {
    require_solved(self, cls);
    nb::object engine = engine_of(self, cls);
    nb::object a = arc_arg(engine, arc);
    // If the solve covered 4 arcs and a fifth was added later, flow(4) passes the index check but
    // is answered here without asking the engine.
    if (as_int64(a) >= flow_arcs(self, cls, engine)) return py_int(0);
    return call_on(engine, ZARN_STR("flow"), {a});
}

nb::object read_flows(nb::handle self, const GraphClass &cls, nb::handle arcs) {
    require_solved(self, cls);
    nb::object engine = engine_of(self, cls);
    EngineArray a(arcs, "arcs", Dtype::Int32, Need::Range);
    // The arc counts are taken after the array is read, because converting a sequence's items can
    // run caller code that adds arcs. With no arcs the upper bound is -1, so any entry raises
    // IndexError while an empty array passes.
    a.require_range("arc", 0, engine_num_arcs(engine) - 1, PyExc_IndexError);
    int64_t kept = flow_arcs(self, cls, engine);
    // The size test must come first, as max() means nothing for an empty array. With 4 covered
    // arcs, {0, 3} goes straight to the engine and {0, 4} takes the slower path below.
    if (a.size() == 0 || a.max() < kept) return call_on(engine, ZARN_STR("flows"), {a.arg()});
    // Some arcs have no flow in the engine (0 here).
    Py_ssize_t n = a.size();
    // With nothing covered, even arc 0 has no flow to stand in for the others, so the engine is
    // not called at all.
    if (kept == 0) {
        auto [zeros, data] = new_engine_array(n, Dtype::Int64);
        // numpy.empty leaves its memory uninitialised, so the zeros have to be written.
        std::memset(data, 0, (size_t)n * sizeof(int64_t));
        return zeros;
    }
    // The engine reads arc 0 in their place, and their entries are set to 0 afterwards.
    auto [safe, safe_data] = new_engine_array(n, Dtype::Int32);
    const int32_t *given = a.int32_data();
    auto *to_read = static_cast<int32_t *>(safe_data);
    // With `kept` 4, the arcs {2, 5, 0} are read as {2, 0, 0}. The second result is then arc 0's
    // flow, which the last loop overwrites with 0.
    for (Py_ssize_t i = 0; i < n; ++i) to_read[i] = given[i] < kept ? given[i] : 0;
    nb::object result = call_on(engine, ZARN_STR("flows"), {safe});
    Py_buffer view;
    if (PyObject_GetBuffer(result.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    bool int64 = view.itemsize == 8 && view.len == n * 8;
    auto *values = static_cast<int64_t *>(view.buf);
    // Released before the type check so that raising does not leave the view open. `values` is
    // still used below, while `result` keeps the array alive.
    PyBuffer_Release(&view);
    if (!int64) raise(PyExc_SystemError, "zarn: the engine's flows are not one 64-bit integer per arc");
    for (Py_ssize_t i = 0; i < n; ++i)
        if (given[i] >= kept) values[i] = 0;
    return result;
}

// Any name other than the first three gets the unit cost text, so a new kind of arc reader needs a
// branch of its own.
const char *arc_reader_doc(const char *name) {
    std::string_view n(name);
    if (n == "tail") return "\n        获取弧的起点\n        :param arc: 弧编号\n        :return: 起点编号\n        ";
    if (n == "head") return "\n        获取弧的终点\n        :param arc: 弧编号\n        :return: 终点编号\n        ";
    if (n == "capacity") return "\n        获取弧的容量\n        :param arc: 弧编号\n        :return: 容量\n        ";
    return "\n        获取弧的单位费用\n        :param arc: 弧编号\n        :return: 单位费用\n        ";
}

}  // namespace

void add_graph_methods(nb::dict made, const GraphClass &cls, nb::object engine_class,
                       std::initializer_list<const char *> arc_readers, bool flow_docs, bool counts_annotated,
                       const Annotations &notes) {
    using h = nb::handle;
    using args = const h *;
    // The method bodies keep this pointer, not a copy, so `cls` must outlive them; changes to its
    // fields after this call, such as `engine_type`, are seen by the methods.
    const GraphClass *c = &cls;
    made["__init__"] = class_method(
        cls, "__init__", {},
        [c, engine_class](h self, args) {
            setattr_fast(self, c->engine_field, engine_class());
            setattr_fast(self, ZARN_STR("_is_optimize"), nb::bool_(false));
            // The capsule owns the GraphState and deletes it when it is itself destroyed.
            // PyCapsule_GetPointer compares names, so creation, lookup and destructor must share
            // kStateName. Calling `__init__` again installs an empty state along with the new
            // engine.
            setattr_fast(self, c->state_field, checked(PyCapsule_New(new GraphState(), kStateName, [](PyObject *o) {
                             delete static_cast<GraphState *>(PyCapsule_GetPointer(o, kStateName));
                         })));
            return nb::none();
        },
        nullptr, notes.none);
    h count = counts_annotated ? h(notes.integer) : h();
    made["num_nodes"] = class_method(
        cls, "num_nodes", {}, [c](h self, args) { return call_on(engine_of(self, *c), ZARN_STR("num_nodes"), {}); },
        "\n        获取节点数量\n        :return: 节点数量\n        ", count);
    made["num_arcs"] = class_method(
        cls, "num_arcs", {}, [c](h self, args) { return call_on(engine_of(self, *c), ZARN_STR("num_arcs"), {}); },
        "\n        获取弧数量\n        :return: 弧数量\n        ", count);
    for (const char *name : arc_readers) {
        PyObject *engine_method = intern(name);
        made[name] = class_method(
            cls, name, {{"arc", nb::object(), notes.integer}},
            [c, engine_method](h self, args a) {
                // The engine is fetched once, so the index is checked against the same engine that
                // then answers.
                nb::object e = engine_of(self, *c);
                return call_on(e, engine_method, {arc_arg(e, a[0])});
            },
            arc_reader_doc(name), notes.integer);
    }
    made["flow"] = class_method(
        cls, "flow", {{"arc", nb::object(), notes.integer}}, [c](h self, args a) { return read_flow(self, *c, a[0]); },
        flow_docs ? "\n        求解成功后才可以使用\n        获取弧上的流量\n        :param arc: 弧编号\n"
                    "        :return: 流量\n        "
                  : nullptr,
        notes.integer);
    made["flows"] = class_method(
        cls, "flows", {{"arcs", nb::object(), notes.array}},
        [c](h self, args a) { return read_flows(self, *c, a[0]); },
        flow_docs ? "\n        求解成功后才可以使用\n        获取多条弧上的流量\n"
                    "        :param arcs: 弧编号列表\n        :return: 流量列表\n        "
                  : nullptr,
        notes.ndarray);
}

nb::object guarded_method(const GraphClass &cls, const char *name, const char *engine_method, const char *doc,
                          nb::handle returns) {
    // As in add_graph_methods, the address is kept, so `cls` must live as long as the method does.
    const GraphClass *c = &cls;
    PyObject *m = intern(engine_method);
    return class_method(
        cls, name, {},
        [c, m](nb::handle self, const nb::handle *) {
            require_solved(self, *c);
            return call_on(engine_of(self, *c), m, {});
        },
        doc, returns);
}

// Calling an Enum class with a value looks the member up; a status value that no member has raises
// ValueError.
nb::object status_member(nb::handle enumeration, nb::handle engine_status) {
    return enumeration(getattr_fast(engine_status, ZARN_STR("value")));
}

void unpack_members(nb::dict ns, nb::handle enumeration, std::initializer_list<const char *> names) {
    nb::list members = nb::list(enumeration);
    // Checked before anything is assigned, so a mismatch leaves the class body untouched.
    // Iterating an Enum skips aliases, so members that repeat an earlier value are not counted.
    if (members.size() != names.size())
        raise(PyExc_ValueError, "expected " + std::to_string(names.size()) + " members, got " +
                                    std::to_string(members.size()));
    size_t i = 0;
    for (const char *n : names) ns[n] = members[i++];
}

// Reads List, Union, `_np` and NDArray from `g`, so bind_common_globals must have filled it first.
Annotations annotations(nb::dict g) {
    nb::object integer = nb::borrow(builtin("int"));
    nb::object ndarray = subscript(g["NDArray"], g["_np"].attr("int32"));
    nb::object array = subscript(g["Union"], nb::make_tuple(subscript(g["List"], integer), ndarray));
    return {integer, array, ndarray, nb::none()};
}

// A name absent from `made` fails at its lookup in the loop. The size comparison catches the
// reverse case: 9 methods made but 8 names listed raises instead of silently dropping one.
void define_in_order(nb::dict ns, nb::dict made, std::initializer_list<const char *> names) {
    for (const char *n : names) ns[n] = made[n];
    if (made.size() != names.size())
        raise(PyExc_SystemError, "zarn: a flow class method was left out of its definition order");
}

void bind_common_globals(nb::dict g) {
    g["Enum"] = py_attr("enum", "Enum");
    g["List"] = py_attr("typing", "List");
    g["Union"] = py_attr("typing", "Union");
    g["_np"] = import_module("numpy");
    g["NDArray"] = py_attr("numpy.typing", "NDArray");
}

}  // namespace zarn::flow
