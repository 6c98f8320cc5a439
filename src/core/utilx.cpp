// zarn.utilx: INFINITY, bound normalisation, index combinations, 0-1 variable checks.
#include "core/core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace zarn {

namespace {

nb::object ceil_or_floor(nb::handle v, bool up) {
    // Infinite bounds map to the package's own infinite bound instead of overflowing.
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isinf(d)) return nb::int_(d > 0 ? INFINITY_BOUND : -INFINITY_BOUND);
        if (!std::isnan(d)) {
            nb::object r = nb::steal(PyLong_FromDouble(up ? std::ceil(d) : std::floor(d)));
            if (!r.is_valid()) throw nb::python_error();
            return r;
        }
    }
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    return py_attr("math", up ? "ceil" : "floor")(v);
}

// The items of a list or tuple (subclasses read as the built-in type), as a new tuple.
nb::object items_tuple(PyObject *o) {
    if (PyList_Check(o)) return checked(PyList_AsTuple(o));
    return checked(PyTuple_GetSlice(o, 0, PyTuple_GET_SIZE(o)));
}

nb::list as_list(nb::handle o) {
    if (PyList_Check(o.ptr())) return nb::borrow<nb::list>(o);
    nb::list l;
    l.append(o);
    return l;
}

// Product of the positions of `lst` (two or more): each position's alternatives (a list's items,
// anything else as one alternative), each alternative spliced into the key (a list or tuple by its
// items, anything else as itself), first position slowest. Built by an odometer over the
// positions, so any number of positions works without recursion.
nb::object combinations(nb::list lst) {
    Py_ssize_t npos = PyList_GET_SIZE(lst.ptr());
    if (npos <= 0) return nb::list();
    if (npos == 1) return nb::borrow(PyList_GET_ITEM(lst.ptr(), 0));
    // Private copies: every alternative as a tuple of the items it splices, so that nothing the
    // loop reads can change under it (allocation may run finalizers of arbitrary objects).
    std::vector<std::vector<nb::object>> alts((size_t)npos);
    size_t total = 1;
    for (Py_ssize_t p = 0; p < npos; ++p) {
        nb::list choices = as_list(nb::handle(PyList_GET_ITEM(lst.ptr(), p)));
        nb::object frozen = items_tuple(choices.ptr());
        Py_ssize_t m = PyTuple_GET_SIZE(frozen.ptr());
        auto &slot = alts[(size_t)p];
        slot.reserve((size_t)m);
        for (Py_ssize_t i = 0; i < m; ++i) {
            PyObject *a = PyTuple_GET_ITEM(frozen.ptr(), i);
            if (PyList_Check(a) || PyTuple_Check(a)) slot.push_back(items_tuple(a));
            else slot.push_back(checked(PyTuple_Pack(1, a)));
        }
        if (m == 0) total = 0;
        else if (total != 0 && total > (size_t)PY_SSIZE_T_MAX / (size_t)m)
            raise(PyExc_MemoryError, "get_combinations: the product of the index lists is too large");
        else total *= (size_t)m;
        check_signals((size_t)p, 4096);
    }
    nb::object result = checked(PyList_New((Py_ssize_t)total));
    std::vector<size_t> at((size_t)npos, 0);
    for (size_t r = 0; r < total; ++r) {
        check_signals(r, 1024);
        Py_ssize_t len = 0;
        for (Py_ssize_t p = 0; p < npos; ++p) len += PyTuple_GET_SIZE(alts[(size_t)p][at[(size_t)p]].ptr());
        PyObject *key = PyTuple_New(len);
        if (!key) throw nb::python_error();
        Py_ssize_t k = 0;
        bool atomic = true;  // no item that could take part in a cycle
        for (Py_ssize_t p = 0; p < npos; ++p) {
            PyObject *part = alts[(size_t)p][at[(size_t)p]].ptr();
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(part); ++j) {
                PyObject *h = PyTuple_GET_ITEM(part, j);
                Py_INCREF(h);
                PyTuple_SET_ITEM(key, k++, h);
                if (PyObject_IS_GC(h) && !(PyTuple_CheckExact(h) && !PyObject_GC_IsTracked(h))) atomic = false;
            }
        }
        // The collector's own rule for tuples, applied now rather than at its next pass over the
        // young objects: a tuple of numbers and strings is never part of a cycle.
        if (atomic) PyObject_GC_UnTrack(key);
        PyList_SET_ITEM(result.ptr(), (Py_ssize_t)r, key);
        for (Py_ssize_t p = npos - 1; p >= 0; --p) {  // the last position moves fastest
            if (++at[(size_t)p] < alts[(size_t)p].size()) break;
            at[(size_t)p] = 0;
        }
    }
    return result;
}

bool bool_test_raw(nb::handle var) {
    nb::object ub = nb::steal(PyObject_GetAttrString(var.ptr(), "UB"));
    if (!ub.is_valid()) throw nb::python_error();
    nb::int_ one(1), zero(0);
    if (!eq(ub, one)) return false;
    nb::object lb = nb::steal(PyObject_GetAttrString(var.ptr(), "LB"));
    if (!lb.is_valid()) throw nb::python_error();
    return eq(lb, zero);
}

PyTypeObject *g_known_class = nullptr;
KnownBoolVar g_known_test = nullptr;
thread_local CheckedBinaries *g_checked = nullptr;  // the innermost live one of this thread

// is_bool_var, noting in `checked` (when given) a variable whose bounds were read and found 0-1.
bool bool_var_noted(nb::handle var, CheckedBinaries *checked) {
    if (g_checked && g_checked->holds(var.ptr())) return true;
    if (Py_TYPE(var.ptr()) == g_known_class && g_known_test(var)) {
        if (checked) checked->note(var.ptr());
        return true;
    }
    try {
        bool yes = bool_test_raw(var);
        if (yes && checked) checked->note(var.ptr());
        return yes;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) return true;
        throw;
    }
}

void check_one(nb::handle item, CheckedBinaries *checked) {
    if (bool_var_noted(item, checked)) return;
    nb::object name = item.attr("VarName");
    nb::object text = nb::steal(PyObject_Format(name.ptr(), nb::str("").ptr()));
    if (!text.is_valid()) throw nb::python_error();
    raise(PyExc_RuntimeError, str(text) + " is not a binary variable.");
}

bool fuzzy_match(nb::handle a, nb::handle b) {
    nb::object v1 = nb::borrow(a), v2 = nb::borrow(b);
    if (!is_list_or_tuple(a) && !is_list_or_tuple(b)) {
        v1 = nb::make_tuple(a);
        v2 = nb::make_tuple(b);
    }
    Py_ssize_t n1 = PyObject_Size(v1.ptr());
    if (n1 < 0) throw nb::python_error();
    Py_ssize_t n2 = PyObject_Size(v2.ptr());
    if (n2 < 0) throw nb::python_error();
    if (n1 != n2) raise(PyExc_ValueError, "元组大小不匹配");
    nb::str star("*");
    for (Py_ssize_t i = 0; i < n1; ++i) {
        nb::object x = nb::steal(PySequence_GetItem(v1.ptr(), i));
        if (!x.is_valid()) throw nb::python_error();
        nb::object y = nb::steal(PySequence_GetItem(v2.ptr(), i));
        if (!y.is_valid()) throw nb::python_error();
        if (eq(x, star) || eq(y, star)) continue;
        int ne = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_NE);
        if (ne < 0) throw nb::python_error();
        if (ne) return false;
    }
    return true;
}

}  // namespace

CheckedBinaries::CheckedBinaries() : outer_(g_checked) { g_checked = this; }
CheckedBinaries::~CheckedBinaries() { g_checked = outer_; }
bool CheckedBinaries::holds(PyObject *var) const {
    for (PyObject *v : vars_)
        if (v == var) return true;
    return outer_ && outer_->holds(var);
}

nb::handle infinity() {
    static nb::handle h = nb::int_(INFINITY_BOUND).release();
    return h;
}

std::pair<nb::object, nb::object> get_update_lub(nb::handle lb_in, nb::handle ub_in, nb::handle vt) {
    nb::object lb = lb_in.is_none() ? nb::object(nb::int_(0)) : nb::borrow(lb_in);
    nb::object ub = ub_in.is_none() ? nb::borrow(infinity()) : nb::borrow(ub_in);
    nb::handle INTEGER = vtype::INTEGER(), BINARY = vtype::BINARY();
    if (vt.ptr() != BINARY.ptr() && is_member(vt, INTEGER)) {
        lb = ceil_or_floor(lb, true);
        ub = ceil_or_floor(ub, false);
    }
    if (vt.ptr() != INTEGER.ptr() && is_member(vt, BINARY)) {
        // NaN is no bound: compared, it would fix the variable (at 1 as a lower bound, at 0 as an
        // upper one).
        for (auto [bound, which] : {std::pair{lb.ptr(), "lower"}, std::pair{ub.ptr(), "upper"}})
            if (PyFloat_Check(bound) && std::isnan(PyFloat_AS_DOUBLE(bound)))
                raise(PyExc_ValueError, std::string("the ") + which + " bound of a variable is nan, not a number");
        // A plain number is compared as its double (as Python compares it), anything else by Python.
        double d;
        bool up = exact_number(ub.ptr(), d) ? d >= 1 : ge(ub, nb::int_(1));
        bool down = exact_number(lb.ptr(), d) ? d <= 0 : le(lb, nb::int_(0));
        if (!down && !up) raise(PyExc_Exception, "变量lb > ub");  // lb 1 and ub 0
        return {nb::int_(down ? 0 : 1), nb::int_(up ? 1 : 0)};
    }
    if (gt(lb, ub)) raise(PyExc_Exception, "变量lb > ub");
    return {lb, ub};
}

bool is_list_or_tuple(nb::handle items) { return PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()); }

bool is_real(nb::handle expr) { return PyLong_Check(expr.ptr()) || PyFloat_Check(expr.ptr()); }

bool is_generator(nb::handle obj) {
    if (PyGen_Check(obj.ptr())) return true;
    PyObject *o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) ||
        PyDict_Check(o) || o == Py_None)
        return false;
    // A generator function is callable: anything else is none without asking inspect.
    if (!PyCallable_Check(o)) return false;
    return truthy(py_attr("inspect", "isgeneratorfunction")(obj));
}

Py_ssize_t get_length(nb::handle arg) {
    if (!is_list_or_tuple(arg)) return 1;
    return PyList_Check(arg.ptr()) ? PyList_GET_SIZE(arg.ptr()) : PyTuple_GET_SIZE(arg.ptr());
}

nb::object get_combinations(nb::handle lst) { return combinations(as_list(lst)); }

void require_keys_fit(double keys, Py_ssize_t nargs) {
    // Each key costs at least its tuple, its dictionary entry and its variable.
    const double per_key = 8.0 * (double)nargs + 160.0;
    if (keys * per_key <= physical_memory()) return;
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", keys);
    raise(PyExc_MemoryError, std::string("addVars: ") + text + " index combinations do not fit in memory");
}

nb::list index_lists(nb::handle indices) {
    // The number of keys is known before anything is built: a product of 0 gives the one empty
    // list (no key) at once, and one that cannot fit in memory is refused before a key exists.
    Py_ssize_t nargs = PyObject_Size(indices.ptr());
    if (nargs < 0) throw nb::python_error();
    std::vector<long long> counts;
    nb::object too_large;  // the first count beyond 64 bits
    for (nb::handle index_arg : indices) {
        if (PyLong_Check(index_arg.ptr())) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(index_arg.ptr(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow > 0 && !too_large.is_valid()) too_large = nb::borrow(index_arg);
            counts.push_back(overflow > 0 ? std::numeric_limits<long long>::max() : overflow < 0 || n < 0 ? 0 : n);
        } else if (is_list_or_tuple(index_arg)) {
            // In a product a tuple is one alternative; alone, its items are the keys.
            bool alternatives = nargs == 1 || PyList_Check(index_arg.ptr());
            counts.push_back(alternatives ? (long long)get_length(index_arg) : 1);
        } else if (PyUnicode_Check(index_arg.ptr())) {
            counts.push_back(1);
        } else {
            raise(PyExc_ValueError, "error input");
        }
    }
    nb::list lists;
    if (std::find(counts.begin(), counts.end(), 0LL) != counts.end()) {
        lists.append(nb::list());
        return lists;
    }
    if (too_large.is_valid()) raise(PyExc_OverflowError, "index count " + zarn::repr(too_large) + " is too large");
    double total = 1;
    for (long long c : counts) total *= (double)c;
    require_keys_fit(total, nargs);
    size_t a = 0;
    for (nb::handle index_arg : indices) {
        if (PyLong_Check(index_arg.ptr())) {
            long long n = counts[a];
            nb::object values = checked(PyList_New((Py_ssize_t)n));
            for (long long i = 0; i < n; ++i) {
                check_signals((size_t)i, 4096);
                PyList_SET_ITEM(values.ptr(), (Py_ssize_t)i, checked(PyLong_FromLongLong(i)).release().ptr());
            }
            lists.append(values);
        } else if (is_list_or_tuple(index_arg)) {
            lists.append(index_arg);
        } else {
            nb::list one;
            one.append(index_arg);
            lists.append(one);
        }
        ++a;
    }
    return lists;
}

void set_known_bool_var(PyTypeObject *cls, KnownBoolVar test) {
    g_known_class = cls;
    g_known_test = test;
}

bool is_bool_var(nb::handle var) { return bool_var_noted(var, nullptr); }

void check_bool_var(nb::handle args, CheckedBinaries *checked) {
    for (nb::handle arg : args) {
        if (is_list_or_tuple(arg) || is_generator(arg)) {
            nb::object it = nb::steal(PyObject_GetIter(arg.ptr()));
            if (!it.is_valid()) throw nb::python_error();
            while (true) {
                nb::object item = nb::steal(PyIter_Next(it.ptr()));
                if (!item.is_valid()) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    break;
                }
                check_one(item, checked);
            }
        } else {
            check_one(arg, checked);
        }
    }
}

void pre_condition(nb::handle condition, nb::handle msg) {
    if (!truthy(condition)) raise_obj(PyExc_Exception, msg);
}

ZARN_MODULE(utilx) {
    g["inspect"] = import_module("inspect");
    for (const char *n : {"Tuple", "Optional", "Any"}) g[n] = py_attr("typing", n);
    g["ceil"] = py_attr("math", "ceil");
    g["floor"] = py_attr("math", "floor");
    g["Vtype"] = constants_attr("Vtype");
    g["INFINITY"] = infinity();

    g["get_update_lub"] = function(
        "get_update_lub",
        [](nb::handle lb, nb::handle ub, nb::handle vt) {
            auto [l, u] = get_update_lub(lb, ub, vt);
            return nb::make_tuple(l, u);
        },
        "lb"_a.none(), "ub"_a.none(), "vtype"_a.none());
    g["get_length"] = function("get_length", [](nb::handle a) { return get_length(a); }, "arg"_a.none());
    g["is_list_or_tuple"] = function(
        "is_list_or_tuple", [](nb::handle a) { return is_list_or_tuple(a); }, "items"_a.none(),
        "是否是list或tupe类型");
    g["is_real"] = function("is_real", [](nb::handle a) { return is_real(a); }, "expr"_a.none());
    g["is_generator"] = function("is_generator", [](nb::handle a) { return is_generator(a); }, "obj"_a.none());
    g["get_combinations"] = function(
        "get_combinations", [](nb::handle l) { return get_combinations(l); }, "lst"_a.none(),
        "对于一个由若干个子列表组成的列表，返回其中所有元素的组合方式\n"
        ":param lst: 由若干个子列表组成的列表\n"
        ":return: 所有元素的组合方式，以列表形式返回");
    g["tuple_fuzzy_match"] = function(
        "tuple_fuzzy_match", [](nb::handle a, nb::handle b) { return fuzzy_match(a, b); },
        "tuple_value1"_a.none(), "tuple_value2"_a.none());
    g["tuple_fuzz_match_list"] = function(
        "tuple_fuzz_match_list",
        [](nb::handle a, nb::handle values) -> nb::object {
            for (nb::handle v : values)
                if (fuzzy_match(a, v)) return nb::make_tuple(true, v);
            return nb::make_tuple(false, nb::none());
        },
        "tuple_value1"_a.none(), "tuple_value_list"_a.none(),
        "模糊匹配\n:param tuple_value1:\n:param tuple_value_list:\n:return:");
    g["check_bool_var"] = function(
        "check_bool_var", [](nb::args args) { check_bool_var(args); }, "检测若不是ool变量，则抛出异常");
    g["is_bool_var"] = function("is_bool_var", [](nb::handle v) { return is_bool_var(v); }, "var"_a.none(),
                                "是否是bool变量");
    g["pre_condition"] = function(
        "pre_condition", [](nb::handle c, nb::handle m) { pre_condition(c, m); }, "condition"_a.none(),
        "msg"_a.none());

    if (g.contains("__name__") && eq(g["__name__"], nb::str("__main__"))) {
        nb::list a, b, demo;
        a.append(nb::make_tuple(2, 8));
        a.append(nb::make_tuple(2, 3));
        b.append(nb::make_tuple(1, 2));
        b.append(nb::make_tuple(2, 3));
        demo.append(a);
        demo.append(b);
        zarn::print(get_combinations(demo));
    }
}

}  // namespace zarn
