// zarn.func: naming of generated variables and rows, success test, debugVar.
#include "core/core.hpp"
#include "core/naming.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace zarn {

namespace {

// base + "_" + text, made in one allocation (both are str objects).
nb::str joined(PyObject *base, PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(base) < 0 || PyUnicode_READY(text) < 0) throw nb::python_error();
#endif
    Py_ssize_t nb_ = PyUnicode_GET_LENGTH(base), nt = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(base) && PyUnicode_IS_ASCII(text)) {
        nb::object out = checked(PyUnicode_New(nb_ + 1 + nt, 127));
        char *d = (char *)PyUnicode_DATA(out.ptr());
        std::memcpy(d, PyUnicode_DATA(base), (size_t)nb_);
        d[nb_] = '_';
        std::memcpy(d + nb_ + 1, PyUnicode_DATA(text), (size_t)nt);
        return nb::borrow<nb::str>(out);
    }
    Py_UCS4 widest = std::max<Py_UCS4>({PyUnicode_MAX_CHAR_VALUE(base), PyUnicode_MAX_CHAR_VALUE(text), '_'});
    nb::object out = checked(PyUnicode_New(nb_ + 1 + nt, widest));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, base, 0, nb_) < 0 || PyUnicode_WriteChar(out.ptr(), nb_, '_') < 0 ||
        PyUnicode_CopyCharacters(out.ptr(), nb_ + 1, text, 0, nt) < 0)
        throw nb::python_error();
    return nb::borrow<nb::str>(out);
}

// The text of an index value written directly: str(o) for the values whose text is plain decimal
// digits, an int (not a bool or another subclass, whose str may differ) within 64 bits, and a tuple
// of such ints, as Python writes a tuple ("(1, 2)", "(1,)"). Longer texts than the buffer holds
// and other values are left to str().
struct IndexText {
    char d[160];
    size_t n = 0;

    bool put(const char *s, size_t k) {
        if (n + k > sizeof d) return false;
        std::memcpy(d + n, s, k);
        n += k;
        return true;
    }
    bool put_int(PyObject *o) {
        if (!PyLong_CheckExact(o)) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char digits[24];
        char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        return put(digits, (size_t)(end - digits));
    }
    bool write(PyObject *o) {
        if (!PyTuple_CheckExact(o)) return put_int(o);
        Py_ssize_t k = PyTuple_GET_SIZE(o);
        if (k == 0 || !put("(", 1)) return false;
        for (Py_ssize_t i = 0; i < k; ++i)
            if ((i && !put(", ", 2)) || !put_int(PyTuple_GET_ITEM(o, i))) return false;
        return (k > 1 || put(",", 1)) && put(")", 1);
    }
};

}  // namespace

// Whether a base name that is no str equals the empty text; one whose comparison raises TypeError
// (an engine expression answers with its binding's listing) is no name at all.
static bool empty_name(nb::handle base_name) {
    nb::str empty("");
    int r = PyObject_RichCompareBool(base_name.ptr(), empty.ptr(), Py_EQ);
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, "name must be a str, got " + zarn::repr(base_name));
    }
    return r == 1;
}

nb::str name_str(nb::handle base_name, PyObject *const *keys, size_t nkeys) {
    if (PyUnicode_Check(base_name.ptr()) ? PyUnicode_GET_LENGTH(base_name.ptr()) == 0 : empty_name(base_name))
        return nb::str("");
    // The usual shape (one index value after a text base name) without the round trip through
    // UTF-8: it names every variable of an index family.
    if (nkeys == 1 && PyUnicode_CheckExact(base_name.ptr())) {
        // An int or a tuple of ints (the keys of addVars over ranges) written here directly.
        PyObject *base = base_name.ptr();
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(base) < 0) throw nb::python_error();
#endif
        IndexText direct;
        if (direct.write(keys[0])) {
            if (!PyUnicode_IS_ASCII(base))
                return joined(base, checked(PyUnicode_FromStringAndSize(direct.d, (Py_ssize_t)direct.n)).ptr());
            Py_ssize_t nb_ = PyUnicode_GET_LENGTH(base), nt = (Py_ssize_t)direct.n;
            nb::object out = checked(PyUnicode_New(nb_ + 1 + nt, 127));
            char *d = (char *)PyUnicode_DATA(out.ptr());
            std::memcpy(d, PyUnicode_DATA(base), (size_t)nb_);
            d[nb_] = '_';
            std::memcpy(d + nb_ + 1, direct.d, (size_t)nt);
            return nb::borrow<nb::str>(out);
        }
        nb::object text = checked(PyObject_Str(keys[0]));
        return joined(base_name.ptr(), text.ptr());
    }
    std::vector<std::string> texts;
    texts.reserve(nkeys);
    for (size_t i = 0; i < nkeys; ++i) texts.push_back(str(keys[i]));
    std::string out = naming::join_name(str(base_name), texts);
    return nb::str(out.c_str(), out.size());
}

nb::str name_str_filter_empty(nb::handle base_name, PyObject *const *keys, size_t nkeys) {
    if (base_name.is_none()) return nb::str("");
    return name_str(base_name, keys, nkeys);
}

bool success(nb::handle st) {
    return st.ptr() == status("OPTIMAL").ptr() || st.ptr() == status("FEASIBLE").ptr() ||
           eq(status("OPTIMAL"), st) || eq(status("FEASIBLE"), st);
}

namespace {

PyObject *const *tuple_items(nb::handle t) { return &PyTuple_GET_ITEM(t.ptr(), 0); }

void debug_line(nb::handle v) {
    std::string line = str(v.attr("VarName")) + ":" + str(v.attr("X"));
    print_text(line);
}

void debug_var(nb::handle vars, nb::handle no_zero) {
    nb::object coll = nb::borrow(vars);
    bool is_collection = false;
    if (nb::isinstance(vars, py_attr("collections", "UserDict")) || PyDict_Check(vars.ptr())) {
        coll = vars.attr("values")();
        is_collection = true;
    } else {
        is_collection = is_list_or_tuple(vars);
    }
    if (!is_collection) {
        debug_line(vars);
        return;
    }
    bool filter = truthy(no_zero);
    nb::float_ threshold(0.01);
    for (nb::handle v : coll) {
        if (filter && le(v.attr("X"), threshold)) continue;
        debug_line(v);
    }
}

}  // namespace

ZARN_MODULE(func) {
    g["UserDict"] = py_attr("collections", "UserDict");
    g["OptimizationStatus"] = constants_attr("OptimizationStatus");
    g["is_list_or_tuple"] = py_attr("zarn.utilx", "is_list_or_tuple");

    g["debugVar"] = function("debugVar", &debug_var, "vars"_a.none(), "no_zero"_a.none() = false);
    g["success"] = function("success", [](nb::handle s) { return success(s); }, "statue"_a.none());
    g["name_str"] = function(
        "name_str",
        [](nb::handle base_name, nb::args key) {
            return name_str(base_name, tuple_items(key), (size_t)PyTuple_GET_SIZE(key.ptr()));
        },
        "base_name"_a.none(), "key"_a);
    g["name_str_filter_empty"] = function(
        "name_str_filter_empty",
        [](nb::handle base_name, nb::args args) {
            return name_str_filter_empty(base_name, tuple_items(args), (size_t)PyTuple_GET_SIZE(args.ptr()));
        },
        "base_name"_a.none(), "args"_a);
}

}  // namespace zarn
