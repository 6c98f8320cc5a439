// zarn.cplexmpsolver: CplexMpSolver, the linear backend over docplex's linear layer and CPLEX.
//
// The backend is a Python class derived from the model contract IModel; its methods are C++.
// Variables and rows handed out are docplex's own objects (zarn.variable_cplex gives variables
// X/VarName/LB/UB, this module gives docplex's linear rows Pi). Objectives are recorded and
// installed at every solve; parameters are applied at every solve when they are set.
#include "common/kit.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "cplex/docplex_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.cplexmpsolver";
// CPLEX's smallest feasibility tolerance.
constexpr double kMinFeasibilityTol = 1e-9;
// CPLEX's largest time limit, its "no limit".
constexpr double kMaxTimeLimit = 1e75;

using h = nb::handle;

nb::handle imodel() { return py_attr("zarn.interface_", "IModel"); }

PyObject *model_field() { return ZARN_STR("_CplexMpSolver__model"); }
PyObject *lines_field() { return ZARN_STR("_CplexMpSolver__line_expr_object"); }
PyObject *simple_field() { return ZARN_STR("_CplexMpSolver__expr_simple_object"); }

// The engine model lives in a slot of the backend class (no attribute lookup on every operation).
PyTypeObject *g_solver_type = nullptr;
Py_ssize_t g_model_offset = 0;

// The engine model; one released by close() is an error of its own.
nb::object model_of(h self) {
    nb::object m = slot_or_attr(self, g_solver_type, g_model_offset, model_field());
    if (m.is_none()) raise(PyExc_RuntimeError, "the CPLEX model of this backend was released by close()");
    return m;
}

// docplex's classes whose fields the checks below read directly: for exactly these classes the
// properties and iterators docplex would be asked through (`model`, `left_expr`, `iter_terms`,
// `iter_variables`) return those very fields, so reading them costs no Python frame. Objects of
// any other class, subclasses included, take the general road through docplex's own methods.
struct Docplex {
    PyTypeObject *Var, *LinearExpr, *MonomialExpr, *ConstantExpr, *ZeroExpr, *LinearConstraint;
};

const Docplex &docplex() {
    static const Docplex D{
        (PyTypeObject *)py_attr("docplex.mp.dvar", "Var").ptr(),
        (PyTypeObject *)py_attr("docplex.mp.linear", "LinearExpr").ptr(),
        (PyTypeObject *)py_attr("docplex.mp.linear", "MonomialExpr").ptr(),
        (PyTypeObject *)py_attr("docplex.mp.linear", "ConstantExpr").ptr(),
        (PyTypeObject *)py_attr("docplex.mp.linear", "ZeroExpr").ptr(),
        (PyTypeObject *)py_attr("docplex.mp.constr", "LinearConstraint").ptr(),
    };
    return D;
}

// docplex leaves a variable of another model, or of this model before `clear`, to the engine,
// which then reads its index as a column of this model (a different variable, or an error).
// Objectives, hints, SOS members and indicator switches are checked here; rows docplex checks.
[[noreturn]] void foreign(h var, const char *what) {
    raise(PyExc_ValueError, std::string(what) + ": " + zarn::repr(var) +
                                " is not a variable of this model; it belongs to another model, or to this model "
                                "before clear() or read()");
}

void require_own_var(h model, h var, const char *what) {
    // A docplex variable's `model` is its field `_model`.
    PyObject *field = Py_TYPE(var.ptr()) == docplex().Var ? ZARN_STR("_model") : ZARN_STR("model");
    PyObject *owner = PyObject_GetAttr(var.ptr(), field);
    if (!owner) {
        PyErr_Clear();
        return;  // not a docplex object: docplex answers for it
    }
    bool same = owner == model.ptr();
    Py_DECREF(owner);
    if (!same) foreign(var, what);
}

// Every variable of a docplex variable or expression belongs to `model`; numbers pass.
void require_own(h model, h expr, const char *what) {
    PyObject *o = expr.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o) || expr.is_none()) return;
    const Docplex &D = docplex();
    PyTypeObject *t = Py_TYPE(o);
    if (t == D.ConstantExpr || t == D.ZeroExpr) return;  // no variables
    if (t == D.MonomialExpr) return require_own_var(model, getattr_fast(expr, ZARN_STR("_dvar")), what);
    if (t == D.LinearExpr) {
        nb::object terms = getattr_fast(expr, ZARN_STR("_terms"));
        if (PyDict_Check(terms.ptr())) {
            PyObject *var, *coef;
            Py_ssize_t pos = 0;
            while (PyDict_Next(terms.ptr(), &pos, &var, &coef)) require_own_var(model, var, what);
            return;
        }
    }
    if (PyObject_IsInstance(o, (PyObject *)D.Var) == 1) {
        require_own_var(model, expr, what);
        return;
    }
    PyObject *it = PyObject_GetAttr(o, ZARN_STR("iter_variables"));
    if (!it) {
        PyErr_Clear();
        return;
    }
    nb::object vars = checked(PyObject_CallNoArgs(nb::steal(it).ptr()));
    for (h v : vars) require_own_var(model, v, what);
}

// docplex writes an infinite coefficient (and any beyond CPLEX's range) as 1e20, which CPLEX
// takes for an ordinary number: a row or objective with x * inf would be solved as if it held
// 1e20 * x (a tiny or enormous value reported as optimal). Such terms are refused here, as are
// constants that are not finite in an objective. `what` names the expression, `name` (if any) the
// row, both only for the message.
bool is_real(h o) { return (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())) || PyFloat_Check(o.ptr()); }

constexpr double kCoefLimit = cplex::kEngineInf;

[[noreturn]] void bad_coefficient(h var, h coef, const char *what, h name) {
    std::string where = what;
    if (name.is_valid() && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0)
        where += " " + zarn::repr(name);
    raise(PyExc_ValueError, "the coefficient of " + zarn::repr(nb::str(var)) + " in " + where + " is " +
                                zarn::repr(coef) +
                                ", not a finite number within CPLEX's range (docplex writes an infinite "
                                "coefficient, or one of 1e+20 or more, as 1e+20)");
}

void check_coefficient(h var, h coef, const char *what, h name) {
    double c = PyFloat_CheckExact(coef.ptr()) ? PyFloat_AS_DOUBLE(coef.ptr()) : as_double(coef);
    if (!(std::fabs(c) < kCoefLimit)) bad_coefficient(var, coef, what, name);
}

void check_term_dict(h terms, const char *what, h name) {
    PyObject *var, *coef;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms.ptr(), &pos, &var, &coef)) check_coefficient(var, coef, what, name);
}

// The coefficients of a docplex expression (linear, or quadratic with its linear part).
void check_expr_terms(h expr, const char *what, h name) {
    PyObject *o = expr.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o) || expr.is_none()) return;
    const Docplex &D = docplex();
    PyTypeObject *t = Py_TYPE(o);
    if (t == D.Var || t == D.ConstantExpr || t == D.ZeroExpr) return;  // coefficient 1, or no terms
    if (t == D.MonomialExpr) {
        check_coefficient(getattr_fast(expr, ZARN_STR("_dvar")), getattr_fast(expr, ZARN_STR("_coef")), what, name);
        return;
    }
    if (PyObject_IsInstance(o, (PyObject *)D.Var) == 1) return;  // coefficient 1
    if (t == D.LinearExpr || PyObject_IsInstance(o, (PyObject *)D.LinearExpr) == 1) {
        nb::object terms = getattr_fast(expr, ZARN_STR("_terms"));
        if (PyDict_Check(terms.ptr())) return check_term_dict(terms, what, name);
    }
    PyObject *it = PyObject_GetAttr(o, ZARN_STR("iter_terms"));
    if (!it) {
        PyErr_Clear();
        return;  // not a docplex expression: docplex answers for it
    }
    for (h term : nb::object(checked(PyObject_CallNoArgs(nb::steal(it).ptr())))) {
        auto [var, coef] = unpack_pair(term);
        check_coefficient(var, coef, what, name);
    }
    PyObject *quads = PyObject_GetAttr(o, ZARN_STR("iter_quad_triplets"));
    if (!quads) {
        PyErr_Clear();
        return;
    }
    for (h triplet : nb::object(checked(PyObject_CallNoArgs(nb::steal(quads).ptr())))) {
        nb::object t = nb::borrow(triplet);
        nb::str product((zarn::str(t[0]) + "*" + zarn::str(t[1])).c_str());
        check_coefficient(product, t[2], what, name);
    }
}

// The coefficients of a row: both sides of a comparison, the expression of a range, the row of an
// indicator or equivalence.
void check_row_terms(h row, const char *what, h name) {
    PyObject *left;
    PyObject *right_field = ZARN_STR("right_expr");
    if (Py_TYPE(row.ptr()) == docplex().LinearConstraint) {  // the sides are its fields
        left = PyObject_GetAttr(row.ptr(), ZARN_STR("_left_expr"));
        right_field = ZARN_STR("_right_expr");
    } else {
        left = PyObject_GetAttr(row.ptr(), ZARN_STR("left_expr"));
    }
    if (left) {
        nb::object l = nb::steal(left);
        check_expr_terms(l, what, name);
        check_expr_terms(getattr_fast(row, right_field), what, name);
        return;
    }
    PyErr_Clear();
    for (PyObject *field : {ZARN_STR("expr"), ZARN_STR("linear_constraint")}) {
        PyObject *inner = PyObject_GetAttr(row.ptr(), field);
        if (!inner) {
            PyErr_Clear();
            continue;
        }
        nb::object i = nb::steal(inner);
        if (field == ZARN_STR("expr")) check_expr_terms(i, what, name);
        else check_row_terms(i, what, name);
        return;
    }
}

// An objective: its coefficients, and a constant that must be finite.
void check_objective_terms(h expr) {
    if (is_real(expr)) {
        require_finite(expr, "the objective");
        return;
    }
    check_expr_terms(expr, "the objective", nb::handle());
    PyObject *c = PyObject_GetAttr(expr.ptr(), ZARN_STR("constant"));
    if (!c) {
        PyErr_Clear();
        return;
    }
    nb::object constant = nb::steal(c);
    if (is_real(constant)) require_finite(constant, "the constant term of the objective");
}

nb::object add(h a, h b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(h a, h b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(h a, h b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object cmp(h a, int op, h b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }


// The engine parameter at a dotted path of the model's parameter tree, e.g. "mip.tolerances.mipgap".
nb::object engine_param(h model, std::initializer_list<const char *> path) {
    nb::object p = getattr_fast(model, ZARN_STR("parameters"));
    for (const char *part : path) p = p.attr(part);
    return p;
}

// A number that must be given, not NaN and not negative; `what` names it in the message.
double non_negative(h value, const std::string &what) {
    if (!is_real(value) && !(PyNumber_Check(value.ptr()) && !PyBool_Check(value.ptr())))
        raise(PyExc_TypeError, what + " must be a number, got " + zarn::repr(value));
    double d = as_double(value);
    if (std::isnan(d) || d < 0) raise(PyExc_ValueError, what + " must be a non-negative number, got " + zarn::repr(value));
    return d;
}

// A list or tuple as it is; any other iterable read into a list.
nb::object items_of(h var_list) {
    if (PyList_Check(var_list.ptr()) || PyTuple_Check(var_list.ptr())) return nb::borrow(var_list);
    return contracts::to_list(var_list);
}

void add_row(h self, h row, h name) { call_on(self, ZARN_STR("addConstr"), {row, name}, ZARN_KW("name")); }

// ---------------------------------------------------------------------------------------------
// Construction, objectives and plain operations.

nb::object new_lines() { return py_attr("collections", "defaultdict")(builtin("list")); }

void reset_objectives(h self) {
    setattr_fast(self, lines_field(), new_lines());
    setattr_fast(self, simple_field(), nb::none());
}

nb::object new_engine_model(h self) {
    return call(py_attr("docplex.mp.model", "Model"), {getattr_fast(self, ZARN_STR("name"))});
}

void mp_init(h self, h name) {
    contract_body(ZARN_STR("__init__"), self, {nb::str("CPLEX"), name});
    check_name(name, "the model name");
    setattr_fast(self, model_field(), new_engine_model(self));
    reset_objectives(self);
}

nb::object mp_add_var(h self, h lb, h ub, h vt, h name) {
    int kind;
    nb::handle C = vtype::CONTINUOUS(), I = vtype::INTEGER(), B = vtype::BINARY();
    if (vt.ptr() == C.ptr()) kind = 0;
    else if (vt.ptr() == I.ptr()) kind = 1;
    else if (vt.ptr() == B.ptr()) kind = 2;
    else if (eq(vt, C)) kind = 0;
    else if (eq(vt, I)) kind = 1;
    else if (eq(vt, B)) kind = 2;
    else
        raise(PyExc_ValueError, "vtype must be Vtype.CONTINUOUS, Vtype.INTEGER or Vtype.BINARY, got " + zarn::repr(vt));
    check_name(name, "the variable name");
    nb::object model = model_of(self);
    nb::object var;
    if (kind == 2) {
        var = call_on(model, ZARN_STR("binary_var"), {name}, ZARN_KW("name"));
    } else {
        nb::object lo = cplex::engine_value(lb, "the lower bound of a variable");
        nb::object hi = cplex::engine_value(ub, "the upper bound of a variable");
        var = call_on(model, kind == 0 ? ZARN_STR("continuous_var") : ZARN_STR("integer_var"), {lo, hi, name},
                      ZARN_KW("lb", "ub", "name"));
    }
    setattr_fast(var, ZARN_STR("_solver"), self);
    return var;
}

nb::object mp_add_vars(h self, nb::args indices, h lb, h ub, h vt, h name) {
    nb::dict kw;
    kw["lb"] = lb;
    kw["ub"] = ub;
    kw["vtype"] = vt;
    kw["name"] = name;
    nb::list args;
    args.append(self);
    for (h i : indices) args.append(i);
    return checked(PyObject_Call(imodel().attr("addVars").ptr(), nb::tuple(args).ptr(), kw.ptr()));
}

nb::object mp_add_constr(h self, h lin_expr, h name) {
    check_name(name, "the row name");
    check_row_terms(lin_expr, "the row", name);
    return call_on(model_of(self), ZARN_STR("add_constraint"), {lin_expr, name}, ZARN_KW("ctname"));
}

void mp_add_constrs(h self, h lin_exprs, h name) {
    check_name(name, "the row name");
    // An empty base name leaves the rows unnamed (docplex would number them "1", "2", ... and
    // repeat those names on every call).
    bool unnamed = name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0);
    // The rows are checked before any of them reaches the engine (a generator is read once, here).
    nb::object rows = items_of(lin_exprs);
    for (h row : rows) check_row_terms(row, "a row of addConstrs", name);
    call_on(model_of(self), ZARN_STR("add_constraints_"), {rows, unnamed ? nb::none() : nb::borrow(name)},
            ZARN_KW("names"));
}

void mp_set_objective(h self, h expr) {
    check_objective_terms(expr);
    require_own(model_of(self), expr, "the objective");
    setattr_fast(self, simple_field(), expr);
}

void mp_set_objective_n(h self, h expr, h /*index*/, h priority, h weight, h /*name*/) {
    check_objective_terms(expr);
    require_finite(weight, "the weight of an objective");
    if (!priority.is_none()) require_finite(priority, "the priority of an objective");
    require_own(model_of(self), expr, "the objective");
    setattr_fast(self, ZARN_STR("_flag_objective_n"), nb::bool_(true));
    nb::object lines = getattr_fast(self, lines_field());
    nb::list(lines[nb::str("exprs")]).append(expr);
    nb::list(lines[nb::str("priority")]).append(priority);
    nb::list(lines[nb::str("weight")]).append(weight);
}

nb::object mp_num_vars(h self, h vt) {
    nb::object model = model_of(self);
    if (vt.is_none()) return getattr_fast(model, ZARN_STR("number_of_variables"));
    if (eq(vt, vtype::CONTINUOUS())) return getattr_fast(model, ZARN_STR("number_of_continuous_variables"));
    if (eq(vt, vtype::INTEGER())) return getattr_fast(model, ZARN_STR("number_of_integer_variables"));
    return getattr_fast(model, ZARN_STR("number_of_binary_variables"));
}

nb::object mp_get_var_type(h, h var) {
    nb::object code = getattr_fast(var, ZARN_STR("cplex_typecode"));
    if (eq(code, nb::str("C"))) return nb::borrow(vtype::CONTINUOUS());
    if (eq(code, nb::str("B"))) return nb::borrow(vtype::BINARY());
    return nb::borrow(vtype::INTEGER());
}

void mp_set_hint(h self, h start) {
    nb::object model = model_of(self);
    nb::list vars, values;
    for (h item : start) {
        auto [v, x] = unpack_pair(item);
        require_own(model, v, "a hint");
        if (is_real(x)) require_finite(x, "the start value of " + zarn::repr(v));
        vars.append(v);
        values.append(x);
    }
    Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    if (n == 0) return;  // the engine refuses an empty start; there is nothing to hint
    nb::object warm = call_on(model, ZARN_STR("new_solution"), {});
    for (Py_ssize_t i = 0; i < n; ++i)
        call_on(warm, ZARN_STR("add_var_value"), {PyList_GET_ITEM(vars.ptr(), i), PyList_GET_ITEM(values.ptr(), i)});
    call_on(model, ZARN_STR("add_mip_start"), {warm});
}

void mp_set_num_threads(h self, h n) {
    if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
        raise(PyExc_TypeError, "the number of threads must be an int, got " + zarn::repr(n));
    if (as_double(n) < 0) raise(PyExc_ValueError, "the number of threads must not be negative, got " + zarn::repr(n));
    nb::object model = model_of(self);
    nb::object params = getattr_fast(getattr_fast(model, ZARN_STR("context")), ZARN_STR("cplex_parameters"));
    params.attr("threads").attr("set")(n);
}

void mp_add_sos(h self, h type, h vars, h wts, h name) {
    int k;
    if (type.ptr() == sostype::SOS1().ptr() || (is_real(type) && eq(type, nb::int_(1)))) k = 1;
    else if (type.ptr() == sostype::SOS2().ptr() || (is_real(type) && eq(type, nb::int_(2)))) k = 2;
    else raise(PyExc_ValueError, "type must be SOSType.SOS1 (or 1) or SOSType.SOS2 (or 2), got " + zarn::repr(type));
    check_name(name, "the SOS name");
    nb::object model = model_of(self);
    nb::list members = contracts::to_list(vars);
    for (h v : members) require_own(model, v, "an SOS member");
    nb::object weights = nb::none();
    if (!wts.is_none()) {
        nb::list w = contracts::to_list(wts);
        for (h x : w)
            if (contracts::is_nan(x)) raise(PyExc_ValueError, "wts must not hold NaN: the weights order the set");
        weights = w;
    }
    call_on(model, ZARN_STR("add_sos"), {members, nb::int_(k), weights, name},
            ZARN_KW("sos_arg", "weights", "name"));
}

nb::object mp_value_expression(h, h e) { return getattr_fast(e, ZARN_STR("solution_value")); }

// ---------------------------------------------------------------------------------------------
// Solving and results.

void mp_set_time_limit(h self, h seconds) {
    double s = non_negative(seconds, "the time limit");
    nb::object model = model_of(self);
    // docplex's set_time_limit raises any limit below one second to one second; the engine
    // parameter takes the limit as given.
    nb::object value = s >= kMaxTimeLimit ? nb::object(nb::float_(kMaxTimeLimit)) : nb::borrow(seconds);
    engine_param(model, {"timelimit"}).attr("set")(value);
}

nb::object solve_details(h self) { return getattr_fast(model_of(self), ZARN_STR("solve_details")); }

nb::object mp_wall_time(h self) {
    nb::object sd = solve_details(self);
    if (sd.is_none()) return nb::int_(0);  // no solve yet
    return mul(getattr_fast(sd, ZARN_STR("time")), nb::int_(1000));
}

nb::object mp_iterations(h self) {
    nb::object sd = solve_details(self);
    if (sd.is_none()) return nb::int_(0);
    return getattr_fast(sd, ZARN_STR("nb_iterations"));
}

nb::object mp_nodes(h self) {
    nb::object sd = solve_details(self);
    if (sd.is_none()) return nb::int_(-1);
    return getattr_fast(sd, ZARN_STR("nb_nodes_processed"));
}

void apply_params(h self, h model) {
    nb::object params = getattr_fast(self, ZARN_STR("_params"));
    nb::object tl = params.attr("TimeLimit");
    if (!tl.is_none()) call_on(self, ZARN_STR("setTimeLimit"), {tl});
    nb::object gap = params.attr("MIPGap");
    if (!gap.is_none()) {
        non_negative(gap, "Params.MIPGap");
        engine_param(model, {"mip", "tolerances", "mipgap"}).attr("set")(gap);
    }
    nb::object prec = params.attr("Precision");
    if (!prec.is_none()) {
        // The solver's feasibility tolerance; below the engine's smallest one, that one.
        double p = non_negative(prec, "Params.Precision");
        nb::object value = p < kMinFeasibilityTol ? nb::object(nb::float_(kMinFeasibilityTol)) : nb::borrow(prec);
        engine_param(model, {"simplex", "tolerances", "feasibility"}).attr("set")(value);
    }
}

void install_objective(h self, h model, bool minimize) {
    nb::str sense(minimize ? "min" : "max");
    if (truthy(getattr_fast(self, ZARN_STR("_flag_objective_n")))) {
        nb::object lines = getattr_fast(self, lines_field());
        // An omitted priority is the engine's "no change", which keeps whatever priority the
        // engine held at that position: it goes as 0, the priority of a new objective.
        nb::list priorities;
        for (h p : lines[nb::str("priority")]) priorities.append(p.is_none() ? nb::object(nb::int_(0)) : nb::borrow(p));
        call_on(model, ZARN_STR("set_multi_objective"), {sense, lines[nb::str("exprs")], priorities, lines[nb::str("weight")]});
        return;
    }
    nb::object expr = getattr_fast(self, simple_field());
    if (expr.is_none()) {
        // No objective recorded: keep the engine's own (empty, or the one read from a file).
        call_on(model, ZARN_STR("set_objective_sense"), {sense});
        return;
    }
    call_on(model, ZARN_STR("set_objective"), {sense, expr});
}

// The engine's status of the last solve, as CPLEX's status codes group them.
enum class Outcome { None, Optimal, Infeasible, InfOrUnbd, Unbounded, Other };

Outcome outcome(h model) {
    nb::object sd = getattr_fast(model, ZARN_STR("solve_details"));
    if (sd.is_none()) return Outcome::None;
    long code = nb::cast<long>(getattr_fast(sd, ZARN_STR("status_code")));
    switch (code) {
        case 1: case 101: case 102: case 301:  // optimal (within the gap asked for)
            return Outcome::Optimal;
        case 3: case 103: case 302:
            return Outcome::Infeasible;
        case 4: case 119: case 303:
            return Outcome::InfOrUnbd;
        case 2: case 118: case 304:
            return Outcome::Unbounded;
        default:
            return Outcome::Other;
    }
}

nb::object run_solve(h model, bool log) {
    return call_on(model, ZARN_STR("solve"), {nb::bool_(log)}, ZARN_KW("log_output"));
}

nb::object mp_optimize(h self, h obj_type) {
    nb::object model = model_of(self);
    apply_params(self, model);
    bool minimize = obj_type.ptr() == objtype::MINIMIZE().ptr();
    install_objective(self, model, minimize);
    bool log = truthy(getattr_fast(self, ZARN_STR("_params")).attr("EnableOutput"));
    nb::object sol = run_solve(model, log);
    Outcome out = outcome(model);
    if (out == Outcome::InfOrUnbd) {
        // The engine answered "infeasible or unbounded": a model with a feasible point is
        // unbounded, one without is infeasible. Ask for any feasible point (objective 0), then
        // put the objective back.
        nb::object saved = getattr_fast(model, ZARN_STR("objective_expr"));
        nb::object sense = getattr_fast(model, ZARN_STR("objective_sense"));
        if (truthy(call_on(model, ZARN_STR("has_multi_objective"), {})))
            call_on(model, ZARN_STR("clear_multi_objective"), {});
        call_on(model, ZARN_STR("set_objective"), {sense, nb::int_(0)});
        nb::object feasible;
        try {
            feasible = run_solve(model, log);
        } catch (...) {
            call_on(model, ZARN_STR("set_objective"), {sense, saved});
            install_objective(self, model, minimize);
            throw;
        }
        Outcome again = outcome(model);
        call_on(model, ZARN_STR("set_objective"), {sense, saved});
        install_objective(self, model, minimize);
        if (truthy(feasible)) return nb::borrow(status("UNBOUNDED"));
        if (again == Outcome::Infeasible) return nb::borrow(status("INFEASIBLE"));
        return nb::borrow(status("UNBOUNDED"));  // undecided: the engine's own answer as such
    }
    if (out == Outcome::Unbounded) return nb::borrow(status("UNBOUNDED"));
    if (out == Outcome::Infeasible) return nb::borrow(status("INFEASIBLE"));
    if (truthy(sol)) return nb::borrow(status(out == Outcome::Optimal ? "OPTIMAL" : "FEASIBLE"));
    nb::object sd = getattr_fast(model, ZARN_STR("solve_details"));
    if (!sd.is_none() && truthy(call_on(sd, ZARN_STR("has_hit_limit"), {})))
        return nb::borrow(status("NO_SOLUTION_FOUND"));
    return nb::borrow(status("ERROR"));
}

nb::object mp_obj_val(h self) {
    nb::object model = model_of(self);
    if (truthy(call_on(model, ZARN_STR("has_multi_objective"), {}))) {
        // What the engine optimised first: the weighted objective of the highest priority.
        nb::object sol = getattr_fast(model, ZARN_STR("solution"));
        if (!sol.is_none()) {
            nb::object values = call_on(sol, ZARN_STR("get_blended_objective_value_by_priority"), {});
            return values[0];
        }
    }
    return getattr_fast(model, ZARN_STR("objective_value"));
}

// The backend continues on a fresh engine model with the same name and the parameters set on the
// old one. The old one is not emptied: docplex would keep the old variables' column indices, so
// that they would name the new model's columns. Objects handed out before keep their old model.
void mp_clear(h self) {
    nb::object old = model_of(self);
    nb::object fresh = new_engine_model(self);
    nb::object params = getattr_fast(fresh, ZARN_STR("parameters"));
    for (h p : call_on(getattr_fast(old, ZARN_STR("parameters")), ZARN_STR("generate_nondefault_params"), {}))
        call_on(params, ZARN_STR("find_parameter"), {getattr_fast(p, ZARN_STR("cpx_id"))})
            .attr("set")(call_on(p, ZARN_STR("get"), {}));
    setattr_fast(self, model_field(), fresh);
    contract_body(ZARN_STR("clear"), self, {});
    reset_objectives(self);
}

void mp_close(h self) {
    nb::object model = getattr_fast(self, model_field());
    if (model.is_none()) return;
    call_on(model, ZARN_STR("end"), {});
    setattr_fast(self, model_field(), nb::none());
}

// ---------------------------------------------------------------------------------------------
// Model files.

bool ends_with(const std::string &s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void mp_write(h self, h filename, h /*obfuscated*/) {
    nb::object path = py_attr("os", "fspath")(filename);
    if (!PyUnicode_Check(path.ptr())) raise(PyExc_TypeError, "the model file path must be a str");
    std::string lower = str(path.attr("lower")());
    nb::object model = model_of(self);
    nb::object text;
    // The file holds the recorded objective, in the sense of the engine model (that of the last
    // solve, minimise before any).
    bool is_lp = ends_with(lower, ".lp"), is_mps = ends_with(lower, ".mps");
    if (is_lp || is_mps) install_objective(self, model, !truthy(call_on(model, ZARN_STR("is_maximized"), {})));
    if (ends_with(lower, ".lp")) text = call_on(model, ZARN_STR("export_as_lp_string"), {});
    else if (ends_with(lower, ".mps")) text = call_on(model, ZARN_STR("export_as_mps_string"), {});
    else if (ends_with(lower, ".proto")) raise(PyExc_TypeError, ".proto 导出异常，待修复");
    else raise(PyExc_ValueError, "unknown model file suffix in " + zarn::repr(path) + ": use .lp or .mps");
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0)
        raise(PyExc_RuntimeError, "CPLEX produced no export of the model; " + zarn::repr(path) + " was not written");
    nb::object f = builtin("open")(path, "w", "encoding"_a = "utf-8");
    try {
        f.attr("write")(text);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// The model is replaced only once the file was read: a failed read leaves it as it was.
void mp_read(h self, h path) {
    model_of(self);  // a closed backend stays closed
    nb::handle reader = py_attr("docplex.mp.model_reader", "ModelReader");
    // Current docplex names it `read` (`read_model` is its deprecated synonym).
    nb::object fresh = reader.attr(nb::hasattr(reader, "read") ? "read" : "read_model")(path);
    if (fresh.is_none()) raise(PyExc_RuntimeError, "CPLEX could not read a model from " + zarn::repr(path));
    setattr_fast(self, model_field(), fresh);
    reset_objectives(self);
    setattr_fast(self, ZARN_STR("_flag_objective_n"), nb::none());
}

// ---------------------------------------------------------------------------------------------
// General constraints.

void logical_row(h self, h resvar, h var_list, h name, PyObject *op) {
    nb::object items = items_of(var_list);
    nb::object model = model_of(self);
    nb::object fn = getattr_fast(model, op);
    nb::object expr = checked(PyObject_CallObject(fn.ptr(), nb::tuple(items).ptr()));
    add_row(self, cmp(resvar, Py_EQ, expr), name);
}

// An omitted big-M becomes None, which the shared bodies derive from bounds.
nb::object shared_m(h self, h M) { return bounds::wants_auto_m(self, M) ? nb::none() : nb::borrow(M); }

void mp_pwl(h self, h var_x, h var_y, h x_range, h y_range, h cmp_type, h M, h name) {
    nb::object fn = imodel().attr("addGenConstrPWL");
    nb::object m = shared_m(self, M);
    PyObject *args[] = {nullptr, self.ptr(), var_x.ptr(), var_y.ptr(), x_range.ptr(), y_range.ptr(),
                        m.ptr(),  cmp_type.ptr(), name.ptr()};
    checked(PyObject_Vectorcall(fn.ptr(), args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, ZARN_KW("M", "cmp_type", "name")));
}

void mp_gen_indicator(h self, h binvar, h binval, h lhs, h sense, h rhs, h M, h name) {
    if (is_real(rhs)) require_not_nan(as_double(rhs), "rhs");
    nb::object fn = imodel().attr("addGenConstrIndicator");
    call_fn(fn, self, {binvar, binval, lhs, sense, rhs, shared_m(self, M), name}, ZARN_KW("name"));
}

void mp_indicator(h self, h binvar, h binval, h constr, h name) {
    check_name(name, "the indicator name");
    nb::object model = model_of(self);
    require_own(model, binvar, "the indicator's switch");
    check_row_terms(constr, "the indicator's row", name);
    call_on(model, ZARN_STR("add_indicator"), {binvar, constr, binval, name}, ZARN_KW("name"));
}

void mp_abs(h self, h resvar, h var_abs, h /*M*/, h name) {
    check_expr_terms(var_abs, "the argument of abs", name);
    nb::object a = call_on(model_of(self), ZARN_STR("abs"), {var_abs});
    add_row(self, cmp(a, Py_EQ, resvar), name);
}

// z = x * y with x a 0-1 variable: the rows over both bounds of y, which come from its variables'
// bounds (capped at the model's INFINITY).
void mp_multiply(h self, h z, h l, h name) {
    call_fn(imodel().attr("addGenConstrMultiply"), self, {z, l, name}, ZARN_KW("name"));
    nb::object x = l[nb::int_(0)], y = l[nb::int_(1)];
    bool x_bin = is_bool_var(x);
    bool y_bin = is_bool_var(y);
    if (!x_bin && !y_bin) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    if (y_bin) std::swap(x, y);
    bounds::Cap cap = bounds::model_cap(self);
    bounds::Interval b = bounds::of(y);
    nb::object L = bounds::capped(b.lo, cap), U = bounds::capped(b.hi, cap);
    nb::object off = sub(nb::int_(1), x);
    add_row(self, cmp(z, Py_LE, mul(x, U)), name);
    add_row(self, cmp(z, Py_GE, mul(x, L)), name);
    add_row(self, cmp(z, Py_LE, sub(y, mul(off, L))), name);
    add_row(self, cmp(z, Py_GE, sub(y, mul(off, U))), name);
}

void mp_range(h self, h expr, h min_value, h max_value, h name) {
    check_name(name, "the range name");
    nb::object lo = cplex::engine_value(min_value, "min_value");
    nb::object hi = cplex::engine_value(max_value, "max_value");
    check_expr_terms(expr, "the range", name);
    nb::object model = model_of(self);
    // docplex hands CPLEX a range as the right-hand side `max_value` with a negative span; with
    // CPLEX's infinity as that side the row is taken as unsatisfiable. Without an upper end the
    // range is the row expr >= min_value (with neither end, >= -infinity: a row that always holds).
    if (PyFloat_Check(hi.ptr()) && PyFloat_AS_DOUBLE(hi.ptr()) >= cplex::kEngineInf) {
        call_on(model, ZARN_STR("add_constraint"), {cmp(expr, Py_GE, lo), name}, ZARN_KW("ctname"));
        return;
    }
    call_on(model, ZARN_STR("add_range"), {lo, expr, hi, name}, ZARN_KW("rng_name"));
}

struct RowParts {
    nb::object lb, ub, expr;
};

// A side of a docplex row; a constant side as its number (docplex recurses without end when a
// constant expression is subtracted from another expression).
nb::object row_side(h constr, PyObject *which) {
    nb::object side = getattr_fast(constr, which);
    if (PyObject_IsInstance(side.ptr(), py_attr("docplex.mp.linear", "ConstantExpr").ptr()) == 1)
        return getattr_fast(side, ZARN_STR("constant"));
    return side;
}

RowParts row_parts(h self, h constr) {
    nb::object expr = sub(row_side(constr, ZARN_STR("left_expr")), row_side(constr, ZARN_STR("right_expr")));
    nb::object code = getattr_fast(constr, ZARN_STR("cplex_code"));
    nb::object inf = bounds::model_cap(self).value;
    nb::object lb = checked(PyNumber_Negative(inf.ptr())), ub = inf;
    nb::object zero = nb::int_(0);
    if (eq(code, nb::str("L"))) ub = zero;
    else if (eq(code, nb::str("G"))) lb = zero;
    else if (eq(code, nb::str("E"))) lb = ub = zero;
    return {lb, ub, expr};
}

nb::object mp_calc_lbub(h self, h constr) {
    RowParts p = row_parts(self, constr);
    return nb::make_tuple(p.lb, p.ub, p.expr);
}

// The shared k-of-n encoding, once every row was checked for coefficients CPLEX cannot take, so
// that a refused row adds nothing.
void mp_constr_or(h self, h constrs, h ok_num, h cmp_type, h M, h name) {
    nb::object rows = items_of(constrs);
    for (h row : rows) check_row_terms(row, "a row of addConstrOr", name);
    contracts::enc_constr_or(self, rows, ok_num, cmp_type, M, name);
}

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::handle g_override;

// An operation of the contract, marked `override`: a fast method (src/common/py.hpp), so that the
// facade's call reaches the body without an overload dispatcher.
template <typename F, typename... Extra>
void def(nb::dict &ns, const char *name, F f, const Extra &...extra) {
    ns[name] = g_override(fast_operation(kModule, "CplexMpSolver", name, f, extra...));
}

inline auto A(const char *n) { return nb::arg(n).none(); }

nb::object make_solver_class(nb::handle base) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object inf = nb::borrow(infinity());
    nb::object C = nb::borrow(vtype::CONTINUOUS());

    ns["__init__"] = method("__init__", &mp_init, A("name") = "");
    def(ns, "Sum", [](h self, h arr) { return call_on(model_of(self), ZARN_STR("sum"), {arr}); }, A("expr_array"));
    def(ns, "setHint", &mp_set_hint, A("start"));
    def(ns, "setTimeLimit", &mp_set_time_limit, A("time_limit_seconds"));
    def(ns, "wall_time", &mp_wall_time);
    def(ns, "iterations", &mp_iterations);
    def(ns, "nodes", &mp_nodes);
    def(ns, "addVar", &mp_add_var, A("lb") = 0.0, A("ub") = inf, A("vtype") = C, A("name") = "",
        "\nAdd a decision variable to a model.\n:param lb: Lower bound for new variable.\n"
        ":param ub: Upper bound for new variable.\n"
        ":param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).\n"
        ":param name: Name for new variable.\n:return: variable.\n");
    def(ns, "addVars", &mp_add_vars, nb::arg("indices"), nb::kw_only(), A("lb") = 0.0, A("ub") = inf,
        A("vtype") = C, A("name") = "");
    def(ns, "getVars", [](h self) { return nb::list(call_on(model_of(self), ZARN_STR("iter_variables"), {})); });
    def(ns, "getConstrs", [](h self) { return nb::list(call_on(model_of(self), ZARN_STR("iter_constraints"), {})); });
    def(ns, "addConstr", &mp_add_constr, A("lin_expr"), A("name"));
    def(ns, "addConstrs", &mp_add_constrs, A("lin_exprs"), A("name"));
    def(ns, "setObjective", &mp_set_objective, A("expr"));
    def(ns, "setObjectiveN", &mp_set_objective_n, A("expr"), A("index"), A("priority") = nb::none(),
        A("weight") = 1, A("name") = "", "\n\n:param expr:\n:param index:\n:param priority:\n:param weight:\n:param name:\n:return:\n");
    def(ns, "addGenConstrAnd",
        [](h self, h resvar, h var_list, h name) { logical_row(self, resvar, var_list, name, ZARN_STR("logical_and")); },
        A("resvar"), A("varList"), A("name"), "\n和 addGenConstrAnd(y, [x1,x2])\n:param resvar:\n:param varList:\n:return:\n");
    def(ns, "addGenConstrOr",
        [](h self, h resvar, h var_list, h name) { logical_row(self, resvar, var_list, name, ZARN_STR("logical_or")); },
        A("resvar"), A("varList"), A("name"));
    def(ns, "addGenConstrXOr",
        [](h self, h resvar, h var_list, h name) {
            call_fn(imodel().attr("addGenConstrXOr"), self, {resvar, var_list, name}, ZARN_KW("name"));
        },
        A("resvar"), A("varList"), A("name"));
    def(ns, "addGenConstrPWL", &mp_pwl, A("var_x"), A("var_y"), A("x_range"), A("y_range"), A("cmp_type"), A("M"),
        A("name"));
    def(ns, "addGenConstrIndicator", &mp_gen_indicator, A("binvar"), A("binval"), A("lhs"), A("sense"), A("rhs"),
        A("M"), A("name"),
        "\n若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系\n\n:param binvar: 0-1变量\n:param binval: bool 常量\n"
        ":param lhs:  左侧变量\n:param sense: 等号，大于等于，小于等于\n:param rhs: 右侧常量\n:param M: 大M\n:return:\n");
    def(ns, "addIndicator", &mp_indicator, A("binvar"), A("binval"), A("constr"), A("name"));
    def(ns, "addGenConstrAbs", &mp_abs, A("resvar"), A("var_abs"), A("M"), A("name"));
    def(ns, "addGenConstrMultiply", &mp_multiply, A("z"), A("l"), A("name"), "x * y = z");
    def(ns, "addRange", &mp_range, A("expr"), A("min_value"), A("max_value"), A("name"));
    def(ns, "calc_lbub_and_expr", &mp_calc_lbub, A("constr"));
    def(ns, "addConstrOr", &mp_constr_or, A("constrs"), A("ok_num") = 1,
        A("cmp_type") = nb::borrow(cmptype::EQUAL()), A("M") = nb::none(), A("name") = "",
        "\n约束的满足情况\n\n:param constr: 所有的约束\n:param ok_num: 需要满足的个数，具体则根据cmpType\n"
        ":param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n:return:\n");
    def(ns, "numVars", &mp_num_vars, A("vtype") = nb::none());
    def(ns, "numConstraints",
        [](h self) { return getattr_fast(model_of(self), ZARN_STR("number_of_constraints")); });
    def(ns, "write", &mp_write, A("filename"), A("obfuscated") = false);
    def(ns, "read", &mp_read, A("path"));
    ns["ObjVal"] = property(g_override(method("ObjVal", &mp_obj_val)));
    ns["has_cplex_env"] = property(method("has_cplex_env", [](h self) {
        return getattr_fast(getattr_fast(model_of(self), ZARN_STR("environment")), ZARN_STR("has_cplex"));
    }));
    def(ns, "optimize", &mp_optimize, A("obj_type") = nb::borrow(objtype::MINIMIZE()));
    def(ns, "clear", &mp_clear);
    def(ns, "close", &mp_close);
    def(ns, "addNoOverlap", [](h, h, h, h) { raise(PyExc_RuntimeError, "not implemented"); }, A("interval_vars"),
        A("M"), A("name"), "\n相邻不重复。\n\n:param interval_vars:\n:return:\n");
    def(ns, "newIntervalVar", [](h, h, h, h, h) { raise(PyExc_RuntimeError, "not implemented"); }, A("start"),
        A("size"), A("end"), A("name"));
    def(ns, "valueExpression", &mp_value_expression, A("expression"));
    def(ns, "setNumThreads", &mp_set_num_threads, A("num_theads"));
    def(ns, "addSOS", &mp_add_sos, A("type"), A("vars"), A("wts") = nb::none(), A("name") = nb::none());
    def(ns, "getVarType", &mp_get_var_type, A("var"));

    nb::object meta = builtin("type")(base);
    ns["__slots__"] = nb::make_tuple("_CplexMpSolver__model");  // beside the instance dict of the contract
    nb::object cls = make_class("CplexMpSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
    g_solver_type = (PyTypeObject *)cls.inc_ref().ptr();
    g_model_offset = slot_offset(cls, "_CplexMpSolver__model");
    return cls;
}

}  // namespace

ZARN_MODULE(cplexmpsolver) {
    g["__doc__"] = nb::str("\n约束规划\n");
    g["defaultdict"] = py_attr("collections", "defaultdict");
    for (const char *n : {"Any", "Optional", "Sequence", "Union", "List", "Tuple"}) g[n] = py_attr("typing", n);
    nb::handle linear_constraint = py_attr("docplex.mp.constr", "LinearConstraint");
    g["LinearConstraint"] = linear_constraint;
    g_override = py_attr("typing_extensions", "override");
    g["override"] = g_override;
    for (const char *n : {"SOSType", "Vtype", "ObjType", "OptimizationStatus", "CmpType"}) g[n] = constants_attr(n);
    for (const char *n : {"IConstraint", "IVar", "IModel"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"INFINITY", "is_bool_var"}) g[n] = py_attr("zarn.utilx", n);
    g["CPlexVar"] = py_attr("zarn.variable_cplex", "CPlexVar");
    g["Model"] = py_attr("docplex.mp.model", "Model");
    g["SolveDetails"] = py_attr("docplex.mp.sdetails", "SolveDetails");
    g["SolveSolution"] = py_attr("docplex.mp.solution", "SolveSolution");
    g["ModelReader"] = py_attr("docplex.mp.model_reader", "ModelReader");
    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                         nb::make_tuple(builtin("float"), builtin("int")).ptr()));

    nb::dict cns;
    cns["__doc__"] = nb::none();
    nb::object pi = property(method("Pi", [](h self) { return getattr_fast(self, ZARN_STR("dual_value")); }));
    cns["Pi"] = pi;
    g["_Constr"] = make_class("_Constr", nb::make_tuple(linear_constraint), cns, nb::str(kModule));
    nb::setattr(linear_constraint, "Pi", pi);

    g["CplexMpSolver"] = make_solver_class(imodel());
}

}  // namespace zarn
