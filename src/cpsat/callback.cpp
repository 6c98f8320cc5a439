// zarn.callback: ICpSolutionCallback, the base class of users' CP-SAT solution callbacks. It
// derives from the engine's own CpSolverSolutionCallback, so the engine calls it during solve;
// every member answers through the engine's base class.
#include "cpsat/engine.hpp"
#include "expr/expr.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zarn::cpsat {

namespace {

constexpr const char *kModule = "zarn.callback";

nb::handle g_class;  // ICpSolutionCallback, kept for the life of the interpreter

// The attribute `name` of the next class after ICpSolutionCallback in the instance's MRO.
nb::object next_attr(nb::handle self, PyObject *name) {
    nb::object sup = call((PyObject *)&PySuper_Type, {g_class, self});
    return getattr_fast(sup, name);
}

// What the readers may read. The engine reads a value at a variable's index in the solution without
// any check (None, a variable beyond the model, or a read before any solution crash the interpreter
// or give garbage), so every reader checks its argument first: its type, that there is a solution,
// and that each variable is of the model being solved (its identity, when the backend solves it, and
// its index).
struct Scope {
    std::optional<ActiveSolve> solve;  // nothing: a callback the backend has not solved with
    Py_ssize_t num_vars;
    nb::object model;  // keeps the model of a finished solve while its variables are compared
};

Scope scope_of(nb::handle self, const char *what) {
    nb::object has = call_on(self, ZARN_STR("HasResponse"), {});
    if (!truthy(has))
        raise(PyExc_RuntimeError, std::string(what) +
                                      ": there is no solution to read yet: values are read in on_solution_callback, "
                                      "while the model is being solved");
    if (const ActiveSolve *a = active_solve(self.ptr())) return Scope{*a, a->num_vars, nb::object()};
    nb::object model;
    if (std::optional<ActiveSolve> f = finished_solve(self.ptr(), model)) return Scope{f, f->num_vars, model};
    // A callback the backend has not solved with (or one without weak references): the solution
    // it holds says how many variables there are.
    nb::object response = call_on(self, ZARN_STR("Response"), {});
    Py_ssize_t n = PyObject_Size(nb::object(getattr_fast(response, ZARN_STR("solution"))).ptr());
    if (n < 0) raise_error();
    return Scope{std::nullopt, n, nb::object()};
}

void check_variable(const Scope &sc, nb::handle var, const char *what) {
    const Engine &E = engine();
    PyObject *p = var.ptr();
    if (PyObject_TypeCheck(p, (PyTypeObject *)E.NotBool)) {
        check_variable(sc, call_on(var, ZARN_STR("negated"), {}), what);
        return;
    }
    long long i = PyLong_AsLongLong(getattr_fast(var, ZARN_STR("index")).ptr());
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (i < 0 || i >= sc.num_vars) raise_foreign(var, what);
}

// Every variable of an engine expression: of the model being solved (when the backend solves it),
// and within the solution.
void check_expression(const Scope &sc, nb::handle expression, const char *what) {
    if (sc.solve)
        if (nb::object bad = foreign_term(expression, sc.solve->model); bad.is_valid()) raise_foreign(bad, what);
    const Engine &E = engine();
    PyObject *p = expression.ptr();
    if (PyObject_TypeCheck(p, (PyTypeObject *)E.IntVar) || PyObject_TypeCheck(p, (PyTypeObject *)E.NotBool)) {
        check_variable(sc, expression, what);
        return;
    }
    nb::object flat = call(E.FlatFloatExpr, {expression});
    nb::object vars = getattr_fast(flat, ZARN_STR("vars"));
    for (nb::handle v : vars) check_variable(sc, v, what);
}

bool is_int(PyObject *p) { return PyLong_Check(p) || (!PyFloat_Check(p) && PyIndex_Check(p)); }
bool is_real(PyObject *p) { return is_int(p) || PyFloat_Check(p) || (PyNumber_Check(p) && !PyIndex_Check(p)); }

[[noreturn]] void refuse(const char *what, const char *accepted, nb::handle arg) {
    std::string text = std::string(what) + ": " + accepted + " of the model being solved, got " + zarn::repr(arg);
    if (is_cpvar_affine(arg)) text += " (a scaled expression: read its variables, or solve it as an objective)";
    raise(PyExc_TypeError, text);
}

enum class Reads { Integer, Real, Literal };

// The argument of a reader of expressions or literals, checked.
void check_argument(nb::handle self, nb::handle arg, Reads kind, const char *what) {
    const Engine &E = engine();
    PyObject *p = arg.ptr();
    bool expression = PyObject_TypeCheck(p, (PyTypeObject *)E.LinearExpr);
    switch (kind) {
        case Reads::Integer:
            if (!expression && !is_int(p)) refuse(what, "an integer expression (a variable, an engine expression or an int)", arg);
            if (is_int(p)) {
                int overflow = 0;
                PyLong_AsLongLongAndOverflow(nb::object(checked(PyNumber_Index(p))).ptr(), &overflow);
                if (overflow) raise(PyExc_OverflowError, std::string(what) + ": " + zarn::repr(arg) + " is beyond 64-bit integers");
            }
            break;
        case Reads::Real:
            if (!expression && !is_real(p)) refuse(what, "an expression (a variable, an engine expression or a number)", arg);
            break;
        case Reads::Literal:
            expression = PyObject_TypeCheck(p, (PyTypeObject *)E.IntVar) || PyObject_TypeCheck(p, (PyTypeObject *)E.NotBool);
            if (!expression && !is_real(p)) refuse(what, "a literal (a Boolean variable, its negation or a truth value)", arg);
            break;
    }
    Scope sc = scope_of(self, what);
    if (expression) check_expression(sc, arg, what);
}

// The index argument of SolutionIntegerValue (0 <= index < n) and SolutionBooleanValue (a negative
// index -i - 1 names the negation of variable i).
void check_index_argument(nb::handle self, nb::handle index, bool negation, const char *what) {
    if (!is_int(index.ptr()))
        raise(PyExc_TypeError, std::string(what) + ": index must be an int, got " + zarn::repr(index));
    Scope sc = scope_of(self, what);
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(nb::object(checked(PyNumber_Index(index.ptr()))).ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    long long lo = negation ? -(long long)sc.num_vars : 0;
    if (overflow || i < lo || i >= sc.num_vars)
        raise(PyExc_IndexError, std::string(what) + ": index " + zarn::repr(index) + " is not a variable of the model being solved (" +
                                    std::to_string(sc.num_vars) + " variables)");
}

// The engine's own solution-callback class under CpSolverSolutionCallback (its readers take no checks).
nb::handle engine_callback_base() {
    static nb::handle base = py_attr("ortools.sat.python.cp_model_helper", "SolutionCallback");
    return base;
}

void put_property(nb::dict &ns, const char *name, const char *doc) {
    PyObject *attr = zarn::intern(name);
    nb::object getter = fast_annotated_operation(
        kModule, "ICpSolutionCallback", name, {}, [attr](nb::handle self) { return next_attr(self, attr); }, doc,
        builtin("float"));
    ns[name] = builtin("property")(getter, nb::none(), nb::none(), nb::str(doc));
}

}  // namespace

ZARN_MODULE(callback) {
    g["abstractmethod"] = py_attr("abc", "abstractmethod");
    g["cp_model"] = nb::handle(engine().cp_model);
    nb::handle base = engine().SolutionCallback;
    g["CpSolverSolutionCallback"] = base;

    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::handle none = Py_None, int_ = builtin("int"), float_ = builtin("float"), bool_ = builtin("bool");
    auto op = [](const char *name, std::vector<FastParam> params, auto body, const char *doc, nb::handle returns) {
        return fast_annotated_operation(kModule, "ICpSolutionCallback", name, params, body, doc, returns);
    };
    ns["__init__"] = op(
        "__init__", {},
        [](nb::handle self) {
            nb::object init = getattr_fast(getattr_fast(engine().cp_model, ZARN_STR("CpSolverSolutionCallback")),
                                           ZARN_STR("__init__"));
            call(init, {self});
        },
        nullptr, none);
    nb::object hook = op("on_solution_callback", {}, [](nb::handle) {}, nullptr, none);
    ns["on_solution_callback"] = abstract_method(hook);
    // What the engine calls for each solution: the user's hook, without a frame in between.
    ns["OnSolutionCallback"] = op(
        "OnSolutionCallback", {}, [](nb::handle self) { call_on(self, ZARN_STR("on_solution_callback"), {}); },
        nullptr, none);
    ns["stop_search"] = op(
        "stop_search", {}, [](nb::handle self) { return call(next_attr(self, ZARN_STR("stop_search")), {}); },
        "终止搜索", none);

    // The readers: each checks its argument, then asks the engine (whose own readers check nothing).
    struct Reader {
        const char *name, *param;
        Reads kind;
        const char *engine;  // the engine's reader of the callback's base
        PyObject *returns;
        const char *doc;
    };
    PyObject *i = int_.ptr(), *f = float_.ptr(), *b = bool_.ptr();
    for (Reader r : {Reader{"value", "expression", Reads::Integer, "Value", i, "获取表达式的值"},
                     Reader{"float_value", "expression", Reads::Real, "FloatValue", f, nullptr},
                     Reader{"boolean_value", "lit", Reads::Literal, "BooleanValue", b, nullptr},
                     Reader{"Value", "expression", Reads::Integer, "Value", i, nullptr},
                     Reader{"FloatValue", "expression", Reads::Real, "FloatValue", f, nullptr},
                     Reader{"BooleanValue", "lit", Reads::Literal, "BooleanValue", b, nullptr}}) {
        nb::object engine_reader = getattr_fast(engine_callback_base(), zarn::intern(r.engine));
        ns[r.name] = op(
            r.name, {fast_param(r.param)},
            [r, fn = engine_reader.release()](nb::handle self, nb::handle arg) {
                check_argument(self, arg, r.kind, r.name);
                return call(fn, {self, arg});
            },
            r.doc, r.returns);
    }
    for (Reader r : {Reader{"SolutionIntegerValue", "index", Reads::Integer, "SolutionIntegerValue", i, nullptr},
                     Reader{"SolutionBooleanValue", "index", Reads::Literal, "SolutionBooleanValue", b, nullptr}}) {
        nb::object engine_reader = getattr_fast(engine_callback_base(), zarn::intern(r.engine));
        bool negation = r.kind == Reads::Literal;
        ns[r.name] = op(
            r.name, {fast_param(r.param)},
            [r, negation, fn = engine_reader.release()](nb::handle self, nb::handle index) {
                check_index_argument(self, index, negation, r.name);
                return call(fn, {self, index});
            },
            r.doc, r.returns);
    }
    put_property(ns, "objective_value", "获取目标函数的值");
    put_property(ns, "best_objective_bound", "\n        获取最佳下界（上界）值，当目标函数最小化或最大化时获得\n        ");
    put_property(ns, "wall_time", "\n        返回创建求解器时到现在的总时间（以秒为单位）\n        ");
    put_property(ns, "user_time", "\n        返回创建求解器时到现在的用户时间（以秒为单位）\n        ");

    nb::object meta = builtin("type")(base);
    nb::object cls = make_class("ICpSolutionCallback", nb::make_tuple(base), ns, nb::str(kModule), meta);
    g_class = cls.inc_ref();
    g["ICpSolutionCallback"] = cls;
}

nb::handle callback_class() { return g_class; }

}  // namespace zarn::cpsat
