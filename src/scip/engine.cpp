#include "scip/engine.hpp"

#include "core/core.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include <structmember.h>

namespace zarn::scip {

namespace {

constexpr const char *kScip = "pyscipopt.scip";

PyObject *g_wrapper = nullptr;  // SCIPVar, kept for the life of the interpreter

// Where a Variable keeps its SCIP_VAR pointer. pyscipopt gives Python no way to make a Variable
// for a given SCIP variable, so a wrapper (a Variable too) gets the pointer written there; the
// place is found by asking the engine's own `ptr()` about a marker written into each empty slot
// of a blank Variable.
Py_ssize_t pointer_offset() {
    static const Py_ssize_t offset = [] {
        auto *type = (PyTypeObject *)variable_class().ptr();
        nb::object empty = nb::steal(PyTuple_New(0));
        nb::object blank = checked(type->tp_new(type, empty.ptr(), nullptr));
        nb::object ptr_fn = checked(PyObject_GetAttrString((PyObject *)type, "ptr"));
        const std::uintptr_t marker = 0x5C1B0000u + 0x2A;
        for (Py_ssize_t off = (Py_ssize_t)sizeof(PyObject); off + (Py_ssize_t)sizeof(void *) <= type->tp_basicsize;
             off += (Py_ssize_t)sizeof(void *)) {
            std::uintptr_t saved;
            char *slot = (char *)blank.ptr() + off;
            std::memcpy(&saved, slot, sizeof saved);
            if (saved != 0) continue;  // object references and the method table are never empty
            std::memcpy(slot, &marker, sizeof marker);
            PyObject *r = PyObject_CallOneArg(ptr_fn.ptr(), blank.ptr());
            std::memcpy(slot, &saved, sizeof saved);
            if (!r) throw nb::python_error();
            nb::object got = nb::steal(r);
            if (PyLong_AsSize_t(got.ptr()) == (size_t)marker) return off;
            if (PyErr_Occurred()) PyErr_Clear();
        }
        raise(PyExc_ImportError, "zarn: this pyscipopt's Variable does not keep its SCIP variable where expected");
    }();
    return offset;
}

void set_pointer(PyObject *v, std::uintptr_t p) { std::memcpy((char *)v + pointer_offset(), &p, sizeof p); }

// Where objects of an engine class keep their `data` field: found by setting a marker object there
// on a blank object and looking for its address.
Py_ssize_t find_data_offset(nb::handle cls) {
    auto *type = (PyTypeObject *)cls.ptr();
    nb::object empty = nb::steal(PyTuple_New(0));
    nb::object blank = checked(type->tp_new(type, empty.ptr(), nullptr));
    nb::object marker = checked(PyList_New(0));
    if (PyObject_SetAttrString(blank.ptr(), "data", marker.ptr()) < 0) throw nb::python_error();
    for (Py_ssize_t off = (Py_ssize_t)sizeof(PyObject); off + (Py_ssize_t)sizeof(void *) <= type->tp_basicsize;
         off += (Py_ssize_t)sizeof(void *)) {
        PyObject *at;
        std::memcpy(&at, (char *)blank.ptr() + off, sizeof at);
        if (at == marker.ptr()) {
            if (PyObject_SetAttrString(blank.ptr(), "data", Py_None) < 0) throw nb::python_error();
            return off;
        }
    }
    raise(PyExc_ImportError, std::string("zarn: this pyscipopt's ") + type->tp_name +
                                 " does not keep its data field where expected");
}

Py_ssize_t data_offset() {
    static const Py_ssize_t offset = find_data_offset(variable_class());
    return offset;
}

Py_ssize_t cons_data_offset() {
    static const Py_ssize_t offset = find_data_offset(constraint_class());
    return offset;
}

PyObject *read_slot(PyObject *o, Py_ssize_t offset) {
    PyObject *m;
    std::memcpy(&m, (char *)o + offset, sizeof m);
    return m ? m : Py_None;
}

void write_slot(PyObject *o, Py_ssize_t offset, nb::handle value) {
    PyObject **slot = (PyObject **)((char *)o + offset);
    PyObject *old = *slot;
    *slot = nb::handle(value).inc_ref().ptr();
    Py_XDECREF(old);
}


// Offsets of the wrapper's slots `var` and `model`, from their member descriptors.
Py_ssize_t g_var_offset = 0, g_model_offset = 0;

Py_ssize_t member_offset(nb::handle cls, const char *name) {
    nb::object d = checked(PyObject_GetAttrString(cls.ptr(), name));
    if (Py_TYPE(d.ptr()) != &PyMemberDescr_Type)
        raise(PyExc_ImportError, std::string("zarn: SCIPVar.") + name + " is not a slot");
    PyMemberDef *def = ((PyMemberDescrObject *)d.ptr())->d_member;
    if (def->type != T_OBJECT_EX) raise(PyExc_ImportError, std::string("zarn: SCIPVar.") + name + " is not an object slot");
    return def->offset;
}

void set_slot(PyObject *self, Py_ssize_t offset, nb::handle value) {
    PyObject **slot = (PyObject **)((char *)self + offset);
    PyObject *old = *slot;
    *slot = nb::borrow(value).release().ptr();
    Py_XDECREF(old);
}

int stage_of(const char *name, int fallback) {
    PyObject *stages = PyObject_GetAttrString(import_module("pyscipopt").ptr(), "SCIP_STAGE");
    if (!stages) {
        PyErr_Clear();
        return fallback;
    }
    nb::object holder = nb::steal(stages);
    PyObject *v = PyObject_GetAttrString(stages, name);
    if (!v) {
        PyErr_Clear();
        return fallback;
    }
    nb::object value = nb::steal(v);
    long r = PyLong_AsLong(v);
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return fallback;
    }
    return (int)r;
}

// The wrapper's own engine part: the SCIP variable of `var` and its terms (the same dict, as
// the wrapper stands for the same variable; nothing of the package changes it in place).
void become(nb::handle self, nb::handle var, nb::handle model) {
    set_pointer(self.ptr(), var_pointer(var.ptr()));
    terms_field().set(self, terms_field()(var));
    set_slot(self.ptr(), g_var_offset, var);
    set_slot(self.ptr(), g_model_offset, model);
}

// Whether a key of an Expr's terms is the constant's: CONST itself or a key equal to it (for a
// Term, one without variables).
bool is_const_term(PyObject *key) {
    PyObject *cst = const_term().ptr();
    if (key == cst) return true;
    if (Py_TYPE(key) == Py_TYPE(cst)) {
        nb::object vars = vartuple_field()(key);
        return PyTuple_Check(vars.ptr()) && PyTuple_GET_SIZE(vars.ptr()) == 0;
    }
    static const Py_hash_t cst_hash = PyObject_Hash(cst);
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1) throw nb::python_error();
    if (h != cst_hash) return false;
    int same = PyObject_RichCompareBool(key, cst, Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

// Terms of an engine Expr being collected: Term -> float coefficient, the constant under CONST.
struct Collector {
    nb::object terms;  // a dict once the first engine object came
    double constant = 0.0;

    // Adds the terms of `expr`, each coefficient times `scale` (as the engine's product of an
    // expression and a number makes them).
    void merge(nb::handle expr, double scale = 1.0) {
        nb::object t = terms_field()(expr);
        if (!PyDict_Check(t.ptr())) raise(PyExc_TypeError, "an engine expression without its terms");
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(t.ptr(), &pos, &key, &value)) {
            double c = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
            if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
            c *= scale;
            if (is_const_term(key)) {
                constant += c;
                continue;
            }
            PyObject *old = PyDict_GetItemWithError(terms.ptr(), key);
            if (!old && PyErr_Occurred()) throw nb::python_error();
            if (old) c += PyFloat_AS_DOUBLE(old);
            nb::object f = nb::steal(PyFloat_FromDouble(c));
            if (!f.is_valid() || PyDict_SetItem(terms.ptr(), key, f.ptr()) < 0) throw nb::python_error();
        }
    }

    nb::object result() {
        nb::object f = nb::steal(PyFloat_FromDouble(constant));
        if (PyDict_SetItem(terms.ptr(), const_term().ptr(), f.ptr()) < 0) throw nb::python_error();
        return expr_class()(terms);
    }
};

bool is_plain_number(PyObject *o) { return PyLong_Check(o) || PyFloat_Check(o); }
bool is_engine_expr(PyObject *o) { return is_instance(o, expr_class()); }  // Variables and wrappers too

// Whether pyscipopt is loaded (its classes can only be met then).
bool engine_loaded() {
    static PyObject *name = intern(kScip);
    PyObject *mod = PyImport_GetModule(name);
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    Py_DECREF(mod);
    return true;
}

// One-step sum for the containers: only lists of numbers and engine variables or expressions
// with at least one of the latter.
nb::object container_sum(nb::handle items) {
    if (!PyList_Check(items.ptr()) || !engine_loaded()) return nb::object();
    bool any = false;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(items.ptr(), i);
        if (is_plain_number(o)) continue;
        if (!is_engine_expr(o)) return nb::object();
        any = true;
    }
    if (!any) return nb::object();
    return sum_of(items);
}

}  // namespace

nb::object sum_of(nb::handle items) {
    nb::object it = checked(PyObject_GetIter(items.ptr()));
    nb::object acc = nb::int_(0);  // the running sum while it is a number, or in generic mode
    Collector col;
    bool generic = false;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (generic) {
            // The engine's own items need no look at their classes.
            if (!is_plain_number(raw) && !is_engine_expr(raw)) refuse_other_engine(item, "pyscipopt", "Sum");
            acc = checked(PyNumber_Add(acc.ptr(), raw));
            continue;
        }
        bool number = is_plain_number(raw);
        if (!col.terms.is_valid()) {
            if (number) {
                acc = checked(PyNumber_Add(acc.ptr(), raw));
                continue;
            }
            if (!is_engine_expr(raw)) {
                refuse_other_engine(item, "pyscipopt", "Sum");
                acc = checked(PyNumber_Add(acc.ptr(), raw));
                generic = true;
                continue;
            }
            col.terms = nb::steal(PyDict_New());
            col.constant = as_double(acc);
        }
        if (number) {
            col.constant += as_double(item);
        } else if (is_engine_expr(raw)) {
            col.merge(item);
        } else {
            refuse_other_engine(item, "pyscipopt", "Sum");
            acc = checked(PyNumber_Add(col.result().ptr(), raw));
            col.terms = nb::object();
            generic = true;
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (col.terms.is_valid()) return col.result();
    return acc;
}

namespace {

// One-step weighted sum for the containers: engine expressions, variables or wrappers (of those
// exact classes, whose product with a number is the engine's) with int or float coefficients.
// The same as adding their products: each coefficient of a value times the coefficient's float.
nb::object container_prod(nb::handle values, nb::handle coeffs) {
    if (!PyList_Check(values.ptr()) || !PyList_Check(coeffs.ptr()) || !engine_loaded()) return nb::object();
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n == 0 || PyList_GET_SIZE(coeffs.ptr()) != n) return nb::object();
    PyTypeObject *e = (PyTypeObject *)expr_class().ptr(), *v = (PyTypeObject *)variable_class().ptr(),
                 *w = (PyTypeObject *)g_wrapper;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *t = Py_TYPE(PyList_GET_ITEM(values.ptr(), i));
        if (t != e && t != v && (!w || t != w)) return nb::object();
        if (!is_plain_number(PyList_GET_ITEM(coeffs.ptr(), i))) return nb::object();
    }
    Collector col;
    col.terms = nb::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        double f = PyFloat_AsDouble(PyList_GET_ITEM(coeffs.ptr(), i));
        if (f == -1.0 && PyErr_Occurred()) throw nb::python_error();
        col.merge(PyList_GET_ITEM(values.ptr(), i), f);
    }
    return col.result();
}

}  // namespace

void register_sums() {
    register_flat_sum(&container_sum);
    register_flat_prod(&container_prod);
}

#define ZARN_SCIP_HANDLE(FN, NAME)             \
    nb::handle FN() {                          \
        static nb::handle h = py_attr(kScip, NAME); \
        return h;                              \
    }
ZARN_SCIP_HANDLE(model_class, "Model")
ZARN_SCIP_HANDLE(variable_class, "Variable")
ZARN_SCIP_HANDLE(expr_class, "Expr")
ZARN_SCIP_HANDLE(exprcons_class, "ExprCons")
ZARN_SCIP_HANDLE(constraint_class, "Constraint")
ZARN_SCIP_HANDLE(genexpr_class, "GenExpr")
ZARN_SCIP_HANDLE(const_term, "CONST")
#undef ZARN_SCIP_HANDLE

std::uintptr_t var_pointer(PyObject *v) {
    std::uintptr_t p;
    std::memcpy(&p, (char *)v + pointer_offset(), sizeof p);
    return p;
}

void set_wrapper_class(nb::handle cls) {
    pointer_offset();  // fails the import when the engine's layout is not the expected one
    data_offset();
    cons_data_offset();
    g_var_offset = member_offset(cls, "var");
    g_model_offset = member_offset(cls, "model");
    g_wrapper = nb::borrow(cls).release().ptr();
    const_cast<EngineField &>(terms_field()).also(cls);
}

nb::handle wrapper_class() {
    if (!g_wrapper) import_module("zarn.variable_scip");
    return g_wrapper;
}

nb::object wrap(nb::handle var, nb::handle model, nb::handle mark) {
    auto *type = (PyTypeObject *)variable_class().ptr();
    static PyObject *empty = PyTuple_New(0);
    nb::object self = checked(type->tp_new((PyTypeObject *)wrapper_class().ptr(), empty, nullptr));
    become(self, var, model);
    if (mark.is_valid() && var_mark(var.ptr()) == Py_None) set_var_mark(var.ptr(), mark);
    PyObject_GC_UnTrack(self.ptr());
    return self;
}

void retrack(PyObject *w) {
    if (!PyObject_GC_IsTracked(w)) PyObject_GC_Track(w);
}

void init_wrapper(nb::handle self, nb::handle var, nb::handle model) {
    if (!is_engine_var(var.ptr()))
        raise(PyExc_TypeError, "SCIPVar wraps a pyscipopt Variable, got " + zarn::repr(var));
    if (!is_model(model.ptr()))
        raise(PyExc_TypeError, "SCIPVar needs the pyscipopt Model of its variable, got " + zarn::repr(model));
    std::uintptr_t p = var_pointer(var.ptr());
    if (p == 0)
        raise(PyExc_ValueError, "this pyscipopt Variable stands for no SCIP variable (it was made without a "
                                "model, or its model was freed)");
    bool found = false;
    nb::object vars = call_on(model, ZARN_STR("getVars"), {});
    for (nb::handle v : vars) {
        if (is_engine_var(v.ptr()) && var_pointer(v.ptr()) == p) {
            found = true;
            break;
        }
    }
    if (!found)
        raise(PyExc_ValueError, "variable " + zarn::repr(var) +
                                    " is not a variable of the original problem of the given model");
    become(self, var, model);
    if (var_mark(var.ptr()) == Py_None) set_var_mark(var.ptr(), model_mark(model));
}

nb::object unwrap(nb::handle o) {
    if (is_wrapper(o.ptr())) return checked(wrapper_var(o.ptr()));
    return nb::borrow(o);
}

namespace {

// "an int (5)": the type of a value, with the value itself where its repr is short.
std::string describe_type(PyObject *o) {
    std::string t = Py_TYPE(o)->tp_name;
    PyObject *r = PyObject_Repr(o);
    if (!r) {
        PyErr_Clear();
        return "a " + t;
    }
    const char *text = PyUnicode_AsUTF8(r);
    std::string shown = text ? text : "";
    if (!text) PyErr_Clear();
    Py_DECREF(r);
    return shown.size() <= 60 ? "a " + t + " (" + shown + ")" : "a " + t;
}

PyObject *wrapper_field(PyObject *w, Py_ssize_t offset, PyObject *name) {
    if (Py_TYPE(w) == (PyTypeObject *)g_wrapper) {
        PyObject *v = *(PyObject **)((char *)w + offset);
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    return PyObject_GetAttr(w, name);  // an empty slot raises AttributeError there
}

}  // namespace

PyObject *wrapper_var(PyObject *w) {
    PyObject *v = wrapper_field(w, g_var_offset, ZARN_STR("var"));
    if (v && Py_TYPE(v) != (PyTypeObject *)variable_class().ptr() && (!is_engine_var(v) || is_wrapper(v))) {
        std::string shown = describe_type(v);
        Py_DECREF(v);
        PyErr_Format(PyExc_TypeError, "SCIPVar.var must be the pyscipopt Variable the wrapper stands for, not %s",
                     shown.c_str());
        return nullptr;
    }
    return v;
}

PyObject *wrapper_model(PyObject *w) {
    PyObject *m = wrapper_field(w, g_model_offset, ZARN_STR("model"));
    if (m && !is_model(m)) {
        std::string shown = describe_type(m);
        Py_DECREF(m);
        PyErr_Format(PyExc_TypeError, "SCIPVar.model must be the pyscipopt Model of its variable, not %s", shown.c_str());
        return nullptr;
    }
    return m;
}

void forget_pointer(PyObject *v) { set_pointer(v, 0); }

PyObject *var_mark(PyObject *v) { return read_slot(v, data_offset()); }
void set_var_mark(PyObject *v, nb::handle mark) { write_slot(v, data_offset(), mark); }
PyObject *cons_mark(PyObject *c) { return read_slot(c, cons_data_offset()); }
void set_cons_mark(PyObject *c, nb::handle mark) { write_slot(c, cons_data_offset(), mark); }

nb::object model_mark(nb::handle model) { return checked(PyWeakref_NewRef(model.ptr(), nullptr)); }

EngineField::EngineField(const char *name, std::initializer_list<const char *> classes) : name_(intern(name)) {
    for (const char *c : classes) {
        nb::handle cls = py_attr(kScip, c);
        PyObject *d = _PyType_Lookup((PyTypeObject *)cls.ptr(), name_);
        // Only a getter of the engine's own kind is called directly; anything else is looked up.
        if (!d || Py_TYPE(d) != &PyGetSetDescr_Type) continue;
        PyGetSetDef *def = ((PyGetSetDescrObject *)d)->d_getset;
        if (!def->get || (def_ && def != def_) || n_ == 4) continue;
        def_ = def;
        types_[n_++] = (PyTypeObject *)cls.ptr();
    }
}

void EngineField::also(nb::handle cls) {
    PyObject *d = _PyType_Lookup((PyTypeObject *)cls.ptr(), name_);
    if (d && Py_TYPE(d) == &PyGetSetDescr_Type && ((PyGetSetDescrObject *)d)->d_getset == def_ && n_ < 4)
        types_[n_++] = (PyTypeObject *)cls.ptr();
}

#define ZARN_SCIP_FIELD(FN, NAME, ...)            \
    const EngineField &FN() {                     \
        static const EngineField f(NAME, {__VA_ARGS__}); \
        return f;                                 \
    }
ZARN_SCIP_FIELD(terms_field, "terms", "Expr", "Variable")
ZARN_SCIP_FIELD(vartuple_field, "vartuple", "Term")
ZARN_SCIP_FIELD(expr_field, "expr", "ExprCons")
ZARN_SCIP_FIELD(lhs_field, "_lhs", "ExprCons")
ZARN_SCIP_FIELD(rhs_field, "_rhs", "ExprCons")
#undef ZARN_SCIP_FIELD

double engine_infinity(nb::handle model) { return as_double(call_on(model, ZARN_STR("infinity"), {})); }

nb::object package_bound(nb::handle model, nb::handle value) {
    double d = as_double(value);
    if (std::fabs(d) < (double)INFINITY_BOUND) return nb::borrow(value);
    double inf = engine_infinity(model);
    if (d >= inf) return nb::borrow(infinity());
    if (d <= -inf) return checked(PyNumber_Negative(infinity().ptr()));
    return nb::borrow(value);
}

int stage_problem() {
    static const int s = stage_of("PROBLEM", 1);
    return s;
}
int stage_solved() {
    static const int s = stage_of("SOLVED", 10);
    return s;
}

int stage(nb::handle model) {
    nb::object s = call_on(model, ZARN_STR("getStage"), {});
    long r = PyLong_AsLong(s.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return (int)r;
}

void require_current_solution(nb::handle model) {
    long sols = PyLong_AsLong(call_on(model, ZARN_STR("getNSols"), {}).ptr());
    if (sols > 0 && stage(model) == stage_problem())
        raise(PyExc_RuntimeError, "the model has no solution of its current problem: it was changed (or given "
                                  "a start solution) after its last solve; call optimize first");
    if (sols <= 0)
        raise(PyExc_RuntimeError, "the model has no solution: it has not been solved, or its last solve found none");
}

}  // namespace zarn::scip
