// zarn.variable: the interval record, the common attributes of OR-Tools linear variables, and
// the CP-SAT variable CpVar (the chains of scaled models are in affine.cpp).
#include "common/kit.hpp"
#include "core/core.hpp"
#include "expr/expr.hpp"
#include "ortools_lp/solution.hpp"

#include <cmath>
#include <structmember.h>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.variable";


nb::handle intvar_class() {
    static nb::handle c = py_attr("ortools.sat.python.cp_model", "IntVar");
    return c;
}


// ---------------------------------------------------------------------------------------------
// IntervalVar and Var.

nb::object make_interval_var(nb::handle module_name) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = fast_annotated_operation(
        "zarn.variable", "IntervalVar", "__init__", {fast_param("start"), fast_param("size"), fast_param("end")},
        [](nb::handle self, nb::handle start, nb::handle size, nb::handle end) {
            self.attr("start") = start;
            self.attr("size") = size;
            self.attr("end") = end;
        },
        nullptr, nb::none());
    return make_class("IntervalVar", nb::make_tuple(builtin("object")), ns, module_name);
}

nb::object call_method0(nb::handle self, const char *name) {
    return checked(PyObject_CallMethod(self.ptr(), name, nullptr));
}

// A bound as the engine holds it, read back in the package's terms: the engine's infinity (the
// form in which the package's INFINITY reaches it) is +-INFINITY again.
nb::object package_bound(nb::object bound) {
    if (PyFloat_Check(bound.ptr()) && std::isinf(PyFloat_AS_DOUBLE(bound.ptr()))) {
        if (PyFloat_AS_DOUBLE(bound.ptr()) > 0) return nb::borrow(infinity());
        return nb::int_(-INFINITY_BOUND);
    }
    return bound;
}

// A bound of an OR-Tools linear variable: `self.lb()` (or `self.ub()`). While the method found is the
// engine class's own, which hands the variable to the engine's function, that function is given the
// variable's `this` directly: the engine reads that same `this` of the variable first, and is spared
// the longer test it makes on the proxy. Anything else (a replaced method, an instance attribute, no
// `this`) is called as it is.
struct BoundReader {
    PyObject *method;  // the engine class's lb or ub
    PyObject *engine;  // the engine's function that it calls
};
BoundReader &bound_reader(bool upper) {
    static BoundReader readers[2] = {
        {nb::handle(PyDict_GetItemString(((PyTypeObject *)py_attr("ortools.linear_solver.pywraplp", "Variable").ptr())
                                             ->tp_dict, "lb")).inc_ref().ptr(),
         nb::borrow(py_attr("ortools.linear_solver._pywraplp", "Variable_lb")).release().ptr()},
        {nb::handle(PyDict_GetItemString(((PyTypeObject *)py_attr("ortools.linear_solver.pywraplp", "Variable").ptr())
                                             ->tp_dict, "ub")).inc_ref().ptr(),
         nb::borrow(py_attr("ortools.linear_solver._pywraplp", "Variable_ub")).release().ptr()}};
    return readers[upper ? 1 : 0];
}
}  // namespace

nb::object ortools_lp::read_bound(nb::handle self, bool upper) {
    const BoundReader &r = bound_reader(upper);
    nb::object found = checked(PyObject_GetAttr(self.ptr(), upper ? ZARN_STR("ub") : ZARN_STR("lb")));
    if (r.method && PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == r.method &&
        PyMethod_GET_SELF(found.ptr()) == self.ptr()) {
        if (PyObject *self_this = PyObject_GetAttr(self.ptr(), ZARN_STR("this"))) {
            nb::object t = nb::steal(self_this);
            return checked(PyObject_Vectorcall(r.engine, &self_this, 1, nullptr));
        }
        PyErr_Clear();
    }
    return checked(PyObject_CallNoArgs(found.ptr()));
}

namespace {

nb::object make_var(nb::handle module_name, nb::handle variable, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::handle base = variable;
    ns["__init__"] = fast_method("__init__", {fast_star("args"), fast_kwstar("kwargs")},
                                 [base](nb::handle self, const nb::handle *a) {
        nb::object init = base.attr("__init__");
        checked(PyObject_Call(init.ptr(), (nb::make_tuple(self) + nb::borrow<nb::tuple>(a[0])).ptr(), a[1].ptr()));
        self.attr("v_type") = nb::none();
        return nb::none();
    }, "zarn.variable", "Var.__init__");
    // A variable of the OR-Tools backend carries its engine solver (`_engine`): its value is read only
    // while that solver's last solution stands.
    ns["X"] = property(method("X", [](nb::handle self) {
        ortools_lp::require_solution_of(self, "X");
        return call_method0(self, "solution_value");
    }));
    ns["VarName"] = property(method("VarName", [](nb::handle self) { return call_method0(self, "name"); }));
    ns["LB"] = property(method("LB", [](nb::handle self) { return package_bound(ortools_lp::read_bound(self, false)); }));
    ns["UB"] = property(method("UB", [](nb::handle self) { return package_bound(ortools_lp::read_bound(self, true)); }));
    return make_class("Var", nb::make_tuple(variable, ivar), ns, module_name);
}

// The four common attributes go onto the OR-Tools linear variable class itself, so every
// variable of that engine answers them, whoever made it and whenever.
void install_common_attributes(nb::handle variable, nb::handle var) {
    PyObject *var_dict = ((PyTypeObject *)var.ptr())->tp_dict;
    for (const char *name : {"X", "VarName", "LB", "UB"}) {
        PyObject *prop = PyDict_GetItemString(var_dict, name);  // borrowed
        if (!prop) raise(PyExc_AttributeError, name);
        if (PyObject_SetAttrString(variable.ptr(), name, prop) != 0) raise_error();
    }
}

// ---------------------------------------------------------------------------------------------
// CpVar.
//
// A model holds many variables and builds expressions from them in its hot loops, so the class
// keeps its fields in a shared record read by offset (below), and its arithmetic and comparisons
// are type slots of their own: without scaling they call the engine's operator directly, with no
// Python-level method of ours in between. The Python-level methods stay in the class (a subclass,
// or a direct call of CpVar.__add__, reaches the same code).

std::string class_name_of(nb::handle o) { return str(nb::handle((PyObject *)Py_TYPE(o.ptr())).attr("__name__")); }

// The fields of a CpVar. The variables of a model carry the same values (its backend, its model
// description, its scaling), so they share one record of them: a variable keeps a single
// reference, in a slot that Python code does not reach, and the fields are attributes of the class
// that read that record. A record is never changed once made: writing or deleting a field gives
// that variable a record of its own.
enum VarField : int { V_SOLVER, V_IS_BOOL, V_ENABLE_SCALE, V_SCALE_FACTOR, V_MODEL, V_COUNT };
constexpr const char *kVarFieldNames[V_COUNT] = {"_solver", "_is_bool", "_enable_scale", "_scale_factor", "_model"};

struct VarFields {
    PyObject_HEAD
    PyObject *f[V_COUNT];  // null: the field is unset
};
PyTypeObject *g_fields_type = nullptr;
Py_ssize_t g_fields_offset = 0;  // of the record's slot in a CpVar instance (subclasses share the layout)

// The records made last, borrowed: a freed record takes itself out first.
constexpr int kRecentRecords = 4;
VarFields *g_recent[kRecentRecords] = {};
int g_recent_next = 0;

int fields_traverse(PyObject *o, visitproc visit, void *arg) {
    for (PyObject *v : ((VarFields *)o)->f) Py_VISIT(v);
    return 0;
}

int fields_clear(PyObject *o) {
    for (PyObject *&v : ((VarFields *)o)->f) Py_CLEAR(v);
    return 0;
}

void fields_dealloc(PyObject *o) {
    for (VarFields *&r : g_recent)
        if (r == (VarFields *)o) r = nullptr;
    PyObject_GC_UnTrack(o);
    fields_clear(o);
    Py_TYPE(o)->tp_free(o);
}

// The records' class: made once, never freed, and not reachable from Python code.
void make_fields_type() {
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "zarn.variable.CpVarFields";
    type.tp_basicsize = sizeof(VarFields);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_dealloc = fields_dealloc;
    type.tp_traverse = fields_traverse;
    type.tp_clear = fields_clear;
    if (PyType_Ready(&type) < 0) raise_error();
    g_fields_type = &type;
}

// A record holding `values` (new reference): one of the last made when it holds the same objects.
PyObject *fields_for(PyObject *const values[V_COUNT]) {
    for (VarFields *r : g_recent) {
        if (!r) continue;
        bool same = true;
        for (int i = 0; i < V_COUNT && same; ++i) same = r->f[i] == values[i];
        if (same) {
            Py_INCREF(r);
            return (PyObject *)r;
        }
    }
    VarFields *r = PyObject_GC_New(VarFields, g_fields_type);
    if (!r) throw nb::python_error();
    for (int i = 0; i < V_COUNT; ++i) {
        Py_XINCREF(values[i]);
        r->f[i] = values[i];
    }
    PyObject_GC_Track((PyObject *)r);
    g_recent[g_recent_next] = r;
    g_recent_next = (g_recent_next + 1) % kRecentRecords;
    return (PyObject *)r;
}

// The variable's record (borrowed), null before its fields are set.
inline VarFields *fields_of(PyObject *var) { return (VarFields *)slot_get(var, g_fields_offset); }

// The field `i` of a variable with CpVar's layout, borrowed; null while it is unset.
inline PyObject *var_field(PyObject *var, int i) {
    VarFields *r = fields_of(var);
    return r ? r->f[i] : nullptr;
}

void set_fields(PyObject *var, PyObject *const values[V_COUNT]) {
    slot_set(var, g_fields_offset, nb::steal(fields_for(values)));
}

// The fields as attributes, with what slots give: AttributeError for an unset field, on reading it
// and on deleting it.
PyObject *field_get(PyObject *self, void *closure) {
    int i = (int)(intptr_t)closure;
    if (PyObject *v = var_field(self, i)) {
        Py_INCREF(v);
        return v;
    }
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                 kVarFieldNames[i]);
    return nullptr;
}

int field_set(PyObject *self, PyObject *value, void *closure) {
    int i = (int)(intptr_t)closure;
    VarFields *r = fields_of(self);
    if (!value && !(r && r->f[i])) {
        PyErr_SetString(PyExc_AttributeError, kVarFieldNames[i]);
        return -1;
    }
    PyObject *values[V_COUNT] = {};
    if (r)
        for (int k = 0; k < V_COUNT; ++k) values[k] = r->f[k];
    values[i] = value;
    try {
        set_fields(self, values);
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
    return 0;
}

// Gives CpVar its field attributes and keeps the record's slot out of Python's reach.
void install_fields(nb::handle cls, nb::handle slots_shown) {
    static PyGetSetDef defs[V_COUNT + 1] = {};
    auto *type = (PyTypeObject *)cls.ptr();
    g_fields_offset = slot_offset(cls, "_CpVar__fields");
    if (PyObject_DelAttrString(cls.ptr(), "_CpVar__fields") < 0) raise_error();
    for (int i = 0; i < V_COUNT; ++i) {
        defs[i] = PyGetSetDef{kVarFieldNames[i], field_get, field_set, nullptr, (void *)(intptr_t)i};
        nb::object descr = checked(PyDescr_NewGetSet(type, &defs[i]));
        setattr_fast(cls, intern(kVarFieldNames[i]), descr);
    }
    // What the class lists as its slots: its fields and the instance dictionary.
    setattr_fast(cls, ZARN_STR("__slots__"), slots_shown);
}

PyTypeObject *g_cpvar_type = nullptr;  // set when the class is made

bool has_cpvar_layout(PyObject *o) {
    if (Py_TYPE(o) == g_cpvar_type) return true;
    return PyObject_TypeCheck(o, (PyTypeObject *)cpvar_class().ptr());
}

// `_enable_scale` of a variable, tested for truth, read anew at every call.
bool scaling_on(nb::handle self) {
    PyObject *on = has_cpvar_layout(self.ptr()) ? var_field(self.ptr(), V_ENABLE_SCALE) : nullptr;
    nb::object held;
    if (!on) {
        held = getattr_fast(self, ZARN_STR("_enable_scale"));  // raises the AttributeError of an unset field
        on = held.ptr();
    }
    if (on == Py_False || on == Py_None) return false;
    if (on == Py_True) return true;
    return truthy(on);
}

nb::object new_affine(nb::handle left, const char *op, nb::handle right) {
    return cpvar_affine_class()(left, nb::str(op), right);
}

nb::handle intvar_init() {
    static nb::handle init = nb::object(intvar_class().attr("__init__")).release();
    return init;
}

void cpvar_init(nb::handle self, nb::handle model, nb::handle domain, nb::handle is_bool, nb::handle name,
                nb::handle solver, nb::handle enable_scale, nb::handle scale_factor, nb::handle is_var_change) {
    PyObject *o = self.ptr();
    if (!has_cpvar_layout(o)) raise(PyExc_TypeError, "CpVar.__init__ needs a CpVar, got " + class_name_of(self));
    // The domain and the name are the engine's own (given to it below) and read back from it:
    // a variable does not keep a second copy of either.
    PyObject *const values[V_COUNT] = {solver.ptr(), is_bool.ptr(), enable_scale.ptr(), scale_factor.ptr(),
                                       model.ptr()};
    set_fields(o, values);
    // The engine takes the model description as a raw pointer: anything else (None included)
    // would crash the interpreter, so it is checked here.
    static nb::handle proto = py_attr("ortools.sat.python.cp_model_helper", "CpModelProto");
    if (!nb::isinstance(model, proto))
        raise(PyExc_TypeError, "CpVar的model必须是CP-SAT的模型描述(CpModelProto)，得到的是" + class_name_of(model));
    nb::handle init = intvar_init();
    if (truthy(is_var_change)) {
        // The engine adds the variable to the model first and names it and sets its domain
        // afterwards: arguments that it would refuse there are refused here, before the model
        // holds a variable without a domain (which makes the whole model invalid).
        if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr()))
            raise(PyExc_TypeError, "with_name需要字符串作为CpVar的name，得到的是" + class_name_of(name));
        static nb::handle domain_class = py_attr("ortools.util.python.sorted_interval_list", "Domain");
        if (!nb::isinstance(domain, domain_class))
            raise(PyExc_TypeError, "with_domain需要Domain作为CpVar的domain，得到的是" + class_name_of(domain));
        call(init, {self, model});
        nb::object named = call_on(self, ZARN_STR("with_name"), {name});
        call_on(named, ZARN_STR("with_domain"), {domain});
        return;
    }
    try {
        call(init, {self, model, domain, is_bool, name});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        call(init, {self, model, domain, name});
    }
}

}  // namespace

bool is_engine_expression(PyObject *o) {
    static const char *helper = "ortools.sat.python.cp_model_helper";
    static PyTypeObject *affine = (PyTypeObject *)py_attr(helper, "IntAffine").ptr();
    static PyTypeObject *linear = (PyTypeObject *)py_attr(helper, "LinearExpr").ptr();
    static PyTypeObject *bounded = (PyTypeObject *)py_attr(helper, "BoundedLinearExpression").ptr();
    if (Py_TYPE(o) == affine || Py_TYPE(o) == bounded) return true;  // what the operators give as a rule
    return (PyObject_TypeCheck(o, linear) && !has_cpvar_layout(o)) || PyObject_TypeCheck(o, bounded);
}

namespace {

// The engine's operators, looked up once on IntVar: for +, - and * the operation and its
// reflected form, for the comparisons the operation.
enum Arith : int { A_ADD, A_SUB, A_MUL, A_COUNT };
struct EngineOps {
    PyObject *arith[A_COUNT][2];  // [kind][reflected]
    PyObject *cmp[6];             // by Py_LT .. Py_GE
};
EngineOps g_ops;
constexpr const char *kArithText[A_COUNT] = {"+", "-", "*"};
constexpr const char *kCmpText[6] = {"<", "<=", "==", "!=", ">", ">="};

// The engine's result of fn(first, second), noted with the model of its operands' variables
// (src/expr/marks.cpp); null with the engine's TypeError pending when it does not take the operand.
PyObject *engine_call(PyObject *fn, nb::handle, nb::handle first, nb::handle second, nb::handle) {
    PyObject *args[3] = {nullptr, first.ptr(), second.ptr()};
    PyObject *r = PyObject_Vectorcall(fn, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) return nullptr;
    if (r != Py_NotImplemented) {
        nb::object result = nb::steal(r);
        note_operation(result, first, second);
        return result.release().ptr();
    }
    return r;
}

// True for what the engine's operators know (numbers and its own expressions): an operand of
// these kinds that they refuse is refused here with a message of our own; any other operand is
// left to its own reflected operation (Python's protocol), and failing that to Python's error.
bool engine_kind(PyObject *o) {
    static PyTypeObject *linear = (PyTypeObject *)py_attr("ortools.sat.python.cp_model_helper", "LinearExpr").ptr();
    return PyLong_Check(o) || PyFloat_Check(o) || PyObject_TypeCheck(o, linear) || is_engine_expression(o);
}

// A variable without scaling and another operand: the engine's own result, as its IntVar gives it
// with that operand on the same side. An engine expression on the left of the variable is combined
// by the expression's own operation (the engine's IntVar takes only numbers by its reflected
// operations; the interpreter asks the expression first).
nb::object unscaled_binary(Arith kind, bool reflected, nb::handle self, nb::handle other) {
    PyObject *o = other.ptr();
    if (is_cpvar_affine(other)) return nb::borrow(Py_NotImplemented);  // the chain's own operation
    bool expression_first = reflected && !PyLong_Check(o) && !PyFloat_Check(o) && engine_kind(o);
    PyObject *r = expression_first ? engine_call(g_ops.arith[kind][0], self, other, self, other)
                                   : engine_call(g_ops.arith[kind][reflected], self, self, other, other);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    if (!engine_kind(o)) return nb::borrow(Py_NotImplemented);
    nb::handle left = reflected ? other : self, right = reflected ? self : other;
    std::string text = std::string("unsupported operand type(s) for ") + kArithText[kind] + ": '" +
                       class_name_of(left) + "' and '" + class_name_of(right) + "'";
    if (kind == A_MUL && !PyLong_Check(o) && !PyFloat_Check(o))
        text += ": a product of two CP-SAT expressions is not linear (addCpGenConstrMultiplication states one)";
    raise(PyExc_TypeError, text);
}

nb::object cpvar_binary(Arith kind, bool reflected, nb::handle self, nb::handle other) {
    if (!scaling_on(self)) return unscaled_binary(kind, reflected, self, other);
    const char *op = kArithText[kind];
    return reflected ? new_affine(other, op, self) : new_affine(self, op, other);
}

// A comparison by the engine's own operation; an operand that it refuses gets a message of our own.
nb::object engine_compare(int op, nb::handle self, nb::handle other) {
    if (is_cpvar_affine(other)) return nb::borrow(Py_NotImplemented);  // the chain's reflected comparison
    PyObject *r = engine_call(g_ops.cmp[op], self, self, other, other);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, std::string("'") + kCmpText[op] + "' not supported between '" + class_name_of(self) +
                               "' and " + zarn::repr(other) +
                               ": a CP-SAT variable compares with integers (within 64 bits) and CP-SAT expressions");
}

nb::object cpvar_compare(int op, nb::handle self, nb::handle other) {
    if (op != Py_GE && op != Py_LE && op != Py_EQ) return engine_compare(op, self, other);  // never scaled
    if (!scaling_on(self)) return engine_compare(op, self, other);
    nb::object one_times = new_affine(nb::int_(1), "*", self);
    return checked(PyObject_RichCompare(one_times.ptr(), other.ptr(), op));
}

nb::object cpvar_truediv(nb::handle self, nb::handle other) {
    if (!(PyLong_Check(other.ptr()) || PyFloat_Check(other.ptr()))) raise(PyExc_AssertionError, "被除数必须是数字");
    nb::object recip = checked(PyNumber_TrueDivide(nb::int_(1).ptr(), other.ptr()));
    return checked(PyNumber_Multiply(recip.ptr(), self.ptr()));
}

nb::object cpvar_x(nb::handle self) {
    nb::object value = call_on(getattr_fast(self, ZARN_STR("_solver")), ZARN_STR("valueExpression"), {self});
    if (scaling_on(self)) {
        nb::object factor = getattr_fast(self, ZARN_STR("_scale_factor"));
        if (truthy(factor)) return checked(PyNumber_TrueDivide(value.ptr(), factor.ptr()));
    }
    return value;
}

// A field the engine holds (the domain, the name): a value set on the instance takes precedence,
// otherwise the engine's.
nb::object engine_field(nb::handle self, PyObject *field, PyObject *engine_attr) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *v = PyDict_GetItemWithError(*dict, field);  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_error();
    }
    return getattr_fast(self, engine_attr);
}

nb::object engine_field_property(const char *name, PyObject *field, PyObject *engine_attr) {
    return property(method(name, [field, engine_attr](nb::handle self) { return engine_field(self, field, engine_attr); }),
                    method(name, [field](nb::handle self, nb::handle value) {
                        nb::object d = getattr_fast(self, ZARN_STR("__dict__"));
                        if (PyDict_SetItem(d.ptr(), field, value.ptr()) < 0) raise_error();
                    }));
}

// Bounds of the domain: the snake_case form first, the CamelCase alias of older releases second.
nb::object domain_bound(nb::handle self, const char *snake, const char *camel) {
    nb::object domain = getattr_fast(self, ZARN_STR("_domain"));
    try {
        return domain.attr(snake)();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return domain.attr(camel)();
    }
}

// ---------------------------------------------------------------------------------------------
// The operator slots.

// A C++ error as the pending Python error (a type slot returns NULL then).
template <class F> PyObject *slot_guard(F &&f) {
    try {
        return f().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *cpvar_nb_add(PyObject *a, PyObject *b);

// True for an object whose class runs these slots (CpVar itself, not a subclass that defines
// operators of its own).
bool slot_is_ours(PyObject *o) {
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return nm && nm->nb_add == &cpvar_nb_add;
}

// a <op> b with a CpVar on either side: the left operand's operation first, then the right one's
// reflected operation, as the interpreter's own slot dispatch does.
PyObject *binary_slot(PyObject *a, PyObject *b, Arith kind) {
    if (slot_is_ours(a)) {
        PyObject *r = slot_guard([&] { return cpvar_binary(kind, false, a, b); });
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    if (slot_is_ours(b)) return slot_guard([&] { return cpvar_binary(kind, true, b, a); });
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *cpvar_nb_add(PyObject *a, PyObject *b) { return binary_slot(a, b, A_ADD); }
PyObject *cpvar_nb_sub(PyObject *a, PyObject *b) { return binary_slot(a, b, A_SUB); }
PyObject *cpvar_nb_mul(PyObject *a, PyObject *b) { return binary_slot(a, b, A_MUL); }

PyObject *cpvar_richcompare(PyObject *self, PyObject *other, int op) {
    return slot_guard([&] { return cpvar_compare(op, self, other); });
}

// The operator slots go to CpVar and to every subclass that takes its operators from CpVar (a
// subclass defining operators of its own keeps the interpreter's dispatch to them).
void share_operator_slots(nb::handle cls) {
    auto *t = (PyTypeObject *)cls.ptr();
    if (!t->tp_as_number || !g_ops.cmp[Py_EQ]) return;
    auto *base = (PyTypeObject *)cpvar_class().ptr();
    auto inherited = [&](std::initializer_list<const char *> names) {
        for (const char *n : names) {
            nb::str key(n);
            if (_PyType_Lookup(t, key.ptr()) != _PyType_Lookup(base, key.ptr())) return false;
        }
        return true;
    };
    if (inherited({"__add__", "__radd__"})) t->tp_as_number->nb_add = &cpvar_nb_add;
    if (inherited({"__sub__", "__rsub__"})) t->tp_as_number->nb_subtract = &cpvar_nb_sub;
    if (inherited({"__mul__", "__rmul__"})) t->tp_as_number->nb_multiply = &cpvar_nb_mul;
    if (inherited({"__ge__", "__le__", "__eq__", "__lt__", "__gt__", "__ne__"}))
        t->tp_richcompare = &cpvar_richcompare;
    PyType_Modified(t);
}

void install_operator_slots(nb::handle cpvar) {
    nb::handle iv = intvar_class();
    auto op = [&](const char *name) { return nb::object(iv.attr(name)).release().ptr(); };
    g_ops.arith[A_ADD][0] = op("__add__");
    g_ops.arith[A_ADD][1] = op("__radd__");
    g_ops.arith[A_SUB][0] = op("__sub__");
    g_ops.arith[A_SUB][1] = op("__rsub__");
    g_ops.arith[A_MUL][0] = op("__mul__");
    g_ops.arith[A_MUL][1] = op("__rmul__");
    const char *cmp_names[6] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    for (int i = 0; i < 6; ++i) g_ops.cmp[i] = op(cmp_names[i]);
    share_operator_slots(cpvar);
}

nb::object make_cpvar(nb::handle module_name, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // The fields live in one shared record (a model holds many variables); other attributes still
    // go into an instance dictionary, made only when one is set.
    ns["__slots__"] = nb::make_tuple("__fields", "__dict__");
    nb::handle bool_ = builtin("bool");
    nb::object optional_float = subscript(py_attr("typing", "Optional"), builtin("float"));
    auto op = [](const char *name, std::vector<FastParam> params, auto body) {
        return fast_annotated_operation(kModule, "CpVar", name, params, body);
    };
    ns["__init__"] = op("__init__",
                        {{"model", {}, {}}, {"domain", {}, {}}, {"is_bool", {}, nb::borrow(bool_)}, {"name", {}, {}},
                         {"solver", {}, {}}, {"enable_scale", {}, nb::borrow(bool_)}, {"scale_factor", {}, optional_float},
                         {"is_var_change", {}, nb::borrow(bool_)}},
                        &cpvar_init);
    ns["_domain"] = engine_field_property("_domain", ZARN_STR("_domain"), ZARN_STR("domain"));
    ns["_name"] = engine_field_property("_name", ZARN_STR("_name"), ZARN_STR("name"));
    struct Bin {
        const char *name, *param;
        Arith kind;
        bool reflected;
    };
    for (Bin b : {Bin{"__add__", "expr", A_ADD, false}, Bin{"__radd__", "cst", A_ADD, true},
                  Bin{"__sub__", "expr", A_SUB, false}, Bin{"__rsub__", "cst", A_SUB, true},
                  Bin{"__mul__", "other", A_MUL, false}, Bin{"__rmul__", "other", A_MUL, true}}) {
        ns[b.name] = op(b.name, {fast_param(b.param)},
                        [b](nb::handle self, nb::handle other) { return cpvar_binary(b.kind, b.reflected, self, other); });
    }
    ns["__truediv__"] = op("__truediv__", {fast_param("other")}, &cpvar_truediv);
    struct Cmp {
        const char *name;
        int op;
    };
    for (Cmp c : {Cmp{"__ge__", Py_GE}, Cmp{"__le__", Py_LE}, Cmp{"__eq__", Py_EQ}}) {
        ns[c.name] = op(c.name, {fast_param("other")},
                        [c](nb::handle self, nb::handle other) { return cpvar_compare(c.op, self, other); });
    }
    ns["__invert__"] = op("__invert__", {}, [](nb::handle self) {
        nb::object r = self.attr("negated")();
        note_like(r, self);
        return r;
    });
    ns["__init_subclass__"] = builtin("classmethod")(function("__init_subclass__", [](nb::handle cls, nb::kwargs kwargs) {
        nb::object parent = builtin("super")(cpvar_class(), cls);
        checked(PyObject_Call(nb::object(parent.attr("__init_subclass__")).ptr(), nb::tuple().ptr(), kwargs.ptr()));
        share_operator_slots(cls);
    }));
    ns["X"] = property(op("X", {}, &cpvar_x));
    ns["VarName"] = property(op("VarName", {}, [](nb::handle self) { return nb::object(self.attr("name")); }));
    ns["LB"] = property(op("LB", {}, [](nb::handle self) { return domain_bound(self, "min", "Min"); }));
    ns["UB"] = property(op("UB", {}, [](nb::handle self) { return domain_bound(self, "max", "Max"); }));
    // Equality builds a constraint, so the class defines no hash (type() sets __hash__ to None).
    nb::handle meta = (PyObject *)Py_TYPE(intvar_class().ptr());
    nb::object cls = make_class("CpVar", nb::make_tuple(intvar_class(), ivar), ns, module_name, meta);
    install_fields(cls, nb::make_tuple("_solver", "_is_bool", "_enable_scale", "_scale_factor", "_model", "__dict__"));
    return cls;
}

nb::handle &cpvar_slot() {
    static nb::handle h;
    return h;
}
nb::handle &affine_slot() {
    static nb::handle h;
    return h;
}

}  // namespace

nb::handle cpvar_class() {
    if (!cpvar_slot().is_valid()) py_attr(kModule, "CpVar");  // runs the module filler
    return cpvar_slot();
}

nb::handle cpvar_affine_class() {
    if (!affine_slot().is_valid()) py_attr(kModule, "CpVarAffine");
    return affine_slot();
}

bool is_cpvar(nb::handle o) { return o.is_valid() && (PyObject *)Py_TYPE(o.ptr()) == cpvar_class().ptr(); }

nb::object new_cpvar(nb::handle model, nb::handle domain, bool is_bool, nb::handle name, nb::handle solver,
                     nb::handle enable_scale, nb::handle scale_factor, bool is_var_change) {
    auto *t = (PyTypeObject *)cpvar_class().ptr();
    static PyObject *const no_args = PyTuple_New(0);
    // The instance is made and initialised directly: the same steps as CpVar(...), without the
    // interpreter's generic construction around them.
    nb::object self = checked(t->tp_new(t, no_args, nullptr));
    cpvar_init(self, model, domain, nb::bool_(is_bool), name, solver, enable_scale, scale_factor,
               nb::bool_(is_var_change));
    return self;
}

PyObject *cpvar_model(PyObject *var) { return var_field(var, V_MODEL); }

bool cpsat_builds_var_by_with_domain() {
    static int answer = -1;
    if (answer < 0) {
        nb::handle iv = intvar_class();
        answer = PyObject_HasAttrString(iv.ptr(), "with_domain") && PyObject_HasAttrString(iv.ptr(), "with_name");
    }
    return answer == 1;
}

ZARN_MODULE(variable) {
    g["__doc__"] = nb::str("\n变量\n");
    g["Fraction"] = py_attr("fractions", "Fraction");
    g["reduce"] = py_attr("functools", "reduce");
    for (const char *n : {"Any", "List", "Optional"}) g[n] = py_attr("typing", n);
    nb::handle variable = py_attr("ortools.linear_solver.pywraplp", "Variable");
    g["Variable"] = variable;
    g["IntVar"] = py_attr("ortools.sat.python.cp_model", "IntVar");
    g["CpSolver"] = py_attr("ortools.sat.python.cp_model", "CpSolver");
    g["cp_model_helper"] = import_module("ortools.sat.python.cp_model_helper");
    g["Domain"] = py_attr("ortools.util.python.sorted_interval_list", "Domain");
    nb::handle ivar = py_attr("zarn.interface_", "IVar");
    g["IVar"] = ivar;

    nb::object module_name = g["__name__"];
    g["IntervalVar"] = make_interval_var(module_name);
    nb::object var = make_var(module_name, variable, ivar);
    g["Var"] = var;
    install_common_attributes(variable, var);

    fill_affine(g);
    affine_slot() = nb::object(g["CpVarAffine"]).release();
    make_fields_type();
    nb::object cpvar = make_cpvar(module_name, ivar);
    g["CpVar"] = cpvar;
    cpvar_slot() = cpvar.release();
    g_cpvar_type = (PyTypeObject *)cpvar_slot().ptr();
    install_operator_slots(cpvar_slot());
    // After CpVar took the engine's original operators: the engine's expression classes note
    // the model of what they build from here on. Replacing their operators resets the operator
    // slots of their subclasses, CpVar's among them, so CpVar's own go back in place.
    mark_engine_operators();
    share_operator_slots(cpvar_slot());
}

}  // namespace zarn
