// The CP-SAT engine's classes and constants.
#include "cpsat/engine.hpp"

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

}  // namespace zarn::cpsat
