// zarn.vrp.solver: Vrp, the vehicle-routing model over the OR-Tools routing library, with the
// records VehicleCircuit and VrpNode and the transit-table alias C.
//
// A node has three ids: the user's id, its node number (position in the node list) and its
// routing indices (what the engine numbers variables and callbacks by). Every operation takes user
// ids and converts them before the engine sees them; ids, indices, vehicles and dimension names the
// model does not have are refused here, since the engine aborts the process or reads out of bounds
// on them. Transit tables are served from C++ (vrp/core.hpp).
//
// The engine closes the routing model at its first search and then takes no change (it returns
// normally and ignores it): every operation that changes the model is refused after the first
// solve, and while a search runs (a transit table of the user's runs inside it) the model can be
// read but neither changed nor solved again.
#include "common/ints.hpp"
#include "common/kit.hpp"
#include "vrp/core.hpp"
#include "vrp/params.hpp"

#include <cstdio>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

namespace zarn {

namespace {

using h = nb::handle;
using vrp::CorePtr;

// Besides naming the classes' module, this is where vrp_init and prehandle_vehicle_capacity look
// up VrpNode at call time, so it must stay the name the module is imported under.
constexpr const char *kModule = "zarn.vrp.solver";
constexpr const char *kParams = "zarn.vrp.params";
// Shared by two different tests: require_solved looks at the `_is_solve` flag of the Vrp, arc_cost
// at the `closed` flag of its core.
constexpr const char *kNotSolved = "未调用 solve 方法";
constexpr const char *kNeedDemands = "设置车辆容量后，节点需要有需求信息";

// ---------------------------------------------------------------------------------------------
// Fields and engine objects of a Vrp.

CorePtr core(h self) { return vrp::core_field(self, ZARN_STR("_Vrp__core")); }

// The routing model and the index manager in the Vrp's fields: the ones its core was built with
// (TypeError for anything else; the core's callbacks and ids are those of that model only).
nb::object engine_field(h self, PyObject *field, const nb::object &expected) {
    nb::object value = getattr_fast(self, field);
    // The test is one of identity: an equal-looking model put into the field by hand would be
    // numbered by its own manager, while the core's index table and callbacks would still describe
    // the first one.
    if (!value.is(expected)) raise_field_type(self, field, "the engine object this Vrp was built with");
    return value;
}
nb::object routing(h self) { return engine_field(self, ZARN_STR("_Vrp__routing"), core(self)->routing()); }
nb::object manager(h self) { return engine_field(self, ZARN_STR("_Vrp__manager"), core(self)->manager()); }
// What wrappers made by this Vrp keep (vrp/core.hpp: make_owner).
nb::object owner(h self) {
    PyObject *field = ZARN_STR("_Vrp__owner");
    // vrp_init stores the same wrapped core in the Vrp and in its owner. Comparing the two here
    // keeps a wrapper from being tied to the engine objects of some other Vrp.
    if (vrp::owner_core(self, field) != core(self)) raise_field_type(self, field, "the owner of this Vrp");
    return getattr_fast(self, field);
}

// The core, once it is known that the model may still be changed by the operation `what`.
CorePtr changeable(h self, const char *what) {
    // Callers run this before they register or add anything, so that a refused operation leaves
    // the model as it was. `what` is the Python name of the operation, for the message.
    CorePtr c = core(self);
    vrp::require_changeable(*c, what);
    return c;
}

nb::object py_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }

// TypeError "<text><type name of obj>" unless obj is an instance of cls.
void require_instance(h obj, h cls, const std::string &text) {
    // The check may run Python code (a class can define its own instance test), so there are three
    // answers: -1 with an error set, which is passed on, 0 for no and 1 for yes.
    int is = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (is < 0) throw nb::python_error();
    if (!is) raise(PyExc_TypeError, text + str(nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__")));
}

int64_t as_int64(h o) {
    long long v = PyLong_AsLongLong(o.ptr());
    // -1 is both a valid value and the C API's failure mark, so the error indicator decides. This
    // matters here: the manager answers -1 for a node without a routing index, and own_index has
    // to receive that as a number.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

void require_solved(h self) {
    // The flag tells that a solve came to its end, not that it found something: solve sets it for
    // an empty result too, which is why read_value tests the solution for None as well.
    if (!truthy(getattr_fast(self, ZARN_STR("_is_solve")))) raise(PyExc_AssertionError, kNotSolved);
}

// The Vrp class's own operations, to tell whether a subclass (or the instance) replaced one.
struct Own {
    nb::object distance_callback, node_to_ori, index_to_node;
};
Own &own() {
    static Own *o = new Own;  // kept for the life of the interpreter
    return *o;
}

bool replaced(h self, const char *name, const nb::object &base) {
    // The method is looked up on the type, which finds a subclass's version, and compared by
    // identity with the object stored in Own. The instance's dict is searched next, since a
    // function assigned to one Vrp shadows the class without changing it. The dict pointer is null
    // for an object without a dict.
    nb::object f = nb::getattr(nb::handle((PyObject *)Py_TYPE(self.ptr())), name);
    if (!f.is(base)) return true;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    return dict && *dict && PyDict_GetItemString(*dict, name);
}

vrp::Overrides overrides(h self) {
    vrp::Overrides o;
    // distance_callback turns node numbers into user ids through node_to_ori, so replacing either
    // one changes what a transit table is asked for. index_to_node has a flag of its own because
    // distance_callback calls the C++ function directly and does not see a replacement. The flags
    // are a snapshot: a method replaced after a table was registered does not alter the flags
    // given for that table.
    o.transit = replaced(self, "_distance_callback", own().distance_callback) ||
                replaced(self, "node_to_ori", own().node_to_ori);
    o.index = replaced(self, "index_to_node", own().index_to_node);
    return o;
}

// The object standing for "1 on every arc" (the position dimension's transit).
nb::object &loc_distance() {
    // Empty until the module's initialisation fills it. constrain_node_to_loc_range passes this
    // object as its table, and register_table hands the same object along as the reference to
    // compare with, so there must be one instance, not one per call.
    static nb::object *f = new nb::object;  // kept for the life of the interpreter
    return *f;
}

// A routing index of a user node id, refused when the node has none of its own (routes only end
// there: the manager answers -1).
nb::object own_index(h self, h ori_node) {
    // The conversion goes through the object's own method, so a subclass's ori_to_index takes
    // part, and an id the model does not have is already refused on the way by ori_to_node.
    nb::object index = call_on(self, ZARN_STR("ori_to_index"), {ori_node});
    if (as_int64(index) < 0)
        raise(PyExc_ValueError, "node " + zarn::repr(ori_node) +
                                    " has no routing index of its own: vehicle routes only end there");
    return index;
}

nb::object vehicle_arg(h self, h vehicle) {
    // Vehicles are numbered from 0: with 3 vehicles the accepted numbers are 0 to 2. With none the
    // upper bound is -1, a range that holds no number.
    int64_t n = core(self)->num_vehicles;
    return py_int(read_index(vehicle, "vehicle", "vehicle", 0, n - 1));
}

// A wrapper of the params module, made by its class and kept with this model's engine objects.
nb::object owned(h self, const char *cls, PyObject *owner_field, nb::object engine_object) {
    // The owner is attached before the wrapper is handed out. A wrapper without it would hold an
    // engine object while nothing in the wrapper kept the model behind that object alive.
    nb::object w = py_attr(kParams, cls)(engine_object);
    setattr_fast(w, owner_field, owner(self));
    return w;
}

nb::object new_var(h self, nb::object engine_var) {
    return owned(self, "VrpVar", vrp::owner_field_var(), std::move(engine_var));
}

// Non-negative integer capacities, one per vehicle when `per_vehicle`.
nb::object capacity_arg(h capacity, const char *what) {
    // The number read is used for the sign test alone; what is returned is the caller's object,
    // not a converted copy. 0 is accepted.
    if (read_int(capacity, what, Floats::Refused) < 0)
        raise(PyExc_ValueError, std::string(what) + " = " + zarn::repr(capacity) + " is negative: capacities are >= 0");
    return nb::borrow(capacity);
}

// A fixed cost of a vehicle: the engine finds no route at all with a negative one.
nb::object fixed_cost_arg(h cost) {
    // As in capacity_arg, the value is tested and the caller's own object is passed on. A cost of
    // 0 is accepted.
    if (read_int(cost, "cost", Floats::Refused) < 0)
        raise(PyExc_ValueError, "cost = " + zarn::repr(cost) + " is negative: fixed costs are >= 0");
    return nb::borrow(cost);
}

// Builds a new list, so what the engine receives holds just the elements that were checked, even
// if the caller's list changes later. The running position goes into the element's name, so that
// an error tells which capacity was refused.
nb::list capacity_list(h capacities, const char *what) {
    nb::list out;
    Py_ssize_t i = 0;
    for (h c : capacities) {
        std::string name = element_name(what, i++);
        out.append(capacity_arg(c, name.c_str()));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction and the id conversions.

// What the engine keeps per node and per vehicle (its variables and their domains, our id maps),
// in bytes, as measured: a model far beyond the machine's memory is refused before it is built.
constexpr double kBytesPerNode = 2048, kBytesPerVehicle = 4096;

// Runs before the id maps are filled or the engine is called, because both grow with these two
// numbers. For 1000 nodes and 10 vehicles the index bound is 1000 + 2 * 10 = 1020, far below the
// limit, and the estimate is 2048 * 1000 + 4096 * 10 = 2,088,960 bytes, about 0.002 GB.
void require_buildable(int64_t nodes, int64_t vehicles) {
    if (nodes < 1) raise(PyExc_ValueError, "a routing model needs at least one node, not " + std::to_string(nodes));
    // The engine numbers routing indices (a node each, and a start and an end per vehicle) with
    // 32-bit integers.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // The order of the tests matters: the sum is formed only when both numbers fit in 32 bits, so
    // it stays below about 6.5e9 and cannot overflow the 64-bit type. The sum is an upper bound,
    // since a node where a vehicle starts or ends shares its index with that vehicle.
    if (nodes > kMax || vehicles > kMax || nodes + 2 * vehicles > kMax)
        raise(PyExc_ValueError, "a routing model of " + std::to_string(nodes) + " nodes and " +
                                    std::to_string(vehicles) + " vehicles is too large: the engine numbers nodes and "
                                    "vehicle ends below " + std::to_string(kMax));
    double bytes = kBytesPerNode * (double)nodes + kBytesPerVehicle * (double)vehicles;
    if (bytes > physical_memory()) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "a routing model of %lld nodes and %lld vehicles needs about %.3g GB, more than this machine's "
                      "%.3g GB",
                      (long long)nodes, (long long)vehicles, bytes / 1e9, physical_memory() / 1e9);
        raise(PyExc_MemoryError, text);
    }
}

// Works in a fixed order: empty id maps into the fields, sizes checked, maps filled, vehicle ends
// turned into node numbers, manager, routing model, core, owner, and last the state that `_record`
// sets. Later steps read what earlier ones stored, some of them through methods a subclass may
// replace, so the order cannot be changed freely.
void vrp_init(h self, h num_nodes, h circuit, h depot) {
    nb::list start_nodes, end_nodes;
    nb::dict orid_to_node, node_to_orid;
    // Both dicts are stored while empty and filled in place afterwards. The ori_to_node calls made
    // below for the vehicle ends read the map from this field, so the field and the local variable
    // must remain the same dict.
    setattr_fast(self, ZARN_STR("_orid_to_node"), orid_to_node);
    setattr_fast(self, ZARN_STR("_node_to_orid"), node_to_orid);
    setattr_fast(self, ZARN_STR("_circuit"), circuit);
    setattr_fast(self, ZARN_STR("_num_nodes"), num_nodes);

    // The sizes first: nothing is built for a model that cannot be.
    bool node_list = PyList_Check(num_nodes.ptr());
    // A list gives the nodes themselves, as ids or VrpNode records. Anything else, a tuple
    // included, is read as a count n that stands for the ids 0 to n - 1.
    int64_t num_node = node_list ? (int64_t)PyList_GET_SIZE(num_nodes.ptr())
                                 : read_int(num_nodes, "num_nodes", Floats::Refused);
    // The length is needed ahead of the iteration, for the size check. An object whose length and
    // iteration disagree is caught after the loop over the vehicles.
    Py_ssize_t vehicles = PyObject_Length(circuit.ptr());
    if (vehicles < 0) throw nb::python_error();
    require_buildable(num_node, vehicles);

    nb::handle vrp_node = py_attr(kModule, "VrpNode");
    if (node_list) {
        Py_ssize_t i = 0;
        nb::list nodes = nb::borrow<nb::list>(num_nodes);
        for (h entry : nodes) {
            check_signals((size_t)i, 4096);
            int is_node = PyObject_IsInstance(entry.ptr(), vrp_node.ptr());
            if (is_node < 0) throw nb::python_error();
            nb::object id = is_node ? getattr_fast(entry, ZARN_STR("node")) : nb::borrow(entry);
            nb::int_ pos(i++);
            // The position in the list is the node number. An id may occur twice: for [7, 8, 7]
            // the first map ends as 7 -> 2, 8 -> 1, the later position winning, while the second
            // keeps 0 -> 7, 1 -> 8, 2 -> 7. A user id therefore converts to its last node, and
            // both nodes convert back to the id.
            orid_to_node[id] = pos;
            node_to_orid[pos] = id;
        }
        // The loop walks the caller's own list, and the instance tests and hashing inside it can
        // run Python code that alters that list. A different count would leave node numbers
        // without an id, or ids beyond the number of nodes that was checked.
        if ((int64_t)i != num_node)
            raise(PyExc_RuntimeError, "the node list changed while the routing model was being built");
    } else {
        for (int64_t i = 0; i < num_node; ++i) {
            check_signals((size_t)i, 4096);
            nb::object id = py_int(i);
            // Ids and node numbers coincide here, so one integer object serves as key and value in
            // both maps.
            orid_to_node[id] = id;
            node_to_orid[id] = id;
        }
    }

    for (h c : circuit) {
        // Each vehicle adds its start and then its end, as node numbers. With nodes [10, 20, 30]
        // and depot 10, a vehicle with start_node 20 and no end_node adds 1 to the starts and 0 to
        // the ends. The depot is looked at only when a field is None, so it may be left out when
        // the vehicles name both ends.
        for (auto [field, list, message] :
             {std::tuple{"start_node", &start_nodes, "circuit 未指定 start_node 时必须提供 depot"},
              std::tuple{"end_node", &end_nodes, "circuit 未指定 end_node 时必须提供 depot"}}) {
            nb::object n = getattr(c, field);
            if (!n.is_none()) list->append(call_on(self, ZARN_STR("ori_to_node"), {n}));
            else if (!depot.is_none()) list->append(checked(PyObject_GetItem(orid_to_node.ptr(), depot.ptr())));
            else raise(PyExc_ValueError, message);
        }
    }
    // A pass of the loop adds to both lists or raises, so counting the starts covers the ends too.
    // The manager is given `vehicles` as its count and must receive lists of exactly that length.
    if ((Py_ssize_t)PyList_GET_SIZE(start_nodes.ptr()) != vehicles)
        raise(PyExc_ValueError, "circuit gave " + std::to_string(PyList_GET_SIZE(start_nodes.ptr())) +
                                    " vehicles when iterated and " + std::to_string(vehicles) + " by its length");

    nb::handle pywrapcp = import_module("ortools.constraint_solver.pywrapcp");
    nb::object mgr = pywrapcp.attr("RoutingIndexManager")(py_int(num_node), py_int(vehicles), start_nodes, end_nodes);
    setattr_fast(self, ZARN_STR("_Vrp__manager"), mgr);
    nb::object rt = pywrapcp.attr("RoutingModel")(mgr);
    setattr_fast(self, ZARN_STR("_Vrp__routing"), rt);

    auto c = std::make_shared<vrp::Core>();
    c->num_nodes = num_node;
    c->num_vehicles = vehicles;
    // Size counts the indices that have a successor; GetNumberOfIndices adds the route ends, one
    // per vehicle. With 5 nodes and 2 vehicles that both start and end at node 0 there are 4
    // indices for the other nodes, 2 starts and 2 ends: 8 indices, of which Size covers 6.
    c->size = as_int64(call_on(rt, ZARN_STR("Size"), {}));
    c->num_indices = as_int64(call_on(mgr, ZARN_STR("GetNumberOfIndices"), {}));
    // A copy of the manager's answers, so that index_to_node needs no engine call. Several indices
    // can give the same node: a depot appears once for each vehicle that starts there and once for
    // each that ends there.
    c->index_node.resize((size_t)c->num_indices);
    for (int64_t i = 0; i < c->num_indices; ++i) {
        check_signals((size_t)i, 4096);
        c->index_node[(size_t)i] = (int32_t)as_int64(call_on(mgr, ZARN_STR("IndexToNode"), {py_int(i)}));
    }
    // The user ids by node number, as a tuple that does not follow later edits of the
    // `_node_to_orid` dict. PyTuple_SET_ITEM takes over the reference, hence the release.
    nb::object orids = checked(PyTuple_New((Py_ssize_t)num_node));
    for (Py_ssize_t i = 0; i < (Py_ssize_t)num_node; ++i) {
        nb::object id = nb::borrow(node_to_orid[nb::int_(i)]);
        PyTuple_SET_ITEM(orids.ptr(), i, id.release().ptr());
    }
    c->orids = orids;
    // The reverse of `orids`, with the node numbers of an id kept as a list: for the ids [7, 8, 7]
    // it is 7 -> [0, 2], 8 -> [1]. Unlike `_orid_to_node`, it loses nothing when an id is
    // repeated.
    nb::dict id_nodes;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)num_node; ++i) {
        check_signals((size_t)i, 4096);
        nb::handle id = PyTuple_GET_ITEM(orids.ptr(), i);
        PyObject *nodes = PyDict_GetItemWithError(id_nodes.ptr(), id.ptr());
        // A null answer has two meanings: the id is not in the dict yet, or hashing or comparing
        // it raised. Only the first may lead to a new list.
        if (!nodes && PyErr_Occurred()) throw nb::python_error();
        if (!nodes) {
            id_nodes[id] = nb::list();
            nodes = PyDict_GetItemWithError(id_nodes.ptr(), id.ptr());
        }
        if (PyList_Append(nodes, nb::int_(i).ptr()) < 0) throw nb::python_error();
    }
    c->id_nodes = id_nodes;
    // These references are weak, so the core by itself does not keep the engine objects alive. The
    // strong ones are in the Vrp's fields and are given to the owner below.
    c->manager_ref = checked(PyWeakref_NewRef(mgr.ptr(), nullptr));
    c->routing_ref = checked(PyWeakref_NewRef(rt.ptr(), nullptr));
    c->pending = nb::none();
    nb::object wrapped = vrp::wrap_core(c);
    setattr_fast(self, ZARN_STR("_Vrp__core"), wrapped);
    setattr_fast(self, ZARN_STR("_Vrp__owner"), vrp::make_owner(mgr, rt, wrapped));
    // Called through the object, so a subclass's version takes part. It has to run before the
    // model is used: add_dimension needs the `_set_dimension` set, and solve reads the time limit
    // and the `_prehandled` flag that it creates.
    call_on(self, ZARN_STR("_record"), {});
}

nb::object ori_to_node(h self, h ori_node) {
    nb::object map = typed_field(self, ZARN_STR("_orid_to_node"), &PyDict_Type);
    // The lookup tells a missing id, answered with ValueError, from an error raised while the id
    // was hashed or compared, such as an unhashable id, which is passed on unchanged.
    PyObject *v = PyDict_GetItemWithError(map.ptr(), ori_node.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_ValueError, "节点" + str(ori_node) + "不存在");
    }
    return nb::borrow(v);
}

nb::object node_to_index(h self, h node) {
    int64_t n = core(self)->num_nodes;
    // The number is checked against the node count before the engine sees it. The result can still
    // be -1, for a node where routes only end, and callers that need a real index must test for
    // that, as own_index does.
    return call_on(manager(self), ZARN_STR("NodeToIndex"), {py_int(read_index(node, "node", "node number", 0, n - 1))});
}

nb::object index_to_node(h self, h index) {
    const vrp::Core &c = *core(self);
    // The bound is the full number of indices, not Size, so the ends of routes can be converted as
    // well.
    int64_t i = read_index(index, "index", "routing index", 0, c.num_indices - 1);
    return py_int(c.index_node[(size_t)i]);
}

// ---------------------------------------------------------------------------------------------
// Transit tables, dimensions and constraints.

nb::object distance_callback(h self, h table, h from_index, h to_index) {
    // The path of one lookup: two routing indices become node numbers, then user ids, and the
    // table is asked for that pair of ids. The second conversion goes through the object, so a
    // replaced node_to_ori decides which ids the table receives.
    nb::object a = index_to_node(self, from_index), b = index_to_node(self, to_index);
    nb::object from_id = call_on(self, ZARN_STR("node_to_ori"), {a});
    nb::object to_id = call_on(self, ZARN_STR("node_to_ori"), {b});
    // The table's own value: checked where it reaches the engine, not here.
    return vrp::table_value(table, from_id, to_id, false);
}

nb::object register_table(h self, h table, bool costs = false) {
    // Every table a user gives, whether for costs or for a dimension, is registered here; the
    // result is what the engine's calls take as the evaluator index. `costs` is true for
    // set_distance alone.
    return vrp::register_transit(self, core(self), table, overrides(self), loc_distance(), costs);
}

// A dimension's name as the engine takes it: a str (the engine's binding names its C++ type otherwise).
void require_dimension_name(h name) {
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "the name of a dimension must be a str, got " + zarn::repr(name));
}

nb::object get_dimension(h self, h name) {
    require_dimension_name(name);
    nb::object rt = routing(self);
    // The engine answers None for a name it does not know, which becomes a KeyError here. A known
    // name gets a new wrapper at each call, around the same engine dimension.
    nb::object di = call_on(rt, ZARN_STR("GetMutableDimension"), {name});
    if (di.is_none()) raise_obj(PyExc_KeyError, name);
    return owned(self, "VrpRoutingDimension", vrp::owner_field_dim(), di);
}

// The path is: refuse what the model cannot take, register the transit tables, choose the engine
// call by the form of the arguments, then return the dimension as get_dimension gives it.
// add_time_dimension and constrain_node_to_loc_range build on this method and call it through the
// object.
nb::object add_dimension(h self, h evaluators, h slack_max, h capacity, h fix_start, h name) {
    changeable(self, "add_dimension");
    require_dimension_name(name);
    // A real bool is required: 0 and 1 are refused, although Python would treat them alike in a
    // condition.
    if (!PyBool_Check(fix_start.ptr()))
        raise(PyExc_TypeError, "fix_start must be a bool, got " + zarn::repr(fix_start));
    // This set holds the names that came through this method. The engine may know more of them,
    // such as the capacity dimensions that `_prehandle_vehicle_capacity` adds directly, so the
    // engine is asked separately below.
    nb::object names = typed_field(self, ZARN_STR("_set_dimension"), &PySet_Type);
    int known = PySet_Contains(names.ptr(), name.ptr());
    if (known < 0) throw nb::python_error();
    if (known) raise(PyExc_AssertionError, "维度名称" + str(name) + "重复");
    nb::object rt = routing(self);
    if (core(self)->num_vehicles == 0)
        raise(PyExc_ValueError, "the routing model has no vehicles: it cannot have the dimension " + zarn::repr(name));
    if (!call_on(rt, ZARN_STR("GetMutableDimension"), {name}).is_none())
        raise(PyExc_ValueError, "the routing model already has a dimension named " + zarn::repr(name) +
                                    " (made for the vehicle capacities): choose another name");
    if (PySet_Add(names.ptr(), name.ptr()) < 0) throw nb::python_error();
    if (read_int(slack_max, "slack_max", Floats::Refused) < 0)
        raise(PyExc_ValueError, "slack_max = " + zarn::repr(slack_max) + " is negative: slacks are >= 0");

    int64_t vehicles = core(self)->num_vehicles;
    bool per_vehicle_capacity = PyList_Check(capacity.ptr());
    // Used when the capacity is a list, which then needs one entry per vehicle: with 3 vehicles
    // [10, 10, 8] is accepted and [10, 10] is not. A single number skips this and goes through
    // capacity_arg.
    auto vehicle_capacities = [&] {
        if ((int64_t)PyList_GET_SIZE(capacity.ptr()) != vehicles)
            raise(PyExc_AssertionError, "per-vehicle capacity 长度需等于车辆数");
        return capacity_list(capacity, "capacity");
    };
    // Two independent questions choose among four engine calls: one table or one per vehicle, and
    // one capacity or one per vehicle. For 2 vehicles, two tables with the capacity 100 lead to
    // AddDimensionWithVehicleTransits, and one table with [100, 80] to
    // AddDimensionWithVehicleCapacity.
    if (PyList_Check(evaluators.ptr())) {
        if ((int64_t)PyList_GET_SIZE(evaluators.ptr()) != vehicles)
            raise(PyExc_AssertionError, "per-vehicle transit 回调数需等于车辆数");
        nb::list indices;
        // Walks a copy, so a change to the caller's list during the registrations cannot disturb
        // the loop. The order is kept: the position of an index in the list is the number of the
        // vehicle it applies to.
        for (h ev : nb::list(nb::borrow(evaluators))) indices.append(register_table(self, ev));
        if (per_vehicle_capacity)
            call_on(rt, ZARN_STR("AddDimensionWithVehicleTransitAndCapacity"),
                    {indices, slack_max, vehicle_capacities(), fix_start, name});
        else
            call_on(rt, ZARN_STR("AddDimensionWithVehicleTransits"),
                    {indices, slack_max, capacity_arg(capacity, "capacity"), fix_start, name});
    } else {
        nb::object index = register_table(self, evaluators);
        if (per_vehicle_capacity)
            call_on(rt, ZARN_STR("AddDimensionWithVehicleCapacity"),
                    {index, slack_max, vehicle_capacities(), fix_start, name});
        else
            call_on(rt, ZARN_STR("AddDimension"), {index, slack_max, capacity_arg(capacity, "capacity"), fix_start, name});
    }
    return call_on(self, ZARN_STR("get_dimension"), {name});
}

// A dimension of this routing model (a wrapper of another Vrp's dimension would bound that model).
void require_own_dimension(h self, h dim) {
    // Both classes are looked up once, at the first call, and kept in the static variables for
    // later ones.
    static nb::handle wrapper = py_attr(kParams, "VrpRoutingDimension");
    static nb::handle engine_dim = py_attr("ortools.constraint_solver.pywrapcp", "RoutingDimension");
    require_instance(dim, wrapper, "dim must be a VrpRoutingDimension, not ");
    nb::object di = typed_field(dim, ZARN_STR("_VrpRoutingDimension__di"), (PyTypeObject *)engine_dim.ptr());
    // The addresses of the C++ models are compared, not the Python objects: the engine's binding
    // may wrap the same model in a new Python object at each call, so an identity test could fail
    // for a dimension that does belong here.
    if (vrp::engine_address(call_on(di, ZARN_STR("model"), {})) != vrp::engine_address(core(self)->routing()))
        raise(PyExc_ValueError, "the dimension " + zarn::repr(call_on(di, ZARN_STR("name"), {})) +
                                    " belongs to another routing model: dimensions of one Vrp cannot be used with "
                                    "another");
}

void set_cumul_range(h self, h dim, h ori_node, h lb, h ub) {
    changeable(self, "_set_cumul_range");
    require_own_dimension(self, dim);
    // A node number leads to at most one routing index, but several vehicles can start at the
    // node. With two vehicles starting at node 0, this index is the start of one of them, and the
    // loop below reaches the other. A start met twice is given the same range again, which changes
    // nothing.
    nb::object idx = call_on(self, ZARN_STR("ori_to_index"), {ori_node});
    // A node where routes only end has the index -1 and no cumul of its own to bound here.
    if (!idx.is_none() && ge(idx, nb::int_(0)))
        call_on(call_on(dim, ZARN_STR("cumul_var"), {idx}), ZARN_STR("set_range"), {lb, ub});
    nb::object rt = routing(self);
    int64_t vehicles = core(self)->num_vehicles;
    for (int64_t v = 0; v < vehicles; ++v) {
        nb::object start = call_on(rt, ZARN_STR("Start"), {py_int(v)});
        // The comparison is between user ids, so the start index is converted back first. Vehicles
        // that start elsewhere are left alone.
        if (eq(call_on(self, ZARN_STR("index_to_ori"), {start}), ori_node))
            call_on(call_on(dim, ZARN_STR("cumul_var"), {start}), ZARN_STR("set_range"), {lb, ub});
    }
}

// `a, b = value`, with the interpreter's errors.
std::pair<nb::object, nb::object> unpack2(h value) {
    // Asks for up to three items, the third only to notice a surplus: (3, 9) stops with got = 2
    // and is returned, (3,) stops with 1, and (3, 9, 12) reaches 3 without any further item being
    // read, so an endless iterator is refused too.
    nb::object it = checked(PyObject_GetIter(value.ptr()));
    nb::object items[3];
    int got = 0;
    for (; got < 3; ++got) {
        items[got] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[got].is_valid()) break;
    }
    // A null item ends the loop both at the end of the iterator and on an error inside it; only
    // the error indicator tells the two apart, so it is tested before the count.
    if (PyErr_Occurred()) throw nb::python_error();
    if (got < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

nb::object add_time_dimension(h self, h time_callback, h time_windows, h slack_max, h horizon, h fix_start,
                              h minimize_endpoints, h name) {
    // add_dimension makes the same test, but under its own name. Testing here first makes the
    // error name the method the user called.
    changeable(self, "add_time_dimension");
    // The horizon becomes the capacity of the dimension, the upper bound of the time at every
    // stop. The first value goes by position and the other four by keyword, in the order of the
    // names listed.
    nb::object dim = call_on(self, ZARN_STR("add_dimension"), {time_callback, slack_max, horizon, fix_start, name},
                             ZARN_KW("slack_max", "capacity", "fix_start_cumul_to_zero", "name"));
    if (truthy(time_windows)) {
        for (h item : call_on(time_windows, ZARN_STR("items"), {})) {
            // The items are (node id, (earliest, latest)). For {5: (10, 40)} the dimension's value
            // at node 5 is limited to 10 to 40, and so is the start of a vehicle that leaves from
            // node 5.
            auto [lb, ub] = unpack2(item[1]);
            call_on(self, ZARN_STR("_set_cumul_range"), {dim, item[0], lb, ub});
        }
    }
    if (truthy(minimize_endpoints)) {
        nb::object rt = routing(self);
        int64_t vehicles = core(self)->num_vehicles;
        for (int64_t v = 0; v < vehicles; ++v) {
            for (PyObject *end : {ZARN_STR("Start"), ZARN_STR("End")}) {
                nb::object var = call_on(dim, ZARN_STR("cumul_var"), {call_on(rt, end, {py_int(v)})});
                // Passing the variable alone leaves `maximize`, `weight` and `target` at their
                // defaults, so it is minimised without a weight. Two vehicles give four such
                // calls, a start and an end for each.
                call_on(self, ZARN_STR("add_variable_by_finalizer"), {var});
            }
        }
    }
    return dim;
}

void constrain_node_to_loc_range(h self, h loc_range) {
    changeable(self, "constrain_node_to_loc_range");
    // The transit is 1 on each arc, the slack is 0 and routes start at 0, so the dimension's value
    // at a node is its position: on the route 0, 4, 7 node 4 has 1 and node 7 has 2. The
    // dimension's name is fixed, so a second call on the same Vrp is refused as a duplicate: the
    // ranges have to come in one dict.
    nb::object dim =
        call_on(self, ZARN_STR("add_dimension"), {loc_distance(), nb::int_(0), nb::int_(100000), nb::bool_(true),
                                                  nb::str("constrain_node_to_loc_range")},
                ZARN_KW("fix_start_cumul_to_zero", "name"));
    for (h item : call_on(loc_range, ZARN_STR("items"), {})) {
        nb::object node = item[0];
        auto [lo, hi] = unpack2(item[1]);
        // Equal bounds are allowed and fix the position: (2, 2) makes the node the second stop
        // after the start.
        if (!ge(hi, lo)) raise(PyExc_AssertionError, "constrain_node_to_loc_range位置范围需要max>=min");
        nb::object n = call_on(self, ZARN_STR("ori_to_node"), {node});
        nb::object index = call_on(self, ZARN_STR("node_to_index"), {n});
        if (as_int64(index) < 0)
            raise(PyExc_ValueError, "node " + zarn::repr(node) +
                                        " has no routing index of its own: vehicle routes only end there");
        call_on(call_on(dim, ZARN_STR("cumul_var"), {index}), ZARN_STR("set_range"), {lo, hi});
    }
}

void add_pickup_and_delivery(h self, h pickup, h delivery, h order_dimension_name) {
    changeable(self, "add_pickup_and_delivery");
    nb::object p = call_on(self, ZARN_STR("ori_to_index"), {pickup});
    nb::object d = call_on(self, ZARN_STR("ori_to_index"), {delivery});
    nb::object rt = routing(self);
    for (auto [index, id] : {std::pair{&p, pickup}, std::pair{&d, delivery}}) {
        // The sign is tested first: -1 marks a node where routes only end, and the engine must not
        // be asked IsStart for an index it does not have.
        if (as_int64(*index) < 0 || truthy(call_on(rt, ZARN_STR("IsStart"), {*index})))
            raise(PyExc_ValueError, "node " + zarn::repr(id) +
                                        " is where a vehicle starts or ends its route: it cannot be picked up or "
                                        "delivered");
    }
    // This call tells the engine which two nodes form a pair. That one vehicle serves both, and in
    // which order, is not implied by it and is stated by the constraints that follow.
    call_on(rt, ZARN_STR("AddPickupAndDelivery"), {p, d});
    // Comparing two routing variables yields a constraint object, not a truth value. add_constr
    // checks that this is what it received before the solver gets it.
    nb::object same_vehicle = checked(PyObject_RichCompare(call_on(self, ZARN_STR("vehicle_var"), {pickup}).ptr(),
                                                           call_on(self, ZARN_STR("vehicle_var"), {delivery}).ptr(),
                                                           Py_EQ));
    call_on(self, ZARN_STR("add_constr"), {same_vehicle});
    if (!order_dimension_name.is_none()) {
        nb::object dim = call_on(self, ZARN_STR("get_dimension"), {order_dimension_name});
        // The pickup's value on the dimension must not exceed the delivery's. On a time dimension,
        // a pickup at 30 allows a delivery at 30 or later. Equal values pass, so a dimension that
        // does not grow between the two stops does not force an order.
        nb::object order = checked(PyObject_RichCompare(call_on(dim, ZARN_STR("cumul_var"), {p}).ptr(),
                                                        call_on(dim, ZARN_STR("cumul_var"), {d}).ptr(), Py_LE));
        call_on(self, ZARN_STR("add_constr"), {order});
    }
}

void add_disjunction(h self, h ori_nodes, h penalty, h max_cardinality) {
    changeable(self, "add_disjunction");
    // A single id is treated as a group of one, so 4 and [4] lead to the same call.
    nb::object ids = PyLong_Check(ori_nodes.ptr()) ? nb::object(nb::make_tuple(ori_nodes)) : nb::borrow(ori_nodes);
    nb::list indices;
    // Each id must have an index of its own; the first one without it ends the call before the
    // engine has been given anything.
    for (h id : ids) indices.append(own_index(self, id));
    read_int(penalty, "penalty", Floats::Refused);  // the engine answers a bad one with a list of overloads
    // With the ids [4, 5, 6] and max_cardinality 1 at most one of the three is visited. Values
    // below 1 are refused.
    if (read_int(max_cardinality, "max_cardinality", Floats::Refused) < 1)
        raise(PyExc_ValueError, "max_cardinality = " + zarn::repr(max_cardinality) + " must be at least 1");
    call_on(routing(self), ZARN_STR("AddDisjunction"), {indices, penalty, max_cardinality});
}

nb::object add_variable_by_finalizer(h self, h var, h maximize, h weight, h target) {
    changeable(self, "add_variable_by_finalizer");
    // The argument is a wrapper: the engine's variable is read from its `IntVar` attribute, and
    // the checks below apply to that variable.
    nb::object iv = getattr_fast(var, ZARN_STR("IntVar"));
    nb::object rt = routing(self);
    require_instance(iv, py_attr("ortools.constraint_solver.pywrapcp", "IntExpr"),
                     "the finalizer takes a routing variable (pywrapcp.IntVar), not ");
    vrp::require_same_model(call_on(rt, ZARN_STR("solver"), {}), iv, "the variable");
    // A target takes precedence, and `maximize` is then not looked at. Without one, `maximize`
    // chooses between the two directions, and in each of the three cases a weight selects the
    // weighted form. So target = 480 with weight = 3 calls AddWeightedVariableTargetToFinalizer,
    // and no argument besides the variable calls AddVariableMinimizedByFinalizer.
    if (!target.is_none()) {
        if (weight.is_none()) return call_on(rt, ZARN_STR("AddVariableTargetToFinalizer"), {iv, target});
        return call_on(rt, ZARN_STR("AddWeightedVariableTargetToFinalizer"), {iv, target, weight});
    }
    if (truthy(maximize)) {
        if (weight.is_none()) return call_on(rt, ZARN_STR("AddVariableMaximizedByFinalizer"), {iv});
        return call_on(rt, ZARN_STR("AddWeightedVariableMaximizedByFinalizer"), {iv, weight});
    }
    if (weight.is_none()) return call_on(rt, ZARN_STR("AddVariableMinimizedByFinalizer"), {iv});
    return call_on(rt, ZARN_STR("AddWeightedVariableMinimizedByFinalizer"), {iv, weight});
}

// ---------------------------------------------------------------------------------------------
// Solving and results.

void prehandle_vehicle_capacity(h self) {
    // Reads and checks the vehicles, the nodes and the dimension names first, and registers with
    // the engine only in the last loop. Input refused by those checks therefore leaves the
    // engine's model without a part of the capacity dimensions.
    CorePtr core_ptr = changeable(self, "_prehandle_vehicle_capacity");
    nb::list circuit = nb::list(getattr_fast(self, ZARN_STR("_circuit")));
    // The vehicle list and the node list are the caller's own: their lengths were fixed when the
    // routing model was built from them.
    if ((int64_t)circuit.size() != core_ptr->num_vehicles)
        raise(PyExc_ValueError, "the vehicle list of this Vrp now holds " + std::to_string(circuit.size()) +
                                    " vehicles, but the routing model was built for " +
                                    std::to_string(core_ptr->num_vehicles) + ": vehicles cannot be added or removed");
    size_t with = 0;
    for (h v : circuit)
        if (!getattr_fast(v, ZARN_STR("capacitys")).is_none()) ++with;
    // Capacities are given by every vehicle or by none. With none there is nothing to limit, and
    // the nodes need no demands.
    if (with != 0 && with != circuit.size()) raise(PyExc_AssertionError, "若设置车辆容量，则所有车辆均应设置");
    if (with == 0) return;

    // One list per capacity position: the vehicles' capacities, the nodes' demands.
    auto positions = [](h value) {
        // A plain number is shorthand for one position: 15 becomes [15]. Anything else is copied
        // into a new list, so later changes to the caller's object are not seen.
        return PyLong_Check(value.ptr()) ? nb::list(nb::make_tuple(value)) : nb::list(value);
    };
    std::vector<nb::list> capacities;
    size_t v = 0;
    for (h vehicle : circuit) {
        nb::list caps = positions(getattr_fast(vehicle, ZARN_STR("capacitys")));
        // Vehicle 0 sets the number of positions that the others must match. The values are
        // regrouped by position: vehicles with [10, 5] and [8, 4] give capacities[0] = [10, 8] and
        // capacities[1] = [5, 4], one list per dimension, ordered by vehicle.
        if (v == 0) capacities.resize(caps.size());
        if (caps.size() != capacities.size())
            raise(PyExc_ValueError, "vehicle " + std::to_string(v) + " gives " + std::to_string(caps.size()) +
                                        " capacities and vehicle 0 gives " + std::to_string(capacities.size()) +
                                        ": every vehicle must give one capacity per position");
        for (size_t k = 0; k < caps.size(); ++k) {
            std::string what = "capacitys[" + std::to_string(k) + "] of vehicle " + std::to_string(v);
            capacities[k].append(capacity_arg(caps[k], what.c_str()));
        }
        ++v;
    }
    nb::object nodes = getattr_fast(self, ZARN_STR("_num_nodes"));
    // A Vrp built from a node count has no place for demands, so capacities need the list form
    // with VrpNode entries.
    if (!PyList_Check(nodes.ptr())) raise(PyExc_AssertionError, kNeedDemands);
    if ((int64_t)PyList_GET_SIZE(nodes.ptr()) != core_ptr->num_nodes)
        raise(PyExc_ValueError, "the node list of this Vrp now holds " + std::to_string(PyList_GET_SIZE(nodes.ptr())) +
                                    " nodes, but the routing model was built for " +
                                    std::to_string(core_ptr->num_nodes) + ": nodes cannot be added or removed");
    nb::handle vrp_node = py_attr(kModule, "VrpNode");
    std::vector<nb::list> demands(capacities.size());
    size_t n = 0;
    for (h item : nodes) {
        int is_node = PyObject_IsInstance(item.ptr(), vrp_node.ptr());
        if (is_node < 0) throw nb::python_error();
        nb::object d = is_node ? getattr_fast(item, ZARN_STR("demands")) : nb::object(nb::none());
        if (d.is_none()) raise(PyExc_AssertionError, kNeedDemands);
        nb::list ds = positions(d);
        // Too few demands are refused, but extra ones are ignored: with two capacity positions,
        // the demands [3, 1, 9] are read as 3 and 1.
        if (ds.size() < capacities.size())
            raise(PyExc_ValueError, "node " + zarn::repr(getattr_fast(item, ZARN_STR("node"))) + " gives " +
                                        std::to_string(ds.size()) + " demands for " +
                                        std::to_string(capacities.size()) + " vehicle capacities");
        for (size_t k = 0; k < capacities.size(); ++k) {
            std::string what = "demands[" + std::to_string(k) + "] of node " + std::to_string(n);
            // Appended in list order, so the place of a demand in demands[k] is its node number.
            // Unlike capacities, demands are not tested for their sign here.
            demands[k].append(py_int(read_int(ds[k], what.c_str(), Floats::Refused)));
        }
        ++n;
    }
    // The list walked above is the caller's own, and reading the entries can run Python code that
    // changes it. A different count would break the match between places and node numbers.
    if ((int64_t)n != core_ptr->num_nodes)
        raise(PyExc_RuntimeError, "the node list of this Vrp changed while its demands were read");
    nb::object rt = routing(self);
    nb::object user_names = typed_field(self, ZARN_STR("_set_dimension"), &PySet_Type);
    std::vector<nb::str> names;
    for (size_t k = 0; k < capacities.size(); ++k) {
        std::string name = "prehandle_vehicle_capacity" + std::to_string(k);
        names.emplace_back(name.c_str(), name.size());
        // The name must be free in the user's set and in the engine. All names are tested before
        // the first dimension is added, so a clash at position 1 does not leave position 0 already
        // built.
        if (PySet_Contains(user_names.ptr(), names.back().ptr()) == 1 ||
            !call_on(rt, ZARN_STR("GetMutableDimension"), {names.back()}).is_none())
            raise(PyExc_ValueError, "the dimension name '" + name +
                                        "' is taken: zarn names the vehicle capacity dimensions so; rename your "
                                        "dimension");
    }
    CorePtr c = core_ptr;
    vrp::Overrides over = overrides(self);
    for (size_t k = 0; k < capacities.size(); ++k) {
        nb::object index = vrp::register_demands(self, c, demands[k], over);
        // Slack 0 and a start at 0 make the value along a route the sum of the demands, held below
        // each vehicle's capacity. With capacity 10, demands of 4, 3 and 3 fit on one route and a
        // further 1 does not.
        call_on(rt, ZARN_STR("AddDimensionWithVehicleCapacity"),
                {index, nb::int_(0), capacities[k], nb::bool_(true), names[k]});
    }
}

void prehandle(h self) {
    // The capacity dimensions are added once. A later solve has to return here, because the closed
    // model takes no more changes and `_prehandle_vehicle_capacity` would refuse. The flag is set
    // after the work, so a preparation that raised is tried again at the next solve.
    if (truthy(getattr_fast(self, ZARN_STR("_prehandled")))) return;
    call_on(self, ZARN_STR("_prehandle_vehicle_capacity"), {});
    setattr_fast(self, ZARN_STR("_prehandled"), nb::bool_(true));
}

// Search parameters with the model's time limit: a new object, the caller's left as it was.
nb::object with_time_limit(h search_parameters, h seconds) {
    nb::object p = py_attr(kParams, "VrpRoutingSearchParameters")();
    if (truthy(search_parameters)) {
        nb::object theirs = call_on(search_parameters, ZARN_STR("_to_or_parameter"), {});
        // The copy replaces the whole content of the new message, so the time limit must be set
        // after it; in the other order the caller's parameters would overwrite the limit. It
        // relies on `_to_or_parameter` of the new object returning the message that object goes on
        // using.
        call_on(call_on(p, ZARN_STR("_to_or_parameter"), {}), ZARN_STR("CopyFrom"), {theirs});
    }
    call_on(p, ZARN_STR("set_time_limit_seconds"), {seconds});
    return p;
}

// The engine keeps in its solutions the variables of the routes and the cumuls of dimensions,
// not the slacks and fixed transits: they join the solutions here, before the engine closes the
// model (they can be joined only then), so that a dimension's slack_var and fixed_transit_var read
// like the other variables.
void keep_dimension_values(h rt, vrp::Core &c) {
    // Once per model is enough, since the variables stay joined for later searches. The flag is
    // set after the loops have finished, not at their start.
    if (c.values_kept) return;
    for (h name : call_on(rt, ZARN_STR("GetAllDimensionNames"), {})) {
        nb::object dim = call_on(rt, ZARN_STR("GetMutableDimension"), {name});
        if (dim.is_none()) continue;
        // The loop stops at Size: the indices above it are route ends, which have no outgoing arc
        // and so no slack or fixed transit.
        for (int64_t i = 0; i < c.size; ++i) {
            check_signals((size_t)i, 4096);
            nb::object index = py_int(i);
            call_on(rt, ZARN_STR("AddToAssignment"), {call_on(dim, ZARN_STR("SlackVar"), {index})});
            call_on(rt, ZARN_STR("AddToAssignment"), {call_on(dim, ZARN_STR("FixedTransitVar"), {index})});
        }
    }
    c.values_kept = true;
}

nb::object solve(h self, h search_parameters) {
    // This test comes before `_prehandle`, so a transit table that calls solve from inside a
    // search is refused before it can touch the model.
    require_not_solving(core(self)->in_solve, "solve");
    call_on(self, ZARN_STR("_prehandle"), {});
    CorePtr c = core(self);
    if (c->cancelled)
        raise(PyExc_RuntimeError, "an earlier search of this routing model was cancelled by an error in a transit "
                                  "table, and the engine does not search it again: build a new Vrp");
    nb::object params = nb::borrow(search_parameters);
    nb::object limit = getattr_fast(self, ZARN_STR("_time_limit_seconds"));
    // The limit applies when it is truthy: None or 0 leaves the caller's parameters as they are.
    // With a limit set, even a call without parameters gets a parameter object and takes the
    // SolveWithParameters path.
    if (truthy(limit)) params = with_time_limit(params, limit);
    nb::object message;
    // Without parameters `message` stays an invalid handle, and the plain Solve is called below
    // with the engine's defaults.
    if (truthy(params)) {
        message = call_on(params, ZARN_STR("_to_or_parameter"), {});
        // The engine refuses invalid parameters with a line on stderr and no solution, and keeps
        // them for its later searches: refused here instead, before the search.
        static nb::handle find_error = [] {
            nb::handle w = import_module("ortools.constraint_solver.pywrapcp");
            PyObject *f = PyObject_GetAttrString(w.ptr(), "FindErrorInRoutingSearchParameters");
            // An OR-Tools build without this function is accepted: the lookup error is dropped,
            // the handle stays null, and the parameters then go to the engine without this check.
            if (!f) PyErr_Clear();
            return nb::handle(f);  // kept for the life of the interpreter
        }();
        if (find_error.is_valid()) {
            std::string error = str(find_error(message));
            if (!error.empty()) raise(PyExc_ValueError, "invalid search parameters: " + error);
        }
    }

    nb::object rt = routing(self);
    // This has to come before the search, the last moment at which variables can join the
    // solutions. On a model that is already closed it is skipped.
    if (!c->closed) keep_dimension_values(rt, *c);
    nb::object solution;
    // An error left over from an earlier call must not be reported as one of this search.
    c->pending = nb::none();
    c->begin_search();
    // Set before the engine is called, not after: the engine closes the model during the call, so
    // the model counts as closed even when the search raises.
    c->closed = true;
    {
        // Transit tables of the user's run inside the search: they may read the model, not change
        // or solve it (require_changeable).
        SolveGuard solving(c->in_solve);
        try {
            solution = message.is_valid() ? call_on(rt, ZARN_STR("SolveWithParameters"), {message})
                                          : call_on(rt, ZARN_STR("Solve"), {});
        } catch (...) {
            // The bookkeeping opened by begin_search is closed on both ways out, here for an
            // exception and below for a normal return, so a failed search is not left marked as
            // running.
            c->end_search();
            throw;
        }
    }
    c->end_search();
    // An error recorded during the search is raised here, before anything is stored. The fields
    // then keep the result of the previous solve, if there was one.
    c->raise_pending();

    // The result is stored and the flag set even when no route was found. solve then returns None,
    // and read_value reports the absence of a solution.
    setattr_fast(self, ZARN_STR("_Vrp__solution"), solution);
    setattr_fast(self, ZARN_STR("_is_solve"), nb::bool_(true));
    if (!truthy(solution)) return nb::none();
    return call_on(self, ZARN_STR("_calc_solution"), {solution});
}

// A solution `_calc_solution` may read: the one the last solve kept, or an engine solution of this
// routing model that holds every route variable (the engine reads another model's memory, or
// none, for the rest).
bool is_kept_solution(h self, h solution) {
    PyObject *kept = PyObject_GetAttr(self.ptr(), ZARN_STR("_Vrp__solution"));
    // Before the first solve the field does not exist. The lookup error is cleared, `kept` stays
    // null, and the answer is no, so the solution gets the full check.
    if (!kept) PyErr_Clear();
    bool is = kept == solution.ptr();
    Py_XDECREF(kept);
    return is;
}

void require_own_solution(h self, h rt, h solution) {
    static nb::handle assignment = py_attr("ortools.constraint_solver.pywrapcp", "Assignment");
    require_instance(solution, assignment,
                     "_calc_solution takes a solution of the routing model (pywrapcp.Assignment), not ");
    vrp::require_same_model(call_on(rt, ZARN_STR("solver"), {}), solution, "the solution");
    nb::object container = call_on(solution, ZARN_STR("IntVarContainer"), {});
    const vrp::Core &c = *core(self);
    for (int64_t i = 0; i < c.size; ++i) {
        check_signals((size_t)i, 4096);
        // Following a route asks the solution for one successor after another, so the variable of
        // each index below Size must be in it. This takes several engine calls per index, which
        // calc_solution avoids for the solution that solve itself stored.
        if (!truthy(call_on(container, ZARN_STR("Contains"), {call_on(rt, ZARN_STR("NextVar"), {py_int(i)})})))
            raise(PyExc_ValueError, "the solution holds no successor of routing index " + std::to_string(i) +
                                        ": it is no solution of the routes");
    }
}

nb::list calc_solution(h self, h solution) {
    nb::object rt = routing(self), mgr = manager(self);
    if (!is_kept_solution(self, solution)) require_own_solution(self, rt, solution);
    int64_t vehicles = as_int64(call_on(rt, ZARN_STR("vehicles"), {}));
    nb::list routes;
    // A route can visit each index below Size once at most, so a longer one runs in a circle. With
    // Size 6 the bound is 7, and the walk is stopped when the list has grown to 8 entries.
    int64_t steps = core(self)->size + 1;
    for (int64_t v = 0; v < vehicles; ++v) {
        nb::list route;
        nb::object index = call_on(rt, ZARN_STR("Start"), {py_int(v)});
        while (!truthy(call_on(rt, ZARN_STR("IsEnd"), {index}))) {
            check_signals(route.size(), 4096);
            if ((int64_t)route.size() > steps)
                raise(PyExc_ValueError, "the route of vehicle " + std::to_string(v) + " in the solution never ends");
            // The walk collects node numbers; the conversion to user ids is left to the last loop,
            // through node_to_ori.
            route.append(call_on(mgr, ZARN_STR("IndexToNode"), {index}));
            index = call_on(solution, ZARN_STR("Value"), {call_on(rt, ZARN_STR("NextVar"), {index})});
            // The value comes from the solution, not from the manager, so it is checked against
            // the number of indices before IsEnd, NextVar or IndexToNode are called with it.
            int64_t i = as_int64(index);
            if (i < 0 || i >= core(self)->num_indices)
                raise(PyExc_ValueError, "the solution gives routing index " + std::to_string(i) +
                                            ", which the routing model does not have");
        }
        // The loop stops at the end without adding it, so it is added here. A vehicle that is not
        // used still has a route of two entries: [0, 0] when it starts and ends at node 0.
        route.append(call_on(mgr, ZARN_STR("IndexToNode"), {index}));
        routes.append(route);
    }
    nb::list out;
    for (h route : routes) {
        nb::list ids;
        // Called through the object, so a subclass's node_to_ori decides what the returned routes
        // contain. The outer list has one route per vehicle, in vehicle order.
        for (h node : route) ids.append(call_on(self, ZARN_STR("node_to_ori"), {node}));
        out.append(ids);
    }
    return out;
}

// Value, Min or Max of a routing variable in the kept solution.
nb::object read_value(h self, h var, PyObject *engine_method) {
    require_solved(self);
    nb::object solution = getattr_fast(self, ZARN_STR("_Vrp__solution"));
    nb::object iv = getattr_fast(var, ZARN_STR("IntVar"));
    if (solution.is_none())
        raise(PyExc_AttributeError, "'NoneType' object has no attribute '" + str(nb::handle(engine_method)) +
                                        "': the last search found no solution");
    require_instance(iv, py_attr("ortools.constraint_solver.pywrapcp", "IntVar"),
                     "a routing variable (pywrapcp.IntVar) is needed, not ");
    nb::object container = call_on(solution, ZARN_STR("IntVarContainer"), {});
    // Asked before the value is read, because the engine has nothing to look up for a variable
    // that the solution does not hold.
    if (!truthy(call_on(container, ZARN_STR("Contains"), {iv})))
        raise(PyExc_ValueError, "the solution holds no value of " + zarn::repr(iv) +
                                    " (slack and transit variables, and variables of other models, are not kept)");
    return call_on(solution, engine_method, {iv});
}

nb::object arc_cost(h self, h from_ori_node, h to_ori_node, h vehicle) {
    // Both ends need an index of their own, so an arc into a node where routes only end is
    // refused, although vehicles do drive it.
    nb::object a = own_index(self, from_ori_node), b = own_index(self, to_ori_node);
    nb::object v = vehicle_arg(self, vehicle);
    CorePtr c = core(self);
    // The engine knows arc costs once it has closed the model (its first search); before that it
    // reads memory it has not set up.
    if (!c->closed) raise(PyExc_AssertionError, kNotSolved);
    // The engine may ask the user's transit table for this cost. The pending error is cleared
    // before the call and looked at after it, so an error from the table reaches the caller in
    // place of the returned number.
    c->pending = nb::none();
    nb::object cost = call_on(routing(self), ZARN_STR("GetArcCostForVehicle"), {a, b, v});
    c->raise_pending();
    return cost;
}

void record(h self) {
    // `_Vrp__solution` is not created here. It appears with the first solve that completes, so
    // code that may run earlier has to allow for its absence, as is_kept_solution does, or call
    // require_solved first.
    setattr_fast(self, ZARN_STR("_is_solve"), nb::bool_(false));
    setattr_fast(self, ZARN_STR("_set_dimension"), checked(PySet_New(nullptr)));
    setattr_fast(self, ZARN_STR("_time_limit_seconds"), nb::none());
    setattr_fast(self, ZARN_STR("_prehandled"), nb::bool_(false));
}

// ---------------------------------------------------------------------------------------------
// The class. Its methods carry the annotations that the class body gives them.

// Annotations of the class body.
struct Ann {
    // These objects are built once, while the module is set up, and shared by the methods'
    // parameter lists, so that equal annotations are the same object.
    nb::object int_, str_, bool_, C, C_or_list, int_or_list, node_arg, circuit, opt_int, opt_str, loc_range, windows,
        dimension, params, var;
};

template <typename F>
nb::object op(const char *name, const std::vector<FastParam> &params, F body, const char *doc = nullptr,
              nb::handle returns = nb::handle()) {
    return vrp::op(kModule, "Vrp", name, params, std::move(body), doc, returns);
}

nb::object variable_getter(const Ann &a, const char *name, const char *engine_method, const char *doc) {
    PyObject *m = intern(engine_method);
    // The three getters differ in the engine method alone: the user id is converted by own_index,
    // which refuses a node without an index, the engine is asked for the variable of that index,
    // and the answer is wrapped with the model's owner.
    return op(
        name, {vrp::param("ori_node", a.int_)},
        [m](h self, h ori_node) { return new_var(self, call_on(routing(self), m, {own_index(self, ori_node)})); }, doc);
}

nb::object value_reader(const Ann &a, const char *name, const char *engine_method) {
    PyObject *m = intern(engine_method);
    // The captured name is the solution's method that read_value calls: Value, Min or Max. The
    // tests before that call are the same for the three.
    return op(name, {vrp::param("var", a.var)}, [m](h self, h var) { return read_value(self, var, m); }, nullptr, a.int_);
}

nb::object make_vrp_class(const Ann &a) {
    using vrp::param;
    // A default of None must be a real None object: param uses a null object to mean that the
    // parameter is required.
    auto none = [] { return nb::object(nb::none()); };
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = op("__init__",
                        {param("num_nodes", a.node_arg), param("circuit", a.circuit), param("depot", a.opt_int, none())},
                        &vrp_init);
    ns["set_distance"] = op(
        "set_distance", {param("distance_matrix", a.C)},
        [](h self, h distance_matrix) {
            changeable(self, "set_distance");
            // Registration comes first and also happens for a model without vehicles; what is left
            // out in that case is setting the costs.
            nb::object index = register_table(self, distance_matrix, true);
            // Without vehicles there is no arc cost to set (and the engine aborts on the call).
            if (core(self)->num_vehicles > 0)
                call_on(routing(self), ZARN_STR("SetArcCostEvaluatorOfAllVehicles"), {index});
        },
        "设置距离矩阵\n:param distance_matrix: 矩阵回调或者矩阵字典");
    ns["constrain_node_to_loc_range"] =
        op("constrain_node_to_loc_range", {param("loc_range", a.loc_range)}, &constrain_node_to_loc_range,
           "约束节点在所属路线中的位置范围: loc_range 为 {节点: (最小位置, 最大位置)}, 起点后的第一个节点位置为 1");
    ns["add_constr"] = op(
        "add_constr", {param("expr")},
        [](h self, h expr) {
            changeable(self, "add_constr");
            nb::object solver = call_on(routing(self), ZARN_STR("solver"), {});
            // The engine takes anything else for no constraint (None: a crash in the search) or
            // fails without a message, and posts another model's constraint on that model.
            require_instance(expr, py_attr("ortools.constraint_solver.pywrapcp", "Constraint"),
                             "add_constr takes a constraint of the routing model (a comparison of routing "
                             "variables), not ");
            vrp::require_same_model(solver, expr, "the constraint");
            call_on(solver, ZARN_STR("Add"), {expr});
        },
        "向路由模型的约束求解器添加约束");
    ns["add_dimension"] = op("add_dimension",
                             {param("evaluator_callback", a.C_or_list), param("slack_max", a.int_),
                              param("capacity", a.int_or_list), param("fix_start_cumul_to_zero", a.bool_),
                              param("name", a.str_)},
                             &add_dimension,
                             "添加维度: evaluator_callback 为转移表(或每辆车一个转移表的列表), capacity 为容量"
                             "(或每辆车一个容量的列表)",
                             a.dimension);
    ns["get_dimension"] = op("get_dimension", {param("name", a.str_)}, &get_dimension, "按名称获取维度", a.dimension);
    ns["add_time_dimension"] = op(
        "add_time_dimension",
        {param("time_callback", a.C), param("time_windows", a.windows, none()), param("slack_max", a.int_, nb::int_(0)),
         param("horizon", a.int_, nb::int_(1000000)), param("fix_start_cumul_to_zero", a.bool_, nb::bool_(true)),
         param("minimize_endpoints", a.bool_, nb::bool_(true)), param("name", a.str_, nb::str("Time"))},
        &add_time_dimension,
        "添加时间维度: time_callback 为行驶时间(服务时间由用户计入), time_windows 为 {节点: (最早, 最晚)}, "
        "slack_max 为最长等待时间, horizon 为时间上限; minimize_endpoints 时最小化各路线的出发与返回时间",
        a.dimension);
    ns["_set_cumul_range"] =
        op("_set_cumul_range",
           {param("dim", a.dimension), param("ori_node", a.int_), param("lb", a.int_), param("ub", a.int_)},
           &set_cumul_range,
           "将维度在节点处的累计量限制在 [lb, ub]: 节点自身的路由索引, 以及从该节点出发的车辆的起点; 路线终点不受限制");
    ns["add_pickup_and_delivery"] =
        op("add_pickup_and_delivery",
           {param("pickup", a.int_), param("delivery", a.int_), param("order_dimension_name", a.opt_str, none())},
           &add_pickup_and_delivery, "添加取送货对: 同一辆车服务; 给出维度名称时, 取货点在该维度上的累计量不大于送货点");
    ns["add_disjunction"] =
        op("add_disjunction",
           {param("ori_nodes", a.int_or_list), param("penalty", a.int_), param("max_cardinality", a.int_, nb::int_(1))},
           &add_disjunction,
           "添加析取: 单个节点时该节点可不访问, 不访问的惩罚为 penalty; 多个节点时最多访问 max_cardinality 个, "
           "不足的部分按 penalty 惩罚");
    ns["set_time_limit"] =
        op("set_time_limit", {param("seconds", a.int_)},
           [](h self, h seconds) {
               // The limit of the next solves: allowed after a solve, not while one runs.
               require_not_solving(core(self)->in_solve, "set_time_limit");
               // The value is just stored, not checked here. solve reads it when it starts, so the
               // last value set before a solve counts, and None or 0 removes the limit.
               setattr_fast(self, ZARN_STR("_time_limit_seconds"), seconds);
           });
    ns["solve"] = op("solve", {param("search_parameters", a.params, none())}, &solve,
                     "求解\n:param search_parameters: 搜索参数");
    ns["add_variable_by_finalizer"] =
        op("add_variable_by_finalizer",
           {param("var", a.var), param("maximize", a.bool_, nb::bool_(false)), param("weight", a.opt_int, none()),
            param("target", a.opt_int, none())},
           &add_variable_by_finalizer,
           "求解器每找到一个解都会调用终结器确定次要变量(如维度的累计量): 变量被最小化、最大化或推向目标值, "
           "权重越高优先级越高");
    ns["active_var"] = variable_getter(a, "active_var", "ActiveVar", "节点是否被访问的 0-1 变量");
    ns["next_var"] = variable_getter(a, "next_var", "NextVar", "路线中该节点的下一个节点(路由索引)变量");
    ns["vehicle_var"] = variable_getter(a, "vehicle_var", "VehicleVar", "服务该节点的车辆变量");
    ns["objective_value"] = op(
        "objective_value", {},
        [](h self) {
            require_solved(self);
            return call_on(getattr_fast(self, ZARN_STR("_Vrp__solution")), ZARN_STR("ObjectiveValue"), {});
        },
        "获取最优解值", a.int_);
    ns["set_fixed_cost_of_all_vehicles"] =
        op("set_fixed_cost_of_all_vehicles", {param("cost", a.int_)},
           [](h self, h cost) {
               changeable(self, "set_fixed_cost_of_all_vehicles");
               call_on(routing(self), ZARN_STR("SetFixedCostOfAllVehicles"), {fixed_cost_arg(cost)});
           },
           "所有车辆的固定成本: 路线非空的车辆支付该成本, 较大的固定成本使搜索少用车辆; 应在 solve 之前调用");
    ns["set_fixed_cost_of_vehicle"] = op(
        "set_fixed_cost_of_vehicle", {param("cost", a.int_), param("vehicle", a.int_)},
        [](h self, h cost, h vehicle) {
            changeable(self, "set_fixed_cost_of_vehicle");
            // The vehicle number is checked first, so when both arguments are wrong the error is
            // about the vehicle.
            nb::object v = vehicle_arg(self, vehicle);
            call_on(routing(self), ZARN_STR("SetFixedCostOfVehicle"), {fixed_cost_arg(cost), v});
        },
        "单辆车的固定成本: 路线非空时支付");
    ns["value"] = value_reader(a, "value", "Value");
    ns["value_min"] = value_reader(a, "value_min", "Min");
    ns["value_max"] = value_reader(a, "value_max", "Max");
    ns["num_vehicles"] =
        op("num_vehicles", {}, [](h self) { return call_on(routing(self), ZARN_STR("vehicles"), {}); }, nullptr, a.int_);
    ns["num_nodes"] =
        op("num_nodes", {}, [](h self) { return call_on(routing(self), ZARN_STR("nodes"), {}); }, nullptr, a.int_);
    ns["get_arc_cost_for_vehicle"] =
        op("get_arc_cost_for_vehicle",
           {param("from_ori_node", a.int_), param("to_ori_node", a.int_), param("vehicle", a.int_)}, &arc_cost, nullptr,
           a.int_);
    ns["_prehandle"] = op("_prehandle", {}, &prehandle);
    ns["_prehandle_vehicle_capacity"] = op("_prehandle_vehicle_capacity", {}, &prehandle_vehicle_capacity, "车辆最大容量限制");
    ns["_calc_solution"] = op("_calc_solution", {param("solution")}, &calc_solution, "打印解");
    // The object kept in Own and the one put into the class must be the same, because `replaced`
    // compares by identity. Making the operation a second time for the class would mark every Vrp
    // as overridden. The same holds for node_to_ori and index_to_node below.
    own().distance_callback =
        op("_distance_callback",
           {param("distance_matrix", a.C), param("from_index", a.int_), param("to_index", a.int_)}, &distance_callback);
    ns["_distance_callback"] = own().distance_callback;
    ns["_record"] = op("_record", {}, &record);
    ns["ori_to_node"] = op("ori_to_node", {param("ori_node", a.int_)}, &ori_to_node, nullptr, a.int_);
    own().node_to_ori = op(
        "node_to_ori", {param("node", a.int_)},
        [](h self, h node) { return checked(PyObject_GetItem(getattr_fast(self, ZARN_STR("_node_to_orid")).ptr(), node.ptr())); },
        nullptr, a.int_);
    ns["node_to_ori"] = own().node_to_ori;
    ns["node_to_index"] = op("node_to_index", {param("node", a.int_)}, &node_to_index, nullptr, a.int_);
    own().index_to_node = op("index_to_node", {param("index", a.int_)}, &index_to_node, nullptr, a.int_);
    ns["index_to_node"] = own().index_to_node;
    ns["ori_to_index"] = op(
        "ori_to_index", {param("ori_node", a.int_)},
        [](h self, h ori_node) {
            // Both steps go through the object, so replacing either conversion in a subclass
            // changes this one as well. With the ids [10, 20, 30], id 20 becomes node 1, and the
            // manager then gives that node's routing index, which need not be 1.
            return call_on(self, ZARN_STR("node_to_index"), {call_on(self, ZARN_STR("ori_to_node"), {ori_node})});
        },
        nullptr, a.int_);
    ns["index_to_ori"] = op(
        "index_to_ori", {param("index", a.int_)},
        [](h self, h index) {
            // The opposite direction of ori_to_index, and it covers more: route ends have no index
            // reachable from an id, yet they convert back to one here.
            return call_on(self, ZARN_STR("node_to_ori"), {call_on(self, ZARN_STR("index_to_node"), {index})});
        },
        nullptr, a.int_);
    return make_class("Vrp", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

// A data class made as the `dataclass` decorator makes one; fields are (name, annotation, default
// or a null handle for none).
nb::object make_record(const char *name, std::initializer_list<std::tuple<const char *, nb::object, bool>> fields,
                       nb::handle doc) {
    nb::handle field = py_attr("dataclasses", "field");
    nb::list record_fields;
    for (auto &[n, annotation, has_default] : fields) {
        // A field without a default is required when the record is made. Python's dataclasses want
        // such fields before those with a default, so the order in the given list matters: `node`
        // precedes `demands` in VrpNode.
        if (has_default) record_fields.append(nb::make_tuple(n, annotation, field("default"_a = nb::none())));
        else record_fields.append(nb::make_tuple(n, annotation));
    }
    nb::dict ns;
    ns["__doc__"] = doc;
    ns["__qualname__"] = nb::str(name);
    nb::object cls = py_attr("dataclasses", "make_dataclass")(name, record_fields, "namespace"_a = ns);
    // make_dataclass does not know which module the class is meant for. Pickling finds a class by
    // its module and qualified name, so both are set to where the class can be imported from.
    cls.attr("__module__") = nb::str(kModule);
    return cls;
}

}  // namespace

// The order follows what needs what: the typing names and the wrappers from the params module,
// then the records and the table type C, then the annotations built from them, and the Vrp class
// last.
ZARN_MODULE(vrp_solver) {
    g["collections"] = import_module("collections");
    g["dataclass"] = py_attr("dataclasses", "dataclass");
    for (const char *n : {"Callable", "Dict", "List", "Optional", "Tuple", "Union"}) g[n] = py_attr("typing", n);
    g["pywrapcp"] = import_module("ortools.constraint_solver.pywrapcp");
    for (const char *n : {"VrpRoutingDimension", "VrpRoutingSearchParameters", "VrpVar"}) g[n] = py_attr(kParams, n);

    h Optional = g["Optional"], Union = g["Union"], List = g["List"], Tuple = g["Tuple"], Dict = g["Dict"];
    nb::handle int_t = builtin("int"), str_t = builtin("str");
    // Optional[Union[int, List[int]]]: the `capacitys` and `demands` fields take one number, or a
    // list with one number per capacity position.
    nb::object int_or_list = subscript(Optional, subscript(Union, nb::make_tuple(int_t, subscript(List, int_t))));
    g["VehicleCircuit"] = make_record("VehicleCircuit",
                                      {{"name", subscript(Optional, str_t), true},
                                       {"start_node", subscript(Optional, int_t), true},
                                       {"end_node", subscript(Optional, int_t), true},
                                       {"capacitys", int_or_list, true}},
                                      nb::str("车辆相关配置"));
    nb::object pair = subscript(Tuple, nb::make_tuple(int_t, int_t));
    // Callable takes its argument types as a list, so the result reads Callable[[int, int], int].
    nb::list two_ints;
    two_ints.append(int_t);
    two_ints.append(int_t);
    nb::object callable = subscript(g["Callable"], nb::make_tuple(two_ints, int_t));
    // A transit table is a function of two user ids or a dict keyed by pairs of them: a function f
    // is asked f(4, 7), and a dict holds the same arc under the key (4, 7).
    g["C"] = subscript(Union, nb::make_tuple(callable, subscript(Dict, nb::make_tuple(pair, int_t))));
    g["VrpNode"] = make_record("VrpNode", {{"node", nb::borrow(int_t), false}, {"demands", int_or_list, true}},
                               nb::none());
    // Created once: if the module's setup runs again, the existing object stays, so tables
    // registered earlier and later refer to the same one. It answers 1 for whatever pair it is
    // given.
    if (!loc_distance().is_valid())
        loc_distance() = function("_loc_distance_matrix", [](h, h) { return 1; }, arg_none("_from_node"), arg_none("_to_node"));
    Ann a;
    a.int_ = nb::borrow(int_t);
    a.str_ = nb::borrow(str_t);
    a.bool_ = nb::borrow(builtin("bool"));
    a.C = nb::borrow(g["C"]);
    a.C_or_list = subscript(Union, nb::make_tuple(a.C, subscript(List, a.C)));
    a.int_or_list = subscript(Union, nb::make_tuple(int_t, subscript(List, int_t)));
    a.node_arg = subscript(Union, nb::make_tuple(subscript(List, int_t), int_t, subscript(List, g["VrpNode"])));
    a.circuit = subscript(List, g["VehicleCircuit"]);
    a.opt_int = subscript(Optional, int_t);
    a.opt_str = subscript(Optional, str_t);
    a.loc_range = subscript(Dict, nb::make_tuple(int_t, pair));
    a.windows = subscript(Optional, a.loc_range);
    a.dimension = nb::borrow(g["VrpRoutingDimension"]);
    a.params = subscript(Optional, g["VrpRoutingSearchParameters"]);
    a.var = nb::borrow(g["VrpVar"]);
    // Comes after the Ann fields are filled, because make_vrp_class copies them into the methods'
    // parameter lists while it builds the class.
    g["Vrp"] = make_vrp_class(a);
    nb::list all;
    for (const char *n : {"Vrp", "VrpNode", "VehicleCircuit"}) all.append(nb::str(n));
    // A star import brings in these three names. C and the wrapper classes remain reachable as
    // attributes of the module.
    g["__all__"] = all;
}

}  // namespace zarn
