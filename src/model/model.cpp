// zarn.model: the linear model facade `Model`.
//
// A Model picks one backend by solver id when it is built, imports that backend's module at
// that moment (so an engine library is needed only by the first model that uses it), and then
// hands every modelling, solving and result operation to the backend under the same name. The
// facade's own share is small: bound normalisation for new variables (an omitted big-M goes on as None,
// for the backend to derive from bounds), the objective bookkeeping it shares with every model, and a fixed
// call shape per operation.
// Every forward is one attribute lookup on the backend plus a vectorcall, straight from C++.
#include "common/kit.hpp"
#include "core/core.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.model";

// The backend lives in the class-private field `__model` of Model, i.e. `_Model__model`.
PyObject *backend_field() { return ZARN_STR("_Model__model"); }

nb::object backend_of(nb::handle self) {
    PyObject *b = PyObject_GetAttr(self.ptr(), backend_field());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}


// The backend's operation `name` with positional arguments first, then the values of `kwnames`.
nb::object forward(nb::handle self, PyObject *name, std::initializer_list<nb::handle> args,
                   PyObject *kwnames = nullptr) {
    nb::object backend = backend_of(self);
    return call_on(backend, name, args, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Construction and backend selection.

// The engine modules behind each backend; a missing one of them is reported under the library
// name users know the backend by.
struct Branch {
    const char *id;           // solver id selecting the branch (nullptr: every other id)
    const char *module;       // backend module
    const char *cls;          // backend class
    const char *library;      // name in the "not installed" message
    std::vector<std::string> engine_modules;
};

const Branch &branch_cplex() {
    static const Branch b{"CPLEX", "zarn.cplexmpsolver", "CplexMpSolver", "cplex", {"docplex", "cplex"}};
    return b;
}
const Branch &branch_gurobi() {
    static const Branch b{"GUROBI", "zarn.gurobisolver", "GurobiSolver", "gurobi", {"gurobipy"}};
    return b;
}
const Branch &branch_scip() {
    static const Branch b{"SCIP_ORI", "zarn.scipsolver", "ScipSolver", "pyscipopt", {"pyscipopt"}};
    return b;
}
const Branch &branch_ortools() {
    static const Branch b{nullptr, "zarn.commonsolver", "CommonModelSolver", "ortools", {"ortools"}};
    return b;
}

// `from <module> import <cls>` of a branch.
nb::object load_backend_class(const Branch &br) { return import_class(br.module, br.cls); }

// Turns an error of a guarded block into the facade's own. Errors that are not of the ordinary
// kind (a user interrupt) pass unchanged.
[[noreturn]] void report_backend_error(const Branch &br, nb::python_error &e, bool unknown_as_text) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object caught = nb::borrow(e.value());
    if (e.matches(PyExc_ImportError)) {
        std::string text = "未找到" + missing_library(caught, br.library, br.engine_modules) + " 库，请安装";
        raise_chained(PyExc_Exception, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, true);
    }
    if (unknown_as_text) {
        std::string text = "未知错误:" + str(caught);
        raise_chained(PyExc_Exception, nb::make_tuple(nb::str(text.c_str(), text.size())), caught, false);
    }
    raise_chained(PyExc_Exception, nb::make_tuple(nb::str("未知错误:"), caught), caught, false);
}

void set_backend(nb::handle self, nb::handle backend) {
    if (PyObject_SetAttr(self.ptr(), backend_field(), backend.ptr()) < 0) throw nb::python_error();
}

// The OR-Tools backend keeps the engine solver that `CreateSolver` made for the id, which is
// None when the installed OR-Tools cannot serve that id; such a model is refused right here
// rather than at its first operation.
void check_ortools_solver(nb::handle backend, nb::handle solver_id) {
    PyObject *solver = PyObject_GetAttrString(backend.ptr(), "_CommonModelSolver__solver");
    if (!solver) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();  // a backend that keeps its engine elsewhere answers for itself
        return;
    }
    bool missing = solver == Py_None;
    Py_DECREF(solver);
    if (missing)
        raise(PyExc_ValueError, "OR-Tools 无法创建求解器 " + zarn::repr(solver_id) +
                                    "：未知的 solver_id，或当前安装的 OR-Tools 不支持该求解器");
}

void model_init(nb::handle self, nb::handle solver_id, nb::handle name) {
    contract_body(ZARN_STR("__init__"), self, {solver_id, name});
    nb::setattr(self, "solver_id", solver_id);

    const Branch *chosen = &branch_ortools();
    for (const Branch *br : {&branch_cplex(), &branch_gurobi(), &branch_scip()}) {
        if (eq(solver_id, nb::str(br->id))) {
            chosen = br;
            break;
        }
    }
    const Branch &br = *chosen;

    if (&br == &branch_ortools()) {
        nb::object cls;
        try {
            cls = load_backend_class(br);
        } catch (nb::python_error &e) {
            report_backend_error(br, e, false);
        }
        nb::object backend = call_fn(cls, solver_id, {name}, ZARN_KW("solver_id", "name"));
        set_backend(self, backend);
        check_ortools_solver(backend, solver_id);
        return;
    }

    bool is_cplex = &br == &branch_cplex();
    try {
        nb::object cls = load_backend_class(br);
        nb::object backend = call_fn(cls, name, {}, ZARN_KW("name"));
        set_backend(self, backend);
        if (is_cplex && !truthy(backend.attr("has_cplex_env")))
            raise(PyExc_Exception, "No CPLEX environment found");
    } catch (nb::python_error &e) {
        report_backend_error(br, e, is_cplex);
    }
}

// ---------------------------------------------------------------------------------------------
// Operations.

using h = nb::handle;

inline auto A(const char *n) { return nb::arg(n).none(); }

nb::object add_var(h self, h lb, h ub, h vtype, h name, h /*scale_factor*/) {
    auto [l, u] = get_update_lub(lb, ub, vtype);
    static DirectMethod direct(ZARN_STR("addVar"), 4, ZARN_KW("lb", "ub", "vtype", "name"));
    const h given[4] = {l, u, vtype, name};
    return direct.call(backend_of(self), given);
}

nb::object add_vars(h self, h indices, h lb, h ub, h vtype, h name, h /*scale_factor*/) {
    Py_ssize_t n = PyTuple_GET_SIZE(indices.ptr());
    pre_condition(nb::bool_(n > 0), nb::str("addVars中多维参数缺失"));
    auto [l, u] = get_update_lub(lb, ub, vtype);
    return call_on_star(backend_of(self), ZARN_STR("addVars"), indices, {l, u, vtype, name},
                        ZARN_KW("lb", "ub", "vtype", "name"));
}

// The backend reads a model file in place of its model; the objective record of the model it
// replaced goes with it (as after clear), so the model read takes a new objective. A failed read
// leaves the record as it was.
void read_model(h self, h path) {
    forward(self, ZARN_STR("read"), {path});
    nb::object entries = getattr_fast(self, ZARN_STR("_multi_object_expr"));
    if (PySequence_DelSlice(entries.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw nb::python_error();
    setattr_fast(self, ZARN_STR("_flag_objective_n"), nb::none());
}

// The class body. Every operation but the constructor and addVars (which takes any number of index
// arguments) is a fast method (src/common/py.hpp): the call reaches the C++ body without an
// overload dispatcher.

template <typename... T>
FastParam P(T... a) {
    return fast_param(a...);
}

nb::dict class_body() {
    const FacadeMethods F{kModule, "Model", backend_field()};
    nb::handle override_ = py_attr("typing_extensions", "override");
    nb::handle prop = builtin("property");
    nb::object none = nb::none();
    constexpr bool R = true, N = false;  // the backend's result comes back, or None
    nb::dict ns;
    auto def = [&](const char *n, nb::object fn) { ns[n] = override_(fn); };

    ns["__doc__"] = nb::str("模型接口");
    ns["__init__"] = F.fast("__init__", {P("solver_id", "SCIP"), P("name", "")}, [](h self, const h *a) {
        model_init(self, a[0], a[1]);
        return nb::none();
    });
    ns["Params"] = prop(F.fast("Params", {}, [](h self, const h *) {
                            return checked(PyObject_GetAttr(backend_of(self).ptr(), ZARN_STR("Params")));
                        }),
                        none, none, nb::str("获取模型参数"));

    // Expressions and variables.
    def("calc_lbub_and_expr", F.forward("calc_lbub_and_expr", nullptr, R, {P("constr")}));
    def("Sum", F.forward("Sum", nullptr, R, {P("expr_array")}));
    def("setHint", F.forward("setHint", nullptr, N, {P("start")}));
    def("setTimeLimit", F.forward("setTimeLimit", nullptr, N, {P("time_limit_seconds")}));
    def("wall_time", F.forward("wall_time", nullptr, R, {}));
    def("addGenConstrMax", F.forward("addGenConstrMax", nullptr, N,
                               {P("target_expr"), P("cmp_type"), P("max_array"), P("name", ""), P("M", none)}));
    def("addGenConstrMin", F.forward("addGenConstrMin", nullptr, N,
                               {P("target_expr"), P("cmp_type"), P("min_array"), P("name", ""), P("M", none)}));
    def("iterations", F.forward("iterations", nullptr, R, {}));
    def("nodes", F.forward("nodes", nullptr, R, {}));
    def("addVar", F.fast("addVar",
                       {P("lb", 0), P("ub", none), P("vtype", vtype::CONTINUOUS()), P("name", ""), P("scale_factor", none)},
                       [](h self, const h *a) { return add_var(self, a[0], a[1], a[2], a[3], a[4]); }));
    def("addVars", F.fast("addVars",
                          {fast_star("indices"), P("lb", 0), P("ub", none), P("vtype", vtype::CONTINUOUS()), P("name", ""),
                           P("scale_factor", none)},
                          [](h self, const h *a) { return add_vars(self, a[0], a[1], a[2], a[3], a[4], a[5]); }));
    def("getVars", F.forward("getVars", nullptr, R, {}));
    def("getConstrs", F.forward("getConstrs", nullptr, R, {}));

    // Rows and objectives.
    def("addConstr", F.forward("addConstr", ZARN_KW("name"), R, {P("lin_expr"), P("name", "")}));
    def("addConstrs", F.forward("addConstrs", ZARN_KW("name"), N, {P("lin_exprs"), P("name", "")}));
    F.put_shared_operations(ns);
    def("addConstrOr", F.fast("addConstrOr",
                            {P("constrs"), P("ok_num", 1), P("cmp_type", cmptype::EQUAL()), P("M", none), P("name", "")},
                            [](h self, const h *a) {
                                forward(self, ZARN_STR("addConstrOr"), {a[0], a[1], a[2], a[3]},
                                        ZARN_KW("ok_num", "cmp_type", "M"));
                                return nb::none();
                            }));

    // Sizes, files and the solve.
    def("numVars", F.forward("numVars", nullptr, R, {P("vtype", none)}));
    def("numConstraints", F.forward("numConstraints", nullptr, R, {}));
    def("write", F.forward("write", ZARN_KW("obfuscated"), N, {P("filename"), P("obfuscated", false)}));
    def("read", F.fast("read", {P("path")}, [](h self, const h *a) {
            read_model(self, a[0]);
            return nb::none();
        }));
    ns["ObjVal"] = prop(override_(F.fast("ObjVal", {}, [](h self, const h *) {
                            return checked(PyObject_GetAttr(backend_of(self).ptr(), ZARN_STR("ObjVal")));
                        })),
                        none, none, nb::str("目标值"));
    def("optimize", F.optimize());
    def("clear", F.clear());
    def("close", F.forward("close", nullptr, N, {}));
    def("valueExpression", F.value_expression());

    // Scheduling, threads, SOS and types.
    def("newIntervalVar", F.forward("newIntervalVar", ZARN_KW("name"), R, {P("start"), P("size"), P("end"), P("name", "")}));
    def("addNoOverlap", F.forward("addNoOverlap", ZARN_KW("name"), N, {P("interval_vars"), P("M"), P("name", "")}));
    def("setNumThreads", F.forward("setNumThreads", nullptr, N, {P("num_theads")}));
    def("addSOS", F.forward("addSOS", nullptr, N, {P("type"), P("vars"), P("wts", none), P("name", none)}));
    def("getVarType", F.forward("getVarType", nullptr, R, {P("var")}));
    return ns;
}

// The annotations of the facade's operations: the contract's where they are the same, evaluated in
// the module's namespace `g` where the facade declares its own.
void annotate_model(nb::handle cls, nb::handle g) {
    nb::object body = cls.attr("__dict__");
    nb::object contract = py_attr("zarn.interface_", "IModel").attr("__dict__");
    for (const char *op : {"Params", "calc_lbub_and_expr", "setHint", "setTimeLimit", "addGenConstrMax",
                           "addGenConstrMin", "nodes", "addVar", "getVars", "addConstr", "addConstrs", "setObjectiveN",
                           "addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr", "addGenConstrIndicator",
                           "addIndicator", "addGenConstrMultiply", "addRange", "addConstrOr", "numVars",
                           "numConstraints", "write", "read", "ObjVal", "optimize", "addNoOverlap", "setNumThreads",
                           "addSOS", "getVarType"})
        annotate_like(body[op], contract[op]);
    auto note = [&](const char *op, std::initializer_list<std::pair<const char *, const char *>> params,
                    const char *returns = nullptr) { annotate(body[op], g, params, returns); };
    note("__init__", {{"solver_id", "Literal['SCIP', 'CBC', 'SAT', 'CLP', 'CPLEX', 'GLOP', 'BOP', 'GLPK', 'GUROBI', "
                                    "'SCIP_ORI', 'HiGHS']"}});
    note("wall_time", {}, "float");
    note("addVar", {{"lb", "Real"}});
    note("addVars", {{"lb", "Real"}, {"vtype", "Vtype"}, {"name", "str"}});
    note("getConstrs", {}, "List");
    note("addGenConstrPWL", {{"var_x", "IVar"}, {"var_y", "IVar"}, {"x_range", "List[float]"}, {"y_range", "List[float]"},
                             {"cmp_type", "Union[CmpType, List[CmpType]]"}, {"name", "str"}});
    note("addGenConstrAbs", {{"var_abs", "IVar"}, {"name", "str"}});
    note("addNoOverlap", {{"M", "int"}});
}

}  // namespace

ZARN_MODULE(model) {
    for (const char *n : {"Any", "Generator", "List", "Literal", "Optional", "Sequence", "Tuple", "Union"})
        g[n] = py_attr("typing", n);
    g["override"] = py_attr("typing_extensions", "override");
    g["pre_condition"] = py_attr("zarn.utilx", "pre_condition");
    g["get_update_lub"] = py_attr("zarn.utilx", "get_update_lub");
    for (const char *n : {"IConstraint", "IModel", "IVar"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"CmpType", "ObjType", "OptimizationStatus", "Params", "Vtype", "SOSType"})
        g[n] = constants_attr(n);
    g["Real"] = py_attr("typing", "Union")[nb::make_tuple(builtin("float"), builtin("int"))];

    nb::handle imodel = py_attr("zarn.interface_", "IModel");
    nb::object meta = nb::borrow((PyObject *)Py_TYPE(imodel.ptr()));
    g["Model"] = make_class("Model", nb::make_tuple(imodel), class_body(), nb::str(kModule), meta);
    annotate_model(g["Model"], g);
}

}  // namespace zarn
