// The CP-SAT engine's classes and constants.
#include "cpsat/engine.hpp"

#include <vector>

namespace zarn::cpsat {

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
        r->affine_expression = nullptr;
        PyObject *prop = PyDict_GetItemString(((PyTypeObject *)r->IntAffine)->tp_dict, "expression");  // borrowed
        if (prop && PyObject_TypeCheck(prop, &PyProperty_Type)) {
            PyObject *fget = PyObject_GetAttrString(prop, "fget");
            if (fget && fget != Py_None) r->affine_expression = fget;  // kept
            else Py_XDECREF(fget);
            PyErr_Clear();
        }
        r->OPTIMAL = py_attr(cm, "OPTIMAL").ptr();
        r->FEASIBLE = py_attr(cm, "FEASIBLE").ptr();
        r->INFEASIBLE = py_attr(cm, "INFEASIBLE").ptr();
        r->UNKNOWN = py_attr(cm, "UNKNOWN").ptr();
        return r;
    }();
    return *e;
}

namespace {
// Solves in progress (the GIL guards it: the backend and the callbacks run Python code).
std::vector<ActiveSolve> &active() {
    static auto *v = new std::vector<ActiveSolve>;
    return *v;
}
}  // namespace

CallbackSolve::CallbackSolve(PyObject *callback, PyObject *model, Py_ssize_t num_vars) : callback_(callback) {
    active().push_back(ActiveSolve{callback, model, num_vars});
}

CallbackSolve::~CallbackSolve() {
    auto &v = active();
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].callback == callback_) {
            v.erase(v.begin() + (std::ptrdiff_t)i);
            return;
        }
}

const ActiveSolve *active_solve(PyObject *callback) {
    auto &v = active();
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].callback == callback) return &v[i];
    return nullptr;
}

}  // namespace zarn::cpsat
