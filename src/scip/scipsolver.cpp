// zarn.scipsolver: ScipSolver, the linear backend over pyscipopt, and _Constr, the handle of one
// of its rows.
//
// Variables reach the user as SCIPVar wrappers, rows as _Constr; expressions are the engine's.
// General constraints are linear rows (big-M constants from the bounds of the variables involved).
//
// Safety rules kept by every operation, because the engine reads freed or foreign memory (or
// aborts) otherwise:
//  - a variable handed to an operation must belong to the backend's current engine model; the
//    backend keeps the addresses of that model's SCIP variables and refuses any other one;
//  - numbers that reach the engine are not NaN; bounds of the package's INFINITY or beyond are
//    the engine's own infinity;
//  - a solved engine model is freed of its solving data before it is changed (SCIP refuses
//    changes to a solved problem), and results are not read from a model changed since;
//  - an engine model is never emptied in place: `clear` and `read` start a fresh one, and every
//    wrapper and row keeps the model it was made from alive.
#include "scip/engine.hpp"
#include "scip/pointer_set.hpp"

#include "common/lp_names.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"

#include <algorithm>

#include <structmember.h>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zarn {

namespace {

using namespace scip;

constexpr const char *kModule = "zarn.scipsolver";
constexpr double kCap = (double)INFINITY_BOUND;

PyObject *model_field() { return ZARN_STR("_ScipSolver__model"); }
nb::handle imodel() {
    static nb::handle h = py_attr("zarn.interface_", "IModel");
    return h;
}

bool is_plain_number(PyObject *o) { return PyLong_Check(o) || PyFloat_Check(o); }

// ---------------------------------------------------------------------------------------------
// What the backend knows about its current engine model.

struct State {
    PyObject *model = nullptr;               // the engine model described (strong reference)
    PointerSet vars;                          // its SCIP variables
    int mode = -1;                            // solve settings: -1 as created, 0 MIP, 1 LP (duals)
    bool maybe_solved = false;                // may hold solving data (to free before a change)
    ~State() { Py_XDECREF(model); }
};

constexpr const char *kStateName = "zarn.scip.State";

nb::object new_state() {
    PyObject *cap = PyCapsule_New(new State(), kStateName, [](PyObject *c) {
        delete static_cast<State *>(PyCapsule_GetPointer(c, kStateName));
    });
    return checked(cap);
}

State *state_of(nb::handle self) {
    nb::object cap = getattr_fast(self, ZARN_STR("_scip_state"));
    void *p = PyCapsule_GetPointer(cap.ptr(), kStateName);
    if (!p) throw nb::python_error();
    return static_cast<State *>(p);
}

void load_vars(State &st, nb::handle model) {
    st.vars.clear();
    nb::object vars = call_on(model, ZARN_STR("getVars"), {});
    for (nb::handle v : vars)
        if (is_engine_var(v.ptr())) st.vars.insert(var_pointer(v.ptr()));
}

void describe(State &st, nb::handle model) {
    Py_XDECREF(st.model);
    st.model = nb::borrow(model).release().ptr();
    st.mode = -1;
    st.maybe_solved = true;  // unknown: asked of the engine at the first change
    load_vars(st, model);
}

struct Engine {
    nb::object model;
    State *st;
};

Engine engine(nb::handle self) {
    nb::object model = getattr_fast(self, model_field());
    State *st = state_of(self);
    if (st->model != model.ptr()) describe(*st, model);
    return {model, st};
}

// Frees the engine model of a finished solve, so that it takes changes again.
void editable(Engine &e) {
    if (!e.st->maybe_solved) return;
    if (stage(e.model) != stage_problem()) call_on(e.model, ZARN_STR("freeTransform"), {});
    e.st->maybe_solved = false;
}

// ---------------------------------------------------------------------------------------------
// Checks of what reaches the engine.

[[noreturn]] void foreign(const char *what, nb::handle var) {
    raise(PyExc_ValueError, std::string(what) + ": variable " + zarn::repr(var) +
                                " is not a variable of this model: it belongs to another model, or to this "
                                "model before clear(), close() or read()");
}

void own_var(Engine &e, nb::handle v, const char *what) {
    std::uintptr_t p = var_pointer(v.ptr());
    if (p && e.st->vars.contains(p)) return;
    if (p) {  // perhaps added through the engine model itself
        load_vars(*e.st, e.model);
        if (e.st->vars.contains(p)) return;
    }
    foreign(what, v);
}

void check_number(nb::handle o, const char *what) {
    if (contracts::is_nan(o)) raise(PyExc_ValueError, std::string(what) + " holds nan, not a number");
}

// The terms of a polynomial engine expression: every coefficient a finite number, every variable
// the engine model's.
void check_terms(Engine &e, PyObject *expr, const char *what) {
    nb::object terms = terms_field()(expr);
    if (!PyDict_Check(terms.ptr())) return;
    const EngineField &vartuple = vartuple_field();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
        double c = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
        if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!std::isfinite(c))
            raise(PyExc_ValueError, std::string(what) + " has the coefficient " + zarn::repr(nb::handle(value)) +
                                        ", not a finite number");
        nb::object vars = nb::steal(vartuple.get(key));
        if (!vars.is_valid()) throw nb::python_error();
        if (!PyTuple_Check(vars.ptr())) continue;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vars.ptr()); ++i) {
            PyObject *v = PyTuple_GET_ITEM(vars.ptr(), i);
            if (is_engine_var(v)) own_var(e, v, what);
        }
    }
}

// Walks a number, variable, wrapper or engine expression (polynomial or general): every variable
// must be the engine model's, every coefficient a finite number. Other objects are left to the
// engine.
void check_operand(Engine &e, nb::handle obj, const char *what) {
    PyObject *p = obj.ptr();
    if (is_plain_number(p)) return check_number(obj, what);
    if (is_engine_var(p)) return own_var(e, obj, what);
    if (is_instance(p, expr_class())) return check_terms(e, p, what);
    if (!is_instance(p, genexpr_class())) {
        if (PyNumber_Check(p)) check_number(obj, what);
        return;
    }
    std::vector<nb::object> todo{nb::borrow(obj)};  // a general expression: its tree
    while (!todo.empty()) {
        nb::object o = std::move(todo.back());
        todo.pop_back();
        p = o.ptr();
        if (is_instance(p, genexpr_class())) {
            nb::object children = getattr_fast(o, ZARN_STR("children"));
            if (PyList_Check(children.ptr()))
                for (nb::handle c : children) todo.push_back(nb::borrow(c));
        } else {
            check_operand(e, o, what);
        }
    }
}

// Each item of a list or tuple (other iterables are read into a list first, which is returned).
nb::object check_items(Engine &e, nb::handle items, const char *what) {
    nb::object seq = (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) ? nb::borrow(items)
                                                                              : nb::object(contracts::to_list(items));
    for (nb::handle v : seq) check_operand(e, v, what);
    return seq;
}

// A side of a row: None (absent), or a number that is not NaN. Returns whether the engine needs
// it restated (a magnitude of INFINITY or more, which must reach the engine as its infinity).
bool check_side(nb::handle side, const char *what) {
    if (side.is_none()) return false;
    double d = as_double(side);
    if (std::isnan(d)) raise(PyExc_ValueError, std::string(what) + " of the row is nan, not a number");
    return std::fabs(d) >= kCap;
}

// The row as the engine is to get it: its terms checked, sides at INFINITY or beyond restated as
// the engine's infinity (in a new row; the caller's object is left as it is).
nb::object prepare_row(Engine &e, nb::handle cons) {
    nb::object expr = expr_field()(cons);
    check_operand(e, expr, "the row");
    nb::object lhs = lhs_field()(cons), rhs = rhs_field()(cons);
    bool restate = check_side(lhs, "the lower side");
    restate = check_side(rhs, "the upper side") || restate;
    if (!restate) return nb::borrow(cons);
    double inf = engine_infinity(e.model);
    auto side = [&](nb::handle s) -> nb::object {
        if (s.is_none()) return nb::none();
        return nb::float_(engine_bound(as_double(s), inf));
    };
    return exprcons_class()(expr, side(lhs), side(rhs));
}

bool is_row(nb::handle o) { return is_instance(o.ptr(), exprcons_class()); }

// ---------------------------------------------------------------------------------------------
// Engine models.

// A fresh engine model: its log goes through Python's sys.stdout, at the level Params asks for.
nb::object new_engine_model(nb::handle self, nb::handle name) {
    check_name(name, "the model name");
    nb::object m = model_class()(name);
    call_on(m, ZARN_STR("redirectOutput"), {});
    bool output = truthy(getattr_fast(getattr_fast(self, ZARN_STR("_params")), ZARN_STR("EnableOutput")));
    call_on(m, ZARN_STR("setParam"), {nb::str("display/verblevel"), nb::int_(output ? 4 : 0)});
    return m;
}

void reset_bookkeeping(nb::handle self) {
    setattr_fast(self, ZARN_STR("_objective_n_list"), nb::list());
    setattr_fast(self, ZARN_STR("_num_inter_vars"), nb::int_(0));
    setattr_fast(self, ZARN_STR("_num_binary_vars"), nb::int_(0));
    setattr_fast(self, ZARN_STR("_num_coutinuous_vars"), nb::int_(0));
}

// The backend continues on `model`, a fresh engine model.
void adopt(nb::handle self, nb::handle model) {
    setattr_fast(self, model_field(), model);
    State *st = state_of(self);
    describe(*st, model);
    st->maybe_solved = false;
}

void scip_init(nb::handle self, nb::handle solver_id, nb::handle name) {
    call_fn(imodel().attr("__init__"), self, {solver_id, name});
    setattr_fast(self, ZARN_STR("_name"), name);
    setattr_fast(self, ZARN_STR("_scip_state"), new_state());
    nb::object model = new_engine_model(self, name);
    adopt(self, model);
    reset_bookkeeping(self);
}

void scip_clear(nb::handle self) {
    nb::object model = new_engine_model(self, getattr_fast(self, ZARN_STR("_name")));
    adopt(self, model);
    reset_bookkeeping(self);
}

// Sets an engine parameter; a value the engine refuses is reported under the parameter's name.
void set_param(nb::handle model, const char *param, nb::handle value) {
    try {
        call_on(model, ZARN_STR("setParam"), {nb::str(param), value});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object caught = nb::borrow(e.value());
        std::string text = "SCIP refuses " + zarn::repr(value) + " for its parameter " + param;
        raise_chained(PyExc_ValueError, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, true);
    }
}

// ---------------------------------------------------------------------------------------------
// Variables, rows, objectives.

// How variables of one addVar or addVars call reach the engine: the engine's type letter, the
// counter to raise, the bounds as the engine takes them.
struct VarSpec {
    nb::object letter, lo, hi;
    PyObject *counter;
};

VarSpec var_spec(Engine &e, nb::handle lb, nb::handle ub, nb::handle vt) {
    VarSpec spec;
    nb::handle C = vtype::CONTINUOUS(), I = vtype::INTEGER(), B = vtype::BINARY();
    if (vt.ptr() == C.ptr() || (vt.ptr() != I.ptr() && vt.ptr() != B.ptr() && eq(vt, C))) {
        spec.letter = nb::str("C");
        spec.counter = ZARN_STR("_num_coutinuous_vars");
    } else if (vt.ptr() == I.ptr() || (vt.ptr() != B.ptr() && eq(vt, I))) {
        spec.letter = nb::str("I");
        spec.counter = ZARN_STR("_num_inter_vars");
    } else if (vt.ptr() == B.ptr() || eq(vt, B)) {
        spec.letter = nb::str("B");
        spec.counter = ZARN_STR("_num_binary_vars");
    } else {
        raise(PyExc_ValueError, "vtype must be Vtype.CONTINUOUS, Vtype.INTEGER or Vtype.BINARY, got " + zarn::repr(vt));
    }
    // None stays the engine's infinity; INFINITY or beyond becomes it.
    auto bound = [&](nb::handle b, const char *what) -> nb::object {
        if (b.is_none()) return nb::none();
        double d = as_double(b);
        if (std::isnan(d)) raise(PyExc_ValueError, std::string("the ") + what + " bound of a variable is nan, not a number");
        if (std::fabs(d) < kCap) return nb::borrow(b);
        return nb::float_(engine_bound(d, engine_infinity(e.model)));
    };
    spec.lo = bound(lb, "lower");
    spec.hi = bound(ub, "upper");
    return spec;
}

// One engine variable, wrapped; the caller raises the counter.
nb::object new_var(Engine &e, const VarSpec &spec, nb::handle name) {
    check_name(name, "the variable name");
    editable(e);
    nb::object var = call_on(e.model, ZARN_STR("addVar"), {name, spec.lo, spec.hi, spec.letter}, ZARN_KW("lb", "ub", "vtype"));
    e.st->vars.insert(var_pointer(var.ptr()));
    return wrap(var, e.model);
}

void raise_counter(nb::handle self, PyObject *counter, long long by) {
    if (by == 0) return;
    nb::object count = getattr_fast(self, counter);
    setattr_fast(self, counter, checked(PyNumber_Add(count.ptr(), nb::int_(by).ptr())));
}

nb::object scip_add_var(nb::handle self, nb::handle lb, nb::handle ub, nb::handle vt, nb::handle name) {
    Engine e = engine(self);
    VarSpec spec = var_spec(e, lb, ub, vt);
    nb::object var = new_var(e, spec, name);
    raise_counter(self, spec.counter, 1);
    return var;
}

nb::handle g_add_var;  // ScipSolver.addVar, to tell whether a subclass replaced it

// The shared body makes the family; while addVar is this class's own, the variables are made here
// directly (the same steps as addVar, without a Python call per key).
nb::object scip_add_vars(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub, nb::handle vt,
                         nb::handle name) {
    nb::object own = checked(PyObject_GetAttr((PyObject *)Py_TYPE(self.ptr()), ZARN_STR("addVar")));
    if (own.ptr() != g_add_var.ptr()) return contracts::body_add_vars(self, indices, lb, ub, vt, name);
    Engine e = engine(self);
    std::optional<VarSpec> spec;
    long long made = 0;
    contracts::VarMaker make = [&](nb::handle var_name) {
        if (!spec) spec = var_spec(e, lb, ub, vt);
        nb::object var = new_var(e, *spec, var_name);
        ++made;
        return var;
    };
    nb::object family;
    GcPause pause;  // a family of wrappers, their engine variables and keys: one collection after it
    try {
        family = contracts::body_add_vars_made(self, indices, lb, ub, vt, name, make);
    } catch (...) {
        if (spec) raise_counter(self, spec->counter, made);
        throw;
    }
    if (spec) raise_counter(self, spec->counter, made);
    return family;
}

nb::object scip_get_vars(nb::handle self) {
    Engine e = engine(self);
    nb::object vars = call_on(e.model, ZARN_STR("getVars"), {});
    nb::list out;
    GcPause pause;
    for (nb::handle v : vars) {
        e.st->vars.insert(var_pointer(v.ptr()));
        out.append(wrap(v, e.model));
    }
    return out;
}

nb::handle constr_class();

nb::object make_constr(nb::handle model, nb::handle ct);

nb::object scip_add_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    check_name(name, "the row name");
    Engine e = engine(self);
    if (!is_row(lin_expr)) {  // the engine says what it makes of anything else
        nb::object ct = call_on(e.model, ZARN_STR("addCons"), {lin_expr, name}, ZARN_KW("name"));
        return make_constr(e.model, ct);
    }
    nb::object row = prepare_row(e, lin_expr);
    editable(e);
    nb::object ct = call_on(e.model, ZARN_STR("addCons"), {row, name}, ZARN_KW("name"));
    return make_constr(e.model, ct);
}

void scip_add_constrs(nb::handle self, nb::handle lin_exprs, nb::handle name) {
    check_name(name, "the row name");
    Engine e = engine(self);
    nb::list rows = contracts::to_list(lin_exprs);
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle r = PyList_GET_ITEM(rows.ptr(), i);
        if (!is_row(r)) continue;
        nb::object prepared = prepare_row(e, r);
        if (prepared.ptr() != r.ptr()) rows[i] = prepared;
    }
    editable(e);
    call_on(e.model, ZARN_STR("addConss"), {rows, name}, ZARN_KW("name"));
}

void append_objective(nb::handle self, nb::handle term) {
    nb::object terms = getattr_fast(self, ZARN_STR("_objective_n_list"));
    if (PyList_Check(terms.ptr())) {
        if (PyList_Append(terms.ptr(), term.ptr()) < 0) throw nb::python_error();
    } else {
        call_on(terms, ZARN_STR("append"), {term});
    }
}

void scip_set_objective(nb::handle self, nb::handle expr) {
    Engine e = engine(self);
    check_operand(e, expr, "the objective");
    append_objective(self, expr);
}

void scip_set_objective_n(nb::handle self, nb::handle expr, nb::handle, nb::handle, nb::handle weight, nb::handle) {
    Engine e = engine(self);
    check_number(weight, "the weight");
    nb::object term = checked(PyNumber_Multiply(expr.ptr(), weight.ptr()));
    check_operand(e, term, "the objective");
    append_objective(self, term);
}

nb::object scip_get_var_type(nb::handle self, nb::handle var) {
    nb::object v = getattr_fast(var, ZARN_STR("var"));
    if (!is_engine_var(v.ptr())) raise(PyExc_TypeError, "expected a variable of this model, got " + zarn::repr(var));
    Engine e = engine(self);
    own_var(e, v, "getVarType");
    std::string t = str(call_on(v, ZARN_STR("vtype"), {}));
    if (t == "BINARY" || t == "B") return nb::borrow(vtype::BINARY());
    if (t == "INTEGER" || t == "I" || t == "IMPLINT") return nb::borrow(vtype::INTEGER());
    return nb::borrow(vtype::CONTINUOUS());
}

nb::object scip_num_vars(nb::handle self, nb::handle vt) {
    PyObject *c = ZARN_STR("_num_coutinuous_vars"), *i = ZARN_STR("_num_inter_vars"), *b = ZARN_STR("_num_binary_vars");
    if (vt.ptr() == vtype::CONTINUOUS().ptr()) return getattr_fast(self, c);
    if (vt.ptr() == vtype::INTEGER().ptr()) return getattr_fast(self, i);
    if (vt.ptr() == vtype::BINARY().ptr()) return getattr_fast(self, b);
    nb::object total = checked(PyNumber_Add(getattr_fast(self, b).ptr(), getattr_fast(self, c).ptr()));
    return checked(PyNumber_Add(total.ptr(), getattr_fast(self, i).ptr()));
}

// ---------------------------------------------------------------------------------------------
// Big-M and general constraints.

// A big-M covering the expression over its variables' bounds: the largest magnitude it can take,
// capped at the model's INFINITY (which unbounded variables give).
nb::object scip_calc_ava_m(nb::handle self, nb::handle expr) {
    bounds::Cap cap = bounds::model_cap(self);
    bounds::Interval iv = bounds::of(expr);
    return bounds::big_m(std::max(std::fabs(iv.lo), std::fabs(iv.hi)), cap);
}

// An M given by the caller, or None where it is to come from the bounds.
nb::object big_m_arg(nb::handle self, nb::handle M) {
    if (bounds::wants_auto_m(self, M)) return nb::none();
    return contracts::given_big_m(M);
}

nb::object auto_m(nb::handle self, nb::handle M, nb::handle expr) {
    nb::object m = big_m_arg(self, M);
    if (!m.is_none()) return m;
    return call_on(self, ZARN_STR("calc_ava_m"), {expr});
}

void scip_indicator_gen(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs, nb::handle sense,
                        nb::handle rhs, nb::handle M, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, binvar, "the indicator variable");
    check_operand(e, lhs, "the left-hand side");
    check_operand(e, rhs, "the right-hand side");
    nb::object m = auto_m(self, M, checked(PyNumber_Subtract(lhs.ptr(), rhs.ptr())));
    call_fn(imodel().attr("addGenConstrIndicator"), self, {binvar, binval, lhs, sense, rhs, m, name}, ZARN_KW("name"));
}

void scip_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle constr, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, binvar, "the indicator variable");
    if (!is_row(constr))
        raise(PyExc_TypeError, "addIndicator needs a row built with the comparison operators (such as x + y <= 3), got " +
                                   zarn::repr(constr));
    prepare_row(e, constr);
    contracts::enc_indicator(self, binvar, binval, lhs_field()(constr), rhs_field()(constr), expr_field()(constr), name);
}

void scip_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, resvar, "the result");
    check_operand(e, var_abs, "the argument");
    contracts::enc_abs(self, resvar, var_abs, big_m_arg(self, M), name);
}

void scip_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, z, "the product");
    if (PyList_Check(l.ptr()) || PyTuple_Check(l.ptr())) check_items(e, l, "a factor");
    contracts::enc_multiply(self, z, l, name);
}

// And, Or, XOr: the operands read once, checked, then the shared body.
void scip_logical(nb::handle self, const char *op, nb::handle resvar, nb::handle var_list, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, resvar, "the result");
    nb::object ops = check_items(e, var_list, "an operand");
    call_fn(imodel().attr(op), self, {resvar, ops, name});
}

void scip_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
              nb::handle cmp_type, nb::handle M, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, var_x, "var_x");
    check_operand(e, var_y, "var_y");
    for (nb::handle r : {x_range, y_range})
        if (PyList_Check(r.ptr()) || PyTuple_Check(r.ptr())) check_items(e, r, "a breakpoint");
    call_fn(imodel().attr("addGenConstrPWL"), self, {var_x, var_y, x_range, y_range, big_m_arg(self, M), cmp_type, name},
            ZARN_KW("M", "cmp_type", "name"));
}

void scip_extreme(nb::handle self, const char *op, nb::handle target, nb::handle cmp_type, nb::handle array,
                  nb::handle name, nb::handle M) {
    Engine e = engine(self);
    check_operand(e, target, "the target");
    nb::object items = check_items(e, array, "an element");
    call_fn(imodel().attr(op), self, {target, cmp_type, items, name, big_m_arg(self, M)});
}

void scip_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name) {
    Engine e = engine(self);
    nb::object items = check_items(e, vars, "a member");
    call_fn(imodel().attr("addSOS"), self, {type, items, wts, name}, ZARN_KW("name"));
}

nb::object scip_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name) {
    Engine e = engine(self);
    check_operand(e, start, "the start");
    check_operand(e, size, "the size");
    check_operand(e, end, "the end");
    return contracts::enc_interval(self, start, size, end, name);
}

void scip_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M, nb::handle name) {
    Engine e = engine(self);
    nb::list items = contracts::to_list(interval_vars);
    for (nb::handle iv : items) {
        check_operand(e, getattr_fast(iv, ZARN_STR("start")), "the start of an interval");
        check_operand(e, getattr_fast(iv, ZARN_STR("end")), "the end of an interval");
    }
    contracts::enc_no_overlap(self, items, big_m_arg(self, M), name);
}

// This backend does not split rows into their sides, so a disjunction of rows is refused before
// anything is added; only the count row of an empty list is left.
void scip_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle,
                    nb::handle name) {
    Py_ssize_t n = PyObject_Size(constrs.ptr());
    if (n < 0) throw nb::python_error();
    if (n > 0) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
    }
    int op;
    if (eq(cmp_type, cmptype::EQUAL())) op = Py_EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
    else raise(PyExc_Exception, "error value of cmpType");
    nb::object total = call_on(self, ZARN_STR("Sum"), {nb::list()});
    nb::object row = checked(PyObject_RichCompare(total.ptr(), ok_num.ptr(), op));
    call_on(self, ZARN_STR("addConstr"), {row, name}, ZARN_KW("name"));
}

// ---------------------------------------------------------------------------------------------
// Parameters and solving.

void scip_set_time_limit(nb::handle self, nb::handle seconds) {
    double t = require_non_negative(seconds, "the time limit");
    nb::object model = getattr_fast(self, model_field());
    double most = engine_infinity(model);  // no limit
    set_param(model, "limits/time", t >= most ? nb::object(nb::float_(most)) : nb::borrow(seconds));
}

void scip_set_num_threads(nb::handle self, nb::handle n) {
    if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
        raise(PyExc_TypeError, "the number of threads must be an int, got " + zarn::repr(n));
    require_non_negative(n, "the number of threads");
    set_param(getattr_fast(self, model_field()), "parallel/maxnthreads", n);
}

// Params by presence: a field left at None leaves the engine's setting, any other value (0
// included) is applied; the log level is written on every solve.
void scip_set_params(nb::handle self) {
    nb::object params = getattr_fast(self, ZARN_STR("_params"));
    nb::object tl = getattr_fast(params, ZARN_STR("TimeLimit"));
    if (!tl.is_none()) call_on(self, ZARN_STR("setTimeLimit"), {tl});
    nb::object model = getattr_fast(self, model_field());
    bool output = truthy(getattr_fast(params, ZARN_STR("EnableOutput")));
    set_param(model, "display/verblevel", nb::int_(output ? 4 : 0));
    nb::object gap = getattr_fast(params, ZARN_STR("MIPGap"));
    if (!gap.is_none()) {
        require_non_negative(gap, "Params.MIPGap");
        set_param(model, "limits/gap", gap);
    }
    nb::object prec = getattr_fast(params, ZARN_STR("Precision"));
    if (!prec.is_none()) {
        require_non_negative(prec, "Params.Precision");
        set_param(model, "numerics/feastol", prec);
        set_param(model, "numerics/dualfeastol", prec);
    }
}

nb::handle param_setting(const char *which) { return py_attr("pyscipopt", "SCIP_PARAMSETTING").attr(which); }

// A linear program is solved without presolving, propagation and heuristics, the settings under
// which SCIP's duals of the rows are those of the problem as stated; other models with SCIP's
// defaults.
void apply_mode(Engine &e) {
    nb::object nbin = call_on(e.model, ZARN_STR("getNBinVars"), {});
    nb::object nint = call_on(e.model, ZARN_STR("getNIntVars"), {});
    int lp = PyLong_AsLong(nbin.ptr()) + PyLong_AsLong(nint.ptr()) == 0 ? 1 : 0;
    if (e.st->mode == lp || (e.st->mode == -1 && lp == 0)) {
        e.st->mode = lp;
        return;
    }
    nb::object m = e.model;
    // Solutions moved back to the original problem after a solve leave the next solve of the
    // changed problem without duals: not kept while duals are wanted.
    if (lp) {
        call_on(m, ZARN_STR("setPresolve"), {param_setting("OFF")});
        call_on(m, ZARN_STR("setHeuristics"), {param_setting("OFF")});
        call_on(m, ZARN_STR("disablePropagation"), {});
        call_on(m, ZARN_STR("setParam"), {nb::str("misc/transsolsorig"), nb::bool_(false)});
    } else {
        call_on(m, ZARN_STR("setPresolve"), {param_setting("DEFAULT")});
        call_on(m, ZARN_STR("setHeuristics"), {param_setting("DEFAULT")});
        for (const char *p : {"propagating/maxrounds", "propagating/maxroundsroot", "misc/transsolsorig"})
            call_on(m, ZARN_STR("resetParam"), {nb::str(p)});
    }
    e.st->mode = lp;
}

// SCIP's "infeasible or unbounded": a copy of the problem with no objective tells which.
nb::object infeasible_or_unbounded(Engine &e) {
    nb::object copy = call(model_class(), {e.model, nb::bool_(true)}, ZARN_KW("sourceModel", "origcopy"));
    call_on(copy, ZARN_STR("hideOutput"), {});
    call_on(copy, ZARN_STR("setObjective"), {nb::float_(0.0)});
    call_on(copy, ZARN_STR("optimize"), {});
    std::string s = str(call_on(copy, ZARN_STR("getStatus"), {}));
    return nb::borrow(status(s == "infeasible" ? "INFEASIBLE" : "UNBOUNDED"));
}

nb::object scip_optimize(nb::handle self, nb::handle obj_type) {
    call_on(self, ZARN_STR("_set_params"), {});
    bool minimize = obj_type.ptr() == objtype::MINIMIZE().ptr() || eq(obj_type, objtype::MINIMIZE());
    nb::str sense(minimize ? "minimize" : "maximize");
    Engine e = engine(self);
    nb::object terms = getattr_fast(self, ZARN_STR("_objective_n_list"));
    if (truthy(terms)) {
        nb::object objective = call_on(self, ZARN_STR("sum"), {terms});
        check_operand(e, objective, "the objective");
        editable(e);
        try {
            call_on(e.model, ZARN_STR("setObjective"), {objective, sense});
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_Exception)) throw;
            // An objective the engine does not take as linear: its epigraph, after the previous
            // objective (an earlier epigraph variable included) is cleared.
            nb::object again = call_on(self, ZARN_STR("sum"), {terms});
            call_on(e.model, ZARN_STR("setObjective"), {nb::float_(0.0), sense});
            call(py_attr("pyscipopt.recipes.nonlinear", "set_nonlinear_objective"), {e.model, again, sense});
        }
    } else {
        // Nothing set: the engine's objective stays (none, or the one a model file gave).
        editable(e);
        call_on(e.model, minimize ? ZARN_STR("setMinimize") : ZARN_STR("setMaximize"), {});
    }
    apply_mode(e);
    call_on(e.model, ZARN_STR("optimize"), {});
    e.st->maybe_solved = true;

    std::string s = str(call_on(e.model, ZARN_STR("getStatus"), {}));
    if (s == "optimal") return nb::borrow(status("OPTIMAL"));
    if (s == "infeasible") return nb::borrow(status("INFEASIBLE"));
    if (s == "unbounded") return nb::borrow(status("UNBOUNDED"));
    if (s == "inforunbd") return infeasible_or_unbounded(e);
    nb::object n = call_on(e.model, ZARN_STR("getNSols"), {});
    return nb::borrow(status(PyLong_AsLong(n.ptr()) > 0 ? "FEASIBLE" : "ERROR"));
}

void scip_set_hint(nb::handle self, nb::handle start) {
    Engine e = engine(self);
    std::vector<std::pair<nb::object, nb::object>> pairs;
    nb::object it = checked(PyObject_GetIter(start.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        auto [v, x] = unpack_pair(item);
        nb::object var = getattr_fast(v, ZARN_STR("var"));
        if (!is_engine_var(var.ptr())) raise(PyExc_TypeError, "a hint names a variable of this model, got " + zarn::repr(v));
        own_var(e, var, "the hint");
        require_finite(x, "the hint value of " + zarn::repr(v));
        pairs.emplace_back(var, x);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    editable(e);
    nb::object sol = call_on(e.model, ZARN_STR("createSol"), {});
    for (auto &[var, x] : pairs) call_on(e.model, ZARN_STR("setSolVal"), {sol, var, x});
    if (truthy(call_on(e.model, ZARN_STR("checkSol"), {sol, nb::bool_(false)}, ZARN_KW("printreason")))) {
        print_text("✅ 初始解可行！");
        call_on(e.model, ZARN_STR("addSol"), {sol});
    } else {
        print_text("❌ 初始解不可行，不会被使用");
        call_on(e.model, ZARN_STR("freeSol"), {sol});
    }
}

nb::object scip_value(nb::handle self, nb::handle expression) {
    Engine e = engine(self);
    nb::object target;
    if (is_wrapper(expression.ptr())) {
        target = getattr_fast(expression, ZARN_STR("var"));
        own_var(e, target, "valueExpression");
    } else if (is_plain_number(expression.ptr())) {
        return nb::borrow(expression);
    } else {
        check_operand(e, expression, "valueExpression");
        target = nb::borrow(expression);
    }
    require_current_solution(e.model);
    return call_on(e.model, ZARN_STR("getVal"), {target});
}

nb::object scip_obj_val(nb::handle self) {
    nb::object model = getattr_fast(self, model_field());
    require_current_solution(model);
    return call_on(model, ZARN_STR("getObjVal"), {});
}

// Counts of the last solve; a model that is not being or has not been solved has none (SCIP
// would print an error and answer 0).
nb::object solve_count(nb::handle self, PyObject *engine_fn) {
    nb::object model = getattr_fast(self, model_field());
    if (stage(model) <= stage_problem()) return nb::int_(0);
    return call_on(model, engine_fn, {});
}

// ---------------------------------------------------------------------------------------------
// Model files.

nb::object file_path(nb::handle path) {
    nb::object p = py_attr("os", "fspath")(path);
    if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, "the model file path must be a str, got " + zarn::repr(path));
    check_name(p, "the model file path");
    return p;
}

// LP and MPS readers take names of a narrower alphabet than SCIP keeps, and every reader (SCIP's
// own CIP included) reads a repeated name as one variable or row. Such a file is written with
// SCIP's generic names (x<index>, c<index>), which are then replaced by the model's names made
// legal and unique.
std::vector<std::string> legal_unique_names(nb::handle items) {
    std::vector<std::string> out;
    std::unordered_set<std::string> used;
    for (nb::handle item : items) {
        std::string base = lp_names::legal_name(str(getattr_fast(item, ZARN_STR("name"))));
        if (base.empty()) base = "_";
        std::string name = base;
        for (long long k = 1; !used.insert(name).second; ++k) name = base + "_" + std::to_string(k);
        out.push_back(std::move(name));
    }
    return out;
}

// Whether the names of `items` can be written as they are: unique, and legal where `legal`.
bool writable_names(nb::handle items, bool legal) {
    std::unordered_set<std::string> seen;
    for (nb::handle item : items) {
        std::string name = str(getattr_fast(item, ZARN_STR("name")));
        if ((legal && !lp_names::is_legal(name)) || !seen.insert(std::move(name)).second) return false;
    }
    return true;
}

// Replaces the generic names in the text of an LP or MPS file (comment and NAME lines left alone).
std::string with_names(const std::string &text, const std::vector<std::string> &vars, const std::vector<std::string> &rows) {
    auto name_char = [](char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.'; };
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    size_t i = 0, n = text.size();
    bool line_start = true, skip_line = false;
    while (i < n) {
        char c = text[i];
        if (line_start) {
            skip_line = c == '\\' || c == '*' || text.compare(i, 4, "NAME") == 0 ||
                        text.compare(i, 14, "  Problem name") == 0;
            line_start = false;
        }
        if (c == '\n') {
            out.push_back(c);
            ++i;
            line_start = true;
            continue;
        }
        if (skip_line || !name_char(c)) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && name_char(text[j])) ++j;
        std::string_view token(text.data() + i, j - i);
        const std::vector<std::string> *table = token[0] == 'x' ? &vars : token[0] == 'c' ? &rows : nullptr;
        bool digits = token.size() > 1 && std::all_of(token.begin() + 1, token.end(), [](char d) { return d >= '0' && d <= '9'; });
        size_t index = digits && token.size() < 19 ? std::stoull(std::string(token.substr(1))) : 0;
        if (table && digits && token.size() < 19 && index < table->size())
            out += (*table)[index];
        else
            out.append(token);
        i = j;
    }
    return out;
}

void scip_write(nb::handle self, nb::handle filename, nb::handle) {
    nb::object path = file_path(filename);
    nb::handle exists = py_attr("os.path", "exists");
    bool existed = truthy(exists(path));
    nb::object model = getattr_fast(self, model_field());
    std::string lower = str(path.attr("lower")());
    auto ends_with = [&](std::string_view s) {
        return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    try {
        bool lp = ends_with(".lp") || ends_with(".mps");
        if (lp || ends_with(".cip")) {
            nb::object vars = call_on(model, ZARN_STR("getVars"), {});
            nb::object rows = call_on(model, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
            if (!writable_names(vars, lp) || !writable_names(rows, lp)) {
                std::vector<std::string> var_names = legal_unique_names(vars), row_names = legal_unique_names(rows);
                call_on(model, ZARN_STR("writeProblem"), {path, nb::bool_(true)}, ZARN_KW("genericnames"));
                nb::object f = builtin("open")(path, "r", "encoding"_a = "utf-8");
                std::string text = str(f.attr("read")());
                f.attr("close")();
                std::string named = with_names(text, var_names, row_names);
                nb::object g = builtin("open")(path, "w", "encoding"_a = "utf-8");
                g.attr("write")(nb::str(named.c_str(), named.size()));
                g.attr("close")();
                return;
            }
        }
        call_on(model, ZARN_STR("writeProblem"), {path});
    } catch (nb::python_error &) {
        // SCIP opens the file before it looks for a writer of the suffix: leave no empty file.
        if (!existed && truthy(exists(path)) && as_double(py_attr("os.path", "getsize")(path)) == 0) {
            try {
                py_attr("os", "remove")(path);
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
}

// The problem of the file in a fresh engine model, with the time limit and thread count of the
// current one: objects made before keep the model they belong to.
void scip_read(nb::handle self, nb::handle path) {
    nb::object p = file_path(path);
    nb::object old = getattr_fast(self, model_field());
    nb::object fresh = new_engine_model(self, getattr_fast(self, ZARN_STR("_name")));
    for (const char *param : {"limits/time", "parallel/maxnthreads"})
        call_on(fresh, ZARN_STR("setParam"), {nb::str(param), call_on(old, ZARN_STR("getParam"), {nb::str(param)})});
    call_on(fresh, ZARN_STR("readProblem"), {p});
    adopt(self, fresh);
}

// ---------------------------------------------------------------------------------------------
// Rows.

nb::handle g_constr_class;
nb::handle constr_class() { return g_constr_class; }

nb::object constr_pi(nb::handle self) {
    nb::object m = getattr_fast(self, ZARN_STR("_Constr__model"));
    nb::object ct = getattr_fast(self, ZARN_STR("_Constr__ct"));
    const char *none = "Pi: no dual value, ";
    if (stage(m) != stage_solved())
        raise(PyExc_RuntimeError, std::string(none) + "the row's model has not been solved since it was built or last changed");
    std::string s = str(call_on(m, ZARN_STR("getStatus"), {}));
    if (s != "optimal")
        raise(PyExc_RuntimeError, std::string(none) + "the last solve of the row's model ended '" + s + "', not optimal");
    long ints = PyLong_AsLong(call_on(m, ZARN_STR("getNBinVars"), {}).ptr()) +
                PyLong_AsLong(call_on(m, ZARN_STR("getNIntVars"), {}).ptr());
    long presolve = PyLong_AsLong(call_on(m, ZARN_STR("getParam"), {nb::str("presolving/maxrounds")}).ptr());
    if (ints > 0 || presolve != 0)
        raise(PyExc_RuntimeError, std::string(none) + "SCIP gives the duals of linear programs only, and the row's "
                                                      "model has integer variables");
    std::string kind = str(call_on(ct, ZARN_STR("getConshdlrName"), {}));
    if (kind != "linear") raise(PyExc_RuntimeError, std::string(none) + "the row is not linear (" + kind + ")");
    nb::object pi = call_on(m, ZARN_STR("getDualSolVal"), {ct});
    if (!(std::fabs(as_double(pi)) < 1e98))  // SCIP's mark of a value it does not have
        raise(PyExc_RuntimeError, std::string(none) + "SCIP has none for this row");
    return pi;
}

// The row handle's two fields are slots, filled directly when the backend makes one.
Py_ssize_t g_constr_model = 0, g_constr_ct = 0;

Py_ssize_t slot_offset(nb::handle cls, const char *name) {
    nb::object d = checked(PyObject_GetAttrString(cls.ptr(), name));
    if (Py_TYPE(d.ptr()) != &PyMemberDescr_Type) raise(PyExc_TypeError, std::string("zarn: _Constr.") + name + " is not a slot");
    return ((PyMemberDescrObject *)d.ptr())->d_member->offset;
}

nb::object make_constr(nb::handle model, nb::handle ct) {
    auto *type = (PyTypeObject *)constr_class().ptr();
    nb::object self = checked(type->tp_alloc(type, 0));
    *(PyObject **)((char *)self.ptr() + g_constr_model) = nb::borrow(model).release().ptr();
    *(PyObject **)((char *)self.ptr() + g_constr_ct) = nb::borrow(ct).release().ptr();
    return self;
}

nb::object make_constr_class() {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__slots__"] = nb::make_tuple("_Constr__model", "_Constr__ct");
    ns["__init__"] = method(
        "__init__",
        [](nb::handle self, nb::handle m, nb::handle ct) {
            setattr_fast(self, ZARN_STR("_Constr__model"), m);
            setattr_fast(self, ZARN_STR("_Constr__ct"), ct);
        },
        "m"_a.none(), "ct"_a.none());
    ns["Pi"] = property(method("Pi", &constr_pi));
    nb::object cls = make_class("_Constr", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
    g_constr_model = slot_offset(cls, "_Constr__model");
    g_constr_ct = slot_offset(cls, "_Constr__ct");
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::handle g_override;

// A docstring of several lines, indented like a method body.
std::string doc(std::initializer_list<const char *> lines) {
    std::string text = "\n";
    for (const char *l : lines) text += std::string("        ") + l + "\n";
    text += "        ";
    return text;
}

const std::map<std::string, std::string> &docs() {
    static const std::map<std::string, std::string> d = {
        {"wall_time", doc({"求解所花费的时间 milliseconds", ":return:"})},
        {"iterations", "迭代次数"},
        {"addVar", doc({"Add a decision variable to a model.", ":param lb: Lower bound for new variable.",
                        ":param ub: Upper bound for new variable.",
                        ":param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).",
                        ":param name: Name for new variable.write", ":return: variable."})},
        {"getVars", doc({"Retrieve a list of all variables in the model.", ":return: All variables in the model."})},
        {"setObjective",
         doc({"Set the model objective equal to a linear expression", ":param expr:New objective expression",
              ":param obj_type:Optimization sense (Sense.MINIMIZE for minimization, Sense.MAXIMIZE for maximization)"})},
        {"setObjectiveN",
         doc({"多目标优化，优化最小值", ":param name:", ":param expr: 表达式",
              ":param index: 目标函数对应的序号 (默认 0，1，2，…), 以 index=0 作为目标函数的值, 其余值需要另外设置参数",
              ":param priority:分层序列法多目标决策优先级(整数值), 值越大优先级越高,# 未实现。",
              ":param weight: 线性加权多目标决策权重(在优先级相同时发挥作用)"})},
        {"addGenConstrAnd", doc({"和 addGenConstrAnd(y, [x1,x2])", ":param resvar:", ":param varList:", ":return:"})},
        {"addGenConstrOr", doc({"或", ":param resvar:", ":param varList:", ":return:"})},
        {"addGenConstrXOr", doc({"异或", ":param resvar:", ":param varList:", ":return:"})},
        {"addGenConstrPWL",
         doc({"设置分段约束", ":param var_y: f(x)", ":param var_x:指定变量的目标函数是分段线性",
              ":param x:  定义分段线性变量的点的范围边界(非减序列)", ":param y:定义分段线性变量的范围所对应的目标函数的值",
              ":return:"})},
        {"addGenConstrIndicator",
         doc({"若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系", "", ":param binvar: 0-1变量",
              ":param binval: bool 常量", ":param lhs:  左侧变量", ":param sense: 等号，大于等于，小于等于",
              ":param rhs: 右侧常量", ":param M: 大M", ":return:"})},
        {"addGenConstrMultiply", "x * y = z"},
        {"addRange", doc({"添加范围约束", ":param", "expr:", ":param", "min_value:", ":param", "max_value:", ":param",
                          ":return:"})},
        {"addConstrOr", doc({"约束的满足情况", "", ":param constr: 所有的约束",
                             ":param ok_num: 需要满足的个数，具体则根据cmpType",
                             ":param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL", ":return:"})},
        {"numVars", doc({"当前的变量的个数", ":return:"})},
        {"numConstraints", doc({"当前的约束的个数", ":return:"})},
        {"write", doc({"写入到文件", ":param filename:文件名，支持后缀 .lp .mps .proto", ":param obfuscated:", ":return:"})},
    };
    return d;
}

// An operation of the model contract, with its docstring where it has one.
// An operation of the model contract, with its docstring where it has one: a fast method (one
// vectorcall to the body), or a nanobind method where it has keyword-only parameters.
template <typename Func, typename... Extra>
void def(nb::dict &ns, const char *name, Func f, const Extra &...extra) {
    auto it = docs().find(name);
    if (it != docs().end())
        ns[name] = g_override(fast_operation(kModule, "ScipSolver", name, f, extra..., it->second.c_str()));
    else
        ns[name] = g_override(fast_operation(kModule, "ScipSolver", name, f, extra...));
}

nb::object make_solver_class() {
    nb::dict ns;
    ns["__doc__"] = nb::str("\n    模型\n    ");
    nb::object inf = nb::borrow(infinity());
    nb::object C = nb::borrow(vtype::CONTINUOUS());
    using h = nb::handle;

    ns["__init__"] = method("__init__", &scip_init, "solver_id"_a.none() = "SCIP_ORI", "name"_a.none() = "");
    def(ns, "Sum", [](h, h arr) { return sum_of(arr); }, "expr_array"_a.none());
    def(ns, "setHint", &scip_set_hint, "start"_a.none());
    def(ns, "setTimeLimit", &scip_set_time_limit, "time_limit_seconds"_a.none());
    def(ns, "wall_time", [](h self) {
        return call_on(getattr_fast(self, model_field()), ZARN_STR("getSolvingTime"), {});
    });
    def(ns, "iterations", [](h self) { return solve_count(self, ZARN_STR("getNLPIterations")); });
    def(ns, "nodes", [](h self) { return solve_count(self, ZARN_STR("getNTotalNodes")); });
    def(ns, "addVar", &scip_add_var, "lb"_a.none() = 0.0, "ub"_a.none() = inf, "vtype"_a.none() = C, "name"_a.none() = "");
    def(ns, "addVars", &scip_add_vars, "indices"_a, nb::kw_only(), "lb"_a.none() = 0.0, "ub"_a.none() = inf, "vtype"_a.none() = C, "name"_a.none() = "");
    def(ns, "getVars", &scip_get_vars);
    def(ns, "getConstrs", [](h self) {
        return call_on(getattr_fast(self, model_field()), ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
    });
    def(ns, "addConstr", &scip_add_constr, "lin_expr"_a.none(), "name"_a.none());
    def(ns, "addConstrs", &scip_add_constrs, "lin_exprs"_a.none(), "name"_a.none());
    def(ns, "setObjective", &scip_set_objective, "expr"_a.none());
    def(ns, "setObjectiveN", &scip_set_objective_n, "expr"_a.none(), "index"_a.none(), "priority"_a.none() = 0,
        "weight"_a.none() = 1, "name"_a.none() = "");
    def(ns, "addGenConstrAnd", [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrAnd", r, l, name); },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrOr", [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrOr", r, l, name); },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrXOr", [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrXOr", r, l, name); },
        "resvar"_a.none(), "varList"_a.none(), "name"_a.none());
    def(ns, "addGenConstrPWL", &scip_pwl, "var_x"_a.none(), "var_y"_a.none(), "x_range"_a.none(), "y_range"_a.none(),
        "cmp_type"_a.none(), "M"_a.none(), "name"_a.none());
    ns["calc_ava_m"] = method("calc_ava_m", &scip_calc_ava_m, "expr"_a.none());
    def(ns, "addGenConstrIndicator", &scip_indicator_gen, "binvar"_a.none(), "binval"_a.none(), "lhs"_a.none(),
        "sense"_a.none(), "rhs"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "addIndicator", &scip_indicator, "binvar"_a.none(), "binval"_a.none(), "constr"_a.none(), "name"_a.none());
    def(ns, "addGenConstrAbs", &scip_abs, "resvar"_a.none(), "var_abs"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "addGenConstrMultiply", &scip_multiply, "z"_a.none(), "l"_a.none(), "name"_a.none());
    def(ns, "addRange",
        [](h self, h expr, h lo, h hi, h name) { call_fn(imodel().attr("addRange"), self, {expr, lo, hi, name}); },
        "expr"_a.none(), "min_value"_a.none(), "max_value"_a.none(), "name"_a.none());
    def(ns, "calc_lbub_and_expr",
        [](h, h) -> nb::object {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw nb::python_error();
        },
        "constr"_a.none());
    def(ns, "addConstrOr", &scip_constr_or, "constrs"_a.none(), "ok_num"_a.none() = 1,
        "cmp_type"_a.none() = nb::borrow(cmptype::EQUAL()), "M"_a.none() = nb::none(), "name"_a.none() = "");
    def(ns, "numVars", &scip_num_vars, "vtype"_a.none() = nb::none());
    def(ns, "numConstraints", [](h self) {
        return call_on(getattr_fast(self, model_field()), ZARN_STR("getNConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
    });
    def(ns, "write", &scip_write, "filename"_a.none(), "obfuscated"_a.none() = false);
    def(ns, "read", &scip_read, "path"_a.none());
    ns["ObjVal"] = property(g_override(method("ObjVal", &scip_obj_val)));
    ns["_set_params"] = method("_set_params", &scip_set_params);
    def(ns, "optimize", &scip_optimize, "obj_type"_a.none() = nb::borrow(objtype::MINIMIZE()));
    def(ns, "clear", &scip_clear);
    def(ns, "close", [](h self) { call_on(self, ZARN_STR("clear"), {}); });
    def(ns, "valueExpression", &scip_value, "expression"_a.none());
    def(ns, "newIntervalVar", &scip_interval, "start"_a.none(), "size"_a.none(), "end"_a.none(), "name"_a.none());
    def(ns, "addNoOverlap", &scip_no_overlap, "interval_vars"_a.none(), "M"_a.none(), "name"_a.none());
    def(ns, "setNumThreads", &scip_set_num_threads, "num_theads"_a.none());
    def(ns, "addSOS", &scip_sos, "type"_a.none(), "vars"_a.none(), "wts"_a.none() = nb::none(), "name"_a.none() = nb::none());
    def(ns, "getVarType", &scip_get_var_type, "var"_a.none());
    // Checked first, so that a refused call adds nothing; then the shared bodies.
    def(ns, "addGenConstrMax",
        [](h self, h t, h c, h a, h name, h M) { scip_extreme(self, "addGenConstrMax", t, c, a, name, M); },
        "target_expr"_a.none(), "cmp_type"_a.none(), "max_array"_a.none(), "name"_a.none() = "", "M"_a.none() = nb::none());
    def(ns, "addGenConstrMin",
        [](h self, h t, h c, h a, h name, h M) { scip_extreme(self, "addGenConstrMin", t, c, a, name, M); },
        "target_expr"_a.none(), "cmp_type"_a.none(), "min_array"_a.none(), "name"_a.none() = "", "M"_a.none() = nb::none());

    g_add_var = nb::object(ns["addVar"]).release();  // kept for the life of the interpreter
    nb::object meta = builtin("type")(imodel());
    return make_class("ScipSolver", nb::make_tuple(imodel()), ns, nb::str(kModule), meta);
}

}  // namespace

ZARN_MODULE(scipsolver) {
    g["Model"] = py_attr("pyscipopt", "Model");
    g["set_nonlinear_objective"] = py_attr("pyscipopt.recipes.nonlinear", "set_nonlinear_objective");
    for (const char *n : {"Any", "List", "Optional", "Sequence", "Union", "Tuple"}) g[n] = py_attr("typing", n);
    g_override = py_attr("typing_extensions", "override");
    g["override"] = g_override;
    g["SCIPVar"] = py_attr("zarn.variable_scip", "SCIPVar");
    for (const char *n : {"Vtype", "ObjType", "OptimizationStatus", "CmpType", "SOSType"}) g[n] = constants_attr(n);
    for (const char *n : {"IConstraint", "IModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"is_bool_var", "INFINITY"}) g[n] = py_attr("zarn.utilx", n);
    g["IntervalVar"] = py_attr("zarn.variable", "IntervalVar");
    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                         nb::make_tuple(builtin("float"), builtin("int")).ptr()));
    nb::object constr = make_constr_class();
    g_constr_class = constr.inc_ref();  // kept for the life of the interpreter
    g["_Constr"] = constr;
    g["ScipSolver"] = make_solver_class();
}

}  // namespace zarn
