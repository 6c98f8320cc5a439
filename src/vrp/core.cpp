#include "vrp/core.hpp"

#include <string>

namespace zarn::vrp {

namespace {

// Dict tables of models up to this many nodes become matrices (the engine keeps n*n values).
constexpr int64_t kMatrixMaxNodes = 3000;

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

void digest_add(uint64_t &h, int64_t v) {
    h ^= (uint64_t)v;
    h *= 1099511628211ULL;
}

// The value a dict table holds for the pair, or null when it holds none (the plain dict lookup:
// dict subclasses that change lookups are served through their own operations instead).
PyObject *dict_lookup(PyObject *table, PyObject *from_id, PyObject *to_id) {
    nb::object key = nb::make_tuple(nb::handle(from_id), nb::handle(to_id));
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
    if (unary) {
        return nb::cpp_function([core, body](int64_t i) -> nb::object {
            try {
                return body(i, 0);
            } catch (nb::python_error &e) {
                core->fail(e);
                return nb::borrow(missing_arc());
            }
        });
    }
    return nb::cpp_function([core, body](int64_t i, int64_t j) -> nb::object {
        try {
            return body(i, j);
        } catch (nb::python_error &e) {
            core->fail(e);
            return nb::borrow(missing_arc());
        }
    });
}

// A dict table as an n x n matrix of the engine's node numbers; TypeError for a value that is no
// integer. Fills the digest of the values.
nb::list dict_matrix(const Core &core, nb::handle table, uint64_t &digest) {
    digest = 1469598103934665603ULL;
    nb::list rows;
    for (int32_t a = 0; a < core.num_nodes; ++a) {
        nb::object row = checked(PyList_New(core.num_nodes));
        for (int32_t b = 0; b < core.num_nodes; ++b) {
            PyObject *v = dict_lookup(table.ptr(), orid(core, a), orid(core, b));
            nb::object value = v ? checked_transit(v, orid(core, a), orid(core, b)) : nb::borrow(missing_arc());
            digest_add(digest, PyLong_AsLongLong(value.ptr()));
            PyList_SET_ITEM(row.ptr(), b, value.release().ptr());
        }
        rows.append(row);
    }
    return rows;
}

nb::list constant_matrix(const Core &core, long value) {
    nb::list rows;
    for (int64_t a = 0; a < core.num_nodes; ++a) {
        nb::list row;
        for (int64_t b = 0; b < core.num_nodes; ++b) row.append(nb::int_(value));
        rows.append(row);
    }
    return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Core::fail(nb::python_error &e) {
    if (!pending.is_valid() || pending.is_none()) pending = nb::borrow(e.value());
    if (in_solve && !cancelled && routing) {
        cancelled = true;
        PyObject *r = PyObject_CallMethod(routing, "CancelSearch", nullptr);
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

void Core::check_snapshots() const {
    for (const Snapshot &s : snapshots) {
        uint64_t digest = 0;
        dict_matrix(*this, s.table, digest);
        if (digest != s.digest)
            raise(PyExc_ValueError,
                  "a transit table (dict) changed after it was registered: the routing model keeps the values it "
                  "had then; register tables once they are complete");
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

CorePtr core_of(nb::handle wrapped) {
    void *p = PyCapsule_GetPointer(wrapped.ptr(), kCapsule);
    if (!p) throw nb::python_error();
    return *static_cast<CorePtr *>(p);
}

bool is_transit_table(nb::handle table) {
    return PyDict_Check(table.ptr()) || PyCallable_Check(table.ptr());
}

nb::object checked_transit(nb::handle value, nb::handle from_id, nb::handle to_id) {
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
    if (!PyLong_CheckExact(as_int.ptr())) return nb::steal(PyLong_FromLongLong(x));  // bool and int subclasses
    return as_int;
}

nb::object table_value(nb::handle table, nb::handle from_id, nb::handle to_id) {
    if (PyDict_Check(table.ptr())) {
        nb::object key = nb::make_tuple(from_id, to_id);
        int has = PySequence_Contains(table.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) return nb::borrow(missing_arc());
        return checked_transit(checked(PyObject_GetItem(table.ptr(), key.ptr())), from_id, to_id);
    }
    if (!PyCallable_Check(table.ptr()))
        raise(PyExc_TypeError, "a transit table must be a dict keyed by (from, to) node ids or a callable of the "
                               "two ids, not " + str(nb::handle((PyObject *)Py_TYPE(table.ptr())).attr("__name__")));
    PyObject *args[3] = {nullptr, from_id.ptr(), to_id.ptr()};
    nb::object r = checked(PyObject_Vectorcall(table.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return checked_transit(r, from_id, to_id);
}

nb::object register_transit(nb::handle vrp, const CorePtr &core, nb::handle table, const Overrides &over,
                            nb::handle constant) {
    nb::handle routing = core->routing;
    if (!is_transit_table(table))
        raise(PyExc_TypeError, "a transit table must be a dict keyed by (from, to) node ids or a callable of the "
                               "two ids, not " + str(nb::handle((PyObject *)Py_TYPE(table.ptr())).attr("__name__")));
    static const bool has_matrix = engine_has("RegisterTransitMatrix");
    if (over.transit) {
        // Through the instance's own transit rule, as a subclass defines it.
        nb::object self = weak(vrp);
        nb::object t = nb::borrow(table);
        return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                       {engine_callback(
                           core,
                           [self, t](int64_t i, int64_t j) {
                               nb::object v = call_on(deref(self), ZARN_STR("_distance_callback"),
                                                      {t, nb::int_(i), nb::int_(j)});
                               return checked_transit(v, nb::int_(i), nb::int_(j));
                           },
                           false)});
    }
    bool small = core->num_nodes <= kMatrixMaxNodes;
    if (has_matrix && small && constant.is_valid() && table.is(constant))
        return call_on(routing, ZARN_STR("RegisterTransitMatrix"), {constant_matrix(*core, 1)});
    if (has_matrix && small && PyDict_Check(table.ptr()) && plain_lookup(table)) {
        uint64_t digest = 0;
        nb::list rows = dict_matrix(*core, table, digest);
        nb::object index = call_on(routing, ZARN_STR("RegisterTransitMatrix"), {rows});
        core->snapshots.push_back({nb::borrow(table), digest});
        return index;
    }
    // Served per request from C++.
    Core *c = core.get();
    nb::object t = nb::borrow(table);
    return call_on(routing, ZARN_STR("RegisterTransitCallback"),
                   {engine_callback(
                       core,
                       [c, t](int64_t i, int64_t j) {
                           return table_value(t, orid(*c, node_of(*c, i)), orid(*c, node_of(*c, j)));
                       },
                       false)});
}

nb::object register_demands(nb::handle vrp, const CorePtr &core, nb::list demands, const Overrides &over) {
    nb::handle routing = core->routing;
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
