// zarn.cplexcpsolver: CplexCpSolver, the constraint-programming backend over docplex's CP layer and
// the CP Optimizer executable, and CplexCpConstraint, the handle on a deferred CP constraint.
//
// The backend is a Python class derived from the contract ICpModel; its methods are C++. It owns one
// docplex CpoModel (the engine model). Linear rows and the general constraints go into the engine
// model at once; the native CP constraints are kept in a deferred list until optimize, so that
// enforcement literals can still be attached to them. optimize brings the engine model up to date
// (each deferred constraint and the objective reach it once, a changed one replacing its earlier
// form), then runs the CP Optimizer executable through docplex.
//
// Variables are CPlexCpoVar objects (zarn.variable_cplex) marked with the token of the model
// generation that made them; clear() starts a new generation, so variables and handles from before
// are refused instead of acting on the emptied model.
#include "common/kit.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "cplex/cpo_var.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zarn::cplexcp {

namespace {

constexpr const char *kModule = "zarn.cplexcpsolver";

using h = nb::handle;
using contracts::op_add;
using contracts::op_cmp;
using contracts::op_mul;
using contracts::op_sub;

// Fields of the backend, under the names Python gives `__field` in CplexCpSolver.
#define F_MODEL ZARN_STR("_CplexCpSolver__model")
#define F_OBJECTIVE ZARN_STR("_CplexCpSolver__line_expr_object")
#define F_LAZY ZARN_STR("_CplexCpSolver__lazy_constraints")
// Per deferred entry, what the engine model holds of it: (engine constraint, literal count) or None.
#define F_INSTALLED ZARN_STR("_CplexCpSolver__installed")
// The objective the engine model holds: (expression, minimise, engine objective) or None.
#define F_INSTALLED_OBJ ZARN_STR("_CplexCpSolver__installed_objective")
#define F_TOKEN ZARN_STR("_CplexCpSolver__token")
#define F_LAST ZARN_STR("_CplexCpSolver__last_result")
// The hints, (variable, value) pairs, one per variable.
#define F_HINTS ZARN_STR("_CplexCpSolver__hints")
#define F_RESULT ZARN_STR("_solver")
// Fields of a handle.
#define H_LAZY ZARN_STR("_CplexCpConstraint__lazy_constraints")
#define H_IDX ZARN_STR("_CplexCpConstraint__idx")
#define H_ENTRY ZARN_STR("_CplexCpConstraint__entry")
#define H_TOKEN ZARN_STR("_CplexCpConstraint__token")

const char *const kEnvVar = "CPLEX_STUDIO_CPOPTIMIZER_DIR";
const char *const kNotSolved = "执行optimize后才能进行值评价";

// docplex's CP classes and markers, imported with the module.
struct Engine {
    PyObject *CpoModel, *CpoParameters, *CpoExpr, *CpoFunctionCall, *CpoVariable, *CpoIntVar, *CpoIntervalVar,
        *CpoValue, *CpoSolveResult, *Type_Int, *Type_Float, *Type_BoolExpr;
};

const Engine &engine() {
    static const Engine E{
        py_attr("docplex.cp.model", "CpoModel").ptr(),
        py_attr("docplex.cp.config", "CpoParameters").ptr(),
        py_attr("docplex.cp.expression", "CpoExpr").ptr(),
        py_attr("docplex.cp.expression", "CpoFunctionCall").ptr(),
        py_attr("docplex.cp.expression", "CpoVariable").ptr(),
        py_attr("docplex.cp.expression", "CpoIntVar").ptr(),
        py_attr("docplex.cp.expression", "CpoIntervalVar").ptr(),
        py_attr("docplex.cp.expression", "CpoValue").ptr(),
        py_attr("docplex.cp.solution", "CpoSolveResult").ptr(),
        py_attr("docplex.cp.expression", "Type_Int").ptr(),
        py_attr("docplex.cp.expression", "Type_Float").ptr(),
        py_attr("docplex.cp.expression", "Type_BoolExpr").ptr(),
    };
    return E;
}

nb::handle cpo_var_class() {
    static nb::handle c = py_attr("zarn.variable_cplex", "CPlexCpoVar");
    return c;
}

bool instance_of(h o, PyObject *cls) { return PyObject_TypeCheck(o.ptr(), (PyTypeObject *)cls); }

// The fields every operation reads are slots of the backend class (no attribute lookup).
const char *const kSlots[] = {"_CplexCpSolver__model", "_CplexCpSolver__token", "_CplexCpSolver__lazy_constraints"};
struct Fields {
    PyTypeObject *cls = nullptr;
    Py_ssize_t model = 0, token = 0, lazy = 0;
};
Fields g_fields;

// A private field read where it is used, of the type the code relies on: a field overwritten from
// Python with something else is a TypeError naming it, never a wrong cast.
[[noreturn]] void bad_field(PyObject *name, const char *type, h value) {
    raise(PyExc_TypeError, "the private field " + zarn::str(name) + " must hold " + type + ", not " +
                               zarn::str(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__")) +
                               "; it is the model's own state and is not to be set");
}
nb::object typed(nb::object v, PyObject *name, PyTypeObject *type, const char *text) {
    if (!PyObject_TypeCheck(v.ptr(), type)) bad_field(name, text, v);
    return v;
}
nb::object list_field(h o, PyObject *name) { return typed(getattr_fast(o, name), name, &PyList_Type, "a list"); }

nb::object engine_model(h self) {
    return typed(slot_or_attr(self, g_fields.cls, g_fields.model, F_MODEL), F_MODEL,
                 (PyTypeObject *)engine().CpoModel, "a CpoModel");
}
nb::object model_token(h self) { return slot_or_attr(self, g_fields.cls, g_fields.token, F_TOKEN); }
nb::object lazy_list(h self) {
    return typed(slot_or_attr(self, g_fields.cls, g_fields.lazy, F_LAZY), F_LAZY, &PyList_Type, "a list");
}
// A solve result (the last one, or the last with a solution), or None.
nb::object result_field(h self, PyObject *name) {
    nb::object r = getattr_fast(self, name);
    if (!r.is_none()) typed(r, name, (PyTypeObject *)engine().CpoSolveResult, "a CP Optimizer solve result or None");
    return r;
}

nb::object cmp(h a, int op, h b) { return op_cmp(a, b, op); }

std::string var_text(h v) { return zarn::str(v); }

// An attribute, or a null object when it is missing.
nb::object attr_or_null(h o, PyObject *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(v);
}

// ---------------------------------------------------------------------------------------------
// Ownership. Every variable and interval the backend hands out carries the token of the model
// generation that made it (clear() starts a new one); an operation compares it with the model's
// token before the engine model sees anything. docplex's own variables, made without a model, carry
// none and are taken as they are.

// Intervals are of a subclass of docplex's interval variable with one slot, the token.
PyTypeObject *g_interval_cls = nullptr;
Py_ssize_t g_interval_token = 0;

void check_var(PyObject *token, h var, const char *what) {
    if (PyObject *t = cplex::cpo_var_token(var.ptr())) require_owner(t, token, var, what);
}

void check_interval(PyObject *token, h iv, const char *what) {
    if (g_interval_cls && PyObject_TypeCheck(iv.ptr(), g_interval_cls) && slot_get(iv.ptr(), g_interval_token) != token)
        raise_foreign_object(iv, "interval", what);
}

[[noreturn]] void refuse_nan(const char *what) {
    raise(PyExc_ValueError, std::string(what) + ": the expression holds NaN, which is not a number");
}

// The nodes an expression walk still has to visit (new references), on the C stack while few.
class NodeStack {
  public:
    NodeStack() = default;
    NodeStack(const NodeStack &) = delete;
    NodeStack &operator=(const NodeStack &) = delete;
    ~NodeStack() {
        while (n_) Py_DECREF(pop());
    }
    bool empty() const { return n_ == 0; }
    void push(PyObject *o) {
        Py_INCREF(o);
        if (n_ < kInline) inline_[n_] = o;
        else more_.push_back(o);
        ++n_;
    }
    PyObject *pop() {  // the reference passes to the caller
        if (--n_ < kInline) return inline_[n_];
        PyObject *o = more_.back();
        more_.pop_back();
        return o;
    }

  private:
    static constexpr size_t kInline = 32;
    PyObject *inline_[kInline];
    std::vector<PyObject *> more_;
    size_t n_ = 0;
};

// A set of objects, each held by a strong reference while it is in the set: open addressing, in
// place while small.
class ObjectSet {
  public:
    ObjectSet() = default;
    ObjectSet(const ObjectSet &) = delete;
    ObjectSet &operator=(const ObjectSet &) = delete;
    ~ObjectSet() {
        for (size_t i = 0, left = size_; left > 0; ++i)
            if (slots_[i]) {
                Py_DECREF(slots_[i]);
                --left;
            }
    }
    // True when `o` was not in the set yet (it is now).
    bool insert(PyObject *o) {
        if (2 * (size_ + 1) > cap_) grow();
        size_t i = place(o, slots_, shift_);
        if (slots_[i]) return false;
        Py_INCREF(o);
        slots_[i] = o;
        ++size_;
        return true;
    }

  private:
    static constexpr unsigned kInlineBits = 4;
    // The slot of `o`, or the free slot where it goes; Fibonacci hashing of the address.
    static size_t place(PyObject *o, PyObject *const *slots, unsigned shift) {
        size_t mask = (size_t(1) << (64 - shift)) - 1;
        size_t i = (size_t)(((uint64_t)(uintptr_t)o * 0x9E3779B97F4A7C15ull) >> shift);
        while (slots[i] && slots[i] != o) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<PyObject *> next(cap_ * 2, nullptr);
        for (size_t i = 0; i < cap_; ++i)
            if (slots_[i]) next[place(slots_[i], next.data(), shift_ - 1)] = slots_[i];
        heap_.swap(next);
        slots_ = heap_.data();
        cap_ *= 2;
        --shift_;
    }
    PyObject *inline_[size_t(1) << kInlineBits] = {};
    std::vector<PyObject *> heap_;
    PyObject **slots_ = inline_;
    size_t cap_ = size_t(1) << kInlineBits, size_ = 0;
    unsigned shift_ = 64 - kInlineBits;
};

// Where docplex keeps an expression's operands and a constant's value: slots of its classes, read
// by offset for the exact classes (0 when the installed docplex keeps them elsewhere).
struct ExprLayout {
    Py_ssize_t type = 0, children = 0, value = 0;
};
const ExprLayout &expr_layout() {
    static const ExprLayout L = [] {
        ExprLayout l;
        auto offset = [](PyObject *cls, const char *name) -> Py_ssize_t {
            try {
                return slot_offset(cls, name);
            } catch (nb::python_error &) {
                return 0;
            }
        };
        l.type = offset(engine().CpoExpr, "type");
        l.children = offset(engine().CpoExpr, "children");
        l.value = offset(engine().CpoValue, "value");
        return l;
    }();
    return L;
}

// A field of an expression node: by offset where the layout has it, else as Python finds it.
nb::object node_field(PyObject *n, Py_ssize_t offset, PyObject *name) {
    if (offset)
        if (PyObject *v = slot_get(n, offset)) return nb::borrow(v);
    return getattr_fast(n, name);
}

// The check of what an operation hands to the engine: every variable and interval in its
// expressions (or lists or tuples of them) must be of the generation `token`, and no constant may be
// NaN. Expressions are walked without recursion; each operator, array, list or tuple is visited once
// per check, however many times the expressions share it, so that several walks of one operation
// (its arguments, then what the engine built of them) visit what they share once.
class ExprCheck {
  public:
    ExprCheck(h token, const char *what) : token_(token.ptr()), what_(what) {}
    void operator()(h expr);

  private:
    PyObject *token_;
    const char *what_;
    ObjectSet seen_;
};

void ExprCheck::operator()(h expr) {
    const Engine &E = engine();
    const ExprLayout &L = expr_layout();
    PyObject *token = token_;
    const char *what = what_;
    PyTypeObject *var_cls = (PyTypeObject *)cpo_var_class().ptr();
    PyTypeObject *call_cls = (PyTypeObject *)E.CpoFunctionCall, *value_cls = (PyTypeObject *)E.CpoValue;
    if (Py_TYPE(expr.ptr()) == var_cls) return check_var(token, expr, what);
    NodeStack stack;
    stack.push(expr.ptr());
    // The items of an operator, an array, a list or a tuple: a list is copied, so that what the walk
    // reads cannot change under it.
    auto push_items = [&](PyObject *node, PyObject *seq) {
        if (!seen_.insert(node)) return;
        nb::object items = PyTuple_Check(seq) ? nb::borrow(seq) : checked(PySequence_Tuple(seq));
        for (Py_ssize_t i = 0, k = PyTuple_GET_SIZE(items.ptr()); i < k; ++i) stack.push(PyTuple_GET_ITEM(items.ptr(), i));
    };
    // A constant, or an array of them, and an operator: `exact` when the node is of docplex's own
    // class, whose fields are read by offset.
    auto value_of = [&](PyObject *n, bool exact) {
        nb::object v = node_field(n, exact ? L.value : 0, ZARN_STR("value"));
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) refuse_nan(what);
        if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) push_items(n, v.ptr());
    };
    auto operands_of = [&](PyObject *n, bool exact) {
        nb::object children = node_field(n, exact ? L.children : 0, ZARN_STR("children"));
        PyObject *c = children.ptr();
        if (PyTuple_Check(c) ? PyTuple_GET_SIZE(c) > 0 : PyList_Check(c) && PyList_GET_SIZE(c) > 0) push_items(n, c);
    };
    while (!stack.empty()) {
        nb::object node = nb::steal(stack.pop());
        PyObject *n = node.ptr();
        PyTypeObject *t = Py_TYPE(n);
        // The exact classes first: docplex's operators and constants, and the package's variables.
        if (t == call_cls) {
            operands_of(n, true);
            continue;
        }
        if (t == var_cls) {
            check_var(token, node, what);
            continue;
        }
        if (t == value_cls) {
            value_of(n, true);
            continue;
        }
        if (t == g_interval_cls) {
            check_interval(token, node, what);
            continue;
        }
        if (n == Py_None || PyLong_Check(n) || PyUnicode_Check(n)) continue;
        if (PyFloat_Check(n)) {
            if (std::isnan(PyFloat_AS_DOUBLE(n))) refuse_nan(what);
            continue;
        }
        if (PyType_IsSubtype(t, var_cls)) {
            check_var(token, node, what);
            continue;
        }
        if (PyList_Check(n) || PyTuple_Check(n)) {
            push_items(n, n);
            continue;
        }
        if (!PyType_IsSubtype(t, (PyTypeObject *)E.CpoExpr)) continue;
        if (PyType_IsSubtype(t, (PyTypeObject *)E.CpoVariable)) {
            check_interval(token, node, what);
            continue;
        }
        if (PyType_IsSubtype(t, value_cls)) {
            value_of(n, false);
            continue;
        }
        operands_of(n, false);
    }
}

void check_expr_token(h token, h expr, const char *what) { ExprCheck(token, what)(expr); }

void check_expr(h self, h expr, const char *what) { check_expr_token(model_token(self), expr, what); }

// A number argument (a right-hand side, a count, a value): NaN is refused.
void require_number_not_nan(h v, const char *what) {
    if (contracts::is_nan(v)) refuse_nan(what);
}

// ---------------------------------------------------------------------------------------------
// Construction and bookkeeping.

nb::object new_token() { return call(builtin("object"), {}); }

// A new engine model, as CpoModel(name) makes it. docplex's constructor spends nearly all its time
// listing the public functions of its modeler module (through inspect, the same functions on every
// call) and copying them into the new model. A model made once by the constructor serves as the
// pattern instead: a new model gets a copy of its fields, and each field the constructor sets per
// model is set afresh as the constructor sets it: new empty containers, the configuration and the
// clock read now, the calling file found as docplex finds it (the first frame outside its model
// module), the name. When the pattern holds fields of other kinds or in another order (another
// docplex), or no calling frame is found, every model is made by the constructor itself.
class EngineModelMaker {
  public:
    nb::object operator()(h name) {
        if (!ready_) prepare();
        PyObject *file = pattern_.is_valid() ? calling_file() : nullptr;
        if (!file) return call(engine().CpoModel, {name});
        nb::object source = nb::steal(file);
        nb::object cfg = nb::borrow(config_);
        nb::object source_loc = call_on(call_on(cfg, ZARN_STR("get_default"), {}), ZARN_STR("get_by_path"),
                                        {nb::str("model.add_source_location"), nb::bool_(true)});
        nb::object now = call(time_, {});
        nb::object fields = checked(PyDict_Copy(pattern_.ptr()));
        PyObject *d = fields.ptr();
        auto put = [&](const char *key, h value) {
            if (PyDict_SetItemString(d, key, value.ptr()) < 0) throw nb::python_error();
        };
        put("expr_list", nb::list());
        put("kpis", call(ordered_dict_, {}));
        put("listeners", nb::list());
        put("callbacks", nb::list());
        put("blackbox_funs", nb::dict());
        put("source_loc", source_loc);
        put("create_time", now);
        put("last_add_time", now);
        put("source_file", checked(PyUnicode_Replace(source.ptr(), nb::str("\\").ptr(), nb::str("/").ptr(), -1)));
        put("name", name);
        PyTypeObject *t = (PyTypeObject *)engine().CpoModel;
        nb::object model = checked(t->tp_new(t, nb::tuple().ptr(), nullptr));
        if (PyObject_GenericSetDict(model.ptr(), d, nullptr) < 0) throw nb::python_error();
        // what the constructor sets last: the expression cache follows the configuration
        nb::object active = getattr_fast(getattr_fast(getattr_fast(getattr_fast(cfg, ZARN_STR("context")),
                                                                   ZARN_STR("model")),
                                                      ZARN_STR("cache")),
                                         ZARN_STR("active"));
        setattr_fast(expression_, ZARN_STR("_CACHE_ACTIVE"), active);
        return model;
    }

  private:
    // The fields the constructor sets on every model, in the order it sets them; the modeler's
    // functions follow.
    static constexpr const char *kFields[] = {"expr_list",     "parameters",  "starting_point", "objective",
                                              "kpis",          "listeners",   "callbacks",      "blackbox_funs",
                                              "format_version", "source_loc", "create_time",    "last_add_time",
                                              "source_file",   "name"};

    void prepare() {
        ready_ = true;
        config_ = nb::borrow(import_module("docplex.cp.config"));
        expression_ = nb::borrow(import_module("docplex.cp.expression"));
        ordered_dict_ = nb::borrow(py_attr("collections", "OrderedDict"));
        time_ = nb::borrow(py_attr("time", "time"));
        nb::object marker = nb::borrow(py_attr("docplex.cp.model", "_THIS_FILE_MARKER"));
        if (!PyUnicode_Check(marker.ptr())) return;
        marker_ = marker;
        nb::object made = call(engine().CpoModel, {nb::str("")});
        nb::object fields = checked(PyObject_GenericGetDict(made.ptr(), nullptr));
        if (Py_TYPE(made.ptr()) != (PyTypeObject *)engine().CpoModel || !PyDict_CheckExact(fields.ptr())) return;
        // the fields the constructor sets per model, of the kinds it gives them, then functions only
        PyObject *key, *value;
        Py_ssize_t pos = 0, i = 0;
        const size_t known = sizeof(kFields) / sizeof(kFields[0]);
        PyObject *fn_type = (PyObject *)Py_TYPE(py_attr("docplex.cp.modeler", "all_diff").ptr());
        while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
            if ((size_t)i < known) {
                if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, kFields[i]) != 0) return;
                if (!kinds_fit(kFields[i], value)) return;
            } else if ((PyObject *)Py_TYPE(value) != fn_type) {
                return;
            }
            ++i;
        }
        if ((size_t)i <= known) return;
        pattern_ = fields;
    }

    // Whether a field of the pattern is of the kind the constructor gives it.
    bool kinds_fit(const char *field, PyObject *v) const {
        std::string f = field;
        if (f == "expr_list" || f == "listeners" || f == "callbacks") return PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0;
        if (f == "blackbox_funs") return PyDict_CheckExact(v) && PyDict_GET_SIZE(v) == 0;
        if (f == "kpis") return Py_TYPE(v) == (PyTypeObject *)ordered_dict_.ptr() && PyDict_GET_SIZE(v) == 0;
        if (f == "source_loc") return PyBool_Check(v);
        if (f == "create_time" || f == "last_add_time") return PyFloat_CheckExact(v);
        if (f == "source_file" || f == "name") return PyUnicode_CheckExact(v);
        return v == Py_None;  // parameters, starting_point, objective, format_version
    }

    // The file of the first Python frame outside docplex's model module (a new reference), or null.
    PyObject *calling_file() const {
        PyFrameObject *f = PyEval_GetFrame();
        nb::object frame = nb::borrow((PyObject *)f);
        while (frame.is_valid()) {
            nb::object code = nb::steal((PyObject *)PyFrame_GetCode((PyFrameObject *)frame.ptr()));
            nb::object file = getattr_fast(code, ZARN_STR("co_filename"));
            if (!PyUnicode_Check(file.ptr())) return nullptr;
            int found = PyUnicode_Find(file.ptr(), marker_.ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0;
            if (PyErr_Occurred()) throw nb::python_error();
            if (!found) return file.release().ptr();
            frame = nb::steal((PyObject *)PyFrame_GetBack((PyFrameObject *)frame.ptr()));
        }
        return nullptr;
    }

    bool ready_ = false;
    nb::object pattern_, config_, expression_, ordered_dict_, time_, marker_;
};

nb::object new_engine_model(h name) {
    static EngineModelMaker *maker = new EngineModelMaker();  // kept for the life of the interpreter
    return (*maker)(name);
}

void reset_solve_state(h self) {
    setattr_fast(self, F_RESULT, nb::none());
    setattr_fast(self, F_LAST, nb::none());
    setattr_fast(self, F_OBJECTIVE, nb::none());
    setattr_fast(self, F_INSTALLED_OBJ, nb::none());
}

void init(h self, h name) {
    call_fn(getattr_fast(py_attr("zarn.interface_", "ICpModel"), ZARN_STR("__init__")), self, {nb::str("CPLEX_CP")});
    setattr_fast(self, ZARN_STR("_name"), name);
    setattr_fast(self, F_MODEL, new_engine_model(name));
    reset_solve_state(self);
    setattr_fast(self, F_LAZY, nb::list());
    setattr_fast(self, F_INSTALLED, nb::list());
    setattr_fast(self, F_HINTS, nb::list());
    setattr_fast(self, F_TOKEN, new_token());
}

void empty_list(h self, PyObject *field) {
    nb::object list = list_field(self, field);
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), nullptr) < 0) throw nb::python_error();
}

void clear(h self) {
    nb::object model = new_engine_model(getattr_fast(self, ZARN_STR("_name")));
    lazy_list(self);  // every field is checked before the first changes
    list_field(self, F_INSTALLED);
    setattr_fast(self, F_MODEL, model);
    reset_solve_state(self);
    empty_list(self, F_LAZY);
    empty_list(self, F_INSTALLED);
    setattr_fast(self, F_HINTS, nb::list());
    setattr_fast(self, F_TOKEN, new_token());
}

// The solve result of the last optimize, solution or not; None before.
nb::object last_result(h self) { return result_field(self, F_LAST); }

nb::object solver_info(h self, const char *key) {
    nb::object r = last_result(self);
    if (r.is_none()) return nb::int_(0);
    nb::object infos = call_on(r, ZARN_STR("get_solver_infos"), {});
    PyObject *v = PyDict_Check(infos.ptr()) ? PyDict_GetItemString(infos.ptr(), key) : nullptr;
    return v ? nb::borrow(v) : nb::object(nb::int_(0));
}

nb::object wall_time(h self) {
    nb::object r = last_result(self);
    if (r.is_none()) return nb::int_(0);
    nb::object t = call_on(r, ZARN_STR("get_solve_time"), {});
    return t.is_none() ? nb::object(nb::int_(0)) : t;
}

nb::object obj_val(h self) {
    nb::object r = result_field(self, F_RESULT);
    if (r.is_none()) raise(PyExc_AttributeError, "ObjVal: the model has no solution yet; call optimize first");
    nb::object values = call_on(r, ZARN_STR("get_objective_values"), {});
    if (!truthy(values)) return nb::int_(0);
    return checked(PySequence_GetItem(values.ptr(), 0));
}

nb::object num_vars(h self, h) {
    Py_ssize_t n = PyObject_Size(call_on(engine_model(self), ZARN_STR("get_all_variables"), {}).ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

// The engine model's list of top-level expressions (each a pair of the expression and where it was
// added), of which the backend removes exactly the pairs it added.
nb::object engine_exprs(h model) {
    return typed(getattr_fast(model, ZARN_STR("expr_list")), ZARN_STR("expr_list"), &PyList_Type, "a list");
}

// The engine model's expressions, its objective not counted.
nb::object num_constraints(h self) {
    nb::object model = engine_model(self);
    Py_ssize_t n = PyList_GET_SIZE(engine_exprs(model).ptr());
    if (!call_on(model, ZARN_STR("get_objective"), {}).is_none()) --n;
    return nb::int_(n);
}

void set_time_limit(h self, h seconds) {
    setattr_fast(getattr_fast(self, ZARN_STR("_params")), ZARN_STR("TimeLimit"), seconds);
}

// Hints. A value must be finite; it is clamped into the variable's bounds and rounded to the
// integer nearest to it; a variable given twice keeps its last value. The engine reads a start
// only for variables that its model uses, and refuses the whole model when one is not: optimize
// hands it the hints of the variables the model uses at that moment.

// The hint of one variable, as the engine takes it.
nb::object hint_value(h var, h value) {
    const Engine &E = engine();
    if (instance_of(var, E.CpoIntervalVar)) return nb::borrow(value);  // (start, end, size): the engine checks it
    std::string what = "the hint value of " + var_text(var);
    nb::object lb = getattr_fast(var, ZARN_STR("lb")), ub = getattr_fast(var, ZARN_STR("ub"));
    double v = clamp_hint(value, as_double(lb), as_double(ub), what);
    return checked(PyLong_FromDouble(std::round(v)));
}

void set_hint(h self, h start) {
    nb::object model = engine_model(self);
    nb::object token = model_token(self);
    const Engine &E = engine();
    nb::list hints;  // (variable, value) pairs, one per variable
    std::unordered_map<PyObject *, Py_ssize_t> where;
    nb::object it = checked(PyObject_GetIter(start.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        auto [var, value] = unpack_pair(item);
        if (!instance_of(var, E.CpoIntVar) && !instance_of(var, E.CpoIntervalVar))
            raise(PyExc_TypeError, "setHint takes (variable, value) pairs, got " + zarn::repr(var) + " as a variable");
        check_expr_token(token, var, "setHint");
        nb::object pair = nb::make_tuple(var, hint_value(var, value));
        auto [at, fresh] = where.emplace(var.ptr(), PyList_GET_SIZE(hints.ptr()));
        if (fresh) hints.append(pair);
        else hints[at->second] = pair;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object solution = call_on(model, ZARN_STR("create_empty_solution"), {});
    for (h pair : hints)
        if (PyObject_SetItem(solution.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
            throw nb::python_error();
    call_on(model, ZARN_STR("set_starting_point"), {solution});
    setattr_fast(self, F_HINTS, hints);
}

// Before a solve: the start holds the hints of the variables the model uses, and only those.
void install_hints(h self, h model) {
    nb::object hints = list_field(self, F_HINTS);
    Py_ssize_t n = PyList_GET_SIZE(hints.ptr());
    if (n == 0) return;
    nb::object used_list = call_on(model, ZARN_STR("get_all_variables"), {});
    std::unordered_set<PyObject *> used;
    for (h v : used_list) used.insert(v.ptr());
    nb::object solution = call_on(model, ZARN_STR("create_empty_solution"), {});
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle pair = PyList_GET_ITEM(hints.ptr(), i);
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) bad_field(F_HINTS, "a list of pairs", pair);
        if (!used.count(PyTuple_GET_ITEM(pair.ptr(), 0))) continue;
        if (PyObject_SetItem(solution.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
            throw nb::python_error();
    }
    call_on(model, ZARN_STR("set_starting_point"), {solution});
}

// ---------------------------------------------------------------------------------------------
// Variables, rows and objectives.

// A bound as CP Optimizer takes it, an int: a real bound rounded inward (up for a lower bound), an
// infinite one at the package's INFINITY; None stays None.
nb::object int_bound(h v, bool lower) {
    if (v.is_none() || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()))) return nb::borrow(v);
    if (PyIndex_Check(v.ptr())) return checked(PyNumber_Index(v.ptr()));
    double d = as_double(v);
    if (std::isnan(d)) raise(PyExc_ValueError, std::string(lower ? "lb" : "ub") + " must not be NaN");
    if (std::isinf(d)) return d > 0 ? nb::borrow(infinity()) : checked(PyNumber_Negative(infinity().ptr()));
    return checked(PyLong_FromDouble(lower ? std::ceil(d) : std::floor(d)));
}

nb::object add_var(h self, h lb, h ub, h vtype, h name, h) {
    nb::object lo = lb.is_none() ? nb::object(nb::int_(0)) : int_bound(lb, true);
    nb::object hi = int_bound(ub, false);
    h C = vtype::CONTINUOUS(), I = vtype::INTEGER();
    bool integer = vtype.ptr() == I.ptr() || vtype.ptr() == C.ptr() || eq(vtype, C) || eq(vtype, I);
    return cplex::new_cpo_var(integer, self, lo, hi, name, model_token(self));
}

nb::object add_vars(h self, h indices, h lb, h ub, h vtype, h name, h) {
    return contracts::body_add_vars(self, nb::borrow<nb::args>(indices), lb, ub, vtype, name);
}

nb::object var_type(h, h var) {
    if (eq(getattr_fast(var, ZARN_STR("LB")), nb::int_(0)) && eq(getattr_fast(var, ZARN_STR("UB")), nb::int_(1)))
        return nb::borrow(vtype::BINARY());
    return nb::borrow(vtype::INTEGER());
}

// Whether the docplex type `type` is a kind of `kind` (its is_kind_of), remembered for the types of
// docplex's own catalogue, which are fixed objects with a fixed hierarchy.
bool type_is_kind_of(h type, h kind) {
    struct Known {
        PyObject *type, *kind;  // strong references, kept for the life of the interpreter
        bool yes;
    };
    static Known known[32];
    static size_t count = 0;
    for (size_t i = 0; i < count; ++i)
        if (known[i].type == type.ptr() && known[i].kind == kind.ptr()) return known[i].yes;
    bool yes = truthy(call_on(type, ZARN_STR("is_kind_of"), {kind}));
    static nb::handle catalogue_type = py_attr("docplex.cp.catalog", "CpoType");
    if (count < 32 && Py_TYPE(type.ptr()) == (PyTypeObject *)catalogue_type.ptr() &&
        Py_TYPE(kind.ptr()) == (PyTypeObject *)catalogue_type.ptr())
        known[count++] = Known{nb::borrow(type).release().ptr(), nb::borrow(kind).release().ptr(), yes};
    return yes;
}

// The docplex type of an expression that is no variable; null for anything else.
nb::object expr_type(h c) {
    const Engine &E = engine();
    PyTypeObject *t = Py_TYPE(c.ptr());
    if (t == (PyTypeObject *)E.CpoFunctionCall) return node_field(c.ptr(), expr_layout().type, ZARN_STR("type"));
    if (!instance_of(c, E.CpoExpr) || instance_of(c, E.CpoVariable)) return nb::object();
    return getattr_fast(c, ZARN_STR("type"));
}

// A constraint the engine model takes: a CP Optimizer constraint or boolean expression, or a truth
// value. A variable alone is none (the engine would only take it into the model, constraining
// nothing), nor is an integer expression.
bool is_constraint(h c) {
    if (PyBool_Check(c.ptr())) return true;
    nb::object type = expr_type(c);
    static nb::handle constraint_type = py_attr("docplex.cp.expression", "Type_Constraint");
    return type.is_valid() && type_is_kind_of(type, constraint_type);
}

void require_constraint(h c, const char *op) {
    if (!is_constraint(c))
        raise(PyExc_TypeError, std::string(op) + " takes CP Optimizer constraints (such as x <= 3), got " +
                                   zarn::repr(c));
}

// A constraint that can hold or not (a boolean expression): what enforcement literals, counts and
// logical operators take. Global constraints such as no_overlap are not of this kind.
bool is_boolean(h c) {
    if (PyBool_Check(c.ptr())) return true;
    nb::object type = expr_type(c);
    return type.is_valid() && type_is_kind_of(type, engine().Type_BoolExpr);
}

// All of them are read and checked first: a bad item adds none.
void add_all(h self, h lin_exprs, const char *op) {
    nb::list items = contracts::to_list(lin_exprs);
    for (h item : items) require_constraint(item, op);
    check_expr(self, items, op);
    call_on(engine_model(self), ZARN_STR("add"), {items});
}

void add_constrs(h self, h lin_exprs, h) { add_all(self, lin_exprs, "addConstrs"); }

void add_constr(h self, h lin_expr, h) {
    // The engine model takes a list (or any iterable) of constraints here too, adding them one by
    // one: such a collection is checked whole first, so a bad item adds none.
    PyObject *c = lin_expr.ptr();
    if (Py_TYPE(c) != (PyTypeObject *)engine().CpoFunctionCall && !PyBool_Check(c) &&
        !instance_of(lin_expr, engine().CpoExpr) &&
        (PyList_Check(c) || PyTuple_Check(c) || PyIter_Check(c)))
        return add_all(self, lin_expr, "addConstr");
    require_constraint(lin_expr, "addConstr");
    check_expr(self, lin_expr, "addConstr");
    call_on(engine_model(self), ZARN_STR("add"), {lin_expr});  // what the model's add_constraint calls
}

// docplex keeps a text as the objective (a weighted one repeated as a text) and fails on it only
// later: at the solve, or at the next objective added to it.
void set_objective(h self, h expr) {
    refuse_text_expression(expr, "the objective");
    check_expr(self, expr, "setObjective");
    setattr_fast(self, F_OBJECTIVE, expr);
}

void set_objective_n(h self, h expr, h, h, h weight, h) {
    refuse_text_expression(expr, "the objective");
    check_expr(self, expr, "setObjectiveN");
    refuse_text_expression(weight, "the weight of an objective");
    if (PyFloat_Check(weight.ptr())) require_finite(weight, "the weight of an objective");
    nb::object term = op_mul(expr, weight);
    nb::object stored = getattr_fast(self, F_OBJECTIVE);
    setattr_fast(self, F_OBJECTIVE, stored.is_none() ? term : op_add(stored, term));
}

nb::object sum(h, h items) { return call(builtin("sum"), {items}); }

// (lb, ub, expr) of a comparison: lb <= expr <= ub, a missing side at -INFINITY or INFINITY.
bool constant_of(h e, nb::object &value) {
    const Engine &E = engine();
    if (PyLong_Check(e.ptr()) || PyFloat_Check(e.ptr())) {
        value = nb::borrow(e);
        return true;
    }
    if (!instance_of(e, E.CpoExpr)) return false;
    nb::object type = getattr_fast(e, ZARN_STR("type"));
    if (type.ptr() != E.Type_Int && type.ptr() != E.Type_Float) return false;
    value = getattr_fast(e, ZARN_STR("value"));
    return true;
}

// The engine's name of the function a function call applies (its arguments in `children`); empty
// for any other expression.
std::string call_of(h e, nb::object &children) {
    if (!instance_of(e, engine().CpoFunctionCall)) return "";
    children = getattr_fast(e, ZARN_STR("children"));
    return zarn::str(call_on(getattr_fast(e, ZARN_STR("operation")), ZARN_STR("get_cpo_name"), {}));
}

nb::tuple lbub_and_expr(h, h constr) {
    nb::object children;
    std::string op = call_of(constr, children);
    nb::object inf = nb::borrow(infinity()), minus_inf = checked(PyNumber_Negative(infinity().ptr()));
    if (op == "range" && PyTuple_GET_SIZE(children.ptr()) == 3) {
        nb::object lo, hi;
        if (constant_of(children[1], lo) && constant_of(children[2], hi)) return nb::make_tuple(lo, hi, children[0]);
    }
    bool le = op == "lessOrEqual", ge = op == "greaterOrEqual", equal = op == "equal";
    if ((le || ge || equal) && PyTuple_GET_SIZE(children.ptr()) == 2) {
        nb::object a = children[0], b = children[1], c;
        nb::object expr;
        if (constant_of(b, c)) {
            expr = a;
        } else if (constant_of(a, c)) {  // c <= b reads b >= c
            expr = b;
            std::swap(le, ge);
        } else {
            expr = op_sub(a, b);
            c = nb::int_(0);
        }
        if (equal) return nb::make_tuple(c, c, expr);
        return le ? nb::make_tuple(minus_inf, c, expr) : nb::make_tuple(c, inf, expr);
    }
    raise(PyExc_ValueError, "only comparisons <=, >= and == and ranges have bounds and an expression, got " +
                                zarn::repr(constr));
}

// ---------------------------------------------------------------------------------------------
// General constraints.

// CP Optimizer states the general constraints exactly with its own logical expressions (a
// constraint is a 0-1 value that sums and comparisons take): no big-M row, whatever the bounds.
// Every argument is checked first and each operation adds one constraint, so a call that raises
// leaves the model as it was.

void add_one(h self, h constraint, h name) {
    call_on(self, ZARN_STR("addConstr"), {constraint, name}, ZARN_KW("name"));
}

nb::object model_fn(h self, PyObject *fn, std::initializer_list<h> args) {
    return call_on(engine_model(self), fn, args);
}

// The value a 0-1 switch takes to enforce: 0 or 1 (True and False among them).
int switch_value(h binval) {
    if (!PyUnicode_Check(binval.ptr())) {
        if (eq(binval, nb::int_(1))) return 1;
        if (eq(binval, nb::int_(0))) return 0;
    }
    raise(PyExc_ValueError, "binval must be 0 or 1 (or a bool), got " + zarn::repr(binval));
}

// A comparison lhs (sense) rhs for a member of CmpType.
nb::object compare(h lhs, h sense, h rhs) {
    if (sense.ptr() == cmptype::LESS_EQUAL().ptr()) return cmp(lhs, Py_LE, rhs);
    if (sense.ptr() == cmptype::GREATER_EQUAL().ptr()) return cmp(lhs, Py_GE, rhs);
    return cmp(lhs, Py_EQ, rhs);
}

// A big-M the caller gave: not needed here, but refused when it is no usable number, as on every
// backend.
void check_given_m(h M) {
    if (!M.is_none()) contracts::given_big_m(M);
}

void gen_abs(h self, h resvar, h var_abs, h M, h name) {
    check_given_m(M);
    check_expr(self, nb::make_tuple(resvar, var_abs), "addGenConstrAbs");
    nb::object a = model_fn(self, ZARN_STR("abs"), {var_abs});
    add_one(self, cmp(a, Py_EQ, resvar), name);
}

// binvar == binval enforces constr: CP Optimizer's own implication.
void add_indicator(h self, h binvar, h binval, h constr, h name) {
    check_bool_var(nb::make_tuple(binvar));
    int on = switch_value(binval);
    if (!is_boolean(constr))
        raise(PyExc_TypeError, "addIndicator takes a CP Optimizer constraint that can hold or not (such as x <= 3), got " +
                                   zarn::repr(constr));
    check_expr(self, nb::make_tuple(binvar, constr), "addIndicator");
    nb::object literal = cmp(binvar, Py_EQ, nb::int_(on));
    add_one(self, call_on(self, ZARN_STR("if_then"), {literal, constr}), name);
}

// binvar == binval enforces lhs (sense) rhs; the switch must be a 0-1 variable.
void gen_indicator(h self, h binvar, h binval, h lhs, h sense, h rhs, h M, h name) {
    contracts::check_member(sense, "CmpType", "sense");
    check_bool_var(nb::make_tuple(binvar));
    int on = switch_value(binval);
    check_given_m(M);
    require_number_not_nan(rhs, "addGenConstrIndicator");
    check_expr(self, nb::make_tuple(binvar, lhs, rhs), "addGenConstrIndicator");
    nb::object literal = cmp(binvar, Py_EQ, nb::int_(on));
    add_one(self, call_on(self, ZARN_STR("if_then"), {literal, compare(lhs, sense, rhs)}), name);
}

// resvar is the conjunction, disjunction or exclusive or of 0-1 operands.
void gen_logical(h self, h resvar, h var_list, h name, int kind /* 0 and, 1 or, 2 xor */) {
    const char *what = kind == 0 ? "addGenConstrAnd" : kind == 1 ? "addGenConstrOr" : "addGenConstrXOr";
    nb::list ops = contracts::to_list(var_list);
    if (kind == 2 && PyList_GET_SIZE(ops.ptr()) != 2) raise(PyExc_ValueError, "length of vars must be 2");
    check_bool_var(nb::make_tuple(resvar, ops));
    check_expr(self, nb::make_tuple(resvar, ops), what);
    nb::object value;
    if (kind == 2) {
        value = cmp(op_add(ops[0], ops[1]), Py_EQ, nb::int_(1));
    } else {
        nb::list lits;
        for (h v : ops) lits.append(cmp(v, Py_EQ, nb::int_(1)));
        value = model_fn(self, kind == 0 ? ZARN_STR("logical_and") : ZARN_STR("logical_or"), {lits});
    }
    add_one(self, cmp(resvar, Py_EQ, value), name);
}

// target (cmp_type) max or min of the elements: the engine's own max and min.
void gen_extreme(h self, h target, h cmp_type, h array, h name, h M, bool is_max) {
    const char *what = is_max ? "addGenConstrMax" : "addGenConstrMin";
    contracts::check_member(cmp_type, "CmpType", "cmp_type");
    check_given_m(M);
    nb::list elems = contracts::to_list(array);
    if (PyList_GET_SIZE(elems.ptr()) == 0)
        raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not be empty");
    check_expr(self, nb::make_tuple(target, elems), what);
    nb::object e = model_fn(self, is_max ? ZARN_STR("max") : ZARN_STR("min"), {elems});
    add_one(self, compare(target, cmp_type, e), name);
}

// z = x * y with at least one 0-1 factor: the engine's product, exact for factors of any sign.
void gen_multiply(h self, h z, h l, h name) {
    contracts::body_multiply(self, z, l, name);  // exactly two factors
    nb::list f = contracts::to_list(l);
    if (!is_bool_var(f[0]) && !is_bool_var(f[1])) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    check_expr(self, nb::make_tuple(z, f), "addGenConstrMultiply");
    add_one(self, cmp(z, Py_EQ, op_mul(f[0], f[1])), name);
}

void gen_range(h self, h expr, h min_value, h max_value, h name) {
    check_expr(self, nb::make_tuple(expr, min_value, max_value), "addRange");
    contracts::body_range(self, expr, min_value, max_value, name);
}

// A step function: x in the i-th interval of the breakpoints gives y (cmp) the i-th level. At a
// breakpoint either neighbouring level may be taken, as the intervals share their ends.
void gen_pwl(h self, h var_x, h var_y, h x_range, h y_range, h cmp_type, h M, h name) {
    const char *bad_shape = "分段函数设置异常";
    if (PyObject_Size(y_range.ptr()) < 0 || PyObject_Size(x_range.ptr()) < 0) throw nb::python_error();
    nb::list xs = contracts::to_list(x_range), ys = contracts::to_list(y_range);
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    bool per_interval = PyList_Check(cmp_type.ptr());
    nb::list senses = per_interval ? contracts::to_list(cmp_type) : nb::list();
    if (per_interval && PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
    if (PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
    for (Py_ssize_t i = 0; i < n; ++i)
        contracts::check_member(per_interval ? nb::handle(senses[i]) : cmp_type, "CmpType", "cmp_type");
    for (Py_ssize_t i = 0; i < n - 1; ++i)
        if (contracts::is_nan(xs[i]) || (i + 1 < n - 1 && zarn::gt(xs[i], xs[i + 1])))
            raise(PyExc_ValueError, "x_range must be in non-decreasing order");
    check_given_m(M);
    check_expr(self, nb::make_tuple(var_x, var_y, xs, ys), "addGenConstrPWL");
    nb::list pieces;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::list parts;
        if (i > 0) parts.append(cmp(var_x, Py_GE, xs[i - 1]));
        if (i < n - 1) parts.append(cmp(var_x, Py_LE, xs[i]));
        parts.append(compare(var_y, per_interval ? nb::handle(senses[i]) : cmp_type, ys[i]));
        pieces.append(model_fn(self, ZARN_STR("logical_and"), {parts}));
    }
    add_one(self, model_fn(self, ZARN_STR("logical_or"), {pieces}), name);
}

// SOS sets over variables in the order of their weights: of type 1, at most one member is nonzero;
// of type 2, at most two, and those two neighbours.
void gen_sos(h self, h type, h vars, h wts, h name) {
    contracts::check_member(type, "SOSType", "type");
    nb::list members = contracts::to_list(vars);
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    if (!wts.is_none()) {
        nb::list weights = contracts::to_list(wts);
        if (PyList_GET_SIZE(weights.ptr()) != n) raise(PyExc_ValueError, "wts must hold one weight per variable");
        for (h w : weights)
            if (contracts::is_nan(w)) raise(PyExc_ValueError, "wts must not hold NaN: the weights order the set");
        nb::object order = builtin("sorted")(builtin("range")(n), "key"_a = weights.attr("__getitem__"));
        nb::list sorted_members;
        for (h i : order) sorted_members.append(members[nb::cast<Py_ssize_t>(i)]);
        members = sorted_members;
    }
    bool sos1 = type.ptr() == sostype::SOS1().ptr();
    if (sos1 && n == 0) raise(PyExc_ValueError, "an SOS1 set needs at least one variable");
    if (!sos1 && n < 2) raise(PyExc_ValueError, "an SOS2 set needs at least two variables");
    for (h v : members)
        if (!instance_of(v, engine().CpoIntVar))
            raise(PyExc_TypeError, "addSOS takes variables, got " + zarn::repr(v));
    check_expr(self, members, "addSOS");
    nb::object c;
    if (sos1) {
        nb::list nonzero;
        for (h v : members) nonzero.append(cmp(v, Py_NE, nb::int_(0)));
        c = cmp(model_fn(self, ZARN_STR("sum"), {nonzero}), Py_LE, nb::int_(1));
    } else {
        nb::list choices;  // members k and k + 1 may be nonzero, every other one is zero
        for (Py_ssize_t k = 0; k + 1 < n; ++k) {
            nb::list zero;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (i != k && i != k + 1) zero.append(cmp(members[i], Py_EQ, nb::int_(0)));
            choices.append(model_fn(self, ZARN_STR("logical_and"), {zero}));
        }
        c = model_fn(self, ZARN_STR("logical_or"), {choices});
    }
    add_one(self, c, name);
}

// The number of constraints that hold, compared with ok_num exactly.
void constr_or(h self, h constrs, h ok_num, h cmp_type, h M, h name) {
    contracts::check_member(cmp_type, "CmpType", "cmp_type");
    if (!PyNumber_Check(ok_num.ptr()) || PyBool_Check(ok_num.ptr()))
        raise(PyExc_TypeError, "ok_num must be a number, got " + zarn::repr(ok_num));
    require_number_not_nan(ok_num, "addConstrOr");
    check_given_m(M);
    nb::list items = contracts::to_list(constrs);
    for (h c : items) call_on(self, ZARN_STR("calc_lbub_and_expr"), {c});  // comparisons only
    check_expr(self, items, "addConstrOr");
    nb::object count = model_fn(self, ZARN_STR("sum"), {items});
    add_one(self, compare(count, cmp_type, ok_num), name);
}

// An expression builder: the engine model's CP function `fn` of the arguments.
nb::object build(h self, PyObject *fn, std::initializer_list<h> args) {
    return call_on(engine_model(self), fn, args);
}

// ---------------------------------------------------------------------------------------------
// Deferred constraints.

nb::handle g_handle_class;
// The handle's fields are slots of its class: the deferred list, the index and the entry in it, and
// the generation mark of the model that made it.
const char *const kHandleSlots[] = {"_CplexCpConstraint__lazy_constraints", "_CplexCpConstraint__idx",
                                    "_CplexCpConstraint__entry", "_CplexCpConstraint__token"};
Py_ssize_t g_handle_slots[4] = {};

// Literals as a flat list: lists and tuples are spread one level; an integer variable (a 0-1
// variable) becomes the constraint that it equals 1, which is what CP Optimizer's logical
// operators take; anything else is taken as it is.
nb::list flatten(h x) {
    PyObject *int_var = engine().CpoIntVar;
    nb::list out;
    auto put = [&](h item) {
        if (PyObject_TypeCheck(item.ptr(), (PyTypeObject *)int_var))
            out.append(cmp(item, Py_EQ, nb::int_(1)));
        else
            out.append(item);
    };
    nb::object it = checked(PyObject_GetIter(x.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (PyList_Check(raw) || PyTuple_Check(raw)) {
            for (h inner : contracts::to_list(item)) put(inner);
        } else {
            put(item);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Enforcement literals must be 0-1 variables (or constraints that can hold or not).
void check_literals(h boolvars, const nb::list &lits, const char *what) {
    PyObject *int_var = engine().CpoIntVar;
    nb::object it = checked(PyObject_GetIter(boolvars.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::list inner = PyList_Check(raw) || PyTuple_Check(raw) ? contracts::to_list(item) : nb::list();
        if (!PyList_Check(raw) && !PyTuple_Check(raw)) inner.append(item);
        for (h v : inner)
            if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)int_var)) check_bool_var(nb::make_tuple(v));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    for (h l : lits)
        if (!is_boolean(l))
            raise(PyExc_TypeError, std::string(what) + " takes 0-1 variables or constraints as literals, got " +
                                       zarn::repr(l));
}

// A handle on entry `idx` of the deferred list; the entry gets the name.
void bind_handle(h handle, h lazy, h idx, h entry, h name) {
    setattr_fast(handle, H_LAZY, lazy);
    setattr_fast(handle, H_IDX, idx);
    setattr_fast(handle, H_ENTRY, entry);
    if (PyList_Check(entry.ptr())) {
        if (PyList_Append(entry.ptr(), name.ptr()) < 0) throw nb::python_error();
    } else {
        call_on(entry, ZARN_STR("append"), {name});
    }
}

void handle_init(h self, h lazy_constraints, h idx, h name) {
    nb::object entry = checked(PyObject_GetItem(lazy_constraints.ptr(), idx.ptr()));
    bind_handle(self, lazy_constraints, idx, entry, name);
}

// Records the expression as a new deferred entry and returns its handle (made as its constructor
// would make it, without the round trip through the class call).
nb::object defer(h self, h expr, h name, const char *what, ExprCheck *check = nullptr) {
    require_constraint(expr, what);
    if (check) (*check)(expr);
    else check_expr(self, expr, what);
    nb::object lazy = lazy_list(self);
    nb::list entry;
    entry.append(expr);
    if (PyList_Append(lazy.ptr(), entry.ptr()) < 0) throw nb::python_error();
    PyTypeObject *cls = (PyTypeObject *)g_handle_class.ptr();
    nb::object handle = checked(cls->tp_new(cls, nb::tuple().ptr(), nullptr));
    PyObject *hp = handle.ptr();
    slot_set(hp, g_handle_slots[0], lazy);
    slot_set(hp, g_handle_slots[1], nb::int_(PyList_GET_SIZE(lazy.ptr()) - 1));
    slot_set(hp, g_handle_slots[2], entry);
    slot_set(hp, g_handle_slots[3], model_token(self));
    if (PyList_Append(entry.ptr(), name.ptr()) < 0) throw nb::python_error();
    return handle;
}

// The expression builders of the class (the m_ methods), to tell them from replacements.
std::vector<PyObject *> g_builders;

// builder(*args) as the backend finds it; `own` tells whether it is the class's own, which only
// calls the engine's function: the engine builds expressions of its arguments without changing them.
nb::object call_builder(h self, PyObject *builder, std::initializer_list<h> args, bool &own) {
    nb::object bound = getattr_fast(self, builder);
    PyObject *b = bound.ptr();
    own = PyMethod_Check(b) && PyMethod_GET_SELF(b) == self.ptr() &&
          std::find(g_builders.begin(), g_builders.end(), PyMethod_GET_FUNCTION(b)) != g_builders.end();
    return call(bound, args);
}

// The arguments are checked before the engine builds anything of them. What the class's own builder
// made of them is checked in the same check (the arguments in it are visited once); what a
// replaced builder returned is checked whole.
nb::object defer_built(h self, PyObject *builder, std::initializer_list<h> args, h name, const char *what) {
    ExprCheck check(model_token(self), what);
    for (h a : args) check(a);
    bool own = false;
    nb::object built = call_builder(self, builder, args, own);
    return defer(self, built, name, what, own ? &check : nullptr);
}

// target == builder(args)
nb::object defer_equal(h self, h target, PyObject *builder, std::initializer_list<h> args, h name, const char *what) {
    ExprCheck check(model_token(self), what);
    check(target);
    for (h a : args) check(a);
    bool own = false;
    nb::object built = call_builder(self, builder, args, own);
    return defer(self, cmp(target, Py_EQ, built), name, what, own ? &check : nullptr);
}

nb::object cp_multiplication(h self, h target, h expressions, h name) {
    const char *what = "addCpGenConstrMultiplication";
    nb::list factors = contracts::to_list(expressions);
    if (PyList_GET_SIZE(factors.ptr()) == 0) {
        PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    check_expr(self, nb::make_tuple(target, factors), what);
    nb::object product = factors[0];
    for (Py_ssize_t i = 1, n = PyList_GET_SIZE(factors.ptr()); i < n; ++i)
        product = call_on(self, ZARN_STR("m_times"), {product, factors[i]});
    return defer(self, cmp(target, Py_EQ, product), name, what);
}

// CP Optimizer misreads the table of one expression given as a list of one-value tuples (a
// solution may break it); the same table in the engine's form for one expression, a list of
// values, is read right.
nb::object allowed_assignments(h self, h variables, h tuples_list, h name) {
    nb::object vars = nb::borrow(variables), table = nb::borrow(tuples_list);
    if ((PyList_Check(vars.ptr()) || PyTuple_Check(vars.ptr())) && PySequence_Size(vars.ptr()) == 1) {
        nb::list rows = contracts::to_list(tuples_list);
        nb::list values;
        bool single = true;
        for (h row : rows) {
            single = (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) && PySequence_Size(row.ptr()) == 1;
            if (!single) break;
            values.append(checked(PySequence_GetItem(row.ptr(), 0)));
        }
        table = rows;
        if (single && PyList_GET_SIZE(rows.ptr()) > 0) {
            vars = checked(PySequence_GetItem(vars.ptr(), 0));
            table = values;
        }
    }
    return defer_built(self, ZARN_STR("m_allowed_assignments"), {vars, table}, name, "addCpAllowedAssignments");
}

nb::object cp_bool(h self, h literals, h name, bool conjunction) {
    const char *what = conjunction ? "addCpBoolTrueAnd" : "addCpBoolTrueOr";
    nb::list lits = flatten(literals);
    check_expr(self, lits, what);
    nb::object e = call_on(self, conjunction ? ZARN_STR("logical_and") : ZARN_STR("logical_or"), {lits});
    return defer(self, cmp(e, Py_EQ, nb::int_(1)), name, what);
}

// A domain up to this many values goes to the engine as its table of allowed values; a larger one
// as its intervals, which the engine takes whole however wide they are.
constexpr double kTableValues = 4096;

nb::object expr_in_domain(h self, h expr, h domain, h name) {
    const char *what = "addCpExprInDomain";
    check_expr(self, expr, what);
    // The domain's plain values and (low, high) intervals, as all_values reads them.
    nb::object items = getattr_fast(domain, ZARN_STR("_domain"));
    nb::list values, intervals;
    double count = 0;
    nb::object it = checked(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (PyLong_Check(raw) || PyFloat_Check(raw)) {
            require_number_not_nan(item, what);
            values.append(item);
            count += 1;
        } else if (PyTuple_Check(raw)) {
            if (PyTuple_GET_SIZE(raw) < 2) raise(PyExc_IndexError, "tuple index out of range");
            nb::object lo = checked(PyNumber_Index(PyTuple_GET_ITEM(raw, 0)));
            nb::object hi = checked(PyNumber_Index(PyTuple_GET_ITEM(raw, 1)));
            if (zarn::gt(lo, hi)) continue;
            intervals.append(nb::make_tuple(lo, hi));
            count += as_double(hi) - as_double(lo) + 1;
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (count == 0) raise(PyExc_ValueError, "domain is empty");
    if (count <= kTableValues) {
        nb::object all = call_on(domain, ZARN_STR("all_values"), {});
        nb::list tuples;
        for (h v : all) tuples.append(nb::make_tuple(v));
        nb::list vars;
        vars.append(expr);
        return call_on(self, ZARN_STR("addCpAllowedAssignments"), {vars, tuples, name}, ZARN_KW("name"));
    }
    nb::list alternatives;
    if (PyList_GET_SIZE(values.ptr()) > 0)
        alternatives.append(call_on(self, ZARN_STR("m_allowed_assignments"), {expr, values}));
    for (h iv : intervals)
        alternatives.append(model_fn(self, ZARN_STR("range"), {expr, PyTuple_GET_ITEM(iv.ptr(), 0), PyTuple_GET_ITEM(iv.ptr(), 1)}));
    nb::object e = PyList_GET_SIZE(alternatives.ptr()) == 1 ? nb::object(alternatives[0])
                                                             : model_fn(self, ZARN_STR("logical_or"), {alternatives});
    return defer(self, e, name, what);
}

// The handle's entry, refused when the model was cleared since the handle was made.
nb::object live_entry(h handle) {
    nb::object lazy = list_field(handle, H_LAZY);
    nb::object entry = getattr_fast(handle, H_ENTRY);
    Py_ssize_t idx = PyNumber_AsSsize_t(getattr_fast(handle, H_IDX).ptr(), PyExc_IndexError);
    if (idx == -1 && PyErr_Occurred()) throw nb::python_error();
    if (idx < 0 || idx >= PyList_GET_SIZE(lazy.ptr()) || PyList_GET_ITEM(lazy.ptr(), idx) != entry.ptr())
        raise_foreign_object(handle, "constraint", "OnlyEnforceIf");
    if (!PyList_Check(entry.ptr())) bad_field(H_ENTRY, "a list", entry);
    return entry;
}

// Adds literals to the constraint's enforcement: it holds when all literals of all calls hold.
void only_enforce_if(h self, h boolvars) {
    nb::object entry = live_entry(self);
    if (PyList_GET_SIZE(entry.ptr()) < 2) bad_field(H_ENTRY, "an entry of a constraint and its name", entry);
    nb::object expr = nb::borrow(PyList_GET_ITEM(entry.ptr(), 0));
    if (!is_boolean(expr))
        raise(PyExc_TypeError, "OnlyEnforceIf: CP Optimizer cannot make this constraint conditional: " +
                                   zarn::repr(expr));
    nb::list lits = flatten(boolvars);
    check_literals(boolvars, lits, "OnlyEnforceIf");
    nb::object token = attr_or_null(self, H_TOKEN);
    if (token.is_valid()) check_expr_token(token, lits, "OnlyEnforceIf");
    if (PyList_GET_SIZE(entry.ptr()) < 3) {
        if (PyList_Append(entry.ptr(), lits.ptr()) < 0) throw nb::python_error();
        return;
    }
    nb::object joined = op_add(nb::borrow(PyList_GET_ITEM(entry.ptr(), 2)), lits);
    if (PyList_SetItem(entry.ptr(), 2, joined.release().ptr()) < 0) throw nb::python_error();
}

// ---------------------------------------------------------------------------------------------
// Solving.

bool is_executable_file(const std::string &path, bool &exists, bool &is_dir) {
    struct stat st {};
    // A path with a NUL in it names no file (the system would read only the part before it).
    exists = path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
    is_dir = exists && S_ISDIR(st.st_mode);
    return exists && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path as a message shows it: a NUL in it written out, so that the text does not stop there.
std::string shown(const std::string &path) {
    std::string out;
    for (char c : path) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return out;
}

std::string fs_text(h path) {
    nb::object text = call(py_attr("os", "fsdecode"), {path});
    return zarn::str(text);
}

// The executable named by the environment variable, checked; the variable's value as read.
nb::object execfile_from_env(h) {
    nb::object v = call_on(py_attr("os", "environ"), ZARN_STR("get"), {nb::str(kEnvVar)});
    if (v.is_none() || !truthy(v))
        raise(PyExc_RuntimeError, "请设置环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR]或者设置model.Params.CpoptimizerPath");
    std::string text = zarn::str(v);
    bool exists = false, is_dir = false;
    if (!is_executable_file(text, exists, is_dir)) {
        std::string head = std::string("环境变量[") + kEnvVar + "=" + text + "]";
        if (!exists) raise(PyExc_RuntimeError, head + "指定的目录不存在");
        if (is_dir) raise(PyExc_RuntimeError, head + "指定的是目录，而不是CP Optimizer可执行文件");
        raise(PyExc_RuntimeError, head + "指定的不是可执行文件");
    }
    return v;
}

// The executable's path as the engine gets it (absolute, so that the file checked is the file run),
// from Params.CpoptimizerPath or, when that is None, from the environment (then stored there).
nb::object executable(h self) {
    nb::object params = getattr_fast(self, ZARN_STR("_params"));
    nb::object path = getattr_fast(params, ZARN_STR("CpoptimizerPath"));
    bool from_env = path.is_none();
    if (from_env) path = call_on(self, ZARN_STR("_get_execfile_path"), {});
    std::string text = fs_text(path);
    bool exists = false, is_dir = false;
    if (!is_executable_file(text, exists, is_dir)) {
        std::string head = "model.Params.CpoptimizerPath[" + shown(text) + "]";
        if (!exists) raise(PyExc_RuntimeError, head + "指定的文件不存在");
        if (is_dir) raise(PyExc_RuntimeError, head + "指定的是目录，而不是CP Optimizer可执行文件");
        raise(PyExc_RuntimeError, head + "指定的不是可执行文件");
    }
    if (from_env) setattr_fast(params, ZARN_STR("CpoptimizerPath"), path);
    return call(py_attr("os.path", "abspath"), {nb::str(text.c_str(), text.size())});
}

// What the engine model holds of a deferred entry: (literal count, the engine model's records of
// what was added for it). The records are the pairs of the engine model's expression list: an
// entry's earlier form is removed by them, so that nothing else goes with it (the engine's own
// remove takes every copy of an expression object, one added directly by addConstr or another
// handle's among them).
struct Form {
    Py_ssize_t index;
    nb::object expr, name;
    Py_ssize_t literals;  // -1: none
};

// A record of the installed list, checked: None, or (int, tuple).
bool installed_record(h rec, Py_ssize_t &literals, nb::handle &pairs) {
    if (rec.is_none()) return false;
    if (!PyTuple_Check(rec.ptr()) || PyTuple_GET_SIZE(rec.ptr()) != 2 || !PyLong_Check(PyTuple_GET_ITEM(rec.ptr(), 0)) ||
        !PyTuple_Check(PyTuple_GET_ITEM(rec.ptr(), 1)))
        bad_field(F_INSTALLED, "a list of None or (count, records)", rec);
    literals = PyLong_AsSsize_t(PyTuple_GET_ITEM(rec.ptr(), 0));
    if (literals == -1 && PyErr_Occurred()) throw nb::python_error();
    pairs = PyTuple_GET_ITEM(rec.ptr(), 1);
    return true;
}

// CP Optimizer fails the whole model on an element whose index leaves its array and on an integer
// division or remainder by zero, inside if_then too. A conditional `t == element(A, i)`,
// `t == int_div(x, d)` or `t == mod(x, d)` therefore goes in as a form defined everywhere that
// equals it where it holds: the index within the array and the element at the index clamped into
// it; a divisor other than 0 and the division (remainder) by the divisor with 0 replaced by 1. Any
// other expression is returned as it is.
nb::object conditional_form(const nb::object &expr) {
    nb::object sides;
    if (call_of(expr, sides) != "equal" || PyTuple_GET_SIZE(sides.ptr()) != 2) return expr;
    auto modeler = [](const char *fn) { return py_attr("docplex.cp.modeler", fn); };
    for (int k = 0; k < 2; ++k) {
        h call_side = PyTuple_GET_ITEM(sides.ptr(), k), target = PyTuple_GET_ITEM(sides.ptr(), 1 - k);
        nb::object args;
        std::string fn = call_of(call_side, args);
        if (fn != "element" && fn != "intDiv" && fn != "mod") continue;
        nb::object constant;
        if (PyTuple_GET_SIZE(args.ptr()) != 2 || constant_of(args[1], constant)) return expr;  // a constant index or divisor
        nb::object a = args[0], b = args[1];
        if (fn == "element") {
            if (!instance_of(a, engine().CpoValue)) return expr;
            Py_ssize_t n = PyObject_Size(getattr_fast(a, ZARN_STR("value")).ptr());
            if (n <= 0) {
                PyErr_Clear();
                return expr;
            }
            nb::object last = nb::int_(n - 1);
            nb::object at = modeler("max")(nb::int_(0), modeler("min")(last, b));
            nb::object within = modeler("logical_and")(cmp(b, Py_GE, nb::int_(0)), cmp(b, Py_LE, last));
            return modeler("logical_and")(within, cmp(target, Py_EQ, modeler("element")(a, at)));
        }
        nb::object zero = nb::int_(0);
        nb::object safe = checked(PyNumber_Add(b.ptr(), cmp(b, Py_EQ, zero).ptr()));
        nb::object op = modeler(fn == "mod" ? "mod" : "int_div")(a, safe);
        return modeler("logical_and")(cmp(b, Py_NE, zero), cmp(target, Py_EQ, op));
    }
    return expr;
}

// The deferred entries whose engine form is missing or out of date, built before anything changes.
std::vector<Form> stale_forms(h self, const nb::object &lazy, const nb::object &installed) {
    std::vector<Form> out;
    Py_ssize_t n = PyList_GET_SIZE(lazy.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle entry = PyList_GET_ITEM(lazy.ptr(), i);
        if (!PyList_Check(entry.ptr())) bad_field(F_LAZY, "a list of entries (lists)", entry);
        Py_ssize_t size = PyList_GET_SIZE(entry.ptr());
        if (size < 2) raise(PyExc_RuntimeError, "a deferred constraint has no name: " + zarn::repr(entry));
        nb::object lits = size >= 3 ? nb::borrow(PyList_GET_ITEM(entry.ptr(), 2)) : nb::object();
        Py_ssize_t count = -1;
        if (lits.is_valid()) {
            count = PyObject_Size(lits.ptr());
            if (count < 0) throw nb::python_error();
        }
        Py_ssize_t had = 0;
        nb::handle pairs;
        if (i < PyList_GET_SIZE(installed.ptr()) && installed_record(PyList_GET_ITEM(installed.ptr(), i), had, pairs) &&
            had == count)
            continue;
        nb::object expr = nb::borrow(PyList_GET_ITEM(entry.ptr(), 0));
        require_constraint(expr, "a deferred constraint");
        nb::object name = nb::borrow(PyList_GET_ITEM(entry.ptr(), 1));
        if (lits.is_valid()) {
            if (!is_boolean(expr))
                raise(PyExc_TypeError, "CP Optimizer cannot make this constraint conditional: " + zarn::repr(expr));
            nb::object all = call_on(self, ZARN_STR("logical_and"), {lits});
            expr = call_on(self, ZARN_STR("if_then"), {all, conditional_form(expr)});
        }
        check_expr(self, expr, "optimize");
        out.push_back(Form{i, expr, name, count});
    }
    return out;
}

// Removes exactly the given pairs from the engine model's expression list.
void remove_pairs(h model, const std::unordered_set<PyObject *> &pairs) {
    if (pairs.empty()) return;
    nb::object exprs = engine_exprs(model);
    nb::list kept;
    for (h pair : exprs)
        if (!pairs.count(pair.ptr())) kept.append(pair);
    setattr_fast(model, ZARN_STR("expr_list"), kept);
}

// Brings the engine model up to date with the deferred entries: each reaches it once; an entry
// whose literals changed since replaces its earlier form.
void add_lazy_constraints(h self) {
    nb::object model = engine_model(self);
    nb::object lazy = lazy_list(self);
    nb::object installed = list_field(self, F_INSTALLED);
    std::vector<Form> forms = stale_forms(self, lazy, installed);
    std::unordered_set<PyObject *> old;
    for (const Form &f : forms) {
        Py_ssize_t had = 0;
        nb::handle pairs;
        if (f.index < PyList_GET_SIZE(installed.ptr()) &&
            installed_record(PyList_GET_ITEM(installed.ptr(), f.index), had, pairs))
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(pairs.ptr()); ++k) old.insert(PyTuple_GET_ITEM(pairs.ptr(), k));
    }
    remove_pairs(model, old);
    while (PyList_GET_SIZE(installed.ptr()) < PyList_GET_SIZE(lazy.ptr()))
        if (PyList_Append(installed.ptr(), Py_None) < 0) throw nb::python_error();
    for (const Form &f : forms) {
        if (PyList_SetItem(installed.ptr(), f.index, nb::none().release().ptr()) < 0) throw nb::python_error();
        Py_ssize_t before = PyList_GET_SIZE(engine_exprs(model).ptr());
        call_on(self, ZARN_STR("addConstr"), {f.expr, f.name}, ZARN_KW("name"));
        nb::object after = engine_exprs(model);
        nb::object added = checked(PyList_GetSlice(after.ptr(), std::min(before, PyList_GET_SIZE(after.ptr())),
                                                   PyList_GET_SIZE(after.ptr())));
        nb::object rec = nb::make_tuple(nb::int_(f.literals), checked(PySequence_Tuple(added.ptr())));
        if (PyList_SetItem(installed.ptr(), f.index, rec.release().ptr()) < 0) throw nb::python_error();
    }
}

// The stored objective in the engine model, once, in the sense asked for.
void install_objective(h self, bool minimize) {
    nb::object model = engine_model(self);
    nb::object stored = getattr_fast(self, F_OBJECTIVE);
    nb::object rec = getattr_fast(self, F_INSTALLED_OBJ);
    if (!rec.is_none()) {
        if (!PyTuple_Check(rec.ptr()) || PyTuple_GET_SIZE(rec.ptr()) != 3)
            bad_field(F_INSTALLED_OBJ, "None or (expression, minimise, objective)", rec);
        if (PyTuple_GET_ITEM(rec.ptr(), 0) == stored.ptr() && (PyTuple_GET_ITEM(rec.ptr(), 1) == Py_True) == minimize)
            return;
        call_on(model, ZARN_STR("remove"), {PyTuple_GET_ITEM(rec.ptr(), 2)});
        setattr_fast(self, F_INSTALLED_OBJ, nb::none());
    }
    nb::object earlier = call_on(model, ZARN_STR("get_objective"), {});  // the engine model takes one only
    if (!earlier.is_none()) call_on(model, ZARN_STR("remove"), {earlier});
    if (stored.is_none()) return;
    check_expr(self, stored, "optimize");
    nb::object obj = call_on(model, minimize ? ZARN_STR("minimize") : ZARN_STR("maximize"), {stored});
    setattr_fast(self, F_INSTALLED_OBJ, nb::make_tuple(stored, nb::bool_(minimize), obj));
}

nb::object map_status(h self, h result) {
    std::string s = zarn::str(call_on(result, ZARN_STR("get_solve_status"), {}));
    if (s == "Optimal") return nb::borrow(status("OPTIMAL"));
    if (s == "Feasible") {
        // Without an objective every solution is an optimal one; with one, a limit stopped the search.
        bool objective = !call_on(engine_model(self), ZARN_STR("get_objective"), {}).is_none();
        return nb::borrow(status(objective ? "FEASIBLE" : "OPTIMAL"));
    }
    if (s == "Infeasible") return nb::borrow(status("INFEASIBLE"));
    if (s == "Unknown") return nb::borrow(status("NO_SOLUTION_FOUND"));
    return nb::borrow(status("ERROR"));
}

nb::object optimize(h self, h obj_type) {
    // Everything that can be refused is settled before the engine model changes.
    nb::object exe = executable(self);
    nb::object p = getattr_fast(self, ZARN_STR("_params"));
    nb::object limit = getattr_fast(p, ZARN_STR("TimeLimit"));
    bool has_limit = truthy(limit);  // Params refuses NaN and negative limits when they are set
    bool trace = truthy(getattr_fast(p, ZARN_STR("EnableOutput")));
    bool minimize = eq(obj_type, objtype::MINIMIZE());

    nb::object model = engine_model(self);
    nb::object params = call(engine().CpoParameters, {});
    if (has_limit) setattr_fast(params, ZARN_STR("TimeLimit"), limit);
    call_on(model, ZARN_STR("set_parameters"), {params});
    install_objective(self, minimize);
    call_on(self, ZARN_STR("_add_lazy_constraints"), {});
    install_hints(self, model);

    // The engine log goes to the interpreter's sys.stdout of the moment.
    nb::object out = getattr_fast(import_module("sys"), ZARN_STR("stdout"));
    nb::object result = call_on(model, ZARN_STR("solve"), {exe, nb::bool_(trace), out},
                                ZARN_KW("execfile", "trace_log", "log_output"));
    setattr_fast(self, F_LAST, result);
    nb::object st = map_status(self, result);
    if (truthy(result)) setattr_fast(self, F_RESULT, result);
    return st;
}

// ---------------------------------------------------------------------------------------------
// Values.

nb::object var_value(h token, h result, h var) {
    check_var(token.ptr(), var, "valueExpression");
    check_interval(token.ptr(), var, "valueExpression");
    PyObject *v = PyObject_GetItem(result.ptr(), var.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_RuntimeError, "变量" + var_text(var) + "没有取值：它不在已求解模型的任何约束或目标中");
    }
    return nb::steal(v);
}

// A constant, a variable, or sums, products and differences of them, evaluated without recursion.
nb::object value_expression(h self, h expression) {
    nb::object result = result_field(self, F_RESULT);
    if (result.is_none()) raise(PyExc_AssertionError, kNotSolved);
    const Engine &E = engine();
    nb::object token = model_token(self);
    struct Frame {
        nb::object node;
        int op;  // -1: not expanded; 0 plus, 1 times, 2 minus
    };
    std::vector<Frame> stack{{nb::borrow(expression), -1}};
    std::vector<nb::object> values;
    while (!stack.empty()) {
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.op >= 0) {
            nb::object right = std::move(values.back());
            values.pop_back();
            nb::object left = std::move(values.back());
            values.pop_back();
            values.push_back(f.op == 0 ? op_add(left, right) : f.op == 1 ? op_mul(left, right) : op_sub(left, right));
            continue;
        }
        h n = f.node;
        if (instance_of(n, E.CpoVariable)) {  // the common case, X of a variable
            values.push_back(var_value(token, result, n));
            continue;
        }
        if (truthy(call_on(n, ZARN_STR("is_type"), {E.Type_Int})) ||
            truthy(call_on(n, ZARN_STR("is_type"), {E.Type_Float}))) {
            values.push_back(getattr_fast(n, ZARN_STR("value")));
            continue;
        }
        if (truthy(call_on(n, ZARN_STR("is_variable"), {}))) {
            values.push_back(var_value(token, result, n));
            continue;
        }
        if (!instance_of(n, E.CpoFunctionCall))
            raise(PyExc_AssertionError, "参数`expression`必须是CpoFunctionCall,传入的是:" + zarn::str(n));
        nb::object children = getattr_fast(n, ZARN_STR("children"));
        if (PyObject_Size(children.ptr()) != 2)
            raise(PyExc_AssertionError, "CpoFunctionCall下的`expression.children`的长度必须等于2");
        nb::object left = checked(PySequence_GetItem(children.ptr(), 0));
        nb::object right = checked(PySequence_GetItem(children.ptr(), 1));
        std::string op = zarn::str(call_on(getattr_fast(n, ZARN_STR("operation")), ZARN_STR("get_cpo_name"), {}));
        int code = op == "plus" ? 0 : op == "times" ? 1 : op == "minus" ? 2 : -1;
        if (code < 0) raise(PyExc_ValueError, "暂不支持的操作符" + op);
        stack.push_back({f.node, code});
        stack.push_back({right, -1});
        stack.push_back({left, -1});
    }
    return values.back();
}

// ---------------------------------------------------------------------------------------------
// Intervals and housekeeping.

// The object slots that hold every field of docplex's interval variable; empty when its fields are
// kept otherwise (an instance dict, fields of C types), and then the fields are read by name.
const std::vector<Py_ssize_t> &interval_slots() {
    static const std::vector<Py_ssize_t> offsets = [] {
        std::vector<Py_ssize_t> out;
        PyTypeObject *t = (PyTypeObject *)engine().CpoIntervalVar;
        if (t->tp_dictoffset != 0 || t->tp_weaklistoffset != 0) return out;
        for (h cls : nb::borrow<nb::tuple>(t->tp_mro)) {
            if (cls.ptr() == (PyObject *)&PyBaseObject_Type) continue;
            PyObject *slots = PyDict_GetItemString(((PyTypeObject *)cls.ptr())->tp_dict, "__slots__");
            if (!slots) return std::vector<Py_ssize_t>();
            nb::object names = PyUnicode_Check(slots) ? nb::object(nb::make_tuple(nb::handle(slots)))
                                                      : checked(PySequence_Tuple(slots));
            for (h name : names) {
                try {
                    out.push_back(slot_offset(cls, zarn::str(name).c_str()));
                } catch (nb::python_error &) {
                    return std::vector<Py_ssize_t>();
                }
            }
        }
        if ((size_t)t->tp_basicsize != sizeof(PyObject) + out.size() * sizeof(PyObject *)) out.clear();
        return out;
    }();
    return offsets;
}

// The engine's interval, made as the engine model makes it (which checks the arguments), as an
// instance of the backend's interval class: the engine's own class with the generation token. The
// engine's fields are copied over, slot by slot.
nb::object new_interval(h self, h start, h size, h end, h is_present, h name) {
    if (!is_present.is_none()) raise(PyExc_AssertionError, "不支持is_present参数");
    check_name(name, "the interval name");
    nb::object made = call_on(engine_model(self), ZARN_STR("interval_var"), {start, end, size, name},
                              ZARN_KW("start", "end", "size", "name"));
    PyTypeObject *t = g_interval_cls;
    nb::object iv = checked(t->tp_new(t, nb::tuple().ptr(), nullptr));
    const std::vector<Py_ssize_t> &slots = interval_slots();
    if (Py_TYPE(made.ptr()) == (PyTypeObject *)engine().CpoIntervalVar && !slots.empty()) {
        for (Py_ssize_t offset : slots)
            if (PyObject *v = slot_get(made.ptr(), offset)) slot_set(iv.ptr(), offset, v);
    } else {
        static nb::handle base_init = nb::object(nb::handle(engine().CpoIntervalVar).attr("__init__")).release();
        static PyObject *const names[8] = {intern("start"), intern("end"), intern("length"), intern("size"),
                                           intern("intensity"), intern("granularity"), intern("presence"),
                                           intern("name")};
        nb::object fields[8];
        for (int i = 0; i < 8; ++i) fields[i] = getattr_fast(made, names[i]);
        call_fn(base_init, iv, {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
    }
    slot_set(iv.ptr(), g_interval_token, model_token(self));
    return iv;
}

nb::object make_interval_class() {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__slots__"] = nb::make_tuple("_zarn_model_token");
    ns["__repr__"] = fast_annotated_operation(kModule, "CplexCpInterval", "__repr__", {}, [](h self) {
        return nb::str(("<CplexCpInterval " + zarn::repr(getattr_fast(self, ZARN_STR("name"))) + ">").c_str());
    });
    nb::object cls = make_class("CplexCpInterval", nb::make_tuple(nb::handle(engine().CpoIntervalVar)), ns, nb::str(kModule));
    g_interval_token = slot_offset(cls, "_zarn_model_token");
    g_interval_cls = (PyTypeObject *)cls.inc_ref().ptr();  // kept for the life of the interpreter
    return cls;
}

void add_no_overlap(h self, h interval_vars, h, h name) {
    check_expr(self, interval_vars, "addNoOverlap");
    nb::object e = call_on(self, ZARN_STR("m_no_overlap"), {interval_vars});
    call_on(self, ZARN_STR("addConstr"), {e, name}, ZARN_KW("name"));
}

// ---------------------------------------------------------------------------------------------
// The classes.

// The operations are fast methods (src/common/py.hpp): a call from the facade reaches the body
// without an overload dispatcher, and inspect.signature shows their parameters, defaults and
// annotations. Annotations are written as the module's source would write them and evaluated in the
// module's namespace; operations of the contract are marked `override`.
struct Ops {
    nb::dict &ns;
    nb::dict &g;
    const char *cls;

    nb::object ann(const char *text) const { return text ? builtin("eval")(nb::str(text), g) : nb::object(); }
    // A required parameter, one with a default, and `*name`.
    FastParam P(const char *name, const char *a = nullptr) const { return {name, nb::object(), ann(a)}; }
    FastParam D(const char *name, nb::handle def, const char *a = nullptr) const {
        return {name, nb::borrow(def), ann(a)};
    }
    FastParam S(const char *name, const char *a = nullptr) const { return {name, nb::object(), ann(a), true}; }

    template <typename F>
    nb::object make(const char *name, std::vector<FastParam> params, F f, const char *doc = nullptr,
                    const char *returns = nullptr) const {
        nb::object ret = returns ? ann(returns) : nb::object();
        return fast_annotated_operation(kModule, cls, name, params, f, doc, ret);
    }
    // A method beyond the contract, and an operation of the contract.
    template <typename F>
    void plain(const char *name, std::vector<FastParam> params, F f, const char *doc = nullptr,
               const char *returns = nullptr) const {
        ns[name] = make(name, std::move(params), f, doc, returns);
    }
    template <typename F>
    void def(const char *name, std::vector<FastParam> params, F f, const char *doc = nullptr,
             const char *returns = nullptr) const {
        ns[name] = py_attr("typing_extensions", "override")(make(name, std::move(params), f, doc, returns));
    }
};

[[noreturn]] void refuse() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

nb::object make_handle_class(nb::dict &g) {
    nb::dict ns;
    Ops o{ns, g, "CplexCpConstraint"};
    ns["__doc__"] = nb::none();
    ns["__init__"] = o.make("__init__", {o.P("lazy_constraints"), o.P("idx", "int"), o.P("name")}, &handle_init,
                            nullptr, "None");
    ns["OnlyEnforceIf"] = o.make("OnlyEnforceIf", {o.S("boolvars", "'IVar'")}, &only_enforce_if);
    ns["__slots__"] = nb::make_tuple(kHandleSlots[0], kHandleSlots[1], kHandleSlots[2], kHandleSlots[3]);
    nb::object cls = make_class("CplexCpConstraint", nb::make_tuple(py_attr("zarn.interface_", "ICpConstraint")), ns,
                                nb::str(kModule));
    for (int i = 0; i < 4; ++i) g_handle_slots[i] = slot_offset(cls, kHandleSlots[i]);
    return cls;
}

nb::object make_solver_class(nb::dict &g) {
    nb::dict ns;
    Ops o{ns, g, "CplexCpSolver"};
    ns["__doc__"] = nb::str("\n    约束规划CPLEX 未实现\n\n    :param _type_ IModel: _description_\n    ");
    nb::object inf = nb::borrow(infinity()), empty = nb::str("");
    nb::object I = nb::borrow(vtype::INTEGER()), none = nb::none();
    auto P = [&](const char *n, const char *a = nullptr) { return o.P(n, a); };
    auto D = [&](const char *n, nb::handle def, const char *a = nullptr) { return o.D(n, def, a); };

    o.plain("__init__", {D("name", empty)}, &init);
    o.plain("_get_execfile_path", {}, &execfile_from_env, nullptr, "str");
    o.def("Sum", {P("expr_array")}, &sum);
    o.def("setHint", {P("start", "List[Tuple[IVar, Real]]")}, &set_hint);
    o.def("setTimeLimit", {P("time_limit_seconds", "int")}, &set_time_limit);
    o.def("wall_time", {}, &wall_time, nullptr, "int");
    o.def("iterations", {}, [](h self) { return solver_info(self, "NumberOfChoicePoints"); }, nullptr, "Real");
    o.def("nodes", {}, [](h self) { return solver_info(self, "NumberOfBranches"); }, nullptr, "Real");
    o.def("addVar",
          {D("lb", nb::float_(0.0), "Real"), D("ub", inf, "Real"), D("vtype", I, "Vtype"), D("name", empty, "str"),
           D("scale_factor", none, "Optional[float]")},
          &add_var,
          "\n            Add a decision variable to a model.\n        :param lb: Lower bound for new variable.\n"
          "        :param ub: Upper bound for new variable.\n"
          "        :param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).\n"
          "        :param name: Name for new variable.\n        :return: variable.\n        ",
          "IVar");
    o.def("addVars",
          {o.S("indices"), D("lb", nb::float_(0.0), "Real"), D("ub", inf, "Real"), D("vtype", I, "Vtype"),
           D("name", empty, "str"), D("scale_factor", none, "Optional[float]")},
          &add_vars);
    o.def("getVars", {}, [](h self) { return call_on(engine_model(self), ZARN_STR("get_all_variables"), {}); },
          nullptr, "List[IVar]");
    o.def("getConstrs", {}, [](h self) { return call_on(engine_model(self), ZARN_STR("get_all_expressions"), {}); });
    o.def("addConstr", {P("lin_expr"), P("name", "str")}, &add_constr);
    o.def("addConstrs", {P("lin_exprs"), P("name", "str")}, &add_constrs);
    o.def("setObjective", {P("expr")}, &set_objective);
    o.def("setObjectiveN",
          {P("expr"), P("index", "int"), D("priority", none), D("weight", nb::int_(1), "float"), D("name", empty, "str")},
          &set_objective_n,
          "\n        :param expr:\n        :param index:\n        :param priority:\n        :param weight:\n"
          "        :param name:\n        :return:\n        ");
    o.def("addGenConstrAnd", {P("resvar"), P("varList", "List[IVar]"), P("name", "str")},
          [](h self, h r, h l, h n) { gen_logical(self, r, l, n, 0); },
          "\n        和 addGenConstrAnd(y, [x1,x2])\n        :param resvar:\n        :param varList:\n        :return:\n"
          "        ");
    o.def("addGenConstrOr", {P("resvar", "IVar"), P("varList", "List[IVar]"), P("name", "str")},
          [](h self, h r, h l, h n) { gen_logical(self, r, l, n, 1); });
    o.def("addGenConstrXOr", {P("resvar", "IVar"), P("varList", "List[IVar]"), P("name", "str")},
          [](h self, h r, h l, h n) { gen_logical(self, r, l, n, 2); });
    o.def("addGenConstrPWL",
          {P("var_x", "IVar"), P("var_y", "IVar"), P("x_range", "List"), P("y_range", "List"), P("cmp_type"), P("M"),
           D("name", empty, "str")},
          &gen_pwl);
    o.def("addGenConstrIndicator",
          {P("binvar", "IVar"), P("binval", "bool"), P("lhs", "IVar"), P("sense", "CmpType"), P("rhs", "int"), P("M"),
           P("name", "str")},
          &gen_indicator);
    o.def("addIndicator", {P("binvar", "IVar"), P("binval", "bool"), P("constr"), P("name", "str")}, &add_indicator);
    o.def("addGenConstrAbs", {P("resvar"), P("var_abs", "IVar"), P("M"), P("name", "str")}, &gen_abs);
    o.def("addGenConstrMultiply", {P("z", "IVar"), P("l", "Tuple[IVar, IVar]"), P("name", "str")}, &gen_multiply,
          "x * y = z");
    o.def("addRange",
          {P("expr"), P("min_value", "Union[float, int]"), P("max_value", "Union[float, int]"), P("name", "str")},
          &gen_range);
    o.def("calc_lbub_and_expr", {P("constr")}, &lbub_and_expr, nullptr, "Tuple[Real, Real, Any]");
    o.def("addConstrOr",
          {P("constrs", "List"), D("ok_num", nb::int_(1), "int"), D("cmp_type", cmptype::EQUAL(), "CmpType"),
           D("M", none), D("name", empty)},
          &constr_or,
          "\n        约束的满足情况\n\n        :param constr: 所有的约束\n"
          "        :param ok_num: 需要满足的个数，具体则根据cmpType\n"
          "        :param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n        :return:\n        ");
    // The engine's own max and min (the contract's shared bodies would build big-M rows).
    o.def("addGenConstrMax",
          {P("target_expr"), P("cmp_type", "CmpType"), P("max_array", "List"), D("name", empty, "str"),
           D("M", none, "Optional[Real]")},
          [](h self, h t, h c, h a, h n, h M) { gen_extreme(self, t, c, a, n, M, true); },
          "y (cmp_type) max of the elements, such as y = max{1, x, z}: addGenConstrMax(y, CmpType.EQUAL, [1, x, z]); "
          "M is not needed");
    o.def("addGenConstrMin",
          {P("target_expr"), P("cmp_type", "CmpType"), P("min_array", "List"), D("name", empty, "str"),
           D("M", none, "Optional[Real]")},
          [](h self, h t, h c, h a, h n, h M) { gen_extreme(self, t, c, a, n, M, false); },
          "y (cmp_type) min of the elements, such as y = min{1, x, z}: addGenConstrMin(y, CmpType.EQUAL, [1, x, z]); "
          "M is not needed");
    o.def("numVars", {D("vtype", none, "Optional[Vtype]")}, &num_vars, nullptr, "int");
    o.def("numConstraints", {}, &num_constraints, nullptr, "int");
    o.def("write", {P("filename", "str"), D("obfuscated", nb::bool_(false))}, [](h, h, h) { refuse(); });
    o.def("read", {P("path", "str")}, [](h, h) { refuse(); });
    ns["ObjVal"] = property(py_attr("typing_extensions", "override")(o.make("ObjVal", {}, &obj_val, nullptr, "Real")));

    // The expression builders: (method, engine function, first parameter, second parameter or null,
    // whether the second defaults to None).
    struct B {
        const char *name, *engine, *p1, *p2;
        bool optional;
    };
    for (B b : {B{"logical_and", "logical_and", "a", "b", true}, B{"if_then", "if_then", "a", "b", false},
                B{"logical_or", "logical_or", "a", "b", true},
                B{"m_no_overlap", "no_overlap", "interval_vars", nullptr, false},
                B{"m_max", "max", "arr", nullptr, false}, B{"m_min", "min", "arr", nullptr, false},
                B{"m_div", "float_div", "e1", "e2", false}, B{"m_mod", "mod", "e1", "e2", false},
                B{"m_times", "times", "e1", "e2", false}, B{"m_all_diff", "all_diff", "arrs", nullptr, false},
                B{"m_element", "element", "array", "index", false},
                B{"m_allowed_assignments", "allowed_assignments", "exprs", "values", false},
                B{"m_forbidden_assignments", "forbidden_assignments", "exprs", "values", false},
                B{"m_inverse", "inverse", "f", "invf", false}}) {
        PyObject *fn = intern(b.engine);
        if (!b.p2)
            o.plain(b.name, {P(b.p1)}, [fn](h self, h a) { return build(self, fn, {a}); });
        else
            o.plain(b.name, {P(b.p1), b.optional ? D(b.p2, none) : P(b.p2)},
                    [fn](h self, h a, h c) { return build(self, fn, {a, c}); });
        if (b.name[0] == 'm') g_builders.push_back(nb::object(ns[b.name]).release().ptr());  // kept for good
    }
    o.plain("_add_lazy_constraints", {}, &add_lazy_constraints);
    o.def("optimize", {D("obj_type", objtype::MINIMIZE(), "ObjType")}, &optimize, nullptr, "OptimizationStatus");
    o.def("clear", {}, &clear);
    o.def("close", {}, [](h) { refuse(); });
    o.def("addNoOverlap", {P("interval_vars"), P("M"), P("name", "str")}, &add_no_overlap,
          "\n        相邻不重复。\n\n        :param interval_vars:\n        :return:\n        ");
    o.def("newIntervalVar", {P("start"), P("size"), P("end"), P("is_present"), P("name", "str")}, &new_interval);
    o.def("valueExpression", {P("expression", "CpoExpr")}, &value_expression, nullptr, "Real");
    o.def("setNumThreads", {P("num_theads", "int")}, [](h, h) { warn("不支持设置线程数"); });
    o.def("addSOS", {P("type", "SOSType"), P("vars", "Sequence[IVar]"), D("wts", none), D("name", none)}, &gen_sos);
    o.def("getVarType", {P("var", "IVar")}, &var_type, nullptr, "Vtype");

    o.def("addCpElement",
          {P("index", "Union[IVar, int]"), P("variables", "Sequence[Union[IVar, int]]"), P("target", "Union[IVar, int]"),
           P("name")},
          [](h self, h index, h variables, h target, h name) {
              return defer_equal(self, target, ZARN_STR("m_element"), {variables, index}, name, "addCpElement");
          });
    o.def("addCpCircuit", {P("arcs"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpAllowedAssignments", {P("variables"), P("tuples_list"), P("name")}, &allowed_assignments);
    o.def("addCpForbiddenAssignments", {P("variables"), P("tuples_list"), P("name")}, [](h self, h v, h t, h name) {
        return defer_built(self, ZARN_STR("m_forbidden_assignments"), {v, t}, name, "addCpForbiddenAssignments");
    });
    o.def("addCpInverse", {P("variables"), P("inverse_variables"), P("name")}, [](h self, h v, h w, h name) {
        return defer_built(self, ZARN_STR("m_inverse"), {v, w}, name, "addCpInverse");
    });
    o.def("addCpMapDomain", {P("var"), P("bool_var_array"), P("offset"), P("name")}, [](h, h, h, h, h) { refuse(); });
    o.def("addCpImplication", {P("a"), P("b"), P("name")},
          [](h self, h a, h b, h name) {
              check_expr(self, nb::make_tuple(a, b), "addCpImplication");
              return defer(self, cmp(a, Py_LE, b), name, "addCpImplication");
          },
          nullptr, "ICpConstraint");
    o.def("addCpBoolTrueOr", {P("literals"), P("name")},
          [](h self, h lits, h name) { return cp_bool(self, lits, name, false); }, nullptr, "ICpConstraint");
    o.def("addCpAtLeastOneIsTrue", {P("literals"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpAtMostOneIsTrue", {P("literals"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpExactlyNumIsTrue", {P("literals"), D("num", nb::int_(1), "int"), D("name", empty)},
          [](h, h, h, h) { refuse(); });
    o.def("addCpBoolTrueAnd", {P("literals"), P("name")},
          [](h self, h lits, h name) { return cp_bool(self, lits, name, true); });
    o.def("addCpGenConstrMax", {P("target", "IVar"), P("varList", "List[Union[IVar, int, float]]"), P("name")},
          [](h self, h t, h l, h name) { return defer_equal(self, t, ZARN_STR("m_max"), {l}, name, "addCpGenConstrMax"); },
          "\n        最大值约束\n        ", "ICpConstraint");
    o.def("addCpGenConstrMin", {P("target", "IVar"), P("varList", "List[Union[IVar, int, float]]"), P("name")},
          [](h self, h t, h l, h name) { return defer_equal(self, t, ZARN_STR("m_min"), {l}, name, "addCpGenConstrMin"); },
          "\n        最小值约束\n        ");
    // The quotient truncated towards 0, as the operation says (m_div is the real-valued quotient).
    o.def("addCpGenConstrDivision", {P("target"), P("num"), P("denom"), P("name")},
          [](h self, h t, h num, h denom, h name) {
              check_expr(self, nb::make_tuple(t, num, denom), "addCpGenConstrDivision");
              nb::object q = call_on(engine_model(self), ZARN_STR("int_div"), {num, denom});
              return defer(self, cmp(t, Py_EQ, q), name, "addCpGenConstrDivision");
          },
          "Adds `target == num // denom` (integer division rounded towards 0).");
    o.def("addCpGenConstrModulo", {P("target"), P("num"), P("denom"), P("name")},
          [](h self, h t, h num, h denom, h name) {
              return defer_equal(self, t, ZARN_STR("m_mod"), {num, denom}, name, "addCpGenConstrModulo");
          },
          "Adds `target = expr % mod`.");
    o.def("addCpGenConstrMultiplication", {P("target"), P("expressions"), P("name")}, &cp_multiplication,
          "Adds `target == expressions[0] * .. * expressions[n]`.");
    o.def("addCpGenConstrAllDifferent", {P("expressions"), P("name")},
          [](h self, h e, h name) {
              return defer_built(self, ZARN_STR("m_all_diff"), {e}, name, "addCpGenConstrAllDifferent");
          },
          "\n        强制列表中的所有表达式取互不相同的值。\n\n        :param expressions: 表达式列表\n        ");
    o.def("addCpGenConstrCumulative", {P("intervals", "Iterable"), P("demands", "Iterable"), P("capacity"), P("name")},
          [](h, h, h, h, h) { refuse(); });
    o.def("addCpGenConstrAutomaton",
          {P("transition_expressions", "Sequence"), P("starting_state"), P("final_states", "Sequence"),
           P("transition_triples", "Sequence[Tuple]"), P("name")},
          [](h, h, h, h, h, h) { refuse(); });
    o.def("addCpGenConstrFlowBalance",
          {P("times", "Iterable"), P("level_changes", "Iterable"), P("min_level", "int"), P("max_level", "int"),
           D("activity_vars", none, "Optional[Iterable]"), D("name", empty)},
          [](h, h, h, h, h, h, h) { refuse(); });
    o.def("addCpBoolTrueXor", {P("literals"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpConstr", {P("lin_expr"), P("name", "str")},
          [](h self, h e, h name) { return defer(self, e, name, "addCpConstr"); }, nullptr, "ICpConstraint");
    o.def("addCpExactlyOneIsTrue", {P("literals"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpMultiCircuit", {P("arcs"), P("name")}, [](h, h, h) { refuse(); });
    o.def("addCpNoOverlap", {P("interval_vars"), P("name")}, [](h self, h ivs, h name) {
        return defer_built(self, ZARN_STR("m_no_overlap"), {ivs}, name, "addCpNoOverlap");
    });
    o.def("addCpNoOverlap2D", {P("x_interval_vars"), P("y_interval_vars"), P("name")}, [](h, h, h, h) { refuse(); });
    o.def("addVarFromDomain", {P("domain"), D("name", empty, "str")}, [](h, h, h) { refuse(); }, nullptr, "IVar");
    o.def("addVarsFromDomain", {o.S("indices"), P("domain"), D("name", empty, "str")}, [](h, h, h, h) { refuse(); },
          nullptr, "ITupledict");
    o.def("addCpExprInDomain", {P("expr"), P("domain", "CpDomain"), P("name")}, &expr_in_domain, nullptr,
          "ICpConstraint");
    o.def("addCpBoolAssumptions", {P("boolvars", "Iterable[IVar]")}, [](h, h) { refuse(); });
    o.def("debugHint", {D("enable", nb::bool_(true), "bool")}, [](h, h) { refuse(); });
    o.def("showCpAssumptionResult", {}, [](h) { refuse(); });
    o.def("setCpSolutionCallback", {P("callback")}, [](h, h) { refuse(); });

    nb::handle base = py_attr("zarn.interface_", "ICpModel");
    nb::object meta = builtin("type")(base);
    ns["__slots__"] = nb::make_tuple(kSlots[0], kSlots[1], kSlots[2]);  // beside the instance dict of the contract
    nb::object cls = make_class("CplexCpSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
    g_fields = Fields{(PyTypeObject *)cls.inc_ref().ptr(), slot_offset(cls, kSlots[0]), slot_offset(cls, kSlots[1]),
                      slot_offset(cls, kSlots[2])};
    return cls;
}

}  // namespace

ZARN_MODULE(cplexcpsolver) {
    g["__doc__"] = nb::str("\n约束规划\n");
    g["warnings"] = import_module("warnings");
    for (const char *n : {"Any", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"})
        g[n] = py_attr("typing", n);
    g["CpoParameters"] = py_attr("docplex.cp.config", "CpoParameters");
    for (const char *n : {"CpoExpr", "CpoFunctionCall", "Type_Float"}) g[n] = py_attr("docplex.cp.expression", n);
    for (const char *n : {"CpoModel", "Type_Int"}) g[n] = py_attr("docplex.cp.model", n);
    engine();
    g["override"] = py_attr("typing_extensions", "override");
    for (const char *n : {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype"})
        g[n] = constants_attr(n);
    for (const char *n : {"ICpConstraint", "ICpModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    g["ITupledict"] = py_attr("zarn.tupledict", "ITupledict");
    for (const char *n : {"INFINITY", "is_bool_var"}) g[n] = py_attr("zarn.utilx", n);
    g["CPlexCpoVar"] = cpo_var_class();
    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                         nb::make_tuple(builtin("float"), builtin("int")).ptr()));
    g["_flatten_to_expression_list"] = fast_function(
        "_flatten_to_expression_list", {fast_param("x")}, [](const nb::handle *a) { return nb::object(flatten(a[0])); },
        kModule);
    make_interval_class();
    nb::object handle = make_handle_class(g);
    g_handle_class = handle.inc_ref();
    g["CplexCpConstraint"] = handle;
    g["CplexCpSolver"] = make_solver_class(g);
}

}  // namespace zarn::cplexcp
