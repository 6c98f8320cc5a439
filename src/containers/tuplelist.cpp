// zarn.tuplelist: a list of distinct index keys of one length, with pattern selection.
#include "core/core.hpp"

#include <vector>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.tuplelist";
constexpr const char *kDimMismatch = "传入的数据维度不一致。";

// Where the deprecation warning of `select` is attributed: this module, at a fixed line, with the
// module's own registry, so that the default filters show it once per process.
nb::handle g_warn_file, g_warn_registry;

// The contract class of tuplelist.
nb::object tuplelist_base() { return nb::borrow(py_attr("zarn.interface_", "ITuplelist")); }

bool is_userlist(nb::handle o) { return nb::isinstance(o, py_attr("collections", "UserList")); }

Py_ssize_t length(nb::handle o) { return get_length(o); }

bool same(PyObject *a, PyObject *b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The elements as a selection reads them: a private copy of `data`, so that code run by the
// comparisons (an element's or a pattern item's own equality, a tuple subclass's item access)
// cannot pull them from under the loop; `check` then raises RuntimeError when `data` was changed
// meanwhile, instead of answering from elements that are no longer the container's.
struct Snapshot {
    nb::object data;   // the container's list, as it was
    nb::object items;  // a copy of its elements
    Py_ssize_t size() const { return PyList_GET_SIZE(items.ptr()); }
    PyObject *at(Py_ssize_t i) const { return PyList_GET_ITEM(items.ptr(), i); }

    explicit Snapshot(nb::handle self) : data(self.attr("data")) {
        items = checked(PySequence_List(data.ptr()));
    }
    void check(nb::handle self) const {
        nb::object now = self.attr("data");
        bool same = now.ptr() == data.ptr();
        if (same && !PyList_Check(now.ptr())) now = checked(PySequence_List(now.ptr()));
        same = same && PyList_GET_SIZE(now.ptr()) == size();
        for (Py_ssize_t i = 0; same && i < size(); ++i) same = PyList_GET_ITEM(now.ptr(), i) == at(i);
        if (!same) raise(PyExc_RuntimeError, "tuplelist changed during the query (tuplelist在查询期间被改变)");
    }
};

nb::list duplicate(nb::handle init) {
    if (init.is_none()) return nb::list();
    nb::handle src = is_userlist(init) ? nb::handle(init.attr("data")) : init;
    nb::object keep = nb::borrow(src);
    nb::object items = nb::steal(PySequence_List(keep.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    Py_ssize_t first = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyList_GET_ITEM(items.ptr(), i);
        if (PyList_Check(e)) {
            PyObject *t = PyList_AsTuple(e);
            if (!t) throw nb::python_error();
            PyList_SetItem(items.ptr(), i, t);  // steals t, releases the list
            e = t;
        }
        Py_ssize_t len = length(e);
        if (i == 0) first = len;
        else if (len != first) raise(PyExc_ValueError, kDimMismatch);
    }
    // Distinct keys through a hash set; equal keys collapse onto the first one.
    nb::dict seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyList_GET_ITEM(items.ptr(), i);
        if (PyDict_SetDefault(seen.ptr(), e, Py_None) == nullptr) throw nb::python_error();
    }
    PyObject *keys = PyDict_Keys(seen.ptr());
    if (!keys) throw nb::python_error();
    return nb::steal<nb::list>(keys);
}

void init(nb::handle self, nb::handle seq) {
    nb::list lst = duplicate(seq);
    if (nb::len(lst) == 0) {
        self.attr("dim") = nb::none();
        self.attr("data") = nb::list();
    } else {
        self.attr("dim") = nb::int_(length(lst[0]));
        self.attr("data") = nb::list(lst);
    }
}

void append(nb::handle self, nb::handle item) {
    // Refused: a list of exactly the built-in type, or a list wrapper; a list subclass is a key.
    if (PyList_CheckExact(item.ptr()) || is_userlist(item)) raise(PyExc_ValueError, "append传入参数不能为集合");
    Snapshot snap(self);
    for (Py_ssize_t i = 0; i < snap.size(); ++i)
        if (same(snap.at(i), item.ptr(), Py_EQ)) {
            snap.check(self);
            return;
        }
    snap.check(self);  // the scan must have seen the container's current elements
    nb::object data = snap.data;
    nb::object dim = self.attr("dim");
    Py_ssize_t len = length(item);
    if (dim.is_none()) self.attr("dim") = nb::int_(len);
    else if (!eq(dim, nb::int_(len))) raise(PyExc_ValueError, kDimMismatch);
    data.attr("append")(item);
}

void extend(nb::handle self, nb::handle other) {
    nb::object src = is_userlist(other) ? nb::object(other.attr("data")) : nb::borrow(other);
    nb::object app = self.attr("append");
    for (nb::handle e : src) app(e);
}

nb::object get_dim(nb::handle self) {
    if (self.attr("dim").is_none()) {
        nb::object data = self.attr("data");
        self.attr("dim") = nb::len(data) == 0 ? nb::int_(0) : nb::int_(length(data[0]));
    }
    return self.attr("dim");
}

nb::list quickselect(nb::handle self, nb::args pattern) {
    Snapshot snap(self);
    Py_ssize_t np = PyTuple_GET_SIZE(pattern.ptr());
    if (np == 0) return nb::borrow<nb::list>(snap.items);
    nb::list out;
    if (snap.size() == 0) return out;
    nb::str star("*");
    if (eq(get_dim(self), nb::int_(1))) {
        PyObject *p = PyTuple_GET_ITEM(pattern.ptr(), 0);
        for (Py_ssize_t r = 0; r < snap.size(); ++r) {
            PyObject *e = snap.at(r);
            if (same(p, star.ptr(), Py_EQ) || same(p, e, Py_EQ)) out.append(nb::handle(e));
        }
        snap.check(self);
        return out;
    }
    for (Py_ssize_t r = 0; r < snap.size(); ++r) {
        PyObject *e = snap.at(r);
        Py_ssize_t n = PyObject_Size(e);
        if (n < 0) throw nb::python_error();
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            if (i >= np) raise(PyExc_IndexError, "tuple index out of range");
            PyObject *p = PyTuple_GET_ITEM(pattern.ptr(), i);
            if (same(p, star.ptr(), Py_EQ)) continue;
            nb::object x = nb::steal(PySequence_GetItem(e, i));
            if (!x.is_valid()) throw nb::python_error();
            if (same(p, x.ptr(), Py_NE)) ok = false;
        }
        if (ok) out.append(nb::handle(e));
    }
    snap.check(self);
    return out;
}

nb::object select(nb::handle self, nb::args args) {
    nb::str msg("call to deprecated function,use quickselect function");
    if (PyErr_WarnExplicitObject(PyExc_UserWarning, msg.ptr(), g_warn_file.ptr(), 3, nb::str(kModule).ptr(),
                                 g_warn_registry.ptr()) < 0)
        throw nb::python_error();
    Snapshot snap(self);
    Py_ssize_t n = snap.size();
    if (n == 0) return nb::list();
    Py_ssize_t np = PyTuple_GET_SIZE(args.ptr());
    if (np == 0) return snap.data;
    if (self.attr("dim").is_none()) self.attr("dim") = nb::int_(np);
    nb::object dim_obj = self.attr("dim");
    if (!eq(dim_obj, nb::int_(np))) raise(PyExc_ValueError, "传入的数据个数异常");
    Py_ssize_t dim = np;
    // Column table: position i of every element (a single value stands for itself).
    std::vector<std::vector<nb::object>> cols((size_t)dim);
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::handle e = snap.at(r);
        if (length(e) != dim) raise(PyExc_ValueError, kDimMismatch);
        bool seq = is_list_or_tuple(e);
        for (Py_ssize_t i = 0; i < dim; ++i) {
            if (seq) {
                nb::object x = nb::steal(PySequence_GetItem(e.ptr(), i));
                if (!x.is_valid()) throw nb::python_error();
                cols[(size_t)i].push_back(x);
            } else {
                cols[(size_t)i].push_back(nb::borrow(e));
            }
        }
    }
    nb::str star("*");
    std::vector<char> keep((size_t)n, 1);
    for (Py_ssize_t i = 0; i < dim; ++i) {
        PyObject *item = PyTuple_GET_ITEM(args.ptr(), i);
        if (same(item, star.ptr(), Py_EQ)) continue;
        bool scalar = PyLong_Check(item) || PyFloat_Check(item) || PyUnicode_Check(item);
        std::vector<char> match((size_t)n, 0);
        for (Py_ssize_t r = 0; r < n; ++r) {
            PyObject *x = cols[(size_t)i][(size_t)r].ptr();
            if (scalar) {
                match[(size_t)r] = same(x, item, Py_EQ);
            } else {
                int in = PySequence_Contains(item, x);
                if (in < 0) throw nb::python_error();
                match[(size_t)r] = (char)in;
            }
        }
        for (Py_ssize_t r = 0; r < n; ++r) keep[(size_t)r] = keep[(size_t)r] && match[(size_t)r];
    }
    snap.check(self);
    nb::list out;
    for (Py_ssize_t r = 0; r < n; ++r)
        if (keep[(size_t)r]) out.append(nb::handle(snap.at(r)));
    return out;
}

}  // namespace

ZARN_MODULE(tuplelist) {
    g["get_length"] = py_attr("zarn.utilx", "get_length");
    g["is_list_or_tuple"] = py_attr("zarn.utilx", "is_list_or_tuple");
    g["warn"] = py_attr("warnings", "warn");
    g["UserList"] = py_attr("collections", "UserList");
    nb::object base = tuplelist_base();
    g["ITuplelist"] = base;

    nb::dict registry;
    g["__warningregistry__"] = registry;
    g_warn_registry = registry.inc_ref();
    g_warn_file = (g.contains("__file__") ? nb::object(g["__file__"]) : nb::object(nb::str(kModule))).release();

    nb::dict ns;
    ns["__doc__"] = nb::none();
    // The public operations are fast methods (src/common/py.hpp): they show their parameters and
    // annotations to inspect.signature.
    ns["__init__"] = fast_operation(kModule, "tuplelist", "__init__", &init, "seq"_a.none() = nb::none());
    ns["append"] = fast_operation(kModule, "tuplelist", "append", &append, "item"_a.none());
    ns["extend"] = fast_operation(kModule, "tuplelist", "extend", &extend, "other"_a.none());
    ns["quickselect"] = fast_method("quickselect", {fast_star("pattern")}, [](nb::handle self, const nb::handle *a) {
        return nb::object(quickselect(self, nb::borrow<nb::args>(a[0])));
    }, kModule, "tuplelist.quickselect");
    ns["select"] = fast_method("select", {fast_star("args")}, [](nb::handle self, const nb::handle *a) {
        return select(self, nb::borrow<nb::args>(a[0]));
    }, kModule, "tuplelist.select");
    nb::dict names;
    names["Iterable"] = py_attr("typing", "Iterable");
    annotate(ns["extend"], names, {{"other", "Iterable"}});
    annotate(ns["quickselect"], names, {}, "list");
    annotate(ns["select"], names, {}, "list");
    ns["_get_dim"] = method("_get_dim", &get_dim);
    ns["_duplicate"] = static_method(function("_duplicate", &duplicate, "initList"_a.none()));
    g["tuplelist"] = make_class("tuplelist", nb::make_tuple(base), ns, nb::str(kModule), py_attr("abc", "ABCMeta"));
}

}  // namespace zarn
