// zarn.variable: the interval record, the common attributes of OR-Tools linear variables, and
// the CP-SAT variable CpVar (the chains of scaled models are in affine.cpp).
#include "common/kit.hpp"
#include "core/core.hpp"
#include "expr/expr.hpp"

#include <cmath>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.variable";


nb::handle intvar_class() {
    static nb::handle c = py_attr("ortools.sat.python.cp_model", "IntVar");
    return c;
}

// The engine class's own operation, called on the variable.
nb::object engine_op(nb::handle op, nb::handle self, nb::handle other) { return call(op, {self, other}); }

bool scaling_on(nb::handle self) {
    nb::object on = getattr_fast(self, ZARN_STR("_enable_scale"));
    if (on.ptr() == Py_False || on.ptr() == Py_None) return false;
    if (on.ptr() == Py_True) return true;
    return truthy(on);
}

nb::object new_affine(nb::handle left, const char *op, nb::handle right) {
    return cpvar_affine_class()(left, nb::str(op), right);
}

// ---------------------------------------------------------------------------------------------
// IntervalVar and Var.

nb::object make_interval_var(nb::handle module_name) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = method(
        "__init__",
        [](nb::handle self, nb::handle start, nb::handle size, nb::handle end) {
            self.attr("start") = start;
            self.attr("size") = size;
            self.attr("end") = end;
        },
        "start"_a.none(), "size"_a.none(), "end"_a.none());
    return make_class("IntervalVar", nb::make_tuple(builtin("object")), ns, module_name);
}

nb::object call_method0(nb::handle self, const char *name) {
    return checked(PyObject_CallMethod(self.ptr(), name, nullptr));
}

// A bound as the engine holds it, read back in the package's terms: the engine's infinity (the
// form in which the package's INFINITY reaches it) is +-INFINITY again.
nb::object package_bound(nb::object bound) {
    if (PyFloat_Check(bound.ptr()) && std::isinf(PyFloat_AS_DOUBLE(bound.ptr()))) {
        if (PyFloat_AS_DOUBLE(bound.ptr()) > 0) return nb::borrow(infinity());
        return nb::int_(-INFINITY_BOUND);
    }
    return bound;
}

nb::object make_var(nb::handle module_name, nb::handle variable, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::handle base = variable;
    ns["__init__"] = method("__init__", [base](nb::handle self, nb::args args, nb::kwargs kwargs) {
        nb::object init = base.attr("__init__");
        checked(PyObject_Call(init.ptr(), (nb::make_tuple(self) + args).ptr(), kwargs.ptr()));
        self.attr("v_type") = nb::none();
    });
    ns["X"] = property(method("X", [](nb::handle self) { return call_method0(self, "solution_value"); }));
    ns["VarName"] = property(method("VarName", [](nb::handle self) { return call_method0(self, "name"); }));
    ns["LB"] = property(method("LB", [](nb::handle self) { return package_bound(call_method0(self, "lb")); }));
    ns["UB"] = property(method("UB", [](nb::handle self) { return package_bound(call_method0(self, "ub")); }));
    return make_class("Var", nb::make_tuple(variable, ivar), ns, module_name);
}

// The four common attributes go onto the OR-Tools linear variable class itself, so every
// variable of that engine answers them, whoever made it and whenever.
void install_common_attributes(nb::handle variable, nb::handle var) {
    PyObject *var_dict = ((PyTypeObject *)var.ptr())->tp_dict;
    for (const char *name : {"X", "VarName", "LB", "UB"}) {
        PyObject *prop = PyDict_GetItemString(var_dict, name);  // borrowed
        if (!prop) raise(PyExc_AttributeError, name);
        if (PyObject_SetAttrString(variable.ptr(), name, prop) != 0) raise_error();
    }
}

// ---------------------------------------------------------------------------------------------
// CpVar.

std::string class_name_of(nb::handle o) { return str(nb::handle((PyObject *)Py_TYPE(o.ptr())).attr("__name__")); }

void cpvar_init(nb::handle self, nb::handle model, nb::handle domain, nb::handle is_bool, nb::handle name,
                nb::handle solver, nb::handle enable_scale, nb::handle scale_factor, nb::handle is_var_change) {
    setattr_fast(self, ZARN_STR("_solver"), solver);
    setattr_fast(self, ZARN_STR("_domain"), domain);
    setattr_fast(self, ZARN_STR("_is_bool"), is_bool);
    setattr_fast(self, ZARN_STR("_name"), name);
    setattr_fast(self, ZARN_STR("_enable_scale"), enable_scale);
    setattr_fast(self, ZARN_STR("_scale_factor"), scale_factor);
    setattr_fast(self, ZARN_STR("_model"), model);
    // The engine takes the model description as a raw pointer: anything else (None included)
    // would crash the interpreter, so it is checked here.
    static nb::handle proto = py_attr("ortools.sat.python.cp_model_helper", "CpModelProto");
    if (!nb::isinstance(model, proto))
        raise(PyExc_TypeError, "CpVar的model必须是CP-SAT的模型描述(CpModelProto)，得到的是" + class_name_of(model));
    static nb::handle init = nb::object(intvar_class().attr("__init__")).release();
    if (truthy(is_var_change)) {
        // The engine adds the variable to the model first and names it and sets its domain
        // afterwards: arguments that it would refuse there are refused here, before the model
        // holds a variable without a domain (which makes the whole model invalid).
        if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr()))
            raise(PyExc_TypeError, "with_name需要字符串作为CpVar的name，得到的是" + class_name_of(name));
        static nb::handle domain_class = py_attr("ortools.util.python.sorted_interval_list", "Domain");
        if (!nb::isinstance(domain, domain_class))
            raise(PyExc_TypeError, "with_domain需要Domain作为CpVar的domain，得到的是" + class_name_of(domain));
        call(init, {self, model});
        nb::object named = call_on(self, ZARN_STR("with_name"), {name});
        call_on(named, ZARN_STR("with_domain"), {domain});
        return;
    }
    try {
        call(init, {self, model, domain, is_bool, name});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        call(init, {self, model, domain, name});
    }
}

nb::object cpvar_binary(nb::handle engine_fn, const char *op, bool reflected, nb::handle self, nb::handle other) {
    if (!scaling_on(self)) return engine_op(engine_fn, self, other);
    return reflected ? new_affine(other, op, self) : new_affine(self, op, other);
}

nb::object cpvar_compare(nb::handle engine_fn, int op, nb::handle self, nb::handle other) {
    if (!scaling_on(self)) return engine_op(engine_fn, self, other);
    nb::object one_times = new_affine(nb::int_(1), "*", self);
    return checked(PyObject_RichCompare(one_times.ptr(), other.ptr(), op));
}

nb::object cpvar_truediv(nb::handle self, nb::handle other) {
    if (!(PyLong_Check(other.ptr()) || PyFloat_Check(other.ptr()))) raise(PyExc_AssertionError, "被除数必须是数字");
    nb::object recip = checked(PyNumber_TrueDivide(nb::int_(1).ptr(), other.ptr()));
    return checked(PyNumber_Multiply(recip.ptr(), self.ptr()));
}

nb::object cpvar_x(nb::handle self) {
    nb::object value = self.attr("_solver").attr("valueExpression")(self);
    if (truthy(self.attr("_enable_scale"))) {
        nb::object factor = self.attr("_scale_factor");
        if (truthy(factor)) return checked(PyNumber_TrueDivide(value.ptr(), factor.ptr()));
    }
    return value;
}

// Bounds of the stored domain: the snake_case form first, the CamelCase alias of older releases
// second.
nb::object domain_bound(nb::handle self, const char *snake, const char *camel) {
    nb::object domain = self.attr("_domain");
    try {
        return domain.attr(snake)();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return domain.attr(camel)();
    }
}

nb::object make_cpvar(nb::handle module_name, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    // The fields live in slots (a model holds many variables); other attributes still go into an
    // instance dictionary, made only when one is set.
    ns["__slots__"] = nb::make_tuple("_solver", "_domain", "_is_bool", "_name", "_enable_scale", "_scale_factor",
                                     "_model", "__dict__");
    ns["__init__"] = method("__init__", &cpvar_init, "model"_a.none(), "domain"_a.none(), "is_bool"_a.none(),
                            "name"_a.none(), "solver"_a.none(), "enable_scale"_a.none(), "scale_factor"_a.none(),
                            "is_var_change"_a.none());
    struct Bin {
        const char *name, *op, *param;
        bool reflected;
    };
    for (Bin b : {Bin{"__add__", "+", "expr", false}, Bin{"__radd__", "+", "cst", true},
                  Bin{"__sub__", "-", "expr", false}, Bin{"__rsub__", "-", "cst", true},
                  Bin{"__mul__", "*", "other", false}, Bin{"__rmul__", "*", "other", true}}) {
        ns[b.name] = method(
            b.name,
            [b, fn = nb::object(intvar_class().attr(b.name)).release()](nb::handle self, nb::handle other) {
                return cpvar_binary(fn, b.op, b.reflected, self, other);
            },
            nb::arg(b.param).none());
    }
    ns["__truediv__"] = method("__truediv__", &cpvar_truediv, "other"_a.none());
    struct Cmp {
        const char *name;
        int op;
    };
    for (Cmp c : {Cmp{"__ge__", Py_GE}, Cmp{"__le__", Py_LE}, Cmp{"__eq__", Py_EQ}}) {
        ns[c.name] = method(
            c.name,
            [c, fn = nb::object(intvar_class().attr(c.name)).release()](nb::handle self, nb::handle other) {
                return cpvar_compare(fn, c.op, self, other);
            },
            "other"_a.none());
    }
    ns["__invert__"] = method("__invert__", [](nb::handle self) { return self.attr("negated")(); });
    ns["X"] = property(method("X", &cpvar_x));
    ns["VarName"] = property(method("VarName", [](nb::handle self) { return self.attr("name"); }));
    ns["LB"] = property(method("LB", [](nb::handle self) { return domain_bound(self, "min", "Min"); }));
    ns["UB"] = property(method("UB", [](nb::handle self) { return domain_bound(self, "max", "Max"); }));
    // Equality builds a constraint, so the class defines no hash (type() sets __hash__ to None).
    nb::handle meta = (PyObject *)Py_TYPE(intvar_class().ptr());
    return make_class("CpVar", nb::make_tuple(intvar_class(), ivar), ns, module_name, meta);
}

nb::handle &cpvar_slot() {
    static nb::handle h;
    return h;
}
nb::handle &affine_slot() {
    static nb::handle h;
    return h;
}

}  // namespace

nb::handle cpvar_class() {
    if (!cpvar_slot().is_valid()) py_attr(kModule, "CpVar");  // runs the module filler
    return cpvar_slot();
}

nb::handle cpvar_affine_class() {
    if (!affine_slot().is_valid()) py_attr(kModule, "CpVarAffine");
    return affine_slot();
}

bool is_cpvar(nb::handle o) { return o.is_valid() && (PyObject *)Py_TYPE(o.ptr()) == cpvar_class().ptr(); }

bool cpsat_builds_var_by_with_domain() {
    static int answer = -1;
    if (answer < 0) {
        nb::handle iv = intvar_class();
        answer = PyObject_HasAttrString(iv.ptr(), "with_domain") && PyObject_HasAttrString(iv.ptr(), "with_name");
    }
    return answer == 1;
}

ZARN_MODULE(variable) {
    g["__doc__"] = nb::str("\n变量\n");
    g["Fraction"] = py_attr("fractions", "Fraction");
    g["reduce"] = py_attr("functools", "reduce");
    for (const char *n : {"Any", "List", "Optional"}) g[n] = py_attr("typing", n);
    nb::handle variable = py_attr("ortools.linear_solver.pywraplp", "Variable");
    g["Variable"] = variable;
    g["IntVar"] = py_attr("ortools.sat.python.cp_model", "IntVar");
    g["CpSolver"] = py_attr("ortools.sat.python.cp_model", "CpSolver");
    g["cp_model_helper"] = import_module("ortools.sat.python.cp_model_helper");
    g["Domain"] = py_attr("ortools.util.python.sorted_interval_list", "Domain");
    nb::handle ivar = py_attr("zarn.interface_", "IVar");
    g["IVar"] = ivar;

    nb::object module_name = g["__name__"];
    g["IntervalVar"] = make_interval_var(module_name);
    nb::object var = make_var(module_name, variable, ivar);
    g["Var"] = var;
    install_common_attributes(variable, var);

    fill_affine(g);
    affine_slot() = nb::object(g["CpVarAffine"]).release();
    nb::object cpvar = make_cpvar(module_name, ivar);
    g["CpVar"] = cpvar;
    cpvar_slot() = cpvar.release();
}

}  // namespace zarn
