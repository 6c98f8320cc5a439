// zarn.cplexmpsolver: CplexMpSolver, the linear backend over docplex's linear layer and CPLEX.
//
// The backend is a Python class derived from the model contract IModel; its methods are C++.
// Variables and rows handed out are docplex's own objects (zarn.variable_cplex gives variables
// X/VarName/LB/UB, this module gives docplex's linear rows Pi). Objectives are recorded and
// installed at every solve; parameters are applied at every solve when they are set.
#include "common/kit.hpp"
#include "containers/tupledict.hpp"
#include "contracts/bounds.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "common/lp_names.hpp"
#include "cplex/docplex_bounds.hpp"
#include "cplex/docplex_sum.hpp"
#include "cplex/model_text.hpp"
#include "cplex/own_names.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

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

// A name CPLEX takes: no NUL (the kit's check) and no other control character, which the engine
// refuses only once docplex has made the object ("CPLEX Error 1236").
void check_cplex_name(h name, const char *what) {
    PyObject *o = name.ptr();
    if (PyUnicode_CheckExact(o) && PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND) {
        // The usual name: one byte per character, none of them a control character (NUL included).
        const Py_UCS1 *c = PyUnicode_1BYTE_DATA(o);
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        bool clean = true;
        for (Py_ssize_t i = 0; i < n; ++i) clean &= c[i] >= 0x20 && c[i] != 0x7F;
        if (clean) return;
    }
    check_name(name, what);
    if (!PyUnicode_Check(name.ptr())) return;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (c < 0x20 || c == 0x7F)
            raise(PyExc_ValueError, std::string(what) + " " + zarn::repr(name) +
                                        " holds a control character, which CPLEX does not take in a name");
    }
}

// The engine model lives in a slot of the backend class (no attribute lookup on every operation).
PyTypeObject *g_solver_type = nullptr;
Py_ssize_t g_model_offset = 0;

// docplex's modelling objects keep their fields in slots; the walk below reads them by offset for
// docplex's own classes and their subclasses (whose layout starts with the same slots).
struct Docplex {
    PyTypeObject *Model, *ModelObject, *Var, *LinearExpr, *MonomialExpr, *ConstantExpr, *ZeroExpr, *QuadExpr,
        *BinaryConstraint, *LinearConstraint, *RangeConstraint, *LogicalConstraint, *FunctionalExpr, *VarPair;
    Py_ssize_t model_off;               // ModelObject._model: the docplex model an object belongs to
    Py_ssize_t terms_off;               // LinearExpr._terms: {variable: coefficient}
    Py_ssize_t dvar_off, coef_off;      // MonomialExpr._dvar, _coef
    Py_ssize_t left_off, right_off;     // BinaryConstraint._left_expr, _right_expr
    Py_ssize_t quad_off, quadlin_off;   // QuadExpr._quadterms ({VarPair: coefficient}), _linexpr
    Py_ssize_t first_off, second_off;   // VarPair.first, second
    Py_ssize_t binvar_off, linct_off;   // LogicalConstraint._binary_var, _linear_ct
};

const Docplex &docplex() {
    static const Docplex D = [] {
        auto cls = [](const char *module, const char *name) { return (PyTypeObject *)py_attr(module, name).ptr(); };
        Docplex d{};
        d.Model = cls("docplex.mp.model", "Model");
        d.ModelObject = cls("docplex.mp.basic", "ModelObject");
        d.Var = cls("docplex.mp.dvar", "Var");
        d.LinearExpr = cls("docplex.mp.linear", "LinearExpr");
        d.MonomialExpr = cls("docplex.mp.linear", "MonomialExpr");
        d.ConstantExpr = cls("docplex.mp.linear", "ConstantExpr");
        d.ZeroExpr = cls("docplex.mp.linear", "ZeroExpr");
        d.QuadExpr = cls("docplex.mp.quad", "QuadExpr");
        d.BinaryConstraint = cls("docplex.mp.constr", "BinaryConstraint");
        d.LinearConstraint = cls("docplex.mp.constr", "LinearConstraint");
        d.RangeConstraint = cls("docplex.mp.constr", "RangeConstraint");
        d.LogicalConstraint = cls("docplex.mp.constr", "LogicalConstraint");
        d.FunctionalExpr = cls("docplex.mp.functional", "_FunctionalExpr");
        d.VarPair = cls("docplex.mp.quad", "VarPair");
        auto off = [](PyTypeObject *t, const char *name) { return slot_offset(nb::handle((PyObject *)t), name); };
        d.model_off = off(d.ModelObject, "_model");
        d.terms_off = off(d.LinearExpr, "_terms");
        d.dvar_off = off(d.MonomialExpr, "_dvar");
        d.coef_off = off(d.MonomialExpr, "_coef");
        d.left_off = off(d.BinaryConstraint, "_left_expr");
        d.right_off = off(d.BinaryConstraint, "_right_expr");
        d.quad_off = off(d.QuadExpr, "_quadterms");
        d.quadlin_off = off(d.QuadExpr, "_linexpr");
        d.first_off = off(d.VarPair, "first");
        d.second_off = off(d.VarPair, "second");
        d.binvar_off = off(d.LogicalConstraint, "_binary_var");
        d.linct_off = off(d.LogicalConstraint, "_linear_ct");
        return d;
    }();
    return D;
}


// A slot read by offset; None while it is unset.
nb::handle slot_of(PyObject *o, Py_ssize_t offset) {
    PyObject *v = slot_get(o, offset);
    return v ? nb::handle(v) : nb::handle(Py_None);
}

// docplex writes an infinite coefficient (and any beyond CPLEX's range) as 1e20, which CPLEX
// takes for an ordinary number: a row or objective with x * inf would be solved as if it held
// 1e20 * x (a tiny or enormous value reported as optimal). Such terms are refused.
bool is_real(h o) { return (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())) || PyFloat_Check(o.ptr()); }

constexpr double kCoefLimit = cplex::kEngineInf;

// What a walk over a docplex object checks: every variable in it belongs to `model` (the
// backend's current engine model) and, with `coefs`, every coefficient is a finite number within
// CPLEX's range. `what` names the operation or argument, `name` (if any) the row, for messages.
struct Walk {
    PyObject *model;
    const char *what;
    bool coefs;
    h name;
};

[[noreturn]] void bad_coefficient(h var, h coef, const Walk &w) {
    std::string where = w.what;
    if (w.name.is_valid() && PyUnicode_Check(w.name.ptr()) && PyUnicode_GET_LENGTH(w.name.ptr()) > 0)
        where += " " + zarn::repr(w.name);
    raise(PyExc_ValueError, "the coefficient of " + zarn::repr(nb::str(var)) + " in " + where + " is " +
                                zarn::repr(coef) +
                                ", not a finite number within CPLEX's range (docplex writes an infinite "
                                "coefficient, or one of 1e+20 or more, as 1e+20)");
}

inline void check_coefficient(h var, PyObject *coef, const Walk &w) {
    double c;
    if (PyFloat_CheckExact(coef)) {
        c = PyFloat_AS_DOUBLE(coef);
    } else if (PyLong_CheckExact(coef)) {
        c = PyLong_AsDouble(coef);  // as float(coef) converts it
        if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
    } else {
        c = as_double(coef);
    }
    if (!(std::fabs(c) < kCoefLimit)) [[unlikely]]
        bad_coefficient(var, coef, w);
}

inline void own_var(PyObject *var, const Walk &w) {
    require_owner(slot_get(var, docplex().model_off), w.model, var, w.what);
}

void walk(PyObject *o, const Walk &w);

void walk_field(PyObject *o, const char *field, const Walk &w) {
    PyObject *v = PyObject_GetAttrString(o, field);
    if (!v) {
        PyErr_Clear();
        return;
    }
    nb::object hold = nb::steal(v);
    if (PyList_Check(v) || PyTuple_Check(v)) {
        for (h item : hold) walk(item.ptr(), w);
    } else {
        walk(v, w);
    }
}

// A linear expression's terms: {variable: coefficient}.
void walk_linear(PyObject *o, const Walk &w) {
    PyObject *terms = slot_get(o, docplex().terms_off);
    if (!terms || !PyDict_Check(terms)) return;
    PyObject *var, *coef;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms, &pos, &var, &coef)) {
        walk(var, w);
        if (w.coefs) check_coefficient(var, coef, w);
    }
}

void walk_monomial(PyObject *o, const Walk &w) {
    PyObject *var = slot_of(o, docplex().dvar_off).ptr();
    walk(var, w);
    if (w.coefs) check_coefficient(var, slot_of(o, docplex().coef_off).ptr(), w);
}

void walk(PyObject *o, const Walk &w) {
    const Docplex &D = docplex();
    PyTypeObject *t = Py_TYPE(o);
    // docplex's own classes first, by their exact type: a subclass test walks the class's bases.
    if (t == D.Var) return own_var(o, w);
    if (t == D.LinearExpr) return walk_linear(o, w);
    if (t == D.MonomialExpr) return walk_monomial(o, w);
    if (t == D.LinearConstraint) {
        walk(slot_of(o, D.left_off).ptr(), w);
        walk(slot_of(o, D.right_off).ptr(), w);
        return;
    }
    if (t == &PyLong_Type || t == &PyFloat_Type || t == D.ConstantExpr || t == D.ZeroExpr) return;
    if (PyLong_Check(o) || PyFloat_Check(o) || o == Py_None) return;
    if (!PyObject_TypeCheck(o, D.ModelObject)) return;  // not docplex's: docplex answers for it
    if (PyObject_TypeCheck(o, D.Var)) return own_var(o, w);
    if (PyObject_TypeCheck(o, D.BinaryConstraint)) {
        walk(slot_of(o, D.left_off).ptr(), w);
        walk(slot_of(o, D.right_off).ptr(), w);
        return;
    }
    if (PyObject_TypeCheck(o, D.QuadExpr)) {
        PyObject *quads = slot_get(o, D.quad_off);
        if (quads && PyDict_Check(quads)) {
            PyObject *pair, *coef;
            Py_ssize_t pos = 0;
            while (PyDict_Next(quads, &pos, &pair, &coef)) {
                if (!PyObject_TypeCheck(pair, D.VarPair)) continue;
                PyObject *a = slot_of(pair, D.first_off).ptr(), *b = slot_of(pair, D.second_off).ptr();
                walk(a, w);
                walk(b, w);
                if (w.coefs) {
                    nb::str product((zarn::str(a) + "*" + zarn::str(b)).c_str());
                    check_coefficient(product, coef, w);
                }
            }
        }
        walk(slot_of(o, D.quadlin_off).ptr(), w);
        return;
    }
    if (PyObject_TypeCheck(o, D.LinearExpr)) return walk_linear(o, w);
    if (PyObject_TypeCheck(o, D.MonomialExpr)) return walk_monomial(o, w);
    // Any other docplex object (a range, an indicator, a function of expressions such as abs or
    // max) belongs to one model itself, and so must its parts.
    if (slot_get(o, D.model_off) != w.model) raise_foreign_object(o, "expression", w.what);
    if (PyObject_TypeCheck(o, D.LogicalConstraint)) {
        walk(slot_of(o, D.binvar_off).ptr(), w);
        walk(slot_of(o, D.linct_off).ptr(), w);
        return;
    }
    if (PyObject_TypeCheck(o, D.RangeConstraint)) return walk_field(o, "expr", w);
    if (PyObject_TypeCheck(o, D.FunctionalExpr)) {
        walk_field(o, "_argument_expr", w);
        walk_field(o, "_exprs", w);
    }
}

// Every variable of `obj` (a variable, an expression, a row) is of the engine model `model`.
inline void require_own(h model, h obj, const char *what) { walk(obj.ptr(), Walk{model.ptr(), what, false, h()}); }

// The same, and every coefficient is one CPLEX takes as it is.
inline void require_own_terms(h model, h obj, const char *what, h name = h()) {
    walk(obj.ptr(), Walk{model.ptr(), what, true, name});
}

// An objective: its variables and coefficients, and a constant that must be finite.
void check_objective(h model, h expr) {
    refuse_text_expression(expr, "the objective");  // docplex keeps it and fails on it at the solve
    if (is_real(expr)) {
        require_finite(expr, "the objective");
        return;
    }
    refuse_other_engine(expr, "docplex", "the objective");  // docplex keeps it, and fails at the solve
    require_own_terms(model, expr, "the objective");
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

// The engine model; one released by close() is an error of its own, and anything else in the
// private field (overwritten from Python) a TypeError.
nb::object model_of(h self) {
    nb::object m = slot_or_attr(self, g_solver_type, g_model_offset, model_field());
    if (Py_TYPE(m.ptr()) == docplex().Model || PyObject_TypeCheck(m.ptr(), docplex().Model)) return m;
    if (m.is_none()) raise(PyExc_RuntimeError, "the CPLEX model of this backend was released by close()");
    if (m.ptr() == solving_mark()) raise_solving("an operation on the model");
    raise(PyExc_TypeError, "the backend's field _CplexMpSolver__model holds " + zarn::repr(m) + ", not a docplex model");
}

// ---------------------------------------------------------------------------------------------
// Construction, objectives and plain operations.

nb::object new_lines() { return py_attr("collections", "defaultdict")(builtin("list")); }

void reset_objectives(h self) {
    setattr_fast(self, lines_field(), new_lines());
    setattr_fast(self, simple_field(), nb::none());
}

// The recorded objectives of setObjectiveN: a dict of three lists (the private field may have been
// overwritten from Python: anything else is a TypeError, not a crash).
nb::object objective_lines(h self) {
    nb::object lines = getattr_fast(self, lines_field());
    if (!PyDict_Check(lines.ptr()))
        raise(PyExc_TypeError, "the backend's field _CplexMpSolver__line_expr_object holds " + zarn::repr(lines) +
                                   ", not the dict of recorded objectives");
    return lines;
}

nb::list objective_list(h lines, const char *key) {
    nb::object list = checked(PyObject_GetItem(lines.ptr(), nb::str(key).ptr()));
    if (!PyList_Check(list.ptr()))
        raise(PyExc_TypeError, std::string("the recorded objectives under '") + key + "' are " + zarn::repr(list) +
                                   ", not a list");
    return nb::borrow<nb::list>(list);
}

nb::object new_engine_model(h self) {
    return call(py_attr("docplex.mp.model", "Model"), {getattr_fast(self, ZARN_STR("name"))});
}

void mp_init(h self, h name) {
    contract_body(ZARN_STR("__init__"), self, {nb::str("CPLEX"), name});
    check_cplex_name(name, "the model name");
    setattr_fast(self, model_field(), new_engine_model(self));
    reset_objectives(self);
}

enum class Kind { Continuous, Integer, Binary };

Kind kind_of(h vt) {
    nb::handle C = vtype::CONTINUOUS(), I = vtype::INTEGER(), B = vtype::BINARY();
    if (vt.ptr() == C.ptr()) return Kind::Continuous;
    if (vt.ptr() == I.ptr()) return Kind::Integer;
    if (vt.ptr() == B.ptr()) return Kind::Binary;
    if (eq(vt, C)) return Kind::Continuous;
    if (eq(vt, I)) return Kind::Integer;
    if (eq(vt, B)) return Kind::Binary;
    raise(PyExc_ValueError, "vtype must be Vtype.CONTINUOUS, Vtype.INTEGER or Vtype.BINARY, got " + zarn::repr(vt));
}

// The arguments of a new variable, checked; `make` then adds it.
struct NewVar {
    Kind kind;
    nb::object lo, hi;
};

NewVar check_new_var(h lb, h ub, h vt) {
    NewVar v{kind_of(vt), nb::none(), nb::none()};
    if (v.kind != Kind::Binary) {
        v.lo = cplex::engine_value(lb, "the lower bound of a variable");
        v.hi = cplex::engine_value(ub, "the upper bound of a variable");
    }
    return v;
}

nb::object make_var(h self, h model, const NewVar &v, h name) {
    nb::object var;
    if (v.kind == Kind::Binary) {
        var = call_on(model, ZARN_STR("binary_var"), {name}, ZARN_KW("name"));
    } else {
        var = call_on(model, v.kind == Kind::Continuous ? ZARN_STR("continuous_var") : ZARN_STR("integer_var"),
                      {v.lo, v.hi, name}, ZARN_KW("lb", "ub", "name"));
    }
    setattr_fast(var, ZARN_STR("_solver"), self);
    return var;
}

nb::object mp_add_var(h self, h lb, h ub, h vt, h name) {
    NewVar v = check_new_var(lb, ub, vt);
    check_cplex_name(name, "the variable name");
    return make_var(self, model_of(self), v, name);
}

nb::handle g_add_var;  // CplexMpSolver.addVar, to tell whether the backend's own addVar makes the variables

// True while `self.addVar` is this class's own operation (no subclass or instance replaced it).
bool own_add_var(h self) {
    PyObject *bound = PyObject_GetAttr(self.ptr(), ZARN_STR("addVar"));
    if (!bound) throw nb::python_error();
    bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == g_add_var.ptr() &&
               PyMethod_GET_SELF(bound) == self.ptr();
    Py_DECREF(bound);
    return own;
}

// A family of variables of one type and bounds, made in the steps docplex's continuous_var,
// integer_var and binary_var take for each of them (the same checks of the bounds, which name the
// first variable as the first call would, the same resolved bounds, each variable built and
// registered under its name as those calls do), with one engine call that adds every column: a
// call per column costs the engine far more than the column itself.
nb::list docplex_family(h self, h model, const NewVar &v, nb::handle names) {
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    nb::list vars;
    if (n == 0) return vars;
    PyObject *type_name = v.kind == Kind::Continuous ? ZARN_STR("continuous_vartype")
                          : v.kind == Kind::Integer  ? ZARN_STR("integer_vartype")
                                                     : ZARN_STR("binary_vartype");
    nb::object vartype = getattr_fast(model, type_name);
    nb::object checker = getattr_fast(model, ZARN_STR("_checker"));
    if (!v.lo.is_none()) call_on(checker, ZARN_STR("typecheck_num"), {v.lo, nb::str("Var.lb")}, ZARN_KW("caller"));
    if (!v.hi.is_none()) call_on(checker, ZARN_STR("typecheck_num"), {v.hi, nb::str("Var.ub")}, ZARN_KW("caller"));
    nb::object engine = getattr_fast(getattr_fast(model, ZARN_STR("_lfactory")), ZARN_STR("_engine"));
    call_on(checker, ZARN_STR("check_var_domain"), {v.lo, v.hi, PyList_GET_ITEM(names.ptr(), 0)});
    nb::object logger = getattr_fast(model, ZARN_STR("logger"));
    nb::object lb = call_on(vartype, ZARN_STR("resolve_lb"), {v.lo, logger});
    nb::object ub = call_on(vartype, ZARN_STR("resolve_ub"), {v.hi, logger});
    nb::object used = truthy(getattr_fast(model, ZARN_STR("ignore_names")))
                          ? checked(PySequence_Repeat(nb::make_tuple(nb::none()).ptr(), n))
                          : nb::borrow(names);
    nb::object lbs = checked(PySequence_Repeat(nb::make_tuple(checked(PyNumber_Float(lb.ptr()))).ptr(), n));
    nb::object ubs = checked(PySequence_Repeat(nb::make_tuple(checked(PyNumber_Float(ub.ptr()))).ptr(), n));
    check_signals();
    nb::object indices = call_on(engine, ZARN_STR("create_variables"),
                                 {nb::int_(n), vartype, nb::list(lbs), nb::list(ubs), nb::list(used)});
    nb::object reg = getattr_fast(model, ZARN_STR("_register_one_var"));
    nb::handle var_class((PyObject *)docplex().Var);
    nb::object yes = nb::bool_(true);
    Py_ssize_t i = 0;
    for (h index : indices) {
        if (i == n) break;
        h name(PySequence_Fast_GET_ITEM(used.ptr(), i));
        nb::object var = call(var_class, {model, vartype, name, lb, ub, yes, yes});
        call(reg, {var, index, name});
        setattr_fast(var, ZARN_STR("_solver"), self);
        vars.append(var);
        ++i;
    }
    return vars;
}

// Every key's name is made and checked before the first variable exists, so that a bad index
// (a name with an embedded NUL) leaves the model as it was. While addVar is this class's own and
// the engine model docplex's own class, the family is made at once (docplex_family); otherwise
// the shared body makes it through addVar.
nb::object mp_add_vars(h self, h indices, h lb, h ub, h vt, h name) {
    NewVar v = check_new_var(lb, ub, vt);
    nb::object model = model_of(self);
    nb::list lists = index_lists(indices);
    nb::object keys = get_combinations(lists);
    check_family_keys(keys);
    nb::list names;
    for (h key : keys) {
        check_signals();
        PyObject *k = key.ptr();
        nb::str var_name = name_str(name, &k, 1);
        check_cplex_name(var_name, "the variable name");
        names.append(var_name);
    }
    if (Py_TYPE(model.ptr()) == docplex().Model && own_add_var(self)) {
        nb::list vars = docplex_family(self, model, v, names);
        nb::object family = new_tupledict();
        Py_ssize_t i = 0;
        for (h key : keys) tupledict_store(family, key, PyList_GET_ITEM(vars.ptr(), i++));
        return family;
    }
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
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    require_own_terms(model, lin_expr, "addConstr", name);
    return call_on(model, ZARN_STR("add_constraint"), {lin_expr, name}, ZARN_KW("ctname"));
}

void mp_add_constrs(h self, h lin_exprs, h name) {
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    // An empty base name leaves the rows unnamed (docplex would number them "1", "2", ... and
    // repeat those names on every call).
    bool unnamed = name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0);
    // The rows are checked before any of them reaches the engine (a generator is read once, here).
    nb::object rows = items_of(lin_exprs);
    for (h row : rows) require_own_terms(model, row, "addConstrs", name);
    call_on(model, ZARN_STR("add_constraints_"), {rows, unnamed ? nb::none() : nb::borrow(name)},
            ZARN_KW("names"));
}

void mp_set_objective(h self, h expr) {
    check_objective(model_of(self), expr);
    setattr_fast(self, simple_field(), expr);
}

void mp_set_objective_n(h self, h expr, h /*index*/, h priority, h weight, h /*name*/) {
    check_objective(model_of(self), expr);
    require_finite(weight, "the weight of an objective");
    if (!priority.is_none()) require_finite(priority, "the priority of an objective");
    nb::object lines = objective_lines(self);
    nb::list exprs = objective_list(lines, "exprs"), prios = objective_list(lines, "priority"),
             weights = objective_list(lines, "weight");
    setattr_fast(self, ZARN_STR("_flag_objective_n"), nb::bool_(true));
    exprs.append(expr);
    prios.append(priority);
    weights.append(weight);
}

nb::object mp_num_vars(h self, h vt) {
    nb::object model = model_of(self);
    if (vt.is_none()) return getattr_fast(model, ZARN_STR("number_of_variables"));
    if (eq(vt, vtype::CONTINUOUS())) return getattr_fast(model, ZARN_STR("number_of_continuous_variables"));
    if (eq(vt, vtype::INTEGER())) return getattr_fast(model, ZARN_STR("number_of_integer_variables"));
    return getattr_fast(model, ZARN_STR("number_of_binary_variables"));
}

// A docplex variable of this backend's current model; `what` names the argument.
void require_own_var(h model, h var, const char *what) {
    if (!PyObject_TypeCheck(var.ptr(), docplex().Var))
        raise(PyExc_TypeError, std::string(what) + " must be a variable of this model, got " + zarn::repr(var));
    require_own(model, var, what);
}

nb::object mp_get_var_type(h self, h var) {
    require_own_var(model_of(self), var, "getVarType");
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
        require_own_var(model, v, "setHint");
        if (is_real(x)) require_finite(x, "the start value of " + zarn::repr(v));
        else if (!PyNumber_Check(x.ptr()) || PyObject_TypeCheck(x.ptr(), docplex().ModelObject))
            raise(PyExc_TypeError, "the start value of " + zarn::repr(v) + " must be a number, got " + zarn::repr(x));
        else require_finite(x, "the start value of " + zarn::repr(v));
        vars.append(v);
        values.append(python_number(x));  // the engine's start takes Python's numbers only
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
    check_cplex_name(name, "the SOS name");
    nb::object model = model_of(self);
    nb::list members = contracts::to_list(vars);
    for (h v : members) require_own_var(model, v, "addSOS");
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    if (n < k) raise(PyExc_ValueError, std::string("an SOS") + (k == 1 ? "1 set needs at least one variable" : "2 set needs at least two variables"));
    nb::object weights = nb::none();
    if (!wts.is_none()) {
        nb::list w = contracts::to_list(wts);
        if (PyList_GET_SIZE(w.ptr()) != n) raise(PyExc_ValueError, "wts must hold one weight per variable");
        std::vector<double> seen;
        for (h x : w) {
            if (!is_real(x)) raise(PyExc_TypeError, "the weights of an SOS must be numbers, got " + zarn::repr(x));
            double d = as_double(x);
            if (std::isnan(d)) raise(PyExc_ValueError, "wts must not hold NaN: the weights order the set");
            if (!std::isfinite(d)) raise(PyExc_ValueError, "the weights of an SOS must be finite, got " + zarn::repr(x));
            if (std::find(seen.begin(), seen.end(), d) != seen.end())
                raise(PyExc_ValueError, "the weights of an SOS must differ from each other: they order the set, got " +
                                            zarn::repr(w));
            seen.push_back(d);
        }
        weights = w;
    }
    call_on(model, ZARN_STR("add_sos"), {members, nb::int_(k), weights, name},
            ZARN_KW("sos_arg", "weights", "name"));
}

nb::object mp_value_expression(h self, h e) {
    if (!is_real(e)) require_own(model_of(self), e, "valueExpression");
    return getattr_fast(e, ZARN_STR("solution_value"));
}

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
        nb::object lines = objective_lines(self);
        // An omitted priority is the engine's "no change", which keeps whatever priority the
        // engine held at that position: it goes as 0, the priority of a new objective.
        // The engine's C layer takes Python ints and floats only (NumPy's numbers go as those).
        nb::list priorities;
        for (h p : objective_list(lines, "priority"))
            priorities.append(p.is_none() ? nb::object(nb::int_(0)) : python_number(p));
        nb::list exprs = objective_list(lines, "exprs"), weights;
        for (h w : objective_list(lines, "weight")) weights.append(python_number(w));
        if (nb::len(exprs) != nb::len(priorities) || nb::len(exprs) != nb::len(weights))
            raise(PyExc_TypeError, "the recorded objectives hold lists of different lengths");
        for (h e : exprs) check_objective(model, e);
        if (nb::len(exprs) == 1) {
            // docplex turns a single objective into a plain one and drops its weight on the way:
            // the weight goes into the objective itself.
            call_on(model, ZARN_STR("set_objective"), {sense, contracts::op_mul(exprs[0], weights[0])});
            return;
        }
        call_on(model, ZARN_STR("set_multi_objective"), {sense, exprs, priorities, weights});
        return;
    }
    nb::object expr = getattr_fast(self, simple_field());
    if (expr.is_none()) {
        // No objective recorded: keep the engine's own (empty, or the one read from a file).
        call_on(model, ZARN_STR("set_objective_sense"), {sense});
        return;
    }
    check_objective(model, expr);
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
    SolvingField solving(self, model_field(), model);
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
    if (model.ptr() == solving_mark()) raise_solving("close");
    call_on(model, ZARN_STR("end"), {});
    setattr_fast(self, model_field(), nb::none());
}

// ---------------------------------------------------------------------------------------------
// Model files.

bool ends_with(const std::string &s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The engine's problem as the file writer takes it. CPLEX's own writers keep names that the
// formats cannot hold (blanks, '$', keywords, non-ASCII), cut numbers to 12 or 15 digits and write
// a maximisation to MPS as the minimisation of the negated objective; the package writes the
// files itself. False for what it does not write (piecewise-linear constraints, indicator
// constraints other than "if"): the engine's own export then.
namespace engine_problem {

double number(h v) { return PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : as_double(v); }

double bound(h v) {
    double d = number(v);
    if (d >= cplex::kEngineInf) return std::numeric_limits<double>::infinity();
    if (d <= -cplex::kEngineInf) return -std::numeric_limits<double>::infinity();
    return d;
}

std::vector<double> numbers(h list) {
    std::vector<double> out;
    for (h v : list) out.push_back(number(v));
    return out;
}

std::string text_of(h v) { return PyUnicode_Check(v.ptr()) ? zarn::str(v) : std::string(); }

// The names of one kind of item; none when the engine holds none (CPLEX error 1219).
std::vector<std::string> names(h iface, size_t n) {
    std::vector<std::string> out(n);
    if (n == 0) return out;
    try {
        size_t i = 0;
        for (h v : call_on(iface, ZARN_STR("get_names"), {})) {
            if (i < n) out[i] = text_of(v);
            ++i;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::fill(out.begin(), out.end(), std::string());
    }
    return out;
}

size_t count(h iface) { return nb::cast<size_t>(call_on(iface, ZARN_STR("get_num"), {})); }

cplex_text::Terms pair_terms(h sparse_pair) {
    cplex_text::Terms t;
    for (h i : getattr_fast(sparse_pair, ZARN_STR("ind"))) t.index.push_back(nb::cast<int>(i));
    t.value = numbers(getattr_fast(sparse_pair, ZARN_STR("val")));
    return t;
}

cplex_text::Terms dense_terms(h values) {
    cplex_text::Terms t;
    int i = 0;
    for (h v : values) {
        double d = number(v);
        if (d != 0) t.index.push_back(i), t.value.push_back(d);
        ++i;
    }
    return t;
}

// value * x_i * x_j terms, each pair once (i <= j), in first-seen order.
void add_product(cplex_text::Products &q, int i, int j, double v) {
    if (i > j) std::swap(i, j);
    for (size_t k = 0; k < q.value.size(); ++k)
        if (q.i[k] == i && q.j[k] == j) {
            q.value[k] += v;
            return;
        }
    q.i.push_back(i), q.j.push_back(j), q.value.push_back(v);
}

char code(h v) {
    std::string s = zarn::str(v);
    return s.empty() ? '?' : s[0];
}

bool read(h model, cplex_text::Problem &p) {
    nb::object cpx = call_on(model, ZARN_STR("get_cplex"), {});
    auto iface = [&](const char *name) { return nb::object(cpx.attr(name)); };
    if (count(iface("pwl_constraints")) > 0) return false;
    nb::object ind = iface("indicator_constraints");
    size_t n_ind = count(ind);
    if (n_ind > 0)
        for (h t : call_on(ind, ZARN_STR("get_types"), {}))
            if (nb::cast<int>(t) != 1) return false;  // "if" only

    p.name = text_of(getattr_fast(model, ZARN_STR("name")));
    nb::object vars = iface("variables");
    size_t nc = count(vars);
    std::vector<std::string> vnames = names(vars, nc);
    std::vector<double> lbs, ubs;
    for (h v : call_on(vars, ZARN_STR("get_lower_bounds"), {})) lbs.push_back(bound(v));
    for (h v : call_on(vars, ZARN_STR("get_upper_bounds"), {})) ubs.push_back(bound(v));
    std::vector<char> types(nc, 'C');
    try {
        size_t i = 0;
        for (h t : call_on(vars, ZARN_STR("get_types"), {})) types[i++] = code(t);
    } catch (nb::python_error &e) {  // not a mixed-integer problem: every column is continuous
        if (!e.matches(PyExc_Exception)) throw;
    }
    for (size_t i = 0; i < nc; ++i) p.columns.push_back({vnames[i], lbs[i], ubs[i], types[i]});

    nb::object obj = iface("objective");
    p.maximize = nb::cast<int>(call_on(obj, ZARN_STR("get_sense"), {})) == -1;
    nb::object multi = iface("multiobj");
    size_t n_obj = count(multi);
    if (n_obj > 1) {
        std::vector<std::string> onames = names(multi, n_obj);
        for (size_t k = 0; k < n_obj; ++k) {
            nb::int_ K((long)k);
            cplex_text::Objective o;
            o.name = onames[k];
            o.linear = dense_terms(call_on(multi, ZARN_STR("get_linear"), {K}));
            o.offset = number(call_on(multi, ZARN_STR("get_offset"), {K}));
            o.priority = nb::cast<int>(call_on(multi, ZARN_STR("get_priority"), {K}));
            o.weight = number(call_on(multi, ZARN_STR("get_weight"), {K}));
            o.abstol = number(call_on(multi, ZARN_STR("get_abstol"), {K}));
            o.reltol = number(call_on(multi, ZARN_STR("get_reltol"), {K}));
            p.objectives.push_back(std::move(o));
        }
    } else {
        cplex_text::Objective o;
        o.linear = dense_terms(call_on(obj, ZARN_STR("get_linear"), {}));
        o.offset = number(call_on(obj, ZARN_STR("get_offset"), {}));
        p.objectives.push_back(std::move(o));
        if (nb::cast<long>(call_on(obj, ZARN_STR("get_num_quadratic_nonzeros"), {})) > 0) {
            // Column j holds Q's entries Q[i][j] of the objective c'x + x'Qx / 2.
            int j = 0;
            for (h column : call_on(obj, ZARN_STR("get_quadratic"), {})) {
                cplex_text::Terms t = pair_terms(column);
                for (size_t k = 0; k < t.index.size(); ++k)
                    if (t.index[k] < j) add_product(p.objective_quadratic, t.index[k], j, t.value[k]);
                    else if (t.index[k] == j) add_product(p.objective_quadratic, j, j, t.value[k] / 2);
                ++j;
            }
        }
    }

    nb::object lin = iface("linear_constraints");
    size_t nr = count(lin);
    if (nr > 0) {
        std::vector<std::string> rnames = names(lin, nr);
        std::vector<double> rhs = numbers(call_on(lin, ZARN_STR("get_rhs"), {}));
        std::vector<double> ranges = numbers(call_on(lin, ZARN_STR("get_range_values"), {}));
        size_t j = 0;
        nb::object senses = call_on(lin, ZARN_STR("get_senses"), {});
        for (h row : call_on(lin, ZARN_STR("get_rows"), {})) {
            cplex_text::Row r;
            r.name = rnames[j];
            r.linear = pair_terms(row);
            r.sense = code(senses[j]);
            r.rhs = rhs[j];
            r.range = ranges[j];
            p.rows.push_back(std::move(r));
            ++j;
        }
    }

    nb::object quad = iface("quadratic_constraints");
    size_t nq = count(quad);
    if (nq > 0) {
        std::vector<std::string> qnames = names(quad, nq);
        nb::object linear = call_on(quad, ZARN_STR("get_linear_components"), {});
        nb::object products = call_on(quad, ZARN_STR("get_quadratic_components"), {});
        nb::object senses = call_on(quad, ZARN_STR("get_senses"), {});
        std::vector<double> rhs = numbers(call_on(quad, ZARN_STR("get_rhs"), {}));
        for (size_t j = 0; j < nq; ++j) {
            cplex_text::QuadraticRow r;
            r.name = qnames[j];
            r.linear = pair_terms(linear[j]);
            nb::object triple = products[j];
            std::vector<int> a, b;
            for (h v : getattr_fast(triple, ZARN_STR("ind1"))) a.push_back(nb::cast<int>(v));
            for (h v : getattr_fast(triple, ZARN_STR("ind2"))) b.push_back(nb::cast<int>(v));
            std::vector<double> vals = numbers(getattr_fast(triple, ZARN_STR("val")));
            for (size_t k = 0; k < vals.size(); ++k) add_product(r.quadratic, a[k], b[k], vals[k]);
            r.sense = code(senses[j]);
            r.rhs = rhs[j];
            p.quadratic_rows.push_back(std::move(r));
        }
    }

    if (n_ind > 0) {
        std::vector<std::string> inames = names(ind, n_ind);
        nb::object linear = call_on(ind, ZARN_STR("get_linear_components"), {});
        nb::object switches = call_on(ind, ZARN_STR("get_indicator_variables"), {});
        nb::object complemented = call_on(ind, ZARN_STR("get_complemented"), {});
        nb::object senses = call_on(ind, ZARN_STR("get_senses"), {});
        std::vector<double> rhs = numbers(call_on(ind, ZARN_STR("get_rhs"), {}));
        for (size_t j = 0; j < n_ind; ++j) {
            cplex_text::Indicator r;
            r.name = inames[j];
            r.linear = pair_terms(linear[j]);
            r.column = nb::cast<int>(switches[j]);
            r.complemented = truthy(complemented[j]);
            r.sense = code(senses[j]);
            r.rhs = rhs[j];
            p.indicators.push_back(std::move(r));
        }
    }

    nb::object sos = iface("SOS");
    size_t ns = count(sos);
    if (ns > 0) {
        std::vector<std::string> snames = names(sos, ns);
        nb::object sets = call_on(sos, ZARN_STR("get_sets"), {});
        nb::object kinds = call_on(sos, ZARN_STR("get_types"), {});
        for (size_t j = 0; j < ns; ++j) p.sos.push_back({snames[j], code(kinds[j]), pair_terms(sets[j])});
    }
    return true;
}

}  // namespace engine_problem

void mp_write(h self, h filename, h /*obfuscated*/) {
    nb::object path = py_attr("os", "fspath")(filename);
    if (!PyUnicode_Check(path.ptr())) raise(PyExc_TypeError, "the model file path must be a str");
    std::string lower = str(path.attr("lower")());
    bool is_lp = ends_with(lower, ".lp"), is_mps = ends_with(lower, ".mps");
    if (!is_lp && !is_mps) {
        if (ends_with(lower, ".proto")) raise(PyExc_TypeError, ".proto 导出异常，待修复");
        raise(PyExc_ValueError, "unknown model file suffix in " + zarn::repr(path) + ": use .lp or .mps");
    }
    nb::object model = model_of(self);
    // The file holds the recorded objective, in the sense of the engine model (that of the last
    // solve, minimise before any).
    install_objective(self, model, !truthy(call_on(model, ZARN_STR("is_maximized"), {})));
    nb::object text;
    cplex_text::Problem problem;
    if (engine_problem::read(model, problem)) {
        std::string t = is_lp ? cplex_text::write_lp(problem) : cplex_text::write_mps(problem);
        text = nb::str(t.data(), t.size());
    } else {
        text = call_on(model, is_lp ? ZARN_STR("export_as_lp_string") : ZARN_STR("export_as_mps_string"), {});
    }
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0)
        raise(PyExc_RuntimeError, "CPLEX produced no export of the model; " + zarn::repr(path) + " was not written");
    write_text_file(path, text);
}

// The model's own names of the items of a model file that the package wrote (its name-map lines),
// given back to the items read; files without such lines keep their names.
void restore_names(h model, h path) {
    if (!PyUnicode_Check(path.ptr())) return;
    std::string lower = zarn::str(path.attr("lower")());
    if (!ends_with(lower, ".lp") && !ends_with(lower, ".mps")) return;
    cplex::OwnNames names;
    names.load(path);
    if (names.empty()) return;
    auto own_of = [&](char kind, h item, std::string &out) {
        nb::object name = getattr_fast(item, ZARN_STR("name"));
        if (!PyUnicode_Check(name.ptr())) return false;
        const char kinds[2] = {kind, 0};
        const std::string *o = names.find(zarn::str(name), kinds);
        if (o) out = *o;
        return o != nullptr;
    };
    std::string own;
    for (h v : call_on(model, ZARN_STR("iter_variables"), {}))
        if (own_of('v', v, own)) call_on(model, ZARN_STR("set_var_name"), {v, nb::str(own.data(), own.size())});
    for (h c : call_on(model, ZARN_STR("iter_linear_constraints"), {}))
        if (own_of('r', c, own)) call_on(model, ZARN_STR("set_linear_constraint_name"), {c, nb::str(own.data(), own.size())});
    for (auto [kind, iter] : {std::pair{'q', "iter_quadratic_constraints"}, std::pair{'i', "iter_indicator_constraints"},
                              std::pair{'s', "iter_sos"}})
        for (h c : call_on(model, nb::str(iter).ptr(), {}))
            if (own_of(kind, c, own)) call_on(c, ZARN_STR("_set_name"), {nb::str(own.data(), own.size())});
}

// Whether column `j` of `cpx` appears in no row, constraint, SOS set or quadratic objective term.
bool column_unused(h cpx, h j) {
    auto names = [](h pair, const char *field) { return nb::object(pair.attr(field)); };
    auto holds = [&](h indices) {
        for (h i : indices)
            if (eq(i, j)) return true;
        return false;
    };
    if (holds(names(call_on(cpx.attr("variables"), ZARN_STR("get_cols"), {j}), "ind"))) return false;
    // All columns of the quadratic objective at once: the engine's lookup of a single column fails on
    // one without entries.
    nb::object objective = cpx.attr("objective");
    if (as_double(call_on(objective, ZARN_STR("get_num_quadratic_nonzeros"), {})) > 0 &&
        holds(names(nb::object(call_on(objective, ZARN_STR("get_quadratic"), {}))[j], "ind")))
        return false;
    nb::object quadratic = cpx.attr("quadratic_constraints");
    long long nq = nb::cast<long long>(call_on(quadratic, ZARN_STR("get_num"), {}));
    for (long long k = 0; k < nq; ++k) {
        nb::int_ kk(k);
        nb::object q = call_on(quadratic, ZARN_STR("get_quadratic_components"), {kk});
        if (holds(names(call_on(quadratic, ZARN_STR("get_linear_components"), {kk}), "ind")) ||
            holds(names(q, "ind1")) || holds(names(q, "ind2")))
            return false;
    }
    nb::object indicators = cpx.attr("indicator_constraints");
    long long ni = nb::cast<long long>(call_on(indicators, ZARN_STR("get_num"), {}));
    for (long long k = 0; k < ni; ++k) {
        nb::int_ kk(k);
        if (eq(call_on(indicators, ZARN_STR("get_indicator_variables"), {kk}), j) ||
            holds(names(call_on(indicators, ZARN_STR("get_linear_components"), {kk}), "ind")))
            return false;
    }
    nb::object sos = cpx.attr("SOS");
    long long ns = nb::cast<long long>(call_on(sos, ZARN_STR("get_num"), {}));
    for (long long k = 0; k < ns; ++k)
        if (holds(names(call_on(sos, ZARN_STR("get_sets"), {nb::int_(k)}), "ind"))) return false;
    return true;
}

// An LP file's objective constant is the column lp_names::kConstantColumn fixed at 1, which CPLEX
// reads as a column: such a column in no row goes back into the constant of every objective, and
// docplex reads CPLEX's saved form of the problem, made in `dir`. Returns the file docplex is to
// read: `path` itself when there is nothing to fold.
nb::object folded_constant(h path, nb::object &dir) {
    std::string lower = zarn::str(path.attr("lower")());
    if (!ends_with(lower, ".lp")) return nb::borrow(path);
    {
        nb::object data = read_file_bytes(path);
        std::string_view column = lp_names::kConstantColumn;
        nb::bytes needle(column.data(), column.size());
        int found = PySequence_Contains(data.ptr(), needle.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) return nb::borrow(path);
    }
    nb::object cpx = py_attr("cplex", "Cplex")();
    for (const char *s : {"set_log_stream", "set_results_stream", "set_warning_stream", "set_error_stream"})
        cpx.attr(s)(nb::none());
    nb::object vars = cpx.attr("variables");
    nb::object j;
    try {
        cpx.attr("read")(path);
        j = call_on(vars, ZARN_STR("get_indices"), {nb::str(lp_names::kConstantColumn.data(), lp_names::kConstantColumn.size())});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(path);  // no such column, or a file that docplex reports on itself
    }
    if (as_double(call_on(vars, ZARN_STR("get_lower_bounds"), {j})) != 1 ||
        as_double(call_on(vars, ZARN_STR("get_upper_bounds"), {j})) != 1 || !column_unused(cpx, j))
        return nb::borrow(path);
    nb::object multi = cpx.attr("multiobj");
    long long objectives = nb::cast<long long>(call_on(multi, ZARN_STR("get_num"), {}));
    if (objectives > 1) {
        for (long long k = 0; k < objectives; ++k) {
            nb::int_ kk(k);
            double offset = as_double(call_on(multi, ZARN_STR("get_offset"), {kk})) +
                            as_double(call_on(multi, ZARN_STR("get_linear"), {kk, j}));
            call_on(multi, ZARN_STR("set_offset"), {kk, nb::float_(offset)});
        }
    } else {
        nb::object objective = cpx.attr("objective");
        double offset = as_double(call_on(objective, ZARN_STR("get_offset"), {})) +
                        as_double(call_on(objective, ZARN_STR("get_linear"), {j}));
        call_on(objective, ZARN_STR("set_offset"), {nb::float_(offset)});
    }
    call_on(vars, ZARN_STR("delete"), {j});
    dir = py_attr("tempfile", "mkdtemp")("prefix"_a = "zarn-read-");
    nb::object saved = py_attr("os.path", "join")(dir, "model.sav");
    cpx.attr("write")(saved);
    return saved;
}

// The model is replaced only once the file was read: a failed read leaves it as it was.
void mp_read(h self, h path) {
    model_of(self);  // a closed backend stays closed
    nb::handle reader = py_attr("docplex.mp.model_reader", "ModelReader");
    nb::object file = py_attr("os", "fspath")(path);
    nb::object dir, source = PyUnicode_Check(file.ptr()) ? folded_constant(file, dir) : file;
    nb::object fresh;
    try {
        // Current docplex names it `read` (`read_model` is its deprecated synonym).
        nb::object read = reader.attr(nb::hasattr(reader, "read") ? "read" : "read_model");
        if (dir.is_valid()) {
            // The model's name as docplex gives it from the path read: the file name before its first dot.
            std::string base = zarn::str(py_attr("os.path", "basename")(file));
            size_t dot = base.find('.');
            std::string name = dot != std::string::npos && dot > 0 ? base.substr(0, dot) : base;
            fresh = read(source, "model_name"_a = nb::str(name.c_str(), name.size()));
        } else {
            fresh = read(path);
        }
    } catch (nb::python_error &e) {
        if (dir.is_valid()) py_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
        // docplex's reader fails inside the engine's own functions on some files that CPLEX itself
        // reads (a row name that starts with '$'): a SystemError that says nothing of the file.
        if (e.matches(PyExc_SystemError))
            raise_chained(PyExc_RuntimeError,
                          nb::make_tuple(nb::str(("CPLEX could not read a model from " + zarn::repr(path) +
                                                  ": docplex's reader failed on the file")
                                                     .c_str())),
                          e.value(), true);
        throw;
    } catch (...) {
        if (dir.is_valid()) py_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
        throw;
    }
    if (dir.is_valid()) py_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
    if (fresh.is_none()) raise(PyExc_RuntimeError, "CPLEX could not read a model from " + zarn::repr(path));
    restore_names(fresh, file);
    setattr_fast(self, model_field(), fresh);
    reset_objectives(self);
    setattr_fast(self, ZARN_STR("_flag_objective_n"), nb::none());
}

// ---------------------------------------------------------------------------------------------
// General constraints. Each is built from CPLEX's own constructs: indicator constraints, SOS sets
// and docplex's logical, abs, max and min functions (which docplex hands CPLEX as indicator
// constraints, SOS sets and rows over 0-1 variables). No big-M row is made, so no variable needs a
// finite bound and no coefficient strains the engine's tolerances. Every argument is checked
// before the first addition.

// The rows and constraints one operation added, removed again when a later step fails (docplex
// cannot remove a variable: variables are made only once every argument has been checked).
class Additions {
  public:
    explicit Additions(h model) : model_(nb::borrow(model)) {}
    Additions(const Additions &) = delete;
    Additions &operator=(const Additions &) = delete;
    ~Additions() {
        if (done_ || PyList_GET_SIZE(added_.ptr()) == 0) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *fn = PyObject_GetAttrString(model_.ptr(), "remove_constraints");
        if (fn) {
            PyObject *r = PyObject_CallOneArg(fn, added_.ptr());
            Py_XDECREF(r);
            Py_DECREF(fn);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    // A linear row (or a docplex logical row) under `name`.
    void row(h ct, h name) {
        added_.append(call_on(model_, ZARN_STR("add_constraint"), {ct, name}, ZARN_KW("ctname")));
    }
    // switch == active => ct (docplex takes no empty name here: such an indicator is unnamed).
    void indicator(h sw, int active, h ct, h name) {
        bool unnamed = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0;
        added_.append(call_on(model_, ZARN_STR("add_indicator"), {sw, ct, nb::int_(active), unnamed ? nb::handle(Py_None) : name},
                              ZARN_KW("active_value", "name")));
    }
    nb::object binary() { return call_on(model_, ZARN_STR("binary_var"), {}); }
    void commit() { done_ = true; }

  private:
    nb::object model_;
    nb::list added_;
    bool done_ = false;
};

nb::object typecode(h var) { return getattr_fast(var, ZARN_STR("cplex_typecode")); }

// A switch of an indicator: a binary variable of this model, or an integer one with bounds within
// 0 and 1 (which gets a binary twin, as CPLEX switches on binary variables only).
enum class Switch { Binary, Integer01 };

Switch switch_kind(h model, h var, const char *what) {
    require_own_var(model, var, what);
    nb::object code = typecode(var);
    if (eq(code, nb::str("B"))) return Switch::Binary;
    double lb = as_double(getattr_fast(var, ZARN_STR("lb"))), ub = as_double(getattr_fast(var, ZARN_STR("ub")));
    if (eq(code, nb::str("C")) && lb >= 0 && ub <= 1)
        raise(PyExc_ValueError, std::string(what) + ": " + zarn::repr(var) +
                                    " is continuous: a switch must be a binary variable, or an integer one with "
                                    "bounds 0 and 1");
    if (eq(code, nb::str("I")) && lb >= 0 && ub <= 1) return Switch::Integer01;
    raise(PyExc_RuntimeError, zarn::str(call_on(var, ZARN_STR("get_name"), {})) + " is not a binary variable.");
}

// Whether switch_kind takes `var` (of this model): binary, or integer within 0 and 1.
bool can_switch(h var) {
    nb::object code = typecode(var);
    if (eq(code, nb::str("B"))) return true;
    return eq(code, nb::str("I")) && as_double(getattr_fast(var, ZARN_STR("lb"))) >= 0 &&
           as_double(getattr_fast(var, ZARN_STR("ub"))) <= 1;
}

nb::object switch_var(Additions &adds, h var, Switch kind, h name) {
    if (kind == Switch::Binary) return nb::borrow(var);
    nb::object twin = adds.binary();
    adds.row(cmp(twin, Py_EQ, var), name);
    return twin;
}

int op_of(h cmp_type, const char *param) {
    contracts::check_member(cmp_type, "CmpType", param);
    if (cmp_type.ptr() == cmptype::LESS_EQUAL().ptr()) return Py_LE;
    if (cmp_type.ptr() == cmptype::GREATER_EQUAL().ptr()) return Py_GE;
    return Py_EQ;
}

bool is_linear_row(h ct) {
    const Docplex &D = docplex();
    return Py_TYPE(ct.ptr()) == D.LinearConstraint || PyObject_TypeCheck(ct.ptr(), D.LinearConstraint);
}

// A row an indicator (or a count of rows) is to switch: a linear comparison that is no row of a
// model yet (a row added by addConstr holds whatever the switch).
void require_free_row(h model, h ct, const char *what, h name) {
    if (!is_linear_row(ct))
        raise(PyExc_TypeError, std::string(what) +
                                   " takes a linear row made by comparing expressions (<=, >=, ==), got " +
                                   zarn::repr(ct));
    require_own_terms(model, ct, what, name);
    if (truthy(call_on(ct, ZARN_STR("is_added"), {})))
        raise(PyExc_ValueError, std::string(what) + ": the row " + zarn::repr(ct) +
                                    " is a row of the model already (added by addConstr), so it would hold "
                                    "whatever the switch: pass the comparison itself");
}

// lhs (an expression or a number) compared with rhs as a docplex row.
nb::object compare(h model, h lhs, int op, h rhs) {
    nb::object left = is_real(lhs) ? call_on(model, ZARN_STR("linear_expr"), {lhs}) : nb::borrow(lhs);
    nb::object row = cmp(left, op, rhs);
    if (!is_linear_row(row))
        raise(PyExc_TypeError, "a linear row is needed, but comparing " + zarn::repr(lhs) + " with " +
                                   zarn::repr(rhs) + " gives " + zarn::repr(row));
    return row;
}

void check_number(h v, const char *what) {
    if (!is_real(v)) raise(PyExc_TypeError, std::string(what) + " must be a number, got " + zarn::repr(v));
    require_finite(v, what);
}

// resvar == AND / OR of 0-1 variables, through docplex's logical functions.
void logical_row(h self, h resvar, h var_list, h name, const char *fn, const char *what) {
    check_cplex_name(name, "the row name");
    nb::object items = items_of(var_list);
    nb::object model = model_of(self);
    require_own_terms(model, resvar, what, name);
    std::vector<Switch> kinds;
    for (h v : items) kinds.push_back(switch_kind(model, v, what));
    Additions adds(model);
    nb::list ops;
    size_t i = 0;
    for (h v : items) ops.append(switch_var(adds, v, kinds[i++], name));
    nb::object f = checked(PyObject_CallObject(getattr_fast(model, nb::str(fn)).ptr(), nb::tuple(ops).ptr()));
    adds.row(cmp(resvar, Py_EQ, f), name);
    adds.commit();
}

void mp_xor(h self, h resvar, h var_list, h name) {
    nb::object items = items_of(var_list);
    nb::object model = model_of(self);
    require_own_terms(model, resvar, "addGenConstrXOr", name);
    for (h v : items) require_own(model, v, "addGenConstrXOr");
    // Four rows over the 0-1 variables, exact without any bound.
    call_fn(imodel().attr("addGenConstrXOr"), self, {resvar, items, name}, ZARN_KW("name"));
}

// x on the given segments of a step function: y compared with the level of the segment that
// holds x. One binary per segment picks it, through indicator constraints.
void mp_pwl(h self, h var_x, h var_y, h x_range, h y_range, h cmp_type, h M, h name) {
    const char *bad_shape = "分段函数设置异常";
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    contracts::refuse_nan(M, "M");
    require_own_terms(model, var_x, "addGenConstrPWL", name);
    require_own_terms(model, var_y, "addGenConstrPWL", name);
    nb::list xs = contracts::to_list(x_range), ys = contracts::to_list(y_range);
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    std::vector<int> ops;
    if (PyList_Check(cmp_type.ptr())) {
        nb::list senses = contracts::to_list(cmp_type);
        if (PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
        for (h c : senses) ops.push_back(op_of(c, "cmp_type"));
    } else {
        ops.assign((size_t)std::max<Py_ssize_t>(n, 0), op_of(cmp_type, "cmp_type"));
    }
    if (n == 0 || PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
    for (Py_ssize_t i = 0; i < n - 1; ++i) {
        check_number(xs[i], "a breakpoint of x_range");
        if (i > 0 && as_double(xs[i - 1]) > as_double(xs[i]))
            raise(PyExc_ValueError, "x_range must be in non-decreasing order");
    }
    for (h level : ys) {
        if (is_real(level)) require_finite(level, "a level of y_range");
        else require_own_terms(model, level, "addGenConstrPWL", name);
    }
    Additions adds(model);
    nb::list pick;
    for (Py_ssize_t i = 0; i < n; ++i) pick.append(adds.binary());
    adds.row(cmp(call_on(model, ZARN_STR("sum"), {pick}), Py_EQ, nb::int_(1)), name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle z = PyList_GET_ITEM(pick.ptr(), i);
        if (i > 0) adds.indicator(z, 1, compare(model, var_x, Py_GE, xs[i - 1]), name);
        if (i < n - 1) adds.indicator(z, 1, compare(model, var_x, Py_LE, xs[i]), name);
        adds.indicator(z, 1, compare(model, var_y, ops[(size_t)i], ys[i]), name);
    }
    adds.commit();
}

// binvar == binval => row, once everything was checked.
void add_switched(h model, h binvar, Switch kind, h binval, h row, h name) {
    Additions adds(model);
    adds.indicator(switch_var(adds, binvar, kind, name), truthy(binval) ? 1 : 0, row, name);
    adds.commit();
}

// binvar == binval => lhs sense rhs, as CPLEX's indicator constraint.
void mp_gen_indicator(h self, h binvar, h binval, h lhs, h sense, h rhs, h M, h name) {
    check_cplex_name(name, "the indicator name");
    nb::object model = model_of(self);
    int op = op_of(sense, "sense");
    if (is_real(rhs)) require_not_nan(as_double(rhs), "rhs");
    contracts::refuse_nan(M, "M");
    Switch kind = switch_kind(model, binvar, "addGenConstrIndicator");
    require_own_terms(model, lhs, "addGenConstrIndicator", name);
    require_own_terms(model, rhs, "addGenConstrIndicator", name);
    add_switched(model, binvar, kind, binval, compare(model, lhs, op, rhs), name);
}

void mp_indicator(h self, h binvar, h binval, h constr, h name) {
    check_cplex_name(name, "the indicator name");
    nb::object model = model_of(self);
    Switch kind = switch_kind(model, binvar, "addIndicator");
    require_free_row(model, constr, "addIndicator", name);
    add_switched(model, binvar, kind, binval, constr, name);
}

void mp_abs(h self, h resvar, h var_abs, h M, h name) {
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    contracts::refuse_nan(M, "M");
    require_own_terms(model, resvar, "addGenConstrAbs", name);
    require_own_terms(model, var_abs, "addGenConstrAbs", name);
    Additions adds(model);
    adds.row(cmp(call_on(model, ZARN_STR("abs"), {var_abs}), Py_EQ, resvar), name);
    adds.commit();
}

// z = x * y with x a 0-1 variable: x = 1 => z = y, x = 0 => z = 0, as two indicator constraints
// (exact whatever the bounds of y).
void mp_multiply(h self, h z, h l, h name) {
    call_fn(imodel().attr("addGenConstrMultiply"), self, {z, l, name}, ZARN_KW("name"));
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    nb::object x = l[nb::int_(0)], y = l[nb::int_(1)];
    require_own_terms(model, z, "addGenConstrMultiply", name);
    require_own_terms(model, x, "addGenConstrMultiply", name);
    require_own_terms(model, y, "addGenConstrMultiply", name);
    bool x_bin = is_bool_var(x);
    bool y_bin = is_bool_var(y);
    if (!x_bin && !y_bin) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    // The second 0-1 factor switches, unless it is a continuous one (0-1 by its bounds only, which
    // CPLEX takes as no switch) and the first can: the product is the same either way.
    if (y_bin && !(x_bin && can_switch(x) && !can_switch(y))) std::swap(x, y);
    Switch kind = switch_kind(model, x, "addGenConstrMultiply");
    nb::object on = compare(model, sub(z, y), Py_EQ, nb::int_(0));
    nb::object off = compare(model, z, Py_EQ, nb::int_(0));
    Additions adds(model);
    nb::object sw = switch_var(adds, x, kind, name);
    adds.indicator(sw, 1, on, name);
    adds.indicator(sw, 0, off, name);
    adds.commit();
}

void mp_range(h self, h expr, h min_value, h max_value, h name) {
    check_cplex_name(name, "the range name");
    nb::object lo = cplex::engine_value(min_value, "min_value");
    nb::object hi = cplex::engine_value(max_value, "max_value");
    if (is_real(lo) && is_real(hi) && as_double(lo) > as_double(hi))
        raise(PyExc_ValueError, "min_value is bigger than max_value");
    nb::object model = model_of(self);
    require_own_terms(model, expr, "addRange", name);
    // docplex hands CPLEX a range as the right-hand side `max_value` with a negative span; with
    // CPLEX's infinity as that side the row is taken as unsatisfiable. Without an upper end the
    // range is the row expr >= min_value (with neither end, >= -infinity: a row that always holds).
    if (PyFloat_Check(hi.ptr()) && PyFloat_AS_DOUBLE(hi.ptr()) >= cplex::kEngineInf) {
        call_on(model, ZARN_STR("add_constraint"), {compare(model, expr, Py_GE, lo), name}, ZARN_KW("ctname"));
        return;
    }
    call_on(model, ZARN_STR("add_range"), {lo, expr, hi, name}, ZARN_KW("rng_name"));
}

// target compared with the maximum (minimum) of the elements, through docplex's max (min), which
// docplex hands CPLEX as indicator constraints. A comparison that only bounds the target by every
// element (target >= max, target <= min) is one plain row per element.
void extreme(h self, h target, h cmp_type, h array, h name, h M, bool is_max) {
    int op = op_of(cmp_type, "cmp_type");
    contracts::refuse_nan(M, "M");
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    const char *what = is_max ? "addGenConstrMax" : "addGenConstrMin";
    nb::list elems = contracts::to_list(array);
    if (PyList_GET_SIZE(elems.ptr()) == 0)
        raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not be empty");
    require_own_terms(model, target, what, name);
    for (h e : elems) {
        if (is_real(e)) require_finite(e, std::string("an element of ") + (is_max ? "max_array" : "min_array"));
        else require_own_terms(model, e, what, name);
    }
    Additions adds(model);
    if (op == (is_max ? Py_GE : Py_LE)) {
        long long i = 0;
        for (h e : elems) adds.row(compare(model, target, op, e), contracts::counter_name(name, ++i));
    } else {
        nb::object f = call_on(model, is_max ? ZARN_STR("max") : ZARN_STR("min"), {elems});
        adds.row(compare(model, target, op, f), name);
    }
    adds.commit();
}

struct RowParts {
    nb::object lb, ub, expr;
};

// A side of a docplex row; a constant side as its number (docplex recurses without end when a
// constant expression is subtracted from another expression).
nb::object row_side(h constr, PyObject *which) {
    nb::object side = getattr_fast(constr, which);
    if (PyObject_IsInstance(side.ptr(), (PyObject *)docplex().ConstantExpr) == 1)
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
    require_own(model_of(self), constr, "calc_lbub_and_expr");
    RowParts p = row_parts(self, constr);
    return nb::make_tuple(p.lb, p.ub, p.expr);
}

// One row of addConstrOr: sum(terms) + constant compared (sense 'L', 'G' or 'E') with 0.
struct OrRow {
    nb::object linear;  // the row's terms, without its constant
    double k;           // the row reads  linear <sense> k
    char sense;
    bool constant;      // no terms: the row holds or fails by itself
    bool integral;      // integer variables with integer coefficients: linear takes integer values
};

OrRow or_row(h model, h ct, Py_ssize_t i, h name) {
    require_free_row(model, ct, "addConstrOr", name);
    nb::object expr = sub(row_side(ct, ZARN_STR("left_expr")), row_side(ct, ZARN_STR("right_expr")));
    if (is_real(expr)) expr = call_on(model, ZARN_STR("linear_expr"), {expr});
    std::string code = zarn::str(getattr_fast(ct, ZARN_STR("cplex_code")));
    if (code != "L" && code != "G" && code != "E")
        raise(PyExc_ValueError, "addConstrOr: row " + std::to_string(i) + " (" + zarn::repr(ct) +
                                    ") has no sense <=, >= or ==");
    nb::object constant = getattr_fast(expr, ZARN_STR("constant"));
    double c = as_double(constant);
    require_finite(c, "the constant of a row of addConstrOr");
    // A side CPLEX reads as "no bound" (1e20 or more) would drop the row: refused.
    if (!(std::fabs(c) < cplex::kEngineInf))
        raise(PyExc_ValueError, "addConstrOr: the constant side of row " + std::to_string(i) + " is " +
                                    zarn::repr(constant) + ", beyond CPLEX's range");
    OrRow r{sub(expr, constant), -c, code[0], true, true};
    for (h term : call_on(expr, ZARN_STR("iter_terms"), {})) {
        auto [var, coef] = unpack_pair(term);
        double a = as_double(coef);
        if (a == 0) continue;
        r.constant = false;
        if (eq(typecode(var), nb::str("C")) || a != std::floor(a)) r.integral = false;
    }
    return r;
}

bool holds(const OrRow &r) {
    return r.sense == 'L' ? 0 <= r.k : r.sense == 'G' ? 0 >= r.k : r.k == 0;
}

// k of n rows hold: one switch per row, CPLEX's indicator constraints from each switch to its
// row, and the count row on the switches. "At least" needs only switch = 1 => row. "Exactly" and
// "at most" also need switch = 0 => the row fails, which an indicator states exactly only for a
// row whose terms take integer values (integer variables, integer coefficients): row <= k fails
// as row >= floor(k) + 1. Other rows are refused for these two comparisons.
void mp_constr_or(h self, h constrs, h ok_num, h cmp_type, h M, h name) {
    int op;
    if (eq(cmp_type, cmptype::EQUAL())) op = Py_EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
    else raise(PyExc_Exception, "error value of cmpType");
    check_cplex_name(name, "the row name");
    nb::object model = model_of(self);
    check_number(ok_num, "ok_num");
    contracts::refuse_nan(M, "M");
    nb::object rows = items_of(constrs);
    std::vector<OrRow> parts;
    Py_ssize_t i = 0;
    for (h ct : rows) parts.push_back(or_row(model, ct, i++, name));
    i = 0;
    for (h ct : rows) {
        if (op != Py_GE && !parts[(size_t)i].integral)
            raise(PyExc_ValueError,
                  "addConstrOr with CmpType.EQUAL or CmpType.LESS_EQUAL needs every row that does not count to "
                  "fail, which CPLEX enforces exactly only for rows over integer variables with integer "
                  "coefficients; row " +
                      std::to_string(i) + " (" + zarn::repr(ct) +
                      ") is not such a row (CmpType.GREATER_EQUAL takes any row)");
        ++i;
    }
    Additions adds(model);
    nb::list switches;
    for (const OrRow &r : parts) {
        nb::object s = adds.binary();
        switches.append(s);
        if (r.constant) {
            if (!holds(r)) adds.row(cmp(s, Py_EQ, nb::int_(0)), name);
            else if (op != Py_GE) adds.row(cmp(s, Py_EQ, nb::int_(1)), name);
            continue;
        }
        int sense = r.sense == 'L' ? Py_LE : r.sense == 'G' ? Py_GE : Py_EQ;
        if (op == Py_GE) {
            adds.indicator(s, 1, cmp(r.linear, sense, nb::float_(r.k)), name);
            continue;
        }
        nb::object below = nb::float_(std::ceil(r.k) - 1), above = nb::float_(std::floor(r.k) + 1);
        if (r.sense == 'L') {
            adds.indicator(s, 1, cmp(r.linear, Py_LE, nb::float_(std::floor(r.k))), name);
            adds.indicator(s, 0, cmp(r.linear, Py_GE, above), name);
        } else if (r.sense == 'G') {
            adds.indicator(s, 1, cmp(r.linear, Py_GE, nb::float_(std::ceil(r.k))), name);
            adds.indicator(s, 0, cmp(r.linear, Py_LE, below), name);
        } else {
            // Exactly one of: the row holds, it falls short, it overshoots.
            nb::object low = adds.binary(), high = adds.binary();
            adds.indicator(s, 1, cmp(r.linear, Py_EQ, nb::float_(r.k)), name);
            adds.indicator(low, 1, cmp(r.linear, Py_LE, below), name);
            adds.indicator(high, 1, cmp(r.linear, Py_GE, above), name);
            adds.row(cmp(add(add(s, low), high), Py_EQ, nb::int_(1)), name);
        }
    }
    adds.row(cmp(call_on(model, ZARN_STR("sum"), {switches}), op, ok_num), name);
    adds.commit();
}

void mp_gen_max(h self, h target, h cmp_type, h array, h name, h M) { extreme(self, target, cmp_type, array, name, M, true); }
void mp_gen_min(h self, h target, h cmp_type, h array, h name, h M) { extreme(self, target, cmp_type, array, name, M, false); }

// ---------------------------------------------------------------------------------------------
// Class construction.

nb::handle g_override;

// The annotations of the class body, as the typing module makes them.
struct Notes {
    nb::object IVar, IConstraint, Real, Vtype, CmpType, ObjType, Status, SOSType, List, Any, str_, int_, float_,
        bool_;
    nb::object of(const char *generic, nb::handle args) const { return subscript(py_attr("typing", generic), args); }
};

FastParam R(const char *n, nb::handle note = nb::handle()) { return {n, nb::object(), nb::borrow(note)}; }
FastParam D(const char *n, nb::handle def, nb::handle note = nb::handle()) {
    return {n, nb::borrow(def), nb::borrow(note)};
}

// An operation of the contract, marked `override`: a fast method (src/common/py.hpp) whose
// parameters carry their annotations, so that the facade's call reaches the body without an
// overload dispatcher and inspect.signature shows the operation as declared.
template <typename F>
void def(nb::dict &ns, const char *name, F f, std::vector<FastParam> params, const char *doc = nullptr,
         nb::handle returns = nb::handle()) {
    ns[name] = g_override(fast_annotated_operation(kModule, "CplexMpSolver", name, params, f, doc, returns));
}

nb::object make_solver_class(nb::handle base) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object inf = nb::borrow(infinity());
    nb::object C = nb::borrow(vtype::CONTINUOUS());
    nb::object none = nb::none();
    Notes t;
    t.IVar = nb::borrow(py_attr("zarn.interface_", "IVar"));
    t.IConstraint = nb::borrow(py_attr("zarn.interface_", "IConstraint"));
    t.str_ = nb::borrow(builtin("str"));
    t.int_ = nb::borrow(builtin("int"));
    t.float_ = nb::borrow(builtin("float"));
    t.bool_ = nb::borrow(builtin("bool"));
    t.Real = t.of("Union", nb::make_tuple(t.float_, t.int_));
    t.Vtype = nb::borrow(constants_attr("Vtype"));
    t.CmpType = nb::borrow(constants_attr("CmpType"));
    t.ObjType = nb::borrow(constants_attr("ObjType"));
    t.Status = nb::borrow(constants_attr("OptimizationStatus"));
    t.SOSType = nb::borrow(constants_attr("SOSType"));
    t.List = nb::borrow(py_attr("typing", "List"));
    t.Any = nb::borrow(py_attr("typing", "Any"));
    nb::object list_of_vars = t.of("List", t.IVar);

    ns["__init__"] = fast_annotated_operation(kModule, "CplexMpSolver", "__init__", {D("name", nb::str(""))}, &mp_init);
    def(ns, "Sum", [](h self, h arr) { return cplex::docplex_sum(model_of(self), arr); }, {R("expr_array")},
        nullptr, nb::str("IVar"));
    def(ns, "setHint", &mp_set_hint, {R("start", t.of("List", t.of("Tuple", nb::make_tuple(t.IVar, t.Real))))});
    def(ns, "setTimeLimit", &mp_set_time_limit, {R("time_limit_seconds", t.int_)});
    def(ns, "wall_time", &mp_wall_time, {}, nullptr, t.int_);
    def(ns, "iterations", &mp_iterations, {}, nullptr, t.Real);
    def(ns, "nodes", &mp_nodes, {}, nullptr, t.Real);
    def(ns, "addVar", &mp_add_var,
        {D("lb", nb::float_(0.0), t.Real), D("ub", inf, t.Real), D("vtype", C, t.Vtype), D("name", nb::str(""), t.str_)},
        "\nAdd a decision variable to a model.\n:param lb: Lower bound for new variable.\n"
        ":param ub: Upper bound for new variable.\n"
        ":param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).\n"
        ":param name: Name for new variable.\n:return: variable.\n",
        t.IVar);
    def(ns, "addVars", &mp_add_vars,
        {fast_star("indices"), D("lb", nb::float_(0.0), t.Real), D("ub", inf, t.Real), D("vtype", C, t.Vtype),
         D("name", nb::str(""), t.str_)});
    def(ns, "getVars", [](h self) { return nb::list(call_on(model_of(self), ZARN_STR("iter_variables"), {})); }, {},
        nullptr, list_of_vars);
    def(ns, "getConstrs", [](h self) { return nb::list(call_on(model_of(self), ZARN_STR("iter_constraints"), {})); },
        {}, nullptr, t.List);
    def(ns, "addConstr", &mp_add_constr, {R("lin_expr"), R("name", t.str_)}, nullptr, t.IConstraint);
    def(ns, "addConstrs", &mp_add_constrs, {R("lin_exprs"), R("name", t.str_)});
    def(ns, "setObjective", &mp_set_objective, {R("expr")});
    def(ns, "setObjectiveN", &mp_set_objective_n,
        {R("expr"), R("index", t.int_), D("priority", none), D("weight", nb::int_(1), t.float_),
         D("name", nb::str(""), t.str_)},
        "\n\n:param expr:\n:param index:\n:param priority:\n:param weight:\n:param name:\n:return:\n");
    def(ns, "addGenConstrAnd",
        [](h self, h resvar, h var_list, h name) {
            logical_row(self, resvar, var_list, name, "logical_and", "addGenConstrAnd");
        },
        {R("resvar"), R("varList", list_of_vars), R("name", t.str_)},
        "\n和 addGenConstrAnd(y, [x1,x2])\n:param resvar:\n:param varList:\n:return:\n");
    def(ns, "addGenConstrOr",
        [](h self, h resvar, h var_list, h name) {
            logical_row(self, resvar, var_list, name, "logical_or", "addGenConstrOr");
        },
        {R("resvar", t.IVar), R("varList", list_of_vars), R("name", t.str_)});
    def(ns, "addGenConstrXOr", &mp_xor, {R("resvar", t.IVar), R("varList", list_of_vars), R("name", t.str_)});
    def(ns, "addGenConstrPWL", &mp_pwl,
        {R("var_x", t.IVar), R("var_y", t.IVar), R("x_range", t.List), R("y_range", t.List),
         R("cmp_type", t.of("Union", nb::make_tuple(t.of("List", t.CmpType), t.CmpType))), R("M"), R("name", t.str_)});
    def(ns, "addGenConstrIndicator", &mp_gen_indicator,
        {R("binvar", t.IVar), R("binval", t.bool_), R("lhs", t.IVar), R("sense", t.CmpType), R("rhs", t.float_),
         R("M", t.float_), R("name", t.str_)},
        "\n若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系\n\n:param binvar: 0-1变量\n:param binval: bool 常量\n"
        ":param lhs:  左侧变量\n:param sense: 等号，大于等于，小于等于\n:param rhs: 右侧常量\n:param M: 大M\n:return:\n");
    def(ns, "addIndicator", &mp_indicator,
        {R("binvar", t.IVar), R("binval", t.bool_), R("constr"), R("name", t.str_)});
    def(ns, "addGenConstrAbs", &mp_abs, {R("resvar"), R("var_abs", t.IVar), R("M"), R("name", t.str_)});
    def(ns, "addGenConstrMultiply", &mp_multiply,
        {R("z", t.IVar), R("l", t.of("Tuple", nb::make_tuple(t.IVar, t.IVar))), R("name", t.str_)}, "x * y = z");
    nb::object number = t.of("Union", nb::make_tuple(t.float_, t.int_));
    def(ns, "addRange", &mp_range, {R("expr"), R("min_value", number), R("max_value", number), R("name", t.str_)});
    def(ns, "calc_lbub_and_expr", &mp_calc_lbub, {R("constr")}, nullptr,
        t.of("Tuple", nb::make_tuple(t.Real, t.Real, t.Any)));
    def(ns, "addConstrOr", &mp_constr_or,
        {R("constrs", t.List), D("ok_num", nb::int_(1), t.int_), D("cmp_type", cmptype::EQUAL(), t.CmpType),
         D("M", none), D("name", nb::str(""))},
        "\n约束的满足情况\n\n:param constr: 所有的约束\n:param ok_num: 需要满足的个数，具体则根据cmpType\n"
        ":param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n:return:\n");
    def(ns, "numVars", &mp_num_vars, {D("vtype", none, t.of("Optional", t.Vtype))}, nullptr, t.int_);
    def(ns, "numConstraints", [](h self) { return getattr_fast(model_of(self), ZARN_STR("number_of_constraints")); },
        {}, nullptr, t.int_);
    def(ns, "write", &mp_write, {R("filename", t.str_), D("obfuscated", nb::bool_(false))});
    def(ns, "read", &mp_read, {R("path", t.str_)});
    ns["ObjVal"] = property(
        g_override(fast_annotated_operation(kModule, "CplexMpSolver", "ObjVal", {}, &mp_obj_val, nullptr, t.Real)));
    ns["has_cplex_env"] = property(fast_annotated_operation(kModule, "CplexMpSolver", "has_cplex_env", {}, [](h self) {
        return getattr_fast(getattr_fast(model_of(self), ZARN_STR("environment")), ZARN_STR("has_cplex"));
    }));
    def(ns, "optimize", &mp_optimize, {D("obj_type", objtype::MINIMIZE(), t.ObjType)}, nullptr, t.Status);
    def(ns, "clear", &mp_clear, {});
    def(ns, "close", &mp_close, {});
    def(ns, "addNoOverlap", [](h, h, h, h) { raise(PyExc_RuntimeError, "not implemented"); },
        {R("interval_vars"), R("M"), R("name", t.str_)}, "\n相邻不重复。\n\n:param interval_vars:\n:return:\n");
    def(ns, "newIntervalVar", [](h, h, h, h, h) { raise(PyExc_RuntimeError, "not implemented"); },
        {R("start"), R("size"), R("end"), R("name", t.str_)});
    def(ns, "valueExpression", &mp_value_expression, {R("expression")});
    def(ns, "setNumThreads", &mp_set_num_threads, {R("num_theads", t.int_)});
    def(ns, "addSOS", &mp_add_sos,
        {R("type", t.SOSType), R("vars", t.of("Sequence", t.IVar)), D("wts", none), D("name", none)});
    def(ns, "getVarType", &mp_get_var_type, {R("var", t.IVar)}, nullptr, t.Vtype);
    // The contract's maximum and minimum, built from CPLEX's own constructs instead of big-M rows.
    def(ns, "addGenConstrMax", &mp_gen_max,
        {R("target_expr"), R("cmp_type"), R("max_array"), D("name", nb::str("")), D("M", none)});
    def(ns, "addGenConstrMin", &mp_gen_min,
        {R("target_expr"), R("cmp_type"), R("min_array"), D("name", nb::str("")), D("M", none)});

    nb::object meta = builtin("type")(base);
    ns["__slots__"] = nb::make_tuple("_CplexMpSolver__model");  // beside the instance dict of the contract
    nb::object cls = make_class("CplexMpSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
    g_solver_type = (PyTypeObject *)cls.inc_ref().ptr();
    g_model_offset = slot_offset(cls, "_CplexMpSolver__model");
    g_add_var = nb::object(cls.attr("__dict__")["addVar"]).release();  // kept for the life of the interpreter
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
    nb::object pi = property(fast_annotated_operation(kModule, "_Constr", "Pi", {}, [](h self) {
        return getattr_fast(self, ZARN_STR("dual_value"));
    }));
    cns["Pi"] = pi;
    g["_Constr"] = make_class("_Constr", nb::make_tuple(linear_constraint), cns, nb::str(kModule));
    nb::setattr(linear_constraint, "Pi", pi);

    g["CplexMpSolver"] = make_solver_class(imodel());
}

}  // namespace zarn
