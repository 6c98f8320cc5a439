// zarn.callback: ICpSolutionCallback, the base class of users' CP-SAT solution callbacks. It
// derives from the engine's own CpSolverSolutionCallback, so the engine calls it during solve;
// every member answers through the engine's base class.
#include "cpsat/engine.hpp"
#include "expr/expr.hpp"

#include <string>

namespace zarn::cpsat {

namespace {

constexpr const char *kModule = "zarn.callback";

nb::handle g_class;  // ICpSolutionCallback, kept for the life of the interpreter

// The attribute `name` of the next class after ICpSolutionCallback in the instance's MRO.
nb::object next_attr(nb::handle self, PyObject *name) {
    nb::object sup = call((PyObject *)&PySuper_Type, {g_class, self});
    return getattr_fast(sup, name);
}

// The engine reads a value at the variable's index in the solution without a bounds check: a
// variable beyond the model being solved is refused (the backend records the model's size).
void check_index(nb::handle self, nb::handle expression) {
    // The model being solved (recorded by the backend): a variable of another model would read
    // the value of this model's variable at its index.
    if (PyObject *model = PyObject_GetAttr(self.ptr(), ZARN_STR("_zarn_model"))) {
        nb::object keep = nb::steal(model);
        if (nb::object bad = foreign_term(expression, model); bad.is_valid()) raise_foreign(bad, "value");
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    PyObject *limit = PyObject_GetAttr(self.ptr(), ZARN_STR("_zarn_num_vars"));
    if (!limit) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object n_obj = nb::steal(limit);
    long long n = PyLong_AsLongLong(limit);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    const Engine &E = engine();
    auto check = [&](nb::handle var) {
        long long i = PyLong_AsLongLong(getattr_fast(var, ZARN_STR("index")).ptr());
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        if (i < 0) i = -i - 1;
        if (i >= n)
            raise(PyExc_ValueError, "the variable " + zarn::repr(var) + " is not a variable of the model being solved");
    };
    PyObject *p = expression.ptr();
    if (PyObject_TypeCheck(p, (PyTypeObject *)E.IntVar) || PyObject_TypeCheck(p, (PyTypeObject *)E.NotBool)) {
        check(expression);
        return;
    }
    if (!PyObject_TypeCheck(p, (PyTypeObject *)E.LinearExpr)) return;  // the engine judges
    nb::object flat = call(E.FlatFloatExpr, {expression});
    nb::object vars = getattr_fast(flat, ZARN_STR("vars"));
    for (nb::handle v : vars) check(v);
}

template <typename Func, typename... Extra>
void put(nb::dict &ns, const char *name, Func &&f, const Extra &...extra) {
    ns[name] = method(name, std::forward<Func>(f), extra...);
}

void put_property(nb::dict &ns, const char *name, const char *doc) {
    PyObject *attr = zarn::intern(name);
    nb::object getter = method(name, [attr](nb::handle self) { return next_attr(self, attr); });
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
    put(ns, "__init__", [](nb::handle self) {
        nb::object init = getattr_fast(getattr_fast(engine().cp_model, ZARN_STR("CpSolverSolutionCallback")),
                                       ZARN_STR("__init__"));
        call(init, {self});
    });
    nb::object hook = method("on_solution_callback", [](nb::handle) {});
    ns["on_solution_callback"] = abstract_method(hook);
    // What the engine calls for each solution: the user's hook, without a frame in between.
    put(ns, "OnSolutionCallback",
        [](nb::handle self) { call_on(self, ZARN_STR("on_solution_callback"), {}); });
    put(ns, "stop_search", [](nb::handle self) { return call(next_attr(self, ZARN_STR("stop_search")), {}); },
        "终止搜索");
    put(ns, "value",
        [](nb::handle self, nb::handle expression) {
            check_index(self, expression);
            return call(next_attr(self, ZARN_STR("value")), {expression});
        },
        "expression"_a.none(), "获取表达式的值");
    // The engine's other readers, with the same checks.
    for (const char *reader : {"boolean_value", "float_value"}) {
        PyObject *attr = zarn::intern(reader);
        put(ns, reader,
            [attr](nb::handle self, nb::handle expression) {
                check_index(self, expression);
                return call(next_attr(self, attr), {expression});
            },
            "expression"_a.none());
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

}  // namespace zarn::cpsat
