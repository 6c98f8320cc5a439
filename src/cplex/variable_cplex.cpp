// zarn.variable_cplex: the package's variable attributes on docplex's variables.
//
// docplex's linear variables are handed out unwrapped, so importing this module gives docplex's
// variable class the properties X, VarName, LB and UB (and its decision-KPI class X), for every
// variable of the process. CPlexCpoVar, the CP Optimizer variable, is made on first use only:
// loading docplex's CP layer executes a `cpo_config.py` found in the working directory or on the
// Python path, which a linear model must not run.
#include "common/kit.hpp"
#include "cplex/cpo_var.hpp"
#include "cplex/docplex_bounds.hpp"
#include "cplex/docplex_sum.hpp"
#include "core/core.hpp"

#include <structmember.h>

namespace zarn {

namespace {

constexpr const char *kModule = "zarn.variable_cplex";

// A read-only property whose getter shows its signature (and result annotation) to inspect.
nb::object read_prop(const char *cls, const char *name, nb::object (*fn)(nb::handle), nb::handle returns = nb::handle()) {
    return property(fast_annotated_operation(kModule, cls, name, {}, fn, nullptr, returns));
}

nb::object var_x(nb::handle self) { return getattr_fast(self, ZARN_STR("solution_value")); }
nb::object var_name(nb::handle self) { return call_on(self, ZARN_STR("get_name"), {}); }
nb::object var_lb(nb::handle self) { return cplex::package_bound(getattr_fast(self, ZARN_STR("lb"))); }
nb::object var_ub(nb::handle self) { return cplex::package_bound(getattr_fast(self, ZARN_STR("ub"))); }

// The four read-only properties, in the order the classes define them.
void put_var_properties(nb::dict &ns, const char *cls, nb::object (*x)(nb::handle)) {
    ns["X"] = read_prop(cls, "X", x);
    ns["VarName"] = read_prop(cls, "VarName", &var_name, builtin("str"));
    ns["LB"] = read_prop(cls, "LB", &var_lb);
    ns["UB"] = read_prop(cls, "UB", &var_ub);
}

nb::object make_cplex_var(nb::handle dvar, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__init__"] = fast_annotated_operation(
        kModule, "CPlexVar", "__init__", {fast_star("args"), fast_kwstar("kwargs")},
        [dvar = nb::borrow(dvar)](nb::handle self, nb::handle args, nb::handle kwargs) {
            nb::list all;
            all.append(self);
            for (nb::handle a : args) all.append(a);
            checked(PyObject_Call(dvar.attr("__init__").ptr(), nb::tuple(all).ptr(), kwargs.ptr()));
        });
    put_var_properties(ns, "CPlexVar", &var_x);
    return make_class("CPlexVar", nb::make_tuple(dvar, ivar), ns, nb::str(kModule));
}

// ---------------------------------------------------------------------------------------------
// The CP Optimizer variable, built when the module's CP names are first asked for.

// The variable's fields are slots (a model holds many variables): the backend that made it and the
// mark of the model generation it belongs to. Other attributes still go into an instance dict, made
// only when one is set.
const char *const kCpoSlots[] = {"_solver", "_zarn_model_token"};
Py_ssize_t g_solver_offset = 0, g_token_offset = 0;
PyTypeObject *g_cpo_var_type = nullptr;  // set when the class is made

// An instance of CPlexCpoVar or of a subclass: one whose fields are at those offsets.
bool has_cpo_var_layout(PyObject *o) { return g_cpo_var_type && PyObject_TypeCheck(o, g_cpo_var_type); }

nb::object cpo_x(nb::handle self) {
    nb::object solver = getattr_fast(self, ZARN_STR("_solver"));
    return call_on(solver, ZARN_STR("valueExpression"), {self});
}

// docplex's largest integer of a domain (INT_MAX), or -1 when the installed docplex names none.
long long docplex_int_max() {
    static const long long v = [] {
        PyObject *m = PyObject_GetAttrString(import_module("docplex.cp.expression").ptr(), "INT_MAX");
        if (!m) {
            PyErr_Clear();
            return -1LL;
        }
        int overflow = 0;
        long long x = PyLong_Check(m) ? PyLong_AsLongLongAndOverflow(m, &overflow) : -1;
        Py_DECREF(m);
        if (x == -1 && PyErr_Occurred()) PyErr_Clear();
        return overflow ? -1LL : x;
    }();
    return v;
}

// A plain int within docplex's range of domain values.
bool domain_int(nb::handle v, long long &out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    long long top = docplex_int_max();
    return !overflow && top >= 0 && out <= top && out >= -top;
}

// The domain of an integer variable from min, max and domain, as docplex's _build_int_var_domain
// makes it: for two plain ints in range, min <= max, and no explicit domain that is ((min, max),),
// built here; anything else is docplex's to build or refuse.
nb::object int_var_domain(nb::handle min, nb::handle max, nb::handle domain) {
    static nb::handle build = py_attr("docplex.cp.expression", "_build_int_var_domain");
    long long lo = 0, hi = 0;
    if (domain.is_none() && domain_int(min, lo) && domain_int(max, hi) && lo <= hi)
        return nb::make_tuple(nb::make_tuple(min, max));
    return call(build, {min, max, domain});
}

// docplex's constructor of an integer variable (CpoIntVar's, through CpoVariable's to CpoExpr's)
// only sets four slots: the type, the name, no operands and the domain. While those three
// constructors are the ones docplex defined (none replaced since), and the slots are plain slots of
// CPlexCpoVar, a CPlexCpoVar gets the four set here as the constructors set them, without their
// three Python frames.
class IntVarFields {
  public:
    IntVarFields() {
        nb::handle expr_mod = import_module("docplex.cp.expression");
        const char *classes[3] = {"CpoIntVar", "CpoVariable", "CpoExpr"};
        for (int i = 0; i < 3; ++i) {
            classes_[i] = (PyTypeObject *)py_attr("docplex.cp.expression", classes[i]).ptr();
            inits_[i] = PyDict_GetItemString(classes_[i]->tp_dict, "__init__");  // borrowed; checked below
            if (!inits_[i] || !PyFunction_Check(inits_[i]) || !docplex_init(inits_[i], classes[i])) return;
            Py_INCREF(inits_[i]);  // kept for the life of the interpreter
        }
        globals_ = PyModule_GetDict(expr_mod.ptr());
        const char *fields[4] = {"type", "name", "children", "domain"};
        for (int i = 0; i < 4; ++i) {
            // the attribute of the class is the slot itself, no property or replacement over it
            PyObject *d = _PyType_Lookup(g_cpo_var_type, nb::str(fields[i]).ptr());
            if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return;
            PyMemberDef *m = ((PyMemberDescrObject *)d)->d_member;
            if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return;
            offsets_[i] = m->offset;
        }
        ok_ = true;
    }
    // Sets the fields on `self` (an exact CPlexCpoVar); false when the constructor has to run.
    bool set(PyObject *self, nb::handle dom, nb::handle name) const {
        if (!ok_ || Py_TYPE(self) != g_cpo_var_type) return false;
        for (int i = 0; i < 3; ++i)
            if (PyDict_GetItemWithError(classes_[i]->tp_dict, ZARN_STR("__init__")) != inits_[i]) {
                if (PyErr_Occurred()) throw nb::python_error();
                return false;
            }
        // the type as the constructor reads it: the module's global
        PyObject *type = PyDict_GetItemWithError(globals_, ZARN_STR("Type_IntVar"));
        if (!type) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        slot_set(self, offsets_[0], type);
        slot_set(self, offsets_[1], name);
        slot_set(self, offsets_[2], nb::tuple());
        slot_set(self, offsets_[3], dom);
        return true;
    }

  private:
    // `fn` is the constructor docplex's expression module defines for the class `cls`.
    static bool docplex_init(PyObject *fn, const char *cls) {
        nb::handle f(fn);
        nb::object module = getattr_fast(f, ZARN_STR("__module__"));
        nb::object qualname = getattr_fast(f, ZARN_STR("__qualname__"));
        return PyUnicode_Check(module.ptr()) && PyUnicode_Check(qualname.ptr()) &&
               str(module) == "docplex.cp.expression" && str(qualname) == std::string(cls) + ".__init__";
    }

    bool ok_ = false;
    PyTypeObject *classes_[3] = {};
    PyObject *inits_[3] = {};
    PyObject *globals_ = nullptr;
    Py_ssize_t offsets_[4] = {};
};

// The constructor's work on a new instance: the domain (from min, max and domain for an integer
// variable, 0..1 otherwise), docplex's own constructor, then the backend.
void init_cpo_var(nb::handle self, bool is_integer_var, nb::handle solver, nb::handle min, nb::handle max,
                  nb::handle name, nb::handle domain, nb::handle token = nb::handle()) {
    static nb::handle int_var_cls = py_attr("docplex.cp.model", "CpoIntVar");
    check_name(name, "the variable name");
    nb::object dom = is_integer_var ? int_var_domain(min, max, domain) : nb::object(nb::make_tuple(0, 1));
    static const IntVarFields *fields = new IntVarFields();  // kept for the life of the interpreter
    // else the next constructor as the class finds it now
    if (!fields->set(self.ptr(), dom, name)) call_fn(getattr_fast(int_var_cls, ZARN_STR("__init__")), self, {dom, name});
    if (!has_cpo_var_layout(self.ptr())) {
        setattr_fast(self, ZARN_STR("_solver"), solver);  // the constructor called on another object
        return;
    }
    slot_set(self.ptr(), g_solver_offset, solver);
    if (token.is_valid()) {
        slot_set(self.ptr(), g_token_offset, token);
    } else if (!solver.is_none()) {
        // Made for a backend by a call of the class: the variable belongs to the backend's current model.
        PyObject *mark = PyObject_GetAttrString(solver.ptr(), "_CplexCpSolver__token");
        if (!mark) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return;
        }
        slot_set(self.ptr(), g_token_offset, nb::steal(mark));
    }
}

// The methods of CPlexCpoVar are fast methods, so that inspect.signature shows their parameters
// and annotations.
template <typename F>
nb::object cpo_method(const char *name, std::vector<FastParam> params, F f, nb::handle returns = nb::handle()) {
    return fast_annotated_operation(kModule, "CPlexCpoVar", name, params, f, nullptr, returns);
}

nb::object make_cpo_var(nb::handle cpo_int_var, nb::handle ivar) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object none = nb::none();
    ns["__init__"] = cpo_method(
        "__init__",
        {{"is_integer_var", nb::object(), nb::borrow(builtin("bool"))}, {"solver", nb::object()}, {"min", none},
         {"max", none}, {"name", none}, {"domain", none}},
        [](nb::handle self, nb::handle is_integer_var, nb::handle solver, nb::handle min, nb::handle max,
           nb::handle name, nb::handle domain) {
            init_cpo_var(self, truthy(is_integer_var), solver, min, max, name, domain);
        });
    put_var_properties(ns, "CPlexCpoVar", &cpo_x);
    // Messages name a variable by its name (docplex's own text form is its whole declaration).
    ns["__repr__"] = cpo_method("__repr__", {}, [](nb::handle self) {
        return nb::str(("<CPlexCpoVar " + zarn::repr(getattr_fast(self, ZARN_STR("name"))) + ">").c_str());
    });
    ns["__slots__"] = nb::make_tuple(kCpoSlots[0], kCpoSlots[1]);
    nb::object cls = make_class("CPlexCpoVar", nb::make_tuple(cpo_int_var, ivar), ns, nb::str(kModule));
    g_solver_offset = slot_offset(cls, kCpoSlots[0]);
    g_token_offset = slot_offset(cls, kCpoSlots[1]);
    g_cpo_var_type = (PyTypeObject *)cls.inc_ref().ptr();  // kept for the life of the interpreter
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Sums of the package's containers (tupledict.sum, prod, quickprod) over docplex objects: docplex's
// own bulk sum, as adding one `+` at a time copies the growing expression at every step.

PyTypeObject *docplex_type(const char *module, const char *name) { return (PyTypeObject *)py_attr(module, name).ptr(); }

nb::object docplex_flat_sum(nb::handle items) {
    static PyTypeObject *var_type = docplex_type("docplex.mp.dvar", "Var");
    nb::handle operand = py_attr("docplex.mp.operand", "Operand");
    nb::object model;
    bool vars_only = true;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(items.ptr(), i);
        if (Py_TYPE(v) != var_type) {  // a docplex variable is an operand
            vars_only = false;
            if (PyLong_Check(v) || PyFloat_Check(v)) continue;
            int r = PyObject_IsInstance(v, operand.ptr());
            if (r < 0) throw nb::python_error();
            if (r == 0) return nb::object();  // not docplex's
        }
        if (!model.is_valid()) model = getattr_fast(v, ZARN_STR("model"));
    }
    if (!model.is_valid() || model.is_none()) return nb::object();
    return cplex::docplex_sum(model, items, vars_only);
}

const char *const kLazyNames[] = {"CpoIntVar", "_build_int_var_domain", "CPlexCpoVar"};

// Module-level __getattr__: the CP names are made on first access and then live in the module.
nb::object lazy_attr(nb::dict g, nb::handle name) {
    std::string n = PyUnicode_Check(name.ptr()) ? str(name) : std::string();
    bool lazy = false;
    for (const char *k : kLazyNames) lazy = lazy || n == k;
    if (!lazy) {
        std::string msg = "module '" + std::string(kModule) + "' has no attribute " + zarn::repr(name);
        nb::object err = checked(PyObject_CallFunction(PyExc_AttributeError, "s", msg.c_str()));
        PyErr_SetObject(PyExc_AttributeError, err.ptr());
        throw nb::python_error();
    }
    if (!g.contains("CPlexCpoVar")) {
        nb::handle cpo_int_var = py_attr("docplex.cp.model", "CpoIntVar");
        nb::handle build = py_attr("docplex.cp.expression", "_build_int_var_domain");
        nb::object cls = make_cpo_var(cpo_int_var, py_attr("zarn.interface_", "IVar"));
        g["CpoIntVar"] = cpo_int_var;
        g["_build_int_var_domain"] = build;
        g["CPlexCpoVar"] = cls;
    }
    return g[name];
}

}  // namespace

namespace cplex {

nb::object new_cpo_var(bool is_integer_var, nb::handle solver, nb::handle min, nb::handle max, nb::handle name,
                       nb::handle token) {
    static nb::handle cls = py_attr("zarn.variable_cplex", "CPlexCpoVar");
    PyTypeObject *t = (PyTypeObject *)cls.ptr();
    nb::object var = checked(t->tp_new(t, nb::tuple().ptr(), nullptr));
    init_cpo_var(var, is_integer_var, solver, min, max, name, nb::none(), token);
    return var;
}

nb::object docplex_sum(nb::handle model, nb::handle items, bool vars_known) {
    static PyTypeObject *model_type = docplex_type("docplex.mp.model", "Model");
    static PyTypeObject *var_type = docplex_type("docplex.mp.dvar", "Var");
    static PyObject *own_sum = nb::object(nb::handle((PyObject *)model_type).attr("sum")).release().ptr();
    if (Py_TYPE(model.ptr()) != model_type || !PyList_CheckExact(items.ptr()))
        return call_on(model, ZARN_STR("sum"), {items});
    nb::object sum = checked(PyObject_GetAttr(model.ptr(), ZARN_STR("sum")));
    // docplex's own sum, not one set on the model
    if (PyMethod_Check(sum.ptr()) && PyMethod_GET_FUNCTION(sum.ptr()) == own_sum &&
        PyMethod_GET_SELF(sum.ptr()) == model.ptr()) {
        bool vars_only = true;
        Py_ssize_t n = vars_known ? 0 : PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n && vars_only; ++i) vars_only = Py_TYPE(PyList_GET_ITEM(items.ptr(), i)) == var_type;
        if (vars_only) {
            PyObject *aggregator = PyObject_GetAttr(model.ptr(), ZARN_STR("_aggregator"));
            if (aggregator) return call_on(nb::steal(aggregator), ZARN_STR("_sum_vars"), {items});
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();  // a docplex without that step: its sum
        }
    }
    return call(sum, {items});
}

PyObject *cpo_var_token(PyObject *var) { return has_cpo_var_layout(var) ? slot_get(var, g_token_offset) : nullptr; }

}  // namespace cplex

ZARN_MODULE(variable_cplex) {
    g["__doc__"] = nb::str("\n变量\n");
    nb::handle dvar = py_attr("docplex.mp.dvar", "Var");
    g["DVar"] = dvar;
    nb::handle kpi = py_attr("docplex.mp.kpi", "DecisionKPI");
    g["DecisionKPI"] = kpi;
    nb::handle ivar = py_attr("zarn.interface_", "IVar");
    g["IVar"] = ivar;
    nb::object cls = make_cplex_var(dvar, ivar);
    g["CPlexVar"] = cls;
    for (const char *n : {"X", "VarName", "LB", "UB"}) nb::setattr(dvar, n, cls.attr("__dict__")[n]);
    nb::setattr(kpi, "X", cls.attr("__dict__")["X"]);
    register_flat_sum(&docplex_flat_sum);
    g["__getattr__"] = function("__getattr__", [g](nb::handle name) { return lazy_attr(g, name); }, "name"_a.none());
}

}  // namespace zarn
