// zarn.cpmodel: the constraint-programming model facade `CpModel`.
//
// A CpModel picks its backend by solver id when it is built ("CP": CP-SAT, "CPLEX_CP": CP
// Optimizer), imports that backend's module at that moment, and hands every operation to the
// backend under the same name. Its own share: continuous variables become integer ones, real
// bounds of scaled variables become exact integer bounds, addVars expands its keys and names its
// variables itself, the objective bookkeeping every model shares, and a length check of allowed
// assignments. Every forward is one attribute lookup on the backend plus a vectorcall, from C++.
#include "common/kit.hpp"
#include "containers/tupledict.hpp"
#include "core/core.hpp"
#include "cpmodel/snap.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.cpmodel";

using h = nb::handle;

inline auto A(const char *n) { return nb::arg(n).none(); }

nb::object backend_of(h self) { return getattr_fast(self, ZARN_STR("_model")); }

nb::object forward(h self, PyObject *name, std::initializer_list<h> args, PyObject *kwnames = nullptr) {
    nb::object backend = backend_of(self);
    return call_on(backend, name, args, kwnames);
}

// `value == member` for a member of one of the package's enumerations: members are singletons, so
// another member of the same enumeration is a different value without asking its __eq__.
bool is(h value, h member) {
    if (value.ptr() == member.ptr()) return true;
    if (Py_TYPE(value.ptr()) == Py_TYPE(member.ptr())) return false;
    return eq(value, member);
}

// ---------------------------------------------------------------------------------------------
// Construction and backend selection.

struct Branch {
    const char *id;
    const char *module;
    const char *cls;
    const char *library;  // the package users install for this backend
    std::vector<std::string> engine_modules;
};

const Branch &branch_cpsat() {
    static const Branch b{"CP", "zarn.cpsolver", "CpModelSolver", "ortools", {"ortools"}};
    return b;
}
const Branch &branch_cpo() {
    static const Branch b{"CPLEX_CP", "zarn.cplexcpsolver", "CplexCpSolver", "docplex", {"docplex"}};
    return b;
}

// The backend class of a branch; an ImportError becomes one that names the library actually
// missing, with the original error as its cause. Other errors pass unchanged.
nb::object load_backend_class(const Branch &br) {
    try {
        return import_class(br.module, br.cls);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object caught = nb::borrow(e.value());
        std::string lib = missing_library(caught, br.library, br.engine_modules);
        std::string text;
        if (lib.rfind("zarn.", 0) == 0) {
            text = lib + " not detected, please reinstall zarn and rerun the program.";
        } else {
            std::string shown = lib;
            if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = (char)(shown[0] - 'a' + 'A');
            text = shown + " not detected, please install " + lib + " and rerun the program.";
        }
        raise_chained(PyExc_ImportError, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, true);
    }
}

void cp_init(h self, h solver_id, h name, h enable_scale) {
    const Branch *br = nullptr;
    for (const Branch *b : {&branch_cpsat(), &branch_cpo()})
        if (PyUnicode_Check(solver_id.ptr()) && eq(solver_id, nb::str(b->id))) {
            br = b;
            break;
        }
    if (!br)
        raise(PyExc_ValueError, "未知的 solver_id " + zarn::repr(solver_id) +
                                    "：CpModel 只接受 \"CP\"（CP-SAT）或 \"CPLEX_CP\"（CP Optimizer）");

    call_fn(getattr_fast(py_attr("zarn.interface_", "ICpModel"), ZARN_STR("__init__")), self, {solver_id});
    setattr_fast(self, ZARN_STR("solver_id"), solver_id);
    setattr_fast(self, ZARN_STR("_enable_scale"), enable_scale);
    setattr_fast(self, ZARN_STR("_global_scale_factor"), nb::none());

    nb::object cls = load_backend_class(*br);
    nb::object backend = br == &branch_cpsat()
                             ? call(cls, {name, enable_scale, nb::none()},
                                    ZARN_KW("name", "enable_scale", "global_scale_factor"))
                             : call(cls, {name}, ZARN_KW("name"));
    setattr_fast(self, ZARN_STR("_model"), backend);
}

// ---------------------------------------------------------------------------------------------
// Variables and bound scaling.

// ceil (up) or floor of the snapped value of the product `v`.
nb::object round_snapped(h v, bool up) {
    PyObject *p = v.ptr();
    if (PyLong_Check(p)) return checked(PyNumber_Index(p));
    if (PyFloat_Check(p)) {
        double x = PyFloat_AS_DOUBLE(p);
        if (std::isfinite(x) && x == std::trunc(x)) return checked(PyLong_FromDouble(x));
        std::int64_t lo = 0, hi = 0;
        if (snap::floor_ceil(x, lo, hi)) return checked(PyLong_FromLongLong(up ? hi : lo));
    }
    // Any other number, and floats out of the range of the fast road: exactly as Fraction does it.
    nb::object frac = call(py_attr("fractions", "Fraction"), {v});
    nb::object snapped = call_on(frac, ZARN_STR("limit_denominator"), {});
    return call(py_attr("math", up ? "ceil" : "floor"), {snapped});
}

nb::object multiply(h a, h b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Bounds and factor after scaling.
struct Scaled {
    nb::object lb, ub, factor;
};

Scaled scale_bounds(h self, h lb, h ub, h scale_factor, h vtype) {
    bool has_factor = truthy(scale_factor);
    if (has_factor) {
        if (!truthy(getattr_fast(self, ZARN_STR("_enable_scale")))) raise(PyExc_Exception, "请先设置允许缩放");
        if (lt(scale_factor, nb::int_(1))) raise(PyExc_Exception, "缩放比例应大于等于1");
        if (is(vtype, vtype::BINARY())) raise(PyExc_Exception, "禁止设置0-1变量的缩放比例");
    }
    Scaled out{nb::borrow(lb), nb::borrow(ub), nb::borrow(scale_factor)};
    if (!has_factor) {
        nb::object global = getattr_fast(self, ZARN_STR("_global_scale_factor"));
        if (truthy(global) && !is(vtype, vtype::BINARY())) {
            out.factor = global;
            has_factor = true;
        }
    }
    if (has_factor) {
        // A missing lower bound reads as 0, as bound normalisation reads it.
        out.lb = lb.is_none() ? nb::object(nb::int_(0)) : round_snapped(multiply(lb, out.factor), true);
        if (truthy(ub)) out.ub = round_snapped(multiply(ub, out.factor), false);
    }
    return out;
}

nb::tuple calc_lb_ub_scale(h self, h lb, h ub, h scale_factor, h vtype) {
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vtype);
    return nb::make_tuple(s.lb, s.ub, s.factor);
}

h effective_vtype(h vtype) { return is(vtype, vtype::CONTINUOUS()) ? vtype::INTEGER() : vtype; }

// Normalised bounds as ints. Integer variables with int bounds (the common case) take a short road
// with the same outcome.
std::pair<nb::object, nb::object> int_bounds(h lb, h ub, h vtype) {
    if (vtype.ptr() == vtype::INTEGER().ptr() && PyLong_CheckExact(lb.ptr()) &&
        (ub.is_none() || PyLong_CheckExact(ub.ptr()))) {
        h u = ub.is_none() ? infinity() : ub;
        int above = PyObject_RichCompareBool(lb.ptr(), u.ptr(), Py_GT);
        if (above < 0) throw nb::python_error();
        if (above) raise(PyExc_Exception, "变量lb > ub");
        return {nb::borrow(lb), nb::borrow(u)};
    }
    auto [l, u] = get_update_lub(lb, ub, vtype);
    return {checked(PyNumber_Long(l.ptr())), checked(PyNumber_Long(u.ptr()))};
}

nb::object backend_add_var(h self, h lb, h ub, h vtype, h name, h factor) {
    return forward(self, ZARN_STR("addVar"), {lb, ub, vtype, name, factor},
                   ZARN_KW("lb", "ub", "vtype", "name", "scale_factor"));
}

nb::object add_var(h self, h lb, h ub, h vtype_in, h name, h scale_factor) {
    h vt = effective_vtype(vtype_in);
    if (truthy(scale_factor) && is_list_or_tuple(scale_factor)) {
        // Already scaled (addVars): element 0 is the factor.
        nb::object factor = checked(PySequence_GetItem(scale_factor.ptr(), 0));
        auto [il, iu] = int_bounds(lb, ub, vt);
        return backend_add_var(self, il, iu, vt, name, factor);
    }
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vt);
    auto [il, iu] = int_bounds(s.lb, s.ub, vt);
    return backend_add_var(self, il, iu, vt, name, s.factor);
}

// The function object of CpModel.addVar, to tell whether a model still uses it.
nb::handle &own_add_var() {
    static nb::handle fn;
    return fn;
}

bool uses_own_add_var(h bound) {
    if (PyMethod_Check(bound.ptr())) return false;  // a Python function: an override
    PyObject *fn = PyObject_GetAttr(bound.ptr(), ZARN_STR("__func__"));
    if (!fn) {
        PyErr_Clear();
        return false;
    }
    bool own = fn == own_add_var().ptr();
    Py_DECREF(fn);
    return own;
}

nb::object add_vars(h self, nb::args indices, h lb, h ub, h vtype_in, h name, h scale_factor) {
    pre_condition(nb::bool_(PyTuple_GET_SIZE(indices.ptr()) > 0), nb::str("addVars中多维参数缺失"));
    h vt = effective_vtype(vtype_in);
    Scaled s = scale_bounds(self, lb, ub, scale_factor, vt);
    auto [il, iu] = int_bounds(s.lb, s.ub, vt);
    nb::object keys = get_combinations(index_lists(indices));

    // The model's own addVar, once per key, given the bounds already scaled and the pair (s, s).
    // While that is CpModel.addVar itself, the call it would make is made here directly: the
    // bounds are final, so addVar would pass them on unchanged.
    nb::object add = getattr_fast(self, ZARN_STR("addVar"));
    bool direct = uses_own_add_var(add);
    nb::object prescaled = nb::make_tuple(s.factor, s.factor);
    PyObject *kw = ZARN_KW("scale_factor");
    nb::object family = new_tupledict();
    for (h key : keys) {
        PyObject *k = key.ptr();
        nb::str var_name = name_str(name, &k, 1);
        nb::object var = direct ? backend_add_var(self, il, iu, vt, var_name, s.factor)
                                : call(add, {il, iu, vt, var_name, prescaled}, kw);
        tupledict_store(family, key, var);
    }
    return family;
}

nb::object add_vars_from_domain(h self, nb::args indices, h domain, h name) {
    nb::object backend = backend_of(self);
    Py_ssize_t n = PyTuple_GET_SIZE(indices.ptr());
    std::vector<PyObject *> buf((size_t)n + 4);
    buf[1] = backend.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) buf[(size_t)i + 2] = PyTuple_GET_ITEM(indices.ptr(), i);
    buf[(size_t)n + 2] = domain.ptr();
    buf[(size_t)n + 3] = name.ptr();
    return call_on_vec(ZARN_STR("addVarsFromDomain"), buf.data(), (size_t)n + 2, ZARN_KW("domain", "name"));
}

// ---------------------------------------------------------------------------------------------
// Objectives, sums, evaluation.

void set_objective(h self, h expr) { facade_set_objective(self, ZARN_STR("_model"), expr); }

void set_objective_n(h self, h expr, h index, h priority, h weight, h name) {
    facade_set_objective_n(self, ZARN_STR("_model"), expr, index, priority, weight, name);
}

void clear(h self) { facade_clear(self, ZARN_STR("_model")); }

bool is_generator_object(h obj) {
    PyObject *o = obj.ptr();
    if (PyGen_Check(o)) return true;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return false;
    int r = PyObject_IsInstance(o, py_attr("typing", "Generator").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object sum(h self, h expr_array) {
    if (is_generator_object(expr_array)) {
        nb::object items = checked(PySequence_List(expr_array.ptr()));
        return forward(self, ZARN_STR("Sum"), {items});
    }
    return forward(self, ZARN_STR("Sum"), {expr_array});
}

nb::object value_expression(h self, h expression) {
    if (PyLong_Check(expression.ptr()) || PyFloat_Check(expression.ptr())) return nb::borrow(expression);
    return forward(self, ZARN_STR("valueExpression"), {expression});
}

nb::object optimize(h self, h obj_type) {
    require_obj_type(obj_type);
    return forward(self, ZARN_STR("optimize"), {obj_type}, ZARN_KW("obj_type"));
}

// ---------------------------------------------------------------------------------------------
// Allowed assignments: the first tuple must be as long as the list of variables.

// Empty or not, as the truth test says; sized containers by their length, so that arrays whose
// truth value is ambiguous are measured too.
bool nonempty(h obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n >= 0) return n > 0;
    PyErr_Clear();
    return truthy(obj);
}

nb::object add_allowed_assignments(h self, h variables, h tuples_list, h name) {
    if (!nonempty(variables) || !nonempty(tuples_list))
        return forward(self, ZARN_STR("addCpAllowedAssignments"), {variables, tuples_list, name});
    nb::object it = checked(PyObject_GetIter(tuples_list.ptr()));
    nb::object tuples = nb::borrow(tuples_list);
    nb::object first = nb::steal(PyIter_Next(it.ptr()));
    if (!first.is_valid() && PyErr_Occurred()) throw nb::python_error();
    if (it.ptr() == tuples_list.ptr()) {
        // A one-shot iterator: the backend gets every tuple, the first one included, as a list.
        nb::list all;
        if (first.is_valid()) all.append(first);
        nb::object rest = checked(PySequence_List(it.ptr()));
        for (h item : rest) all.append(item);
        tuples = all;
    }
    if (first.is_valid()) {
        Py_ssize_t nv = PyObject_Length(variables.ptr());
        if (nv < 0) throw nb::python_error();
        Py_ssize_t nt = PyObject_Length(first.ptr());
        if (nt < 0) throw nb::python_error();
        if (nv != nt) raise(PyExc_AssertionError, "变量集合和赋值集合长度不一致");
    }
    return forward(self, ZARN_STR("addCpAllowedAssignments"), {variables, tuples, name});
}

// ---------------------------------------------------------------------------------------------
// Plain forwards: the N arguments after self go on in order, the last len(kwnames) by keyword;
// the backend's result comes back (Result) or None.

template <bool Result, size_t... I, typename... Extra>
nb::object forwarder(const char *op, PyObject *kwnames, std::index_sequence<I...>, const Extra &...extra) {
    PyObject *op_name = intern(op);
    return method(
        op,
        [op_name, kwnames](h self, decltype((void)I, h())... a) -> nb::object {
            nb::object r = forward(self, op_name, {a...}, kwnames);
            if constexpr (Result)
                return r;
            else
                return nb::none();
        },
        extra...);
}

template <size_t N, bool Result = true, typename... Extra>
nb::object fwd(const char *op, PyObject *kwnames, const Extra &...extra) {
    return forwarder<Result>(op, kwnames, std::make_index_sequence<N>(), extra...);
}

// The operations, in the order of the class body.
nb::dict class_body() {
    nb::handle override_ = py_attr("typing_extensions", "override");
    nb::handle prop = builtin("property");
    nb::object none = nb::none();
    nb::dict ns;
    auto def = [&](const char *n, nb::object fn) { ns[n] = override_(fn); };

    ns["__doc__"] = nb::str("CP模型接口");
    ns["__init__"] = method("__init__", &cp_init, A("solver_id") = "CP", A("name") = "",
                            A("enable_scale") = false);
    ns["Params"] = prop(method("Params", [](h self) { return getattr_fast(backend_of(self), ZARN_STR("Params")); }),
                        none, none, nb::str("获取模型参数"));
    def("Sum", method("Sum", &sum, A("expr_array")));
    def("setHint", fwd<1, false>("setHint", nullptr, A("start")));
    def("setTimeLimit", fwd<1, false>("setTimeLimit", nullptr, A("time_limit_seconds")));
    def("wall_time", fwd<0>("wall_time", nullptr));
    def("iterations", fwd<0>("iterations", nullptr));
    def("nodes", fwd<0>("nodes", nullptr));
    nb::object add_var_fn = method("addVar", &add_var, A("lb") = 0, A("ub") = none,
                                   A("vtype") = nb::borrow(vtype::INTEGER()), A("name") = "", A("scale_factor") = none);
    own_add_var() = add_var_fn.inc_ref();  // kept for the life of the interpreter
    def("addVar", add_var_fn);
    ns["_calc_lb_ub_scale"] = method("_calc_lb_ub_scale", &calc_lb_ub_scale, A("lb"), A("ub"), A("scale_factor"),
                                     A("vtype"));
    def("addVars", method("addVars", &add_vars, nb::arg("indices"), A("lb") = 0, A("ub") = none,
                          A("vtype") = nb::borrow(vtype::INTEGER()), A("name") = "", A("scale_factor") = none));
    def("getVars", fwd<0>("getVars", nullptr));
    def("getConstrs", fwd<0>("getConstrs", nullptr));
    def("addConstr", fwd<2>("addConstr", ZARN_KW("name"), A("lin_expr"), A("name") = ""));
    def("addConstrs", fwd<2>("addConstrs", ZARN_KW("name"), A("lin_exprs"), A("name") = ""));
    def("setObjective", method("setObjective", &set_objective, A("expr")));
    def("setObjectiveN", method("setObjectiveN", &set_objective_n, A("expr"), A("index"), A("priority") = 0,
                                A("weight") = 1, A("name") = ""));
    for (const char *op : {"addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"})
        def(op, fwd<3, false>(op, ZARN_KW("name"), A("resvar"), A("varList"), A("name") = ""));
    // An omitted big-M goes on as None: the backend derives it from the bounds of the variables.
    def("addGenConstrPWL", fwd<7, false>("addGenConstrPWL", ZARN_KW("cmp_type", "M", "name"), A("var_x"),
                                         A("var_y"), A("x_range"), A("y_range"),
                                         A("cmp_type") = nb::borrow(cmptype::EQUAL()), A("M") = none, A("name") = ""));
    def("addGenConstrIndicator", fwd<7, false>("addGenConstrIndicator", ZARN_KW("M", "name"), A("binvar"),
                                               A("binval"), A("lhs"), A("sense"), A("rhs"), A("M") = none,
                                               A("name") = ""));
    def("addIndicator",
        fwd<4, false>("addIndicator", ZARN_KW("name"), A("binvar"), A("binval"), A("constr"), A("name") = ""));
    def("addGenConstrAbs",
        fwd<4, false>("addGenConstrAbs", ZARN_KW("M", "name"), A("resvar"), A("var_abs"), A("M") = none,
                      A("name") = ""));
    def("addGenConstrMultiply", fwd<3, false>("addGenConstrMultiply", ZARN_KW("name"), A("z"), A("l"), A("name") = ""));
    def("addRange", fwd<4, false>("addRange", ZARN_KW("name"), A("expr"), A("min_value"), A("max_value"),
                                  A("name") = ""));
    def("addConstrOr", fwd<5, false>("addConstrOr", ZARN_KW("ok_num", "cmp_type", "M", "name"), A("constrs"),
                                     A("ok_num") = 1, A("cmp_type") = nb::borrow(cmptype::EQUAL()), A("M") = none,
                                     A("name") = ""));
    def("numVars", fwd<1>("numVars", nullptr, A("vtype") = none));
    def("numConstraints", fwd<0>("numConstraints", nullptr));
    def("write", fwd<2, false>("write", ZARN_KW("obfuscated"), A("filename"), A("obfuscated") = false));
    def("read", fwd<1, false>("read", nullptr, A("path")));
    ns["ObjVal"] = prop(method("ObjVal", [](h self) { return getattr_fast(backend_of(self), ZARN_STR("ObjVal")); }),
                        none, none, nb::str("目标值"));
    def("optimize", method("optimize", &optimize, A("obj_type") = nb::borrow(objtype::MINIMIZE())));
    def("calc_lbub_and_expr", fwd<1>("calc_lbub_and_expr", nullptr, A("constr")));
    def("clear", method("clear", &clear));
    def("close", fwd<0, false>("close", nullptr));
    def("valueExpression", method("valueExpression", &value_expression, A("expression")));
    def("newIntervalVar", fwd<5>("newIntervalVar", ZARN_KW("is_present", "name"), A("start"), A("size"),
                                 A("end") = none, A("is_present") = none, A("name") = ""));
    def("addNoOverlap",
        fwd<3, false>("addNoOverlap", ZARN_KW("name"), A("interval_vars"), A("M") = none, A("name") = ""));
    def("setNumThreads", fwd<1, false>("setNumThreads", nullptr, A("num_theads")));
    def("addSOS", fwd<4, false>("addSOS", nullptr, A("type"), A("vars"), A("wts") = none, A("name") = none));
    def("getVarType", fwd<1>("getVarType", nullptr, A("var")));

    // CP constraints: every argument positional, the backend's handle returned.
    def("addCpGenConstrMin", fwd<3>("addCpGenConstrMin", nullptr, A("target"), A("varList"), A("name") = ""));
    def("addCpGenConstrMax", fwd<3>("addCpGenConstrMax", nullptr, A("target"), A("varList"), A("name") = ""));
    def("addCpGenConstrMultiplication", fwd<3>("addCpGenConstrMultiplication", nullptr, A("target"),
                                               A("expressions"), A("name") = ""));
    def("addCpGenConstrDivision",
        fwd<4>("addCpGenConstrDivision", nullptr, A("target"), A("num"), A("denom"), A("name") = ""));
    def("addCpGenConstrModulo",
        fwd<4>("addCpGenConstrModulo", nullptr, A("target"), A("num"), A("denom"), A("name") = ""));
    def("addCpElement", fwd<4>("addCpElement", nullptr, A("index"), A("variables"), A("target"), A("name") = ""));
    def("addCpCircuit", fwd<2>("addCpCircuit", nullptr, A("arcs"), A("name") = ""));
    def("addCpMultiCircuit", fwd<2>("addCpMultiCircuit", nullptr, A("arcs"), A("name") = ""));
    def("addCpAllowedAssignments", method("addCpAllowedAssignments", &add_allowed_assignments, A("variables"),
                                          A("tuples_list"), A("name") = ""));
    def("addCpForbiddenAssignments",
        fwd<3>("addCpForbiddenAssignments", nullptr, A("variables"), A("tuples_list"), A("name") = ""));
    def("addCpInverse", fwd<3>("addCpInverse", nullptr, A("variables"), A("inverse_variables"), A("name") = ""));
    def("addCpMapDomain", fwd<4, false>("addCpMapDomain", nullptr, A("var"), A("bool_var_array"), A("offset") = 0,
                                        A("name") = ""));
    def("addCpImplication", fwd<3>("addCpImplication", nullptr, A("a"), A("b"), A("name") = ""));
    for (const char *op : {"addCpBoolTrueOr", "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue"})
        def(op, fwd<2>(op, nullptr, A("literals"), A("name") = ""));
    def("addCpExactlyNumIsTrue",
        fwd<3>("addCpExactlyNumIsTrue", nullptr, A("literals"), A("num") = 1, A("name") = ""));
    def("addCpGenConstrAllDifferent", fwd<2>("addCpGenConstrAllDifferent", nullptr, A("expressions"), A("name") = ""));
    def("addCpGenConstrCumulative", fwd<4>("addCpGenConstrCumulative", nullptr, A("intervals"), A("demands"),
                                           A("capacity"), A("name") = ""));
    def("addCpGenConstrAutomaton",
        fwd<5>("addCpGenConstrAutomaton", nullptr, A("transition_expressions"), A("starting_state"),
               A("final_states"), A("transition_triples"), A("name") = ""));
    def("addCpGenConstrFlowBalance",
        fwd<6>("addCpGenConstrFlowBalance", nullptr, A("times"), A("level_changes"), A("min_level"),
               A("max_level"), A("activity_vars") = none, A("name") = ""));
    def("addCpBoolTrueXor", fwd<2>("addCpBoolTrueXor", nullptr, A("literals"), A("name") = ""));
    def("addCpConstr", fwd<2>("addCpConstr", nullptr, A("lin_expr"), A("name") = ""));
    def("addCpExactlyOneIsTrue", fwd<2>("addCpExactlyOneIsTrue", nullptr, A("literals"), A("name") = ""));
    def("addCpNoOverlap", fwd<2>("addCpNoOverlap", nullptr, A("interval_vars"), A("name") = ""));
    def("addCpNoOverlap2D",
        fwd<3>("addCpNoOverlap2D", nullptr, A("x_interval_vars"), A("y_interval_vars"), A("name") = ""));
    def("addVarFromDomain", fwd<2>("addVarFromDomain", ZARN_KW("name"), A("domain"), A("name") = ""));
    def("addVarsFromDomain",
        method("addVarsFromDomain", &add_vars_from_domain, nb::arg("indices"), A("domain"), A("name") = ""));
    def("addCpExprInDomain", fwd<3>("addCpExprInDomain", nullptr, A("expr"), A("domain"), A("name") = ""));
    def("addCpBoolAssumptions", fwd<1, false>("addCpBoolAssumptions", nullptr, A("boolvars")));
    def("debugHint", fwd<1, false>("debugHint", nullptr, A("enable") = true));
    def("showCpAssumptionResult", fwd<0, false>("showCpAssumptionResult", nullptr));
    def("setCpSolutionCallback", fwd<1, false>("setCpSolutionCallback", nullptr, A("callback")));
    return ns;
}

}  // namespace

ZARN_MODULE(cpmodel) {
    g["Fraction"] = py_attr("fractions", "Fraction");
    g["ceil"] = py_attr("math", "ceil");
    g["floor"] = py_attr("math", "floor");
    for (const char *n : {"Any", "Generator", "Iterable", "List", "Literal", "Optional", "Sequence", "Tuple", "Union"})
        g[n] = py_attr("typing", n);
    g["override"] = py_attr("typing_extensions", "override");
    g["name_str"] = py_attr("zarn.func", "name_str");
    g["tupledict"] = tupledict_class();
    for (const char *n : {"get_combinations", "is_list_or_tuple", "pre_condition", "get_update_lub"})
        g[n] = py_attr("zarn.utilx", n);
    for (const char *n : {"ICpConstraint", "ICpModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "Vtype", "Params", "SOSType"})
        g[n] = constants_attr(n);

    nb::handle union_ = py_attr("typing", "Union");
    nb::handle int_ = builtin("int"), float_ = builtin("float"), bool_ = builtin("bool");
    g["Real"] = union_[nb::make_tuple(float_, int_)];
    g["IntegralT"] = int_;
    g["IntegralTypes"] = nb::make_tuple(int_);
    g["NumberT"] = union_[nb::make_tuple(int_, float_)];
    g["NumberTypes"] = nb::make_tuple(int_, float_);
    nb::object literal_t = union_[nb::make_tuple(nb::str("IVar"), int_, bool_)];
    g["LiteralT"] = literal_t;
    g["BoolVarT"] = py_attr("zarn.interface_", "IVar");
    g["VariableT"] = union_[nb::make_tuple(nb::str("IVar"), int_)];
    g["ArcT"] = py_attr("typing", "Tuple")[nb::make_tuple(int_, int_, literal_t)];

    nb::handle icpmodel = py_attr("zarn.interface_", "ICpModel");
    nb::object meta = nb::borrow((PyObject *)Py_TYPE(icpmodel.ptr()));
    g["CpModel"] = make_class("CpModel", nb::make_tuple(icpmodel), class_body(), nb::str(kModule), meta);
}

}  // namespace zarn
