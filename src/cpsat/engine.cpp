// The CP-SAT engine's classes and constants, and the call helpers of the backend.
#include "cpsat/engine.hpp"

namespace zarn::cpsat {

PyObject *intern(const char *text) {
    PyObject *o = PyUnicode_InternFromString(text);
    if (!o) throw nb::python_error();
    return o;
}

PyObject *kw_tuple(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char *n : names) {
        PyObject *s = intern(n);
        Py_INCREF(s);
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

namespace {

constexpr size_t kMaxArgs = 16;

nb::object vector_call(PyObject *callable_or_name, nb::handle obj, std::initializer_list<nb::handle> args,
                       PyObject *kwnames, bool is_method) {
    PyObject *buf[kMaxArgs + 2];
    size_t n = 1;  // buf[0]: scratch slot for the callee
    if (is_method) buf[n++] = obj.ptr();
    for (nb::handle a : args) {
        if (n >= kMaxArgs + 2) raise(PyExc_SystemError, "too many arguments");
        buf[n++] = a.ptr();
    }
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    size_t nargs = n - 1 - nkw;
    if (is_method)
        return checked(
            PyObject_VectorcallMethod(callable_or_name, buf + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return checked(PyObject_Vectorcall(callable_or_name, buf + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    return vector_call(name, obj, args, kwnames, true);
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    return vector_call(fn.ptr(), nb::handle(), args, kwnames, false);
}

const Engine &engine() {
    static const Engine *e = [] {
        auto *r = new Engine;
        const char *cm = "ortools.sat.python.cp_model", *helper = "ortools.sat.python.cp_model_helper";
        r->cp_model = import_module(cm).ptr();
        r->CpModel = py_attr(cm, "CpModel").ptr();
        r->CpSolver = py_attr(cm, "CpSolver").ptr();
        r->Domain = py_attr("ortools.util.python.sorted_interval_list", "Domain").ptr();
        r->LinearExpr = py_attr(helper, "LinearExpr").ptr();
        r->IntVar = py_attr(helper, "IntVar").ptr();
        r->IntAffine = py_attr(helper, "IntAffine").ptr();
        r->NotBool = py_attr(helper, "NotBooleanVariable").ptr();
        r->IntervalVar = py_attr(helper, "IntervalVar").ptr();
        r->Bounded = py_attr(helper, "BoundedLinearExpression").ptr();
        r->FlatFloatExpr = py_attr(helper, "FlatFloatExpr").ptr();
        r->SolutionCallback = py_attr(cm, "CpSolverSolutionCallback").ptr();
        r->OPTIMAL = py_attr(cm, "OPTIMAL").ptr();
        r->FEASIBLE = py_attr(cm, "FEASIBLE").ptr();
        r->INFEASIBLE = py_attr(cm, "INFEASIBLE").ptr();
        r->UNKNOWN = py_attr(cm, "UNKNOWN").ptr();
        return r;
    }();
    return *e;
}

}  // namespace zarn::cpsat
