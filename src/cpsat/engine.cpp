// The CP-SAT engine's classes and constants.
#include "cpsat/engine.hpp"

#include <optional>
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

// The last solve of each callback that has finished one: its solution stays readable through the
// callback, and its readers still refuse variables of other models. Entries hold weak references,
// to the callback (its end drops the entry) and to the model solved.
struct Finished {
    PyObject *callback;  // identity only
    nb::object callback_ref, model_ref;
    Py_ssize_t num_vars;
};

std::vector<Finished> &finished() {
    static auto *v = new std::vector<Finished>;
    return *v;
}

PyObject *drop_finished(PyObject *, PyObject *ref) {
    auto &v = finished();
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].callback_ref.ptr() == ref) {
            nb::object keep = std::move(v[i].callback_ref);  // released after the entry is gone
            v.erase(v.begin() + (std::ptrdiff_t)i);
            break;
        }
    Py_RETURN_NONE;
}

PyObject *dropper() {
    static PyMethodDef def = {"drop_finished_solve", drop_finished, METH_O, nullptr};
    static PyObject *fn = PyCFunction_New(&def, nullptr);
    return fn;
}

// Records the end of a solve with `callback`; an object that takes no weak reference is not recorded.
void record_finished(const ActiveSolve &a) {
    PyObject *drop = dropper();
    if (!drop) return;
    nb::object cb_ref = nb::steal(PyWeakref_NewRef(a.callback, drop));
    nb::object model_ref = nb::steal(PyWeakref_NewRef(a.model, nullptr));
    if (!cb_ref.is_valid() || !model_ref.is_valid()) return;
    auto &v = finished();
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].callback == a.callback) {
            nb::object keep = std::move(v[i].callback_ref);
            v.erase(v.begin() + (std::ptrdiff_t)i);
            break;
        }
    v.push_back(Finished{a.callback, std::move(cb_ref), std::move(model_ref), a.num_vars});
}
}  // namespace

CallbackSolve::CallbackSolve(PyObject *callback, PyObject *model, Py_ssize_t num_vars) : callback_(callback) {
    active().push_back(ActiveSolve{callback, model, num_vars});
}

CallbackSolve::~CallbackSolve() {
    auto &v = active();
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].callback == callback_) {
            ActiveSolve ended = v[i];
            v.erase(v.begin() + (std::ptrdiff_t)i);
            // The error of the solve, if any, passes on untouched.
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            try {
                record_finished(ended);
            } catch (...) {
            }
            PyErr_Clear();
            PyErr_Restore(type, value, trace);
            return;
        }
}

const ActiveSolve *active_solve(PyObject *callback) {
    auto &v = active();
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].callback == callback) return &v[i];
    return nullptr;
}

std::optional<ActiveSolve> finished_solve(PyObject *callback, nb::object &model) {
    for (const Finished &f : finished()) {
        if (f.callback != callback || PyWeakref_GetObject(f.callback_ref.ptr()) != callback) continue;
        model = nb::borrow(PyWeakref_GetObject(f.model_ref.ptr()));  // None once the model is gone
        return ActiveSolve{callback, model.ptr(), f.num_vars};
    }
    return std::nullopt;
}

}  // namespace zarn::cpsat
