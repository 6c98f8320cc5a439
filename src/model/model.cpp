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

nb::object value_expression(h self, h expression) {
    if (PyLong_Check(expression.ptr()) || PyFloat_Check(expression.ptr())) return nb::borrow(expression);
    return forward(self, ZARN_STR("valueExpression"), {expression});
}

nb::object add_var(h self, h lb, h ub, h vtype, h name, h /*scale_factor*/) {
    auto [l, u] = get_update_lub(lb, ub, vtype);
    return forward(self, ZARN_STR("addVar"), {l, u, vtype, name}, ZARN_KW("lb", "ub", "vtype", "name"));
}

nb::object add_vars(h self, nb::args indices, h lb, h ub, h vtype, h name, h /*scale_factor*/) {
    Py_ssize_t n = PyTuple_GET_SIZE(indices.ptr());
    pre_condition(nb::bool_(n > 0), nb::str("addVars中多维参数缺失"));
    auto [l, u] = get_update_lub(lb, ub, vtype);
    return call_on_star(backend_of(self), ZARN_STR("addVars"), indices, {l, u, vtype, name},
                        ZARN_KW("lb", "ub", "vtype", "name"));
}

void set_objective(h self, h expr) { facade_set_objective(self, backend_field(), expr); }

void set_objective_n(h self, h expr, h index, h priority, h weight, h name) {
    facade_set_objective_n(self, backend_field(), expr, index, priority, weight, name);
}

void clear(h self) { facade_clear(self, backend_field()); }

nb::object optimize(h self, h obj_type) {
    require_obj_type(obj_type);
    return forward(self, ZARN_STR("optimize"), {obj_type}, ZARN_KW("obj_type"));
}

// Forwarders of the plain shapes: the parameters named go by position, then `name` by keyword
// where the operation has one.
#define FWD_NAME(OP, ...) forward(self, ZARN_STR(OP), {__VA_ARGS__, name}, ZARN_KW("name"))

nb::dict class_body() {
    nb::handle override_ = py_attr("typing_extensions", "override");
    nb::handle prop = builtin("property");
    nb::dict ns;
    auto def = [&](const char *n, nb::object fn) { ns[n] = override_(fn); };

    ns["__doc__"] = nb::str("模型接口");
    ns["__init__"] = method("__init__", &model_init, A("solver_id") = "SCIP", A("name") = "");
    ns["Params"] = prop(method("Params", [](h self) {
                            return checked(PyObject_GetAttr(backend_of(self).ptr(), ZARN_STR("Params")));
                        }),
                        nb::none(), nb::none(), nb::str("获取模型参数"));

    // Expressions and variables.
    def("calc_lbub_and_expr", method("calc_lbub_and_expr",
                                     [](h self, h constr) { return forward(self, ZARN_STR("calc_lbub_and_expr"), {constr}); },
                                     A("constr")));
    def("Sum", method("Sum", [](h self, h expr_array) { return forward(self, ZARN_STR("Sum"), {expr_array}); },
                      A("expr_array")));
    def("setHint", method("setHint", [](h self, h start) { forward(self, ZARN_STR("setHint"), {start}); }, A("start")));
    def("setTimeLimit", method("setTimeLimit",
                               [](h self, h t) { forward(self, ZARN_STR("setTimeLimit"), {t}); },
                               A("time_limit_seconds")));
    def("wall_time", method("wall_time", [](h self) { return forward(self, ZARN_STR("wall_time"), {}); }));
    def("addGenConstrMax", method("addGenConstrMax",
                                  [](h self, h target_expr, h cmp_type, h max_array, h name, h M) {
                                      forward(self, ZARN_STR("addGenConstrMax"), {target_expr, cmp_type, max_array, name, M});
                                  },
                                  A("target_expr"), A("cmp_type"), A("max_array"), A("name") = "", A("M") = nb::none()));
    def("addGenConstrMin", method("addGenConstrMin",
                                  [](h self, h target_expr, h cmp_type, h min_array, h name, h M) {
                                      forward(self, ZARN_STR("addGenConstrMin"), {target_expr, cmp_type, min_array, name, M});
                                  },
                                  A("target_expr"), A("cmp_type"), A("min_array"), A("name") = "", A("M") = nb::none()));
    def("iterations", method("iterations", [](h self) { return forward(self, ZARN_STR("iterations"), {}); }));
    def("nodes", method("nodes", [](h self) { return forward(self, ZARN_STR("nodes"), {}); }));
    def("addVar", method("addVar", &add_var, A("lb") = 0, A("ub") = nb::none(),
                         A("vtype") = nb::borrow(vtype::CONTINUOUS()), A("name") = "", A("scale_factor") = nb::none()));
    def("addVars", method("addVars", &add_vars, nb::arg("indices"), A("lb") = 0, A("ub") = nb::none(),
                          A("vtype") = nb::borrow(vtype::CONTINUOUS()), A("name") = "", A("scale_factor") = nb::none()));
    def("getVars", method("getVars", [](h self) { return forward(self, ZARN_STR("getVars"), {}); }));
    def("getConstrs", method("getConstrs", [](h self) { return forward(self, ZARN_STR("getConstrs"), {}); }));

    // Rows and objectives.
    def("addConstr", method("addConstr",
                            [](h self, h lin_expr, h name) { return FWD_NAME("addConstr", lin_expr); },
                            A("lin_expr"), A("name") = ""));
    def("addConstrs", method("addConstrs", [](h self, h lin_exprs, h name) { FWD_NAME("addConstrs", lin_exprs); },
                             A("lin_exprs"), A("name") = ""));
    def("setObjective", method("setObjective", &set_objective, A("expr")));
    def("setObjectiveN", method("setObjectiveN", &set_objective_n, A("expr"), A("index"), A("priority") = 0,
                                A("weight") = 1, A("name") = ""));

    // General constraints.
    for (const char *op : {"addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"}) {
        PyObject *op_name = intern(op);
        def(op, method(op, [op_name](h self, h resvar, h varList, h name) {
                forward(self, op_name, {resvar, varList, name}, ZARN_KW("name"));
            }, A("resvar"), A("varList"), A("name") = ""));
    }
    def("addGenConstrPWL",
        method("addGenConstrPWL",
               [](h self, h var_x, h var_y, h x_range, h y_range, h cmp_type, h M, h name) {
                   forward(self, ZARN_STR("addGenConstrPWL"),
                           {var_x, var_y, x_range, y_range, cmp_type, M, name},
                           ZARN_KW("cmp_type", "M", "name"));
               },
               A("var_x"), A("var_y"), A("x_range"), A("y_range"), A("cmp_type") = nb::borrow(cmptype::EQUAL()),
               A("M") = nb::none(), A("name") = ""));
    def("addGenConstrIndicator",
        method("addGenConstrIndicator",
               [](h self, h binvar, h binval, h lhs, h sense, h rhs, h M, h name) {
                   forward(self, ZARN_STR("addGenConstrIndicator"),
                           {binvar, binval, lhs, sense, rhs, M, name}, ZARN_KW("M", "name"));
               },
               A("binvar"), A("binval"), A("lhs"), A("sense"), A("rhs"), A("M") = nb::none(), A("name") = ""));
    def("addIndicator", method("addIndicator",
                               [](h self, h binvar, h binval, h constr, h name) {
                                   FWD_NAME("addIndicator", binvar, binval, constr);
                               },
                               A("binvar"), A("binval"), A("constr"), A("name") = ""));
    def("addGenConstrAbs",
        method("addGenConstrAbs",
               [](h self, h resvar, h var_abs, h M, h name) {
                   forward(self, ZARN_STR("addGenConstrAbs"), {resvar, var_abs, M, name},
                           ZARN_KW("M", "name"));
               },
               A("resvar"), A("var_abs"), A("M") = nb::none(), A("name") = ""));
    def("addGenConstrMultiply", method("addGenConstrMultiply",
                                       [](h self, h z, h l, h name) { FWD_NAME("addGenConstrMultiply", z, l); },
                                       A("z"), A("l"), A("name") = ""));
    def("addRange", method("addRange",
                           [](h self, h expr, h min_value, h max_value, h name) {
                               FWD_NAME("addRange", expr, min_value, max_value);
                           },
                           A("expr"), A("min_value"), A("max_value"), A("name") = ""));
    def("addConstrOr",
        method("addConstrOr",
               [](h self, h constrs, h ok_num, h cmp_type, h M, h /*name*/) {
                   forward(self, ZARN_STR("addConstrOr"), {constrs, ok_num, cmp_type, M},
                           ZARN_KW("ok_num", "cmp_type", "M"));
               },
               A("constrs"), A("ok_num") = 1, A("cmp_type") = nb::borrow(cmptype::EQUAL()), A("M") = nb::none(),
               A("name") = ""));

    // Sizes, files and the solve.
    def("numVars", method("numVars", [](h self, h vtype) { return forward(self, ZARN_STR("numVars"), {vtype}); },
                          A("vtype") = nb::none()));
    def("numConstraints", method("numConstraints",
                                 [](h self) { return forward(self, ZARN_STR("numConstraints"), {}); }));
    def("write", method("write",
                        [](h self, h filename, h obfuscated) {
                            forward(self, ZARN_STR("write"), {filename, obfuscated}, ZARN_KW("obfuscated"));
                        },
                        A("filename"), A("obfuscated") = false));
    def("read", method("read", [](h self, h path) { forward(self, ZARN_STR("read"), {path}); }, A("path")));
    ns["ObjVal"] = prop(override_(method("ObjVal", [](h self) {
                            return checked(PyObject_GetAttr(backend_of(self).ptr(), ZARN_STR("ObjVal")));
                        })),
                        nb::none(), nb::none(), nb::str("目标值"));
    def("optimize", method("optimize", &optimize, A("obj_type") = nb::borrow(objtype::MINIMIZE())));
    def("clear", method("clear", &clear));
    def("close", method("close", [](h self) { forward(self, ZARN_STR("close"), {}); }));
    def("valueExpression", method("valueExpression", &value_expression, A("expression")));

    // Scheduling, threads, SOS and types.
    def("newIntervalVar", method("newIntervalVar",
                                 [](h self, h start, h size, h end, h name) {
                                     return FWD_NAME("newIntervalVar", start, size, end);
                                 },
                                 A("start"), A("size"), A("end"), A("name") = ""));
    def("addNoOverlap", method("addNoOverlap",
                               [](h self, h interval_vars, h M, h name) { FWD_NAME("addNoOverlap", interval_vars, M); },
                               A("interval_vars"), A("M"), A("name") = ""));
    def("setNumThreads", method("setNumThreads",
                                [](h self, h n) { forward(self, ZARN_STR("setNumThreads"), {n}); },
                                A("num_theads")));
    def("addSOS", method("addSOS",
                         [](h self, h type, h vars, h wts, h name) {
                             forward(self, ZARN_STR("addSOS"), {type, vars, wts, name});
                         },
                         A("type"), A("vars"), A("wts") = nb::none(), A("name") = nb::none()));
    def("getVarType", method("getVarType", [](h self, h var) { return forward(self, ZARN_STR("getVarType"), {var}); },
                             A("var")));
    return ns;
}

#undef FWD_NAME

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
}

}  // namespace zarn
