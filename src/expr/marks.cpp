// The model of every CP-SAT expression built from CpVar objects.
//
// The engine keeps variables as indices into their model, and its expressions merge terms by
// index: x + y - q, with q of another model at y's index, is x alone to the engine. No walk of a
// finished expression can find q again, so the model is followed while the expression is built:
// every operator of CpVar and of the engine's expression classes notes its result with the model
// of its operands (one model, none, or several), in a table keyed by the expression's address.
// A backend's check then reads one mark per expression, and a variable's model from its slot.
#include "common/kit.hpp"
#include "expr/expr.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zarn {

namespace {

const char *const kHelper = "ortools.sat.python.cp_model_helper";

struct EngineTypes {
    PyTypeObject *linear, *int_var, *not_bool, *bounded, *flat_float;
};
const EngineTypes &types() {
    static const EngineTypes t{
        (PyTypeObject *)py_attr(kHelper, "LinearExpr").ptr(), (PyTypeObject *)py_attr(kHelper, "IntVar").ptr(),
        (PyTypeObject *)py_attr(kHelper, "NotBooleanVariable").ptr(),
        (PyTypeObject *)py_attr(kHelper, "BoundedLinearExpression").ptr(),
        (PyTypeObject *)py_attr(kHelper, "FlatFloatExpr").ptr()};
    return t;
}

// An entry: a weak reference to the expression (its address, once reused, names another object)
// and either a weak reference to the model of all its variables, or, for an expression that mixes
// models, its operands (to find a variable of another model again), or neither (no variables).
struct Entry {
    PyObject *ref = nullptr;        // weakref to the expression
    PyObject *model_ref = nullptr;  // weakref to the model description, or null
    PyObject *parts = nullptr;      // tuple of operands (Parts and Mixed), or null
    bool mixed = false;
};

std::unordered_map<PyObject *, Entry> g_marks;
size_t g_sweep_at = 4096;

void release(std::vector<PyObject *> &held) {
    for (PyObject *o : held) Py_XDECREF(o);  // after the table is whole: freeing may run other code
    held.clear();
}

void hold(std::vector<PyObject *> &held, const Entry &e) {
    held.push_back(e.ref);
    held.push_back(e.model_ref);
    held.push_back(e.parts);
}

bool alive(const Entry &e, PyObject *o) { return PyWeakref_GET_OBJECT(e.ref) == o; }

// Entries of expressions that are gone, dropped when the table has doubled since the last sweep.
void sweep() {
    std::vector<PyObject *> held;
    for (auto it = g_marks.begin(); it != g_marks.end();) {
        if (PyWeakref_GET_OBJECT(it->second.ref) == Py_None) {
            hold(held, it->second);
            it = g_marks.erase(it);
        } else {
            ++it;
        }
    }
    g_sweep_at = std::max<size_t>(4096, 2 * g_marks.size());
    release(held);
}

void forget(PyObject *expr) {
    auto it = g_marks.find(expr);
    if (it == g_marks.end()) return;
    std::vector<PyObject *> held;
    hold(held, it->second);
    g_marks.erase(it);
    release(held);
}

bool has_cpvar_layout(PyObject *o) {
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    return Py_TYPE(o) == cpvar || PyObject_TypeCheck(o, cpvar);
}

// An object whose mark the table keeps: an engine expression or comparison that is no CpVar.
bool markable(PyObject *o) {
    const EngineTypes &t = types();
    if (PyObject_TypeCheck(o, t.bounded)) return true;
    return PyObject_TypeCheck(o, t.linear) && !has_cpvar_layout(o);
}

void note(PyObject *expr, const ExprMark &mark, nb::handle parts) {
    if (!markable(expr)) return;
    bool by_parts = mark.kind == MarkKind::Mixed || mark.kind == MarkKind::Parts;
    if (mark.kind == MarkKind::Unknown || (by_parts && !parts.is_valid())) {
        forget(expr);
        return;
    }
    Entry e;
    e.ref = PyWeakref_NewRef(expr, nullptr);  // the object's one plain reference, shared
    if (!e.ref) {
        PyErr_Clear();  // not referable weakly: the expression stays unmarked
        forget(expr);
        return;
    }
    if (mark.kind == MarkKind::Model) {
        e.model_ref = PyWeakref_NewRef(mark.model, nullptr);
        if (!e.model_ref) {
            PyErr_Clear();
            Py_DECREF(e.ref);
            forget(expr);
            return;
        }
    } else if (by_parts) {
        e.parts = parts.inc_ref().ptr();
        e.mixed = mark.kind == MarkKind::Mixed;
    }
    std::vector<PyObject *> held;
    auto [it, fresh] = g_marks.try_emplace(expr, e);
    if (!fresh) {
        hold(held, it->second);
        it->second = e;
    }
    release(held);
    if (g_marks.size() >= g_sweep_at) sweep();
}

ExprMark known(PyObject *model) { return model ? ExprMark{MarkKind::Model, model} : ExprMark{MarkKind::Unknown, nullptr}; }

// The model description an engine variable names (its model_proto), or null.
PyObject *engine_var_model(PyObject *var, nb::object &keep) {
    PyObject *m = PyObject_GetAttr(var, ZARN_STR("model_proto"));
    if (!m) {
        PyErr_Clear();
        return nullptr;
    }
    keep = nb::steal(m);
    return m;
}

ExprMark combine(const ExprMark &a, const ExprMark &b) {
    if (a.kind == MarkKind::NoVariables) return b;
    if (b.kind == MarkKind::NoVariables) return a;
    if (a.kind == MarkKind::Unknown || b.kind == MarkKind::Unknown) return {MarkKind::Unknown, nullptr};
    if (a.kind == MarkKind::Model && b.kind == MarkKind::Model) {
        if (a.model == b.model) return a;
        return {MarkKind::Mixed, nullptr};
    }
    if (a.kind == MarkKind::Mixed || b.kind == MarkKind::Mixed) return {MarkKind::Mixed, nullptr};
    return {MarkKind::Parts, nullptr};  // an engine variable's model is read from it at the check
}

bool by_parts(const ExprMark &m) { return m.kind == MarkKind::Mixed || m.kind == MarkKind::Parts; }

// The mark of each item of a sequence, combined.
ExprMark mark_of_items(nb::handle seq) {
    nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "items"));
    if (!fast.is_valid()) {
        PyErr_Clear();
        return {MarkKind::Unknown, nullptr};
    }
    ExprMark m{MarkKind::NoVariables, nullptr};
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n && m.kind != MarkKind::Unknown; ++i) m = combine(m, expression_mark(items[i]));
    return m;
}

// ---------------------------------------------------------------------------------------------
// A variable of another model, found again.

nb::object var_not_of(nb::handle var, PyObject *model) {
    PyObject *p = var.ptr();
    if (has_cpvar_layout(p)) {
        PyObject *m = cpvar_model(p);
        return m == model ? nb::object() : nb::borrow(var);
    }
    nb::object keep;
    PyObject *m = engine_var_model(p, keep);
    return m == model ? nb::object() : nb::borrow(var);
}

// The variables of an expression as the engine flattens it (terms of one index merged).
nb::object flat_vars(nb::handle expr) {
    const EngineTypes &t = types();
    if (PyObject_TypeCheck(expr.ptr(), t.bounded)) return getattr_fast(expr, ZARN_STR("vars"));
    nb::object flat = checked(PyObject_CallOneArg((PyObject *)t.flat_float, expr.ptr()));
    return getattr_fast(flat, ZARN_STR("vars"));
}

nb::object first_var_not_of(nb::handle vars, PyObject *model) {
    nb::object it = checked(PyObject_GetIter(vars.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(raw);
        if (nb::object bad = var_not_of(v, model); bad.is_valid()) return bad;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ExprMark expression_mark(PyObject *o) {
    if (PyLong_Check(o) || PyFloat_Check(o)) return {MarkKind::NoVariables, nullptr};
    if (has_cpvar_layout(o)) return known(cpvar_model(o));
    auto it = g_marks.find(o);
    if (it != g_marks.end() && alive(it->second, o)) {
        const Entry &e = it->second;
        if (e.parts) return {e.mixed ? MarkKind::Mixed : MarkKind::Parts, nullptr};
        if (!e.model_ref) return {MarkKind::NoVariables, nullptr};
        PyObject *m = PyWeakref_GET_OBJECT(e.model_ref);
        return known(m == Py_None ? nullptr : m);
    }
    const EngineTypes &t = types();
    // An engine variable made without a CpVar: the description it names may be an object of the
    // moment, so the check asks the variable itself for its model.
    if (PyObject_TypeCheck(o, t.int_var)) return {MarkKind::Parts, nullptr};
    if (PyObject_TypeCheck(o, t.not_bool)) {
        PyObject *v = PyObject_CallMethodNoArgs(o, ZARN_STR("negated"));
        if (!v) {
            PyErr_Clear();
            return {MarkKind::Unknown, nullptr};
        }
        nb::object var = nb::steal(v);
        return expression_mark(v);
    }
    return {MarkKind::Unknown, nullptr};
}

void note_operation(nb::handle result, nb::handle a, nb::handle b) {
    ExprMark m = combine(expression_mark(a.ptr()), expression_mark(b.ptr()));
    nb::object parts;
    if (by_parts(m)) parts = nb::make_tuple(a, b);
    note(result.ptr(), m, parts);
}

void note_items(nb::handle result, nb::handle items) {
    ExprMark m = mark_of_items(items);
    nb::object parts;
    if (by_parts(m)) parts = checked(PySequence_Tuple(items.ptr()));
    note(result.ptr(), m, parts);
}

void note_like(nb::handle result, nb::handle source) {
    ExprMark m = expression_mark(source.ptr());
    nb::object parts;
    if (by_parts(m)) parts = nb::make_tuple(source);
    note(result.ptr(), m, parts);
}

nb::object foreign_term(nb::handle o, PyObject *model, int) {
    // Walked with a stack of its own: the operands kept for a long sum built one term at a time
    // nest as deep as the sum is long.
    const EngineTypes &t = types();
    std::vector<nb::object> stack{nb::borrow(o)};
    std::unordered_set<PyObject *> seen;
    auto push_items = [&](PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (Py_ssize_t i = n; i-- > 0;) stack.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq, i)));
    };
    while (!stack.empty()) {
        nb::object cur = std::move(stack.back());
        stack.pop_back();
        PyObject *p = cur.ptr();
        if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p)) continue;
        if (!seen.insert(p).second) continue;
        if (has_cpvar_layout(p)) {
            PyObject *m = cpvar_model(p);
            if (!m) getattr_fast(cur, ZARN_STR("_model"));  // raises: the field is unset
            if (m != model) return cur;
            continue;
        }
        if (PyList_Check(p) || PyTuple_Check(p)) {
            push_items(p);
            continue;
        }
        auto it = g_marks.find(p);
        if (it != g_marks.end() && alive(it->second, p)) {
            const Entry &e = it->second;
            if (e.parts) {
                push_items(e.parts);  // the tuple stays referenced by the items pushed
                continue;
            }
            if (!e.model_ref || PyWeakref_GET_OBJECT(e.model_ref) == model) continue;
            // Every variable is of one other model: any term the engine keeps names it.
            if (nb::object bad = first_var_not_of(flat_vars(cur), model); bad.is_valid()) return bad;
            continue;
        }
        if (PyObject_TypeCheck(p, t.not_bool)) {
            nb::object v = call_on(cur, ZARN_STR("negated"), {});
            if (var_not_of(v, model).is_valid()) return cur;
            continue;
        }
        if (PyObject_TypeCheck(p, t.int_var)) {
            if (var_not_of(cur, model).is_valid()) return cur;
            continue;
        }
        if (PyObject_TypeCheck(p, t.linear) || PyObject_TypeCheck(p, t.bounded)) {
            // Built some other way (by the engine's functions on its own variables): the variables
            // the engine keeps are all there is to check.
            if (nb::object bad = first_var_not_of(flat_vars(cur), model); bad.is_valid()) return bad;
        }
    }
    return nb::object();
}

// ---------------------------------------------------------------------------------------------
// The engine's operators and sums, noting their results. They replace the engine's own entries
// in its expression classes (the originals are kept and called); CpVar's operators, which call the
// originals directly, note their results themselves.

namespace {

// An in-place sum (e += other changes e itself): the mark is worked out before e changes, and
// when e now mixes models, its earlier terms are kept as they were (a flattened copy) to find a
// variable of another model among them later.
nb::object in_place_operation(const nb::object &fn, nb::handle self, nb::handle other) {
    ExprMark before = expression_mark(self.ptr());
    ExprMark m = combine(before, expression_mark(other.ptr()));
    nb::object parts;
    if (by_parts(m)) {
        auto it = g_marks.find(self.ptr());
        if (by_parts(before) && it != g_marks.end() && it->second.parts) {
            parts = checked(PySequence_Concat(it->second.parts, nb::make_tuple(other).ptr()));
        } else {
            nb::object earlier = checked(PyObject_CallOneArg((PyObject *)types().flat_float, self.ptr()));
            parts = nb::make_tuple(earlier, other);
        }
    }
    nb::object r = checked(PyObject_CallFunctionObjArgs(fn.ptr(), self.ptr(), other.ptr(), nullptr));
    if (r.ptr() == Py_NotImplemented) return r;
    if (r.ptr() == self.ptr()) {
        note(r.ptr(), m, parts);
    } else {
        note_operation(r, self, other);
    }
    return r;
}

}  // namespace

void mark_engine_operators() {
    static bool done = false;
    if (done) return;
    done = true;
    const EngineTypes &t = types();
    auto patch = [](PyTypeObject *cls, const char *name, nb::object wrapper) {
        if (PyObject_SetAttrString((PyObject *)cls, name, wrapper.ptr()) < 0) throw nb::python_error();
    };
    auto original = [](PyTypeObject *cls, const char *name) -> nb::object {
        PyObject *v = PyDict_GetItemString(cls->tp_dict, name);  // borrowed
        return v ? nb::borrow(v) : nb::object();
    };
    PyTypeObject *sum_array = (PyTypeObject *)py_attr(kHelper, "SumArray").ptr();
    const char *binary[] = {"__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                            "__le__",  "__ge__",   "__eq__",  "__lt__",   "__gt__",  "__ne__",   "__iadd__", "__isub__"};
    for (PyTypeObject *cls : {t.linear, sum_array}) {
        for (const char *name : binary) {
            nb::object fn = original(cls, name);
            if (!fn.is_valid()) continue;
            std::string qual = std::string(cls->tp_name) + "." + name;
            bool in_place = name[2] == 'i';
            patch(cls, name,
                  fast_method(
                      name, {fast_param("other")},
                      [fn, in_place](nb::handle self, const nb::handle *a) {
                          // The engine extends a sum in place when only the interpreter's call
                          // holds it (a temporary), judging by its reference count: the bound
                          // method that the interpreter's own call makes holds one reference,
                          // which this one stands for, so that a sum the caller keeps is copied.
                          nb::object keep = nb::borrow(self);
                          if (in_place) return in_place_operation(fn, self, a[0]);
                          nb::object r = checked(PyObject_CallFunctionObjArgs(fn.ptr(), self.ptr(), a[0].ptr(), nullptr));
                          if (r.ptr() != Py_NotImplemented) note_operation(r, self, a[0]);
                          return r;
                      },
                      nullptr, qual.c_str()));
        }
        if (nb::object fn = original(cls, "__neg__"); fn.is_valid()) {
            patch(cls, "__neg__", fast_method("__neg__", {}, [fn](nb::handle self, const nb::handle *) {
                      nb::object keep = nb::borrow(self);  // as above
                      nb::object r = checked(PyObject_CallOneArg(fn.ptr(), self.ptr()));
                      note_like(r, self);
                      return r;
                  }));
        }
    }
    // The sums and products of the expression class (static functions, CamelCase aliases included).
    nb::handle staticmethod = builtin("staticmethod");
    for (const char *name : {"sum", "Sum"}) {
        nb::object sm = original(t.linear, name);
        if (!sm.is_valid()) continue;
        nb::object fn = getattr_fast((PyObject *)t.linear, zarn::intern(name));
        patch(t.linear, name, staticmethod(function(name, [fn](nb::args args) {
                  nb::object items = args;
                  if (PyTuple_GET_SIZE(args.ptr()) == 1) {
                      PyObject *only = PyTuple_GET_ITEM(args.ptr(), 0);
                      if (!PyObject_TypeCheck(only, types().linear) && !PyLong_Check(only) && !PyFloat_Check(only)) {
                          // One iterable of expressions: read once, so that the marks and the
                          // engine see the same items.
                          items = checked(PySequence_List(only));
                          args = nb::steal<nb::args>(PyTuple_Pack(1, items.ptr()));
                      }
                  }
                  nb::object r = checked(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
                  note_items(r, items);
                  return r;
              })));
    }
    for (const char *name : {"weighted_sum", "WeightedSum"}) {
        nb::object sm = original(t.linear, name);
        if (!sm.is_valid()) continue;
        nb::object fn = getattr_fast((PyObject *)t.linear, zarn::intern(name));
        patch(t.linear, name, staticmethod(function(name, [fn](nb::handle exprs, nb::handle coeffs) {
                  nb::object items = PyList_Check(exprs.ptr()) || PyTuple_Check(exprs.ptr())
                                         ? nb::borrow(exprs)
                                         : checked(PySequence_List(exprs.ptr()));
                  nb::object r = checked(PyObject_CallFunctionObjArgs(fn.ptr(), items.ptr(), coeffs.ptr(), nullptr));
                  note_items(r, items);
                  return r;
              }, nb::arg("expressions").none(), nb::arg("coefficients").none())));
    }
    for (const char *name : {"term", "Term", "affine"}) {
        nb::object sm = original(t.linear, name);
        if (!sm.is_valid()) continue;
        nb::object fn = getattr_fast((PyObject *)t.linear, zarn::intern(name));
        patch(t.linear, name, staticmethod(function(name, [fn](nb::args args, nb::kwargs kwargs) {
                  nb::object r = checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
                  if (PyTuple_GET_SIZE(args.ptr()) > 0) note_like(r, PyTuple_GET_ITEM(args.ptr(), 0));
                  return r;
              })));
    }
}

}  // namespace zarn
