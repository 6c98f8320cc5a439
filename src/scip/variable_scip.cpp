// zarn.variable_scip: SCIPVar, the SCIP backend's variable wrapper.
//
// A wrapper holds a pyscipopt variable (`var`) and the engine model that owns it (`model`), and
// answers the package's variable attributes. Its operators unwrap wrapper operands and apply the
// engine variable's own operators, so every expression is the engine's. A wrapper is itself a
// pyscipopt Variable standing for the same SCIP variable, so the engine's functions and the
// engine's expression arithmetic accept it too.
#include "scip/engine.hpp"

#include "core/core.hpp"

namespace zarn {

namespace {

using namespace scip;

constexpr const char *kModule = "zarn.variable_scip";

nb::object var_of(nb::handle self) { return checked(wrapper_var(self.ptr())); }
nb::object model_of(nb::handle self) { return checked(wrapper_model(self.ptr())); }

// The operand as the engine sees it: the engine variable of a wrapper, anything else unchanged.
PyObject *operand(nb::handle other, nb::object &hold) {
    if (!is_wrapper(other.ptr())) return other.ptr();
    hold = var_of(other);
    return hold.ptr();
}

template <PyObject *(*Op)(PyObject *, PyObject *)>
nb::object binary(nb::handle self, nb::handle other) {
    nb::object hold, var = var_of(self);
    return checked(Op(var.ptr(), operand(other, hold)));
}

template <int OP>
nb::object compare(nb::handle self, nb::handle other) {
    nb::object hold, var = var_of(self);
    return checked(PyObject_RichCompare(var.ptr(), operand(other, hold), OP));
}

// ---------------------------------------------------------------------------------------------
// The operators as type slots. The class also carries the operator methods (a subclass may
// override them; Python then gives the subclass slots that call its methods); these slots are what
// the class's own instances use, with the methods' meaning and without a call through them.

PyObject *slot_var(PyObject *self) { return wrapper_var(self); }

// `other` unwrapped (a new reference).
PyObject *slot_operand(PyObject *other) {
    if (is_wrapper(other)) return slot_var(other);
    Py_INCREF(other);
    return other;
}

template <PyObject *(*Op)(PyObject *, PyObject *)>
PyObject *slot_binary(PyObject *a, PyObject *b) {
    // The wrapper's variable is the left operand of the engine's operator, whichever side the
    // wrapper stood on (the reflected methods call the instance's own forward ones).
    PyObject *self = is_wrapper(a) ? a : b, *other = self == a ? b : a;
    PyObject *var = slot_var(self);
    if (!var) return nullptr;
    PyObject *o = slot_operand(other);
    if (!o) {
        Py_DECREF(var);
        return nullptr;
    }
    PyObject *r = Op(var, o);
    Py_DECREF(var);
    Py_DECREF(o);
    return r;
}

PyObject *slot_subtract(PyObject *a, PyObject *b) {
    if (is_wrapper(a)) return slot_binary<PyNumber_Subtract>(a, b);
    PyObject *o = slot_operand(a);  // __rsub__: the other operand on the left
    if (!o) return nullptr;
    PyObject *var = slot_var(b);
    PyObject *r = var ? PyNumber_Subtract(o, var) : nullptr;
    Py_XDECREF(var);
    Py_DECREF(o);
    return r;
}

PyObject *slot_true_divide(PyObject *a, PyObject *b) {
    if (is_wrapper(a)) return slot_binary<PyNumber_TrueDivide>(a, b);
    // No reflected division of its own: the engine variable's, applied to the wrapper.
    return ((PyTypeObject *)variable_class().ptr())->tp_as_number->nb_true_divide(a, b);
}

PyObject *slot_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_GE && op != Py_LE)
        return ((PyTypeObject *)variable_class().ptr())->tp_richcompare(self, other, op);
    PyObject *var = slot_var(self);
    if (!var) return nullptr;
    PyObject *o = slot_operand(other);
    PyObject *r = o ? PyObject_RichCompare(var, o, op) : nullptr;
    Py_DECREF(var);
    Py_XDECREF(o);
    return r;
}

PyObject *slot_negative(PyObject *self) {
    PyObject *var = slot_var(self);
    if (!var) return nullptr;
    PyObject *r = PyNumber_Negative(var);
    Py_DECREF(var);
    return r;
}

void install_slots(nb::handle cls) {
    auto *type = (PyTypeObject *)cls.ptr();
    PyNumberMethods *num = type->tp_as_number;
    num->nb_add = &slot_binary<PyNumber_Add>;
    num->nb_subtract = &slot_subtract;
    num->nb_multiply = &slot_binary<PyNumber_Multiply>;
    num->nb_true_divide = &slot_true_divide;
    num->nb_negative = &slot_negative;
    num->nb_positive = &slot_var;
    type->tp_richcompare = &slot_richcompare;
    PyType_Modified(type);
}

// Operations with the signatures of the class's own source: parameters and results annotated
// as written there.
struct Ops {
    template <typename F>
    nb::object make(const char *name, std::vector<FastParam> params, F f, nb::handle returns = nb::handle()) const {
        return fast_annotated_operation(kModule, "SCIPVar", name, params, f, nullptr, returns);
    }
    static FastParam P(const char *name, nb::handle annotation = nb::handle()) {
        return {name, nb::object(), annotation.is_valid() ? nb::borrow(annotation) : nb::object()};
    }
};

nb::object make_scipvar(nb::handle ivar) {
    Ops o;
    nb::handle any = py_attr("typing", "Any");
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__slots__"] = nb::make_tuple("var", "model");  // beside the instance dict the contract brings
    ns["__new__"] = static_method(o.make(
        "__new__", {o.P("var", variable_class()), o.P("model", model_class())},
        [](nb::handle cls, nb::handle var, nb::handle model) {
            if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype((PyTypeObject *)cls.ptr(), (PyTypeObject *)wrapper_class().ptr()))
                raise(PyExc_TypeError, "SCIPVar.__new__(cls, ...): cls must be SCIPVar or a subclass of it");
            static PyObject *empty = PyTuple_New(0);
            auto *base = (PyTypeObject *)variable_class().ptr();
            nb::object self = checked(base->tp_new((PyTypeObject *)cls.ptr(), empty, nullptr));
            init_wrapper(self, var, model);
            return self;
        }));
    ns["__init__"] = o.make(
        "__init__", {o.P("var", variable_class()), o.P("model", model_class())},
        [](nb::handle self, nb::handle var, nb::handle model) {
            // Already made from these two by __new__; anything else is checked again.
            PyObject *v = PyObject_GetAttr(self.ptr(), ZARN_STR("var"));
            PyObject *m = v ? PyObject_GetAttr(self.ptr(), ZARN_STR("model")) : nullptr;
            if (!v || !m) PyErr_Clear();
            bool same = v == var.ptr() && m == model.ptr();
            Py_XDECREF(v);
            Py_XDECREF(m);
            if (!same) init_wrapper(self, var, model);
        });

    ns["X"] = property(o.make("X", {}, [](nb::handle self) {
        nb::object model = model_of(self);
        require_current_solution(model);
        return call_on(model, ZARN_STR("getVal"), {var_of(self)});
    }));
    ns["VarName"] = property(o.make(
        "VarName", {}, [](nb::handle self) { return getattr_fast(var_of(self), ZARN_STR("name")); }, builtin("str")));
    ns["LB"] = property(o.make("LB", {}, [](nb::handle self) {
        return package_bound(model_of(self), call_on(var_of(self), ZARN_STR("getLbOriginal"), {}));
    }));
    ns["UB"] = property(o.make("UB", {}, [](nb::handle self) {
        return package_bound(model_of(self), call_on(var_of(self), ZARN_STR("getUbOriginal"), {}));
    }));

    ns["__add__"] = o.make("__add__", {o.P("other")}, &binary<PyNumber_Add>, any);
    ns["__radd__"] = o.make(
        "__radd__", {o.P("cst")}, [](nb::handle self, nb::handle cst) { return call_on(self, ZARN_STR("__add__"), {cst}); },
        any);
    ns["__sub__"] = o.make("__sub__", {o.P("other")}, &binary<PyNumber_Subtract>, any);
    ns["__rsub__"] = o.make(
        "__rsub__", {o.P("other")},
        [](nb::handle self, nb::handle other) {
            nb::object hold;
            PyObject *left = operand(other, hold);
            nb::object var = var_of(self);
            return checked(PyNumber_Subtract(left, var.ptr()));
        },
        any);
    ns["__mul__"] = o.make("__mul__", {o.P("other")}, &binary<PyNumber_Multiply>, any);
    ns["__rmul__"] = o.make(
        "__rmul__", {o.P("other")},
        [](nb::handle self, nb::handle other) { return call_on(self, ZARN_STR("__mul__"), {other}); }, any);
    ns["__ge__"] = o.make("__ge__", {o.P("other")}, &compare<Py_GE>, any);
    ns["__le__"] = o.make("__le__", {o.P("other")}, &compare<Py_LE>, any);
    ns["__eq__"] = o.make("__eq__", {o.P("value", builtin("object"))}, &compare<Py_EQ>, builtin("bool"));
    // `v += e` makes a new expression, as for `v = v + e`: the engine's in-place addition would
    // change the terms the wrapper shares with its engine variable.
    ns["__iadd__"] = o.make(
        "__iadd__", {o.P("other")},
        [](nb::handle self, nb::handle other) { return call_on(self, ZARN_STR("__add__"), {other}); }, any);
    ns["__truediv__"] = o.make("__truediv__", {o.P("other")}, &binary<PyNumber_TrueDivide>, any);
    // Setting an attribute, or handing out the instance dict, may make the wrapper part of a
    // cycle: the collector tracks it again (wrappers made by the backend start untracked).
    ns["__setattr__"] = o.make("__setattr__", {o.P("name"), o.P("value")}, [](nb::handle self, nb::handle name, nb::handle value) {
        setattrofunc set = ((PyTypeObject *)variable_class().ptr())->tp_setattro;
        if (set(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        retrack(self.ptr());
    });
    ns["__dict__"] = property(
        o.make("__dict__", {},
               [](nb::handle self) {
                   retrack(self.ptr());
                   return checked(PyObject_GenericGetDict(self.ptr(), nullptr));
               }),
        o.make("__dict__", {o.P("value")}, [](nb::handle self, nb::handle value) {
            if (PyObject_GenericSetDict(self.ptr(), value.ptr(), nullptr) < 0) throw nb::python_error();
            retrack(self.ptr());
        }));
    ns["__repr__"] = o.make(
        "__repr__", {},
        [](nb::handle self) -> nb::object {
            nb::object v = var_of(self);
            // A variable whose model was freed has lost its name with its SCIP variable.
            if (var_pointer(v.ptr()) == 0) return nb::str("<SCIP variable of a freed or deleted model>");
            return checked(PyObject_Repr(v.ptr()));
        },
        builtin("str"));
    ns["__neg__"] = o.make("__neg__", {}, [](nb::handle self) { return checked(PyNumber_Negative(var_of(self).ptr())); }, any);
    ns["__pos__"] = o.make("__pos__", {}, [](nb::handle self) { return var_of(self); }, any);

    nb::object cls = make_class("SCIPVar", nb::make_tuple(variable_class(), ivar), ns, nb::str(kModule));
    install_slots(cls);
    return cls;
}

}  // namespace

ZARN_MODULE(variable_scip) {
    g["__doc__"] = nb::str("\n变量\n");
    g["Any"] = py_attr("typing", "Any");
    g["Variable"] = py_attr("pyscipopt", "Variable");
    g["Model"] = py_attr("pyscipopt", "Model");
    nb::handle ivar = py_attr("zarn.interface_", "IVar");
    g["IVar"] = ivar;
    nb::object cls = make_scipvar(ivar);
    scip::set_wrapper_class(cls);
    scip::register_sums();
    g["SCIPVar"] = cls;
}

}  // namespace zarn
