// zarn.cpsolver: CpModelSolver, the constraint-programming backend over OR-Tools CP-SAT.
//
// The backend is a Python class derived from the contract ICpModel; its methods are C++. It owns
// one engine model and one engine solver. Variables are CpVar objects, which are the engine's own
// integer variables; constraints, intervals and expressions handed out are the engine's objects.
// In a scaled model (enable_scale) the scale rules below bring operands to the engine's integer
// units before a constraint reaches the engine.
#include "common/pointer_set.hpp"
#include "contracts/bounds.hpp"
#include "containers/tupledict.hpp"
#include "contracts/contracts.hpp"
#include "core/core.hpp"
#include "cpsat/args.hpp"
#include "cpsat/engine.hpp"
#include "expr/expr.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <structmember.h>

namespace zarn::cpsat {

namespace {

using args::Kind;
using scaling::i128;
using scaling::Rational;

constexpr const char *kModule = "zarn.cpsolver";

// Private fields of the backend, under the names Python gives `__field` in CpModelSolver. They
// live in slots of the class (read and written by offset on the hot paths); the backend's other
// attributes go into its instance dictionary as before.
enum Field : int {
    F_MODEL, F_SOLVER, F_OBJECTIVE, F_INT_VARS, F_BOOL_VARS, F_NUM_CONSTR, F_CALLBACK, F_VAR_CHANGE, F_TIME_LIMIT,
    F_DEBUG_HINT, F_PROTO, F_HANDLE, F_ENABLE_SCALE, F_INTERVALS, F_STATE, F_PROTO_FIELDS, F_COUNT
};
constexpr const char *kFieldNames[F_COUNT] = {
    "_CpModelSolver__model",       "_CpModelSolver__solver",        "_CpModelSolver__line_expr_object",
    "_CpModelSolver__int_num_vars", "_CpModelSolver__bool_num_vars", "_CpModelSolver__num_constr",
    "_CpModelSolver__solution_callback", "_CpModelSolver__is_cpvar_change", "_CpModelSolver__time_limit",
    "_CpModelSolver__debug_hint",  "_CpModelSolver__model_proto",   "_CpModelSolver__var_handle",
    "_enable_scale",               "_CpModelSolver__intervals",     "_CpModelSolver__solve_state",
    "_CpModelSolver__proto_fields"};

struct FieldSlots {
    PyTypeObject *cls = nullptr;
    Py_ssize_t offset[F_COUNT] = {};
};
FieldSlots g_fields;

PyObject *field_name(Field f) {
    static PyObject *names[F_COUNT] = {};
    if (!names[f]) names[f] = zarn::intern(kFieldNames[f]);
    return names[f];
}

bool has_field_slots(nb::handle self) { return g_fields.cls && PyObject_TypeCheck(self.ptr(), g_fields.cls); }

// A field the backend's slot does not hold: by attribute lookup (an unset field raises the
// interpreter's AttributeError).
[[gnu::noinline]] nb::object field_by_lookup(nb::handle self, Field f) { return getattr_fast(self, field_name(f)); }

// A field of the backend: the slot read in place, on every hot path.
inline nb::object field(nb::handle self, Field f) {
    if (has_field_slots(self)) [[likely]] {
        if (PyObject *v = *(PyObject **)((char *)self.ptr() + g_fields.offset[f])) [[likely]]
            return nb::borrow(v);
    }
    return field_by_lookup(self, f);
}

void set_field(nb::handle self, Field f, nb::handle v) {
    if (!has_field_slots(self)) return setattr_fast(self, field_name(f), v);
    PyObject **p = (PyObject **)((char *)self.ptr() + g_fields.offset[f]);
    PyObject *old = *p;
    *p = v.inc_ref().ptr();
    Py_XDECREF(old);
}

// The mark of a solve in progress: user code runs inside the engine's search (the solution
// callback, the log through sys.stdout), and the engine model must not change, nor be solved
// again, until the search returns. The mark lives in a capsule of the backend's own.
struct SolveState {
    bool solving = false;
};
constexpr const char *kStateCapsule = "zarn.cpsolver.solve_state";

// A capsule of the backend's own keeps its pointer also as its context: one made under `name` (the
// same text at the same address) is known without comparing the texts. Null: not such a capsule.
void *own_capsule(PyObject *cap, const char *name) {
    if (PyCapsule_CheckExact(cap) && PyCapsule_GetName(cap) == name) [[likely]]
        if (void *p = PyCapsule_GetContext(cap)) return p;
    if (!PyCapsule_IsValid(cap, name)) return nullptr;
    return PyCapsule_GetPointer(cap, name);
}

nb::object new_own_capsule(void *p, const char *name, PyCapsule_Destructor free) {
    PyObject *cap = PyCapsule_New(p, name, free);
    if (!cap) return nb::object();
    if (PyCapsule_SetContext(cap, p) < 0) PyErr_Clear();  // the capsule is still read by its name
    return nb::steal(cap);
}

nb::object new_solve_state() {
    auto *st = new SolveState;
    nb::object cap = new_own_capsule(st, kStateCapsule, [](PyObject *c) {
        delete static_cast<SolveState *>(PyCapsule_GetPointer(c, kStateCapsule));
    });
    if (!cap.is_valid()) {
        delete st;
        raise_error();
    }
    return cap;
}

// The backend's solve mark (null before its constructor has run). The capsule read last is kept
// (with a reference, so that no other object takes its place): a model's operations read the same
// one each time. Only the mark's own memory outlives a backend this way.
SolveState *solve_state(nb::handle self) {
    if (!has_field_slots(self)) return nullptr;
    PyObject *cap = *(PyObject **)((char *)self.ptr() + g_fields.offset[F_STATE]);
    if (!cap) return nullptr;
    static PyObject *last_cap = nullptr;
    static void *last_state = nullptr;
    if (cap == last_cap) [[likely]]
        return static_cast<SolveState *>(last_state);
    void *st = own_capsule(cap, kStateCapsule);
    if (!st) raise_field_type(self, field_name(F_STATE), "its own state");
    PyObject *old = last_cap;
    Py_INCREF(cap);
    last_cap = cap;
    last_state = st;
    Py_XDECREF(old);
    return static_cast<SolveState *>(st);
}

bool solving(nb::handle self) {
    SolveState *st = solve_state(self);
    return st && st->solving;
}

nb::handle imodel() {
    static nb::handle c = py_attr("zarn.interface_", "IModel");
    return c;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object cmp(nb::handle a, int op, nb::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool is_real(nb::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

std::string type_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

bool scaled_model(nb::handle self) { return truthy(field(self, F_ENABLE_SCALE)); }

void bump(nb::handle self, Field f) {
    nb::object v = field(self, f);
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);  // no error for an exact int
        if (!overflow && n < std::numeric_limits<long long>::max())
            return set_field(self, f, checked(PyLong_FromLongLong(n + 1)));
    }
    set_field(self, f, add(v, nb::int_(1)));
}
void count_constraint(nb::handle self) { bump(self, F_NUM_CONSTR); }

nb::object engine_model(nb::handle self) { return field(self, F_MODEL); }

// The engine solver; after close() there is none.
nb::object engine_solver(nb::handle self) {
    nb::object s = field(self, F_SOLVER);
    if (s.is_none()) raise(PyExc_AttributeError, "the CP-SAT solver of this model was released by close()");
    return s;
}

// Keeps the first `keep` items of a repeated field of the model description (the engine's
// repeated fields take no deletion: the items kept are copied back).
void keep_first(nb::handle proto, PyObject *repeated, const char *item_type, Py_ssize_t keep) {
    nb::object items = getattr_fast(proto, repeated);
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) raise_error();
    if (n <= keep) return;
    nb::handle type = py_attr("ortools.sat.python.cp_model_helper", item_type);
    nb::list kept;
    for (Py_ssize_t i = 0; i < keep; ++i) {
        nb::object copy = call(type, {});
        call_on(copy, ZARN_STR("copy_from"), {checked(PySequence_GetItem(items.ptr(), i))});
        kept.append(copy);
    }
    call_on(items, ZARN_STR("clear"), {});
    call_on(items, ZARN_STR("extend"), {kept});
}

// A call that raises leaves the model as it was: the engine's Python layer may have written part
// of a constraint (or made variables for it) before it met a bad argument, so the sizes of the
// model and the counters are taken first and restored on any error. `assumptions`: the call may add
// assumptions too (their number is taken as well).
// The repeated fields of the model description that a rollback counts (constraints, variables,
// assumptions). The engine makes a new view of a field at each reading; the views read once are
// kept in a field of the backend, with the description they view, and used while that is still
// the backend's description and they are still of the engine's classes: a view counts what the
// description holds now, however it grew.
std::array<nb::object, 3> proto_fields(nb::handle self, nb::handle proto) {
    static PyObject *const names[3] = {ZARN_STR("constraints"), ZARN_STR("variables"), ZARN_STR("assumptions")};
    // The engine's classes of these views, from a model of its own.
    static const std::array<PyTypeObject *, 3> types = [] {
        std::array<PyTypeObject *, 3> t{};
        nb::object probe = getattr_fast(call(engine().CpModel, {}), ZARN_STR("proto"));
        for (int i = 0; i < 3; ++i) {
            nb::object view = getattr_fast(probe, names[i]);
            t[(size_t)i] = Py_TYPE(view.ptr());
            Py_INCREF(t[(size_t)i]);
        }
        return t;
    }();
    std::array<nb::object, 3> out;
    nb::object kept = field(self, F_PROTO_FIELDS);
    PyObject *k = kept.ptr();
    if (PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == 4 && PyTuple_GET_ITEM(k, 0) == proto.ptr()) {
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) ok = Py_TYPE(PyTuple_GET_ITEM(k, i + 1)) == types[i];
        if (ok) {
            for (int i = 0; i < 3; ++i) out[(size_t)i] = nb::borrow(PyTuple_GET_ITEM(k, i + 1));
            return out;
        }
    }
    bool all_engine = true;
    for (int i = 0; i < 3; ++i) {
        out[(size_t)i] = getattr_fast(proto, names[i]);
        all_engine = all_engine && Py_TYPE(out[(size_t)i].ptr()) == types[(size_t)i];
    }
    if (all_engine) set_field(self, F_PROTO_FIELDS, nb::make_tuple(proto, out[0], out[1], out[2]));
    return out;
}

class Rollback {
  public:
    // `variables` / `assumptions`: whether the body may add variables / assumptions (their
    // numbers are read only then).
    Rollback(nb::handle self, bool assumptions, bool variables = true) : self_(self) {
        proto_ = field(self, F_PROTO);
        std::array<nb::object, 3> views = proto_fields(self, proto_);
        constraints_ = size_of(views[0]);
        if (variables) variables_ = size_of(views[1]);
        if (assumptions) assumptions_ = size_of(views[2]);
        int i = 0;
        for (int f : {F_NUM_CONSTR, F_INT_VARS, F_BOOL_VARS}) counters_[(size_t)i++] = field(self, (Field)f);
    }
    // Runs `body`; on an error, the model and the counters go back to what they were.
    template <typename Body> auto operator()(Body &&body) {
        try {
            return body();
        } catch (...) {
            restore();
            throw;
        }
    }

  private:
    static Py_ssize_t size_of(nb::handle items) {
        Py_ssize_t n = PyObject_Size(items.ptr());
        if (n < 0) raise_error();
        return n;
    }
    Py_ssize_t size_of(PyObject *repeated) { return size_of(getattr_fast(proto_, repeated)); }
    void truncate(PyObject *repeated, const char *item_type, Py_ssize_t keep) {
        keep_first(proto_, repeated, item_type, keep);
    }
    void restore() {
        // The error in flight is kept aside while the model is put back.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            truncate(ZARN_STR("constraints"), "ConstraintProto", constraints_);
            if (assumptions_ >= 0 && size_of(ZARN_STR("assumptions")) > assumptions_) {
                nb::object items = getattr_fast(proto_, ZARN_STR("assumptions"));
                nb::object kept = checked(PySequence_GetSlice(checked(PySequence_List(items.ptr())).ptr(), 0, assumptions_));
                call_on(items, ZARN_STR("clear"), {});
                call_on(items, ZARN_STR("extend"), {kept});
            }
            if (variables_ >= 0 && size_of(ZARN_STR("variables")) > variables_) {
                truncate(ZARN_STR("variables"), "IntegerVariableProto", variables_);
                call_on(engine_model(self_), ZARN_STR("rebuild_constant_map"), {});
            }
            int i = 0;
            for (int f : {F_NUM_CONSTR, F_INT_VARS, F_BOOL_VARS}) set_field(self_, (Field)f, counters_[(size_t)i++]);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(type, value, trace);
    }

    nb::handle self_;
    nb::object proto_;
    Py_ssize_t constraints_ = 0, variables_ = -1, assumptions_ = -1;  // -1: not taken
    std::array<nb::object, 3> counters_;
};

template <typename Body> auto atomic(nb::handle self, Body &&body) {
    return Rollback(self, true)(std::forward<Body>(body));
}

// atomic() for a body that calls only the engine's model (never a method of this model that a
// subclass may replace) and adds no assumption: their number is not read.
template <typename Body> auto atomic_engine(nb::handle self, Body &&body) {
    return Rollback(self, false)(std::forward<Body>(body));
}

// Engines keep names as C strings: a name must be text without NUL characters.
void check_cp_name(nb::handle name, const char *what = "name") {
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be a str, got " + zarn::repr(name));
    zarn::check_name(name, what);
}

// An engine method called on a hot path. The engine's classes keep their methods as instance-method
// objects: looking one up on an object makes a bound method, which the call unbinds again. While the
// class's attribute lookup is the generic one, its attribute of that name is such an instance method
// and the object holds no attribute of that name, the method's function is called with the object
// first, as the bound method would call it; anything else is called as an attribute. The class's
// lookup is kept for the last class seen, by its version.
class EngineMethod {
  public:
    explicit EngineMethod(PyObject *name) : name_(name), attr_(name) {}
    // `target.<name>(*args)`; `args` has two free places in front of it (the target's, and the
    // vectorcall offset's).
    nb::object call(nb::handle target, PyObject **args, size_t n) {
        if (attr_.refresh(Py_TYPE(target.ptr()))) [[unlikely]] {
            PyObject *found = attr_.found();
            fn_ = found && PyInstanceMethod_Check(found) ? PyInstanceMethod_GET_FUNCTION(found) : nullptr;
        }
        bool direct = fn_ && !attr_.shadowed(target.ptr());
        PyObject *saved = args[-1];
        args[-1] = target.ptr();
        PyObject *r;
        if (direct) {
            nb::object hold = nb::borrow(fn_);
            r = PyObject_Vectorcall(fn_, args - 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        } else {
            r = PyObject_VectorcallMethod(name_, args - 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        args[-1] = saved;
        return checked(r);
    }
    nb::object operator()(nb::handle target, std::initializer_list<nb::handle> args) {
        PyObject *buf[8];
        if (args.size() > 6) raise(PyExc_SystemError, "zarn: too many arguments for one call");
        size_t n = 0;
        for (nb::handle a : args) buf[2 + n++] = a.ptr();
        return call(target, buf + 2, n);
    }

  private:
    PyObject *name_;
    ClassAttribute attr_;
    PyObject *fn_ = nullptr;  // borrowed from the class's instance method while its version holds
};
// ENGINE_METHOD("name"): the EngineMethod of one call site.
#define ENGINE_METHOD(TEXT)                                              \
    ([]() -> EngineMethod & {                                            \
        static EngineMethod zarn_m_{::zarn::intern(TEXT)};               \
        return zarn_m_;                                                  \
    }())

// Names the engine's constraint and returns what with_name returns (the constraint itself). Every
// constraint named here is one just made, without a name: an empty name leaves it as it is.
nb::object named(nb::handle constraint, nb::handle name) {
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0) return nb::borrow(constraint);
    return ENGINE_METHOD("with_name")(constraint, {name});
}

// ---------------------------------------------------------------------------------------------
// Exact integers from real numbers.

i128 floor_div(i128 n, i128 d) {
    i128 q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

enum class Round { Exact, Up, Down };

// An integer from a real number: ints as they are, other reals read exactly (as the scaling of
// expressions reads them) and rounded up, down, or refused unless integral. `factor`, when given,
// multiplies the value first.
nb::object integer_of(nb::handle value, Round mode, const std::string &what, nb::handle factor = nb::handle()) {
    bool plain_int = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (plain_int && !factor.is_valid()) return nb::borrow(value);
    if (!plain_int && !PyBool_Check(value.ptr()) && !PyNumber_Check(value.ptr()))
        raise(PyExc_TypeError, what + " must be a number, got " + zarn::repr(value));
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
        raise(PyExc_ValueError, what + " must be a finite number, got " + zarn::repr(value));
    Rational r = real_fraction(value);
    if (factor.is_valid()) r = r * real_fraction(factor);
    if (r.is_integer()) return py_integer(r.num);
    switch (mode) {
        case Round::Up: return py_integer(floor_div(r.num, r.den) + 1);
        case Round::Down: return py_integer(floor_div(r.num, r.den));
        default: break;
    }
    std::string text = zarn::repr(value);
    if (factor.is_valid()) text += " * " + zarn::repr(factor);
    raise(PyExc_ValueError, what + " must be an integer in the engine's units, got " + text);
}

// A number refused unless finite; other objects pass.
void check_finite(nb::handle v, const char *what) {
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr())))
        raise(PyExc_ValueError, std::string(what) + " must be a finite number, got " + zarn::repr(v));
}

// ---------------------------------------------------------------------------------------------
// Variables of another model. The engine keeps variables as indices into its model: a variable
// of another model would silently stand for whatever variable of this model has its index.

// The intervals this backend made, kept (with a reference each) so that the check below knows
// them by address, without asking the engine for each one's model.
struct Intervals {
    PointerSet made;
    ~Intervals() {
        made.for_each([](std::uintptr_t p) { Py_DECREF((PyObject *)p); });
    }
    bool contains(PyObject *p) const { return made.contains((std::uintptr_t)p); }
};
constexpr const char *kIntervalsCapsule = "zarn.cpsolver.intervals";

Intervals *intervals_of(nb::handle self, bool create) {
    nb::object cap = has_field_slots(self) ? field(self, F_INTERVALS) : nb::none();
    if (void *made = own_capsule(cap.ptr(), kIntervalsCapsule)) return static_cast<Intervals *>(made);
    if (!cap.is_none()) raise_field_type(self, field_name(F_INTERVALS), "its own state");
    if (!create || !has_field_slots(self)) return nullptr;
    auto *made = new Intervals;
    nb::object fresh = new_own_capsule(made, kIntervalsCapsule, [](PyObject *c) {
        delete static_cast<Intervals *>(PyCapsule_GetPointer(c, kIntervalsCapsule));
    });
    if (!fresh.is_valid()) {
        delete made;
        raise_error();
    }
    set_field(self, F_INTERVALS, fresh);
    return made;
}

// An interval the engine made for this backend.
nb::object made_interval(nb::handle self, nb::object interval) {
    Intervals *made = intervals_of(self, true);
    if (made && made->made.insert((std::uintptr_t)interval.ptr())) interval.inc_ref();
    return interval;
}

struct Owner {
    PyObject *proto;             // this model's model_proto
    PyObject *handle;            // what this backend's CpVar objects are built on
    const Intervals *intervals;  // the intervals it made (null: none yet)
};

Owner owner_of(nb::handle self) {
    // All stay referenced by the backend's fields for its whole life.
    return Owner{field(self, F_PROTO).ptr(), field(self, F_HANDLE).ptr(), intervals_of(self, false)};
}

// Every variable, literal, expression and interval an operation hands to the engine must be of
// this model: a variable's model is read from its slot, an expression's from the mark its
// operators gave it (src/expr/marks.cpp), an interval from the set of intervals this backend
// made. Lists and tuples are looked into (three levels: tables, arcs, pairs).
void check_own(const Owner &own, nb::handle o, const char *what, int depth = 0) {
    PyObject *p = o.ptr();
    static PyObject *const cpvar = cpvar_class().ptr();
    if ((PyObject *)Py_TYPE(p) == cpvar) {
        PyObject *m = cpvar_model(p);
        if (!m) getattr_fast(o, ZARN_STR("_model"));  // raises: the field is unset
        require_owner(m, own.handle, o, what);
        return;
    }
    const Engine &E = engine();
    // An interval of the engine's class itself, made by this backend: at once.
    if (Py_TYPE(p) == (PyTypeObject *)E.IntervalVar && own.intervals && own.intervals->contains(p)) return;
    if (p == Py_None || number_object(p)) return;
    auto items = [&] {
        if (depth >= 3) return;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        for (Py_ssize_t i = 0; i < n; ++i) check_own(own, PySequence_Fast_GET_ITEM(p, i), what, depth + 1);
    };
    // A plain list or tuple is nothing but its items (no expression, chain or interval is one).
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) return items();
    ExprMark mark = expression_mark(p);
    if (mark.kind == MarkKind::NoVariables || (mark.kind == MarkKind::Model && mark.model == own.handle)) return;
    if (is_cpvar_affine(o)) {
        // A chain of a scaled model: its variables as its engine expression holds them.
        check_own(own, affine_new_constr(o, false), what, depth);
        return;
    }
    if (PyObject_TypeCheck(p, (PyTypeObject *)E.IntervalVar)) {
        if (own.intervals && own.intervals->contains(p)) return;
        nb::object m = getattr_fast(o, ZARN_STR("model_proto"));
        if (m.ptr() != own.proto) raise_foreign_object(o, "interval", what);
        return;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) return items();
    if (nb::object bad = foreign_term(o, own.handle); bad.is_valid()) raise_foreign(bad, what);
    // An expression of variables of several models holds one of another model in any case.
    if (mark.kind == MarkKind::Mixed) raise_foreign_object(o, "expression", what);
}

void check_own(nb::handle self, nb::handle o, const char *what) { check_own(owner_of(self), o, what); }

// An operand the engine takes whole in every constraint, once it was checked for the operation: an
// int (a bool included), a variable, the negation of a 0-1 variable, or an interval. The engine writes
// a constraint before it reads the operands, so a call with any other operand (an expression it may
// find not affine, for one) can fail part-way and runs under a rollback; a call whose operands are
// all of these kinds cannot, and runs without one (the rollback reads the model's sizes through the
// engine, which costs more than many a constraint).
bool whole_operand(PyObject *p) {
    if (PyLong_Check(p)) return true;
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    if (Py_TYPE(p) == cpvar) return true;
    const Engine &E = engine();
    PyTypeObject *t = Py_TYPE(p);
    if (t == (PyTypeObject *)E.IntervalVar || t == (PyTypeObject *)E.NotBool) return true;  // at once, no walk of the bases
    return PyObject_TypeCheck(p, (PyTypeObject *)E.IntVar) || PyObject_TypeCheck(p, (PyTypeObject *)E.NotBool) ||
           PyObject_TypeCheck(p, (PyTypeObject *)E.IntervalVar);
}

// Every item of a list or tuple (or the object itself) is a whole operand.
bool whole_operands(nb::handle o) {
    PyObject *p = o.ptr();
    if (!PyList_Check(p) && !PyTuple_Check(p)) return whole_operand(p);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
    PyObject **items = PySequence_Fast_ITEMS(p);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!whole_operand(items[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Scale rules of scaled models.

// The scale factor an operand carries: a CpVar's factor (1 when it has none), a chain's own
// factor; nothing for any other operand.
std::optional<nb::object> operand_factor(nb::handle o) {
    if (is_cpvar(o)) {
        nb::object f = getattr_fast(o, ZARN_STR("_scale_factor"));
        if (truthy(f)) return f;
        return nb::int_(1);
    }
    if (is_cpvar_affine(o)) return affine_scale_factor(o);
    return std::nullopt;
}

// The common scale factor of the operands; operands without a factor neither fix it nor must match.
nb::object same_scale(nb::handle operands, nb::handle msg) {
    nb::object common;
    nb::object it = checked(PyObject_GetIter(operands.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        auto f = operand_factor(item);
        if (!f) continue;
        if (!common.is_valid()) {
            common = *f;
        } else if (!eq(common, *f)) {
            raise(PyExc_AssertionError, str(msg) + "缩放比例不一致");
        }
    }
    if (PyErr_Occurred()) raise_error();
    return common.is_valid() ? common : nb::int_(1);
}

// Refuses CpVar operands that carry a factor other than 1.
void no_scale(nb::handle self, nb::handle vars, nb::handle desc) {
    if (!scaled_model(self)) return;
    nb::object it = checked(PyObject_GetIter(vars.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!is_cpvar(item)) continue;
        nb::object f = getattr_fast(item, ZARN_STR("_scale_factor"));
        if (!f.is_none() && !eq(f, nb::int_(1))) raise(PyExc_AssertionError, str(desc) + "不允许缩放");
    }
    if (PyErr_Occurred()) raise_error();
}

// A chain of a scaled model as an engine expression (scaled to integers or as it stands); any
// other value unchanged.
nb::object to_expression(nb::handle self, nb::handle var, bool enable_scale) {
    if (!scaled_model(self)) return nb::borrow(var);
    if (is_cpvar_affine(var)) return affine_new_constr(var, enable_scale);
    return nb::borrow(var);
}

// Operands that share the common factor, in the engine's units, as a new list (the caller's list
// is not rewritten): numbers times the factor, exactly (a number that is no integer there is
// refused), and chains as their engine expressions times their factor, which the same-scale check
// found equal to the common one. Other operands stay as they are.
nb::list in_common_units(nb::handle items_in, nb::handle common, const char *what) {
    nb::list items = contracts::to_list(items_in);
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        nb::object replaced;
        if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr()))
            replaced = integer_of(item, Round::Exact, what, common);
        else if (is_cpvar_affine(item))
            replaced = affine_new_constr(item, true);
        if (replaced.is_valid()) PyList_SetItem(items.ptr(), i, replaced.release().ptr());
    }
    return items;
}

// An operand of a scaled model as the engine holds it: an engine expression or an exact integer,
// and the factor by which that engine value exceeds the operand's value in the model's units.
struct EngineUnits {
    nb::object expr;
    Rational factor;
};

EngineUnits engine_units(nb::handle o, const std::string &what) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p)) return {nb::borrow(o), Rational(1)};
    if (PyFloat_Check(p)) {
        Rational r = real_fraction(o);
        return {py_integer(r.num), Rational(r.den)};
    }
    if (is_cpvar(o)) {
        nb::object f = getattr_fast(o, ZARN_STR("_scale_factor"));
        if (truthy(getattr_fast(o, ZARN_STR("_enable_scale"))) && truthy(f)) return {nb::borrow(o), real_fraction(f)};
        return {nb::borrow(o), Rational(1)};
    }
    if (is_cpvar_affine(o)) {
        nb::object s = affine_scale_factor(o);
        return {affine_new_constr(o, true), real_fraction(s)};
    }
    args::check(o, Kind::Expr, what);  // an engine expression; anything else is refused here
    return {nb::borrow(o), Rational(1)};
}

// a / b of two factors, exactly.
Rational guarded_ratio(const Rational &a, const Rational &b) {
    if (a.is_zero() || b.is_zero()) raise(PyExc_ValueError, "a scale factor reads as zero");
    try {
        return Rational(scaling::checked_mul(a.num, b.den), scaling::checked_mul(a.den, b.num));
    } catch (scaling::Overflow &) {
        raise(PyExc_OverflowError, "the scale factors of the operands are beyond 128-bit integers");
    }
}

// k times an operand in the engine's units, with the engine's own arithmetic (a variable of a
// scaled model would build a chain with its own operators).
nb::object engine_times(const nb::object &expr, scaling::i128 k) {
    if (k > scaling::INT64_MAX_128 || k < -scaling::INT64_MAX_128)
        raise(PyExc_OverflowError, "缩放后的系数" + scaling::to_string(k) + "超出64位整数范围");
    if (k == 1) return expr;
    nb::object kk = py_integer(k);
    if (PyLong_Check(expr.ptr())) return mul(expr, kk);
    // The engine takes a missing expression for a null one (and crashes).
    args::check(expr, Kind::Expr, "an operand");
    nb::object r = call(engine().IntAffine, {expr, kk, nb::int_(0)});
    note_like(r, expr);  // the operand's model, for the ownership checks
    return r;
}

// Operands stated in a target's units, exactly: with t the target's factor and f an operand's,
// the operand's engine value times t / f is in the target's engine units, and both sides are
// multiplied by the least L that makes every such ratio (and every number) an integer:
// L * target == op(L * t / f * operand, ...). The target keeps the factor it was made with.
struct TargetUnits {
    nb::object target;
    nb::list items;
};

TargetUnits in_target_units(const EngineUnits &tu, const std::vector<EngineUnits> &units, const char *what) {
    std::vector<Rational> ratios;
    scaling::i128 L = 1;
    auto overflow = [what]() {
        raise(PyExc_OverflowError, std::string("the scale factors of the ") + what + " are beyond 128-bit integers");
    };
    for (const EngineUnits &u : units) {
        ratios.push_back(guarded_ratio(tu.factor, u.factor));
        try {
            L = scaling::lcm(L, ratios.back().den);
        } catch (scaling::Overflow &) {
            overflow();
        }
    }
    TargetUnits out{engine_times(tu.expr, L), nb::list()};
    for (size_t i = 0; i < units.size(); ++i) {
        scaling::i128 k = 0;
        try {
            k = scaling::checked_mul(ratios[i].num, L / ratios[i].den);
        } catch (scaling::Overflow &) {
            overflow();
        }
        out.items.append(engine_times(units[i].expr, k));
    }
    return out;
}

std::vector<EngineUnits> engine_units_of(nb::handle items, const std::string &what) {
    std::vector<EngineUnits> units;
    for (nb::handle item : items) units.push_back(engine_units(item, what + "[" + std::to_string(units.size()) + "]"));
    return units;
}

// The min/max rule: the operands share one factor (the same-scale rule), and the constraint is
// stated in the target's units.
TargetUnits scale_min_max(nb::handle target, nb::handle var_list) {
    nb::list items = contracts::to_list(var_list);
    same_scale(items, nb::str("最小值最大值约束中"));
    if (!PyObject_TypeCheck(target.ptr(), (PyTypeObject *)cpvar_class().ptr())) {
        PyErr_SetNone(PyExc_AssertionError);
        raise_error();
    }
    EngineUnits tu = engine_units(target, "target");
    return in_target_units(tu, engine_units_of(items, "varList"), "minimum or maximum");
}

// ---------------------------------------------------------------------------------------------
// Construction and variables.

void init(nb::handle self, nb::handle name, nb::handle enable_scale, nb::handle global_scale_factor) {
    require_not_solving(solving(self), "__init__");
    py_attr("zarn.interface_", "ICpModel").attr("__init__")(self, "CP");
    setattr_fast(self, ZARN_STR("_name"), name);
    set_field(self, F_ENABLE_SCALE, enable_scale);
    setattr_fast(self, ZARN_STR("global_scale_factor"), global_scale_factor);
    const Engine &E = engine();
    nb::object model = call(E.CpModel, {});
    nb::object solver = call(E.CpSolver, {});
    set_field(self, F_MODEL, model);
    set_field(self, F_SOLVER, solver);
    set_field(self, F_OBJECTIVE, nb::none());
    nb::object zero = nb::int_(0);
    set_field(self, F_INT_VARS, zero);
    set_field(self, F_BOOL_VARS, zero);
    set_field(self, F_NUM_CONSTR, zero);
    set_field(self, F_CALLBACK, nb::none());
    bool change = cpsat_builds_var_by_with_domain();
    set_field(self, F_VAR_CHANGE, nb::bool_(change));
    set_field(self, F_TIME_LIMIT, nb::none());
    set_field(self, F_INTERVALS, nb::none());
    set_field(self, F_STATE, new_solve_state());
    set_field(self, F_PROTO_FIELDS, nb::none());
    set_field(self, F_DEBUG_HINT, nb::bool_(false));
    nb::object proto = getattr_fast(model, ZARN_STR("model_proto"));
    set_field(self, F_PROTO, proto);
    set_field(self, F_HANDLE, change ? proto : getattr_fast(model, ZARN_STR("_CpModel__model")));
}

// Registers a variable built on the engine's inner model, where the engine needs that.
void register_var(nb::handle self, nb::handle var) {
    if (truthy(field(self, F_VAR_CHANGE))) return;
    call_on(engine_model(self), ZARN_STR("_append_int_var"), {var});
}

nb::object backend_var(nb::handle self, nb::handle domain, bool is_bool, nb::handle name, nb::handle enable_scale,
                       nb::handle scale_factor) {
    return new_cpvar(field(self, F_HANDLE), domain, is_bool, name, self, enable_scale, scale_factor,
                     truthy(field(self, F_VAR_CHANGE)));
}

nb::object add_var(nb::handle self, nb::handle lb, nb::handle ub, nb::handle vtype, nb::handle name,
                   nb::handle scale_factor) {
    bool is_bool;
    if (vtype.ptr() == vtype::CONTINUOUS().ptr() || vtype.ptr() == vtype::INTEGER().ptr())
        is_bool = false;
    else if (vtype.ptr() == vtype::BINARY().ptr())
        is_bool = true;
    else
        raise(PyExc_ValueError, "vtype must be a member of Vtype, got " + zarn::repr(vtype));
    check_cp_name(name);
    // The names of the bounds in messages, made once (a model makes its variables by the thousand).
    static const std::string lb_what = "lb", ub_what = "ub", lb_arg = "addVar: lb", ub_arg = "addVar: ub";
    nb::object lo = integer_of(lb, Round::Up, lb_what), hi = integer_of(ub, Round::Down, ub_what);
    args::check(lo, Kind::Int, lb_arg);
    args::check(hi, Kind::Int, ub_arg);
    if (gt(lo, hi))
        raise(PyExc_ValueError, "addVar: lb " + zarn::repr(lb) + " is above ub " + zarn::repr(ub) +
                                    ": the variable would have no value");
    nb::object domain = call(engine().Domain, {lo, hi});
    nb::object var = backend_var(self, domain, is_bool, name, field(self, F_ENABLE_SCALE), scale_factor);
    bump(self, is_bool ? F_BOOL_VARS : F_INT_VARS);
    register_var(self, var);
    return var;
}

nb::object add_vars(nb::handle self, nb::handle indices, nb::handle lb, nb::handle ub, nb::handle vtype,
                    nb::handle name, nb::handle) {
    require_not_solving(solving(self), "addVars");
    if (PyTuple_GET_SIZE(indices.ptr()) == 0) raise(PyExc_ValueError, "addVars needs at least one index argument");
    // A family is made whole or not at all.
    return atomic(self, [&] { return contracts::body_add_vars(self, nb::borrow<nb::args>(indices), lb, ub, vtype, name); });
}

nb::object num_vars(nb::handle self, nb::handle vtype) {
    if (vtype.ptr() == vtype::CONTINUOUS().ptr()) return nb::int_(0);
    if (is_member(vtype, vtype::INTEGER())) return field(self, F_INT_VARS);
    if (is_member(vtype, vtype::BINARY())) return field(self, F_BOOL_VARS);
    return add(field(self, F_BOOL_VARS), field(self, F_INT_VARS));
}

nb::object var_type(nb::handle, nb::handle var) {
    // The type is read from the variable's own bounds: expressions have none.
    if (!PyObject_TypeCheck(var.ptr(), (PyTypeObject *)cpvar_class().ptr()))
        raise(PyExc_TypeError, "getVarType: var must be a variable of the model (made by addVar), got " + zarn::repr(var));
    if (!truthy(call_on(var, ZARN_STR("is_integer"), {}))) return nb::borrow(vtype::CONTINUOUS());
    if (eq(getattr_fast(var, ZARN_STR("LB")), nb::int_(0)) && eq(getattr_fast(var, ZARN_STR("UB")), nb::int_(1)))
        return nb::borrow(vtype::BINARY());
    return nb::borrow(vtype::INTEGER());
}

// An int (exactly) within 64 bits. Up to two digits of the interpreter's representation (its size
// and sign kept in ob_size) always are, known without a call; longer ones are asked.
inline bool int_within_64_bits(PyObject *v) {
    if (!PyLong_CheckExact(v)) return false;
#if PY_VERSION_HEX < 0x030C0000
    static_assert(PyLong_SHIFT <= 31, "two digits fit in 62 bits");
    if (Py_SIZE(v) >= -2 && Py_SIZE(v) <= 2) return true;
#endif
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow;
}

// A function that an engine class holds (a static method such as Domain.from_values), as the
// class's attribute lookup finds it, kept while neither the class (with its bases) nor its metaclass
// has changed since: their version tags, which setting an attribute on either replaces. Anything else
// (a class or metaclass without a version) takes the lookup every time.
class ClassFunction {
  public:
    explicit ClassFunction(PyObject *name) : name_(name) {}
    nb::object operator()(PyObject *cls) {
        auto *t = (PyTypeObject *)cls;
        PyTypeObject *m = Py_TYPE(cls);
        if (fn_ && t == type_ && t->tp_version_tag == tag_ && m->tp_version_tag == meta_tag_ &&
            (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && (m->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) [[likely]]
            return nb::borrow(fn_);
        nb::object f = getattr_fast(cls, name_);
        Py_CLEAR(fn_);
        if (PyType_Check(cls) && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
            (m->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
            type_ = t;
            tag_ = t->tp_version_tag;
            meta_tag_ = m->tp_version_tag;
            fn_ = f.inc_ref().ptr();
        }
        return f;
    }

  private:
    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // borrowed: only compared, and with its version tag
    unsigned int tag_ = 0, meta_tag_ = 0;
    PyObject *fn_ = nullptr;  // strong: what the lookup gave
};

// The engine domain of a CpDomain: from its values or from its intervals. `some_values`, when given,
// tells whether the domain is given by at least one value (a domain that holds them).
nb::object engine_domain(nb::handle domain, const std::string &what, bool *some_values = nullptr) {
    static nb::handle cp_domain = constants_attr("CpDomain");
    if (!PyObject_TypeCheck(domain.ptr(), (PyTypeObject *)cp_domain.ptr()))
        raise(PyExc_TypeError, what + " must be a CpDomain, got " + zarn::repr(domain));
    bool discrete = truthy(getattr_fast(domain, ZARN_STR("_is_discrete")));
    nb::object given = getattr_fast(domain, ZARN_STR("_domain"));
    nb::object values = PyList_Check(given.ptr()) || PyTuple_Check(given.ptr()) ? given : args::list(given, what + " values");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(values.ptr());
    if (some_values) *some_values = discrete && n > 0;
    // An int within 64 bits passes the check at once (its message is made only for a value it refuses).
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle v = PySequence_Fast_GET_ITEM(values.ptr(), i);
        if (discrete) {
            if (!int_within_64_bits(v.ptr())) args::check(v, Kind::Int, what + " value");
            continue;
        }
        std::string at = what + " value " + zarn::repr(v);
        nb::object pair = args::list(v, at);
        if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2)
            raise(PyExc_ValueError, what + ": an interval of the domain is a pair [low, high], got " + zarn::repr(v));
        for (int j = 0; j < 2; ++j) args::check(PySequence_Fast_GET_ITEM(pair.ptr(), j), Kind::Int, at);
    }
    static ClassFunction from_values(ZARN_STR("from_values")), from_intervals(ZARN_STR("from_intervals"));
    nb::object build = (discrete ? from_values : from_intervals)(engine().Domain);
    return call(build, {values});
}

nb::object add_var_from_domain(nb::handle self, nb::handle domain, nb::handle name) {
    check_cp_name(name);
    static const std::string arg = "addVarFromDomain: domain";
    // Values (at least one) make a domain that holds them; intervals may hold none.
    bool some_values = false;
    nb::object d = engine_domain(domain, arg, &some_values);
    if (!some_values && truthy(call_on(d, ZARN_STR("is_empty"), {})))
        raise(PyExc_ValueError, "addVarFromDomain: the domain " + zarn::repr(domain) + " holds no value");
    nb::object var = backend_var(self, d, false, name, nb::bool_(false), nb::none());
    bump(self, F_INT_VARS);
    register_var(self, var);
    return var;
}

nb::object add_vars_from_domain(nb::handle self, nb::handle indices, nb::handle domain, nb::handle name) {
    require_not_solving(solving(self), "addVarsFromDomain");
    if (PyTuple_GET_SIZE(indices.ptr()) == 0) raise(PyExc_ValueError, "addVarsFromDomain needs at least one index argument");
    nb::object keys = get_combinations(index_lists(nb::borrow<nb::args>(indices)));
    check_family_keys(keys);
    nb::object fn = getattr_fast(self, ZARN_STR("addVarFromDomain"));
    nb::object family = new_tupledict();
    atomic(self, [&] {  // a family is made whole or not at all
        for (nb::handle key : keys) {
            PyObject *k = key.ptr();
            nb::object var = call(fn, {domain, name_str(name, &k, 1)}, ZARN_KW("name"));
            tupledict_store(family, key, var);
        }
    });
    return family;
}

// ---------------------------------------------------------------------------------------------
// Linear constraints and objectives.

// model.add(row): a comparison goes to the builder that the engine's public `add` hands it to; a truth
// value takes the public method.
nb::object engine_add(nb::handle model, nb::handle row) {
    if (PyObject_TypeCheck(row.ptr(), (PyTypeObject *)engine().Bounded))
        return ENGINE_METHOD("_add_bounded_linear_expression")(model, {row});
    return call_on(model, ZARN_STR("add"), {row});
}

// Adds a comparison (or a truth value) to the engine model, named; the engine constraint.
nb::object add_comparison(nb::handle self, nb::handle lin_expr, nb::handle name) {
    check_cp_name(name);
    if (!PyBool_Check(lin_expr.ptr()) && !PyObject_TypeCheck(lin_expr.ptr(), (PyTypeObject *)engine().Bounded))
        raise(PyExc_TypeError, "lin_expr must be a comparison of expressions (such as x + y <= 3) or a bool, got " +
                                   zarn::repr(lin_expr));
    check_own(self, lin_expr, "the constraint");
    return named(engine_add(engine_model(self), lin_expr), name);
}

void add_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    add_comparison(self, lin_expr, name);
    count_constraint(self);
}

nb::object add_cp_constr(nb::handle self, nb::handle lin_expr, nb::handle name) {
    nb::object c = add_comparison(self, lin_expr, name);
    count_constraint(self);
    return c;
}

void add_constrs(nb::handle self, nb::handle lin_exprs, nb::handle name) {
    atomic(self, [&] {
        if (!is_list_or_tuple(lin_exprs) && !is_generator(lin_exprs))
            raise(PyExc_RuntimeError, "constraint conditions are not a set or list");
        // Every row is read and checked before the first is added.
        nb::list rows = contracts::to_list(lin_exprs);
        Owner own = owner_of(self);
        for (nb::handle row : rows) check_own(own, row, "the constraint");
        nb::object fn = getattr_fast(self, ZARN_STR("addConstr"));
        long long i = 0;
        for (nb::handle row : rows) {
            nb::int_ index(i++);
            PyObject *k = index.ptr();
            call(fn, {row, name_str_filter_empty(name, &k, 1)}, ZARN_KW("name"));
        }
    });
}

// The engine's infinite bounds of a linear constraint.
nb::object int64_bound(bool upper) {
    return upper ? nb::int_(std::numeric_limits<long long>::max()) : nb::int_(std::numeric_limits<long long>::min());
}

// A bound of a range on an integer expression: integers as given; reals rounded inward exactly;
// infinite floats as the engine's own infinity; beyond 64-bit integers refused.
nb::object range_bound(nb::handle v, bool upper, const char *what, nb::handle factor = nb::handle()) {
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d)) raise(PyExc_ValueError, std::string(what) + " must not be NaN");
        if (std::isinf(d)) {
            if ((d > 0) != upper)
                raise(PyExc_ValueError, std::string(what) + " " + zarn::repr(v) + " leaves no value in the range");
            return int64_bound(upper);
        }
    }
    nb::object bound = integer_of(v, upper ? Round::Down : Round::Up, what, factor);
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);  // no error for an int
    if (overflow) {
        std::string text = zarn::repr(v);
        if (factor.is_valid()) text += " (" + zarn::repr(bound) + " in the engine's units)";
        raise(PyExc_OverflowError, "addRange: " + std::string(what) + ": " + text + " is beyond 64-bit integers");
    }
    return bound;
}

// The engine's linear builders (add_linear_constraint, add_linear_expression_in_domain) read the
// expression whole, and refuse one with real coefficients, before they write the constraint: a call
// of theirs that raises has written nothing, whatever expression it was given, and needs no rollback.
void add_range(nb::handle self, nb::handle expr, nb::handle min_value, nb::handle max_value, nb::handle name) {
    check_cp_name(name);
    nb::object e = nb::borrow(expr);
    nb::object lo, hi;
    if (scaled_model(self) && is_cpvar_affine(expr)) {
        // A chain counts in the model's units: the engine gets it times its factor, and the bounds too.
        nb::object factor = affine_scale_factor(expr);
        e = affine_new_constr(expr, true);
        lo = range_bound(min_value, false, "min_value", factor);
        hi = range_bound(max_value, true, "max_value", factor);
    } else if (scaled_model(self) && is_cpvar(expr)) {
        // So does a variable: its engine value is its value times its factor.
        nb::object factor = *operand_factor(expr);
        lo = range_bound(min_value, false, "min_value", factor);
        hi = range_bound(max_value, true, "max_value", factor);
    } else {
        lo = range_bound(min_value, false, "min_value");
        hi = range_bound(max_value, true, "max_value");
    }
    args::check(e, Kind::Expr, "addRange: expr");
    check_own(self, e, "the range");
    named(call_on(engine_model(self), ZARN_STR("add_linear_constraint"), {e, lo, hi}), name);
    count_constraint(self);
}

nb::object objective_expr(nb::handle self, nb::handle expr) {
    nb::object e = to_expression(self, expr, false);
    if (!PyFloat_Check(e.ptr())) args::check(e, Kind::Expr, "the objective");
    else if (!std::isfinite(PyFloat_AS_DOUBLE(e.ptr())))
        raise(PyExc_ValueError, "the objective must be finite, got " + zarn::repr(e));
    check_own(self, e, "the objective");
    return e;
}

void set_objective(nb::handle self, nb::handle expr) {
    nb::object e = objective_expr(self, expr);
    call_on(engine_model(self), ZARN_STR("minimize"), {e});
    set_field(self, F_OBJECTIVE, e);
}

void set_objective_n(nb::handle self, nb::handle expr, nb::handle, nb::handle, nb::handle weight, nb::handle) {
    nb::object e = objective_expr(self, expr);
    if (!PyLong_Check(weight.ptr()) && !PyFloat_Check(weight.ptr()))
        raise(PyExc_TypeError, "setObjectiveN: weight must be a number, got " + zarn::repr(weight));
    check_finite(weight, "weight");
    nb::object term = mul(e, weight);
    nb::object stored = field(self, F_OBJECTIVE);
    set_field(self, F_OBJECTIVE, stored.is_none() ? term : add(stored, term));
}

void install_objective(nb::handle self, nb::handle obj_type) {
    require_obj_type(obj_type);
    nb::object stored = field(self, F_OBJECTIVE);
    if (stored.is_none()) return;
    bool minimize = obj_type.ptr() == objtype::MINIMIZE().ptr();
    call_on(engine_model(self), minimize ? ZARN_STR("minimize") : ZARN_STR("maximize"), {stored});
}

nb::object value_expression(nb::handle self, nb::handle expression) {
    nb::object e = is_cpvar_affine(expression) ? affine_new_constr(expression, false) : nb::borrow(expression);
    if (!PyFloat_Check(e.ptr()) && !PyObject_TypeCheck(e.ptr(), (PyTypeObject *)engine().LinearExpr))
        args::check(e, Kind::Expr, "valueExpression: expression");
    check_own(self, e, "valueExpression");
    return cpsat_value(engine_solver(self), e);
}

// ---------------------------------------------------------------------------------------------
// Solving, parameters and results.

nb::object map_status(nb::handle, nb::handle status) {
    const Engine &E = engine();
    if (eq(status, E.OPTIMAL)) return nb::borrow(zarn::status("OPTIMAL"));
    if (eq(status, E.INFEASIBLE)) return nb::borrow(zarn::status("INFEASIBLE"));
    if (eq(status, E.FEASIBLE)) return nb::borrow(zarn::status("FEASIBLE"));
    if (eq(status, E.UNKNOWN)) return nb::borrow(zarn::status("NO_SOLUTION_FOUND"));
    return nb::borrow(zarn::status("ERROR"));
}

// A parameter back at the engine's default.
void reset_parameter(nb::handle params, const char *field, nb::handle fallback) {
    std::string clear = std::string("clear_") + field;
    PyObject *fn = PyObject_GetAttrString(params.ptr(), clear.c_str());
    if (fn) {
        nb::object f = nb::steal(fn);
        call(f, {});
        return;
    }
    PyErr_Clear();
    nb::setattr(params, field, fallback);
}

// Engine logs through Python's sys.stdout, line by line.
nb::object log_printer() {
    static nb::handle printer =
        function("log_line", [](nb::handle line) { print_text(str(line)); }, "line"_a.none()).release();
    return nb::borrow(printer);
}

// The Params of the model, applied afresh at every solve: a field that is cleared goes back to
// what the backend's own setters (or the engine's defaults) give.
void set_params(nb::handle self) {
    nb::object solver = engine_solver(self);
    nb::object params = getattr_fast(solver, ZARN_STR("parameters"));
    nb::object p = getattr_fast(self, ZARN_STR("_params"));
    nb::object limit = getattr_fast(p, ZARN_STR("TimeLimit"));
    if (truthy(limit)) {
        setattr_fast(params, ZARN_STR("max_time_in_seconds"),
                     nb::float_(require_non_negative(limit, "Params.TimeLimit")));
    } else {
        nb::object own = field(self, F_TIME_LIMIT);
        if (!own.is_none() && !PyFloat_CheckExact(own.ptr()))
            raise_field_type(self, field_name(F_TIME_LIMIT), "a number of seconds or None");
        if (!own.is_none())
            setattr_fast(params, ZARN_STR("max_time_in_seconds"), own);
        else
            reset_parameter(params, "max_time_in_seconds", nb::float_(std::numeric_limits<double>::infinity()));
    }
    bool output = truthy(getattr_fast(p, ZARN_STR("EnableOutput")));
    setattr_fast(params, ZARN_STR("log_search_progress"), nb::bool_(output));
    if (output) {
        setattr_fast(params, ZARN_STR("log_to_stdout"), nb::bool_(false));
        setattr_fast(solver, ZARN_STR("log_callback"), log_printer());
    } else {
        setattr_fast(solver, ZARN_STR("log_callback"), nb::none());
    }
    nb::object gap = getattr_fast(p, ZARN_STR("MIPGap"));
    if (truthy(gap))
        setattr_fast(params, ZARN_STR("relative_gap_limit"), nb::float_(require_non_negative(gap, "Params.MIPGap")));
    else
        reset_parameter(params, "relative_gap_limit", nb::float_(0.0));
}

void set_time_limit(nb::handle self, nb::handle seconds) {
    nb::object limit = nb::float_(require_non_negative(seconds, "setTimeLimit: time_limit_seconds"));
    nb::object params = getattr_fast(engine_solver(self), ZARN_STR("parameters"));
    setattr_fast(params, ZARN_STR("max_time_in_seconds"), limit);
    set_field(self, F_TIME_LIMIT, limit);
}

// The engine's number of search workers: 0 lets the engine choose.
void set_num_threads(nb::handle self, nb::handle n) {
    constexpr long long most = 1 << 20;
    if (PyBool_Check(n.ptr()) || !PyLong_Check(n.ptr()))
        raise(PyExc_TypeError, "setNumThreads: num_theads must be an int (0: the engine chooses), got " + zarn::repr(n));
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow || k < 0 || k > most)
        raise(PyExc_ValueError, "setNumThreads: num_theads must be between 0 (the engine chooses) and " +
                                    std::to_string(most) + ", got " + zarn::repr(n));
    nb::object params = getattr_fast(engine_solver(self), ZARN_STR("parameters"));
    setattr_fast(params, ZARN_STR("num_workers"), nb::int_(k));
}

// The hint, checked on a copy of the model whose hinted variables are fixed at their hinted
// values: the engine's own switch for this aborts the process.
void check_hint(nb::handle self, nb::handle solver) {
    nb::object model = engine_model(self);
    nb::object proto = getattr_fast(model, ZARN_STR("model_proto"));
    nb::object hint = getattr_fast(proto, ZARN_STR("solution_hint"));
    nb::list vars = contracts::to_list(getattr_fast(hint, ZARN_STR("vars")));
    nb::list values = contracts::to_list(getattr_fast(hint, ZARN_STR("values")));
    Py_ssize_t n_vars = PyObject_Size(nb::object(getattr_fast(proto, ZARN_STR("variables"))).ptr());
    if (n_vars < 0) raise_error();
    Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    if (n == 0) {
        warn("debugHint: the model has no hint");
        return;
    }
    nb::object copy = call_on(model, ZARN_STR("clone"), {});
    call_on(copy, ZARN_STR("clear_objective"), {});
    call_on(copy, ZARN_STR("clear_hints"), {});
    call_on(copy, ZARN_STR("clear_assumptions"), {});
    std::vector<bool> hinted((size_t)n_vars, false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long index = nb::cast<long long>(nb::handle(PyList_GET_ITEM(vars.ptr(), i)));
        if (index < 0 || index >= n_vars) {
            warn("debugHint: the hint names a variable that is not in the model");
            return;
        }
        hinted[(size_t)index] = true;
        nb::object var = call_on(copy, ZARN_STR("get_int_var_from_proto_index"), {nb::int_(index)});
        call_on(copy, ZARN_STR("add"), {cmp(var, Py_EQ, nb::handle(PyList_GET_ITEM(values.ptr(), i)))});
    }
    nb::object checker = call(engine().CpSolver, {});
    nb::object params = getattr_fast(checker, ZARN_STR("parameters"));
    // Completing a partial hint is a search of its own: it gets the model's limit, at most 10 s.
    double limit = nb::cast<double>(
        getattr_fast(getattr_fast(solver, ZARN_STR("parameters")), ZARN_STR("max_time_in_seconds")));
    setattr_fast(params, ZARN_STR("max_time_in_seconds"), nb::float_(std::min(limit, 10.0)));
    setattr_fast(params, ZARN_STR("num_workers"), nb::int_(1));
    nb::object status = call_on(checker, ZARN_STR("solve"), {copy});
    const Engine &E = engine();
    if (eq(status, E.INFEASIBLE)) {
        warn("debugHint: the hint is infeasible: no solution of the model takes the hinted values");
    } else if (eq(status, E.UNKNOWN)) {
        warn("debugHint: the hint could not be completed into a solution within the time limit");
    } else if (!eq(status, E.OPTIMAL) && !eq(status, E.FEASIBLE)) {
        warn("debugHint: the hint could not be checked: the engine reports " +
             str(call_on(checker, ZARN_STR("status_name"), {status})));
    }
    size_t missing = 0;
    for (bool h : hinted) missing += h ? 0 : 1;
    if (missing)
        warn("debugHint: the hint is incomplete: " + std::to_string(missing) + " of " + std::to_string(n_vars) +
             " variables have no hinted value");
}

nb::object optimize(nb::handle self, nb::handle obj_type) {
    require_obj_type(obj_type);
    nb::object solver = engine_solver(self);
    call_on(self, ZARN_STR("_set_objective"), {obj_type});
    call_on(self, ZARN_STR("_set_params"), {});
    if (truthy(field(self, F_DEBUG_HINT))) check_hint(self, solver);
    nb::object model = engine_model(self);
    nb::object cb = field(self, F_CALLBACK);
    if (!cb.is_none() && !PyObject_TypeCheck(cb.ptr(), (PyTypeObject *)engine().SolutionCallback))
        raise_field_type(self, field_name(F_CALLBACK), "a solution callback (ICpSolutionCallback) or None");
    nb::object status;
    // The state is held for the whole solve: the mark stays valid whatever user code does meanwhile.
    nb::object state = field(self, F_STATE);
    SolveState *st = solve_state(self);
    if (!st) raise(PyExc_TypeError, "CpModelSolver: the backend was not initialised");
    if (cb.is_none()) {
        SolveGuard guard(st->solving);
        status = call_on(solver, ZARN_STR("solve"), {model});
    } else {
        // The engine keeps one search per callback object: a second one aborts the process.
        if (active_solve(cb.ptr()))
            raise(PyExc_RuntimeError, "optimize: the solution callback is in use by a solve that has not returned "
                                      "(solving from its own on_solution_callback?): give this solve a callback of "
                                      "its own");
        nb::object proto = field(self, F_PROTO), handle = field(self, F_HANDLE);
        Py_ssize_t n = PyObject_Size(nb::object(getattr_fast(proto, ZARN_STR("variables"))).ptr());
        if (n < 0) raise_error();
        // The callback reads values of this model: its readers refuse anything else.
        CallbackSolve reading(cb.ptr(), handle.ptr(), n);
        SolveGuard guard(st->solving);
        status = call_on(solver, ZARN_STR("solve"), {model, cb});
    }
    if (eq(status, py_attr("ortools.sat.python.cp_model", "MODEL_INVALID"))) {
        // The engine says no more than its status: its own validation gives the reason.
        std::string reason = str(call_on(model, ZARN_STR("validate"), {}));
        warn(reason.empty() ? std::string("CP-SAT refused to solve: the solver's parameters are invalid")
                            : "CP-SAT refused to solve: the model is invalid: " + reason);
    }
    return call_on(self, ZARN_STR("_map_status"), {status});
}

void clear(nb::handle self) {
    set_field(self, F_OBJECTIVE, nb::none());
    set_field(self, F_CALLBACK, nb::none());
    nb::object model = engine_model(self);
    call_on(model, ZARN_STR("clear_objective"), {});
    call_on(model, ZARN_STR("clear_hints"), {});
    call_on(model, ZARN_STR("clear_assumptions"), {});
}

void close(nb::handle self) {
    call_on(self, ZARN_STR("clear"), {});
    set_field(self, F_SOLVER, nb::none());
}

void write(nb::handle self, nb::handle filename, nb::handle) {
    nb::object path = checked(PyOS_FSPath(filename.ptr()));
    if (!PyUnicode_Check(path.ptr())) path = checked(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
    check_cp_name(path, "filename");
    nb::object ok = call_on(engine_model(self), ZARN_STR("export_to_file"), {path});
    if (!truthy(ok)) raise(PyExc_OSError, "could not write the model to " + zarn::repr(path));
}

// ---------------------------------------------------------------------------------------------
// Hints, assumptions and the solution callback.

// Hints: a value for a variable (or a literal) of the model, an integer in the engine's units. A
// value outside the variable's bounds is brought to the nearest bound (a hint guides the search; it
// is not a constraint), a value that is not finite is refused, and a variable hinted again keeps
// its last value (the engine refuses a hint that names a variable twice).
void set_hint(nb::handle self, nb::handle start) {
    const Engine &E = engine();
    Owner own = owner_of(self);
    nb::object model = engine_model(self);
    // Every pair is read and checked before the first reaches the engine: (engine index, value).
    std::vector<std::pair<long long, long long>> pairs;
    nb::object it = checked(PyObject_GetIter(start.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        auto [var, value] = unpack_pair(item);
        bool negated = PyObject_TypeCheck(var.ptr(), (PyTypeObject *)E.NotBool);
        if (!negated && !PyObject_TypeCheck(var.ptr(), (PyTypeObject *)E.IntVar))
            raise(PyExc_TypeError, "setHint: a hint is a pair (variable, value) for a variable of the model, got " +
                                       zarn::repr(var) + " as its variable");
        check_own(own, var, "the hint");
        nb::object v = integer_of(value, Round::Exact, "setHint: the hinted value of " + zarn::repr(var));
        long long lo = 0, hi = 1;
        if (!negated) {
            auto r = args::range(var);
            lo = r->first;
            hi = r->second;
        }
        long long x;
        if (lt(v, nb::int_(lo))) x = lo;
        else if (gt(v, nb::int_(hi))) x = hi;
        else x = nb::cast<long long>(v);
        long long index = nb::cast<long long>(getattr_fast(var, ZARN_STR("index")));
        // The engine's own form of a hint on a negated literal: its variable, the other value.
        if (index < 0) pairs.emplace_back(-index - 1, 1 - x);
        else pairs.emplace_back(index, x);
    }
    if (PyErr_Occurred()) raise_error();
    nb::object hint = getattr_fast(field(self, F_PROTO), ZARN_STR("solution_hint"));
    nb::object vars = getattr_fast(hint, ZARN_STR("vars")), values = getattr_fast(hint, ZARN_STR("values"));
    std::unordered_map<long long, Py_ssize_t> at;  // variable index -> position in the hint
    Py_ssize_t n = PyObject_Length(vars.ptr());
    if (n < 0) raise_error();
    for (Py_ssize_t i = 0; i < n; ++i) at[nb::cast<long long>(checked(PySequence_GetItem(vars.ptr(), i)))] = i;
    for (auto &[index, x] : pairs) {
        auto found = at.find(index);
        if (found != at.end()) {
            if (PySequence_SetItem(values.ptr(), found->second, nb::int_(x).ptr()) < 0) raise_error();
            continue;
        }
        call_on(vars, ZARN_STR("append"), {nb::int_(index)});
        call_on(values, ZARN_STR("append"), {nb::int_(x)});
        at[index] = n++;
    }
}

void add_assumptions(nb::handle self, nb::handle boolvars) {
    nb::object items = args::list(boolvars, Kind::Literal, "addCpBoolAssumptions: boolvars");
    check_own(self, items, "the assumption");
    atomic(self, [&] { call_on(engine_model(self), ZARN_STR("add_assumptions"), {items}); });
}

void debug_hint(nb::handle self, nb::handle enable) {
    engine_solver(self);
    set_field(self, F_DEBUG_HINT, nb::bool_(truthy(enable)));
}

void show_assumption_result(nb::handle self) {
    nb::object solver = engine_solver(self);
    nb::object found = call_on(solver, ZARN_STR("sufficient_assumptions_for_infeasibility"), {});
    nb::list entries = contracts::to_list(found);
    Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    if (n == 0) {
        print_text("✅假设条件满足!");
        return;
    }
    print_text("❌假设条件不满足，以下变量不满足假设条件：");
    nb::object variables = getattr_fast(field(self, F_PROTO), ZARN_STR("variables"));
    Py_ssize_t n_vars = PyObject_Size(variables.ptr());
    if (n_vars < 0) raise_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long entry = nb::cast<long long>(nb::handle(PyList_GET_ITEM(entries.ptr(), i)));
        bool negated = entry < 0;
        long long index = negated ? -entry - 1 : entry;
        std::string line = std::to_string(i) + ": ";
        if (index >= n_vars) {
            line += "<variable " + std::to_string(index) + " is not in the model>";
        } else {
            nb::object record = checked(PySequence_GetItem(variables.ptr(), (Py_ssize_t)index));
            line += std::string(negated ? "not " : "") + "'" + str(getattr_fast(record, ZARN_STR("name"))) + "'";
        }
        print_text(line);
    }
}

void set_callback(nb::handle self, nb::handle callback) {
    // Only ICpSolutionCallback's readers check what they read (the engine's own crash on None and
    // read a variable of another model at its index), and the engine's bare callback class has no
    // hook to call: other callbacks of the engine are refused here, not in the solve.
    nb::handle base = callback_class();
    if (!callback.is_none() && (!base.is_valid() || !PyObject_TypeCheck(callback.ptr(), (PyTypeObject *)base.ptr())))
        raise(PyExc_TypeError, "setCpSolutionCallback: callback must be an ICpSolutionCallback (or None: no callback), got " +
                                   zarn::repr(callback));
    set_field(self, F_CALLBACK, callback);
}

// ---------------------------------------------------------------------------------------------
// General constraints of the linear contract. CP-SAT states a switched row exactly, with
// enforcement literals (the row holds when its literals are true), so none of them needs a big-M:
// an M given by the caller is checked as the other engines check it and is not needed. Every
// row is built and checked before the first variable or row is added.

// 1 + the largest magnitude of the expression over its variables' domains (engine units),
// capped at INFINITY.
nb::object calc_ava_m(nb::handle, nb::handle expr) {
    args::check(expr, Kind::Expr, "calc_ava_m: expr");
    nb::object constr = cmp(expr, Py_EQ, nb::int_(0));
    if (PyBool_Check(constr.ptr())) {  // an int: its magnitude is all there is
        nb::object m = add(builtin("abs")(expr), nb::int_(1));
        return gt(m, infinity()) ? nb::borrow(infinity()) : m;
    }
    nb::object vars = getattr_fast(constr, ZARN_STR("vars"));
    nb::object coeffs = getattr_fast(constr, ZARN_STR("coeffs"));
    nb::object m = nb::int_(0);
    nb::object it = checked(PyObject_GetIter(vars.ptr()));
    Py_ssize_t i = 0;
    nb::handle abs_fn = builtin("abs"), max_fn = builtin("max");
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object var = nb::steal(raw);
        nb::object c = checked(PySequence_GetItem(coeffs.ptr(), i++));
        nb::object reach;
        if (PyObject_TypeCheck(var.ptr(), (PyTypeObject *)cpvar_class().ptr())) {
            reach = max_fn(abs_fn(getattr_fast(var, ZARN_STR("LB"))), abs_fn(getattr_fast(var, ZARN_STR("UB"))));
        } else {
            // The engine's own variable behind a negated literal: its domain's ends.
            auto r = args::range(var);
            if (!r) raise(PyExc_TypeError, "calc_ava_m: expr holds " + zarn::repr(var) + ", whose bounds are not known");
            reach = max_fn(abs_fn(nb::int_(r->first)), abs_fn(nb::int_(r->second)));
        }
        m = add(m, mul(reach, abs_fn(c)));
    }
    if (PyErr_Occurred()) raise_error();
    m = add(m, abs_fn(getattr_fast(constr, ZARN_STR("offset"))));
    m = add(m, nb::int_(1));
    if (gt(m, infinity())) return nb::borrow(infinity());
    return m;
}

bool wants_auto_m(nb::handle M) { return M.is_none() || eq(M, infinity()); }

// A big-M the caller gave: checked (NaN and infinities refused) and otherwise not needed.
void check_given_m(nb::handle M) {
    if (!wants_auto_m(M)) contracts::given_big_m(M);
}

// The comparison of a CmpType member (ValueError for anything else).
int sense_op(nb::handle sense, const char *param) {
    contracts::check_member(sense, "CmpType", param);
    if (sense.ptr() == cmptype::LESS_EQUAL().ptr()) return Py_LE;
    if (sense.ptr() == cmptype::GREATER_EQUAL().ptr()) return Py_GE;
    return Py_EQ;
}

// `expr <op> value` as the variables' operators build it. A real number that is no integer,
// against an integer-valued engine expression (not a variable or chain of a scaled model, whose
// operators take reals), is rounded to what the row means over the integers: x <= 2.5 is x <= 2,
// x >= 2.5 is x >= 3, and x == 2.5 holds nowhere.
nb::object row_of(nb::handle self, nb::handle expr, int op, nb::handle value) {
    bool takes_reals = scaled_model(self) && (is_cpvar_affine(expr) || PyObject_TypeCheck(expr.ptr(), (PyTypeObject *)cpvar_class().ptr()));
    if (PyFloat_Check(value.ptr()) && !takes_reals && !is_real(expr)) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(v)) raise(PyExc_ValueError, "a constant of the constraint is nan, not a number");
        if (v != std::floor(v)) {
            if (op == Py_EQ) return nb::bool_(false);
            return cmp(expr, op, integer_of(value, op == Py_LE ? Round::Down : Round::Up, "a constant of the constraint"));
        }
        return cmp(expr, op, integer_of(value, Round::Exact, "a constant of the constraint"));
    }
    return cmp(expr, op, value);
}

// The engine's literal `var == 1` (on) or `var == 0` (off) of a 0-1 variable.
nb::object literal_of(nb::handle var, bool on) {
    return on ? nb::borrow(var) : call_on(var, ZARN_STR("negated"), {});
}

// Adds a comparison (already checked) that holds when all `literals` hold; counted and named.
void add_enforced(nb::handle self, nb::handle row, nb::handle literals, nb::handle name) {
    nb::object c = engine_add(engine_model(self), row);
    ENGINE_METHOD("only_enforce_if")(c, {literals});
    named(c, name);
    count_constraint(self);
}

// A new 0-1 variable of this model, from its own addVar.
nb::object new_switch(nb::handle self, nb::handle name) {
    return call_on(self, ZARN_STR("addVar"), {nb::int_(0), nb::int_(1), vtype::BINARY(), name},
                   ZARN_KW("lb", "ub", "vtype", "name"));
}

void add_row(nb::handle self, nb::handle row, nb::handle name) { contracts::add_row_kw(self, row, name); }

// binvar == binval enforces lhs <sense> rhs.
void gen_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs, nb::handle sense,
                   nb::handle rhs, nb::handle M, nb::handle name) {
    atomic(self, [&] {
        check_cp_name(name);
        int op = sense_op(sense, "sense");
        contracts::refuse_nan(rhs, "rhs");
        contracts::refuse_nan(lhs, "lhs");
        // A collection or a text is no side of a row (the engine's comparison names its overloads).
        for (auto [side, what] : {std::pair{lhs, "lhs"}, std::pair{rhs, "rhs"}}) {
            PyObject *p = side.ptr();
            if (p == Py_None || PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p) ||
                PyUnicode_Check(p) || PyBytes_Check(p))
                raise(PyExc_TypeError, std::string("addGenConstrIndicator: ") + what +
                                           " must be a number or an expression, got " + zarn::repr(side));
        }
        check_given_m(M);
        // The switch must be a 0-1 variable, as on every engine.
        if (!PyObject_TypeCheck(binvar.ptr(), (PyTypeObject *)cpvar_class().ptr()))
            args::check(binvar, Kind::Literal, "addGenConstrIndicator: binvar");
        check_bool_var(nb::make_tuple(binvar));
        Owner own = owner_of(self);
        check_own(own, binvar, "the indicator variable");
        nb::object row = row_of(self, lhs, op, rhs);
        check_own(own, row, "the constraint");
        add_enforced(self, row, literal_of(binvar, truthy(binval)), name);
    });
}

// Whether the engine's text of a variable ends with "(0..1)".
bool text_ends_01(PyObject *text) {
    static constexpr char tail[] = "(0..1)";
    constexpr Py_ssize_t n = sizeof tail - 1;
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    if (len < n) return false;
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, len - n + i) != (Py_UCS4)tail[i]) return false;
    return true;
}

// The engine's own text of its variables (IntVar.__repr__, not a subclass's): the name, then the
// domain as the model description holds it, in parentheses ("b(0..1)", "b(0, 1)" for the
// description [0, 0, 1, 1], "b(1)" for a fixed one). The text is taken only when probe variables
// show exactly that: it ends with "(0..1)" for the description [0, 1] and for nothing else. Null: the
// engine's text is not that, and the 0-1 test reads the domain through the full checks.
PyObject *engine_var_text() {
    try {
        nb::object fn = getattr_fast(engine().IntVar, ZARN_STR("__repr__"));
        nb::object model = call(engine().CpModel, {});
        nb::str name("p");
        auto ends_01 = [&](long lo, long hi, std::initializer_list<long> more) {
            nb::object v = call_on(model, ZARN_STR("new_int_var"), {nb::int_(lo), nb::int_(hi), name});
            if (more.size()) {
                nb::object d = getattr_fast(getattr_fast(v, ZARN_STR("proto")), ZARN_STR("domain"));
                for (long x : more) call_on(d, ZARN_STR("append"), {nb::int_(x)});
            }
            return text_ends_01(call(fn, {v}).ptr());
        };
        if (ends_01(0, 1, {}) && !ends_01(0, 0, {}) && !ends_01(1, 1, {}) && !ends_01(0, 2, {}) &&
            !ends_01(-1, 1, {}) && !ends_01(0, 0, {1, 1}) && !ends_01(-3, -2, {0, 1}))
            return fn.release().ptr();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nullptr;
}

// A CpVar (of the class itself, without a `_domain` of its own) whose domain in the engine's model
// description is exactly the interval [0, 1]: the Boolean literal (the engine's `is_boolean`, which
// reads that description) that check_bool_var takes (its LB 0 and UB 1). One engine call: the
// engine's text of the variable, which ends with the description. False when not known so: the full
// checks run.
bool exact_binary(nb::handle var) {
    PyObject *p = var.ptr();
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    if (Py_TYPE(p) != cpvar) return false;
    PyObject **dict = _PyObject_GetDictPtr(p);
    if (dict && *dict && PyDict_GetItemWithError(*dict, ZARN_STR("_domain"))) return false;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    static PyObject *const text_of = engine_var_text();
    if (!text_of) return false;
    PyObject *text = PyObject_CallOneArg(text_of, p);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    bool yes = text_ends_01(text);
    Py_DECREF(text);
    return yes;
}

// binvar == binval enforces the constraint: the engine's enforcement literal.
void add_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle constr, nb::handle name) {
    auto body = [&] {
        check_cp_name(name);
        if (!exact_binary(binvar)) {
            args::check(binvar, Kind::Literal, "addIndicator: binvar");
            check_bool_var(nb::make_tuple(binvar));
        }
        bool on;
        if (PyBool_Check(binval.ptr()) || PyLong_Check(binval.ptr())) {
            if (eq(binval, nb::int_(1))) on = true;
            else if (eq(binval, nb::int_(0))) on = false;
            else raise(PyExc_ValueError, "binval must be 0 or 1 (or a bool), got " + zarn::repr(binval));
        } else {
            raise(PyExc_ValueError, "binval must be 0 or 1 (or a bool), got " + zarn::repr(binval));
        }
        Owner own = owner_of(self);
        check_own(own, binvar, "the indicator variable");
        check_own(own, constr, "the constraint");
        add_enforced(self, constr, literal_of(binvar, on), name);
    };
    // A comparison (always of integers) is written whole, and the literal was checked before: no
    // step can fail once the engine starts writing.
    if (PyObject_TypeCheck(constr.ptr(), (PyTypeObject *)engine().Bounded) && whole_operand(binvar.ptr())) return body();
    atomic_engine(self, body);
}

// The step function: segment k (between x_range[k - 1] and x_range[k], the first open to the
// left, the last to the right) gives var_y the level y_range[k] under the sense cmp_type[k]; one
// 0-1 selector per segment, exactly one of them on, enforces the segment's rows.
void gen_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
             nb::handle cmp_type, nb::handle M, nb::handle name) {
    atomic(self, [&] {
        const char *bad_shape = "分段函数设置异常";
        check_cp_name(name);
        if (PyObject_Size(y_range.ptr()) < 0 || PyObject_Size(x_range.ptr()) < 0) raise_error();
        nb::list xs = contracts::to_list(x_range), ys = contracts::to_list(y_range);
        Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
        std::vector<int> ops;
        if (PyList_Check(cmp_type.ptr())) {
            nb::list senses = contracts::to_list(cmp_type);
            if (PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
            for (nb::handle c : senses) ops.push_back(sense_op(c, "cmp_type"));
        } else {
            ops.assign((size_t)n, sense_op(cmp_type, "cmp_type"));
        }
        if (PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
        for (Py_ssize_t i = 0; i < n - 1; ++i) {
            contracts::refuse_nan(xs[i], "x_range");
            if (i + 1 < n - 1 && gt(xs[i], xs[i + 1])) raise(PyExc_ValueError, "x_range must be in non-decreasing order");
        }
        for (Py_ssize_t i = 0; i < n; ++i) contracts::refuse_nan(ys[i], "y_range");
        check_given_m(M);
        Owner own = owner_of(self);
        check_own(own, nb::make_tuple(var_x, var_y), "the step function");
        struct Segment {
            std::vector<nb::object> rows;
        };
        std::vector<Segment> segments((size_t)n);
        for (Py_ssize_t k = 0; k < n; ++k) {
            auto &rows = segments[(size_t)k].rows;
            if (k < n - 1) rows.push_back(row_of(self, var_x, Py_LE, xs[k]));
            if (k > 0) rows.push_back(row_of(self, var_x, Py_GE, xs[k - 1]));
            rows.push_back(row_of(self, var_y, ops[(size_t)k], ys[k]));
            for (auto &r : rows) check_own(own, r, "the step function");
        }
        nb::object z = call_on(self, ZARN_STR("addVars"), {nb::int_(n), vtype::BINARY(), nb::int_(0), nb::int_(1)},
                               ZARN_KW("vtype", "lb", "ub"));
        add_row(self, cmp(call_on(z, ZARN_STR("quicksum"), {}), Py_EQ, nb::int_(1)), name);
        for (Py_ssize_t k = 0; k < n; ++k) {
            nb::object on = checked(PyObject_GetItem(z.ptr(), nb::int_(k).ptr()));
            for (auto &r : segments[(size_t)k].rows) add_enforced(self, r, on, name);
        }
    });
}

void gen_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle, nb::handle name) {
    check_cp_name(name);
    nb::object r = nb::borrow(resvar), v = nb::borrow(var_abs);
    if (scaled_model(self)) {
        // Both sides in the engine's units of their common factor, numbers too.
        nb::object pair = nb::make_tuple(resvar, var_abs);
        nb::object common = same_scale(pair, nb::str("绝对值约束中"));
        nb::list both = in_common_units(pair, common, "a number of the absolute value");
        r = both[0];
        v = both[1];
    }
    args::check(r, Kind::Expr, "addGenConstrAbs: resvar");
    args::check(v, Kind::Expr, "addGenConstrAbs: var_abs");
    check_own(self, nb::make_tuple(r, v), "the absolute value");
    count_constraint(self);
    named(call_on(engine_model(self), ZARN_STR("add_abs_equality"), {r, v}), name);
}

// z = x * y with x a 0-1 variable: z == y when x is 1, z == 0 when x is 0.
void gen_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    atomic(self, [&] {
        // Read once: an iterator or a generator is consumed by its first reading.
        nb::list pair = contracts::to_list(args::list(l, "addGenConstrMultiply: l"));
        contracts::body_multiply(self, z, pair, name);
        check_cp_name(name);
        args::check(z, Kind::Expr, "addGenConstrMultiply: z");
        for (Py_ssize_t i = 0; i < 2; ++i)
            args::check(PyList_GET_ITEM(pair.ptr(), i), Kind::Expr, "addGenConstrMultiply: l[" + std::to_string(i) + "]");
        nb::object x = pair[0], y = pair[1];
        bool x_bin = is_bool_var(x);
        bool y_bin = is_bool_var(y);
        if (!x_bin && !y_bin) raise(PyExc_RuntimeError, "At least one binary variable is required.");
        if (!x_bin) std::swap(x, y);
        Owner own = owner_of(self);
        check_own(own, nb::make_tuple(z, x, y), "the product");
        nb::object when_on = cmp(z, Py_EQ, y), when_off = cmp(z, Py_EQ, nb::int_(0));
        check_own(own, nb::make_tuple(when_on, when_off), "the product");
        nb::object off = literal_of(x, false);
        add_enforced(self, when_on, x, name);
        add_enforced(self, when_off, off, name);
    });
}

// Maximum (is_max) and minimum of the linear contract: the plain rows compare the target with each
// element; a selector per element, at least one on, enforces target <= element (maximum) or
// target >= element (minimum).
void gen_extreme(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
                 nb::handle M, bool is_max) {
    atomic(self, [&] {
        int op = sense_op(cmp_type, "cmp_type");
        check_given_m(M);
        nb::list elems = contracts::to_list(array);
        if (PyList_GET_SIZE(elems.ptr()) == 0)
            raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not be empty");
        bool plain = op != (is_max ? Py_LE : Py_GE);
        bool select = op != (is_max ? Py_GE : Py_LE);
        Owner own = owner_of(self);
        check_own(own, target, "the target");
        std::vector<nb::object> plain_rows, select_rows;
        for (nb::handle v : elems) {
            contracts::refuse_nan(v, is_max ? "max_array" : "min_array");
            check_own(own, v, "the element");
            if (plain) plain_rows.push_back(row_of(self, target, is_max ? Py_GE : Py_LE, v));
            if (select) select_rows.push_back(row_of(self, target, is_max ? Py_LE : Py_GE, v));
        }
        for (auto &r : plain_rows) check_own(own, r, "the element");
        for (auto &r : select_rows) check_own(own, r, "the element");
        long long i = 0;
        nb::list selectors;
        for (size_t k = 0; k < elems.size(); ++k) {
            if (plain) add_row(self, plain_rows[k], contracts::counter_name(name, ++i));
            if (select) {
                nb::object u = new_switch(self, nb::str(""));
                selectors.append(u);
                add_enforced(self, select_rows[k], u, contracts::counter_name(name, ++i));
            }
        }
        if (select) add_row(self, cmp(contracts::model_sum(self, selectors), Py_GE, nb::int_(1)),
                            contracts::counter_name(name, ++i));
    });
}

// (lower bound, upper bound, expression) of an engine bounded expression.
nb::tuple lbub_and_expr(nb::handle, nb::handle constr) {
    PyObject *c = constr.ptr();
    auto has = [&](const char *a) {
        int r = PyObject_HasAttrString(c, a);
        return r == 1;
    };
    try {
        if (has("Expression") && has("Bounds")) {
            nb::object e = call_on(constr, ZARN_STR("Expression"), {});
            nb::object b = contracts::to_list(call_on(constr, ZARN_STR("Bounds"), {}));
            if (PyList_GET_SIZE(b.ptr()) == 2) return nb::make_tuple(b[0], b[1], e);
        }
    } catch (nb::python_error &) {
    }
    try {
        nb::object bounds_attr = has("bounds") ? getattr_fast(constr, ZARN_STR("bounds")) : nb::object();
        if (bounds_attr.is_valid() && PyCallable_Check(bounds_attr.ptr()) && has("expression")) {
            nb::object b = contracts::to_list(call(bounds_attr, {}));
            if (PyList_GET_SIZE(b.ptr()) == 2)
                return nb::make_tuple(b[0], b[1], call_on(constr, ZARN_STR("expression"), {}));
        }
    } catch (nb::python_error &) {
    }
    try {
        if (has("bounds") && has("vars") && has("coeffs") && has("offset")) {
            nb::object dom = getattr_fast(constr, ZARN_STR("bounds"));
            nb::object e = call_on(engine().LinearExpr, ZARN_STR("weighted_sum"),
                                       {getattr_fast(constr, ZARN_STR("vars")), getattr_fast(constr, ZARN_STR("coeffs"))});
            e = add(e, getattr_fast(constr, ZARN_STR("offset")));
            return nb::make_tuple(call_on(dom, ZARN_STR("min"), {}), call_on(dom, ZARN_STR("max"), {}), e);
        }
    } catch (nb::python_error &) {
    }
    raise(PyExc_RuntimeError, "zarn异常");
}


// A constraint as the engine holds it: its expression and the domain of its values (a comparison
// the operators built: vars, coeffs, offset and bounds, a domain that may have holes, as != gives);
// anything else through the model's own calc_lbub_and_expr.
struct Split {
    nb::object expr, domain;
};

Split split_constraint(nb::handle self, nb::handle c) {
    const Engine &E = engine();
    if (PyObject_TypeCheck(c.ptr(), (PyTypeObject *)E.Bounded)) {
        nb::object e = call_on(E.LinearExpr, ZARN_STR("weighted_sum"),
                               {getattr_fast(c, ZARN_STR("vars")), getattr_fast(c, ZARN_STR("coeffs"))});
        nb::object offset = getattr_fast(c, ZARN_STR("offset"));
        if (PyObject_TypeCheck(e.ptr(), (PyTypeObject *)cpvar_class().ptr())) {
            // A lone variable: the engine's own affine form (a variable of a scaled model would
            // build a chain with its own operators).
            nb::object a = call(E.IntAffine, {e, nb::int_(1), offset});
            note_like(a, e);
            e = a;
        } else {
            e = add(e, offset);
        }
        return {e, getattr_fast(c, ZARN_STR("bounds"))};
    }
    nb::object t = call_on(self, ZARN_STR("calc_lbub_and_expr"), {c});
    if (!PyTuple_Check(t.ptr()) || PyTuple_GET_SIZE(t.ptr()) != 3)
        raise(PyExc_TypeError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
    nb::object lo = range_bound(nb::handle(PyTuple_GET_ITEM(t.ptr(), 0)), false, "the lower bound of a constraint");
    nb::object hi = range_bound(nb::handle(PyTuple_GET_ITEM(t.ptr(), 1)), true, "the upper bound of a constraint");
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 2)), call(E.Domain, {lo, hi})};
}

// k of n constraints hold: one 0-1 switch per constraint, on exactly when the constraint holds
// (the constraint enforced by the switch, its negation, the complement of its domain, by the
// switch's negation), and the number of switches on compared with ok_num as asked.
void constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
               nb::handle name) {
    atomic(self, [&] {
        check_cp_name(name);
        int op;
        if (is_member(cmp_type, cmptype::EQUAL())) op = Py_EQ;
        else if (is_member(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
        else if (is_member(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
        else raise(PyExc_Exception, "error value of cmpType");
        if (!is_real(ok_num) || PyBool_Check(ok_num.ptr()))
            raise(PyExc_TypeError, "ok_num must be a number, got " + zarn::repr(ok_num));
        contracts::refuse_nan(ok_num, "ok_num");
        check_given_m(M);
        Owner own = owner_of(self);
        nb::list items = contracts::to_list(constrs);
        std::vector<Split> parts;
        for (nb::handle c : items) {
            check_own(own, c, "the constraint");
            parts.push_back(split_constraint(self, c));
            check_own(own, parts.back().expr, "the constraint");
        }
        nb::object count = row_of(self, nb::int_(0), op, ok_num);  // checks the number's form only
        (void)count;
        nb::list switches;
        nb::object model = engine_model(self);
        for (Split &s : parts) {
            nb::object x = new_switch(self, nb::str(""));
            switches.append(x);
            nb::object holds = call_on(model, ZARN_STR("add_linear_expression_in_domain"), {s.expr, s.domain});
            call_on(holds, ZARN_STR("only_enforce_if"), {x});
            named(holds, name);
            count_constraint(self);
            nb::object fails = call_on(model, ZARN_STR("add_linear_expression_in_domain"),
                                       {s.expr, call_on(s.domain, ZARN_STR("complement"), {})});
            call_on(fails, ZARN_STR("only_enforce_if"), {literal_of(x, false)});
            named(fails, name);
            count_constraint(self);
        }
        add_row(self, row_of(self, contracts::model_sum(self, switches), op, ok_num), name);
    });
}

// SOS sets: a member may be nonzero only while its selector is on. SOS1: at most one selector (a
// 0-1 member is its own); SOS2: one pair of neighbours selected, every other member zero.
void cp_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name) {
    atomic(self, [&] {
        contracts::check_member(type, "SOSType", "type");
        nb::list members = contracts::sos_members(vars, wts);
        Py_ssize_t n = PyList_GET_SIZE(members.ptr());
        bool sos1 = type.ptr() == sostype::SOS1().ptr();
        if (sos1 && n == 0) raise(PyExc_ValueError, "an SOS1 set needs at least one variable");
        if (!sos1 && n < 2) raise(PyExc_ValueError, "an SOS2 set needs at least two variables");
        Owner own = owner_of(self);
        check_own(own, members, "the SOS member");
        std::vector<nb::object> zero;
        std::vector<bool> binary;
        for (nb::handle v : members) {
            binary.push_back(sos1 && eq(call_on(self, ZARN_STR("getVarType"), {v}), vtype::BINARY()));
            zero.push_back(row_of(self, v, Py_EQ, nb::int_(0)));
            check_own(own, zero.back(), "the SOS member");
        }
        long long j = 0;
        if (sos1) {
            nb::list terms;
            for (Py_ssize_t i = 0; i < n; ++i) {
                ++j;
                if (binary[(size_t)i]) {
                    terms.append(members[i]);
                    continue;
                }
                nb::object t = new_switch(self, contracts::counter_name(name, j));
                add_enforced(self, zero[(size_t)i], literal_of(t, false), contracts::counter_name(name, ++j));
                terms.append(t);
            }
            add_row(self, cmp(contracts::model_sum(self, terms), Py_LE, nb::int_(1)), contracts::counter_name(name, ++j));
            return;
        }
        nb::object y = call_on(self, ZARN_STR("addVars"), {nb::int_(n - 1), nb::int_(0), nb::int_(1), vtype::BINARY(),
                                                          contracts::counter_name(name, 1)},
                               ZARN_KW("lb", "ub", "vtype", "name"));
        add_row(self, cmp(call_on(y, ZARN_STR("quicksum"), {}), Py_EQ, nb::int_(1)), contracts::counter_name(name, 2));
        j = 2;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::list off;
            if (i > 0) off.append(literal_of(checked(PyObject_GetItem(y.ptr(), nb::int_(i - 1).ptr())), false));
            if (i < n - 1) off.append(literal_of(checked(PyObject_GetItem(y.ptr(), nb::int_(i).ptr())), false));
            add_enforced(self, zero[(size_t)i], off, contracts::counter_name(name, ++j));
        }
    });
}

// The backend's own addConstr and Sum, set when the class is made (kept for the life of the
// interpreter, so that their addresses name them).
PyObject *g_own_add_constr = nullptr, *g_own_sum = nullptr;

// Whether the model's addConstr and Sum are the backend's own: rows through them add one
// constraint each and nothing else.
bool own_rows(nb::handle self) {
    static ClassAttribute add(ZARN_STR("addConstr")), sum(ZARN_STR("Sum"));
    PyTypeObject *t = Py_TYPE(self.ptr());
    add.refresh(t);
    sum.refresh(t);
    return add.found() == g_own_add_constr && sum.found() == g_own_sum && !add.shadowed(self.ptr()) &&
           !sum.shadowed(self.ptr());
}

// A variable of the exact class CpVar or of the engine's IntVar, its negation, or an int: an
// operand whose operators are the engine's own. Plain operands: a list or tuple of them.
bool plain_operand(PyObject *p) {
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    PyTypeObject *t = Py_TYPE(p);
    const Engine &E = engine();
    return t == cpvar || t == (PyTypeObject *)E.IntVar || t == (PyTypeObject *)E.NotBool || PyLong_CheckExact(p);
}
bool plain_operands(nb::handle o) {
    PyObject *p = o.ptr();
    if (!PyList_CheckExact(p) && !PyTuple_CheckExact(p)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
    PyObject **items = PySequence_Fast_ITEMS(p);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_operand(items[i])) return false;
    return true;
}

// The logical constraints of the contract: every operand checked (0-1 variables of this model)
// before the constraint is counted and its rows added. With plain operands and the backend's own
// addConstr and Sum, the shared body adds rows only (no variable, no assumption): its rollback
// reads the number of constraints alone.
void gen_logic(nb::handle self, void (*body)(nb::handle, nb::handle, nb::handle, nb::handle), nb::handle resvar,
               nb::handle var_list, nb::handle name, bool pair) {
    bool rows_only = plain_operand(resvar.ptr()) && plain_operands(var_list) && own_rows(self);
    // Those rows reach the engine as they are built, and it adds the integer constants of an
    // unscaled model exactly: AND's last row may hold its two constants as one.
    if (body == &contracts::body_add_and && rows_only && !scaled_model(self)) body = &contracts::body_add_and_folded;
    Rollback(self, !rows_only, !rows_only)([&] {
        nb::object ops = is_list_or_tuple(var_list) ? nb::borrow(var_list) : nb::object(contracts::to_list(var_list));
        if (pair && PyObject_Size(ops.ptr()) != 2) raise(PyExc_ValueError, "length of vars must be 2");
        CheckedBinaries checked;  // the shared body checks the same operands again
        check_bool_var(nb::make_tuple(resvar, ops), &checked);
        Owner own = owner_of(self);
        check_own(own, resvar, "the result variable");
        check_own(own, contracts::to_list(ops), "the operand");
        count_constraint(self);
        body(self, resvar, ops, name);
    });
}

// ---------------------------------------------------------------------------------------------
// Native constraints: count, one engine call, name, hand the engine constraint back.

// The engine's public constraint methods named here are Python frames that hand their arguments, as
// they are, to one builder of the engine model's own class (behind a kind of constraint for some);
// with checked, whole operands the backend calls that builder itself. `table`: the builder also takes
// whether the table is negated, and the public method first refuses an empty list of expressions.
struct Builder {
    PyObject *method = nullptr, *kind = nullptr;
    int table = -1;         // -1: no table; 0: allowed; 1: forbidden
    bool literals = false;  // a constraint over one list of literals (see engine_checked_literals)
    EngineMethod *call = nullptr;  // the builder's call (made with the table, kept for its life)
};

Builder *find_builder(PyObject *method) {
    static std::vector<std::pair<PyObject *, Builder>> builders = [] {
        nb::handle helper = import_module("ortools.sat.python.cp_model_helper");
        nb::object bools = helper.attr("BoolArgumentConstraint"), linear = helper.attr("LinearArgumentConstraint");
        auto kind = [](const nb::object &e, const char *n) { return nb::object(e.attr(n)).release().ptr(); };
        PyObject *by_bools = zarn::intern("_add_bool_argument_constraint");
        PyObject *by_linear = zarn::intern("_add_linear_argument_constraint");
        PyObject *by_table = zarn::intern("_add_table");
        return std::vector<std::pair<PyObject *, Builder>>{
            {zarn::intern("add_bool_or"), {by_bools, kind(bools, "bool_or"), -1, true}},
            {zarn::intern("add_at_least_one"), {by_bools, kind(bools, "bool_or"), -1, true}},
            {zarn::intern("add_at_most_one"), {by_bools, kind(bools, "at_most_one"), -1, true}},
            {zarn::intern("add_exactly_one"), {by_bools, kind(bools, "exactly_one"), -1, true}},
            {zarn::intern("add_bool_and"), {by_bools, kind(bools, "bool_and"), -1, true}},
            {zarn::intern("add_bool_xor"), {by_bools, kind(bools, "bool_xor"), -1, true}},
            {zarn::intern("add_max_equality"), {by_linear, kind(linear, "max")}},
            {zarn::intern("add_min_equality"), {by_linear, kind(linear, "min")}},
            {zarn::intern("add_all_different"), {zarn::intern("_add_all_different"), nullptr}},
            {zarn::intern("add_no_overlap"), {zarn::intern("_add_no_overlap"), nullptr}},
            {zarn::intern("add_allowed_assignments"), {by_table, nullptr, 0}},
            {zarn::intern("add_forbidden_assignments"), {by_table, nullptr, 1}},
        };
    }();
    for (auto &[name, b] : builders)
        if (name == method) {
            if (!b.call) b.call = new EngineMethod(b.method);
            return &b;
        }
    return nullptr;
}

// The builder of an engine method named by an interned name (kept for the life of the module, so
// that its address names it), the last one asked for kept.
Builder *builder_of(PyObject *method) {
    static PyObject *last_method = nullptr;
    static Builder *last = nullptr;
    if (method != last_method) [[unlikely]] {
        last = find_builder(method);
        last_method = method;
    }
    return last;
}

// The engine's constraint `method(*args)`, through its builder where the method has one.
nb::object engine_constraint(nb::handle model, PyObject *method, std::initializer_list<nb::handle> args) {
    const Builder *b = builder_of(method);
    if (!b) return call_on(model, method, args);
    if (b->table >= 0) {
        // (expressions, tuples): the public method's own refusal of no expressions stays its own.
        nb::handle exprs = *args.begin();
        if (PyObject_Size(exprs.ptr()) <= 0) {
            PyErr_Clear();
            return call_on(model, method, args);
        }
        return (*b->call)(model, {exprs, *(args.begin() + 1), b->table ? Py_True : Py_False});
    }
    if (!b->kind) return (*b->call)(model, args);
    if (args.size() + 1 > ArgVec::kMax) raise(PyExc_SystemError, "zarn: too many arguments for one call");
    PyObject *buf[ArgVec::kMax + 2];
    size_t n = 0;
    buf[2 + n++] = b->kind;
    for (nb::handle a : args) buf[2 + n++] = a.ptr();
    return b->call->call(model, buf + 2, n);
}

// A constraint of the engine's method `method` on checked arguments, named and counted; `whole`: every
// operand is a whole one (no rollback needed, see above).
nb::object native(nb::handle self, PyObject *method, std::initializer_list<nb::handle> args, nb::handle name,
                  bool whole = false) {
    if (whole) {
        check_cp_name(name);
        nb::object c = named(engine_constraint(engine_model(self), method, args), name);
        count_constraint(self);
        return c;
    }
    return atomic_engine(self, [&]() -> nb::object {
        check_cp_name(name);
        count_constraint(self);
        nb::object c = call_on(engine_model(self), method, args);
        return named(c, name);
    });
}

nb::object cp_min_max(nb::handle self, nb::handle target, nb::handle var_list, nb::handle name, bool is_max) {
    check_cp_name(name);
    nb::object items = args::list(var_list, is_max ? "addCpGenConstrMax: varList" : "addCpGenConstrMin: varList");
    nb::object t = nb::borrow(target);
    if (scaled_model(self)) {
        TargetUnits u = scale_min_max(target, items);
        t = u.target;
        items = u.items;
    }
    const char *op = is_max ? "addCpGenConstrMax" : "addCpGenConstrMin";
    args::check(t, Kind::Expr, std::string(op) + ": target");
    items = args::list(items, Kind::Expr, std::string(op) + ": varList");
    Owner own = owner_of(self);
    check_own(own, t, "the target");
    check_own(own, items, "the operand");
    return native(self, is_max ? ZARN_STR("add_max_equality") : ZARN_STR("add_min_equality"), {t, items}, name,
                  whole_operand(t.ptr()) && whole_operands(items));
}

nb::object cp_division(nb::handle self, nb::handle target, nb::handle num, nb::handle denom, nb::handle name) {
    nb::object t = nb::borrow(target), a = nb::borrow(num), b = nb::borrow(denom);
    if (scaled_model(self)) {
        // The quotient of the operands' values in the model's units: num / denom is
        // (num' / fn) / (denom' / fd) = (num' * fd) / (denom' * fn), with num' and denom' the
        // engine's values and fn, fd their factors; the target holds an integer quotient, so it
        // takes no factor of its own.
        EngineUnits tu = engine_units(target, "addCpGenConstrDivision: target");
        if (!(tu.factor.num == 1 && tu.factor.den == 1))
            raise(PyExc_AssertionError, "addCpGenConstrDivision中的target不允许缩放");
        EngineUnits nu = engine_units(num, "addCpGenConstrDivision: num");
        EngineUnits du = engine_units(denom, "addCpGenConstrDivision: denom");
        Rational ratio = guarded_ratio(du.factor, nu.factor);
        t = tu.expr;
        a = engine_times(nu.expr, ratio.num);
        b = engine_times(du.expr, ratio.den);
    }
    args::check(t, Kind::Expr, "addCpGenConstrDivision: target");
    args::check(a, Kind::Expr, "addCpGenConstrDivision: num");
    args::check(b, Kind::Expr, "addCpGenConstrDivision: denom");
    if (args::takes(b, 0) == true)
        raise(PyExc_ValueError, "addCpGenConstrDivision: denom " + zarn::repr(denom) +
                                    " can be 0: a divisor's values must exclude 0");
    nb::tuple operands = nb::make_tuple(t, a, b);
    check_own(self, operands, "the operand");
    return native(self, ZARN_STR("add_division_equality"), {t, a, b}, name, whole_operands(operands));
}

nb::object cp_modulo(nb::handle self, nb::handle target, nb::handle num, nb::handle denom, nb::handle name) {
    nb::object t = nb::borrow(target), a = nb::borrow(num), b = nb::borrow(denom);
    if (scaled_model(self)) {
        no_scale(self, nb::make_tuple(target, num, denom), nb::str("addCpGenConstrModulo中的参数"));
        // A chain with real coefficients is scaled too: its expression would not be an integer one.
        for (nb::handle o : {target, num, denom})
            if (is_cpvar_affine(o) && !eq(affine_scale_factor(o), nb::int_(1)))
                raise(PyExc_AssertionError, "addCpGenConstrModulo中的参数不允许缩放");
        t = to_expression(self, target, false);
        a = to_expression(self, num, false);
        b = to_expression(self, denom, false);
    }
    args::check(t, Kind::Expr, "addCpGenConstrModulo: target");
    args::check(a, Kind::Expr, "addCpGenConstrModulo: num");
    args::check(b, Kind::Expr, "addCpGenConstrModulo: denom");
    if (auto r = args::range(b); r && r->first <= 0)
        raise(PyExc_ValueError, "addCpGenConstrModulo: denom " + zarn::repr(denom) +
                                    " can be 0 or negative: a modulus must be strictly positive");
    nb::tuple operands = nb::make_tuple(t, a, b);
    check_own(self, operands, "the operand");
    return native(self, ZARN_STR("add_modulo_equality"), {t, a, b}, name, whole_operands(operands));
}

nb::object cp_multiplication(nb::handle self, nb::handle target, nb::handle expressions, nb::handle name) {
    check_cp_name(name);
    nb::list items = contracts::to_list(args::list(expressions, "addCpGenConstrMultiplication: expressions"));
    nb::object t = nb::borrow(target);
    if (scaled_model(self)) {
        // The product in the target's units, exactly: with t the target's factor and P the
        // product of the operands' factors, P * target' == t * (operand' * ...), both sides
        // divided by their common divisor. The target keeps the factor it was made with.
        EngineUnits tu = engine_units(target, "addCpGenConstrMultiplication: target");
        std::vector<EngineUnits> units = engine_units_of(items, "addCpGenConstrMultiplication: expressions");
        Rational product(1);
        try {
            for (const EngineUnits &u : units)
                product = Rational(scaling::checked_mul(product.num, u.factor.num),
                                   scaling::checked_mul(product.den, u.factor.den));
        } catch (scaling::Overflow &) {
            raise(PyExc_OverflowError, "the scale factors of the product are beyond 128-bit integers");
        }
        Rational ratio = guarded_ratio(tu.factor, product);  // target' * den == operands' * num
        t = engine_times(tu.expr, ratio.den);
        nb::list scaled;
        for (size_t i = 0; i < units.size(); ++i)
            scaled.append(i == 0 ? engine_times(units[i].expr, ratio.num) : units[i].expr);
        if (units.empty() && ratio.num != 1) scaled.append(py_integer(ratio.num));
        items = scaled;
    }
    args::check(t, Kind::Expr, "addCpGenConstrMultiplication: target");
    args::list(items, Kind::Expr, "addCpGenConstrMultiplication: expressions");
    Owner own = owner_of(self);
    check_own(own, t, "the target");
    check_own(own, items, "the operand");
    nb::list call_args;
    call_args.append(t);
    for (nb::handle item : items) call_args.append(item);
    auto add = [&]() -> nb::object {
        nb::object fn = getattr_fast(engine_model(self), ZARN_STR("add_multiplication_equality"));
        return named(checked(PyObject_Call(fn.ptr(), nb::tuple(call_args).ptr(), nullptr)), name);
    };
    if (whole_operands(call_args)) {  // see whole_operand
        nb::object c = add();
        count_constraint(self);
        return c;
    }
    return atomic_engine(self, [&]() -> nb::object {
        count_constraint(self);
        return add();
    });
}

nb::object cp_all_different(nb::handle self, nb::handle expressions, nb::handle name) {
    nb::object items = args::list(expressions, "addCpGenConstrAllDifferent: expressions");
    if (scaled_model(self)) {
        // Operands of one factor differ exactly when their engine values differ: numbers and
        // chains are brought to that factor too.
        nb::object common = same_scale(items, nb::str("addCpGenConstrAllDifferent约束中"));
        items = in_common_units(items, common, "a number of the all-different");
    }
    items = args::list(items, Kind::Expr, "addCpGenConstrAllDifferent: expressions");
    check_own(self, items, "the expression");
    return native(self, ZARN_STR("add_all_different"), {items}, name, whole_operands(items));
}

// A table for the engine: in a scaled model each value times its column's factor, exactly.
nb::object scaled_table(nb::handle self, nb::handle variables, nb::handle tuples_list) {
    if (!scaled_model(self)) return nb::borrow(tuples_list);
    std::vector<nb::object> factors;
    for (nb::handle v : contracts::to_list(variables)) {
        nb::object f;
        if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)cpvar_class().ptr())) {
            nb::object sf = getattr_fast(v, ZARN_STR("_scale_factor"));
            if (truthy(sf)) f = sf;
        }
        factors.push_back(f.is_valid() ? f : nb::int_(1));
    }
    nb::list rows;
    nb::object it = checked(PyObject_GetIter(tuples_list.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object row = nb::steal(raw);
        nb::list values = contracts::to_list(row);
        size_t m = std::min(factors.size(), (size_t)PyList_GET_SIZE(values.ptr()));
        nb::object out = checked(PyTuple_New((Py_ssize_t)m));
        for (size_t j = 0; j < m; ++j) {
            nb::object v = integer_of(nb::handle(PyList_GET_ITEM(values.ptr(), (Py_ssize_t)j)), Round::Exact,
                                      "a value of the table", factors[j]);
            PyTuple_SET_ITEM(out.ptr(), (Py_ssize_t)j, v.release().ptr());
        }
        rows.append(out);
    }
    if (PyErr_Occurred()) raise_error();
    return rows;
}

// The rows of a table: each as long as the list of variables, of ints within 64 bits.
nb::object table_rows(nb::handle table, Py_ssize_t width, const std::string &what) {
    nb::object rows = args::list(table, what);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
    // A tuple of ints within 64 bits is taken as it is.
    auto plain_row = [&](PyObject *given) {
        if (!PyTuple_CheckExact(given) || PyTuple_GET_SIZE(given) != width) return false;
        for (Py_ssize_t j = 0; j < width; ++j)
            if (!int_within_64_bits(PyTuple_GET_ITEM(given, j))) return false;
        return true;
    };
    // A list of such rows (the common case) goes to the engine as it is; the plain rows in front of
    // any other are taken as they are.
    Py_ssize_t first = 0;
    if (PyList_CheckExact(rows.ptr())) {
        while (first < n && plain_row(PyList_GET_ITEM(rows.ptr(), first))) ++first;
        if (first == n) return rows;
    }
    nb::list out = first ? nb::borrow<nb::list>(checked(PyList_GetSlice(rows.ptr(), 0, first))) : nb::list();
    for (Py_ssize_t i = first; i < n; ++i) {
        PyObject *given = PySequence_Fast_GET_ITEM(rows.ptr(), i);
        auto at = [&] { return what + "[" + std::to_string(i) + "]"; };
        // Any row but a plain one is read, checked and copied (its messages made only when it is refused).
        if (plain_row(given)) {
            out.append(nb::handle(given));
            continue;
        }
        nb::object row = args::list(given, at());
        Py_ssize_t m = PySequence_Fast_GET_SIZE(row.ptr());
        if (m != width)
            raise(PyExc_ValueError, at() + " has " + std::to_string(m) + " values for " + std::to_string(width) +
                                        " variables");
        for (Py_ssize_t j = 0; j < m; ++j) args::check(PySequence_Fast_GET_ITEM(row.ptr(), j), Kind::Int, at());
        out.append(nb::tuple(row));
    }
    return out;
}

nb::object cp_table(nb::handle self, nb::handle variables, nb::handle tuples_list, nb::handle name, bool allowed) {
    check_cp_name(name);
    static const std::string vars_arg[2] = {"addCpForbiddenAssignments: variables", "addCpAllowedAssignments: variables"};
    static const std::string rows_arg[2] = {"addCpForbiddenAssignments: tuples_list",
                                            "addCpAllowedAssignments: tuples_list"};
    nb::object vars = args::list(variables, Kind::Expr, vars_arg[allowed]);
    nb::object rows = args::list(tuples_list, rows_arg[allowed]);
    nb::object table = table_rows(scaled_table(self, vars, rows), PySequence_Fast_GET_SIZE(vars.ptr()), rows_arg[allowed]);
    check_own(self, vars, "the variable");
    return native(self, allowed ? ZARN_STR("add_allowed_assignments") : ZARN_STR("add_forbidden_assignments"),
                  {vars, table}, name, whole_operands(vars));
}

nb::object cp_automaton(nb::handle self, nb::handle exprs, nb::handle start, nb::handle finals, nb::handle triples,
                        nb::handle name) {
    check_cp_name(name);
    nb::object items = args::list(exprs, Kind::Expr, "addCpGenConstrAutomaton: transition_expressions");
    args::check(start, Kind::Int, "addCpGenConstrAutomaton: starting_state");
    nb::object finals_list = args::list(finals, Kind::Int, "addCpGenConstrAutomaton: final_states");
    nb::object triples_list = args::list(triples, "addCpGenConstrAutomaton: transition_triples");
    nb::list transitions;
    for (nb::handle t : triples_list) {
        std::string at = "addCpGenConstrAutomaton: transition " + zarn::repr(t);
        nb::object triple = args::list(t, at);
        if (PySequence_Fast_GET_SIZE(triple.ptr()) != 3)
            raise(PyExc_ValueError, at + " must be a triple (tail state, label, head state)");
        for (int j = 0; j < 3; ++j) args::check(PySequence_Fast_GET_ITEM(triple.ptr(), j), Kind::Int, at);
        transitions.append(nb::tuple(triple));
    }
    if (PySequence_Fast_GET_SIZE(items.ptr()) == 0 || PySequence_Fast_GET_SIZE(finals_list.ptr()) == 0 ||
        PyList_GET_SIZE(transitions.ptr()) == 0)
        raise(PyExc_ValueError, "addCpGenConstrAutomaton: transition_expressions, final_states and "
                                "transition_triples must each hold at least one item");
    if (scaled_model(self)) {
        for (nb::handle e : items) {
            if (!is_cpvar(e)) continue;
            nb::object f = getattr_fast(e, ZARN_STR("_scale_factor"));
            if (truthy(f) && !eq(f, nb::int_(1))) raise(PyExc_ValueError, "Automaton cannot be scaled");
        }
    }
    check_own(self, items, "the transition expression");
    return native(self, ZARN_STR("add_automaton"), {items, start, finals_list, transitions}, name);
}

nb::object cp_flow_balance(nb::handle self, nb::handle times, nb::handle changes, nb::handle min_level,
                           nb::handle max_level, nb::handle active, nb::handle name) {
    return atomic(self, [&]() -> nb::object {
        constexpr const char *op = "addCpGenConstrFlowBalance";
        nb::object t = args::list(times, Kind::Expr, std::string(op) + ": times");
        nb::object c = args::list(changes, Kind::Expr, std::string(op) + ": level_changes");
        args::check(min_level, Kind::Int, std::string(op) + ": min_level");
        args::check(max_level, Kind::Int, std::string(op) + ": max_level");
        if (args::int_value(min_level, "min_level") > 0 || args::int_value(max_level, "max_level") < 0)
            raise(PyExc_ValueError, std::string(op) + ": min_level must be at most 0 and max_level at least 0 (the "
                                    "level starts at 0), got " + zarn::repr(min_level) + " and " + zarn::repr(max_level));
        nb::object a = active.is_none() ? nb::object() : args::list(active, Kind::Literal, std::string(op) + ": activity_vars");
        if (a.is_valid()) args::same_length(op, {{"times", t}, {"level_changes", c}, {"activity_vars", a}});
        else args::same_length(op, {{"times", t}, {"level_changes", c}});
        Owner own = owner_of(self);
        check_own(own, t, "the time");
        check_own(own, c, "the level change");
        if (!a.is_valid()) return call_on(engine_model(self), ZARN_STR("add_reservoir_constraint"),
                                          {t, c, min_level, max_level});
        check_own(own, a, "the activity literal");
        return native(self, ZARN_STR("add_reservoir_constraint_with_active"), {t, c, a, min_level, max_level}, name);
    });
}

nb::object cp_map_domain(nb::handle self, nb::handle var, nb::handle bools, nb::handle offset, nb::handle) {
    return atomic_engine(self, [&]() -> nb::object {
        args::check(var, Kind::Expr, "addCpMapDomain: var");
        if (PyLong_Check(var.ptr())) raise(PyExc_TypeError, "addCpMapDomain: var must be a variable of the model, got " + zarn::repr(var));
        nb::object b = args::list(bools, Kind::Literal, "addCpMapDomain: bool_var_array");
        args::check(offset, Kind::Int, "addCpMapDomain: offset");
        Owner own = owner_of(self);
        check_own(own, var, "the variable");
        check_own(own, b, "the literal");
        count_constraint(self);
        call_on(engine_model(self), ZARN_STR("add_map_domain"), {var, b, offset});
        return nb::none();
    });
}

// Constraints over one list of literals (or expressions, intervals), each of kind `k`; `arg` names
// the list ("<operation>: <parameter>").
// Whether every item of a list or tuple is a variable of the class CpVar itself or the engine's negation
// of a variable.
bool cpvars_or_negations(nb::handle items) {
    PyObject *p = items.ptr();
    if (!PyList_Check(p) && !PyTuple_Check(p)) return false;
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    auto *negation = (PyTypeObject *)engine().NotBool;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
    PyObject **item = PySequence_Fast_ITEMS(p);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_TYPE(item[i]) != cpvar && Py_TYPE(item[i]) != negation) return false;
    return true;
}

// The engine's builders of a constraint over one list of literals (bool_or and its kin) check every
// variable themselves, reading its domain from the model description as its `is_boolean` reads it,
// and refuse one that is not a 0-1 variable with a TypeError; but they write the constraint first,
// so a refusal leaves it in the model, partly filled (nothing else: variables and negations add no
// variable). A list of variables of the class CpVar and of negations, once checked for its model,
// goes to the builder without our own reading of each variable (an engine call per literal); after
// a refusal the constraint is removed, and our own check raises its error (the engine's stands
// when ours finds none). A null object: the list is not of that kind, or a check failed, and the
// operation runs its full checks, which raise in their own order.
// Removes the constraint that an engine builder over literals wrote before it refused one of them:
// the last constraint of the model.
void drop_refused(nb::handle self) {
    nb::object proto = field(self, F_PROTO);
    Py_ssize_t n = PyObject_Size(getattr_fast(proto, ZARN_STR("constraints")).ptr());
    if (n < 0) raise_error();
    keep_first(proto, ZARN_STR("constraints"), "ConstraintProto", n - 1);
}

nb::object engine_checked_literals(nb::handle self, const Builder &b, PyObject *method, nb::handle items,
                                   nb::handle name, const char *arg, const char *what) {
    if (!b.literals || !cpvars_or_negations(items)) return nb::object();
    try {
        check_own(self, items, what);
        check_cp_name(name);
    } catch (nb::python_error &) {
        return nb::object();
    }
    nb::object c;
    try {
        c = engine_constraint(engine_model(self), method, {items});
    } catch (nb::python_error &) {
        drop_refused(self);
        args::list(items, Kind::Literal, arg);
        throw;
    }
    c = named(c, name);
    count_constraint(self);
    return c;
}

// a => b. The engine's add_implication is its add_bool_and of b, enforced by a: that builder checks b
// as the list builders above check their literals (and writes first in the same way), but a is
// checked here (the engine's enforcement takes any int). A consequent of the class CpVar goes to the
// engine without our own reading of it, the refusal handled as above; any other consequent, or a
// check that fails before the engine is called, takes the full checks in their own order.
nb::object add_implication(nb::handle self, nb::handle a, nb::handle b, nb::handle name) {
    args::check(a, Kind::Literal, "addCpImplication: a");
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    nb::tuple literals = nb::make_tuple(a, b);
    if (Py_TYPE(b.ptr()) == cpvar && whole_operand(a.ptr())) {
        bool ready = true;
        try {
            check_own(self, literals, "the literal");
            check_cp_name(name);
        } catch (nb::python_error &) {
            ready = false;
        }
        if (ready) {
            nb::object c;
            try {
                c = engine_constraint(engine_model(self), ZARN_STR("add_implication"), {a, b});
            } catch (nb::python_error &) {
                drop_refused(self);
                args::check(b, Kind::Literal, "addCpImplication: b");
                throw;
            }
            c = named(c, name);
            count_constraint(self);
            return c;
        }
    }
    args::check(b, Kind::Literal, "addCpImplication: b");
    check_own(self, literals, "the literal");
    return native(self, ZARN_STR("add_implication"), {a, b}, name, whole_operands(literals));
}

nb::object cp_list(nb::handle self, PyObject *method, nb::handle items, nb::handle name, Kind k, const char *arg,
                   const char *what) {
    if (const Builder *b = k == Kind::Literal ? builder_of(method) : nullptr) {
        nb::object c = engine_checked_literals(self, *b, method, items, name, arg, what);
        if (c.is_valid()) return c;
    }
    nb::object it = args::list(items, k, arg);
    check_own(self, it, what);
    return native(self, method, {it}, name, whole_operands(it));
}

// Circuits: a list of arcs (tail node, head node, literal), nodes being ints of at least 0.
nb::object cp_arcs(nb::handle self, PyObject *method, nb::handle arcs, nb::handle name, const char *arg) {
    nb::object items = args::list(arcs, arg);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    if (n == 0) raise(PyExc_ValueError, std::string(arg) + " must hold at least one arc");
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string at = std::string(arg) + "[" + std::to_string(i) + "]";
        nb::object arc = args::list(PySequence_Fast_GET_ITEM(items.ptr(), i), at);
        if (PySequence_Fast_GET_SIZE(arc.ptr()) != 3)
            raise(PyExc_ValueError, at + " must be an arc (tail node, head node, literal), got " +
                                        zarn::repr(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        for (int j = 0; j < 2; ++j) {
            nb::handle node = PySequence_Fast_GET_ITEM(arc.ptr(), j);
            args::check(node, Kind::Int, at + (j ? " head" : " tail"));
            // The engine numbers nodes with 32-bit integers.
            long long v = args::int_value(node, at);
            if (v < 0 || v > INT32_MAX)
                raise(PyExc_ValueError, at + ": a node is an int from 0 to 2147483647, got " + zarn::repr(node));
        }
        args::check(PySequence_Fast_GET_ITEM(arc.ptr(), 2), Kind::Literal, at + " literal");
        out.append(nb::tuple(arc));
    }
    check_own(self, out, "the arc literal");
    return native(self, method, {out}, name);
}

nb::object exactly_num(nb::handle self, nb::handle literals, nb::handle num, nb::handle name) {
    // One literal of the list: the engine's own constraint, which leaves the model as it was when
    // it is refused (as every list of literals does).
    if (eq(num, nb::int_(1))) {
        cp_list(self, ZARN_STR("add_exactly_one"), literals, name, Kind::Literal, "addCpExactlyNumIsTrue: literals",
                "the literal");
        return nb::none();
    }
    return atomic(self, [&]() -> nb::object {
        args::check(num, Kind::Int, "addCpExactlyNumIsTrue: num");
        nb::object items = args::list(literals, Kind::Literal, "addCpExactlyNumIsTrue: literals");
        check_own(self, items, "the literal");
        nb::object total = contracts::model_sum(self, items);
        contracts::add_row(self, cmp(total, Py_EQ, num), name);
        return nb::none();
    });
}

// ---------------------------------------------------------------------------------------------
// Intervals.

// A start, size or end as the engine takes it: reals converted exactly to integers.
nb::object interval_operand(nb::handle v, const char *what) {
    PyObject *p = v.ptr();
    if (!PyLong_CheckExact(p) && !is_cpvar(v) && PyFloat_Check(p)) return integer_of(v, Round::Exact, what);
    return nb::borrow(v);
}

// An interval from the engine model's own builder (what its public methods hand their arguments
// to); `end` null: start + size, as the public method forms it; `present` null: always present,
// otherwise the literal of its presence.
nb::object built_interval(nb::handle model, nb::handle start, nb::handle size, nb::handle end, nb::handle name,
                          nb::handle present = nb::handle()) {
    nb::object e = end.is_valid() ? nb::borrow(end) : add(start, size);
    nb::list literals;
    if (present.is_valid()) literals.append(present);
    return ENGINE_METHOD("_new_interval_var")(model, {name, start, size, e, literals});
}

nb::object new_interval(nb::handle self, nb::handle start_in, nb::handle size_in, nb::handle end_in,
                        nb::handle is_present, nb::handle name) {
    // Whole operands (a plain model): the engine makes the interval whole or fails before it writes.
    auto whole_or_none = [](nb::handle o) { return o.is_none() || whole_operand(o.ptr()); };
    bool whole = whole_or_none(start_in) && whole_or_none(size_in) && whole_or_none(end_in) &&
                 whole_or_none(is_present) && !scaled_model(self);
    // The names of the operands in messages, made once.
    static const std::string start_what = "newIntervalVar: start", size_what = "newIntervalVar: size",
                             end_what = "newIntervalVar: end", present_what = "newIntervalVar: is_present";
    auto body = [&]() -> nb::object {
        check_cp_name(name);
        nb::object start = interval_operand(start_in, "start"), size = interval_operand(size_in, "size"),
                   end = interval_operand(end_in, "end");
        bool scaled = !whole && scaled_model(self);  // a whole call was found unscaled above
        if (scaled) {
            nb::object common = same_scale(nb::make_tuple(start, size, end), nb::str("newIntervalVar"));
            if (!eq(common, nb::int_(1))) raise(PyExc_AssertionError, "newIntervalVar 不允许缩放");
            // Chains of factor 1 reach the engine as its own expressions.
            start = to_expression(self, start, true);
            size = to_expression(self, size, true);
            end = to_expression(self, end, true);
        }
        args::check(start, Kind::Expr, start_what);
        args::check(size, Kind::Expr, size_what);
        if (!end.is_none()) args::check(end, Kind::Expr, end_what);
        if (!is_present.is_none()) args::check(is_present, Kind::Literal, present_what);
        // The engine holds a size at least 0 for an interval that is present; an optional one may
        // take any size while absent. A constant presence is read as the branches below read it.
        bool constant_presence = PyBool_Check(is_present.ptr()) || PyLong_Check(is_present.ptr());
        bool always_present =
            is_present.is_none() || (constant_presence && (!end.is_none() || truthy(is_present)));
        if (auto r = always_present ? args::range(size) : std::nullopt; r && r->first < 0)
            raise(PyExc_ValueError, "newIntervalVar: size " + zarn::repr(size_in) + " can be negative: the size of an "
                                    "interval must be at least 0");
        Owner own = owner_of(self);
        for (nb::handle o : {start.ptr(), size.ptr(), end.ptr(), is_present.ptr()}) check_own(own, o, "the interval");
        nb::object model = engine_model(self);
        if (end.is_none()) {
            if (!PyLong_Check(size.ptr())) raise(PyExc_AssertionError, "newIntervalVar end 不存在时,size必须为整数");
            if (scaled && is_cpvar(start)) {
                // The engine forms start + size itself, and a variable of a scaled model adds up to a
                // chain: the end is formed with the engine's own addition instead.
                static ClassFunction plus(ZARN_STR("__add__"));
                end = call(plus(engine().IntVar), {start, size});
            } else {
                if (whole)
                    return made_interval(self, built_interval(model, start, size, nb::handle(), name,
                                                              is_present.is_none() ? nb::handle() : is_present));
                if (is_present.is_none())
                    return made_interval(self, call_on(model, ZARN_STR("new_fixed_size_interval_var"), {start, size, name}));
                return made_interval(self, call_on(model, ZARN_STR("new_optional_fixed_size_interval_var"), {start, size, is_present, name}));
            }
            if (is_present.is_none()) return made_interval(self, call_on(model, ZARN_STR("new_interval_var"), {start, size, end, name}));
            return made_interval(self, call_on(model, ZARN_STR("new_optional_interval_var"), {start, size, end, is_present, name}));
        }
        // A presence literal makes the interval optional; None, False and 0 leave it always present.
        bool optional;
        if (is_present.is_none()) optional = false;
        else if (PyBool_Check(is_present.ptr()) || PyLong_Check(is_present.ptr())) optional = truthy(is_present);
        else optional = true;
        if (optional && whole) return made_interval(self, built_interval(model, start, size, end, name, is_present));
        if (optional)
            return made_interval(self, call_on(model, ZARN_STR("new_optional_interval_var"), {start, size, end, is_present, name}));
        if (whole) return made_interval(self, built_interval(model, start, size, end, name));
        return made_interval(self, call_on(model, ZARN_STR("new_interval_var"), {start, size, end, name}));
    };
    if (whole) return body();
    return atomic_engine(self, body);
}

nb::object cp_cumulative(nb::handle self, nb::handle intervals, nb::handle demands, nb::handle capacity,
                         nb::handle name) {
    constexpr const char *op = "addCpGenConstrCumulative";
    nb::object iv = args::list(intervals, Kind::Interval, "addCpGenConstrCumulative: intervals");
    nb::object d = args::list(demands, Kind::Expr, "addCpGenConstrCumulative: demands");
    args::check(capacity, Kind::Expr, "addCpGenConstrCumulative: capacity");
    args::same_length(op, {{"intervals", iv}, {"demands", d}});
    Py_ssize_t n = PySequence_Fast_GET_SIZE(d.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle di = PySequence_Fast_GET_ITEM(d.ptr(), i);
        if (auto r = args::range(di); r && r->first < 0)
            raise(PyExc_ValueError, std::string(op) + ": demands[" + std::to_string(i) + "] " + zarn::repr(di) +
                                        " can be negative: a demand must be at least 0");
    }
    Owner own = owner_of(self);
    check_own(own, iv, "the interval");
    check_own(own, d, "the demand");
    check_own(own, capacity, "the capacity");
    return native(self, ZARN_STR("add_cumulative"), {iv, d, capacity}, name,
                  whole_operands(iv) && whole_operands(d) && whole_operand(capacity.ptr()));
}

nb::object cp_no_overlap_2d(nb::handle self, nb::handle xs, nb::handle ys, nb::handle name) {
    nb::object x = args::list(xs, Kind::Interval, "addCpNoOverlap2D: x_interval_vars");
    nb::object y = args::list(ys, Kind::Interval, "addCpNoOverlap2D: y_interval_vars");
    args::same_length("addCpNoOverlap2D", {{"x_interval_vars", x}, {"y_interval_vars", y}});
    Owner own = owner_of(self);
    check_own(own, x, "the interval");
    check_own(own, y, "the interval");
    return native(self, ZARN_STR("add_no_overlap_2d"), {x, y}, name, whole_operands(x) && whole_operands(y));
}

nb::object expr_in_domain(nb::handle self, nb::handle expr, nb::handle domain, nb::handle name) {
    check_cp_name(name);
    nb::object e = to_expression(self, expr, false);
    args::check(e, Kind::Expr, "addCpExprInDomain: expr");
    nb::object d = engine_domain(domain, "addCpExprInDomain: domain");
    check_own(self, e, "the expression");
    return native(self, ZARN_STR("add_linear_expression_in_domain"), {e, d}, name, true);  // see add_range
}

// ---------------------------------------------------------------------------------------------
// The class.

nb::handle g_override;

auto A(const char *name) { return nb::arg(name).none(); }

// The operations are fast methods (src/common/py.hpp): a call reaches its C++ body through one
// vectorcall, without an overload dispatcher. They are declared with nanobind's argument
// descriptors; an operation with keyword-only parameters (an index family) stays a nanobind
// method. A body takes self and one handle per parameter.

template <typename F, std::size_t... I> constexpr bool takes_handles(std::index_sequence<I...>) {
    return std::is_invocable_v<const F &, nb::handle, decltype((void)I, nb::handle())...>;
}

template <typename F, std::size_t N = 0> constexpr std::size_t parameter_count() {
    static_assert(N <= 16, "an operation's body takes self and up to 16 handles");
    if constexpr (takes_handles<F>(std::make_index_sequence<N>{})) return N;
    else return parameter_count<F, N + 1>();
}

template <typename F, std::size_t... I>
nb::object call_body(const F &f, nb::handle self, const nb::handle *a, std::index_sequence<I...>) {
    using R = std::invoke_result_t<const F &, nb::handle, decltype((void)I, nb::handle())...>;
    if constexpr (std::is_void_v<R>) {
        f(self, a[I]...);
        return nb::none();
    } else {
        return nb::object(f(self, a[I]...));
    }
}

template <typename T> void describe(std::vector<FastParam> &params, const char *&doc, const T &x) {
    if constexpr (std::is_convertible_v<const T &, const char *>) doc = x;
    else if constexpr (requires { x.value; }) params.push_back({x.name_, nb::borrow(x.value)});
    else params.push_back({x.name_, nb::object()});
}

// Operations that only read the model (or compute from their arguments) stay open during a solve;
// every other one changes the model, its parameters or its solver, or solves it, and is refused
// while the model is being solved.
bool changes_model(const char *name) {
    static const char *const reading[] = {
        "Sum", "wall_time", "iterations", "nodes", "getVars", "getConstrs", "calc_ava_m", "calc_lbub_and_expr",
        "numVars", "numConstraints", "write", "ObjVal", "_map_status", "valueExpression", "getVarType",
        "_check_is_same_scale_fator", "_check_cpvar_scale_change", "_change_cpvaraffine_to_expression",
        "showCpAssumptionResult"};
    for (const char *r : reading)
        if (std::strcmp(r, name) == 0) return false;
    return true;
}

template <typename F, typename... Extra>
nb::object operation(const char *name, F f, const Extra &...extra) {
    if constexpr ((std::is_same_v<Extra, nb::kw_only> || ...)) {
        return method(name, f, extra...);
    } else {
        std::vector<FastParam> params;
        const char *doc = nullptr;
        (describe(params, doc, extra), ...);
        constexpr std::size_t n = parameter_count<F>();
        if (params.size() != n) raise(PyExc_SystemError, std::string("CpModelSolver.") + name + ": parameters do not match");
        std::string qualname = std::string("CpModelSolver.") + name;
        if (!changes_model(name))
            return fast_method(
                name, params,
                [f](nb::handle self, const nb::handle *a) { return call_body(f, self, a, std::make_index_sequence<n>{}); },
                kModule, qualname.c_str(), doc);
        return fast_method(
            name, params,
            [f, name](nb::handle self, const nb::handle *a) {
                require_not_solving(solving(self), name);
                return call_body(f, self, a, std::make_index_sequence<n>{});
            },
            kModule, qualname.c_str(), doc);
    }
}

template <typename F, typename... Extra>
void def(nb::dict &ns, const char *name, F f, const Extra &...extra) {
    ns[name] = g_override(operation(name, f, extra...));
}

template <typename F, typename... Extra>
void plain(nb::dict &ns, const char *name, F f, const Extra &...extra) {
    ns[name] = operation(name, f, extra...);
}

nb::object make_solver_class() {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    nb::object inf = nb::borrow(infinity());
    nb::object B = nb::borrow(vtype::BINARY()), I = nb::borrow(vtype::INTEGER());

    ns["__init__"] = operation("__init__", &init, A("name") = "", A("enable_scale") = false,
                               A("global_scale_factor") = nb::none());
    def(ns, "Sum", [](nb::handle, nb::handle arr) {
            static ClassFunction sum(ZARN_STR("sum"));
            return call(sum(engine().LinearExpr), {arr});
        },
        A("expr_array"));
    def(ns, "setHint", &set_hint, A("start"));
    def(ns, "setTimeLimit", &set_time_limit, A("time_limit_seconds"));
    def(ns, "wall_time", [](nb::handle self) {
        return mul(getattr_fast(engine_solver(self), ZARN_STR("wall_time")), nb::int_(1000));
    });
    def(ns, "iterations", [](nb::handle) { return nb::int_(0); });
    def(ns, "nodes", [](nb::handle self) { return getattr_fast(engine_solver(self), ZARN_STR("num_branches")); });
    def(ns, "addVar", &add_var, A("lb") = 0, A("ub") = inf, A("vtype") = B, A("name") = "",
        A("scale_factor") = nb::none(),
        "Add a decision variable to a model.\n:param lb: Lower bound for new variable.\n"
        ":param ub: Upper bound for new variable.\n"
        ":param vtype: variable type for new variable(Vtype.CONTINUOUS, Vtype.BINARY, Vtype.INTEGER).\n"
        ":param name: Name for new variable.\n:return: variable.");
    ns["addVars"] = g_override(fast_method(
        "addVars",
        {fast_star("indices"), fast_param("lb", 0), fast_param("ub", inf), fast_param("vtype", I), fast_param("name", ""),
         fast_param("scale_factor", nb::none())},
        [](nb::handle self, const nb::handle *a) { return add_vars(self, a[0], a[1], a[2], a[3], a[4], a[5]); }, kModule,
        "CpModelSolver.addVars"));
    def(ns, "getVars", [](nb::handle) -> nb::object { raise(PyExc_NotImplementedError, ""); });
    def(ns, "getConstrs", [](nb::handle) -> nb::object { raise(PyExc_NotImplementedError, ""); });
    def(ns, "addConstr", &add_constr, A("lin_expr"), A("name"));
    g_own_add_constr = nb::object(ns["addConstr"]).inc_ref().ptr();
    g_own_sum = nb::object(ns["Sum"]).inc_ref().ptr();
    def(ns, "addConstrs", &add_constrs, A("lin_exprs"), A("name"));
    def(ns, "setObjective", &set_objective, A("expr"));
    def(ns, "setObjectiveN", &set_objective_n, A("expr"), A("index"), A("priority") = 0, A("weight") = 1,
        A("name") = "", ":param expr:\n:param index:\n:param priority:\n:param weight:\n:param name:\n:return:");
    def(ns, "addGenConstrAnd",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle n) { gen_logic(self, &contracts::body_add_and, r, l, n, false); },
        A("resvar"), A("varList"), A("name"), "和 addGenConstrAnd(y, [x1,x2])\n:param resvar:\n:param varList:\n:return:");
    def(ns, "addGenConstrOr",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle n) { gen_logic(self, &contracts::body_add_or, r, l, n, false); },
        A("resvar"), A("varList"), A("name"));
    def(ns, "addGenConstrXOr",
        [](nb::handle self, nb::handle r, nb::handle l, nb::handle n) { gen_logic(self, &contracts::body_add_xor, r, l, n, true); },
        A("resvar"), A("varList"), A("name"));
    def(ns, "addGenConstrPWL", &gen_pwl, A("var_x"), A("var_y"), A("x_range"), A("y_range"), A("cmp_type"), A("M"),
        A("name"));
    plain(ns, "calc_ava_m", &calc_ava_m, A("expr"));
    def(ns, "addGenConstrIndicator", &gen_indicator, A("binvar"), A("binval"), A("lhs"), A("sense"), A("rhs"), A("M"),
        A("name"));
    def(ns, "addIndicator", &add_indicator, A("binvar"), A("binval"), A("constr"), A("name"));
    def(ns, "addGenConstrAbs", &gen_abs, A("resvar"), A("var_abs"), A("M") = nb::none(), A("name") = "");
    def(ns, "addGenConstrMultiply", &gen_multiply, A("z"), A("l"), A("name"), "x * y = z");
    def(ns, "addRange", &add_range, A("expr"), A("min_value"), A("max_value"), A("name"));
    def(ns, "calc_lbub_and_expr", &lbub_and_expr, A("constr"));
    def(ns, "addConstrOr", &constr_or, A("constrs"), A("ok_num") = 1, A("cmp_type") = nb::borrow(cmptype::EQUAL()),
        A("M") = nb::none(), A("name") = "",
        "约束的满足情况\n:param constr: 所有的约束\n:param ok_num: 需要满足的个数，具体则根据cmpType\n"
        ":param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL\n:return:");
    def(ns, "numVars", &num_vars, A("vtype") = nb::none());
    def(ns, "numConstraints", [](nb::handle self) { return field(self, F_NUM_CONSTR); });
    def(ns, "write", &write, A("filename"), A("obfuscated") = false);
    def(ns, "read", [](nb::handle, nb::handle) -> nb::object { raise(PyExc_RuntimeError, "not implemented"); },
        A("path"));
    ns["ObjVal"] = property(g_override(
        operation("ObjVal", [](nb::handle self) { return getattr_fast(engine_solver(self), ZARN_STR("objective_value")); })));
    plain(ns, "_map_status", &map_status, A("status"),
          "将 ortools CP-SAT 状态映射为 OptimizationStatus。\n\n"
          "注：CP-SAT 的 UNKNOWN 表示搜索未完成（超时且未找到解），并非无界，\n"
          "故映射为 NO_SOLUTION_FOUND 而非 UNBOUNDED。");
    def(ns, "optimize", &optimize, A("obj_type") = nb::borrow(objtype::MINIMIZE()));
    def(ns, "clear", &clear);
    def(ns, "close", &close);
    plain(ns, "_set_objective", &install_objective, A("obj_type"));
    plain(ns, "_set_params", &set_params);
    def(ns, "addNoOverlap",
        [](nb::handle self, nb::handle ivs, nb::handle, nb::handle name) {
            cp_list(self, ZARN_STR("add_no_overlap"), ivs, name, Kind::Interval, "addNoOverlap: interval_vars",
                    "the interval");
        },
        A("interval_vars"), A("M"), A("name"), "相邻不重复。\n\n:param interval_vars:\n:return:");
    def(ns, "newIntervalVar", &new_interval, A("start"), A("size"), A("end") = nb::none(),
        A("is_present") = nb::none(), A("name") = "");
    def(ns, "valueExpression", &value_expression, A("expression"));
    def(ns, "setNumThreads", &set_num_threads, A("num_theads"));
    def(ns, "addSOS", &cp_sos, A("type"), A("vars"), A("wts") = nb::none(), A("name") = nb::none());
    for (bool is_max : {true, false}) {
        const char *op = is_max ? "addGenConstrMax" : "addGenConstrMin";
        def(ns, op,
            [is_max](nb::handle self, nb::handle t, nb::handle c, nb::handle a, nb::handle n, nb::handle M) {
                gen_extreme(self, t, c, a, n, M, is_max);
            },
            A("target_expr"), A("cmp_type"), A(is_max ? "max_array" : "min_array"), A("name") = "", A("M") = nb::none(),
            is_max ? "生成最大值约束\n如：y = max{1,x,z}\naddGenConstrMax(y, CmpType.EQUAL, [1, x, z])\n"
                     ":param target_expr: 目标表达式\n:param cmp_type: 比较类型\n:param max_array: 元素列表\n"
                     ":param name: 约束名\n:param M: big-M, 不指定时由变量的界计算"
                   : "生成最小值约束\n如：y = min{1,x,z}\naddGenConstrMin(y, CmpType.EQUAL, [1, x, z])\n"
                     ":param target_expr: 目标表达式\n:param cmp_type: 比较类型\n:param min_array: 元素列表\n"
                     ":param name: 约束名\n:param M: big-M, 不指定时由变量的界计算");
    }
    def(ns, "getVarType", &var_type, A("var"));
    def(ns, "addCpGenConstrMin",
        [](nb::handle self, nb::handle t, nb::handle l, nb::handle n) { return cp_min_max(self, t, l, n, false); },
        A("target"), A("varList"), A("name"));
    plain(ns, "_check_is_same_scale_fator", [](nb::handle, nb::handle l, nb::handle msg) { return same_scale(l, msg); },
          A("varList"), A("msg"));
    plain(ns, "_for_scale_min_max",
          [](nb::handle, nb::handle target, nb::handle l) {
              TargetUnits u = scale_min_max(target, l);
              return nb::make_tuple(u.target, u.items);
          },
          A("target"), A("varList"));
    plain(ns, "_check_cpvar_scale_change", &no_scale, A("vars"), A("desc"));
    plain(ns, "_change_cpvaraffine_to_expression",
          [](nb::handle self, nb::handle var, nb::handle enable) { return to_expression(self, var, truthy(enable)); },
          A("var"), A("enable_scale"));
    def(ns, "addCpGenConstrMax",
        [](nb::handle self, nb::handle t, nb::handle l, nb::handle n) { return cp_min_max(self, t, l, n, true); },
        A("target"), A("varList"), A("name"), "最大值约束");
    def(ns, "addCpGenConstrDivision", &cp_division, A("target"), A("num"), A("denom"), A("name"),
        "Adds `target == num // denom` (integer division rounded towards 0).");
    def(ns, "addCpGenConstrModulo", &cp_modulo, A("target"), A("num"), A("denom"), A("name"),
        "Adds `target = expr % mod`.");
    def(ns, "addCpGenConstrMultiplication", &cp_multiplication, A("target"), A("expressions"), A("name"),
        "Adds `target == expressions[0] * .. * expressions[n]`.");
    def(ns, "addCpElement",
        [](nb::handle self, nb::handle index_in, nb::handle variables, nb::handle target_in, nb::handle name) {
            nb::object index = nb::borrow(index_in), target = nb::borrow(target_in);
            nb::object vars = args::list(variables, "addCpElement: variables");
            if (scaled_model(self)) {
                // The index counts positions: it takes no factor. The chosen operand equals the
                // target in the target's units (the min/max rule's conversion).
                EngineUnits iu = engine_units(index, "addCpElement: index");
                if (!iu.factor.is_integer() || iu.factor.num != 1)
                    raise(PyExc_AssertionError, "addCpElement中的index不允许缩放");
                index = iu.expr;
                TargetUnits u = in_target_units(engine_units(target, "addCpElement: target"),
                                                engine_units_of(vars, "addCpElement: variables"), "element");
                target = u.target;
                vars = u.items;
            }
            args::check(index, Kind::Expr, "addCpElement: index");
            vars = args::list(vars, Kind::Expr, "addCpElement: variables");
            args::check(target, Kind::Expr, "addCpElement: target");
            Py_ssize_t n = PySequence_Fast_GET_SIZE(vars.ptr());
            if (n == 0) raise(PyExc_ValueError, "addCpElement: variables must hold at least one expression");
            if (auto r = args::range(index); r && r->first == r->second && (r->first < 0 || r->first >= n))
                raise(PyExc_IndexError, "addCpElement: index " + std::to_string(r->first) +
                                            " is outside the list of " + std::to_string(n) + " variables");
            Owner own = owner_of(self);
            check_own(own, index, "the index");
            check_own(own, vars, "the variable");
            check_own(own, target, "the target");
            return native(self, ZARN_STR("add_element"), {index, vars, target}, name,
                          whole_operand(index.ptr()) && whole_operands(vars) && whole_operand(target.ptr()));
        },
        A("index"), A("variables"), A("target"), A("name"));
    def(ns, "addCpCircuit",
        [](nb::handle self, nb::handle arcs, nb::handle name) {
            return cp_arcs(self, ZARN_STR("add_circuit"), arcs, name, "addCpCircuit: arcs");
        },
        A("arcs"), A("name"));
    def(ns, "addCpMultiCircuit",
        [](nb::handle self, nb::handle arcs, nb::handle name) {
            return cp_arcs(self, ZARN_STR("add_multiple_circuit"), arcs, name, "addCpMultiCircuit: arcs");
        },
        A("arcs"), A("name"));
    def(ns, "addCpAllowedAssignments",
        [](nb::handle self, nb::handle v, nb::handle t, nb::handle n) { return cp_table(self, v, t, n, true); },
        A("variables"), A("tuples_list"), A("name"));
    def(ns, "addCpForbiddenAssignments",
        [](nb::handle self, nb::handle v, nb::handle t, nb::handle n) { return cp_table(self, v, t, n, false); },
        A("variables"), A("tuples_list"), A("name"));
    def(ns, "addCpInverse",
        [](nb::handle self, nb::handle a, nb::handle b, nb::handle name) {
            nb::object x = args::list(a, Kind::Expr, "addCpInverse: variables");
            nb::object y = args::list(b, Kind::Expr, "addCpInverse: inverse_variables");
            args::same_length("addCpInverse", {{"variables", x}, {"inverse_variables", y}});
            Owner own = owner_of(self);
            check_own(own, x, "the variable");
            check_own(own, y, "the variable");
            return native(self, ZARN_STR("add_inverse"), {x, y}, name, whole_operands(x) && whole_operands(y));
        },
        A("variables"), A("inverse_variables"), A("name"));
    def(ns, "addCpMapDomain", &cp_map_domain, A("var"), A("bool_var_array"), A("offset"), A("name"));
    def(ns, "addCpImplication", &add_implication, A("a"), A("b"), A("name"));
    struct Lits {
        const char *name, *engine, *arg;
    };
    for (Lits l : {Lits{"addCpBoolTrueOr", "add_bool_or", "addCpBoolTrueOr: literals"},
                   Lits{"addCpAtLeastOneIsTrue", "add_at_least_one", "addCpAtLeastOneIsTrue: literals"},
                   Lits{"addCpAtMostOneIsTrue", "add_at_most_one", "addCpAtMostOneIsTrue: literals"}}) {
        PyObject *m = zarn::intern(l.engine);
        const char *arg = l.arg;
        def(ns, l.name,
            [m, arg](nb::handle self, nb::handle lits, nb::handle name) {
                return cp_list(self, m, lits, name, Kind::Literal, arg, "the literal");
            },
            A("literals"), A("name"));
    }
    def(ns, "addCpExactlyNumIsTrue", &exactly_num, A("literals"), A("num") = 1, A("name") = "");
    def(ns, "addCpBoolTrueAnd",
        [](nb::handle self, nb::handle lits, nb::handle name) {
            return cp_list(self, ZARN_STR("add_bool_and"), lits, name, Kind::Literal, "addCpBoolTrueAnd: literals", "the literal");
        },
        A("literals"), A("name"));
    def(ns, "addCpGenConstrAllDifferent", &cp_all_different, A("expressions"), A("name"));
    def(ns, "addCpGenConstrCumulative", &cp_cumulative, A("intervals"), A("demands"), A("capacity"), A("name"));
    def(ns, "addCpGenConstrAutomaton", &cp_automaton, A("transition_expressions"), A("starting_state"),
        A("final_states"), A("transition_triples"), A("name"));
    def(ns, "addCpGenConstrFlowBalance", &cp_flow_balance, A("times"), A("level_changes"), A("min_level"),
        A("max_level"), A("activity_vars"), A("name"));
    def(ns, "addCpBoolTrueXor",
        [](nb::handle self, nb::handle lits, nb::handle name) {
            return cp_list(self, ZARN_STR("add_bool_xor"), lits, name, Kind::Literal, "addCpBoolTrueXor: literals", "the literal");
        },
        A("literals"), A("name"));
    def(ns, "addCpConstr", &add_cp_constr, A("lin_expr"), A("name"));
    def(ns, "addCpExactlyOneIsTrue",
        [](nb::handle self, nb::handle lits, nb::handle name) {
            // The class's own addCpExactlyNumIsTrue runs directly, with its num of 1 written out;
            // any other one is called with num left to its default, as the call names it.
            static DirectMethod direct(ZARN_STR("addCpExactlyNumIsTrue"), 3, nullptr);
            if (PyObject *own = direct.of(self.ptr())) {
                nb::object hold = nb::borrow(own), target = nb::borrow(self), one = nb::int_(1);
                const nb::handle given[3] = {lits, one, name};
                return fast_method_run(own, target, given, 3);
            }
            return call_on(self, ZARN_STR("addCpExactlyNumIsTrue"), {lits, name}, ZARN_KW("name"));
        },
        A("literals"), A("name"));
    def(ns, "addCpNoOverlap",
        [](nb::handle self, nb::handle ivs, nb::handle name) {
            return cp_list(self, ZARN_STR("add_no_overlap"), ivs, name, Kind::Interval, "addCpNoOverlap: interval_vars",
                           "the interval");
        },
        A("interval_vars"), A("name"));
    def(ns, "addCpNoOverlap2D", &cp_no_overlap_2d, A("x_interval_vars"), A("y_interval_vars"), A("name"));
    def(ns, "addVarFromDomain", &add_var_from_domain, A("domain"), A("name") = "");
    ns["addVarsFromDomain"] = g_override(fast_method(
        "addVarsFromDomain", {fast_star("indices"), fast_param("domain"), fast_param("name", "")},
        [](nb::handle self, const nb::handle *a) { return add_vars_from_domain(self, a[0], a[1], a[2]); }, kModule,
        "CpModelSolver.addVarsFromDomain"));
    def(ns, "addCpExprInDomain", &expr_in_domain, A("expr"), A("domain"), A("name"));
    def(ns, "addCpBoolAssumptions", &add_assumptions, A("boolvars"));
    def(ns, "debugHint", &debug_hint, A("enable") = true);
    def(ns, "showCpAssumptionResult", &show_assumption_result);
    def(ns, "setCpSolutionCallback", &set_callback, A("callback"));

    nb::list slots;
    for (const char *n : kFieldNames) slots.append(nb::str(n));
    ns["__slots__"] = nb::tuple(slots);
    nb::handle base = py_attr("zarn.interface_", "ICpModel");
    nb::object meta = builtin("type")(base);
    nb::object cls = make_class("CpModelSolver", nb::make_tuple(base), ns, nb::str(kModule), meta);
    auto *t = (PyTypeObject *)cls.ptr();
    for (int f = 0; f < F_COUNT; ++f) {
        PyObject *d = PyDict_GetItemString(t->tp_dict, kFieldNames[f]);  // borrowed
        if (!d || !PyObject_TypeCheck(d, &PyMemberDescr_Type)) raise(PyExc_TypeError, std::string("CpModelSolver: no slot ") + kFieldNames[f]);
        g_fields.offset[f] = ((PyMemberDescrObject *)d)->d_member->offset;
    }
    g_fields.cls = t;
    return cls;
}

}  // namespace

bool backend_solving(nb::handle backend) { return solving(backend); }

namespace {

// The annotations of the operations, evaluated in the module's namespace `g`.
void annotate_solver(nb::handle cls, nb::handle g) {
    nb::object body = cls.attr("__dict__");
    using Notes = std::initializer_list<std::pair<const char *, const char *>>;
    auto note = [&](const char *op, Notes params, const char *returns = nullptr) {
        annotate(body[op], g, params, returns);
    };
    const char *cp = "ICpConstraint";
    note("__init__", {{"enable_scale", "bool"}, {"global_scale_factor", "Optional[float]"}});
    note("setHint", {{"start", "List[Tuple[IVar, Real]]"}});
    note("setTimeLimit", {{"time_limit_seconds", "int"}});
    for (const char *op : {"wall_time", "iterations", "nodes", "ObjVal"}) note(op, {}, "Real");
    Notes var = {{"lb", "int"}, {"ub", "int"}, {"vtype", "Vtype"}, {"name", "str"}, {"scale_factor", "Optional[float]"}};
    note("addVar", var, "IVar");
    note("addVars", var);
    note("getVars", {}, "List[IVar]");
    note("getConstrs", {}, "List");
    note("addConstr", {{"name", "str"}});
    note("addConstrs", {{"name", "str"}});
    note("setObjectiveN", {{"index", "int"}, {"priority", "int"}, {"weight", "float"}, {"name", "str"}});
    note("addGenConstrAnd", {{"varList", "List[IVar]"}, {"name", "str"}});
    for (const char *op : {"addGenConstrOr", "addGenConstrXOr"})
        note(op, {{"resvar", "IVar"}, {"varList", "List[IVar]"}, {"name", "str"}});
    note("addGenConstrPWL", {{"var_x", "IVar"}, {"var_y", "IVar"}, {"x_range", "List[float]"}, {"y_range", "List"},
                             {"name", "str"}});
    note("addGenConstrIndicator", {{"binvar", "IVar"}, {"binval", "bool"}, {"lhs", "IVar"}, {"sense", "CmpType"},
                                   {"rhs", "int"}, {"name", "str"}});
    note("addIndicator", {{"binvar", "IVar"}, {"binval", "bool"}, {"name", "str"}});
    note("addGenConstrAbs", {{"var_abs", "Any"}, {"name", "str"}});
    note("addGenConstrMultiply", {{"z", "IVar"}, {"l", "Tuple[IVar, IVar]"}, {"name", "str"}});
    note("addRange", {{"min_value", "Union[float, int]"}, {"max_value", "Union[float, int]"}, {"name", "str"}});
    note("addConstrOr", {{"constrs", "List"}, {"ok_num", "int"}, {"cmp_type", "CmpType"}});
    note("numVars", {{"vtype", "Optional[Vtype]"}}, "int");
    note("numConstraints", {}, "int");
    note("write", {{"filename", "str"}});
    note("read", {{"path", "str"}});
    note("optimize", {{"obj_type", "ObjType"}}, "OptimizationStatus");
    note("_set_objective", {{"obj_type", "ObjType"}});
    note("_map_status", {}, "OptimizationStatus");
    note("addNoOverlap", {{"name", "str"}});
    note("newIntervalVar", {{"name", "str"}}, "Any");
    note("setNumThreads", {{"num_theads", "int"}});
    note("addSOS", {{"type", "SOSType"}, {"vars", "Sequence[IVar]"}});
    note("getVarType", {{"var", "IVar"}}, "Vtype");
    for (const char *op : {"addCpGenConstrMin", "addCpGenConstrMax"})
        note(op, {{"target", "IVar"}, {"varList", "List[Union[IVar, int, float]]"}, {"name", "str"}}, cp);
    note("_check_is_same_scale_fator", {{"msg", "str"}});
    note("_for_scale_min_max", {{"target", "IVar"}, {"varList", "List[Union[IVar, int, float]]"}}, "None");
    note("_check_cpvar_scale_change", {{"vars", "List"}, {"desc", "str"}}, "None");
    note("_change_cpvaraffine_to_expression", {{"enable_scale", "bool"}});
    note("addCpGenConstrMultiplication", {{"name", "str"}}, cp);
    note("addCpCircuit", {{"name", "str"}}, cp);
    for (const char *op : {"addCpGenConstrDivision", "addCpGenConstrModulo", "addCpElement", "addCpMultiCircuit",
                           "addCpAllowedAssignments", "addCpForbiddenAssignments", "addCpInverse", "addCpImplication",
                           "addCpBoolTrueOr", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue", "addCpBoolTrueAnd",
                           "addCpBoolTrueXor", "addCpExactlyOneIsTrue", "addCpGenConstrAllDifferent",
                           "addCpGenConstrCumulative", "addCpNoOverlap", "addCpNoOverlap2D"})
        note(op, {}, cp);
    note("addCpExactlyNumIsTrue", {{"num", "int"}});
    note("addCpGenConstrAutomaton", {{"transition_expressions", "Sequence"}, {"final_states", "Sequence"},
                                     {"transition_triples", "Sequence[Tuple]"}}, cp);
    note("addCpGenConstrFlowBalance", {{"min_level", "int"}, {"max_level", "int"}}, cp);
    note("addCpConstr", {{"name", "str"}}, cp);
    note("addVarFromDomain", {{"domain", "CpDomain"}}, "IVar");
    note("addVarsFromDomain", {{"domain", "CpDomain"}, {"name", "str"}}, "ITupledict");
    note("addCpExprInDomain", {{"domain", "CpDomain"}}, cp);
    note("addCpBoolAssumptions", {{"boolvars", "Iterable[IVar]"}});
    note("debugHint", {{"enable", "bool"}});
    // The contract's general maximum and minimum, which the backend states in a form of its own.
    nb::object contract = py_attr("zarn.interface_", "IModel").attr("__dict__");
    for (const char *op : {"addGenConstrMax", "addGenConstrMin"})
        if (PyDict_Contains(((PyTypeObject *)cls.ptr())->tp_dict, nb::str(op).ptr()) == 1)
            annotate_like(body[op], contract[op]);
}

}  // namespace

ZARN_MODULE(cpsolver) {
    g["__doc__"] = nb::str("\n约束规划\n");
    for (const char *n : {"Any", "Iterable", "Optional", "Sequence", "Union", "List", "Tuple"})
        g[n] = py_attr("typing", n);
    g_override = py_attr("typing_extensions", "override");
    g["override"] = g_override;
    // The 0-1 checks of every operation read a CpVar's bounds through one engine call.
    set_known_bool_var((PyTypeObject *)cpvar_class().ptr(), &exact_binary);
    g["cp_model"] = nb::handle(engine().cp_model);
    g["Domain"] = nb::handle(engine().Domain);
    g["or_version"] = py_attr("ortools", "__version__");
    g["ITupledict"] = py_attr("zarn.tupledict", "ITupledict");
    g["tupledict"] = py_attr("zarn.tupledict", "tupledict");
    for (const char *n : {"SOSType", "CpDomain", "Vtype", "ObjType", "OptimizationStatus", "CmpType"})
        g[n] = constants_attr(n);
    for (const char *n : {"IVar", "ICpModel", "ICpConstraint"}) g[n] = py_attr("zarn.interface_", n);
    for (const char *n : {"name_str", "name_str_filter_empty"}) g[n] = py_attr("zarn.func", n);
    for (const char *n : {"get_combinations", "is_list_or_tuple", "is_generator", "is_bool_var", "INFINITY"})
        g[n] = py_attr("zarn.utilx", n);
    g["CpVar"] = cpvar_class();
    g["CpVarAffine"] = cpvar_affine_class();
    g["Real"] = checked(PyObject_GetItem(py_attr("typing", "Union").ptr(),
                                         nb::make_tuple(builtin("float"), builtin("int")).ptr()));
    g["CpModelSolver"] = make_solver_class();
    annotate_solver(g["CpModelSolver"], g);
}

}  // namespace zarn::cpsat
