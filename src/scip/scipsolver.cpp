// zarn.scipsolver: ScipSolver, the linear backend over pyscipopt, and _Constr, the handle of one
// of its rows.
//
// Variables reach the user as SCIPVar wrappers, rows as _Constr; expressions are the engine's.
// General constraints are linear rows with big-M constants from the bounds of the variables
// involved, where those bounds give an M that is finite and small enough for the engine's
// tolerances; otherwise they are SCIP's own constraints (indicator, SOS1 and SOS2, nonlinear).
//
// Safety rules kept by every operation, because the engine reads freed or foreign memory (or
// aborts) otherwise:
//  - a variable handed to an operation must belong to the backend's current engine model: every
//    engine variable the backend makes or meets carries the mark of its model (engine.hpp), and
//    each variable of an argument is compared with the current mark before the engine sees it;
//  - numbers that reach the engine are not NaN; bounds and sides the user gives at the package's
//    INFINITY or beyond are the engine's own infinity (never a side that zarn computed);
//  - a solved engine model is freed of its solving data before it is changed (SCIP refuses
//    changes to a solved problem), and results are not read from a model changed since;
//  - an engine model is never emptied in place: `clear` and `read` start a fresh one, and every
//    wrapper and row keeps the model it was made from alive;
//  - an operation that adds several things either adds them all or, when it fails on the way,
//    takes back what it added (Undo).
#include "scip/engine.hpp"

#include "common/lp_names.hpp"
#include "common/pointer_set.hpp"
#include "contracts/bounds.hpp"
#include "ortools_lp/model_file.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"

#include <algorithm>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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
bool is_row(nb::handle o) { return is_instance(o.ptr(), exprcons_class()); }
bool is_expr(PyObject *o) { return is_instance(o, expr_class()); }  // Variables and wrappers too
bool is_genexpr(PyObject *o) { return is_instance(o, genexpr_class()); }

// ---------------------------------------------------------------------------------------------
// What the backend knows about its current engine model.

struct State {
    PyObject *model = nullptr;  // the engine model described (strong reference)
    PyObject *mark = nullptr;   // its ownership mark (strong reference)
    PointerSet vars;            // its SCIP variables, loaded when a variable without a mark comes
    bool vars_loaded = false;
    int mode = -1;              // solve settings: -1 as created (or to be set again), 0 MIP, 1 LP (duals)
    bool maybe_solved = false;  // may hold solving data (to free before a change)
    bool solving = false;       // inside the engine's optimize
    int computed = 0;           // > 0 while an operation adds rows whose sides zarn computed
    std::vector<nb::object> *made = nullptr;  // wrappers made inside a guarded operation (Undo)
    nb::object installed;       // the objective terms last handed to the engine (a tuple), or null
    ~State() {
        Py_XDECREF(model);
        Py_XDECREF(mark);
    }
};

constexpr const char *kStateName = "zarn.scip.State";

nb::object new_state() {
    PyObject *cap = PyCapsule_New(new State(), kStateName, [](PyObject *c) {
        delete static_cast<State *>(PyCapsule_GetPointer(c, kStateName));
    });
    return checked(cap);
}

State *state_of(nb::handle self) {
    nb::object cap = ZARN_FIELD("_scip_state")(self);
    if (!PyCapsule_IsValid(cap.ptr(), kStateName))
        raise(PyExc_TypeError, "ScipSolver._scip_state must be the backend's own state, got " + zarn::repr(cap));
    return static_cast<State *>(PyCapsule_GetPointer(cap.ptr(), kStateName));
}

// The engine model in the backend's field; TypeError for anything else.
nb::object engine_model(nb::handle self) {
    nb::object model = ZARN_FIELD("_ScipSolver__model")(self);
    if (!is_model(model.ptr()))
        raise(PyExc_TypeError, "ScipSolver's engine model (_ScipSolver__model) must be a pyscipopt Model, got " +
                                   zarn::repr(model));
    return model;
}

void load_vars(State &st, nb::handle model) {
    st.vars.clear();
    nb::object vars = call_on(model, ZARN_STR("getVars"), {});
    for (nb::handle v : vars)
        if (is_engine_var(v.ptr())) st.vars.insert(var_pointer(v.ptr()));
    st.vars_loaded = true;
}

void describe(State &st, nb::handle model) {
    Py_XDECREF(st.model);
    st.model = nb::borrow(model).release().ptr();
    Py_XDECREF(st.mark);
    st.mark = model_mark(model).release().ptr();
    st.vars.clear();
    st.vars_loaded = false;
    st.mode = -1;
    st.maybe_solved = true;  // unknown: asked of the engine at the first change
    st.installed = nb::object();
}

struct Engine {
    nb::object model;
    State *st;
};

Engine engine(nb::handle self) {
    nb::object model = engine_model(self);
    State *st = state_of(self);
    if (st->model != model.ptr()) describe(*st, model);
    return {model, st};
}

// The engine for an operation that changes the model (or solves it).
Engine changing(nb::handle self, const char *what) {
    Engine e = engine(self);
    require_not_solving(e.st->solving, what);
    return e;
}

// Frees the engine model of a finished solve, so that it takes changes again.
void editable(Engine &e) {
    if (!e.st->maybe_solved) return;
    if (stage(e.model) != stage_problem()) call_on(e.model, ZARN_STR("freeTransform"), {});
    e.st->maybe_solved = false;
}

// ---------------------------------------------------------------------------------------------
// Ownership.

[[noreturn]] void foreign(nb::handle shown, PyObject *engine_var, const char *what) {
    // A variable whose model was freed has lost its SCIP variable, and with it its name.
    if (engine_var && var_pointer(engine_var) == 0)
        raise_foreign_shown("<a variable of a freed or deleted SCIP model>", "variable", what);
    raise_foreign(shown, what);
}

// A variable without the current mark: the engine's own (made by a model file, or through the
// engine model directly) is found among the model's variables and gets the mark.
void own_slow(Engine &e, PyObject *v, nb::handle shown, const char *what) {
    PyObject *mark = var_mark(v);
    std::uintptr_t p = var_pointer(v);
    if (p != 0 && !is_mark(mark)) {
        if (!e.st->vars_loaded || !e.st->vars.contains(p)) load_vars(*e.st, e.model);
        if (e.st->vars.contains(p)) {
            if (mark == Py_None) set_var_mark(v, nb::handle(e.st->mark));
            return;
        }
    }
    if (p != 0) require_owner(mark, e.st->mark, shown, what);
    foreign(shown, v, what);
}

// `v` is an engine Variable (not a wrapper); `shown` names it in the error.
inline void own_engine(Engine &e, PyObject *v, nb::handle shown, const char *what) {
    if (var_mark(v) == e.st->mark && var_pointer(v) != 0) [[likely]]
        return;
    own_slow(e, v, shown, what);
}

// The engine variable of a variable (a wrapper or an engine Variable) of this model; a null
// object for anything that is not a variable.
nb::object own_var(Engine &e, nb::handle o, const char *what) {
    PyObject *p = o.ptr();
    if (!is_engine_var(p)) return nb::object();
    if (!is_wrapper(p)) {
        own_engine(e, p, o, what);
        return nb::borrow(o);
    }
    nb::object v = checked(wrapper_var(p));
    own_engine(e, v.ptr(), o, what);
    return v;
}

// The same for an argument that must be a variable: TypeError for anything else.
nb::object check_var(Engine &e, nb::handle o, const char *what) {
    nb::object v = own_var(e, o, what);
    if (!v.is_valid())
        raise(PyExc_TypeError, std::string(what) + " must be a variable of this model, got " + zarn::repr(o));
    return v;
}

// ---------------------------------------------------------------------------------------------
// Checks of what reaches the engine.

// A name: a str without NUL (the engine keeps names as C strings).
void check_text(nb::handle name, const char *what) {
    if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, std::string(what) + " must be a str, got " + zarn::repr(name));
    check_name(name, what);
}

// SCIP takes a coefficient of its infinity (1e20) or more for an error in the data.
constexpr double kEngineInfinity = 1e20;

void check_number(nb::handle o, const char *what) {
    if (contracts::is_nan(o)) raise(PyExc_ValueError, std::string(what) + " holds nan, not a number");
}

// The terms of a polynomial engine expression: every coefficient a finite number, every variable
// the engine model's. Returns the expression's degree.
Py_ssize_t check_terms(Engine &e, PyObject *expr, const char *what) {
    nb::object terms = terms_field()(expr);
    if (!PyDict_Check(terms.ptr())) return 0;
    const EngineField &vartuple = vartuple_field();
    PyTypeObject *variable = (PyTypeObject *)variable_class().ptr();
    Py_ssize_t degree = 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
        double c = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
        if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!(std::fabs(c) < kEngineInfinity))
            raise(PyExc_ValueError, std::string(what) + " has the coefficient " + zarn::repr(nb::handle(value)) +
                                        (std::isfinite(c) ? ", beyond what SCIP takes (1e20)" : ", not a finite number"));
        nb::object vars = nb::steal(vartuple.get(key));
        if (!vars.is_valid()) throw nb::python_error();
        if (!PyTuple_Check(vars.ptr())) continue;
        Py_ssize_t n = PyTuple_GET_SIZE(vars.ptr());
        if (n > degree) degree = n;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyTuple_GET_ITEM(vars.ptr(), i);
            if (Py_TYPE(v) == variable) own_engine(e, v, v, what);
            else if (is_engine_var(v)) own_var(e, v, what);
        }
    }
    return degree;
}

// Walks a number, variable, wrapper or engine expression (polynomial or general): every variable
// must be the engine model's, every coefficient a finite number. Other objects are left to the
// engine.
void check_operand(Engine &e, nb::handle obj, const char *what) {
    PyObject *p = obj.ptr();
    if (Py_TYPE(p) == (PyTypeObject *)expr_class().ptr()) {  // the usual row: an engine Expr itself
        check_terms(e, p, what);
        return;
    }
    if (is_plain_number(p)) return check_number(obj, what);
    if (is_engine_var(p)) {
        own_var(e, obj, what);
        return;
    }
    if (is_expr(p)) {
        check_terms(e, p, what);
        return;
    }
    if (!is_genexpr(p)) {
        if (PyNumber_Check(p)) check_number(obj, what);
        return;
    }
    std::vector<nb::object> todo{nb::borrow(obj)};  // a general expression: its tree
    while (!todo.empty()) {
        nb::object o = std::move(todo.back());
        todo.pop_back();
        p = o.ptr();
        if (is_genexpr(p)) {
            nb::object children = getattr_fast(o, ZARN_STR("children"));
            if (PyList_Check(children.ptr()))
                for (nb::handle c : children) todo.push_back(nb::borrow(c));
        } else {
            check_operand(e, o, what);
        }
    }
}

// An operand of a general constraint: a finite number, a variable of this model or a linear
// expression over its variables. TypeError for anything else, before anything is added.
void check_linear(Engine &e, nb::handle obj, const char *what) {
    PyObject *p = obj.ptr();
    if (is_engine_var(p)) {
        own_var(e, obj, what);
        return;
    }
    if (is_expr(p)) {
        if (check_terms(e, p, what) > 1) raise(PyExc_ValueError, std::string(what) + " must be linear, got " + zarn::repr(obj));
        return;
    }
    if (!is_genexpr(p) && !PyBool_Check(p) && PyNumber_Check(p) && !PySequence_Check(p)) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!std::isfinite(d)) raise(PyExc_ValueError, std::string(what) + " is " + zarn::repr(obj) + ", not a finite number");
        return;
    }
    raise(PyExc_TypeError, std::string(what) + " must be a number, a variable of this model or a linear expression "
                                               "over its variables, got " + zarn::repr(obj));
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

// The row as the engine is to get it: its terms checked, and, for a row the user wrote, sides at
// INFINITY or beyond restated as the engine's infinity (in a new row; the caller's object is left
// as it is). A row whose sides zarn computed keeps them as they are.
nb::object prepare_row(Engine &e, nb::handle cons) {
    nb::object expr = expr_field()(cons);
    check_operand(e, expr, "the row");
    nb::object lhs = lhs_field()(cons), rhs = rhs_field()(cons);
    bool restate = check_side(lhs, "the lower side");
    restate = check_side(rhs, "the upper side") || restate;
    if (!restate || e.st->computed > 0) return nb::borrow(cons);
    double inf = engine_infinity(e.model);
    auto side = [&](nb::handle s) -> nb::object {
        if (s.is_none()) return nb::none();
        return nb::float_(engine_bound(as_double(s), inf));
    };
    return exprcons_class()(expr, side(lhs), side(rhs));
}

// ---------------------------------------------------------------------------------------------
// Operations that add several things: all of it, or none of it.

// Rows of general constraints: zarn computed their sides, which are never read as "no bound".
struct Computing {
    State &st;
    explicit Computing(State &s) : st(s) { ++st.computed; }
    ~Computing() { --st.computed; }
};

PyObject *counter_names[3];

// Takes back what a failed operation added: the rows added since it began (newest first, the
// slack variables of SCIP's indicator constraints with them), then the variables it made, and
// the counters of addVar as they were. An operation marks success with commit().
class Undo {
  public:
    Undo(nb::handle self, Engine &e) : self_(self), e_(e) {
        editable(e);
        prev_ = e.st->made;
        e.st->made = &made_;
        // transformed=False: by position on the engine's own class (a keyword costs its argument
        // parsing a lookup), by name on a subclass, which may define the method otherwise.
        n_conss_ = PyLong_AsLong(
            (Py_TYPE(e.model.ptr()) == (PyTypeObject *)model_class().ptr()
                 ? call_on(e.model, ZARN_STR("getNConss"), {nb::bool_(false)})
                 : call_on(e.model, ZARN_STR("getNConss"), {nb::bool_(false)}, ZARN_KW("transformed")))
                .ptr());
        for (int i = 0; i < 3; ++i) counters_[i] = getattr_fast(self, counter_names[i]);
    }
    void commit() {
        done_ = true;
        if (prev_) prev_->insert(prev_->end(), made_.begin(), made_.end());
    }
    ~Undo() {
        e_.st->made = prev_;
        if (!done_) undo();
    }
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;

  private:
    nb::handle self_;
    Engine &e_;
    std::vector<nb::object> made_, *prev_ = nullptr;
    long n_conss_ = 0;
    nb::object counters_[3];
    bool done_ = false;

    void undo() noexcept {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            nb::object m = e_.model;
            nb::object conss = call_on(m, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
            std::vector<nb::object> slacks;
            for (Py_ssize_t i = PyObject_Size(conss.ptr()) - 1; i >= n_conss_; --i) {
                nb::object c = conss[i];
                if (str(call_on(c, ZARN_STR("getConshdlrName"), {})) == "indicator")
                    slacks.push_back(call_on(m, ZARN_STR("getSlackVarIndicator"), {c}));
                call_on(m, ZARN_STR("delCons"), {c});
            }
            for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
                nb::object v = checked(wrapper_var(it->ptr()));
                if (var_pointer(v.ptr()) == 0) continue;
                call_on(m, ZARN_STR("delVar"), {v});
                set_var_mark(v.ptr(), nb::none());
                forget_pointer(it->ptr());
            }
            for (nb::object &s : slacks)
                if (var_pointer(s.ptr()) != 0) call_on(m, ZARN_STR("delVar"), {s});
            for (int i = 0; i < 3; ++i) setattr_fast(self_, counter_names[i], counters_[i]);
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, trace);
    }
};

// ---------------------------------------------------------------------------------------------
// Engine models.

// The backend's Params record; TypeError for anything else in its place.
nb::object params_of(nb::handle self) {
    nb::object p = getattr_fast(self, ZARN_STR("_params"));
    if (!PyObject_TypeCheck(p.ptr(), (PyTypeObject *)constants_attr("Params").ptr()))
        raise(PyExc_TypeError, "ScipSolver._params must be a Params record, got " + zarn::repr(p));
    return p;
}

// A fresh engine model: its log goes through Python's sys.stdout, at the level Params asks for.
nb::object new_engine_model(nb::handle self, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, "the model name must be a str, got " + zarn::repr(name));
    check_name(name, "the model name");
    nb::object m = model_class()(name);
    call_on(m, ZARN_STR("redirectOutput"), {});
    bool output = truthy(getattr_fast(params_of(self), ZARN_STR("EnableOutput")));
    call_on(m, ZARN_STR("setParam"), {nb::str("display/verblevel"), nb::int_(output ? 4 : 0)});
    return m;
}

void reset_bookkeeping(nb::handle self) {
    setattr_fast(self, ZARN_STR("_objective_n_list"), nb::list());
    for (PyObject *c : counter_names) setattr_fast(self, c, nb::int_(0));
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
    require_not_solving(state_of(self)->solving, "clear");
    nb::object model = new_engine_model(self, getattr_fast(self, ZARN_STR("_name")));
    adopt(self, model);
    reset_bookkeeping(self);
}

// Sets an engine parameter; a value the engine refuses is reported under the parameter's name.
void set_param(nb::handle model, const char *param, nb::handle value) {
    try {
        call_on(model, ZARN_STR("setParam"), {nb::str(param), value});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        nb::object caught = nb::borrow(e.value());
        std::string text = "SCIP refuses " + zarn::repr(value) + " for its parameter " + param;
        raise_chained(PyExc_ValueError, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, true);
    }
}

// ---------------------------------------------------------------------------------------------
// Variables, rows, objectives.

// How variables of one addVar or addVars call reach the engine: the engine's type letter, the
// counter to raise, the bounds as the engine takes them.
struct VarRecipe {
    nb::object letter, lo, hi;
    PyObject *counter;
    nb::object add_var;  // the engine model's addVar, looked up once for the call
};

VarRecipe var_recipe(Engine &e, nb::handle lb, nb::handle ub, nb::handle vt) {
    VarRecipe recipe;
    nb::handle C = vtype::CONTINUOUS(), I = vtype::INTEGER(), B = vtype::BINARY();
    if (vt.ptr() == C.ptr() || (vt.ptr() != I.ptr() && vt.ptr() != B.ptr() && eq(vt, C))) {
        recipe.letter = nb::borrow(ZARN_STR("C"));
        recipe.counter = counter_names[2];
    } else if (vt.ptr() == I.ptr() || (vt.ptr() != B.ptr() && eq(vt, I))) {
        recipe.letter = nb::borrow(ZARN_STR("I"));
        recipe.counter = counter_names[0];
    } else if (vt.ptr() == B.ptr() || eq(vt, B)) {
        recipe.letter = nb::borrow(ZARN_STR("B"));
        recipe.counter = counter_names[1];
    } else {
        raise(PyExc_ValueError, "vtype must be Vtype.CONTINUOUS, Vtype.INTEGER or Vtype.BINARY, got " + zarn::repr(vt));
    }
    // None stays the engine's infinity; INFINITY or beyond becomes it (None too: the engine reads
    // None as its own infinity, of the sign of the bound, without our asking it for the value).
    auto bound = [&](nb::handle b, const char *what) -> nb::object {
        if (b.is_none()) return nb::none();
        double d = as_double(b);
        if (std::isnan(d)) raise(PyExc_ValueError, std::string("the ") + what + " bound of a variable is nan, not a number");
        if (std::fabs(d) < kCap) return nb::borrow(b);
        if ((d > 0) == (what[0] == 'l'))
            raise(PyExc_ValueError, std::string("the ") + what + " bound of a variable is " + zarn::repr(b) +
                                        ", which leaves it no value");
        return nb::none();
    };
    recipe.lo = bound(lb, "lower");
    recipe.hi = bound(ub, "upper");
    recipe.add_var = getattr_fast(e.model, ZARN_STR("addVar"));
    return recipe;
}

// One engine variable, marked as the model's and wrapped; the caller raises the counter.
nb::object new_var(Engine &e, const VarRecipe &recipe, nb::handle name) {
    check_text(name, "the variable name");
    editable(e);
    nb::object var = call(recipe.add_var, {name, recipe.lo, recipe.hi, recipe.letter}, ZARN_KW("lb", "ub", "vtype"));
    nb::object w = wrap(var, e.model, nb::handle(e.st->mark));
    if (e.st->made) e.st->made->push_back(w);
    return w;
}

void raise_counter(nb::handle self, PyObject *counter, long long by) {
    if (by == 0) return;
    nb::object count = getattr_fast(self, counter);
    setattr_fast(self, counter, checked(PyNumber_Add(count.ptr(), nb::int_(by).ptr())));
}

nb::object scip_add_var(nb::handle self, nb::handle lb, nb::handle ub, nb::handle vt, nb::handle name) {
    Engine e = changing(self, "addVar");
    VarRecipe recipe = var_recipe(e, lb, ub, vt);
    // The count is worked out first: a counter that cannot be raised stops the call before the engine.
    nb::object count = checked(PyNumber_Add(getattr_fast(self, recipe.counter).ptr(), nb::int_(1).ptr()));
    nb::object var = new_var(e, recipe, name);
    setattr_fast(self, recipe.counter, count);
    return var;
}

nb::handle g_add_var;  // ScipSolver.addVar, to tell whether a subclass replaced it

// The shared body makes the family; while addVar is this class's own, the variables are made here
// directly (the same steps as addVar, without a Python call per key). A family that fails on the
// way (a bad name, an interrupt) is taken back whole.
nb::object scip_add_vars(nb::handle self, nb::handle indices, nb::handle lb, nb::handle ub, nb::handle vt,
                         nb::handle name) {
    Engine e = changing(self, "addVars");
    nb::args idx = nb::borrow<nb::args>(indices);
    Undo undo(self, e);
    nb::object own = checked(PyObject_GetAttr((PyObject *)Py_TYPE(self.ptr()), ZARN_STR("addVar")));
    nb::object family;
    if (own.ptr() != g_add_var.ptr()) {
        family = contracts::body_add_vars(self, idx, lb, ub, vt, name);
        undo.commit();
        return family;
    }
    std::optional<VarRecipe> recipe;
    long long made = 0;
    contracts::VarMaker make = [&](nb::handle var_name) {
        if (!recipe) recipe = var_recipe(e, lb, ub, vt);
        nb::object var = new_var(e, *recipe, var_name);
        ++made;
        return var;
    };
    GcPause pause;  // a family of wrappers, their engine variables and keys: one collection after it
    family = contracts::body_add_vars_made(self, idx, lb, ub, vt, name, make);
    if (recipe) raise_counter(self, recipe->counter, made);
    undo.commit();
    return family;
}

nb::object scip_get_vars(nb::handle self) {
    Engine e = engine(self);
    nb::object vars = call_on(e.model, ZARN_STR("getVars"), {});
    nb::list out;
    GcPause pause;
    for (nb::handle v : vars) out.append(wrap(v, e.model, nb::handle(e.st->mark)));
    return out;
}

nb::object make_constr(nb::handle model, nb::handle ct, nb::handle mark);

[[noreturn]] void not_a_row(nb::handle o, const char *what) {
    std::string text = std::string(what) + " takes a row built with the comparison operators (such as x + y <= 3), got " +
                       zarn::repr(o);
    if (PyBool_Check(o.ptr())) text += ": a comparison without variables, which Python has already decided";
    raise(PyExc_TypeError, text);
}

nb::object scip_add_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    check_text(name, "the row name");
    Engine e = changing(self, "addConstr");
    if (!is_row(lin_expr)) not_a_row(lin_expr, "addConstr");
    nb::object row = prepare_row(e, lin_expr);
    editable(e);
    nb::object ct = call_on(e.model, ZARN_STR("addCons"), {row, name});  // the name is its second parameter
    return make_constr(e.model, ct, nb::handle(e.st->mark));
}

// The names the engine's addConss gives a batch of rows named `name`: "<name>_<i>" as its
// "%s_%s" % (name, i) writes them (the empty name stays empty: the engine then names each row).
class RowNames {
  public:
    explicit RowNames(nb::handle name) : name_(name) {
        PyObject *p = name.ptr();
        fast_ = PyUnicode_CheckExact(p) && PyUnicode_IS_ASCII(p);
        if (fast_) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p);
            prefix_.assign((const char *)PyUnicode_DATA(p), (size_t)n);
            prefix_ += '_';
        }
        empty_ = PyUnicode_Check(p) && PyUnicode_GET_LENGTH(p) == 0;
    }
    nb::object at(Py_ssize_t i) const {
        if (empty_) return nb::borrow(ZARN_STR(""));
        if (!fast_) {
            nb::object args = nb::make_tuple(name_, nb::int_(i));
            return checked(PyUnicode_Format(ZARN_STR("%s_%s"), args.ptr()));
        }
        char digits[24];
        int k = (int)(std::to_chars(digits, digits + sizeof digits, (long long)i).ptr - digits);
        size_t len = prefix_.size() + (size_t)k;
        PyObject *s = PyUnicode_New((Py_ssize_t)len, 127);
        if (!s) throw nb::python_error();
        char *out = (char *)PyUnicode_DATA(s);
        std::memcpy(out, prefix_.data(), prefix_.size());
        std::memcpy(out + prefix_.size(), digits, (size_t)k);
        return nb::steal(s);
    }

  private:
    nb::handle name_;
    std::string prefix_;
    bool fast_ = false, empty_ = false;
};

void scip_add_constrs(nb::handle self, nb::handle lin_exprs, nb::handle name) {
    check_text(name, "the row name");
    Engine e = changing(self, "addConstrs");
    nb::list rows = contracts::to_list(lin_exprs);
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle r = PyList_GET_ITEM(rows.ptr(), i);
        if (!is_row(r)) not_a_row(r, "addConstrs");
        nb::object prepared = prepare_row(e, r);
        if (prepared.ptr() != r.ptr()) rows[i] = prepared;
    }
    Undo undo(self, e);
    // The rows as the engine's addConss adds them (each through addCons, named "<name>_<i>", or by
    // the engine for an empty name), without the per-row lists of options that call builds.
    nb::object add = getattr_fast(e.model, ZARN_STR("addCons"));
    RowNames names(name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object row_name = names.at(i);
        PyObject *args[3] = {nullptr, PyList_GET_ITEM(rows.ptr(), i), row_name.ptr()};  // a slot for the bound self
        nb::object ct = nb::steal(PyObject_Vectorcall(add.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!ct.is_valid()) throw nb::python_error();
    }
    undo.commit();
}

void scip_add_range(nb::handle self, nb::handle expr, nb::handle lo, nb::handle hi, nb::handle name) {
    Engine e = changing(self, "addRange");
    check_operand(e, expr, "the expression");
    for (auto [v, what] : {std::pair{lo, "min_value"}, std::pair{hi, "max_value"}}) {
        PyObject *p = v.ptr();
        if (PyBool_Check(p) || !PyNumber_Check(p) || is_expr(p) || is_genexpr(p))
            raise(PyExc_TypeError, std::string(what) + " must be a number, got " + zarn::repr(v));
    }
    Undo undo(self, e);
    call_fn(imodel().attr("addRange"), self, {expr, lo, hi, name});
    undo.commit();
}

nb::object objective_list(nb::handle self) {
    nb::object terms = getattr_fast(self, ZARN_STR("_objective_n_list"));
    if (!PyList_Check(terms.ptr()))
        raise(PyExc_TypeError, "ScipSolver._objective_n_list must be a list, got " + zarn::repr(terms));
    return terms;
}

void append_objective(nb::handle self, nb::handle term) {
    if (PyList_Append(objective_list(self).ptr(), term.ptr()) < 0) throw nb::python_error();
}

// An objective term: a number, a variable or an expression of this model (anything else would fail
// every later solve and write).
void check_objective(Engine &e, nb::handle expr) {
    PyObject *p = expr.ptr();
    if (!is_engine_var(p) && !is_expr(p) && !is_genexpr(p) && (PyBool_Check(p) || !PyNumber_Check(p) || PySequence_Check(p)))
        raise(PyExc_TypeError, "the objective must be a number, a variable or an expression of this model, got " +
                                   zarn::repr(expr));
    check_operand(e, expr, "the objective");
}

void scip_set_objective(nb::handle self, nb::handle expr) {
    Engine e = changing(self, "setObjective");
    check_objective(e, expr);
    append_objective(self, expr);
}

void scip_set_objective_n(nb::handle self, nb::handle expr, nb::handle, nb::handle, nb::handle weight, nb::handle) {
    Engine e = changing(self, "setObjectiveN");
    check_number(weight, "the weight");
    refuse_other_engine(weight, "pyscipopt", "setObjectiveN: the weight");
    check_objective(e, expr);
    nb::object term = checked(PyNumber_Multiply(expr.ptr(), weight.ptr()));
    check_objective(e, term);
    append_objective(self, term);
}

// The objective terms as the engine has them: the same term objects in the same order.
bool objective_installed(State &st, nb::handle terms) {
    if (!st.installed.is_valid()) return false;
    Py_ssize_t n = PyList_GET_SIZE(terms.ptr());
    if (PyTuple_GET_SIZE(st.installed.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(terms.ptr(), i) != PyTuple_GET_ITEM(st.installed.ptr(), i)) return false;
    return true;
}

// Hands the sum of the objective terms to the engine with the sense given ("minimize" or
// "maximize"). With no terms the engine's objective stays (none, or the one a model file gave).
void install_objective(nb::handle self, Engine &e, nb::handle sense) {
    nb::object terms = objective_list(self);
    bool minimize = str(sense) == "minimize";
    editable(e);
    if (PyList_GET_SIZE(terms.ptr()) == 0) {
        call_on(e.model, minimize ? ZARN_STR("setMinimize") : ZARN_STR("setMaximize"), {});
        e.st->installed = nb::steal(PyTuple_New(0));
        return;
    }
    nb::object objective = call_on(self, ZARN_STR("sum"), {terms});
    check_operand(e, objective, "the objective");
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
    e.st->installed = checked(PyList_AsTuple(terms.ptr()));
}

nb::object scip_get_var_type(nb::handle self, nb::handle var) {
    Engine e = engine(self);
    nb::object v = own_var(e, var, "getVarType");
    if (!v.is_valid()) v = getattr_fast(var, ZARN_STR("var"));
    if (!is_engine_var(v.ptr())) raise(PyExc_TypeError, "expected a variable of this model, got " + zarn::repr(var));
    own_var(e, v, "getVarType");
    std::string t = str(call_on(v, ZARN_STR("vtype"), {}));
    if (t == "BINARY" || t == "B") return nb::borrow(vtype::BINARY());
    if (t == "INTEGER" || t == "I" || t == "IMPLINT") return nb::borrow(vtype::INTEGER());
    return nb::borrow(vtype::CONTINUOUS());
}

nb::object scip_num_vars(nb::handle self, nb::handle vt) {
    PyObject *i = counter_names[0], *b = counter_names[1], *c = counter_names[2];
    if (vt.ptr() == vtype::CONTINUOUS().ptr()) return getattr_fast(self, c);
    if (vt.ptr() == vtype::INTEGER().ptr()) return getattr_fast(self, i);
    if (vt.ptr() == vtype::BINARY().ptr()) return getattr_fast(self, b);
    nb::object total = checked(PyNumber_Add(getattr_fast(self, b).ptr(), getattr_fast(self, c).ptr()));
    return checked(PyNumber_Add(total.ptr(), getattr_fast(self, i).ptr()));
}

// ---------------------------------------------------------------------------------------------
// Big-M and general constraints.
//
// A big-M row is only sound with an M that covers how far its expression can reach over the
// bounds, and only reliable with an M small enough for SCIP's integrality tolerance (a switch at
// 1 - 1e-6 counts as 1 and moves the row by M * 1e-6). So an M derived from bounds is used when it
// is finite and at most kMaxAutoM; otherwise the constraint is one of SCIP's own (indicator, SOS1,
// nonlinear product), which need no M. An M the caller gives is used as given.

bool m_fits(double need) { return !std::isnan(need) && need <= bounds::kMaxAutoM; }

// Whether a shared body refused for want of a usable big-M from the bounds (it has added nothing
// then): SCIP's own constraints take over.
bool no_big_m(nb::python_error &err) {
    if (!err.matches(PyExc_ValueError)) return false;
    std::string text = str(err.value());
    for (const char *mark : {"the big-M derived from the bounds", "needs finite bounds", "needs a finite"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// Runs `body` (a shared body with an automatic M when `automatic`); false when it found no usable
// big-M, so that the caller uses SCIP's own constraints instead.
template <typename Body>
bool with_big_m(bool automatic, Body &&body) {
    try {
        body();
        return true;
    } catch (nb::python_error &err) {
        if (!automatic || !no_big_m(err)) throw;
        return false;
    }
}

// A big-M covering the expression over its variables' bounds: the largest magnitude it can take,
// capped at the model's INFINITY (which unbounded variables give).
nb::object scip_calc_ava_m(nb::handle self, nb::handle expr) {
    bounds::Cap cap = bounds::model_cap(self);
    bounds::Interval iv = bounds::of(expr);
    return bounds::big_m(std::max(std::fabs(iv.lo), std::fabs(iv.hi)), cap);
}

// An M given by the caller (a finite real number), or None where it is to come from the bounds.
nb::object big_m_arg(nb::handle self, nb::handle M) {
    if (bounds::wants_auto_m(self, M)) return nb::none();
    PyObject *p = M.ptr();
    if (PyBool_Check(p) || !PyNumber_Check(p) || is_expr(p) || is_genexpr(p))
        raise(PyExc_TypeError, "M must be a number, got " + zarn::repr(M));
    require_finite(M, "M");
    return nb::borrow(M);
}

// The model's own calc_ava_m of `expr` as a double (infinite when it reaches the model's INFINITY).
double auto_m(nb::handle self, nb::handle expr) {
    double m = as_double(call_on(self, ZARN_STR("calc_ava_m"), {expr}));
    return m >= bounds::model_cap(self).limit ? INFINITY : m;
}

// The engine variable of a 0-1 switch of this model: a binary variable, or an integer one with
// bounds 0 and 1 (SCIP's indicator constraints take no other).
nb::object check_switch(Engine &e, nb::handle v, const char *what) {
    nb::object ev = check_var(e, v, what);
    std::string t = str(call_on(ev, ZARN_STR("vtype"), {}));
    bool ok = t == "BINARY";
    if (!ok && t == "INTEGER") {
        double lb = as_double(call_on(ev, ZARN_STR("getLbOriginal"), {}));
        double ub = as_double(call_on(ev, ZARN_STR("getUbOriginal"), {}));
        ok = lb == 0 && ub == 1;
    }
    if (!ok) raise(PyExc_ValueError, std::string(what) + " " + zarn::repr(v) + " must be a binary variable");
    return ev;
}

// Whether a variable of this model is 0-1 by its bounds (the shared bodies' test).
bool zero_one(nb::handle v) { return is_bool_var(v); }

// A new 0-1 switch, made by the model's own addVar (and counted there).
nb::object new_switch(nb::handle self) {
    return call_on(self, ZARN_STR("addVar"), {nb::int_(0), nb::int_(1), vtype::BINARY(), nb::str("")},
                   ZARN_KW("lb", "ub", "vtype", "name"));
}

void add_row(nb::handle self, nb::handle row, nb::handle name) {
    call_on(self, ZARN_STR("addConstr"), {row, name}, ZARN_KW("name"));
}

// The switch `bin` (an engine variable) at the value `active` enforces lo <= expr <= hi on the
// sides given, through SCIP's indicator constraints (one per side). An expression without
// variables holds or not: when it cannot hold, the switch is kept from the active value.
// `whole`, when given: the user's own row of exactly these expression and sides, with one side
// only (the other one None in the row itself); the engine takes it as it is, the same row that
// rebuilding it would give.
void native_indicator(nb::handle self, Engine &e, nb::handle bin, bool active, nb::handle expr,
                      std::optional<double> lo, std::optional<double> hi, nb::handle name,
                      nb::handle whole = nb::handle()) {
    nb::object ex = unwrap(expr);
    if (!is_expr(ex.ptr())) {
        double c = as_double(ex);
        bool holds = (!lo || c >= *lo - 1e-9) && (!hi || c <= *hi + 1e-9);
        if (!holds) add_row(self, contracts::op_cmp(bin, nb::int_(active ? 0 : 1), Py_EQ), name);
        return;
    }
    editable(e);
    auto add = [&](nb::object row) {
        call_on(e.model, ZARN_STR("addConsIndicator"), {row, bin, nb::bool_(active), name},
                ZARN_KW("binvar", "activeone", "name"));
    };
    if (whole.is_valid() && lo.has_value() != hi.has_value()) return add(nb::borrow(whole));
    if (lo) add(contracts::op_cmp(ex, nb::float_(*lo), Py_GE));
    if (hi) add(contracts::op_cmp(ex, nb::float_(*hi), Py_LE));
}

enum class Cmp { LE, EQ, GE };

Cmp cmp_of(nb::handle value, const char *param) {
    contracts::check_member(value, "CmpType", param);
    if (value.ptr() == cmptype::GREATER_EQUAL().ptr()) return Cmp::GE;
    if (value.ptr() == cmptype::LESS_EQUAL().ptr()) return Cmp::LE;
    return Cmp::EQ;
}

void check_row_name(nb::handle name) { check_text(name, "the name"); }

void scip_indicator_gen(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs, nb::handle sense,
                        nb::handle rhs, nb::handle M, nb::handle name) {
    Engine e = changing(self, "addGenConstrIndicator");
    check_row_name(name);
    check_var(e, binvar, "the indicator variable");
    check_linear(e, lhs, "the left-hand side");
    check_linear(e, rhs, "the right-hand side");
    nb::object bin = check_switch(e, binvar, "the indicator variable");
    Cmp cmp = cmp_of(sense, "sense");
    nb::object m = big_m_arg(self, M);
    nb::object diff = contracts::op_sub(lhs, rhs);
    if (m.is_none()) {
        double need = auto_m(self, diff);
        if (m_fits(need)) m = call_on(self, ZARN_STR("calc_ava_m"), {diff});
    }
    Undo undo(self, e);
    Computing computing(*e.st);
    if (!m.is_none()) {
        call_fn(imodel().attr("addGenConstrIndicator"), self, {binvar, binval, lhs, sense, rhs, m, name},
                ZARN_KW("name"));
    } else {
        std::optional<double> zero = 0.0;
        native_indicator(self, e, bin, truthy(binval), diff, cmp == Cmp::LE ? std::nullopt : zero,
                         cmp == Cmp::GE ? std::nullopt : zero, name);
    }
    undo.commit();
}

// The sides of a row the user wrote: each absent when None or at INFINITY or beyond.
std::pair<std::optional<double>, std::optional<double>> row_sides(nb::handle row) {
    auto side = [](nb::handle s, const char *what) -> std::optional<double> {
        if (s.is_none()) return std::nullopt;
        double d = as_double(s);
        if (std::isnan(d)) raise(PyExc_ValueError, std::string(what) + " of the row is nan, not a number");
        if (std::fabs(d) >= kCap) return std::nullopt;
        return d;
    };
    return {side(lhs_field()(row), "the lower side"), side(rhs_field()(row), "the upper side")};
}

// A linear row the user wrote, checked: its expression (an engine Expr), its sides.
struct LinearRow {
    nb::object expr;
    std::optional<double> lo, hi;
};

LinearRow check_linear_row(Engine &e, nb::handle row, const char *what) {
    if (!is_row(row)) not_a_row(row, what);
    nb::object expr = expr_field()(row);
    if (!is_expr(expr.ptr()) || check_terms(e, expr.ptr(), what) > 1)
        raise(PyExc_ValueError, std::string(what) + " takes linear rows, got " + zarn::repr(row));
    auto [lo, hi] = row_sides(row);
    return {expr, lo, hi};
}

// binvar == binval enforces the row, through SCIP's indicator constraints.
void scip_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle constr, nb::handle name) {
    Engine e = changing(self, "addIndicator");
    check_row_name(name);
    check_var(e, binvar, "the indicator variable");
    LinearRow r = check_linear_row(e, constr, "addIndicator");
    nb::object bin = check_switch(e, binvar, "the indicator variable");
    // A row of one side (the other None, not an infinite number) goes to the engine as it is.
    bool one_side = r.lo.has_value() != r.hi.has_value() &&
                    (r.lo ? rhs_field()(constr) : lhs_field()(constr)).is_none();
    Undo undo(self, e);
    native_indicator(self, e, bin, truthy(binval), r.expr, r.lo, r.hi, name, one_side ? constr : nb::handle());
    undo.commit();
}

// resvar = |var_abs| through var_abs = x0 - x1, resvar = x0 + x1 with x0, x1 >= 0, at most one of
// them non-zero: a binary and two big-M rows where M fits, an SOS1 set otherwise.
void scip_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M, nb::handle name) {
    Engine e = changing(self, "addGenConstrAbs");
    check_row_name(name);
    check_linear(e, resvar, "the result");
    check_linear(e, var_abs, "the argument");
    nb::object m = big_m_arg(self, M);
    if (m.is_none() && m_fits(auto_m(self, var_abs))) m = call_on(self, ZARN_STR("calc_ava_m"), {var_abs});
    Undo undo(self, e);
    Computing computing(*e.st);
    nb::object x = call_on(self, ZARN_STR("addVars"), {nb::int_(2), nb::str("")}, ZARN_KW("name"));
    nb::object x0 = x[nb::int_(0)], x1 = x[nb::int_(1)];
    add_row(self, contracts::op_cmp(var_abs, contracts::op_sub(x0, x1), Py_EQ), name);
    add_row(self, contracts::op_cmp(resvar, contracts::op_add(x0, x1), Py_EQ), name);
    if (!m.is_none()) {
        nb::object y = new_switch(self);
        add_row(self, contracts::op_cmp(x0, contracts::op_mul(y, m), Py_LE), name);
        add_row(self, contracts::op_cmp(x1, contracts::op_mul(contracts::op_sub(nb::int_(1), y), m), Py_LE), name);
    } else {
        nb::list pair;
        pair.append(check_var(e, x0, "the split"));
        pair.append(check_var(e, x1, "the split"));
        editable(e);
        call_on(e.model, ZARN_STR("addConsSOS1"), {pair, name}, ZARN_KW("name"));
    }
    undo.commit();
}

// z = x * y with x a 0-1 variable: the McCormick rows over both bounds of y where they fit,
// exact for any sign; otherwise SCIP's own product (a nonlinear row z == x * y).
void scip_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    Engine e = changing(self, "addGenConstrMultiply");
    check_row_name(name);
    nb::list items = contracts::to_list(l);
    if (PyList_GET_SIZE(items.ptr()) != 2) raise(PyExc_RuntimeError, "Only need two variables");
    check_linear(e, z, "the product");
    nb::object x = items[0], y = items[1];
    check_var(e, x, "a factor");
    check_var(e, y, "a factor");
    bool x_bin = zero_one(x);
    bool y_bin = x_bin ? false : zero_one(y);
    if (!x_bin && !y_bin) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    if (x_bin && zero_one(y)) y_bin = true;
    if (y_bin) std::swap(x, y);
    bounds::Interval b = bounds::of(y);
    bool fits = std::isfinite(b.lo) && std::isfinite(b.hi) && m_fits(std::max(std::fabs(b.lo), std::fabs(b.hi)));
    Undo undo(self, e);
    Computing computing(*e.st);
    if (fits) {
        nb::object L = bounds::capped(b.lo), U = bounds::capped(b.hi);
        nb::object one_minus_x = contracts::op_sub(nb::int_(1), x);
        add_row(self, contracts::op_cmp(z, contracts::op_mul(x, U), Py_LE), name);
        add_row(self, contracts::op_cmp(z, contracts::op_mul(x, L), Py_GE), name);
        add_row(self, contracts::op_cmp(z, contracts::op_sub(y, contracts::op_mul(one_minus_x, L)), Py_LE), name);
        add_row(self, contracts::op_cmp(z, contracts::op_sub(y, contracts::op_mul(one_minus_x, U)), Py_GE), name);
    } else {
        add_row(self, contracts::op_cmp(z, contracts::op_mul(unwrap(x), unwrap(y)), Py_EQ), name);
    }
    undo.commit();
}

// And, Or, XOr: the operands read once, checked (variables of this model), then the shared body.
void scip_logical(nb::handle self, const char *op, nb::handle resvar, nb::handle var_list, nb::handle name) {
    Engine e = changing(self, op);
    check_var(e, resvar, "the result");
    nb::object ops = (PyList_Check(var_list.ptr()) || PyTuple_Check(var_list.ptr())) ? nb::borrow(var_list)
                                                                                    : nb::object(contracts::to_list(var_list));
    for (nb::handle v : ops) check_var(e, v, "an operand");
    Undo undo(self, e);
    call_fn(imodel().attr(op), self, {resvar, ops, name});
    undo.commit();
}

// The big-M of each level row and the ends of the outer intervals of a step function, as the
// shared body derives them from the bounds; whether they all fit.
bool pwl_fits(nb::handle var_x, nb::handle var_y, const nb::list &xs, const nb::list &ys, const std::vector<Cmp> &cmps) {
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    bounds::Interval bx = bounds::of(var_x), by = bounds::of(var_y);
    double hi = bx.hi, lo = bx.lo;
    if (n > 1) {
        hi = std::max(hi, bounds::of(xs[n - 2]).hi);
        lo = std::min(lo, bounds::of(xs[0]).lo);
    }
    if (!std::isfinite(hi) || !std::isfinite(lo) || !m_fits(std::fabs(hi)) || !m_fits(std::fabs(lo))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bounds::Interval level = bounds::of(ys[i]);
        if (cmps[(size_t)i] != Cmp::GE && !m_fits(by.hi - level.lo)) return false;
        if (cmps[(size_t)i] != Cmp::LE && !m_fits(level.hi - by.lo)) return false;
    }
    return true;
}

void scip_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
              nb::handle cmp_type, nb::handle M, nb::handle name) {
    Engine e = changing(self, "addGenConstrPWL");
    check_row_name(name);
    const char *bad_shape = "分段函数设置异常";
    if (PyObject_Size(y_range.ptr()) < 0 || PyObject_Size(x_range.ptr()) < 0) throw nb::python_error();
    nb::list xs = contracts::to_list(x_range), ys = contracts::to_list(y_range);
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    bool per_interval = PyList_Check(cmp_type.ptr());
    std::vector<Cmp> cmps;
    if (per_interval) {
        nb::list senses = contracts::to_list(cmp_type);
        if (PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
        for (nb::handle c : senses) cmps.push_back(cmp_of(c, "cmp_type"));
    } else {
        cmps.assign((size_t)std::max<Py_ssize_t>(n, 0), cmp_of(cmp_type, "cmp_type"));
    }
    if (PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
    check_linear(e, var_x, "var_x");
    check_linear(e, var_y, "var_y");
    for (nb::handle x : xs) check_linear(e, x, "a breakpoint");
    for (nb::handle y : ys) check_linear(e, y, "a level");
    for (Py_ssize_t i = 0; i + 1 < n - 1; ++i)
        if (!is_expr(PyList_GET_ITEM(xs.ptr(), i)) && !is_expr(PyList_GET_ITEM(xs.ptr(), i + 1)) && zarn::gt(xs[i], xs[i + 1]))
            raise(PyExc_ValueError, "x_range must be in non-decreasing order");
    nb::object m = big_m_arg(self, M);
    bool big_m = !m.is_none() || pwl_fits(var_x, var_y, xs, ys, cmps);
    Undo undo(self, e);
    Computing computing(*e.st);
    if (big_m)
        big_m = with_big_m(m.is_none(), [&] {
            call_fn(imodel().attr("addGenConstrPWL"), self, {var_x, var_y, xs, ys, m, cmp_type, name},
                    ZARN_KW("M", "cmp_type", "name"));
        });
    if (!big_m) {
        // One switch per interval; the chosen interval holds x, and y keeps its level there.
        nb::object z = call_on(self, ZARN_STR("addVars"), {nb::int_(n), vtype::BINARY(), nb::int_(0), nb::int_(1)},
                               ZARN_KW("vtype", "lb", "ub"));
        nb::list switches;
        for (Py_ssize_t i = 0; i < n; ++i) switches.append(z[nb::int_(i)]);
        add_row(self, contracts::op_cmp(call_on(self, ZARN_STR("Sum"), {switches}), nb::int_(1), Py_EQ), name);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object s = check_var(e, switches[i], "a switch");
            if (i < n - 1) native_indicator(self, e, s, true, contracts::op_sub(var_x, xs[i]), std::nullopt, 0.0, name);
            if (i > 0) native_indicator(self, e, s, true, contracts::op_sub(var_x, xs[i - 1]), 0.0, std::nullopt, name);
            nb::object gap = contracts::op_sub(var_y, ys[i]);
            Cmp c = cmps[(size_t)i];
            native_indicator(self, e, s, true, gap, c == Cmp::LE ? std::nullopt : std::optional<double>(0.0),
                             c == Cmp::GE ? std::nullopt : std::optional<double>(0.0), name);
        }
    }
    undo.commit();
}

// Maximum and minimum: the shared body's rows where the big-M of each selector row fits; SCIP's
// indicator constraints for the selectors otherwise.
void scip_extreme(nb::handle self, const char *op, nb::handle target, nb::handle cmp_type, nb::handle array,
                  nb::handle name, nb::handle M) {
    bool is_max = std::string(op) == "addGenConstrMax";
    Engine e = changing(self, op);
    check_row_name(name);
    Cmp cmp = cmp_of(cmp_type, "cmp_type");
    check_linear(e, target, "the target");
    nb::list elems = contracts::to_list(array);
    if (PyList_GET_SIZE(elems.ptr()) == 0)
        raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not be empty");
    for (nb::handle v : elems) check_linear(e, v, "an element");
    nb::object m = big_m_arg(self, M);
    bool plain = cmp != (is_max ? Cmp::LE : Cmp::GE);
    bool select = cmp != (is_max ? Cmp::GE : Cmp::LE);
    bool big_m = !m.is_none() || !select;
    if (!big_m) {
        // As the shared body derives them: an element switched off may differ from the target by
        // at most what the bounds allow for a feasible target.
        bounds::Interval t = bounds::of(target);
        std::vector<bounds::Interval> b;
        double reach = is_max ? -INFINITY : INFINITY;
        for (nb::handle v : elems) {
            b.push_back(bounds::of(v));
            reach = is_max ? std::max(reach, b.back().hi) : std::min(reach, b.back().lo);
        }
        big_m = true;
        for (auto &x : b) big_m = big_m && m_fits(is_max ? std::min(t.hi, reach) - x.lo : x.hi - std::max(t.lo, reach));
    }
    Undo undo(self, e);
    Computing computing(*e.st);
    if (big_m) big_m = with_big_m(m.is_none() && select, [&] { call_fn(imodel().attr(op), self, {target, cmp_type, elems, name, m}); });
    if (!big_m) {
        long long i = 0;
        nb::list selectors;
        for (nb::handle v : elems) {
            if (plain) add_row(self, contracts::op_cmp(target, v, is_max ? Py_GE : Py_LE), contracts::counter_name(name, ++i));
            nb::object u = new_switch(self);
            selectors.append(u);
            nb::object gap = contracts::op_sub(target, v);
            native_indicator(self, e, check_var(e, u, "a selector"), true, gap,
                             is_max ? std::nullopt : std::optional<double>(0.0),
                             is_max ? std::optional<double>(0.0) : std::nullopt, contracts::counter_name(name, ++i));
        }
        add_row(self, contracts::op_cmp(call_on(self, ZARN_STR("Sum"), {selectors}), nb::int_(1), Py_GE),
                contracts::counter_name(name, ++i));
    }
    undo.commit();
}

// SOS sets: the shared body's rows where every member's bounds give a big-M that fits, SCIP's own
// SOS constraint otherwise (members in the order of their weights).
void scip_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name) {
    Engine e = changing(self, "addSOS");
    contracts::check_member(type, "SOSType", "type");
    if (!name.is_none()) check_row_name(name);
    nb::list members = contracts::to_list(vars);
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    std::vector<nb::object> engine_vars;
    for (nb::handle v : members) engine_vars.push_back(check_var(e, v, "a member"));
    std::vector<Py_ssize_t> order((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) order[(size_t)i] = i;
    if (!wts.is_none()) {
        nb::list weights = contracts::to_list(wts);
        if (PyList_GET_SIZE(weights.ptr()) != n) raise(PyExc_ValueError, "wts must hold one weight per variable");
        std::vector<double> w;
        for (nb::handle x : weights) {
            if (contracts::is_nan(x)) raise(PyExc_ValueError, "wts must not hold NaN: the weights order the set");
            w.push_back(as_double(x));
        }
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return w[(size_t)a] < w[(size_t)b]; });
    }
    bool sos1 = type.ptr() == sostype::SOS1().ptr();
    if (sos1 && n == 0) raise(PyExc_ValueError, "an SOS1 set needs at least one variable");
    if (!sos1 && n < 2) raise(PyExc_ValueError, "an SOS2 set needs at least two variables");
    bool big_m = true;
    for (Py_ssize_t i = 0; i < n && big_m; ++i) {
        nb::handle v = PyList_GET_ITEM(members.ptr(), i);
        if (sos1 && zero_one(v) && eq(call_on(self, ZARN_STR("getVarType"), {v}), vtype::BINARY())) continue;
        bounds::Interval b = bounds::of(v);
        big_m = std::isfinite(b.hi) && m_fits(std::fabs(b.hi)) && (b.lo >= 0 || (std::isfinite(b.lo) && m_fits(-b.lo)));
    }
    Undo undo(self, e);
    Computing computing(*e.st);
    if (big_m)
        big_m = with_big_m(true, [&] { call_fn(imodel().attr("addSOS"), self, {type, members, wts, name}, ZARN_KW("name")); });
    if (!big_m) {
        nb::list sorted_vars, weights;
        for (Py_ssize_t k = 0; k < n; ++k) {
            sorted_vars.append(engine_vars[(size_t)order[(size_t)k]]);
            weights.append(nb::int_(k + 1));
        }
        editable(e);
        call_on(e.model, sos1 ? ZARN_STR("addConsSOS1") : ZARN_STR("addConsSOS2"),
                {sorted_vars, weights, name.is_none() ? nb::object(nb::str("")) : nb::borrow(name)},
                ZARN_KW("weights", "name"));
    }
    undo.commit();
}

nb::object scip_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name) {
    Engine e = changing(self, "newIntervalVar");
    check_linear(e, start, "the start");
    check_linear(e, size, "the size");
    check_linear(e, end, "the end");
    return contracts::enc_interval(self, start, size, end, name);
}

// Every pair of intervals in one order or the other: the shared big-M rows where M is given or
// the bounds give one that fits, SCIP's indicator constraints (one switch per pair) otherwise.
void scip_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M, nb::handle name) {
    Engine e = changing(self, "addNoOverlap");
    check_row_name(name);
    nb::list items = contracts::to_list(interval_vars);
    std::vector<std::pair<nb::object, nb::object>> ends;
    for (nb::handle iv : items) {
        PyObject *s_raw = PyObject_GetAttr(iv.ptr(), ZARN_STR("start"));
        PyObject *t_raw = s_raw ? PyObject_GetAttr(iv.ptr(), ZARN_STR("end")) : nullptr;
        if (!t_raw) {
            Py_XDECREF(s_raw);
            PyErr_Clear();
            raise(PyExc_TypeError, "addNoOverlap takes intervals made by newIntervalVar, got " + zarn::repr(iv));
        }
        nb::object s = nb::steal(s_raw), t = nb::steal(t_raw);
        check_linear(e, s, "the start of an interval");
        check_linear(e, t, "the end of an interval");
        ends.emplace_back(s, t);
    }
    nb::object m = big_m_arg(self, M);
    bool big_m = !m.is_none();
    if (!big_m) {
        double need = 0;
        for (auto &[s, t] : ends) need = std::max({need, auto_m(self, s), auto_m(self, t)});
        big_m = m_fits(2 * need);
    }
    Undo undo(self, e);
    Computing computing(*e.st);
    if (big_m) big_m = with_big_m(m.is_none(), [&] { contracts::enc_no_overlap(self, items, m, name); });
    if (!big_m) {
        for (size_t i = 0; i < ends.size(); ++i)
            for (size_t j = i + 1; j < ends.size(); ++j) {
                nb::object t = check_var(e, new_switch(self), "a switch");
                // t = 1: interval i after interval j; t = 0: j after i.
                native_indicator(self, e, t, true, contracts::op_sub(ends[i].first, ends[j].second), 0.0, std::nullopt, name);
                native_indicator(self, e, t, false, contracts::op_sub(ends[j].first, ends[i].second), 0.0, std::nullopt, name);
            }
    }
    undo.commit();
}

// Whether a linear expression only takes integer values: integer variables, integer coefficients.
bool integral_expr(nb::handle expr) {
    nb::object terms = terms_field()(expr);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
        double c = PyFloat_AsDouble(value);
        nb::object vars = vartuple_field()(key);
        if (PyTuple_GET_SIZE(vars.ptr()) == 0) continue;  // the constant, moved to the sides
        if (c != std::floor(c)) return false;
        std::string t = str(call_on(PyTuple_GET_ITEM(vars.ptr(), 0), ZARN_STR("vtype"), {}));
        if (t != "BINARY" && t != "INTEGER") return false;
    }
    return true;
}

// k of n rows hold. Row i holds when its switch is 1 (SCIP's indicator constraints, no big-M); for
// EQUAL and LESS_EQUAL the count of holding rows must be exact, so a switch at 0 also makes its
// row fail, which rows over integer variables with integer coefficients allow exactly (a side
// missed by at least 1). Everything is checked before the first switch.
void scip_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
                    nb::handle name) {
    Engine e = changing(self, "addConstrOr");
    int op;
    if (eq(cmp_type, cmptype::EQUAL())) op = Py_EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
    else raise(PyExc_Exception, "error value of cmpType");
    check_row_name(name);
    if (PyBool_Check(ok_num.ptr()) || !PyNumber_Check(ok_num.ptr()) || is_expr(ok_num.ptr()))
        raise(PyExc_TypeError, "ok_num must be a number, got " + zarn::repr(ok_num));
    require_finite(ok_num, "ok_num");
    if (!M.is_none()) check_number(M, "M");  // SCIP's indicator constraints need no big-M
    std::vector<LinearRow> rows;
    for (nb::handle c : contracts::to_list(constrs)) {
        rows.push_back(check_linear_row(e, c, "addConstrOr"));
        if (op != Py_GE && !integral_expr(rows.back().expr))
            raise(PyExc_ValueError,
                  "addConstrOr with CmpType.EQUAL or CmpType.LESS_EQUAL counts the rows that hold exactly, which "
                  "needs rows over integer variables with integer coefficients (a row over continuous variables "
                  "cannot be made to fail by a definite amount); got " + zarn::repr(c) +
                  ". CmpType.GREATER_EQUAL takes any linear rows");
    }
    Undo undo(self, e);
    Computing computing(*e.st);
    nb::list switches;
    for (LinearRow &r : rows) {
        nb::object b = new_switch(self);
        switches.append(b);
        nb::object bin = check_var(e, b, "a switch");
        native_indicator(self, e, bin, true, r.expr, r.lo, r.hi, name);
        if (op == Py_GE) continue;
        std::optional<double> below, above;  // where the row fails: expr <= below, or expr >= above
        if (r.lo) below = std::ceil(*r.lo - 1e-9) - 1;
        if (r.hi) above = std::floor(*r.hi + 1e-9) + 1;
        if (below && above) {
            nb::object down = new_switch(self), up = new_switch(self);
            add_row(self, contracts::op_cmp(contracts::op_add(contracts::op_add(b, down), up), nb::int_(1), Py_EQ), name);
            native_indicator(self, e, check_var(e, down, "a switch"), true, r.expr, std::nullopt, below, name);
            native_indicator(self, e, check_var(e, up, "a switch"), true, r.expr, above, std::nullopt, name);
        } else if (below || above) {
            native_indicator(self, e, bin, false, r.expr, above, below, name);
        } else {
            add_row(self, contracts::op_cmp(b, nb::int_(1), Py_EQ), name);  // a row without sides always holds
        }
    }
    nb::object count = call_on(self, ZARN_STR("Sum"), {switches});
    if (!is_expr(count.ptr())) count = expr_class()();  // no rows: the count is the empty sum
    add_row(self, contracts::op_cmp(count, ok_num, op), name);
    undo.commit();
}

// ---------------------------------------------------------------------------------------------
// Parameters and solving.

void scip_set_time_limit(nb::handle self, nb::handle seconds) {
    double t = require_non_negative(seconds, "the time limit");
    nb::object model = engine_model(self);
    double most = engine_infinity(model);  // no limit
    set_param(model, "limits/time", t >= most ? nb::object(nb::float_(most)) : nb::borrow(seconds));
}

void scip_set_num_threads(nb::handle self, nb::handle n) {
    if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
        raise(PyExc_TypeError, "the number of threads must be an int, got " + zarn::repr(n));
    require_non_negative(n, "the number of threads");
    set_param(engine_model(self), "parallel/maxnthreads", n);
}

// Params by truth value: a field left at None, 0 or 0.0 leaves the engine's setting, any other
// value is applied; the log level is written on every solve.
void scip_set_params(nb::handle self) {
    nb::object params = params_of(self);
    nb::object tl = getattr_fast(params, ZARN_STR("TimeLimit"));
    if (truthy(tl)) call_on(self, ZARN_STR("setTimeLimit"), {tl});
    nb::object model = engine_model(self);
    bool output = truthy(getattr_fast(params, ZARN_STR("EnableOutput")));
    set_param(model, "display/verblevel", nb::int_(output ? 4 : 0));
    nb::object gap = getattr_fast(params, ZARN_STR("MIPGap"));
    if (truthy(gap)) {
        require_non_negative(gap, "Params.MIPGap");
        set_param(model, "limits/gap", gap);
    }
    nb::object prec = getattr_fast(params, ZARN_STR("Precision"));
    if (truthy(prec)) {
        require_non_negative(prec, "Params.Precision");
        set_param(model, "numerics/feastol", prec);
        set_param(model, "numerics/dualfeastol", prec);
    }
}

nb::handle param_setting(const char *which) { return py_attr("pyscipopt", "SCIP_PARAMSETTING").attr(which); }

// A linear program is solved without presolving, propagation, heuristics and symmetry handling, the
// settings under which SCIP's duals of the rows are those of the problem as stated; other models
// with SCIP's defaults. (Symmetry handling would also cost more than the solve: without presolving
// to shrink it first, SCIP searches the symmetries of the whole program, which for a regular model
// of a few thousand columns takes minutes.)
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
        call_on(m, ZARN_STR("setParam"), {nb::str("misc/usesymmetry"), nb::int_(0)});
    } else {
        call_on(m, ZARN_STR("setPresolve"), {param_setting("DEFAULT")});
        call_on(m, ZARN_STR("setHeuristics"), {param_setting("DEFAULT")});
        for (const char *p : {"propagating/maxrounds", "propagating/maxroundsroot", "misc/transsolsorig", "misc/usesymmetry"})
            call_on(m, ZARN_STR("resetParam"), {nb::str(p)});
    }
    e.st->mode = lp;
}

// SCIP's "infeasible or unbounded": a copy of the problem with no objective tells which.
const char *infeasible_or_unbounded(Engine &e) {
    nb::object copy = call(model_class(), {e.model, nb::bool_(true)}, ZARN_KW("sourceModel", "origcopy"));
    call_on(copy, ZARN_STR("hideOutput"), {});
    call_on(copy, ZARN_STR("setObjective"), {nb::float_(0.0)});
    call_on(copy, ZARN_STR("optimize"), {});
    std::string s = str(call_on(copy, ZARN_STR("getStatus"), {}));
    return s == "infeasible" ? "INFEASIBLE" : "UNBOUNDED";
}

// One solve of the engine model, and its status as an OptimizationStatus member name.
const char *solve(Engine &e) {
    {
        SolveGuard guard(e.st->solving);
        e.st->maybe_solved = true;
        call_on(e.model, ZARN_STR("optimize"), {});
    }
    std::string s = str(call_on(e.model, ZARN_STR("getStatus"), {}));
    if (s == "optimal") return "OPTIMAL";
    if (s == "infeasible") return "INFEASIBLE";
    if (s == "unbounded") return "UNBOUNDED";
    if (s == "inforunbd") return infeasible_or_unbounded(e);
    nb::object n = call_on(e.model, ZARN_STR("getNSols"), {});
    return PyLong_AsLong(n.ptr()) > 0 ? "FEASIBLE" : "ERROR";
}

bool has_point(const char *status) { return std::string(status) == "OPTIMAL" || std::string(status) == "FEASIBLE"; }

// Whether the engine's best point satisfies the model as stated (its original problem, with
// bounds and integrality): one pass over the rows.
bool answer_holds(Engine &e) {
    nb::object sol = call_on(e.model, ZARN_STR("getBestSol"), {});
    return truthy(call_on(e.model, ZARN_STR("checkSol"), {sol, nb::bool_(false), nb::bool_(true)},
                          ZARN_KW("printreason", "original")));
}

nb::object scip_optimize(nb::handle self, nb::handle obj_type) {
    require_not_solving(state_of(self)->solving, "optimize");
    call_on(self, ZARN_STR("_set_params"), {});
    bool minimize = obj_type.ptr() == objtype::MINIMIZE().ptr() || eq(obj_type, objtype::MINIMIZE());
    nb::str sense(minimize ? "minimize" : "maximize");
    Engine e = changing(self, "optimize");
    install_objective(self, e, sense);
    apply_mode(e);
    const char *s = solve(e);
    if (has_point(s) && !answer_holds(e)) {
        // SCIP's presolving can answer with a point that the model as stated does not admit (an
        // infeasible integer program reported optimal): the model is solved again without it.
        if (e.st->mode != 1) {
            call_on(e.model, ZARN_STR("freeTransform"), {});
            call_on(e.model, ZARN_STR("setPresolve"), {param_setting("OFF")});
            try {
                s = solve(e);
            } catch (...) {
                e.st->mode = -2;  // presolving to be set again at the next solve
                throw;
            }
            e.st->mode = -2;
        }
        if (has_point(s) && !answer_holds(e)) {
            warn("SCIP's solution does not satisfy the model as stated (its rows, bounds or integrality); the "
                 "solve is reported as an error");
            s = "ERROR";
        }
    }
    return nb::borrow(status(s));
}

void scip_set_hint(nb::handle self, nb::handle start) {
    Engine e = changing(self, "setHint");
    // Each variable once, with the last value given for it, moved into its bounds.
    std::vector<std::pair<nb::object, double>> pairs;
    std::unordered_map<std::uintptr_t, size_t> where;
    nb::object it = checked(PyObject_GetIter(start.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        auto [v, x] = unpack_pair(item);
        if (!is_engine_var(v.ptr()))  // what the hint reads of a variable is its field `var`
            raise(PyExc_AttributeError, "the hint names " + zarn::repr(v) + ", which is not a variable of this model");
        nb::object var = check_var(e, v, "the hint");
        double value = require_finite(x, "the hint value of " + zarn::repr(v));
        double lb = as_double(call_on(var, ZARN_STR("getLbOriginal"), {}));
        double ub = as_double(call_on(var, ZARN_STR("getUbOriginal"), {}));
        value = std::max(lb, std::min(ub, value));
        auto [pos, fresh] = where.emplace(var_pointer(var.ptr()), pairs.size());
        if (fresh) pairs.emplace_back(var, value);
        else pairs[pos->second].second = value;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    editable(e);
    nb::object sol = call_on(e.model, ZARN_STR("createSol"), {});
    for (auto &[var, x] : pairs) call_on(e.model, ZARN_STR("setSolVal"), {sol, var, nb::float_(x)});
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
        target = check_var(e, expression, "valueExpression");
    } else if (is_plain_number(expression.ptr())) {
        return nb::borrow(expression);
    } else {
        PyObject *p = expression.ptr();
        if (!is_engine_var(p) && !is_expr(p) && !is_genexpr(p))
            raise(PyExc_TypeError, "valueExpression takes a number, a variable or an expression of this model, got " +
                                       zarn::repr(expression));
        check_operand(e, expression, "valueExpression");
        target = nb::borrow(expression);
    }
    require_current_solution(e.model);
    return call_on(e.model, ZARN_STR("getVal"), {target});
}

nb::object scip_obj_val(nb::handle self) {
    nb::object model = engine_model(self);
    require_current_solution(model);
    return call_on(model, ZARN_STR("getObjVal"), {});
}

// Counts of the last solve; a model that is not being or has not been solved has none (SCIP
// would print an error and answer 0).
nb::object solve_count(nb::handle self, PyObject *engine_fn) {
    nb::object model = engine_model(self);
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

// LP and MPS readers take names of a narrower alphabet than SCIP keeps (CPLEX's LP reader drops
// names with bytes beyond ASCII), and every reader (SCIP's own CIP included) reads a repeated name
// as one variable or row. Such a file is written with SCIP's generic names (x<index>, c<index>),
// which are then replaced by the model's names made legal (for LP and MPS) and unique, and the
// model's own names go into the file's name-map lines.
std::vector<std::string> file_unique_names(const std::vector<std::string> &given, bool legal) {
    std::vector<std::string> out;
    lp_names::NameSet set{lp_names::kConstantColumn};
    for (const std::string &name : given) {
        std::string base = legal ? lp_names::file_legal(name) : name;
        if (base.empty()) base = "_";
        out.push_back(set.unique(base));
    }
    return out;
}

std::vector<std::string> names_of(nb::handle items) {
    std::vector<std::string> out;
    for (nb::handle item : items) out.push_back(str(getattr_fast(item, ZARN_STR("name"))));
    return out;
}

// Whether the names can be written as they are: unique, and legal where `legal`.
bool writable_names(const std::vector<std::string> &names, bool legal) {
    std::unordered_set<std::string> seen;
    for (const std::string &name : names)
        if ((legal && lp_names::file_legal(name) != name) || !seen.insert(name).second) return false;
    return true;
}

// SCIP's LP writer ends the objective with its constant as a bare number, which Gurobi's reader
// takes for a column's name: the constant becomes the shared column lp_names::kConstantColumn fixed
// at 1, with the offset in full (SCIP writes 15 digits). `text` is the file with generic names.
std::string constant_as_column(const std::string &text, double offset) {
    auto line_at = [&](size_t from, auto pred) {
        for (size_t pos = from; pos < text.size();) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            if (pred(std::string_view(text).substr(pos, end - pos))) return pos;
            pos = end + 1;
        }
        return std::string::npos;
    };
    auto lowered = [](std::string_view line) {
        std::string out(line);
        for (char &c : out) c = (char)std::tolower((unsigned char)c);
        while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
        return out;
    };
    size_t subject = line_at(0, [&](std::string_view l) { return lowered(l) == "subject to"; });
    if (subject == std::string::npos) return text;
    // The last token of the objective: the constant, which no column name is written after.
    size_t end = subject;
    while (end > 0 && std::isspace((unsigned char)text[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !std::isspace((unsigned char)text[start - 1])) --start;
    std::string_view last(text.data() + start, end - start);
    if (last.empty() || (last[0] != '+' && last[0] != '-') || last.size() < 2 ||
        !(std::isdigit((unsigned char)last[1]) || last[1] == '.'))
        return text;
    std::string term = (offset < 0 ? "-" : "+") + lp_names::file_number(std::fabs(offset)) + " " +
                       std::string(lp_names::kConstantColumn);
    std::string out = text.substr(0, start) + term + text.substr(end, subject - end);
    std::string rest = text.substr(subject);
    // The column's bound: in the Bounds section, or in one of its own before the sections after it.
    size_t bounds = rest.find("\nBounds\n");
    if (bounds != std::string::npos) {
        rest.insert(bounds + 8, std::string(lp_names::kConstantBound));
    } else {
        size_t at = std::string::npos;
        for (const char *section : {"\nGenerals\n", "\nBinaries\n", "\nSemi-continuous\n", "\nSOS\n", "\nEnd"}) {
            size_t k = rest.find(section);
            if (k != std::string::npos && k < at) at = k;
        }
        if (at == std::string::npos) return text;
        rest.insert(at + 1, "Bounds\n" + std::string(lp_names::kConstantBound));
    }
    return out + rest;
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


bool ends_with(const std::string &s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(nb::handle path) { return str(path.attr("lower")()); }

// The model as a linear model file holds it, when it is one (linear rows only): the shared writer
// then writes it, with numbers that read back as the same doubles (SCIP's own writers keep 15
// digits) and the objective's constant in the form every reader takes.
std::optional<model_file::LinearModel> linear_model_of(nb::handle model) {
    nb::object rows = call_on(model, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
    for (nb::handle c : rows)
        if (str(call_on(c, ZARN_STR("getConshdlrName"), {})) != "linear") return std::nullopt;
    double inf = as_double(call_on(model, ZARN_STR("infinity"), {}));
    auto bound = [inf](nb::handle v) {
        double d = as_double(v);
        return d >= inf ? INFINITY : d <= -inf ? -INFINITY : d;
    };
    model_file::LinearModel m;
    m.name = str(call_on(model, ZARN_STR("getProbName"), {}));
    m.maximize = str(call_on(model, ZARN_STR("getObjectiveSense"), {})) == "maximize";
    m.offset = as_double(call_on(model, ZARN_STR("getObjoffset"), {}));
    std::unordered_map<std::uintptr_t, int> index;
    for (nb::handle v : call_on(model, ZARN_STR("getVars"), {})) {
        model_file::Column c;
        c.name = str(getattr_fast(v, ZARN_STR("name")));
        c.lb = bound(call_on(v, ZARN_STR("getLbOriginal"), {}));
        c.ub = bound(call_on(v, ZARN_STR("getUbOriginal"), {}));
        c.obj = as_double(call_on(v, ZARN_STR("getObj"), {}));
        std::string type = str(call_on(v, ZARN_STR("vtype"), {}));
        c.integer = type == "BINARY" || type == "INTEGER";
        c.binary = type == "BINARY";
        index.emplace(var_pointer(v.ptr()), (int)m.columns.size());
        m.columns.push_back(std::move(c));
    }
    for (nb::handle c : rows) {
        model_file::Row r;
        r.name = str(getattr_fast(c, ZARN_STR("name")));
        r.lb = bound(call_on(model, ZARN_STR("getLhs"), {c}));
        r.ub = bound(call_on(model, ZARN_STR("getRhs"), {c}));
        nb::object vars = call_on(model, ZARN_STR("getConsVars"), {c});
        nb::object vals = call_on(model, ZARN_STR("getConsVals"), {c});
        Py_ssize_t k = 0;
        for (nb::handle v : vars) {
            auto at = index.find(var_pointer(v.ptr()));
            if (at == index.end()) return std::nullopt;  // not a variable of the problem: SCIP writes it
            r.index.push_back(at->second);
            r.coef.push_back(as_double(checked(PySequence_GetItem(vals.ptr(), k))));
            ++k;
        }
        m.rows.push_back(std::move(r));
    }
    return m;
}

void write_utf8(nb::handle path, const std::string &text) { write_text_file(path, nb::str(text.c_str(), text.size())); }

void scip_write(nb::handle self, nb::handle filename, nb::handle) {
    nb::object path = file_path(filename);
    Engine e = changing(self, "write");
    // The objective reaches the engine at optimize; a file written before (or after a change of
    // the objective) gets it here, with the engine's current sense.
    if (!objective_installed(*e.st, objective_list(self)))
        install_objective(self, e, call_on(e.model, ZARN_STR("getObjectiveSense"), {}));
    nb::handle exists = py_attr("os.path", "exists");
    bool existed = truthy(exists(path));
    nb::object model = e.model;
    std::string low = lower(path);
    try {
        bool lp = ends_with(low, ".lp"), mps = ends_with(low, ".mps");
        if (lp || mps) {
            if (std::optional<model_file::LinearModel> linear = linear_model_of(model)) {
                write_utf8(path, lp ? model_file::write_lp(*linear) : model_file::write_mps(*linear, false));
                return;
            }
        }
        if (lp || mps || ends_with(low, ".cip")) {
            nb::object vars = call_on(model, ZARN_STR("getVars"), {});
            nb::object rows = call_on(model, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
            std::vector<std::string> var_given = names_of(vars), row_given = names_of(rows);
            bool legal = lp || mps;
            double offset = lp ? as_double(call_on(model, ZARN_STR("getObjoffset"), {})) : 0.0;
            if (offset != 0 || !writable_names(var_given, legal) || !writable_names(row_given, legal)) {
                std::vector<std::string> var_names = file_unique_names(var_given, legal);
                std::vector<std::string> row_names = file_unique_names(row_given, legal);
                call_on(model, ZARN_STR("writeProblem"), {path, nb::bool_(true), nb::bool_(false)},
                        ZARN_KW("genericnames", "verbose"));
                nb::object f = builtin("open")(path, "r", "encoding"_a = "utf-8");
                std::string text = str(f.attr("read")());
                f.attr("close")();
                char comment = lp ? '\\' : mps ? '*' : '#';
                std::string map;
                for (size_t i = 0; i < var_names.size(); ++i)
                    if (var_names[i] != var_given[i]) map += lp_names::name_map_line(comment, 'v', var_names[i], var_given[i]);
                for (size_t i = 0; i < row_names.size(); ++i)
                    if (row_names[i] != row_given[i]) map += lp_names::name_map_line(comment, 'r', row_names[i], row_given[i]);
                text = with_names(text, var_names, row_names);
                if (offset != 0) text = constant_as_column(text, offset);
                write_utf8(path, map + text);
                return;
            }
        }
        call_on(model, ZARN_STR("writeProblem"), {path});
    } catch (nb::python_error &err) {
        bool no_writer = str(err.value()).find("plugin was not found") != std::string::npos;
        // SCIP opens the file before it looks for a writer of the suffix: leave no empty file.
        if (!existed && truthy(exists(path)) && as_double(py_attr("os.path", "getsize")(path)) == 0) {
            try {
                py_attr("os", "remove")(path);
            } catch (nb::python_error &) {
            }
        }
        if (no_writer)
            raise_chained(PyExc_ValueError, nb::make_tuple(nb::str(("SCIP cannot write a file of the kind of " + zarn::repr(path) +
                                                                     ": its suffix names no format SCIP writes (such as .lp, .mps or .cip)").c_str())),
                          err.value(), true);
        throw;
    }
}

// The bytes of a model file (a ".gz" one unpacked).
std::string file_bytes(nb::handle path) {
    nb::object data = read_file_bytes(path);
    if (ends_with(lower(path), ".gz")) data = py_attr("gzip", "decompress")(data);
    char *buf = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &size) < 0) throw nb::python_error();
    return std::string(buf, (size_t)size);
}

// SCIP's MPS reader takes a name field that starts with "$" for a comment: a row named so takes
// the process down, a column or bound set named so fails the read without saying why (other
// writers make such names). Such a file is refused before the reader sees it.
void refuse_unreadable_mps(nb::handle path) {
    std::string low = lower(path);
    bool gz = ends_with(low, ".gz");
    if (gz) low.resize(low.size() - 3);
    if (!ends_with(low, ".mps")) return;
    std::string bytes = file_bytes(path);
    std::string_view text(bytes);
    std::string section;
    size_t line_no = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '*') continue;
        std::vector<std::string_view> fields;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && std::isspace((unsigned char)line[i])) ++i;
            size_t j = i;
            while (j < line.size() && !std::isspace((unsigned char)line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        if (fields.empty()) continue;
        if (!std::isspace((unsigned char)line[0])) {  // a section header
            section = std::string(fields[0]);
            for (char &c : section) c = (char)std::toupper((unsigned char)c);
            continue;
        }
        std::vector<size_t> names;
        if (section == "ROWS") names = {1};
        else if (section == "COLUMNS") names = {0};
        else if (section == "BOUNDS") names = {1, 2};
        for (size_t k : names) {
            if (k < fields.size() && fields[k][0] == '$')
                raise(PyExc_ValueError, "SCIP's MPS reader cannot read the name '" + std::string(fields[k]) + "' (line " +
                                            std::to_string(line_no) + " of " + zarn::repr(path) +
                                            "): it takes a name that starts with '$' for a comment. Rename it, or "
                                            "write the model as an LP file");
        }
    }
}

// The model's own names a file keeps in its name-map lines: file name -> own name, by kind.
using NameMap = std::map<char, std::unordered_map<std::string, std::string>>;

NameMap name_map(const std::string &text) {
    NameMap out;
    for (lp_names::NameMapEntry &e : lp_names::parse_name_map(text)) out[e.kind][e.file_name] = std::move(e.own);
    return out;
}

// Whether SCIP names `var` in a row of `model`; a row whose variables SCIP does not list counts as
// naming it.
bool in_some_row(nb::handle model, nb::handle var) {
    std::uintptr_t p = var_pointer(var.ptr());
    for (nb::handle c : call_on(model, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"))) {
        try {
            for (nb::handle v : call_on(model, ZARN_STR("getConsVars"), {c}))
                if (var_pointer(v.ptr()) == p) return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return true;
        }
    }
    return false;
}

// An LP file's objective constant is the column lp_names::kConstantColumn fixed at 1, which SCIP
// reads as a column: such a column in no row goes back into the objective's constant.
void fold_constant(nb::handle model) {
    for (nb::handle v : call_on(model, ZARN_STR("getVars"), {})) {
        if (str(getattr_fast(v, ZARN_STR("name"))) != lp_names::kConstantColumn) continue;
        if (as_double(call_on(v, ZARN_STR("getLbOriginal"), {})) != 1 || as_double(call_on(v, ZARN_STR("getUbOriginal"), {})) != 1 ||
            in_some_row(model, v))
            return;
        call_on(model, ZARN_STR("addObjoffset"), {call_on(v, ZARN_STR("getObj"), {})});
        call_on(model, ZARN_STR("delVar"), {v});
        return;
    }
}

// SCIP offers no renaming: a problem of linear rows, SOS sets and indicator constraints whose file
// keeps the model's own names is copied into a fresh model under those names, every number as it
// was read; `from` itself stays when there is nothing to rename, or constraints that a copy would
// not keep (other kinds, an indicator on a negated variable).
template <class Fresh> nb::object with_own_names(nb::object from, const NameMap &names, Fresh fresh) {
    auto kind = [&](char k) -> const std::unordered_map<std::string, std::string> * {
        auto it = names.find(k);
        return it == names.end() ? nullptr : &it->second;
    };
    const auto *vmap = kind('v'), *rmap = kind('r');
    if (!vmap && !rmap) return from;
    auto pointer = [](nb::handle o) { return PyLong_AsSize_t(call_on(o, ZARN_STR("ptr"), {}).ptr()); };
    struct Item {
        nb::object cons, vars, vals;
        std::string kind;
        nb::object lin, binvar;  // of an indicator: its linear row and its 0-1 variable
    };
    std::vector<Item> items;
    std::unordered_set<size_t> parts;              // the indicators' linear rows
    std::unordered_set<std::uintptr_t> slacks;     // and slack variables: the copy's indicators make them
    for (nb::handle c : call_on(from, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"))) {
        Item it{nb::borrow(c), {}, {}, str(call_on(c, ZARN_STR("getConshdlrName"), {})), {}, {}};
        if (it.kind == "indicator") {
            it.lin = call_on(from, ZARN_STR("getLinearConsIndicator"), {c});
            parts.insert(pointer(it.lin));
            slacks.insert(var_pointer(call_on(from, ZARN_STR("getSlackVarIndicator"), {c}).ptr()));
            it.binvar = checked(PySequence_GetItem(call_on(from, ZARN_STR("getConsVars"), {c}).ptr(), 0));
        } else if (it.kind != "linear" && it.kind != "SOS1" && it.kind != "SOS2") {
            return from;
        }
        items.push_back(std::move(it));
    }
    std::unordered_set<std::uintptr_t> known;
    nb::object vars = call_on(from, ZARN_STR("getVars"), {});
    for (nb::handle v : vars)
        if (!slacks.count(var_pointer(v.ptr()))) known.insert(var_pointer(v.ptr()));
    std::vector<Item> kept;
    for (Item &it : items) {
        if (it.kind == "linear" && parts.count(pointer(it.cons))) continue;
        nb::handle row = it.kind == "indicator" ? nb::handle(it.lin) : nb::handle(it.cons);
        it.vars = call_on(from, ZARN_STR("getConsVars"), {row});
        it.vals = call_on(from, ZARN_STR("getConsVals"), {row});
        for (nb::handle v : it.vars)
            if (!known.count(var_pointer(v.ptr())) && !(it.kind == "indicator" && slacks.count(var_pointer(v.ptr()))))
                return from;
        if (it.binvar.is_valid() && !known.count(var_pointer(it.binvar.ptr()))) return from;
        kept.push_back(std::move(it));
    }

    nb::object to = fresh();
    auto own = [](const std::unordered_map<std::string, std::string> *map, nb::handle item) -> nb::object {
        nb::object name = getattr_fast(item, ZARN_STR("name"));
        if (!map) return name;
        auto it = map->find(str(name));
        return it == map->end() ? name : nb::object(nb::str(it->second.c_str(), it->second.size()));
    };
    double inf = as_double(call_on(from, ZARN_STR("infinity"), {}));
    auto side = [inf](nb::object v) -> nb::object {
        return std::fabs(as_double(v)) >= inf ? nb::object(nb::none()) : v;
    };
    std::unordered_map<std::uintptr_t, nb::object> copies;
    for (nb::handle v : vars) {
        if (slacks.count(var_pointer(v.ptr()))) continue;
        std::string type = str(call_on(v, ZARN_STR("vtype"), {}));
        const char *t = type == "BINARY" ? "B" : type == "INTEGER" ? "I" : type == "IMPLINT" ? "M" : "C";
        nb::object copy = call_on(to, ZARN_STR("addVar"),
                                  {own(vmap, v), nb::str(t), side(call_on(v, ZARN_STR("getLbOriginal"), {})),
                                   side(call_on(v, ZARN_STR("getUbOriginal"), {})), call_on(v, ZARN_STR("getObj"), {})},
                                  ZARN_KW("name", "vtype", "lb", "ub", "obj"));
        copies.emplace(var_pointer(v.ptr()), copy);
    }
    nb::handle term = (PyObject *)Py_TYPE(const_term().ptr());
    for (Item &it : kept) {
        if (it.kind == "SOS1" || it.kind == "SOS2") {  // its members in order, with their weights
            nb::list members;
            for (nb::handle v : it.vars) members.append(copies.at(var_pointer(v.ptr())));
            call_on(to, it.kind == "SOS1" ? ZARN_STR("addConsSOS1") : ZARN_STR("addConsSOS2"),
                    {members, nb::list(it.vals), own(rmap, it.cons)}, ZARN_KW("weights", "name"));
            continue;
        }
        nb::dict terms;
        Py_ssize_t k = 0;
        for (nb::handle v : it.vars) {
            nb::object coef = checked(PySequence_GetItem(it.vals.ptr(), k++));
            auto copy = copies.find(var_pointer(v.ptr()));
            if (copy == copies.end()) continue;  // an indicator's slack
            nb::object key = term(copy->second);
            terms[key] = terms.contains(key) ? nb::object(nb::float_(as_double(terms[key]) + as_double(coef))) : coef;
        }
        nb::handle row = it.kind == "indicator" ? nb::handle(it.lin) : nb::handle(it.cons);
        nb::object lhs = side(call_on(from, ZARN_STR("getLhs"), {row})), rhs = side(call_on(from, ZARN_STR("getRhs"), {row}));
        if (lhs.is_none() && rhs.is_none()) lhs = nb::float_(-inf);
        if (it.kind == "indicator") {  // one side, as the engine takes it
            nb::object cons = exprcons_class()(expr_class()(terms), "lhs"_a = rhs.is_none() ? lhs : nb::none(), "rhs"_a = rhs);
            call_on(to, ZARN_STR("addConsIndicator"), {cons, copies.at(var_pointer(it.binvar.ptr())), own(rmap, it.cons)},
                    ZARN_KW("binvar", "name"));
            continue;
        }
        nb::object cons = exprcons_class()(expr_class()(terms), "lhs"_a = lhs, "rhs"_a = rhs);
        call_on(to, ZARN_STR("addCons"), {cons, own(rmap, it.cons)}, ZARN_KW("name"));
    }
    if (str(call_on(from, ZARN_STR("getObjectiveSense"), {})) == "maximize") call_on(to, ZARN_STR("setMaximize"), {});
    call_on(to, ZARN_STR("addObjoffset"), {call_on(from, ZARN_STR("getObjoffset"), {})});
    return to;
}

// The problem of the file in a fresh engine model, with the time limit and thread count of the
// current one: objects made before keep the model they belong to. The objective terms and the
// counts of addVar belong to the model replaced, and go with it. A file the package wrote reads
// back with the model's own names (its name-map lines) and the objective's constant.
void scip_read(nb::handle self, nb::handle path) {
    nb::object p = file_path(path);
    Engine e = changing(self, "read");
    refuse_unreadable_mps(p);
    nb::object name = getattr_fast(self, ZARN_STR("_name"));
    auto fresh_model = [&] {
        nb::object m = new_engine_model(self, name);
        for (const char *param : {"limits/time", "parallel/maxnthreads"})
            call_on(m, ZARN_STR("setParam"), {nb::str(param), call_on(e.model, ZARN_STR("getParam"), {nb::str(param)})});
        return m;
    };
    nb::object fresh = fresh_model();
    try {
        call_on(fresh, ZARN_STR("readProblem"), {p});
    } catch (nb::python_error &err) {
        if (str(err.value()).find("plugin was not found") == std::string::npos) throw;
        raise_chained(PyExc_ValueError, nb::make_tuple(nb::str(("SCIP cannot read a file of the kind of " + zarn::repr(p) +
                                                                 ": its suffix names no format SCIP reads (such as .lp, .mps or .cip)").c_str())),
                      err.value(), true);
    }
    std::string low = lower(p);
    if (ends_with(low, ".gz")) low.resize(low.size() - 3);
    if (ends_with(low, ".lp")) fold_constant(fresh);
    NameMap names = name_map(file_bytes(p));
    fresh = with_own_names(fresh, names, fresh_model);
    auto m = names.find('m');
    if (m != names.end() && !m->second.empty()) {
        const std::string &own = m->second.begin()->second;
        call_on(fresh, ZARN_STR("setProbName"), {nb::str(own.c_str(), own.size())});
    }
    adopt(self, fresh);
    reset_bookkeeping(self);
}

// ---------------------------------------------------------------------------------------------
// Rows.

nb::handle g_constr_class;
nb::handle constr_class() { return g_constr_class; }

// The row handle's two fields are slots, filled directly when the backend makes one.
Py_ssize_t g_constr_model = 0, g_constr_ct = 0;

// The engine model and row of a handle, checked: TypeError for fields of other types.
std::pair<nb::object, nb::object> constr_fields(nb::handle self) {
    nb::object m = slot_or_attr(self, (PyTypeObject *)constr_class().ptr(), g_constr_model, ZARN_STR("_Constr__model"));
    nb::object ct = slot_or_attr(self, (PyTypeObject *)constr_class().ptr(), g_constr_ct, ZARN_STR("_Constr__ct"));
    if (!is_model(m.ptr())) raise(PyExc_TypeError, "_Constr's model must be a pyscipopt Model, got " + zarn::repr(m));
    if (!is_instance(ct.ptr(), constraint_class()))
        raise(PyExc_TypeError, "_Constr's row must be a pyscipopt Constraint, got " + zarn::repr(ct));
    return {m, ct};
}

nb::object constr_pi(nb::handle self) {
    auto [m, ct] = constr_fields(self);
    const char *none = "Pi: no dual value, ";
    std::uintptr_t p = PyLong_AsSize_t(call_on(ct, ZARN_STR("ptr"), {}).ptr());
    if (p == 0) raise(PyExc_RuntimeError, std::string(none) + "the row was deleted from its model");
    nb::object mark = model_mark(m);
    if (cons_mark(ct.ptr()) != mark.ptr()) {  // a handle made by hand: the row must be its model's
        bool found = false;
        for (nb::handle c : call_on(m, ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed")))
            if (PyLong_AsSize_t(call_on(c, ZARN_STR("ptr"), {}).ptr()) == p) found = true;
        if (!found) raise(PyExc_ValueError, std::string(none) + "the row " + zarn::repr(ct) + " is not a row of its model");
        if (cons_mark(ct.ptr()) == Py_None) set_cons_mark(ct.ptr(), mark);
    }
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

nb::object make_constr(nb::handle model, nb::handle ct, nb::handle mark) {
    auto *type = (PyTypeObject *)constr_class().ptr();
    nb::object self = checked(type->tp_alloc(type, 0));
    *(PyObject **)((char *)self.ptr() + g_constr_model) = nb::borrow(model).release().ptr();
    *(PyObject **)((char *)self.ptr() + g_constr_ct) = nb::borrow(ct).release().ptr();
    if (cons_mark(ct.ptr()) == Py_None) set_cons_mark(ct.ptr(), mark);
    return self;
}

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::handle g_override;

// Annotations are written as the module's own source would write them, and evaluated in the
// module's namespace.
struct Ops {
    nb::dict &ns;
    nb::dict &g;
    const char *cls;

    nb::object ann(const char *text) const { return builtin("eval")(nb::str(text), g); }
    FastParam P(const char *name, const char *a = nullptr) const { return {name, nb::object(), a ? ann(a) : nb::object()}; }
    FastParam D(const char *name, nb::handle def, const char *a = nullptr) const {
        return {name, nb::borrow(def), a ? ann(a) : nb::object()};
    }
    FastParam S(const char *name) const { return fast_star(name); }

    template <typename F>
    nb::object make(const char *name, std::vector<FastParam> params, F f, const char *doc = nullptr,
                    const char *returns = nullptr) const {
        nb::object ret = returns ? ann(returns) : nb::object();
        return fast_annotated_operation(kModule, cls, name, params, f, doc, ret);
    }
};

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

nb::object make_constr_class(nb::dict &g) {
    nb::dict ns;
    Ops o{ns, g, "_Constr"};
    ns["__doc__"] = nb::none();
    ns["__slots__"] = nb::make_tuple("_Constr__model", "_Constr__ct");
    ns["__init__"] = o.make(
        "__init__", {o.P("m", "Model"), o.P("ct")},
        [](nb::handle self, nb::handle m, nb::handle ct) {
            if (!is_model(m.ptr())) raise(PyExc_TypeError, "_Constr needs the pyscipopt Model of its row, got " + zarn::repr(m));
            if (!is_instance(ct.ptr(), constraint_class()))
                raise(PyExc_TypeError, "_Constr needs a pyscipopt Constraint, got " + zarn::repr(ct));
            setattr_fast(self, ZARN_STR("_Constr__model"), m);
            setattr_fast(self, ZARN_STR("_Constr__ct"), ct);
        },
        nullptr, "None");
    ns["Pi"] = property(o.make("Pi", {}, [](nb::handle self) { return constr_pi(self); }));
    nb::object cls = make_class("_Constr", nb::make_tuple(builtin("object")), ns, nb::str(kModule));
    g_constr_model = slot_offset(cls, "_Constr__model");
    g_constr_ct = slot_offset(cls, "_Constr__ct");
    return cls;
}

nb::object make_solver_class(nb::dict &g) {
    nb::dict ns;
    Ops o{ns, g, "ScipSolver"};
    ns["__doc__"] = nb::str("\n    模型\n    ");
    nb::handle inf = infinity(), C = vtype::CONTINUOUS();
    using h = nb::handle;
    // An operation of the model contract (marked override), with its docstring where it has one.
    auto op = [&](const char *name, std::vector<FastParam> params, auto f, const char *returns = nullptr) {
        auto it = docs().find(name);
        ns[name] = g_override(o.make(name, std::move(params), f, it != docs().end() ? it->second.c_str() : nullptr, returns));
    };

    ns["__init__"] = o.make("__init__", {o.D("solver_id", nb::str("SCIP_ORI")), o.D("name", nb::str(""))}, &scip_init);
    op("Sum", {o.P("expr_array")}, [](h, h arr) { return sum_of(arr); }, "float");
    op("setHint", {o.P("start", "List[Tuple[Any, Real]]")}, &scip_set_hint);
    op("setTimeLimit", {o.P("time_limit_seconds")}, &scip_set_time_limit);
    op("wall_time", {}, [](h self) { return call_on(engine_model(self), ZARN_STR("getSolvingTime"), {}); }, "int");
    op("iterations", {}, [](h self) { return solve_count(self, ZARN_STR("getNLPIterations")); }, "int");
    op("nodes", {}, [](h self) { return solve_count(self, ZARN_STR("getNTotalNodes")); }, "int");
    op("addVar",
       {o.D("lb", nb::float_(0.0), "Real"), o.D("ub", inf, "Real"), o.D("vtype", C, "Vtype"), o.D("name", nb::str(""), "str")},
       &scip_add_var, "IVar");
    op("addVars",
       {o.S("indices"), o.D("lb", nb::float_(0.0), "Real"), o.D("ub", inf, "Real"), o.D("vtype", C, "Vtype"),
        o.D("name", nb::str(""), "str")},
       &scip_add_vars);
    op("getVars", {}, &scip_get_vars, "List[IVar]");
    op("getConstrs", {}, [](h self) {
        return call_on(engine_model(self), ZARN_STR("getConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
    });
    op("addConstr", {o.P("lin_expr"), o.P("name", "str")}, &scip_add_constr, "IConstraint");
    op("addConstrs", {o.P("lin_exprs"), o.P("name")}, &scip_add_constrs);
    op("setObjective", {o.P("expr")}, &scip_set_objective);
    op("setObjectiveN",
       {o.P("expr"), o.P("index", "int"), o.D("priority", nb::int_(0), "int"), o.D("weight", nb::int_(1), "float"),
        o.D("name", nb::str(""), "str")},
       &scip_set_objective_n);
    op("addGenConstrAnd", {o.P("resvar"), o.P("varList", "List[IVar]"), o.P("name", "str")},
       [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrAnd", r, l, name); });
    op("addGenConstrOr", {o.P("resvar", "IVar"), o.P("varList", "List[IVar]"), o.P("name", "str")},
       [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrOr", r, l, name); });
    op("addGenConstrXOr", {o.P("resvar", "IVar"), o.P("varList", "List[IVar]"), o.P("name", "str")},
       [](h self, h r, h l, h name) { scip_logical(self, "addGenConstrXOr", r, l, name); });
    op("addGenConstrPWL",
       {o.P("var_x"), o.P("var_y"), o.P("x_range"), o.P("y_range"), o.P("cmp_type"), o.P("M"), o.P("name", "str")},
       &scip_pwl);
    ns["calc_ava_m"] = o.make("calc_ava_m", {o.P("expr")}, &scip_calc_ava_m);
    op("addGenConstrIndicator",
       {o.P("binvar", "IVar"), o.P("binval", "bool"), o.P("lhs", "IVar"), o.P("sense", "CmpType"), o.P("rhs", "float"),
        o.P("M", "float"), o.P("name", "str")},
       &scip_indicator_gen);
    op("addIndicator", {o.P("binvar", "IVar"), o.P("binval", "bool"), o.P("constr"), o.P("name", "str")}, &scip_indicator);
    op("addGenConstrAbs", {o.P("resvar"), o.P("var_abs", "IVar"), o.P("M"), o.P("name", "str")}, &scip_abs);
    op("addGenConstrMultiply", {o.P("z", "IVar"), o.P("l", "Tuple[IVar, IVar]"), o.P("name", "str")}, &scip_multiply);
    op("addRange",
       {o.P("expr"), o.P("min_value", "Union[float, int]"), o.P("max_value", "Union[float, int]"), o.P("name", "str")},
       &scip_add_range);
    op("calc_lbub_and_expr", {o.P("constr")},
       [](h, h) -> nb::object {
           PyErr_SetNone(PyExc_NotImplementedError);
           throw nb::python_error();
       },
       "Tuple[Real, Real, Any]");
    op("addConstrOr",
       {o.P("constrs", "List"), o.D("ok_num", nb::int_(1), "int"), o.D("cmp_type", cmptype::EQUAL(), "CmpType"),
        o.D("M", nb::none()), o.D("name", nb::str(""))},
       &scip_constr_or);
    op("numVars", {o.D("vtype", nb::none(), "Optional[Vtype]")}, &scip_num_vars, "int");
    op("numConstraints", {}, [](h self) {
        return call_on(engine_model(self), ZARN_STR("getNConss"), {nb::bool_(false)}, ZARN_KW("transformed"));
    }, "int");
    op("write", {o.P("filename", "str"), o.D("obfuscated", nb::bool_(false))}, &scip_write);
    op("read", {o.P("path", "str")}, &scip_read);
    ns["ObjVal"] = property(g_override(o.make("ObjVal", {}, &scip_obj_val)));
    ns["_set_params"] = o.make("_set_params", {}, &scip_set_params);
    op("optimize", {o.D("obj_type", objtype::MINIMIZE(), "ObjType")}, &scip_optimize, "OptimizationStatus");
    op("clear", {}, &scip_clear);
    op("close", {}, [](h self) { call_on(self, ZARN_STR("clear"), {}); });
    op("valueExpression", {o.P("expression")}, &scip_value);
    op("newIntervalVar", {o.P("start"), o.P("size"), o.P("end"), o.P("name", "str")}, &scip_interval, "IntervalVar");
    op("addNoOverlap", {o.P("interval_vars", "List[IntervalVar]"), o.P("M", "int"), o.P("name", "str")},
       &scip_no_overlap);
    op("setNumThreads", {o.P("num_theads", "int")}, &scip_set_num_threads);
    op("addSOS", {o.P("type", "SOSType"), o.P("vars", "Sequence[IVar]"), o.D("wts", nb::none()), o.D("name", nb::none())},
       &scip_sos);
    op("getVarType", {o.P("var", "Any")}, &scip_get_var_type, "Vtype");
    // Checked first, so that a refused call adds nothing; then the shared bodies, or SCIP's own
    // constraints where the bounds give no big-M.
    op("addGenConstrMax",
       {o.P("target_expr"), o.P("cmp_type"), o.P("max_array"), o.D("name", nb::str("")), o.D("M", nb::none())},
       [](h self, h t, h c, h a, h name, h M) { scip_extreme(self, "addGenConstrMax", t, c, a, name, M); });
    op("addGenConstrMin",
       {o.P("target_expr"), o.P("cmp_type"), o.P("min_array"), o.D("name", nb::str("")), o.D("M", nb::none())},
       [](h self, h t, h c, h a, h name, h M) { scip_extreme(self, "addGenConstrMin", t, c, a, name, M); });

    g_add_var = nb::object(ns["addVar"]).release();  // kept for the life of the interpreter
    nb::object meta = builtin("type")(imodel());
    return make_class("ScipSolver", nb::make_tuple(imodel()), ns, nb::str(kModule), meta);
}

}  // namespace

ZARN_MODULE(scipsolver) {
    counter_names[0] = intern("_num_inter_vars");
    counter_names[1] = intern("_num_binary_vars");
    counter_names[2] = intern("_num_coutinuous_vars");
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
    nb::object constr = make_constr_class(g);
    g_constr_class = constr.inc_ref();  // kept for the life of the interpreter
    g["_Constr"] = constr;
    g["ScipSolver"] = make_solver_class(g);
}

}  // namespace zarn
