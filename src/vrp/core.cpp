#include "vrp/core.hpp"

#include <string>

namespace zarn::vrp {

namespace {

// Dict tables of models up to this many nodes keep their values during a search (n*n of them).
constexpr int64_t kCacheMaxNodes = 4000;

constexpr const char *kCapsule = "zarn.vrp.core";

PyObject *missing_arc() {
    static PyObject *v = PyLong_FromLongLong(kMissingArc);  // kept for the life of the interpreter
    return v;
}

// The engine's handles on the routing model, looked up once.
bool engine_has(const char *name) {
    int r = PyObject_HasAttrString(py_attr("ortools.constraint_solver.pywrapcp", "RoutingModel").ptr(), name);
    return r == 1;
}

// The value a dict table holds for the pair, or null when it holds none (the plain dict lookup:
// dict subclasses that change lookups are served through their own operations instead).
PyObject *dict_lookup(PyObject *table, PyObject *from_id, PyObject *to_id) {
    nb::object key = checked(PyTuple_Pack(2, from_id, to_id));
    PyObject *v = PyDict_GetItemWithError(table, key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// True when the dict's type looks pairs up the way dict itself does.
bool plain_lookup(nb::handle table) {
    if (PyDict_CheckExact(table.ptr())) return true;
    nb::handle t = nb::handle((PyObject *)Py_TYPE(table.ptr()));
    nb::handle d = nb::handle((PyObject *)&PyDict_Type);
    for (const char *op : {"__contains__", "__getitem__"}) {
        nb::object a = getattr(t, op), b = getattr(d, op);
        if (!a.is(b)) return false;
    }
    return true;
}

nb::object weak(nb::handle o) { return checked(PyWeakref_NewRef(o.ptr(), nullptr)); }

// The object a weak reference points to; ReferenceError when it is gone.
nb::object deref(nb::handle ref) {
    PyObject *o = PyWeakref_GetObject(ref.ptr());
    if (!o) throw nb::python_error();
    if (o == Py_None) raise(PyExc_ReferenceError, "the routing model's Vrp no longer exists");
    return nb::borrow(o);
}

[[noreturn]] void raise_not_a_table(nb::handle table) {
    raise(PyExc_TypeError, "a transit table must be a mapping keyed by (from, to) node ids or a callable of the "
                           "two ids, not " + str(nb::handle((PyObject *)Py_TYPE(table.ptr())).attr("__name__")));
}

// Node number of a routing index the engine handed out.
int32_t node_of(const Core &core, int64_t index) {
    if (index < 0 || index >= (int64_t)core.index_node.size())
        raise(PyExc_ValueError, "routing index " + std::to_string(index) + " does not exist");
    return core.index_node[(size_t)index];
}

PyObject *orid(const Core &core, int32_t node) { return PyTuple_GET_ITEM(core.orids.ptr(), node); }

// A function for the engine: errors are kept on the core (the engine would drop them) and the
// arc gets the missing-arc value.
template <typename F>
nb::object engine_callback(const CorePtr &core, F body, bool unary) {
    auto call = [core, body](int64_t i, int64_t j) -> nb::object {
        try {
            // The engine runs no Python code of its own while it searches: pending signals (Ctrl-C)
            // are looked at here, every few thousand values, and end the search like an error.
            if ((++core->calls & 4095) == 0) check_signals();
            return body(i, j);
        } catch (nb::python_error &e) {
            core->fail(e);
            return nb::borrow(missing_arc());
        }
    };
    if (unary) return nb::cpp_function([call](int64_t i) { return call(i, 0); });
    return nb::cpp_function([call](int64_t i, int64_t j) { return call(i, j); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

nb::object engine_object(const nb::object &ref) {
    PyObject *o = ref.is_valid() ? PyWeakref_GetObject(ref.ptr()) : Py_None;
    if (!o) throw nb::python_error();
    if (o == Py_None) raise(PyExc_ReferenceError, "the routing model of this Vrp no longer exists");
    return nb::borrow(o);
}

}  // namespace

nb::object Core::manager() const { return engine_object(manager_ref); }
nb::object Core::routing() const { return engine_object(routing_ref); }

void Core::fail(nb::python_error &e) {
    if (!pending.is_valid() || pending.is_none()) pending = nb::borrow(e.value());
    if (in_solve && !cancelled) {
        cancelled = true;
        PyObject *routing = routing_ref.is_valid() ? PyWeakref_GetObject(routing_ref.ptr()) : nullptr;
        PyObject *r = routing && routing != Py_None ? PyObject_CallMethod(routing, "CancelSearch", nullptr) : nullptr;
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
}

void Core::raise_pending() {
    if (!pending.is_valid() || pending.is_none()) return;
    nb::object e = pending;
    pending = nb::none();
    PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
    throw nb::python_error();
}

namespace {

// Fills the values of a dict table from one pass over its items: the value stored under (a, b)
// for every pair of node numbers whose user ids are a and b (what a lookup of the pair finds), the
// missing-arc value for every other pair. A key the pass cannot map for certain (not a plain
// tuple) leaves the pairs it did not fill to be looked up one by one.
void fill(const Core &core, Core::DictTable &d) {
    size_t n = (size_t)core.num_nodes;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool complete = true;
    for (size_t step = 0; PyDict_Next(d.table.ptr(), &pos, &key, &value); ++step) {
        check_signals(step, 4096);
        if (!PyTuple_CheckExact(key)) {
            complete = false;
            continue;
        }
        if (PyTuple_GET_SIZE(key) != 2) continue;
        PyObject *from = PyDict_GetItemWithError(core.id_nodes.ptr(), PyTuple_GET_ITEM(key, 0));
        if (!from && PyErr_Occurred()) throw nb::python_error();
        PyObject *to = from ? PyDict_GetItemWithError(core.id_nodes.ptr(), PyTuple_GET_ITEM(key, 1)) : nullptr;
        if (!to) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object v = checked_transit(value, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), d.costs);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(from); ++i) {
            size_t row = (size_t)PyLong_AsSsize_t(PyList_GET_ITEM(from, i)) * n;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(to); ++j) {
                PyObject *&slot = d.values[row + (size_t)PyLong_AsSsize_t(PyList_GET_ITEM(to, j))];
                Py_XDECREF(slot);
                slot = v.inc_ref().ptr();
            }
        }
    }
    if (!complete) return;
    for (PyObject *&slot : d.values) {
        if (!slot) slot = nb::handle(missing_arc()).inc_ref().ptr();
    }
}

}  // namespace

void Core::begin_search() {
    caching = !runs_user_code && num_nodes <= kCacheMaxNodes;
    if (!caching) return;
    size_t n = (size_t)(num_nodes * num_nodes);
    try {
        for (auto &d : dicts) {
            d->values.assign(n, nullptr);
            fill(*this, *d);
        }
    } catch (...) {
        end_search();
        throw;
    }
}

void Core::end_search() {
    caching = false;
    for (auto &d : dicts) {
        for (PyObject *v : d->values) Py_XDECREF(v);
        std::vector<PyObject *>().swap(d->values);
    }
}

nb::object wrap_core(CorePtr core) {
    auto *held = new CorePtr(std::move(core));
    PyObject *capsule = PyCapsule_New(held, kCapsule, [](PyObject *c) {
        delete static_cast<CorePtr *>(PyCapsule_GetPointer(c, kCapsule));
    });
    if (!capsule) {
        delete held;
        throw nb::python_error();
    }
    return nb::steal(capsule);
}

CorePtr core_field(nb::handle self, PyObject *field) {
    return *static_cast<CorePtr *>(capsule_field(self, field, kCapsule));
}

nb::object make_owner(nb::handle manager, nb::handle routing, nb::handle core) {
    return nb::make_tuple(manager, routing, core);
}

nb::object no_owner() { return nb::tuple(); }

CorePtr owner_core(nb::handle wrapper, PyObject *owner_field) {
    nb::object owner = typed_field(wrapper, owner_field, &PyTuple_Type);
    Py_ssize_t n = PyTuple_GET_SIZE(owner.ptr());
    if (n == 0) return nullptr;
    PyObject *core = n == 3 ? PyTuple_GET_ITEM(owner.ptr(), 2) : nullptr;
    if (!core || !PyCapsule_IsValid(core, kCapsule)) raise_field_type(wrapper, owner_field, "the owner a Vrp gave");
    return *static_cast<CorePtr *>(PyCapsule_GetPointer(core, kCapsule));
}

void require_changeable(const Core &core, const char *what) {
    require_not_solving(core.in_solve, what);
    if (core.closed)
        raise(PyExc_RuntimeError, std::string("the routing model was closed by its first solve: ") + what +
                                      " is not possible after solve (the engine takes no change to a model it has "
                                      "solved); build a new Vrp for a changed model");
}

bool is_mapping(nb::handle table) {
    if (PyDict_Check(table.ptr())) return true;
    static nb::handle mapping = py_attr("collections.abc", "Mapping");
    int is = PyObject_IsInstance(table.ptr(), mapping.ptr());
    if (is < 0) throw nb::python_error();
    return is;
}

bool is_transit_table(nb::handle table) { return is_mapping(table) || PyCallable_Check(table.ptr()); }

nb::object checked_transit(nb::handle value, nb::handle from_id, nb::handle to_id, bool costs) {
    PyObject *v = value.ptr();
    auto arc = [&] { return "(" + zarn::repr(from_id) + ", " + zarn::repr(to_id) + ")"; };
    nb::object as_int;
    if (PyLong_Check(v)) {
        as_int = nb::borrow(v);
    } else if (PyIndex_Check(v) && !PyFloat_Check(v)) {
        as_int = checked(PyNumber_Index(v));
    } else {
        raise(PyExc_TypeError, "the transit table gives " + zarn::repr(value) + " for the arc " + arc() +
                                   ": transit values must be integers");
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow)
        raise(PyExc_OverflowError, "the transit table gives " + zarn::repr(value) + " for the arc " + arc() +
                                       ", out of the 64-bit range");
    if (costs && x < 0)
        raise(PyExc_ValueError, "the distance table gives " + std::to_string(x) + " for the arc " + arc() +
                                    ": arc costs must be >= 0 (the engine finds no route with a negative one)");
    if (!PyLong_CheckExact(as_int.ptr())) return nb::steal(PyLong_FromLongLong(x));  // bool and int subclasses
    return as_int;
}

namespace {

// The value a mapping holds for the pair (membership first: a mapping that makes missing entries
// on demand is never asked for one), or the missing-arc value.
nb::object mapping_value(nb::handle table, nb::handle from_id, nb::handle to_id) {
    nb::object key = nb::make_tuple(from_id, to_id);
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::borrow(missing_arc());
    return checked(PyObject_GetItem(table.ptr(), key.ptr()));
}

nb::object call_table(nb::handle table, nb::handle from_id, nb::handle to_id) {
    PyObject *args[3] = {nullptr, from_id.ptr(), to_id.ptr()};
    return checked(PyObject_Vectorcall(table.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

nb::object table_value(nb::handle table, nb::handle from_id, nb::handle to_id, bool check, bool costs) {
    nb::object v;
    if (is_mapping(table)) v = mapping_value(table, from_id, to_id);
    else if (PyCallable_Check(table.ptr())) v = call_table(table, from_id, to_id);
    else raise_not_a_table(table);
    return check ? checked_transit(v, from_id, to_id, costs) : v;
}

uintptr_t solver_address(nb::handle obj) {
    static nb::handle base = py_attr("ortools.constraint_solver.pywrapcp", "PropagationBaseObject");
    static nb::handle solver = py_attr("ortools.constraint_solver.pywrapcp", "Solver");
    int is_solver = PyObject_IsInstance(obj.ptr(), solver.ptr());
    if (is_solver < 0) throw nb::python_error();
    int is = is_solver ? 1 : PyObject_IsInstance(obj.ptr(), base.ptr());
    if (is < 0) throw nb::python_error();
    if (!is) return 0;
    // A new proxy on every call: the engine object is told by the address the proxy holds.
    return engine_address(is_solver ? nb::borrow(obj) : call_on(obj, ZARN_STR("solver"), {}));
}

uintptr_t engine_address(nb::handle proxy) {
    nb::object address = checked(PyNumber_Long(getattr_fast(proxy, ZARN_STR("this")).ptr()));
    void *p = PyLong_AsVoidPtr(address.ptr());
    if (!p && PyErr_Occurred()) throw nb::python_error();
    return (uintptr_t)p;
}

void require_same_model(nb::handle a, nb::handle b, const char *what) {
    uintptr_t sa = solver_address(a), sb = solver_address(b);
    if (sa && sb && sa != sb)
        raise(PyExc_ValueError, std::string(what) + " belongs to another routing model: variables and constraints "
                                                    "of one Vrp cannot be used with another");
}

nb::object register_transit(nb::handle vrp, const CorePtr &core, nb::handle table, const Overrides &over,
                            nb::handle constant, bool costs) {
    nb::object routing = core->routing();
    if (!is_transit_table(table)) raise_not_a_table(table);
    if (over.transit) {
        // Through the instance's own transit rule, as a subclass defines it.
        core->runs_user_code = true;
        nb::object self = weak(vrp);
        nb::object t = nb::borrow(table);
        return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                       {engine_callback(
                           core,
                           [self, t, costs](int64_t i, int64_t j) {
                               nb::object v = call_on(deref(self), ZARN_STR("_distance_callback"),
                                                      {t, nb::int_(i), nb::int_(j)});
                               return checked_transit(v, nb::int_(i), nb::int_(j), costs);
                           },
                           false)});
    }
    Core *c = core.get();
    if (constant.is_valid() && table.is(constant)) {
        return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                       {engine_callback(core, [](int64_t, int64_t) { return nb::int_(1); }, false)});
    }
    if (PyDict_Check(table.ptr()) && plain_lookup(table)) {
        // Values that are no integers are refused now rather than in the middle of a search.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            bool pair = PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2;
            checked_transit(v, pair ? PyTuple_GET_ITEM(key, 0) : key, pair ? PyTuple_GET_ITEM(key, 1) : Py_None,
                            costs);
        }
        core->dicts.push_back(std::make_unique<Core::DictTable>(Core::DictTable{nb::borrow(table), costs, {}}));
        Core::DictTable *d = core->dicts.back().get();
        return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                       {engine_callback(
                           core,
                           [c, d](int64_t i, int64_t j) -> nb::object {
                               int32_t na = node_of(*c, i), nb_ = node_of(*c, j);
                               size_t at = (size_t)na * (size_t)c->num_nodes + (size_t)nb_;
                               if (c->caching && d->values[at]) return nb::borrow(d->values[at]);
                               PyObject *a = orid(*c, na), *b = orid(*c, nb_);
                               PyObject *v = dict_lookup(d->table.ptr(), a, b);
                               nb::object value = v ? checked_transit(v, a, b, d->costs) : nb::borrow(missing_arc());
                               if (c->caching) d->values[at] = nb::object(value).release().ptr();
                               return value;
                           },
                           false)});
    }
    // A callable, or a mapping other than a plain dict: its Python code runs per request.
    core->runs_user_code = true;
    nb::object t = nb::borrow(table);
    auto serve = [&](auto value) {
        return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                       {engine_callback(
                           core,
                           [c, t, costs, value](int64_t i, int64_t j) {
                               PyObject *a = orid(*c, node_of(*c, i)), *b = orid(*c, node_of(*c, j));
                               return checked_transit(value(t, a, b), a, b, costs);
                           },
                           false)});
    };
    if (is_mapping(table)) return serve(&mapping_value);
    return serve(&call_table);
}

nb::object register_demands(nb::handle vrp, const CorePtr &core, nb::list demands, const Overrides &over) {
    nb::object routing = core->routing();
    static const bool has_vector = engine_has("RegisterUnaryTransitVector");
    if (!over.index && has_vector) return call_on(routing, ZARN_STR("RegisterUnaryTransitVector"), {demands});
    nb::object self = weak(vrp);
    Core *c = core.get();
    bool through_instance = over.index;
    return call_on(routing, ZARN_STR("RegisterUnaryTransitCallback"),
                   {engine_callback(
                       core,
                       [self, c, demands, through_instance](int64_t i, int64_t) -> nb::object {
                           nb::object node = through_instance
                                                 ? call_on(deref(self), ZARN_STR("index_to_node"), {nb::int_(i)})
                                                 : nb::int_(node_of(*c, i));
                           return checked(PyObject_GetItem(demands.ptr(), node.ptr()));
                       },
                       true)});
}

}  // namespace zarn::vrp
