// zarn.gurobisolver: GurobiSolver, the linear backend over gurobipy, and the package's selection
// and summation names on gurobipy's tupledict.
//
// The backend is a Python class derived from the model contract IModel; its methods are C++.
// Variables, rows and index dictionaries handed out are gurobipy's own objects, and every
// modelling call goes straight into the gurobipy model the backend owns.
//
// Before a value reaches the engine it is checked here: gurobipy silently drops a NaN
// coefficient from a row, truncates a name at a NUL character, accepts a NaN time limit as "no
// limit", and adds the first rows of a batch before it finds a variable of another model. So
// every variable of an expression must belong to the backend's current engine model, every
// coefficient must be finite and every side of a row a number, before the engine sees them.
#include "common/kit.hpp"
#include "common/lp_names.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "ortools_lp/model_file.hpp"

#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.gurobisolver";
constexpr double kInf = (double)INFINITY_BOUND;

// ---------------------------------------------------------------------------------------------
// Engine handles, looked up when the module is filled.

nb::handle gp() { return import_module("gurobipy"); }
nb::handle GRB() { return py_attr("gurobipy", "GRB"); }
nb::handle imodel() { return py_attr("zarn.interface_", "IModel"); }

PyTypeObject *g_var_type = nullptr;       // gp.Var
PyTypeObject *g_linexpr_type = nullptr;   // gp.LinExpr
PyTypeObject *g_quadexpr_type = nullptr;  // gp.QuadExpr
PyTypeObject *g_genexpr_type = nullptr;   // gp.GenExpr, the base of max_, abs_, and_, ...
PyTypeObject *g_nlexpr_type = nullptr;    // gp.NLExpr, a tree of nonlinear functions
PyTypeObject *g_tempconstr_type = nullptr;
PyTypeObject *g_model_type = nullptr;     // gp.Model
PyTypeObject *g_params_type = nullptr;    // zarn.constants.Params
PyObject *g_error_type = nullptr;         // gp.GurobiError
double g_engine_inf = 1e100;              // GRB.INFINITY
nb::handle g_override;

PyTypeObject *type_attr(const char *name) {
    PyObject *o = PyObject_GetAttrString(gp().ptr(), name);
    if (!o) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyType_Check(o)) {
        Py_DECREF(o);
        return nullptr;
    }
    return (PyTypeObject *)o;  // kept for the life of the interpreter
}

nb::object grb(PyObject *name) { return getattr_fast(GRB(), name); }

// ---------------------------------------------------------------------------------------------
// The backend's private fields, each checked for its type where it is read: a field overwritten
// with something else is a TypeError, never a value handed on to the engine or read as the wrong
// kind of object.

[[noreturn]] void bad_field(const char *field, const char *want, nb::handle got) {
    raise(PyExc_TypeError, std::string("the private field ") + field + " of GurobiSolver must hold " + want +
                               ", got an object of type " + Py_TYPE(got.ptr())->tp_name);
}

// The engine model in the class-private field `__model`.
nb::object model_of(nb::handle self) {
    nb::object m = getattr_fast(self, ZARN_STR("_GurobiSolver__model"));
    if (!g_model_type || !PyObject_TypeCheck(m.ptr(), g_model_type)) bad_field("__model", "a gurobipy Model", m);
    return m;
}

// Engine parameter values that a Params setting replaced, by parameter name.
nb::dict saved_of(nb::handle self) {
    nb::object d = getattr_fast(self, ZARN_STR("_params_saved"));
    if (!PyDict_CheckExact(d.ptr())) bad_field("_params_saved", "a dict", d);
    return nb::borrow<nb::dict>(d);
}

// The variables of the last hint.
nb::list hinted_of(nb::handle self) {
    nb::object l = getattr_fast(self, ZARN_STR("_hinted"));
    if (!PyList_CheckExact(l.ptr())) bad_field("_hinted", "a list", l);
    return nb::borrow<nb::list>(l);
}

// The model's Params record.
nb::object params_of(nb::handle self) {
    nb::object p = getattr_fast(self, ZARN_STR("_params"));
    if (!g_params_type || !PyObject_TypeCheck(p.ptr(), g_params_type)) bad_field("_params", "a Params record", p);
    return p;
}

// The model name, which a new engine model takes.
nb::object name_of(nb::handle self) {
    nb::object n = getattr_fast(self, ZARN_STR("_name"));
    if (!PyUnicode_Check(n.ptr())) bad_field("_name", "a str", n);
    return n;
}

nb::object call0(nb::handle target, PyObject *name) {
    return checked(PyObject_CallMethodNoArgs(target.ptr(), name));
}
void update(nb::handle model) { call0(model, ZARN_STR("update")); }

nb::object num(double v) { return nb::float_(v); }
nb::object sub(nb::handle a, nb::handle b) { return contracts::op_sub(a, b); }
nb::object add(nb::handle a, nb::handle b) { return contracts::op_add(a, b); }
nb::object mul(nb::handle a, nb::handle b) { return contracts::op_mul(a, b); }
nb::object row(nb::handle a, int op, nb::handle b) { return contracts::op_cmp(a, b, op); }

bool is_var(nb::handle o) { return g_var_type && PyObject_TypeCheck(o.ptr(), g_var_type); }

// What one operation adds to the engine model, by kind: rows first, variables last, so that
// taking them out again leaves no row pointing at a removed variable.
struct EngineKind {
    const char *count, *list;
};
constexpr EngineKind kEngineKinds[] = {{"NumConstrs", "getConstrs"},
                                       {"NumQConstrs", "getQConstrs"},
                                       {"NumGenConstrs", "getGenConstrs"},
                                       {"NumSOS", "getSOSs"},
                                       {"NumVars", "getVars"}};

// Runs `add`, which adds to `model` through engine calls that may leave part of their work behind
// when they fail (the engine's addVars with two equal keys, its addConstrs over a generator); when
// it fails, whatever the model gained (rows, general constraints, sets, variables) is taken out
// again and its error passed on. It counts the model before and after, which needs an update
// first: for the rare calls that the engine cannot undo itself.
template <typename F>
void counted_all_or_nothing(nb::handle model, F &&add) {
    update(model);
    Py_ssize_t before[std::size(kEngineKinds)];
    for (size_t k = 0; k < std::size(kEngineKinds); ++k)
        before[k] = nb::cast<Py_ssize_t>(getattr_fast(model, intern(kEngineKinds[k].count)));
    try {
        add();
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        try {
            update(model);
            for (size_t k = 0; k < std::size(kEngineKinds); ++k) {
                nb::object all = call0(model, intern(kEngineKinds[k].list));
                Py_ssize_t n = PyObject_Size(all.ptr());
                if (n < 0) throw nb::python_error();
                if (n <= before[k]) continue;
                call_on(model, ZARN_STR("remove"), {checked(PySequence_GetSlice(all.ptr(), before[k], n))});
            }
            update(model);
        } catch (nb::python_error &) {
            // The caller learns of the failure that stopped the operation, not of the clean-up.
        }
        PyErr_Restore(t, v, b);
        throw nb::python_error();
    }
}

// The engine objects an operation has added so far. Each engine add call either adds its object
// and returns it, or raises and adds nothing; an operation of several calls keeps what each one
// returned, so that a failure part way can take exactly those out again.
class Added {
public:
    // Keeps what an add call returned: an engine object, or the variables of a family (a
    // tupledict). None (a call of this backend that returns nothing) is passed over.
    nb::object keep(nb::object made) {
        PyObject *p = made.ptr();
        if (PyDict_Check(p)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(p, &pos, &key, &value)) append(value);
        } else if (p != Py_None) {
            append(p);
        }
        return made;
    }

    // Takes out what was kept, after an update (the engine removes no object it has not yet
    // updated), and updates again, so the model reads as it did before the operation.
    void undo(nb::handle model) {
        if (!items.is_valid()) return;
        update(model);
        call_on(model, ZARN_STR("remove"), {items});
        update(model);
    }

private:
    nb::list items;  // made on the first object kept: most operations keep none
    void append(PyObject *o) {
        if (!items.is_valid()) items = nb::list();
        if (PyList_Append(items.ptr(), o) < 0) throw nb::python_error();
    }
};

// While one lives, the rows that this backend's own addConstr adds are kept in its Added too: for
// a shared body that adds its rows through addConstr and hands none of them back.
thread_local Added *g_rows_to = nullptr;
struct KeepRows {
    Added *outer;
    explicit KeepRows(Added &a) : outer(g_rows_to) { g_rows_to = &a; }
    ~KeepRows() { g_rows_to = outer; }
    KeepRows(const KeepRows &) = delete;
    KeepRows &operator=(const KeepRows &) = delete;
};

// Runs `add(added)`, which adds to `model` and keeps in `added` what each of its engine calls
// returned (a last call that adds one object need not); when it fails, what was kept is taken
// out again and its error passed on, so an operation that fails leaves no part of itself in the
// model. Nothing is read or updated while the operation succeeds.
template <typename F>
void all_or_nothing(nb::handle model, F &&add) {
    Added added;
    try {
        add(added);
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        try {
            added.undo(model);
        } catch (nb::python_error &) {
            // The caller learns of the failure that stopped the operation, not of the clean-up.
        }
        PyErr_Restore(t, v, b);
        throw nb::python_error();
    }
}

// The class's own operations that the bodies below call on the backend, kept when the class is
// made: what one of them adds to the engine model is what it returns (or nothing, for the last
// call of a body). A replacement (in a subclass, or set on the object) may add what it does not
// return, so a body that calls one is guarded by counting the model instead.
std::vector<std::pair<PyObject *, PyObject *>> g_own_ops;  // (name, the class's function)

bool own_ops(nb::handle self, std::initializer_list<const char *> names) {
    PyObject **dict_ptr = _PyObject_GetDictPtr(self.ptr());
    PyObject *dict = dict_ptr ? *dict_ptr : nullptr;  // none made for the asking
    for (const char *n : names) {
        PyObject *mine = nullptr, *key = nullptr;
        for (auto &[k, f] : g_own_ops)
            if (PyUnicode_CompareWithASCIIString(k, n) == 0) key = k, mine = f;
        if (!mine || _PyType_Lookup(Py_TYPE(self.ptr()), key) != mine) return false;
        if (dict) {
            PyObject *o = PyDict_GetItemWithError(dict, key);
            if (o) return false;
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return true;
}

// all_or_nothing for a body that calls the backend's operations `names`: while they are the
// class's own, by what they return; else by counting the model.
template <typename F>
void all_or_nothing_calling(nb::handle self, nb::handle model, std::initializer_list<const char *> names, F &&add) {
    if (own_ops(self, names)) return all_or_nothing(model, add);
    counted_all_or_nothing(model, [&] {
        Added untracked;
        add(untracked);
    });
}

// Runs `checks`, which only read. Their errors are those of the model as its update shows it: when
// a check fails, the model is updated (a closed model refuses that with the engine's own error),
// and, with `again`, the checks run once more, so that the error names a variable added since the
// last update by its name. Without `again` the first error is passed on, for checks whose message
// names no variable (or that cannot run twice, such as ones reading an iterator).
template <typename F>
void as_updated(nb::handle model, bool again, F &&checks) {
    try {
        checks();
    } catch (nb::python_error &) {
        update(model);
        if (!again) throw;
        checks();
    }
}

// ---------------------------------------------------------------------------------------------
// Which engine model a variable belongs to.
//
// gurobipy gives a model and each of its variables the same handle object `_cmodel`; a freed
// model (after dispose) and its variables lose it. A variable is this backend's when its handle
// is the one of the backend's current engine model. Where gurobipy offers no such handle, the
// engine's own check is all there is.

bool g_has_cmodel = true;

struct Owner {
    nb::object model;
    nb::object handle;  // the engine model's `_cmodel`; invalid when there is nothing to compare
};

Owner owner_of_model(nb::object model) {
    Owner o{std::move(model), nb::object()};
    if (!g_has_cmodel) return o;
    PyObject *h = ZARN_FIELD("_cmodel").get(o.model.ptr());
    if (!h) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        g_has_cmodel = false;
        return o;
    }
    // A closed model has none: every later call fails in the engine with its own message.
    if (h == Py_None) Py_DECREF(h);
    else o.handle = nb::steal(h);
    return o;
}

Owner owner_of(nb::handle self) { return owner_of_model(model_of(self)); }

std::string describe(nb::handle v) {
    try {
        return zarn::repr(v);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "a variable";
    }
}

void check_var(const Owner &o, nb::handle v, const char *what) {
    if (!is_var(v))
        raise(PyExc_TypeError, std::string(what) + " must be a gurobipy variable of this model, got " + describe(v));
    if (!o.handle.is_valid()) return;
    PyObject *h = ZARN_FIELD("_cmodel").get(v.ptr());
    if (!h) throw nb::python_error();
    nb::object hold = nb::steal(h);
    require_owner(h, o.handle.ptr(), v, what);
}

// A constant of an expression or a side of a row: any number but NaN (infinity leaves a side open).
void check_constant(nb::handle c, const char *what) {
    if (PyLong_Check(c.ptr())) return;
    double d;
    if (PyFloat_Check(c.ptr())) {
        d = PyFloat_AS_DOUBLE(c.ptr());
    } else {
        d = PyFloat_AsDouble(c.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // not a number: the engine answers for it
            return;
        }
    }
    if (std::isnan(d)) raise(PyExc_ValueError, std::string("the constant of ") + what + " is nan, not a number");
}

void check_coefficient(nb::handle c, nb::handle v, const char *what) {
    double d = PyFloat_CheckExact(c.ptr()) ? PyFloat_AS_DOUBLE(c.ptr()) : as_double(c);
    if (!std::isfinite(d))
        raise(PyExc_ValueError, std::string("the coefficient of ") + describe(v) + " in " + what + " is " +
                                    zarn::repr(c) + ", not a finite number");
}

// (coefficient, variable) pairs of a linear expression.
template <typename F>
void for_each_term(nb::handle expr, F &&fn) {
    PyObject *terms = PyObject_CallMethodNoArgs(expr.ptr(), ZARN_STR("linTerms"));
    if (terms) {
        nb::object it = checked(PyObject_GetIter(terms));
        Py_DECREF(terms);
        while (PyObject *pair = PyIter_Next(it.ptr())) {
            nb::object p = nb::steal(pair);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                raise(PyExc_TypeError, "gurobipy's linTerms must yield (coefficient, variable) pairs");
            fn(nb::handle(PyTuple_GET_ITEM(pair, 0)), nb::handle(PyTuple_GET_ITEM(pair, 1)));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    Py_ssize_t n = nb::cast<Py_ssize_t>(call0(expr, ZARN_STR("size")));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object k = nb::int_(i);
        fn(call_on(expr, ZARN_STR("getCoeff"), {k}), call_on(expr, ZARN_STR("getVar"), {k}));
    }
}

// The constant of an expression needs no look: gurobipy refuses to make one that is NaN. Only a
// variable multiplied by NaN (or an infinity) slips through, as a coefficient.
void check_linexpr(const Owner &o, nb::handle e, const char *what) {
    for_each_term(e, [&](nb::handle c, nb::handle v) {
        check_var(o, v, what);
        check_coefficient(c, v, what);
    });
}

void check_expr(const Owner &o, nb::handle e, const char *what);

// A general expression of the engine (max_, min_, abs_, and_, or_, norm): its variables and its
// constant.
void check_genexpr(const Owner &o, nb::handle e, const char *what) {
    auto field = [&](const char *name) {
        PyObject *v = PyObject_GetAttrString(e.ptr(), name);
        if (!v) PyErr_Clear();
        return nb::steal(v);
    };
    nb::object vars = field("argvars");
    if (vars.is_valid() && !vars.is_none())
        for (nb::handle v : contracts::to_list(vars)) check_expr(o, v, what);
    nb::object var = field("argvar");
    if (var.is_valid() && !var.is_none()) check_expr(o, var, what);
    nb::object c = field("constant");
    if (c.is_valid() && !c.is_none()) check_expr(o, c, what);
}

// A nonlinear expression: the variables among the data of its nodes (the engine's array form of
// the tree). A gurobipy without that form checks the tree itself.
void check_nlexpr(const Owner &o, nb::handle e, const char *what) {
    PyObject *form = PyObject_CallMethod(e.ptr(), "_to_array_repr", nullptr);
    if (!form) {
        PyErr_Clear();
        return;
    }
    nb::object hold = nb::steal(form);
    if (!PyTuple_Check(form) || PyTuple_GET_SIZE(form) < 2) return;
    nb::handle data = PyTuple_GET_ITEM(form, 1);
    if (!PyList_Check(data.ptr())) return;
    for (nb::handle d : data)
        if (is_var(d)) check_var(o, d, what);
}

// Variables, linear, quadratic and nonlinear expressions, general expressions and numbers are
// checked; anything else (matrix objects) goes to the engine as it is.
void check_expr(const Owner &o, nb::handle e, const char *what) {
    PyTypeObject *t = Py_TYPE(e.ptr());
    if (t == g_var_type) return check_var(o, e, what);
    if (t == g_linexpr_type) return check_linexpr(o, e, what);
    if (t == g_quadexpr_type) {
        check_linexpr(o, call0(e, ZARN_STR("getLinExpr")), what);
        Py_ssize_t n = nb::cast<Py_ssize_t>(call0(e, ZARN_STR("size")));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object k = nb::int_(i);
            nb::object v1 = call_on(e, ZARN_STR("getVar1"), {k}), v2 = call_on(e, ZARN_STR("getVar2"), {k});
            check_var(o, v1, what);
            check_var(o, v2, what);
            check_coefficient(call_on(e, ZARN_STR("getCoeff"), {k}), v1, what);
        }
        return;
    }
    if (is_var(e)) return check_var(o, e, what);
    if (g_genexpr_type && PyObject_TypeCheck(e.ptr(), g_genexpr_type)) return check_genexpr(o, e, what);
    if (g_nlexpr_type && PyObject_TypeCheck(e.ptr(), g_nlexpr_type)) return check_nlexpr(o, e, what);
    if (PyBool_Check(e.ptr())) return;
    if (PyLong_Check(e.ptr()) || PyFloat_Check(e.ptr()) || PyNumber_Check(e.ptr())) return check_constant(e, what);
    refuse_other_engine(e, "gurobipy", what);
}

// The items of a Sum, read once: the engine's own variables, expressions and plain numbers pass at a
// glance; another engine's object is refused before the engine's arithmetic meets it.
nb::object checked_sum_items(nb::handle arr) {
    // A list or tuple is read in place and handed on as it is; any other iterable is read once.
    nb::object items = PyList_CheckExact(arr.ptr()) || PyTuple_CheckExact(arr.ptr()) ? nb::borrow(arr)
                                                                                      : nb::object(contracts::to_list(arr));
    PyObject **item = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i) {
        PyTypeObject *t = Py_TYPE(item[i]);
        if (t == g_var_type || t == g_linexpr_type || t == g_quadexpr_type || t == &PyLong_Type || t == &PyFloat_Type)
            continue;
        refuse_other_engine(item[i], "gurobipy", "Sum");
    }
    return items;
}

// A row built with the engine's comparison operators, read into its sides.
struct Row {
    nb::object lhs, sense, rhs;
    bool linear = false;  // one comparison of linear sides: the engine's addLConstr takes it as it is
};

bool linear_side(nb::handle e) {
    PyTypeObject *t = Py_TYPE(e.ptr());
    return t == g_linexpr_type || t == g_var_type || PyLong_CheckExact(e.ptr()) || PyFloat_CheckExact(e.ptr());
}

// Both sides are checked; anything that is not such a row is left to the engine.
Row check_row(const Owner &o, nb::handle r, const char *what = "the row") {
    Row row;
    if (!g_tempconstr_type || Py_TYPE(r.ptr()) != g_tempconstr_type) return row;
    // A gurobipy without these fields checks its rows itself.
    auto field = [&](PyObject *name) {
        PyObject *v = PyObject_GetAttr(r.ptr(), name);
        if (!v) PyErr_Clear();
        return nb::steal(v);
    };
    row.lhs = field(ZARN_STR("_lhs"));
    if (!row.lhs.is_valid()) return row;
    if (!(g_tempconstr_type && Py_TYPE(row.lhs.ptr()) == g_tempconstr_type)) check_expr(o, row.lhs, what);
    row.rhs = field(ZARN_STR("_rhs"));
    if (!row.rhs.is_valid()) return row;
    if (g_tempconstr_type && Py_TYPE(row.rhs.ptr()) == g_tempconstr_type) {
        // An indicator (binvar == binval) >> (row): both parts.
        check_row(o, row.lhs, what);
        check_row(o, row.rhs, what);
        return row;
    }
    if (PyList_Check(row.rhs.ptr()) || PyTuple_Check(row.rhs.ptr())) {
        for (nb::handle side : row.rhs) check_expr(o, side, what);
        return row;
    }
    check_expr(o, row.rhs, what);
    row.sense = field(ZARN_STR("_sense"));
    PyObject *sense = row.sense.ptr();
    if (sense && PyUnicode_Check(sense) && PyUnicode_GET_LENGTH(sense) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(sense, 0);
        row.linear = (c == '<' || c == '>' || c == '=') && linear_side(row.lhs) && linear_side(row.rhs);
    }
    return row;
}

// Adds a row to the engine model; a linear one through the engine's own fast path for them.
nb::object add_row(nb::handle model, const Row &row, nb::handle r, nb::handle name) {
    if (row.linear)
        return call_on(model, ZARN_STR("addLConstr"), {row.lhs, row.sense, row.rhs, name}, ZARN_KW("name"));
    return call_on(model, ZARN_STR("addConstr"), {r, name}, ZARN_KW("name"));
}

// The items of a list or tuple of variables (or of any iterable, read once), each of this model.
nb::list checked_vars(const Owner &o, nb::handle items, const char *what) {
    nb::list vars = contracts::to_list(items);
    for (nb::handle v : vars) check_var(o, v, what);
    return vars;
}

// The engine takes names of at most 255 bytes (in UTF-8). It refuses a longer one, but it also
// drops every variable added since its last update: such a name is refused before the engine sees it.
constexpr Py_ssize_t kMaxNameBytes = 255;

void check_gurobi_name(nb::handle name, const char *what = "name") {
    check_name(name, what);
    if (!PyUnicode_Check(name.ptr())) return;
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(name.ptr(), &size)) throw nb::python_error();
    if (size > kMaxNameBytes)
        raise(PyExc_ValueError, std::string(what) + " is " + std::to_string(size) +
                                    " bytes long in UTF-8; Gurobi takes names of at most 255");
}

// A name the engine takes: a str (the engine fails on anything else with a message about its own
// internals) without a NUL (a C string would end there), of at most 255 bytes.
void require_name(nb::handle name, const char *what = "name") {
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be a str, got " + zarn::repr(name));
    check_gurobi_name(name, what);
}

// Names reach the engine as C strings: a NUL would cut them short.
void check_names(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) return check_gurobi_name(name);
    if (PyList_Check(name.ptr()) || PyTuple_Check(name.ptr()))
        for (nb::handle n : name) check_gurobi_name(n);
}

// ---------------------------------------------------------------------------------------------
// Numbers handed to the engine.

// A bound: NaN refused; a magnitude of INFINITY or more is the engine's own infinity. Anything
// that is not a single number (a list of bounds for addVars) goes as it is.
nb::object engine_bound_of(nb::handle b, const char *what) {
    double d;
    if (exact_number(b.ptr(), d)) {  // no temporary float for an int
        require_not_nan(d, what);
        double e = engine_bound(d, g_engine_inf);
        if (e == d) return nb::borrow(b);
        return num(e);
    }
    if (PyBool_Check(b.ptr()) || !(PyLong_Check(b.ptr()) || PyFloat_Check(b.ptr()) || PyNumber_Check(b.ptr())) ||
        is_var(b))
        return nb::borrow(b);
    d = PyFloat_AsDouble(b.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return nb::borrow(b);
    }
    require_not_nan(d, what);
    double e = engine_bound(d, g_engine_inf);
    if (e == d) return nb::borrow(b);
    return num(e);
}

// A parameter value given by the user: a real number, not NaN, not negative.
nb::object non_negative(nb::handle v, const char *what) {
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyNumber_Check(v.ptr())))
        raise(PyExc_TypeError, std::string(what) + " must be a number, got " + zarn::repr(v));
    double d = as_double(v);
    if (std::isnan(d) || d < 0)
        raise(PyExc_ValueError, std::string(what) + " must be a non-negative number, got " + zarn::repr(v));
    return num(d);
}

// ---------------------------------------------------------------------------------------------
// Variable types.

// GRB's codes of the three variable types, kept while the class GRB keeps its version (setting an
// attribute on it changes that). A GRB of another metaclass, or without a version, is read anew
// each time.
struct TypeCodes {
    PyTypeObject *cls = nullptr;  // borrowed: only compared, and with its version tag
    unsigned int tag = 0;
    PyObject *code[3] = {nullptr, nullptr, nullptr};  // BINARY, INTEGER, CONTINUOUS
};
TypeCodes g_type_codes;

nb::object type_code(int k) {
    static PyObject *const names[3] = {ZARN_STR("BINARY"), ZARN_STR("INTEGER"), ZARN_STR("CONTINUOUS")};
    nb::handle g = GRB();
    TypeCodes &c = g_type_codes;
    auto *t = (PyTypeObject *)g.ptr();
    if (t == c.cls && t->tp_version_tag == c.tag && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) [[likely]]
        return nb::borrow(c.code[k]);
    c.cls = nullptr;
    nb::object found[3];
    for (int i = 0; i < 3; ++i) found[i] = getattr_fast(g, names[i]);
    if (Py_TYPE(g.ptr()) == &PyType_Type && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        for (int i = 0; i < 3; ++i) Py_XSETREF(c.code[i], Py_NewRef(found[i].ptr()));
        c.cls = t;
        c.tag = t->tp_version_tag;
    }
    return found[k];
}

nb::object get_gb_type(nb::handle vt) {
    if (vt.ptr() == vtype::BINARY().ptr()) return type_code(0);
    if (vt.ptr() == vtype::INTEGER().ptr()) return type_code(1);
    if (vt.ptr() == vtype::CONTINUOUS().ptr()) return type_code(2);
    if (eq(vt, vtype::BINARY())) return type_code(0);
    if (eq(vt, vtype::INTEGER())) return type_code(1);
    return type_code(2);
}

nb::object get_type(nb::handle gtype) {
    if (eq(gtype, grb(ZARN_STR("BINARY")))) return nb::borrow(vtype::BINARY());
    if (eq(gtype, grb(ZARN_STR("INTEGER")))) return nb::borrow(vtype::INTEGER());
    return nb::borrow(vtype::CONTINUOUS());
}

bool is_binary_type(nb::handle vt) {
    return vt.ptr() == vtype::BINARY().ptr() ||
           (vt.ptr() != vtype::CONTINUOUS().ptr() && vt.ptr() != vtype::INTEGER().ptr() && eq(vt, vtype::BINARY()));
}

// ---------------------------------------------------------------------------------------------
// Parameters.
//
// Settings of the model's Params apply for the solves in which they are set. The engine value a
// setting replaced is kept in `_params_saved` and written back once the setting is unset again,
// so a limit given for one solve does not stay behind for the next.

// A model freed by close() answers parameter calls with no value or a misleading error; what the
// caller gets is the engine's own report that the model was freed.
void require_open(nb::handle model) {
    if (!g_has_cmodel) return;
    nb::object h = getattr_fast(model, ZARN_STR("_cmodel"));
    if (!h.is_none()) return;
    getattr_fast(model, ZARN_STR("NumVars"));
    raise(PyExc_RuntimeError, "the Gurobi model of this backend was released by close()");
}

nb::object param_value(nb::handle model, nb::handle name) {
    nb::object info = call_on(model, ZARN_STR("getParamInfo"), {name});
    if (info.is_none()) require_open(model);
    return info[2];
}

void set_param(nb::handle model, nb::handle name, nb::handle value) {
    call_on(model, ZARN_STR("setParam"), {name, value});
}

// The engine reports each parameter change on the console while its output is on; it is on
// exactly when the model's Params.EnableOutput asks for it.
void sync_output(nb::handle self, nb::handle model) {
    bool on = truthy(getattr_fast(params_of(self), ZARN_STR("EnableOutput")));
    nb::object want = nb::int_(on ? 1 : 0);
    nb::object flag = nb::str("OutputFlag");
    if (!eq(param_value(model, flag), want)) set_param(model, flag, want);
}

void apply_setting(nb::handle self, nb::handle model, const char *param, nb::handle value) {
    nb::dict saved = saved_of(self);
    nb::str name(param);
    if (!value.is_none()) {
        nb::object v = non_negative(value, (std::string("Params.") + param).c_str());
        if (!saved.contains(name)) saved[name] = param_value(model, name);
        set_param(model, name, v);
    } else if (saved.contains(name)) {
        set_param(model, name, saved[name]);
        PyDict_DelItem(saved.ptr(), name.ptr());
    }
}

// Parameters whose value on `from` differs from a new model's are written on `to`; the output
// switch goes first, so that the others are written quietly when it is off.
void copy_params(nb::handle from, nb::handle to) {
    nb::object flag = nb::str("OutputFlag");
    nb::object out = param_value(from, flag);
    if (!eq(out, param_value(to, flag))) set_param(to, flag, out);
    nb::object names = builtin("dir")(getattr_fast(GRB(), ZARN_STR("Param")));
    for (nb::handle n : names) {
        std::string s = str(n);
        if (s.empty() || s[0] == '_' || s == "OutputFlag") continue;
        nb::object a, b;
        try {
            a = param_value(from, n);
            b = param_value(to, n);
        } catch (nb::python_error &e) {
            if (e.matches(g_error_type)) continue;  // not a parameter of this engine version
            throw;
        }
        if (eq(a, b)) continue;
        try {
            set_param(to, n, a);
        } catch (nb::python_error &e) {
            // Settings of the licence and the environment, which a model cannot take, come with
            // the environment that made it.
            if (!e.matches(g_error_type)) throw;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle.

nb::object new_engine_model(nb::handle name) { return call(getattr_fast(gp(), ZARN_STR("Model")), {name}); }

void gs_init(nb::handle self, nb::handle name) {
    require_name(name, "the model name");
    call_fn(imodel().attr("__init__"), self, {nb::str("GUROBI"), name});
    nb::object model = new_engine_model(name);
    setattr_fast(self, ZARN_STR("_GurobiSolver__model"), model);
    setattr_fast(self, ZARN_STR("_params_saved"), nb::dict());
    setattr_fast(self, ZARN_STR("_hinted"), nb::list());
}

// Frees an engine model (the engine names it end() or, in newer releases, dispose()).
void release(nb::handle model) {
    PyObject *end = PyObject_GetAttrString(model.ptr(), "end");
    if (end) {
        nb::object fn = nb::steal(end);
        checked(PyObject_CallNoArgs(fn.ptr()));
        return;
    }
    PyErr_Clear();
    call0(model, ZARN_STR("dispose"));
}

// The backend continues on `fresh`, which takes over the parameters of the current model; the
// current one is freed, and variables and rows made before no longer belong to the backend.
void replace_engine_model(nb::handle self, nb::handle fresh) {
    nb::object old = model_of(self);
    sync_output(self, old);
    copy_params(old, fresh);
    setattr_fast(self, ZARN_STR("_GurobiSolver__model"), fresh);
    setattr_fast(self, ZARN_STR("_hinted"), nb::list());
    release(old);
}

void gs_clear(nb::handle self) {
    require_open(model_of(self));
    replace_engine_model(self, new_engine_model(name_of(self)));
}

void gs_close(nb::handle self) { release(model_of(self)); }

// ---------------------------------------------------------------------------------------------
// Variables, rows and objectives.

nb::object gs_add_var(nb::handle self, nb::handle lb, nb::handle ub, nb::handle vt, nb::handle name) {
    nb::object model = model_of(self);
    require_name(name);
    nb::object lo = nb::borrow(lb), hi = nb::borrow(ub);
    // A 0-1 variable stays within [0, 1] whatever bounds come with it.
    if (is_binary_type(vt)) std::tie(lo, hi) = get_update_lub(lb, ub, vtype::BINARY());
    lo = engine_bound_of(lo, "the lower bound of a variable");
    hi = engine_bound_of(hi, "the upper bound of a variable");
    return call_on(model, ZARN_STR("addVar"), {lo, hi, get_gb_type(vt), name},
                   ZARN_KW("lb", "ub", "vtype", "name"));
}

// The number of variables of addVars, from the index arguments as the engine reads them (an int n
// stands for range(n), anything else is iterated), or -1 when an argument has no length. A family
// the machine cannot hold is refused before the engine makes any variable (it would build it whole,
// deaf to Ctrl-C, or fail with a bare MemoryError).
double family_size(nb::handle indices) {
    double total = 1;
    bool known = true;
    nb::object too_large;
    for (nb::handle a : indices) {
        double count;
        if (PyLong_Check(a.ptr()) && !PyBool_Check(a.ptr())) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(a.ptr(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow > 0 && !too_large.is_valid()) too_large = nb::borrow(a);
            count = overflow > 0 ? 1e300 : overflow < 0 || n < 0 ? 0 : (double)n;
        } else {
            Py_ssize_t n = PyObject_Size(a.ptr());
            if (n < 0) {
                PyErr_Clear();  // no length: the engine reads it (or refuses it)
                known = false;
                continue;
            }
            count = (double)n;
        }
        if (count == 0) return 0;
        total *= count;
    }
    if (too_large.is_valid()) raise(PyExc_OverflowError, "index count " + zarn::repr(too_large) + " is too large");
    if (!known) return -1;
    require_keys_fit(total, PyObject_Size(indices.ptr()));
    return total;
}

// Bounds of addVars: one for all, or a list (or tuple) of one per variable, each checked as addVar
// checks its bound.
nb::object family_bound(nb::handle b, double count, const char *param, const char *what) {
    if (!PyList_Check(b.ptr()) && !PyTuple_Check(b.ptr())) return engine_bound_of(b, what);
    nb::list out;
    for (nb::handle v : b) out.append(engine_bound_of(v, what));
    if (count >= 0 && (double)PyList_GET_SIZE(out.ptr()) != count)
        raise(PyExc_ValueError, std::string(param) + " holds " + std::to_string(PyList_GET_SIZE(out.ptr())) +
                                    " values for " + std::to_string((long long)count) + " variables");
    return out;
}

// A key of plain values (text, numbers, None, or a tuple of them), whose text needs no update.
bool plain_key(nb::handle key) {
    PyObject *k = key.ptr();
    if (PyTuple_Check(k)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
            if (!plain_key(PyTuple_GET_ITEM(k, i))) return false;
        return true;
    }
    return PyUnicode_CheckExact(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k) || PyBool_Check(k) || k == Py_None;
}

// Whether the keys of a family cannot repeat: each index argument is a count (an int) or a list
// or tuple of distinct plain single keys (no tuple among them, which the engine would splice into
// the key). Anything else (a repeat, an engine object, any other iterable) is not known to be so.
bool distinct_keys(nb::handle indices) {
    for (nb::handle a : indices) {
        PyObject *p = a.ptr();
        if (PyLong_Check(p) && !PyBool_Check(p)) continue;
        if (!PyList_Check(p) && !PyTuple_Check(p)) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        PyObject **items = PySequence_Fast_ITEMS(p);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_Check(items[i]) || !plain_key(items[i])) return false;
        PyObject *seen = PySet_New(p);
        if (!seen) throw nb::python_error();
        Py_ssize_t distinct = PySet_GET_SIZE(seen);
        Py_DECREF(seen);
        if (distinct != n) return false;
    }
    return true;
}

nb::object gs_add_vars(nb::handle self, nb::handle indices, nb::handle lb, nb::handle ub, nb::handle vt,
                       nb::handle name) {
    nb::object model = model_of(self);
    double count = family_size(indices);
    if (count == 0) return call(getattr_fast(gp(), ZARN_STR("tupledict")), {});
    check_names(name);
    if ((PyList_Check(name.ptr()) || PyTuple_Check(name.ptr())) && count >= 0 &&
        (double)PyObject_Size(name.ptr()) != count)
        raise(PyExc_ValueError, "name holds " + std::to_string(PyObject_Size(name.ptr())) + " values for " +
                                    std::to_string((long long)count) + " variables");
    nb::object lo = nb::borrow(lb), hi = nb::borrow(ub);
    if (is_binary_type(vt) && !PySequence_Check(lb.ptr()) && !PySequence_Check(ub.ptr()))
        std::tie(lo, hi) = get_update_lub(lb, ub, vtype::BINARY());
    lo = family_bound(lo, count, "lb", "the lower bound of a variable");
    hi = family_bound(hi, count, "ub", "the upper bound of a variable");
    nb::object gb_type = get_gb_type(vt);
    auto add = [&] {
        return call_on_star(model, ZARN_STR("addVars"), indices, {lo, hi, gb_type, name},
                            ZARN_KW("lb", "ub", "vtype", "name"));
    };
    // The engine refuses a family before it adds any variable, except for two equal keys, which it
    // finds once the variables are in: a family whose keys cannot repeat goes straight in, any
    // other one all or nothing.
    if (distinct_keys(indices)) return add();
    nb::object family;
    counted_all_or_nothing(model, [&] { family = add(); });
    return family;
}

// Lists read after an update, so that what was added since the last one is there too.
nb::object gs_get_vars(nb::handle self) {
    nb::object model = model_of(self);
    update(model);
    return call0(model, ZARN_STR("getVars"));
}

nb::object gs_get_constrs(nb::handle self) {
    nb::object model = model_of(self);
    update(model);
    return call0(model, ZARN_STR("getConstrs"));
}

nb::object gs_add_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    Row row = check_row(o, lin_expr);
    nb::object made = add_row(o.model, row, lin_expr, name);
    if (g_rows_to) g_rows_to->keep(made);
    return made;
}

// The rows of a generator expression go to the engine through this iterator, which checks each
// row before the engine sees it and shows the engine the generator's own frame (the engine keys
// the rows by the generator's loop variables).
nb::handle g_checked_rows_class;

nb::object checked_rows(const Owner &o, nb::handle gen) {
    nb::object it = g_checked_rows_class();
    setattr_fast(it, ZARN_STR("_gen"), gen);
    setattr_fast(it, ZARN_STR("_model"), o.model);
    return it;
}

nb::object checked_rows_next(nb::handle it) {
    nb::object gen = getattr_fast(it, ZARN_STR("_gen"));
    if (!PyIter_Check(gen.ptr())) raise(PyExc_TypeError, "the rows to check must come from an iterator");
    nb::object model = getattr_fast(it, ZARN_STR("_model"));
    if (!g_model_type || !PyObject_TypeCheck(model.ptr(), g_model_type))
        raise(PyExc_TypeError, "the rows to check must go to a gurobipy Model");
    PyObject *item = PyIter_Next(gen.ptr());
    if (!item) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    nb::object r = nb::steal(item);
    check_row(owner_of_model(model), r);
    return r;
}

// A generator expression: the engine reads its frame. Generator functions and every other
// collection are read here, checked as a whole, and added row by row under the names the engine
// gives a batch keyed by position (name[0], name[1], ...).
bool is_generator_expression(nb::handle g) {
    if (!PyGen_Check(g.ptr())) return false;
    nb::object code = getattr_fast(g, ZARN_STR("gi_code"));
    return str(getattr_fast(code, ZARN_STR("co_name"))) == "<genexpr>";
}

// gurobipy's own helpers that key and name the rows of a generator expression in its addConstrs:
// `_genexpr_key(gen)` gives a function returning the key of the row last yielded, `_indexname`
// the row name of a key. Null where the engine has none (then its addConstrs names the rows).
PyObject *g_genexpr_key = nullptr;
PyObject *g_indexname = nullptr;

void find_engine_naming() {
    PyObject *mod = PyImport_ImportModule("gurobipy._modelutil");
    if (!mod) {
        PyErr_Clear();
        return;
    }
    PyObject *key = PyObject_GetAttrString(mod, "_genexpr_key");
    PyObject *name = key ? PyObject_GetAttrString(mod, "_indexname") : nullptr;
    Py_DECREF(mod);
    if (!key || !name || !PyCallable_Check(key) || !PyCallable_Check(name)) {
        PyErr_Clear();
        Py_XDECREF(key);
        Py_XDECREF(name);
        return;
    }
    g_genexpr_key = key;  // kept for the life of the interpreter
    g_indexname = name;
}

void gs_add_constrs(nb::handle self, nb::handle lin_exprs, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    if (is_generator_expression(lin_exprs)) {
        bool named = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
        if (!g_genexpr_key) {
            nb::object rows = checked_rows(o, lin_exprs);
            counted_all_or_nothing(o.model,
                                   [&] { call_on(o.model, ZARN_STR("addConstrs"), {rows, name}, ZARN_KW("name")); });
            return;
        }
        // Each row as it is yielded, under the name the engine's addConstrs would give it.
        nb::object key_of = named ? call(g_genexpr_key, {lin_exprs}) : nb::object();
        nb::object unnamed = nb::str("");
        bool updated = false;
        all_or_nothing(o.model, [&](Added &added) {
            while (PyObject *item = PyIter_Next(lin_exprs.ptr())) {
                nb::object r = nb::steal(item);
                Row row;
                as_updated(o.model, true, [&] { row = check_row(o, r); });
                nb::object row_name = unnamed;
                if (named) {
                    nb::object key = checked(PyObject_CallNoArgs(key_of.ptr()));
                    // A key of engine objects is named by their text, which shows their names once the
                    // model is updated.
                    if (!updated && !plain_key(key)) {
                        update(o.model);
                        updated = true;
                    }
                    row_name = call(g_indexname, {name, key});
                }
                added.keep(add_row(o.model, row, r, row_name));
            }
            if (PyErr_Occurred()) throw nb::python_error();
        });
        return;
    }
    nb::list rows = contracts::to_list(lin_exprs);
    std::vector<Row> parts;
    parts.reserve((size_t)PyList_GET_SIZE(rows.ptr()));
    for (nb::handle r : rows) parts.push_back(check_row(o, r));
    bool named = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
    std::string base = named ? str(name) : std::string();
    all_or_nothing(o.model, [&](Added &added) {
        Py_ssize_t i = 0;
        for (nb::handle r : rows) {
            nb::object row_name = nb::borrow(name);
            if (named) {
                std::string s = base + "[" + std::to_string(i) + "]";
                row_name = nb::str(s.c_str(), s.size());
            }
            added.keep(add_row(o.model, parts[(size_t)i], r, row_name));
            ++i;
        }
    });
}

void gs_set_objective(nb::handle self, nb::handle expr) {
    Owner o = owner_of(self);
    check_expr(o, expr, "the objective");
    call_on(o.model, ZARN_STR("setObjective"), {expr});
}

// An integer argument of the engine: an int (or an integral number) within [lo, hi].
long long engine_int(nb::handle v, const char *what, long long lo, long long hi) {
    if (PyBool_Check(v.ptr()) || !(PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr())))
        raise(PyExc_TypeError, std::string(what) + " must be an int, got " + zarn::repr(v));
    double d = as_double(v);
    if (!(std::floor(d) == d) || d < (double)lo || d > (double)hi)
        raise(PyExc_ValueError, std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + ", got " + zarn::repr(v));
    return (long long)d;
}

// The engine makes every objective up to `index` (the ones between empty), and a bad index or
// priority leaves its model broken (no variable readable afterwards): both are checked first.
void gs_set_objective_n(nb::handle self, nb::handle expr, nb::handle index, nb::handle priority, nb::handle weight,
                        nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    check_expr(o, expr, "the objective");
    long long i = engine_int(index, "the index of an objective", 0, 2000000000);
    if ((double)(i + 1) * 64.0 > physical_memory())
        raise(PyExc_MemoryError, "the objective index " + std::to_string(i) + " needs " + std::to_string(i + 1) +
                                     " objectives, which do not fit in memory");
    if (PyBool_Check(weight.ptr()) || !(PyLong_Check(weight.ptr()) || PyFloat_Check(weight.ptr()) ||
                                        PyNumber_Check(weight.ptr())))
        raise(PyExc_TypeError, "the weight of an objective must be a number, got " + zarn::repr(weight));
    require_finite(as_double(weight), "the weight of an objective");
    // The engine takes no None for the priority; its own default is 0.
    nb::object prio = nb::int_(priority.is_none() ? 0 : engine_int(priority, "the priority of an objective",
                                                                    -2000000000, 2000000000));
    call_on(o.model, ZARN_STR("setObjectiveN"), {expr, nb::int_(i), prio, weight, name}, ZARN_KW("name"));
}

void gs_add_range(nb::handle self, nb::handle expr, nb::handle min_value, nb::handle max_value, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    check_expr(o, expr, "the range row");
    nb::object lo = engine_bound_of(min_value, "min_value"), hi = engine_bound_of(max_value, "max_value");
    call_on(o.model, ZARN_STR("addRange"), {expr, lo, hi, name}, ZARN_KW("name"));
}

nb::object gs_num_vars(nb::handle self, nb::handle vt) {
    nb::object model = model_of(self);
    update(model);
    auto attr = [&](PyObject *n) { return getattr_fast(model, n); };
    if (vt.is_none()) return attr(ZARN_STR("NumVars"));
    if (vt.ptr() == vtype::CONTINUOUS().ptr() || eq(vt, vtype::CONTINUOUS())) {
        nb::object all = attr(ZARN_STR("NumVars"));
        return sub(all, attr(ZARN_STR("NumIntVars")));
    }
    if (vt.ptr() == vtype::INTEGER().ptr() || eq(vt, vtype::INTEGER())) {
        nb::object ints = attr(ZARN_STR("NumIntVars"));
        return sub(ints, attr(ZARN_STR("NumBinVars")));
    }
    return attr(ZARN_STR("NumBinVars"));
}

nb::object gs_num_constraints(nb::handle self) {
    nb::object model = model_of(self);
    update(model);
    return getattr_fast(model, ZARN_STR("NumConstrs"));
}

nb::object gs_get_var_type(nb::handle self, nb::handle var) {
    Owner o = owner_of(self);
    update(o.model);
    // A variable of another model would answer with that model's type, or with its error.
    if (is_var(var)) check_var(o, var, "the variable");
    return get_type(getattr_fast(var, ZARN_STR("VType")));
}

// ---------------------------------------------------------------------------------------------
// General constraints.
//
// Every constraint with a switch or a choice goes to the engine's own constructs: its AND, OR,
// maximum, minimum and absolute-value constraints, its indicator constraints, its SOS sets and, for
// a product, its quadratic row. The engine enforces them exactly whatever the bounds of the
// variables. A big-M row would be only as good as its M: the engine takes a switch within its
// integrality tolerance (1e-5) of 1 as on, so a row with M = 10**12 may miss by 10**7. A big-M
// given by the caller is checked, and has no use here.

enum class Cmp { LE, EQ, GE };

Cmp cmp_of(nb::handle cmp_type, const char *param) {
    contracts::check_member(cmp_type, "CmpType", param);
    if (eq(cmp_type, cmptype::LESS_EQUAL())) return Cmp::LE;
    if (eq(cmp_type, cmptype::GREATER_EQUAL())) return Cmp::GE;
    return Cmp::EQ;
}

int py_op(Cmp c) { return c == Cmp::LE ? Py_LE : c == Cmp::GE ? Py_GE : Py_EQ; }

// A big-M the caller gave: None, or a real number that is not NaN.
void check_unused_m(nb::handle M) {
    if (M.is_none()) return;
    if (PyBool_Check(M.ptr()) || !(PyLong_Check(M.ptr()) || PyFloat_Check(M.ptr()) || PyNumber_Check(M.ptr())))
        raise(PyExc_TypeError, "M must be a number or None, got " + zarn::repr(M));
    require_not_nan(as_double(M), "M");
}

// A number (an int, a float, a NumPy scalar), as opposed to a variable or an expression.
bool is_number(nb::handle e) {
    PyObject *p = e.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p)) return true;
    PyTypeObject *t = Py_TYPE(p);
    if (t == g_var_type || t == g_linexpr_type || t == g_quadexpr_type || t == g_tempconstr_type || is_var(e))
        return false;
    if (g_genexpr_type && PyObject_TypeCheck(p, g_genexpr_type)) return false;
    return PyNumber_Check(p) && !PySequence_Check(p);
}

// `lhs op rhs` as an engine row, also when both sides are numbers (a row without variables).
nb::object engine_row(nb::handle lhs, int op, nb::handle rhs) {
    nb::object l = is_number(lhs) ? call(py_attr("gurobipy", "LinExpr"), {num(as_double(lhs))}) : nb::borrow(lhs);
    return row(l, op, rhs);
}

nb::object add_engine_row(nb::handle model, nb::handle lhs, int op, nb::handle rhs, nb::handle name) {
    return call_on(model, ZARN_STR("addConstr"), {engine_row(lhs, op, rhs), name}, ZARN_KW("name"));
}

// A new free variable of the engine model, unnamed.
nb::object free_var(nb::handle model) {
    return call_on(model, ZARN_STR("addVar"), {num(-g_engine_inf), num(g_engine_inf)}, ZARN_KW("lb", "ub"));
}

// A variable equal to `e`: `e` itself when it is a variable, else a free variable bound to it by a
// row named `name`.
nb::object var_of(nb::handle model, nb::handle e, nb::handle name, Added &added) {
    if (is_var(e)) return nb::borrow(e);
    nb::object w = added.keep(free_var(model));
    added.keep(add_engine_row(model, w, Py_EQ, e, name));
    return w;
}

// binvar == on enforces `lhs op rhs`, through the engine's indicator constraint.
nb::object add_indicator(nb::handle model, nb::handle binvar, bool on, nb::handle lhs, int op, nb::handle rhs,
                         nb::handle name) {
    return call_on(model, ZARN_STR("addGenConstrIndicator"), {binvar, nb::bool_(on), engine_row(lhs, op, rhs), name},
                   ZARN_KW("name"));
}

// The engine's values of attribute `attr` for the list `vars`, as of the model's last update: a
// list, or an invalid object when one of them has none yet (a variable added since then). One
// variable is read by itself (cheaper than the model's list read), many in one call.
nb::object updated_attr(nb::handle model, PyObject *attr, nb::handle vars) {
    bool one = PyList_GET_SIZE(vars.ptr()) == 1;
    PyObject *values = one ? PyObject_CallMethodOneArg(PyList_GET_ITEM(vars.ptr(), 0), ZARN_STR("getAttr"), attr)
                           : PyObject_CallMethodObjArgs(model.ptr(), ZARN_STR("getAttr"), attr, vars.ptr(), nullptr);
    if (!values) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object got = nb::steal(values);
    if (!one) return got;
    nb::list l;
    l.append(got);
    return l;
}

// Whether every item of `vars` is a gurobipy variable with bounds [0, 1] and a type other than
// continuous, as the engine read them at its last update. False when any of them is not, or has
// no value yet: then the full check (after an update) decides.
bool updated_binaries(nb::handle model, nb::handle vars) {
    for (nb::handle v : vars)
        if (!is_var(v)) return false;
    nb::object lb = updated_attr(model, ZARN_STR("LB"), vars);
    if (!lb.is_valid()) return false;
    nb::object ub = updated_attr(model, ZARN_STR("UB"), vars);
    if (!ub.is_valid()) return false;
    nb::object types = updated_attr(model, ZARN_STR("VType"), vars);
    if (!types.is_valid()) return false;
    Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    if (!PyList_Check(lb.ptr()) || !PyList_Check(ub.ptr()) || !PyList_Check(types.ptr()) ||
        PyList_GET_SIZE(lb.ptr()) != n || PyList_GET_SIZE(ub.ptr()) != n || PyList_GET_SIZE(types.ptr()) != n)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *l = PyList_GET_ITEM(lb.ptr(), i), *u = PyList_GET_ITEM(ub.ptr(), i);
        PyObject *t = PyList_GET_ITEM(types.ptr(), i);
        if (!PyFloat_Check(l) || !PyFloat_Check(u) || PyFloat_AS_DOUBLE(l) != 0.0 || PyFloat_AS_DOUBLE(u) != 1.0)
            return false;
        if (!PyUnicode_Check(t) || PyUnicode_CompareWithASCIIString(t, "C") == 0) return false;
    }
    return true;
}

// Switches and logical operands are 0-1 variables of an integer type: the engine would take a
// continuous variable there as binary and solve a different model. Operands that the engine's
// last update shows as such pass at once; for any other one (a variable added since, or one that
// is not 0-1 as last updated) the model is updated and every operand checked on its current values.
void require_binaries(nb::handle model, std::initializer_list<nb::handle> args) {
    nb::list all;
    for (nb::handle a : args) {
        if (PyList_Check(a.ptr()) || PyTuple_Check(a.ptr()))
            for (nb::handle v : a) all.append(v);
        else
            all.append(a);
    }
    if (updated_binaries(model, all)) return;
    update(model);
    check_bool_var(nb::tuple(all));
    nb::object continuous = grb(ZARN_STR("CONTINUOUS"));
    for (nb::handle v : all) {
        if (!is_var(v) || !eq(getattr_fast(v, ZARN_STR("VType")), continuous)) continue;
        raise(PyExc_RuntimeError, str(getattr_fast(v, ZARN_STR("VarName"))) + " is not a binary variable.");
    }
}

void gs_logical(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name, PyObject *op) {
    Owner o = owner_of(self);
    require_name(name);
    check_var(o, resvar, "the result variable");
    nb::list vars = checked_vars(o, var_list, "the operands");
    require_binaries(o.model, {resvar, vars});
    call_on(o.model, op, {resvar, vars, name}, ZARN_KW("name"));
}

// The comparison of a general constraint as the engine writes it; anything but a CmpType member
// is refused.
nb::object engine_sense(nb::handle sense) {
    Cmp c = cmp_of(sense, "sense");
    return grb(c == Cmp::GE ? ZARN_STR("GREATER_EQUAL") : c == Cmp::LE ? ZARN_STR("LESS_EQUAL") : ZARN_STR("EQUAL"));
}

// The value of a switch that enforces an indicator's row: True or False (1 or 0).
nb::object switch_value(nb::handle binval) {
    if (PyBool_Check(binval.ptr())) return nb::borrow(binval);
    if (PyIndex_Check(binval.ptr()) || PyFloat_Check(binval.ptr())) {
        double d = as_double(binval);
        if (d == 0 || d == 1) return nb::bool_(d == 1);
    }
    raise(PyExc_ValueError, "binval must be True or False (1 or 0), got " + zarn::repr(binval));
}

void gs_gen_indicator(nb::handle self, nb::handle binvar, nb::handle binval_in, nb::handle lhs, nb::handle sense,
                      nb::handle rhs, nb::handle M, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    nb::object binval = switch_value(binval_in);
    nb::object s = engine_sense(sense);
    check_unused_m(M);
    check_var(o, binvar, "the indicator variable");
    check_expr(o, lhs, "the indicator row");
    check_expr(o, rhs, "the indicator row");
    require_binaries(o.model, {binvar});
    call_on(o.model, ZARN_STR("addGenConstrIndicator"), {binvar, binval, lhs, s, rhs, name}, ZARN_KW("name"));
}

// binvar == binval enforces the row, through the engine's own indicator constraint.
void gs_indicator(nb::handle self, nb::handle binvar, nb::handle binval_in, nb::handle constr, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    nb::object binval = switch_value(binval_in);
    check_var(o, binvar, "the indicator variable");
    check_row(o, constr, "the indicator row");
    require_binaries(o.model, {binvar});
    call_on(o.model, ZARN_STR("addGenConstrIndicator"), {binvar, binval, constr, name}, ZARN_KW("name"));
}

void gs_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M, nb::handle name) {
    Owner o = owner_of(self);
    require_name(name);
    check_unused_m(M);
    if (is_var(var_abs)) {
        check_var(o, resvar, "the result variable");
        check_var(o, var_abs, "the operand");
        call_on(o.model, ZARN_STR("addGenConstrAbs"), {resvar, var_abs, name}, ZARN_KW("name"));
        return;
    }
    // Anything else is bound to a free variable first; it is checked before that variable exists.
    check_var(o, resvar, "the result variable");
    check_expr(o, var_abs, "the operand");
    all_or_nothing_calling(self, o.model, {"addVar", "addConstr", "addGenConstrAbs"}, [&](Added &added) {
        nb::object aux = added.keep(self.attr("addVar")("lb"_a = -INFINITY_BOUND));
        added.keep(self.attr("addConstr")(row(aux, Py_EQ, var_abs), "name"_a = name));
        added.keep(self.attr("addGenConstrAbs")(resvar, aux, M, "name"_a = name));
    });
}

// z = x * y with one factor a 0-1 variable: the engine's quadratic row z == x * y, which it
// enforces exactly (it linearises the product of a binary itself), whatever the bounds of the
// other factor.
void gs_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    warn("gurobi使用下该方法<addConstrMultiply>可能会影响性能", PyExc_UserWarning);
    Owner o = owner_of(self);
    update(o.model);  // once, before the binary test reads bounds
    contracts::body_multiply(self, z, l, name);
    require_name(name);
    nb::list factors = contracts::to_list(l);
    nb::object x = factors[0], y = factors[1];
    if (!is_var(z) && Py_TYPE(z.ptr()) != g_linexpr_type)
        raise(PyExc_TypeError, "z must be a gurobipy variable or linear expression of this model, got " + describe(z));
    check_expr(o, z, "the product");
    for (nb::handle f : factors) {
        if (!is_var(f) && !is_number(f) && Py_TYPE(f.ptr()) != g_linexpr_type)
            raise(PyExc_TypeError, "a factor of the product must be a gurobipy variable, got " + describe(f));
        check_expr(o, f, "the product");
    }
    if (!is_bool_var(x) && !is_bool_var(y)) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    add_engine_row(o.model, z, Py_EQ, mul(x, y), name);  // one engine call: it adds its row or nothing
}

// Maximum (is_max) and minimum: target <= max(...), target == max(...), target >= max(...) (and
// the same for the minimum). Elements may be variables, linear expressions and numbers. The side
// that needs no choice is plain rows (target >= every element of a maximum); the other goes to
// the engine's maximum or minimum constraint, on a variable equal to each expression.
void gs_extreme(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
                nb::handle M, bool is_max) {
    Cmp cmp = cmp_of(cmp_type, "cmp_type");
    check_unused_m(M);
    Owner o = owner_of(self);
    require_name(name);
    const char *what = is_max ? "max_array" : "min_array";
    nb::list elems = contracts::to_list(array);
    if (PyList_GET_SIZE(elems.ptr()) == 0) raise(PyExc_ValueError, std::string(what) + " must not be empty");
    const char *op_name = is_max ? "the maximum" : "the minimum";
    check_expr(o, target, op_name);
    nb::list exprs;
    double constant = 0;
    bool has_constant = false;
    for (nb::handle e : elems) {
        if (is_number(e)) {
            double d = as_double(e);
            require_finite(d, std::string("an element of ") + what);
            constant = !has_constant ? d : is_max ? std::max(constant, d) : std::min(constant, d);
            has_constant = true;
            continue;
        }
        if (!is_var(e) && Py_TYPE(e.ptr()) != g_linexpr_type)
            raise(PyExc_TypeError, std::string("the elements of ") + what +
                                       " must be numbers, gurobipy variables or linear expressions, got " + describe(e));
        check_expr(o, e, op_name);
    }
    for (nb::handle e : elems)
        if (!is_number(e)) exprs.append(e);
    Cmp plain = is_max ? Cmp::GE : Cmp::LE;
    all_or_nothing(o.model, [&](Added &added) {
        if (cmp == plain) {
            for (nb::handle e : elems) added.keep(add_engine_row(o.model, target, py_op(plain), e, name));
            return;
        }
        nb::object extreme;
        if (PyList_GET_SIZE(exprs.ptr()) == 0) {
            extreme = num(constant);
        } else {
            nb::list vars;
            for (nb::handle e : exprs) vars.append(var_of(o.model, e, name, added));
            extreme = cmp == Cmp::EQ && is_var(target) ? nb::borrow(target) : added.keep(free_var(o.model));
            nb::object c = has_constant ? nb::object(num(constant)) : nb::none();
            added.keep(call_on(o.model, is_max ? ZARN_STR("addGenConstrMax") : ZARN_STR("addGenConstrMin"),
                               {extreme, vars, c, name}, ZARN_KW("constant", "name")));
        }
        if (extreme.ptr() != target.ptr()) added.keep(add_engine_row(o.model, target, py_op(cmp), extreme, name));
    });
}

// A step function: y relates to y_range[i] (by the comparison of interval i) when x lies in
// interval i, the intervals being (-inf, x_range[0]], [x_range[0], x_range[1]], ...,
// [x_range[-1], inf). One 0-1 selector per interval, exactly one of them on; each selector's
// rows are indicator constraints.
void gs_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
            nb::handle cmp_type, nb::handle M, nb::handle name) {
    const char *bad_shape = "分段函数设置异常";
    if (PyObject_Size(y_range.ptr()) < 0 || PyObject_Size(x_range.ptr()) < 0) throw nb::python_error();
    nb::list xs = contracts::to_list(x_range), ys = contracts::to_list(y_range);
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    bool per_interval = PyList_Check(cmp_type.ptr());
    nb::list senses = per_interval ? contracts::to_list(cmp_type) : nb::list();
    if (per_interval && PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
    if (PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
    std::vector<Cmp> cmps;
    if (per_interval)
        for (nb::handle c : senses) cmps.push_back(cmp_of(c, "cmp_type"));
    else
        cmps.assign((size_t)n, cmp_of(cmp_type, "cmp_type"));
    for (Py_ssize_t i = 0; i < n - 1; ++i)
        if (contracts::is_nan(xs[i]) || (i + 1 < n - 1 && zarn::gt(xs[i], xs[i + 1])))
            raise(PyExc_ValueError, "x_range must be in non-decreasing order");
    check_unused_m(M);
    Owner o = owner_of(self);
    require_name(name);
    const char *what = "the step function";
    for (nb::handle e : {var_x, var_y}) check_expr(o, e, what);
    for (nb::handle e : xs) check_expr(o, e, what);
    for (nb::handle e : ys) check_expr(o, e, what);
    all_or_nothing_calling(self, o.model, {"addVars", "addConstr"}, [&](Added &added) {
        nb::object z = added.keep(self.attr("addVars")(n, "vtype"_a = vtype::BINARY(), "lb"_a = 0, "ub"_a = 1));
        added.keep(self.attr("addConstr")(row(z.attr("quicksum")(), Py_EQ, nb::int_(1)), name));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object zi = z[nb::int_(i)];
            if (i > 0) added.keep(add_indicator(o.model, zi, true, var_x, Py_GE, nb::object(xs[i - 1]), name));
            if (i < n - 1) added.keep(add_indicator(o.model, zi, true, var_x, Py_LE, nb::object(xs[i]), name));
            added.keep(add_indicator(o.model, zi, true, var_y, py_op(cmps[(size_t)i]), nb::object(ys[i]), name));
        }
    });
}

// A linear row as (lower side, upper side, expression without constant); an open side is
// -INFINITY or INFINITY. A range row (expr == [lo, hi]) gives both sides.
nb::tuple gs_lbub(nb::handle, nb::handle constr) {
    if (!g_tempconstr_type || Py_TYPE(constr.ptr()) != g_tempconstr_type)
        raise(PyExc_TypeError, "expected a linear row built with the comparison operators (such as x + y <= 3), got " +
                                   describe(constr));
    nb::object lhs = getattr_fast(constr, ZARN_STR("_lhs")), rhs = getattr_fast(constr, ZARN_STR("_rhs"));
    std::string sense = str(getattr_fast(constr, ZARN_STR("_sense")));
    bool range = PyList_Check(rhs.ptr()) || PyTuple_Check(rhs.ptr());
    if (range ? sense != "=" || PySequence_Size(rhs.ptr()) != 2 : sense != "<" && sense != ">" && sense != "=")
        raise(PyExc_TypeError, "expected a linear row with one comparison, got " + describe(constr));
    auto linear = [&](nb::handle side) {
        PyTypeObject *t = Py_TYPE(side.ptr());
        if (t != g_linexpr_type && t != g_var_type && !is_number(side))
            raise(PyExc_TypeError, "expected a linear row, got " + describe(constr));
    };
    linear(lhs);
    nb::object expr = call(py_attr("gurobipy", "LinExpr"), {});
    call_on(expr, ZARN_STR("add"), {lhs});
    if (!range) {
        linear(rhs);
        call_on(expr, ZARN_STR("add"), {rhs, nb::float_(-1.0)});
    }
    double c = as_double(call0(expr, ZARN_STR("getConstant")));
    call_on(expr, ZARN_STR("addConstant"), {num(-c)});
    if (range) {
        double lo = as_double(nb::handle(PySequence_Fast_GET_ITEM(rhs.ptr(), 0))) - c;
        double hi = as_double(nb::handle(PySequence_Fast_GET_ITEM(rhs.ptr(), 1))) - c;
        require_not_nan(lo, "a side of the range row");
        require_not_nan(hi, "a side of the range row");
        nb::object l = lo <= -kInf ? nb::object(nb::int_(-INFINITY_BOUND)) : num(lo + 0.0);
        nb::object h = hi >= kInf ? nb::borrow(infinity()) : num(hi + 0.0);
        return nb::make_tuple(l, h, expr);
    }
    nb::object side = num(c == 0.0 ? 0.0 : -c);
    nb::object lo = nb::int_(-INFINITY_BOUND), hi = nb::borrow(infinity());
    if (sense != "<") lo = side;
    if (sense != ">") hi = side;
    return nb::make_tuple(lo, hi, expr);
}

// Whether every value of `expr` is an integer: integer coefficients on variables of an integer
// type (as of the engine's last update).
bool integral(nb::handle expr) {
    bool all = true;
    nb::object continuous = grb(ZARN_STR("CONTINUOUS"));
    for_each_term(expr, [&](nb::handle c, nb::handle v) {
        double d = as_double(c);
        if (!all) return;
        nb::object t = getattr_fast(v, ZARN_STR("VType"));
        all = std::floor(d) == d && (eq(t, grb(ZARN_STR("BINARY"))) || eq(t, grb(ZARN_STR("INTEGER"))));
    });
    return all;
}

// ok_num of the rows hold, with cmp_type EQUAL (exactly), GREATER_EQUAL (at least) or LESS_EQUAL
// (at most). Row i gets a 0-1 switch x_i and the count row compares the sum of the switches with
// ok_num. x_i = 1 enforces the row (indicator constraints). Where the count asked for can be met
// by a switch that is off while its row holds (EQUAL and LESS_EQUAL with fewer than all rows), an
// off switch must also rule the row out: exact for rows over integers (expr <= ub fails exactly
// when expr >= floor(ub) + 1); a row with both sides gets one more switch for each way it can
// fail. A row of continuous variables cannot be ruled out exactly (its negation is a strict
// inequality): such a comparison is refused.
void gs_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
                  nb::handle name) {
    Py_ssize_t n = PyObject_Size(constrs.ptr());
    if (n < 0) throw nb::python_error();
    Cmp cmp;
    if (eq(cmp_type, cmptype::EQUAL())) cmp = Cmp::EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) cmp = Cmp::GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) cmp = Cmp::LE;
    else raise(PyExc_Exception, "error value of cmpType");
    if (PyBool_Check(ok_num.ptr()) || !(PyLong_Check(ok_num.ptr()) || PyFloat_Check(ok_num.ptr()) ||
                                        PyNumber_Check(ok_num.ptr())))
        raise(PyExc_TypeError, "ok_num must be a number, got " + zarn::repr(ok_num));
    double k = as_double(ok_num);
    require_not_nan(k, "ok_num");
    check_unused_m(M);
    Owner o = owner_of(self);
    require_name(name);
    nb::list rows = contracts::to_list(constrs);
    // Every row is checked and split into its sides before anything is added.
    struct Part {
        nb::object lb, ub, expr;
        double lo, hi;
    };
    std::vector<Part> parts;
    for (nb::handle c : rows) {
        check_row(o, c, "a row of addConstrOr");
        nb::object t = self.attr("calc_lbub_and_expr")(c);
        if (!PyTuple_Check(t.ptr()) || PyTuple_GET_SIZE(t.ptr()) != 3)
            raise(PyExc_TypeError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
        Part p{t[0], t[1], t[2], as_double(t[0]), as_double(t[1])};
        if (std::isnan(p.lo) || std::isnan(p.hi)) raise(PyExc_ValueError, "the sides of a row must not be NaN");
        check_expr(o, p.expr, "a row of addConstrOr");
        parts.push_back(std::move(p));
    }
    bool rule_out = cmp != Cmp::GE && k >= 0 && k < (double)n;
    // Rows that the engine's last update shows integral pass at once; otherwise (a variable added
    // since, or a row that is not integral as last updated) the rows are read again after an update.
    auto integral_as_updated = [&] {
        try {
            for (Part &p : parts)
                if (!integral(p.expr)) return false;
            return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;  // a variable with no type yet
        }
    };
    if (rule_out && !integral_as_updated()) {
        update(o.model);
        for (size_t i = 0; i < parts.size(); ++i)
            if (!integral(parts[i].expr))
                raise(PyExc_ValueError,
                      std::string("addConstrOr with cmp_type ") + (cmp == Cmp::EQ ? "EQUAL" : "LESS_EQUAL") +
                          " must also rule out the rows that do not count, which is exact only for rows of integer "
                          "variables with integer coefficients; row " + std::to_string(i) + " (" +
                          describe(rows[i]) + ") is not one: use CmpType.GREATER_EQUAL, or make the row integral");
    }
    all_or_nothing_calling(self, o.model, {"addVar", "addConstr", "Sum"}, [&](Added &added) {
        nb::list x;
        nb::object zero = num(0.0);
        for (Part &p : parts) {
            nb::object xi = added.keep(self.attr("addVar")("vtype"_a = vtype::BINARY()));
            x.append(xi);
            bool has_lo = p.lo > -kInf, has_hi = p.hi < kInf;
            if (has_lo && has_hi && p.lo == p.hi) {
                added.keep(add_indicator(o.model, xi, true, p.expr, Py_EQ, p.lb, name));
            } else {
                if (has_lo) added.keep(add_indicator(o.model, xi, true, p.expr, Py_GE, p.lb, name));
                if (has_hi) added.keep(add_indicator(o.model, xi, true, p.expr, Py_LE, p.ub, name));
            }
            if (!rule_out) continue;
            // Integer values below lo and above hi.
            nb::object below = num(std::ceil(p.lo) - 1), above = num(std::floor(p.hi) + 1);
            if (has_lo && has_hi) {
                nb::object u = added.keep(self.attr("addVar")("vtype"_a = vtype::BINARY()));
                nb::object v = added.keep(self.attr("addVar")("vtype"_a = vtype::BINARY()));
                added.keep(self.attr("addConstr")(row(add(add(xi, u), v), Py_EQ, nb::int_(1)), "name"_a = name));
                added.keep(add_indicator(o.model, u, true, p.expr, Py_LE, below, name));
                added.keep(add_indicator(o.model, v, true, p.expr, Py_GE, above, name));
            } else if (has_lo) {
                added.keep(add_indicator(o.model, xi, false, p.expr, Py_LE, below, name));
            } else if (has_hi) {
                added.keep(add_indicator(o.model, xi, false, p.expr, Py_GE, above, name));
            } else {
                // a row that always holds
                added.keep(self.attr("addConstr")(row(xi, Py_EQ, nb::int_(1)), "name"_a = name));
            }
        }
        added.keep(self.attr("addConstr")(row(self.attr("Sum")(x), py_op(cmp), ok_num), "name"_a = name));
    });
}

void gs_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle /*name*/) {
    contracts::check_member(type, "SOSType", "type");
    Owner o = owner_of(self);
    nb::list members = checked_vars(o, vars, "a member of the set");
    // A variable twice in a set leaves the engine's model broken: refused first. The engine gives
    // a variable its index when it is added, before any update.
    as_updated(o.model, true, [&] {
        std::unordered_map<long long, bool> seen;
        for (nb::handle v : members)
            if (!seen.emplace(nb::cast<long long>(getattr_fast(v, ZARN_STR("index"))), true).second)
                raise(PyExc_ValueError, "a set holds each variable once; " + describe(v) + " is in it twice");
    });
    nb::object weights = nb::borrow(wts);
    as_updated(o.model, false, [&] {
        if (wts.is_none()) return;
        nb::list w = contracts::to_list(wts);
        if (PyList_GET_SIZE(w.ptr()) != PyList_GET_SIZE(members.ptr()))
            raise(PyExc_ValueError, "wts must hold one weight per variable");
        for (nb::handle v : w) require_finite(as_double(v), "an SOS weight");
        weights = w;
    });
    nb::object kind = grb(eq(type, sostype::SOS1()) ? ZARN_STR("SOS_TYPE1") : ZARN_STR("SOS_TYPE2"));
    call_on(o.model, ZARN_STR("addSOS"), {kind, members, weights}, ZARN_KW("wts"));
}

// ---------------------------------------------------------------------------------------------
// Solving and results.

void gs_set_time_limit(nb::handle self, nb::handle seconds) {
    nb::object v = non_negative(seconds, "the time limit");
    nb::object model = model_of(self);
    sync_output(self, model);
    nb::str name("TimeLimit");
    set_param(model, name, v);
    // A limit set for solves from now on is what unsetting Params.TimeLimit returns to.
    nb::dict saved = saved_of(self);
    if (saved.contains(name)) saved[name] = v;
}

void gs_set_threads(nb::handle self, nb::handle n) {
    if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
        raise(PyExc_TypeError, "the number of threads must be an int, got " + zarn::repr(n));
    int overflow = 0;
    long long threads = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (threads == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || threads < 0)
        raise(PyExc_ValueError, "the number of threads must not be negative, got " + zarn::repr(n));
    if (overflow > 0 || threads > 1000000000)
        raise(PyExc_ValueError, "the number of threads must be at most 1000000000, got " + zarn::repr(n));
    nb::object model = model_of(self);
    sync_output(self, model);
    set_param(model, nb::str("Threads"), n);
}

// The start solution. A value must be finite; one outside its variable's bounds is taken to the
// nearer bound (the engine would keep it, and start from a point that breaks the bounds); a
// variable given twice keeps its last value. A new hint replaces the previous one.
void gs_set_hint(nb::handle self, nb::handle start) {
    Owner o = owner_of(self);
    update(o.model);  // bounds of new variables are readable after an update
    nb::list vars, values;
    std::unordered_map<long long, Py_ssize_t> slot;  // column -> its place in the lists
    for (nb::handle item : start) {
        auto [v, x] = unpack_pair(item);
        if (!is_var(v)) raise(PyExc_TypeError, "a hint names a gurobipy variable of this model, got " + describe(v));
        check_var(o, v, "the hint");
        if (PyBool_Check(x.ptr()) || !(PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()) || PyNumber_Check(x.ptr())))
            raise(PyExc_TypeError, "the hinted value of " + describe(v) + " must be a number, got " + zarn::repr(x));
        double lb = as_double(getattr_fast(v, ZARN_STR("LB"))), ub = as_double(getattr_fast(v, ZARN_STR("UB")));
        double d = as_double(x);
        double value = clamp_hint(x, lb, ub, std::isfinite(d) ? std::string() : "the hinted value of " + describe(v));
        long long column = nb::cast<long long>(getattr_fast(v, ZARN_STR("index")));
        auto [at, fresh] = slot.emplace(column, PyList_GET_SIZE(vars.ptr()));
        if (!fresh) {
            if (PyList_SetItem(values.ptr(), at->second, num(value).release().ptr()) < 0) throw nb::python_error();
            continue;
        }
        vars.append(v);
        values.append(num(value));
    }
    nb::list old = hinted_of(self);
    if (PyList_GET_SIZE(old.ptr()) > 0)
        call_on(o.model, ZARN_STR("setAttr"), {nb::str("Start"), old, grb(ZARN_STR("UNDEFINED"))});
    if (PyList_GET_SIZE(vars.ptr()) > 0) call_on(o.model, ZARN_STR("setAttr"), {nb::str("Start"), vars, values});
    setattr_fast(self, ZARN_STR("_hinted"), vars);
}

// The engine's stops on a limit (and its interruptions and suboptimal ends): with a solution the
// result is FEASIBLE, without one NO_SOLUTION_FOUND.
const char *const kStops[] = {"ITERATION_LIMIT", "NODE_LIMIT",     "TIME_LIMIT", "SOLUTION_LIMIT", "INTERRUPTED",
                              "SUBOPTIMAL",      "USER_OBJ_LIMIT", "WORK_LIMIT", "MEM_LIMIT"};

bool grb_has(const char *name) {
    PyObject *o = PyObject_GetAttrString(GRB().ptr(), name);
    if (!o) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(o);
    return true;
}

bool status_is(nb::handle st, const char *name) {
    return grb_has(name) && eq(st, GRB().attr(name));
}

// One solve; "infeasible or unbounded" is settled by solving again without dual reductions, the
// engine's way to a definite answer.
nb::object solve(nb::handle model) {
    call0(model, ZARN_STR("optimize"));
    nb::object st = getattr_fast(model, ZARN_STR("Status"));
    if (!status_is(st, "INF_OR_UNBD")) return st;
    nb::str dual("DualReductions");
    nb::object before = param_value(model, dual);
    set_param(model, dual, nb::int_(0));
    try {
        call0(model, ZARN_STR("optimize"));
    } catch (...) {
        set_param(model, dual, before);
        throw;
    }
    set_param(model, dual, before);
    return getattr_fast(model, ZARN_STR("Status"));
}

nb::object gs_optimize(nb::handle self, nb::handle obj_type) {
    nb::object model = model_of(self);
    require_open(model);
    nb::object params = params_of(self);
    sync_output(self, model);
    apply_setting(self, model, "TimeLimit", getattr_fast(params, ZARN_STR("TimeLimit")));
    apply_setting(self, model, "MIPGap", getattr_fast(params, ZARN_STR("MIPGap")));
    bool maximize = obj_type.ptr() == objtype::MAXIMIZE().ptr() || eq(obj_type, objtype::MAXIMIZE());
    setattr_fast(model, ZARN_STR("ModelSense"), grb(maximize ? ZARN_STR("MAXIMIZE") : ZARN_STR("MINIMIZE")));
    nb::object st = solve(model);

    const std::pair<const char *, const char *> table[] = {{"OPTIMAL", "OPTIMAL"},   {"INFEASIBLE", "INFEASIBLE"},
                                                           {"UNBOUNDED", "UNBOUNDED"}, {"INF_OR_UNBD", "UNBOUNDED"},
                                                           {"CUTOFF", "CUTOFF"},       {"LOADED", "LOADED"}};
    for (auto &[engine, ours] : table)
        if (status_is(st, engine)) return nb::borrow(status(ours));
    for (const char *stop : kStops) {
        if (!status_is(st, stop)) continue;
        bool found = as_double(getattr_fast(model, ZARN_STR("SolCount"))) > 0;
        return nb::borrow(status(found ? "FEASIBLE" : "NO_SOLUTION_FOUND"));
    }
    return nb::borrow(status("ERROR"));
}

// The objective value of the last solve. With several objectives (setObjectiveN), the engine's
// own ObjVal is that of objective 0 alone, even when no objective was given that index; what the
// solve optimised first is the weighted sum of the objectives of the highest priority, which is
// given instead. Objectives never set (left empty between the indices given) take no part.
nb::object gs_obj_val(nb::handle self) {
    nb::object model = model_of(self);
    auto attr = [&](PyObject *n) { return getattr_fast(model, n); };
    long long count = nb::cast<long long>(attr(ZARN_STR("NumObj")));
    if (count <= 1 || as_double(attr(ZARN_STR("SolCount"))) <= 0) return attr(ZARN_STR("ObjVal"));
    nb::str number("ObjNumber");
    nb::object before = param_value(model, number);
    double top = 0, total = 0;
    bool any = false;
    try {
        for (long long i = 0; i < count; ++i) {
            nb::object index = nb::int_(i);
            nb::object expr = call_on(model, ZARN_STR("getObjective"), {index});
            if (as_double(call0(expr, ZARN_STR("size"))) == 0 && as_double(call0(expr, ZARN_STR("getConstant"))) == 0)
                continue;
            set_param(model, number, index);
            double priority = as_double(attr(ZARN_STR("ObjNPriority")));
            double term = as_double(attr(ZARN_STR("ObjNWeight"))) * as_double(attr(ZARN_STR("ObjNVal")));
            if (!any || priority > top) {
                top = priority;
                total = term;
            } else if (priority == top) {
                total += term;
            }
            any = true;
        }
    } catch (...) {
        set_param(model, number, before);
        throw;
    }
    set_param(model, number, before);
    return any ? num(total) : attr(ZARN_STR("ObjVal"));
}

nb::object gs_value(nb::handle self, nb::handle e) {
    if (PyLong_Check(e.ptr()) || PyFloat_Check(e.ptr())) return nb::borrow(e);
    Owner o = owner_of(self);
    if (is_var(e)) {
        check_var(o, e, "the value");
        return getattr_fast(e, ZARN_STR("X"));
    }
    check_expr(o, e, "the expression");
    return call0(e, ZARN_STR("getValue"));
}

// ---------------------------------------------------------------------------------------------
// Model files: the engine picks the format from the path.
//
// LP and MPS files (plain, or compressed as .gz, .bz2, .zip) are written with names their readers
// take: each variable, row, general constraint and objective gets its name made legal (ASCII,
// no blanks or operators, no keyword, see lp_names) and unique in the file, since the engine's own
// writers replace illegal characters without keeping names apart (two columns become one) or drop
// every name. Where a name had to change, a comment line at the top of the file keeps the model's
// own (lp_names' name map), and `read` gives the names back. Numbers read back as the same double:
// the engine's MPS writer prints every digit; its LP writer does not, so a linear model goes to an
// LP file through the package's own writer; a model with more than linear rows (quadratic terms,
// general constraints, SOS, several objectives) through the engine's LP writer, whose numbers carry
// 16 significant digits.

struct FileKind {
    enum { other, lp, mps } format = other;
    std::string compression;  // "", ".gz", ".bz2", ".zip", ".7z"
};

FileKind file_kind(const std::string &path) {
    std::string lower = path;
    for (char &c : lower) c = (char)std::tolower((unsigned char)c);
    auto ends = [&](const std::string &s, std::string_view tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    FileKind k;
    for (const char *z : {".gz", ".bz2", ".zip", ".7z"})
        if (ends(lower, z)) {
            k.compression = z;
            lower.resize(lower.size() - k.compression.size());
        }
    if (ends(lower, ".lp")) k.format = FileKind::lp;
    else if (ends(lower, ".mps")) k.format = FileKind::mps;
    return k;
}

nb::object file_path(nb::handle path) {
    nb::object p = py_attr("os", "fspath")(path);
    if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, "the model file path must be a str, got " + zarn::repr(path));
    check_name(p, "the model file path");
    return p;
}

// The named items of an engine model, kind by kind: the attribute that names them and how the
// engine lists them.
struct NamedKind {
    char tag;
    const char *list, *attr;
};
constexpr NamedKind kNamedKinds[] = {{'v', "getVars", "VarName"},
                                     {'r', "getConstrs", "ConstrName"},
                                     {'q', "getQConstrs", "QCName"},
                                     {'g', "getGenConstrs", "GenConstrName"}};

// The names of one model in a file.
struct FileNames {
    std::vector<nb::object> items;                    // per kind: the engine's list
    std::vector<std::vector<std::string>> given, file;  // per kind: the model's names, the file's
    std::vector<std::string> objectives_given, objectives_file;  // of several objectives
    std::string model_given, model_file;
};

std::vector<std::string> strings_of(nb::handle list) {
    std::vector<std::string> out;
    for (nb::handle s : list) out.push_back(str(s));
    return out;
}

FileNames file_names(nb::handle model) {
    FileNames n;
    // One set for every name of the file; the LP writers' own names (the objective row, the
    // constant of the objective) are kept out.
    lp_names::NameSet taken{model_file::kObjectiveName, lp_names::kConstantColumn};
    auto legal = [&](const std::string &given, char prefix, size_t i) {
        std::string base = lp_names::file_legal(given);
        if (base.empty()) base = prefix + std::to_string(i + 1);
        return taken.unique(base);
    };
    for (const NamedKind &k : kNamedKinds) {
        nb::object items = call0(model, intern(k.list));
        n.items.push_back(items);
        std::vector<std::string> given;
        if (PyObject_Size(items.ptr()) > 0)
            given = strings_of(call_on(model, ZARN_STR("getAttr"), {nb::str(k.attr), items}));
        std::vector<std::string> file;
        for (size_t i = 0; i < given.size(); ++i) file.push_back(legal(given[i], k.tag == 'v' ? 'x' : 'r', i));
        n.given.push_back(std::move(given));
        n.file.push_back(std::move(file));
    }
    long long objectives = nb::cast<long long>(getattr_fast(model, ZARN_STR("NumObj")));
    if (objectives > 1) {
        nb::str number("ObjNumber");
        nb::object before = param_value(model, number);
        for (long long i = 0; i < objectives; ++i) {
            set_param(model, number, nb::int_(i));
            n.objectives_given.push_back(str(getattr_fast(model, ZARN_STR("ObjNName"))));
            n.objectives_file.push_back(legal(n.objectives_given.back(), 'o', (size_t)i));
        }
        set_param(model, number, before);
    }
    n.model_given = str(getattr_fast(model, ZARN_STR("ModelName")));
    n.model_file = lp_names::file_legal(n.model_given);
    return n;
}

// The comment lines that keep the model's own names where the file's differ.
std::string name_lines(const FileNames &n, char comment) {
    std::string out;
    auto line = [&](char kind, const std::string &file, const std::string &given) {
        if (file != given) out += lp_names::name_map_line(comment, kind, file, given);
    };
    for (size_t k = 0; k < std::size(kNamedKinds); ++k)
        for (size_t i = 0; i < n.given[k].size(); ++i) line(kNamedKinds[k].tag, n.file[k][i], n.given[k][i]);
    for (size_t i = 0; i < n.objectives_given.size(); ++i) line('o', n.objectives_file[i], n.objectives_given[i]);
    if (!n.model_file.empty()) line('m', n.model_file, n.model_given);
    return out;
}

// Whether the model holds linear rows and a linear objective only (continuous, integer and
// binary variables).
bool linear_model(nb::handle model) {
    for (const char *count : {"NumQConstrs", "NumGenConstrs", "NumSOS", "NumQNZs", "NumPWLObjVars"})
        if (as_double(getattr_fast(model, intern(count))) != 0) return false;
    if (as_double(getattr_fast(model, ZARN_STR("NumObj"))) > 1) return false;
    nb::object vars = call0(model, ZARN_STR("getVars"));
    if (PyObject_Size(vars.ptr()) == 0) return true;
    for (nb::handle t : call_on(model, ZARN_STR("getAttr"), {nb::str("VType"), vars})) {
        std::string s = str(t);
        if (s != "C" && s != "I" && s != "B") return false;
    }
    return true;
}

double doubles_at(const nb::object &list, size_t i) { return as_double(nb::handle(PyList_GET_ITEM(list.ptr(), (Py_ssize_t)i))); }

// The linear model of the engine, under the file's names.
model_file::LinearModel linear_of(nb::handle model, const FileNames &n) {
    model_file::LinearModel m;
    m.name = n.model_file;
    m.maximize = as_double(getattr_fast(model, ZARN_STR("ModelSense"))) < 0;
    m.offset = as_double(getattr_fast(model, ZARN_STR("ObjCon")));
    auto inf = [](double v) { return v >= g_engine_inf ? INFINITY : v <= -g_engine_inf ? -INFINITY : v; };
    nb::object vars = n.items[0];
    size_t nv = n.given[0].size();
    if (nv > 0) {
        auto attr = [&](const char *a) {
            return nb::object(call_on(model, ZARN_STR("getAttr"), {nb::str(a), vars}));
        };
        nb::object lb = attr("LB"), ub = attr("UB"), obj = attr("Obj"), vt = attr("VType");
        for (size_t i = 0; i < nv; ++i) {
            model_file::Column c;
            c.name = n.file[0][i];
            c.lb = inf(doubles_at(lb, i));
            c.ub = inf(doubles_at(ub, i));
            c.obj = doubles_at(obj, i);
            std::string t = str(nb::handle(PyList_GET_ITEM(vt.ptr(), (Py_ssize_t)i)));
            c.integer = t != "C";
            c.binary = t == "B";
            m.columns.push_back(std::move(c));
        }
    }
    nb::object rows = n.items[1];
    size_t nr = n.given[1].size();
    if (nr > 0) {
        nb::object rhs = call_on(model, ZARN_STR("getAttr"), {nb::str("RHS"), rows});
        nb::object sense = call_on(model, ZARN_STR("getAttr"), {nb::str("Sense"), rows});
        size_t i = 0;
        for (nb::handle c : rows) {
            model_file::Row r;
            r.name = n.file[1][i];
            double b = doubles_at(rhs, i);
            std::string s = str(nb::handle(PyList_GET_ITEM(sense.ptr(), (Py_ssize_t)i)));
            r.lb = s == "<" ? -INFINITY : inf(b);
            r.ub = s == ">" ? INFINITY : inf(b);
            nb::object expr = call_on(model, ZARN_STR("getRow"), {c});
            for_each_term(expr, [&](nb::handle coef, nb::handle v) {
                r.index.push_back(nb::cast<int>(getattr_fast(v, ZARN_STR("index"))));
                r.coef.push_back(as_double(coef));
            });
            m.rows.push_back(std::move(r));
            ++i;
        }
    }
    return m;
}

// Runs `fn` with the file's names on the model's items, then gives the model its names back.
template <typename F>
void under_file_names(nb::handle model, const FileNames &n, F &&fn) {
    auto put = [&](bool file) {
        for (size_t k = 0; k < std::size(kNamedKinds); ++k) {
            const auto &names = file ? n.file[k] : n.given[k];
            if (names.empty()) continue;
            nb::list l;
            for (const std::string &s : names) l.append(nb::str(s.c_str(), s.size()));
            call_on(model, ZARN_STR("setAttr"), {nb::str(kNamedKinds[k].attr), n.items[k], l});
        }
        const auto &objectives = file ? n.objectives_file : n.objectives_given;
        if (!objectives.empty()) {
            nb::str number("ObjNumber");
            nb::object before = param_value(model, number);
            for (size_t i = 0; i < objectives.size(); ++i) {
                set_param(model, number, nb::int_((long long)i));
                setattr_fast(model, ZARN_STR("ObjNName"), nb::str(objectives[i].c_str(), objectives[i].size()));
            }
            set_param(model, number, before);
        }
        const std::string &name = file ? n.model_file : n.model_given;
        setattr_fast(model, ZARN_STR("ModelName"), nb::str(name.c_str(), name.size()));
        update(model);
    };
    put(true);
    try {
        fn();
    } catch (...) {
        put(false);
        throw;
    }
    put(false);
}

// The text of the model as the engine writes it under the file's names.
std::string engine_text(nb::handle model, const FileNames &n, bool lp) {
    nb::object dir = py_attr("tempfile", "mkdtemp")();
    nb::object tmp = py_attr("os.path", "join")(dir, lp ? "model.lp" : "model.mps");
    std::string text;
    try {
        under_file_names(model, n, [&] { call_on(model, ZARN_STR("write"), {tmp}); });
        nb::object f = builtin("open")(tmp, "r", "encoding"_a = "utf-8", "errors"_a = "replace");
        text = str(f.attr("read")());
        f.attr("close")();
    } catch (...) {
        py_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
        throw;
    }
    py_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
    // The sense on a line of its own: CPLEX's MPS reader does not take "OBJSENSE MAX" on one line
    // (it minimises then); every reader takes the section form.
    for (std::string_view sense : {"MAX", "MIN"}) {
        std::string one = "\nOBJSENSE " + std::string(sense) + "\n";
        size_t at = text.find(one);
        if (at != std::string::npos) text.replace(at, one.size(), "\nOBJSENSE\n    " + std::string(sense) + "\n");
    }
    return text;
}

void write_text(nb::handle path, const std::string &text, const FileKind &k) {
    nb::object data = nb::steal(PyBytes_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
    if (!data.is_valid()) throw nb::python_error();
    if (k.compression == ".zip") {
        nb::handle zipfile = import_module("zipfile");
        nb::object archive = zipfile.attr("ZipFile")(path, "w", zipfile.attr("ZIP_DEFLATED"));
        nb::object member = py_attr("os.path", "basename")(path);
        std::string m = str(member);
        m.resize(m.size() - 4);
        try {
            archive.attr("writestr")(nb::str(m.c_str(), m.size()), data);
        } catch (...) {
            archive.attr("close")();
            throw;
        }
        archive.attr("close")();
        return;
    }
    if (k.compression == ".gz") data = py_attr("gzip", "compress")(data);
    else if (k.compression == ".bz2") data = py_attr("bz2", "compress")(data);
    nb::object f = builtin("open")(path, "wb");
    try {
        f.attr("write")(data);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

void gs_write(nb::handle self, nb::handle filename, nb::handle /*obfuscated*/) {
    nb::object path = file_path(filename);
    nb::object model = model_of(self);
    FileKind k = file_kind(str(path));
    if (k.format == FileKind::other || k.compression == ".7z") {
        call_on(model, ZARN_STR("write"), {path});
        return;
    }
    require_open(model);
    update(model);
    FileNames n = file_names(model);
    bool lp = k.format == FileKind::lp;
    std::string text = lp && linear_model(model) ? model_file::write_lp(linear_of(model, n)) : engine_text(model, n, lp);
    write_text(path, name_lines(n, lp ? '\\' : '*') + text, k);
}

// The names a file written by `write` keeps in its comment lines, by kind: file name -> name.
using NameMap = std::map<char, std::map<std::string, std::string>>;

NameMap names_in_file(nb::handle path, const FileKind &k) {
    NameMap names;
    if (k.format == FileKind::other || k.compression == ".7z") return names;
    nb::object data;
    try {
        if (k.compression == ".zip") {
            nb::object archive = py_attr("zipfile", "ZipFile")(path);
            nb::object members = archive.attr("namelist")();
            if (PyObject_Size(members.ptr()) > 0) data = archive.attr("read")(members[nb::int_(0)]);
            archive.attr("close")();
            if (!data.is_valid()) return names;
        } else {
            data = read_file_bytes(path);
            if (k.compression == ".gz") data = py_attr("gzip", "decompress")(data);
            else if (k.compression == ".bz2") data = py_attr("bz2", "decompress")(data);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return names;  // the engine has read it: its names stay as they are
    }
    char *buf = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &size) < 0) throw nb::python_error();
    for (lp_names::NameMapEntry &e : lp_names::parse_name_map(std::string_view(buf, (size_t)size)))
        names[e.kind][e.file_name] = std::move(e.own);
    return names;
}

constexpr size_t kMaxEngineName = 255;

// Gives the items of a model read from a file the names its comment lines keep.
void restore_names(nb::handle model, const NameMap &names) {
    if (names.empty()) return;
    update(model);
    for (const NamedKind &k : kNamedKinds) {
        auto found = names.find(k.tag);
        if (found == names.end()) continue;
        nb::object items = call0(model, intern(k.list));
        if (PyObject_Size(items.ptr()) <= 0) continue;
        nb::object current = call_on(model, ZARN_STR("getAttr"), {nb::str(k.attr), items});
        nb::list renamed;
        bool any = false;
        for (nb::handle c : current) {
            auto to = found->second.find(str(c));
            // The engine holds names of at most 255 bytes: a longer one keeps the file's name.
            if (to != found->second.end() && to->second.size() > kMaxEngineName) to = found->second.end();
            any = any || to != found->second.end();
            renamed.append(to == found->second.end() ? nb::borrow(c) : nb::object(nb::str(to->second.c_str(), to->second.size())));
        }
        if (any) call_on(model, ZARN_STR("setAttr"), {nb::str(k.attr), items, renamed});
    }
    auto objective_names = names.find('o');
    long long objectives = nb::cast<long long>(getattr_fast(model, ZARN_STR("NumObj")));
    if (objective_names != names.end() && objectives > 1) {
        nb::str number("ObjNumber");
        nb::object before = param_value(model, number);
        for (long long i = 0; i < objectives; ++i) {
            set_param(model, number, nb::int_(i));
            auto to = objective_names->second.find(str(getattr_fast(model, ZARN_STR("ObjNName"))));
            if (to != objective_names->second.end() && to->second.size() <= kMaxEngineName)
                setattr_fast(model, ZARN_STR("ObjNName"), nb::str(to->second.c_str(), to->second.size()));
        }
        set_param(model, number, before);
    }
    auto m = names.find('m');
    if (m != names.end() && !m->second.empty() && m->second.begin()->second.size() <= kMaxEngineName)
        setattr_fast(model, ZARN_STR("ModelName"),
                     nb::str(m->second.begin()->second.c_str(), m->second.begin()->second.size()));
    update(model);
}

// An engine environment whose output is off, made once.
nb::handle quiet_env() {
    static PyObject *env = [] {
        nb::object e = call(getattr_fast(gp(), ZARN_STR("Env")), {nb::bool_(true)}, ZARN_KW("empty"));
        call_on(e, ZARN_STR("setParam"), {nb::str("OutputFlag"), nb::int_(0)});
        call0(e, ZARN_STR("start"));
        return e.release().ptr();  // kept for the life of the interpreter
    }();
    return env;
}

// Files of a solve (parameters, start, basis, ...) go into the model; a model file, which the
// engine cannot read into an existing model, replaces the model's content, with the names that a
// file written by `write` keeps.
void gs_read(nb::handle self, nb::handle path_in) {
    nb::object path = file_path(path_in);
    nb::object model = model_of(self);
    require_open(model);
    try {
        call_on(model, ZARN_STR("read"), {path});
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(g_error_type)) throw;
        PyObject *errno_obj = PyObject_GetAttrString(e.value().ptr(), "errno");
        if (!errno_obj) {
            PyErr_Clear();
            throw;
        }
        nb::object code = nb::steal(errno_obj);
        nb::object file_read = nb::int_(10012);
        if (grb_has("Error") && PyObject_HasAttrString(GRB().attr("Error").ptr(), "FILE_READ"))
            file_read = GRB().attr("Error").attr("FILE_READ");
        bool model_file = eq(code, file_read);
        if (!model_file) throw;
    }
    // The engine reports the file it read on the console: only when the model's output is on.
    bool output = truthy(getattr_fast(params_of(self), ZARN_STR("EnableOutput")));
    nb::object read_fn = getattr_fast(gp(), ZARN_STR("read"));
    nb::object loaded = output ? call(read_fn, {path}) : call(read_fn, {path, quiet_env()}, ZARN_KW("env"));
    try {
        restore_names(loaded, names_in_file(path, file_kind(str(path))));
    } catch (...) {
        release(loaded);
        throw;
    }
    replace_engine_model(self, loaded);
}

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::object marked(nb::object fn) { return g_override(fn); }



const char *const kDocAddVar =
    "\n            Add a decision variable to a model.\n"
    "        :param lb: Lower bound for new variable.\n"
    "        :param ub: Upper bound for new variable.\n"
    "        :param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).\n"
    "        :param name: Name for new variable.\n"
    "        :return: variable.\n        ";
const char *const kDocSetObjectiveN =
    "\n\n        :param expr:\n        :param index:\n        :param priority:\n        :param weight:\n"
    "        :param name:\n        :return:\n        ";
const char *const kDocAnd =
    "\n        和 addGenConstrAnd(y, [x1,x2])\n        :param resvar:\n        :param varList:\n        :return:\n        ";
const char *const kDocIndicator =
    "\n        若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系\n\n"
    "        :param binvar: 0-1变量\n        :param binval: bool 常量\n        :param lhs:  左侧变量\n"
    "        :param sense: 等号，大于等于，小于等于\n        :param rhs: 右侧常量\n        :param M: 大M\n"
    "        :return:\n        ";
const char *const kDocConstrOr =
    "\n        约束的满足情况\n\n        :param constr: 所有的约束\n"
    "        :param ok_num: 需要满足的个数，具体则根据cmpType\n"
    "        :param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n        :return:\n        ";
const char *const kDocNoOverlap = "\n        相邻不重复。\n\n        :param interval_vars:\n        :return:\n        ";
const char *const kDocMax =
    "\n        生成最大值约束\n        如：y = max{1,x,z}\n"
    "        m.addGenConstrMax(y, CmpType.EQUAL, [1,x,z], \"max_y\")\n"
    "        :param target_expr: 目标表达式\n        :param cmp_type: 比较类型\n"
    "        :param max_array: 数组，每个元素对应目标表达式的最大值\n        :param name: 名称\n        ";
const char *const kDocMin =
    "\n        生成最小值约束\n        如：y = min{1,x,z}\n"
    "        m.addGenConstrMin(y, CmpType.EQUAL, [1,x,z], \"max_y\")\n"
    "        :param target_expr: 目标表达式\n        :param cmp_type: 比较类型\n"
    "        :param min_array: 数组，每个元素对应目标表达式的最小值\n        :param name: 名称\n        ";

[[noreturn]] void not_implemented() { raise(PyExc_RuntimeError, "not implemented"); }

nb::object make_solver_class() {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object inf = nb::borrow(infinity());
    nb::object C = nb::borrow(vtype::CONTINUOUS());
    using h = nb::handle;

    // Annotations as the module's names give them.
    auto typing = [](const char *n) { return py_attr("typing", n); };
    auto contract = [](const char *n) { return py_attr("zarn.interface_", n); };
    h List = typing("List"), Tuple = typing("Tuple"), Union = typing("Union"), Optional = typing("Optional"),
      Sequence = typing("Sequence"), Any = typing("Any"), Generator = typing("Generator");
    h IVar = contract("IVar"), IConstraint = contract("IConstraint"), ITupledict = contract("ITupledict");
    h Int = builtin("int"), Float = builtin("float"), Str = builtin("str"), Bool = builtin("bool");
    nb::object Real = subscript(Union, nb::make_tuple(Float, Int));
    h VtypeT = constants_attr("Vtype"), CmpTypeT = constants_attr("CmpType"), ObjTypeT = constants_attr("ObjType");
    h StatusT = constants_attr("OptimizationStatus"), SOSTypeT = constants_attr("SOSType");
    nb::object IVars = subscript(List, IVar);

    auto P = [](const char *name, h annotation = h()) { return FastParam{name, nb::object(), nb::borrow(annotation)}; };
    auto D = [](const char *name, h def, h annotation = h()) {
        return FastParam{name, nb::borrow(def), nb::borrow(annotation)};
    };
    auto op = [&](const char *name, std::vector<FastParam> params, auto f, const char *doc = nullptr,
                  h returns = h()) {
        ns[name] = marked(fast_annotated_operation(kModule, "GurobiSolver", name, params, f, doc, returns));
    };
    nb::object empty = nb::str(""), none = nb::none();

    ns["__init__"] = fast_annotated_operation(kModule, "GurobiSolver", "__init__", {D("name", empty)}, &gs_init);
    op("Sum", {P("expr_array")}, [](h, h arr) { return call(py_attr("gurobipy", "quicksum"), {checked_sum_items(arr)}); });
    op("setHint", {P("start", subscript(List, subscript(Tuple, nb::make_tuple(IVar, Real))))}, &gs_set_hint);
    op("setTimeLimit", {P("time_limit_seconds", Int)}, &gs_set_time_limit);
    op("wall_time", {}, [](h self) { return mul(getattr_fast(model_of(self), ZARN_STR("Runtime")), nb::int_(1000)); },
       nullptr, Float);
    op("iterations", {}, [](h) { raise_obj(PyExc_NotImplementedError, nb::tuple()); }, nullptr, Real);
    op("nodes", {}, [](h) { raise_obj(PyExc_NotImplementedError, nb::tuple()); }, nullptr, Real);
    op("addVar", {D("lb", nb::float_(0.0), Real), D("ub", inf, Real), D("vtype", C, VtypeT), D("name", empty, Str)},
       &gs_add_var, kDocAddVar, IVar);
    op("addVars",
       {fast_star("indices"), D("lb", nb::float_(0.0), Real), D("ub", inf, Real), D("vtype", C, VtypeT),
        D("name", empty, Str)},
       &gs_add_vars, nullptr, ITupledict);
    op("getVars", {}, &gs_get_vars, nullptr, IVars);
    op("getConstrs", {}, &gs_get_constrs, nullptr, List);
    op("addConstr", {P("lin_expr"), P("name", Str)}, &gs_add_constr, nullptr, IConstraint);
    op("addConstrs", {P("lin_exprs", subscript(Union, nb::make_tuple(List, Generator, Tuple))), P("name", Str)},
       &gs_add_constrs);
    op("setObjective", {P("expr")}, &gs_set_objective);
    op("setObjectiveN",
       {P("expr"), P("index", Int), D("priority", none), D("weight", nb::int_(1), Float), D("name", empty, Str)},
       &gs_set_objective_n, kDocSetObjectiveN);
    op("addGenConstrAnd", {P("resvar"), P("varList", IVars), P("name", Str)},
       [](h self, h r, h l, h name) { gs_logical(self, r, l, name, ZARN_STR("addGenConstrAnd")); }, kDocAnd);
    op("addGenConstrOr", {P("resvar", IVar), P("varList", IVars), P("name", Str)},
       [](h self, h r, h l, h name) { gs_logical(self, r, l, name, ZARN_STR("addGenConstrOr")); });
    op("addGenConstrXOr", {P("resvar", IVar), P("varList", IVars), P("name", Str)}, [](h self, h r, h l, h name) {
        Owner o = owner_of(self);
        check_expr(o, r, "the result variable");
        if (PyList_Check(l.ptr()) || PyTuple_Check(l.ptr()))
            for (h v : l) check_expr(o, v, "the operands");
        auto body = [&] { call_fn(imodel().attr("addGenConstrXOr"), self, {r, l, name}, ZARN_KW("name")); };
        if (!own_ops(self, {"addConstr"})) return counted_all_or_nothing(o.model, body);
        // The shared body reads the operands' bounds, which a variable added since the engine's last
        // update shows only after one.
        nb::list vars;
        if (is_var(r)) vars.append(r);
        if (PyList_Check(l.ptr()) || PyTuple_Check(l.ptr()))
            for (h v : l)
                if (is_var(v)) vars.append(v);
        if (PyList_GET_SIZE(vars.ptr()) > 0 && (!updated_attr(o.model, ZARN_STR("LB"), vars).is_valid() ||
                                                !updated_attr(o.model, ZARN_STR("UB"), vars).is_valid()))
            update(o.model);
        all_or_nothing(o.model, [&](Added &added) {
            KeepRows keep(added);
            body();
        });
    });
    op("addGenConstrPWL",
       {P("var_x", IVar), P("var_y", IVar), P("x_range", subscript(List, Float)), P("y_range", List), P("cmp_type"),
        P("M"), P("name", Str)},
       &gs_pwl);
    op("addGenConstrIndicator",
       {P("binvar", IVar), P("binval", Bool), P("lhs", IVar), P("sense", CmpTypeT), P("rhs", Float), D("M", none),
        D("name", empty)},
       &gs_gen_indicator, kDocIndicator);
    op("addIndicator", {P("binvar", IVar), P("binval", Bool), P("constr"), P("name", Str)}, &gs_indicator);
    op("addGenConstrAbs", {P("resvar"), P("var_abs", IVar), P("M"), P("name", Str)}, &gs_abs);
    op("addGenConstrMultiply", {P("z", IVar), P("l", subscript(Tuple, nb::make_tuple(IVar, IVar))), P("name", Str)},
       &gs_multiply, "x * y = z");
    op("addRange", {P("expr"), P("min_value", Real), P("max_value", Real), P("name", Str)}, &gs_add_range);
    op("calc_lbub_and_expr", {P("constr")}, &gs_lbub, nullptr, subscript(Tuple, nb::make_tuple(Real, Real, Any)));
    op("addConstrOr",
       {P("constrs", List), D("ok_num", nb::int_(1), Int), D("cmp_type", cmptype::EQUAL(), CmpTypeT), D("M", none),
        D("name", empty)},
       &gs_constr_or, kDocConstrOr);
    op("numVars", {D("vtype", none, subscript(Optional, VtypeT))}, &gs_num_vars, nullptr, Int);
    op("numConstraints", {}, &gs_num_constraints, nullptr, Int);
    op("write", {P("filename", Str), D("obfuscated", nb::bool_(false))}, &gs_write);
    op("read", {P("path", Str)}, &gs_read);
    ns["ObjVal"] = property(marked(fast_annotated_operation(kModule, "GurobiSolver", "ObjVal", {}, &gs_obj_val,
                                                            nullptr, Real)));
    op("optimize", {D("obj_type", objtype::MINIMIZE(), ObjTypeT)}, &gs_optimize, nullptr, StatusT);
    op("clear", {}, &gs_clear);
    op("close", {}, &gs_close);
    op("addNoOverlap", {P("interval_vars"), P("M"), P("name", Str)}, [](h, h, h, h) { not_implemented(); },
       kDocNoOverlap);
    op("newIntervalVar", {P("start"), P("size"), P("end"), P("name", Str)}, [](h, h, h, h, h) { not_implemented(); });
    op("valueExpression", {P("expression")}, &gs_value);
    op("setNumThreads", {P("num_theads", Int)}, &gs_set_threads);
    nb::object M_ann = subscript(Optional, Real);
    op("addGenConstrMax",
       {P("target_expr"), P("cmp_type", CmpTypeT), P("max_array", List), D("name", empty, Str), D("M", none, M_ann)},
       [](h self, h t, h c, h a, h name, h M) { gs_extreme(self, t, c, a, name, M, true); }, kDocMax);
    op("addGenConstrMin",
       {P("target_expr"), P("cmp_type", CmpTypeT), P("min_array", List), D("name", empty, Str), D("M", none, M_ann)},
       [](h self, h t, h c, h a, h name, h M) { gs_extreme(self, t, c, a, name, M, false); }, kDocMin);
    op("addSOS", {P("type", SOSTypeT), P("vars", subscript(Sequence, IVar)), D("wts", none), D("name", none)}, &gs_sos);
    op("getVarType", {P("var", IVar)}, &gs_get_var_type, nullptr, VtypeT);

    for (const char *n : {"addVar", "addVars", "addConstr", "addGenConstrAbs", "Sum"})
        g_own_ops.emplace_back(zarn::intern(n), nb::object(ns[n]).release().ptr());  // kept for the interpreter's life
    nb::handle base = imodel();
    nb::object meta = builtin("type")(base);
    return make_class("GurobiSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
}

nb::object make_checked_rows_class() {
    nb::dict ns;
    ns["__doc__"] = nb::str("rows of a generator expression, each checked before the engine takes it");
    ns["__iter__"] = method("__iter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__next__"] = method("__next__", &checked_rows_next);
    // The engine keys the rows by the generator's frame; gi_code and the rest: the generator's own.
    ns["gi_frame"] = property(method("gi_frame", [](nb::handle self) {
        return getattr_fast(getattr_fast(self, ZARN_STR("_gen")), ZARN_STR("gi_frame"));
    }));
    ns["__getattr__"] = method(
        "__getattr__",
        [](nb::handle self, nb::handle name) -> nb::object {
            nb::object gen = checked(PyObject_GenericGetAttr(self.ptr(), ZARN_STR("_gen")));
            return getattr_fast(gen, name.ptr());
        },
        "name"_a);
    return make_class("_CheckedRows", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
}

}  // namespace

ZARN_MODULE(gurobisolver) {
    g["warnings"] = import_module("warnings");
    g["gp"] = gp();
    for (const char *n : {"Any", "Generator", "List", "Optional", "Sequence", "Tuple", "Union"})
        g[n] = py_attr("typing", n);
    for (const char *n : {"CmpType", "ObjType", "OptimizationStatus", "SOSType", "Vtype"}) g[n] = constants_attr(n);
    for (const char *n : {"IConstraint", "IModel", "ITupledict", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    g_override = py_attr("typing_extensions", "override");
    g["override"] = g_override;
    nb::handle zarn_tupledict = py_attr("zarn.tupledict", "tupledict");
    g["tupledict"] = zarn_tupledict;
    g["INFINITY"] = py_attr("zarn.utilx", "INFINITY");
    g["is_bool_var"] = py_attr("zarn.utilx", "is_bool_var");
    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                         nb::make_tuple(builtin("float"), builtin("int")).ptr()));

    // The package's selection and summation names on gurobipy's tupledict.
    nb::object gp_tupledict = gp().attr("tupledict");
    nb::setattr(gp_tupledict, "quicksum", gp_tupledict.attr("sum"));
    nb::setattr(gp_tupledict, "quickprod", gp_tupledict.attr("prod"));
    nb::setattr(gp_tupledict, "quickselect", gp_tupledict.attr("select"));
    nb::setattr(gp_tupledict, "keyset", zarn_tupledict.attr("_key_set_for_gurobi"));
    nb::setattr(gp_tupledict, "keyPatternSet", zarn_tupledict.attr("keyPatternSet"));

    g["_get_gb_type"] = function("_get_gb_type", &get_gb_type, "vtype"_a.none());
    g["_get_type"] = function("_get_type", &get_type, "gtype"_a.none());

    g_var_type = type_attr("Var");
    g_linexpr_type = type_attr("LinExpr");
    g_quadexpr_type = type_attr("QuadExpr");
    g_tempconstr_type = type_attr("TempConstr");
    g_genexpr_type = type_attr("GenExpr");
    g_nlexpr_type = type_attr("NLExpr");
    g_model_type = type_attr("Model");
    nb::handle params = constants_attr("Params");
    if (PyType_Check(params.ptr())) g_params_type = (PyTypeObject *)params.ptr();
    g_error_type = (PyObject *)type_attr("GurobiError");
    if (!g_error_type) g_error_type = PyExc_Exception;
    g_engine_inf = as_double(GRB().attr("INFINITY"));
    find_engine_naming();

    nb::object rows_cls = make_checked_rows_class();
    g_checked_rows_class = rows_cls.inc_ref();  // kept for the life of the interpreter
    g["GurobiSolver"] = make_solver_class();
}

}  // namespace zarn
