/*
 * Shared machinery under the facades and backends: vectorcall wrappers, argument checks, import
 * and file helpers, and the builders of facade methods. FacadeMethods makes closures that read the
 * backend from a field of self and pass the arguments on, through DirectMethod for the plain
 * forwards and call_on for the rest. Objective calls first run the IModel body on the facade, then
 * the backend, and ObjectiveRecord puts the record back if the backend refuses. Code that can run
 * while a Python error is pending sets it aside and restores it afterwards.
 */
#include "common/kit.hpp"

#include "core/core.hpp"

#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zarn {

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

PyObject *kw_tuple(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t, i++, intern(n));
    return t;
}

// Stores borrowed pointers, so target and arguments must stay alive until the call made with buf
// is over. With kMax = 24 the array has 26 slots: one scratch, one target and 24 arguments.
ArgVec::ArgVec(nb::handle target, std::initializer_list<nb::handle> args) {
    if (args.size() > kMax) raise(PyExc_SystemError, "zarn: too many arguments for one call");
    buf[0] = nullptr;
    buf[1] = target.ptr();
    for (nb::handle a : args) buf[2 + n++] = a.ptr();
}

namespace {
// Vectorcall wants the count of positional arguments, while nargs includes those passed by
// keyword. With 5 arguments and 3 keyword names this gives 2. kwnames must not be longer than
// nargs, or the unsigned subtraction wraps.
size_t positional(size_t nargs, PyObject *kwnames) {
    return nargs - (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
}
}  // namespace

// Looks only in the class's own dict, so name has to be a slot that cls itself declares, not one
// of a base. The T_OBJECT_EX test keeps out numeric members, whose bytes slot_get would read as an
// object pointer.
Py_ssize_t slot_offset(nb::handle cls, const char *name) {
    PyObject *d = PyDict_GetItemString(((PyTypeObject *)cls.ptr())->tp_dict, name);  // borrowed
    if (!d || !PyObject_TypeCheck(d, &PyMemberDescr_Type) ||
        ((PyMemberDescrObject *)d)->d_member->type != T_OBJECT_EX)
        raise(PyExc_TypeError, "zarn: " + str(nb::handle(cls).attr("__name__")) + "." + name + " is not an object slot");
    return ((PyMemberDescrObject *)d)->d_member->offset;
}

nb::object call_on_vec(PyObject *name, PyObject **buf, size_t nargs, PyObject *kwnames) {
    // The target counts as the first positional argument: 5 arguments with 3 keyword names give
    // npos = 3. The offset flag lets the callee overwrite buf[0] for the length of the call, hence
    // the pointer to buf + 1.
    size_t npos = 1 + positional(nargs, kwnames);
    return checked(PyObject_VectorcallMethod(name, buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call_on(nb::handle target, PyObject *name, std::initializer_list<nb::handle> args,
                   PyObject *kwnames) {
    ArgVec v(target, args);
    return call_on_vec(name, v.buf, v.n, kwnames);
}

nb::object call_on_n(nb::handle target, PyObject *name, const nb::handle *args, size_t n, PyObject *kwnames) {
    if (n > ArgVec::kMax) raise(PyExc_SystemError, "zarn: too many arguments for one call");
    PyObject *buf[ArgVec::kMax + 2];
    buf[0] = nullptr;
    buf[1] = target.ptr();
    for (size_t i = 0; i < n; ++i) buf[2 + i] = args[i].ptr();
    return call_on_vec(name, buf, n, kwnames);
}

nb::object call_on_star(nb::handle target, PyObject *name, nb::handle star, std::initializer_list<nb::handle> values,
                        PyObject *kwnames) {
    if (!PyTuple_Check(star.ptr())) raise(PyExc_TypeError, "zarn: positional arguments must come as a tuple");
    size_t n = (size_t)PyTuple_GET_SIZE(star.ptr());
    // The tuple may be longer than kMax, hence a heap buffer. With 3 items in star and 2 values it
    // has 7 entries: star fills 2 to 4 and k starts at 5.
    std::vector<PyObject *> buf(n + values.size() + 2);
    buf[0] = nullptr;
    buf[1] = target.ptr();
    for (size_t i = 0; i < n; ++i) buf[i + 2] = PyTuple_GET_ITEM(star.ptr(), (Py_ssize_t)i);
    size_t k = n + 2;
    for (nb::handle v : values) buf[k++] = v.ptr();
    return call_on_vec(name, buf.data(), n + values.size(), kwnames);
}

nb::object call_fn(nb::handle fn, nb::handle first, std::initializer_list<nb::handle> args,
                   PyObject *kwnames) {
    ArgVec v(first, args);
    size_t npos = 1 + positional(v.n, kwnames);
    return checked(PyObject_Vectorcall(fn.ptr(), v.buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    if (args.size() > ArgVec::kMax) raise(PyExc_SystemError, "zarn: too many arguments for one call");
    PyObject *buf[ArgVec::kMax + 1];
    buf[0] = nullptr;
    size_t n = 0;
    for (nb::handle a : args) buf[1 + n++] = a.ptr();
    size_t npos = positional(n, kwnames);
    return checked(PyObject_Vectorcall(fn.ptr(), buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

double as_double(nb::handle o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object it = checked(PyObject_GetIter(item.ptr()));
    nb::object vals[2];
    int got = 0;
    while (true) {
        nb::object v = nb::steal(PyIter_Next(it.ptr()));
        if (!v.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // A third item ends the loop at once, so an endless iterator is refused instead of being
        // drained.
        if (got == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        vals[got++] = v;
    }
    if (got < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return {vals[0], vals[1]};
}

nb::object python_number(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || !PyNumber_Check(v)) return nb::borrow(value);
    PyObject *r = PyIndex_Check(v) ? PyNumber_Index(v) : PyNumber_Float(v);
    if (!r) {
        PyErr_Clear();  // no int or float of its own: the engine's error, as for any other object
        return nb::borrow(value);
    }
    return nb::steal(r);
}

// The upper bound is applied first and the lower last, so lb wins if the two cross. For bounds 0
// and 5, a hint of 7 becomes 5 and one of -2 becomes 0.
double clamp_hint(nb::handle value, double lb, double ub, const std::string &what) {
    double v = require_finite(value, what);
    if (v > ub) v = ub;
    if (v < lb) v = lb;
    return v;
}

double require_non_negative(nb::handle value, const std::string &what) {
    if (!PyNumber_Check(value.ptr())) raise(PyExc_TypeError, what + " must be a number, got " + zarn::repr(value));
    double d = as_double(value);
    // NaN needs its own test because d < 0 is false for it. Infinity passes.
    if (std::isnan(d) || d < 0)
        raise(PyExc_ValueError, what + " must be a non-negative number, got " + zarn::repr(value));
    return d;
}

namespace {
std::vector<FlatSum> &flat_sums() {
    // A static inside the function exists from the first call on, so registration does not depend
    // on the order in which globals are initialised.
    static std::vector<FlatSum> fns;
    return fns;
}
std::vector<FlatProd> &flat_prods() {
    static std::vector<FlatProd> fns;
    return fns;
}
template <typename Fn>
void register_once(std::vector<Fn> &fns, Fn fn) {
    if (std::find(fns.begin(), fns.end(), fn) == fns.end()) fns.push_back(fn);
}
}  // namespace

void register_flat_sum(FlatSum fn) { register_once(flat_sums(), fn); }
void register_flat_prod(FlatProd fn) { register_once(flat_prods(), fn); }

nb::object engine_flat_sum(nb::handle items) {
    // Builders are asked in order of registration and the first valid result wins. The invalid
    // object at the end tells the caller that no builder took the items.
    for (FlatSum f : flat_sums())
        if (nb::object r = f(items); r.is_valid()) return r;
    return nb::object();
}

nb::object engine_flat_prod(nb::handle values, nb::handle coeffs) {
    for (FlatProd f : flat_prods())
        if (nb::object r = f(values, coeffs); r.is_valid()) return r;
    return nb::object();
}

#if PY_VERSION_HEX >= 0x030A0000
// PyGC_Disable returns the earlier state, 1 for enabled. A pause nested in another gets 0 and
// leaves collection off when it ends; the outer one turns it on again.
GcPause::GcPause() : was_enabled_(PyGC_Disable() == 1) {}
GcPause::~GcPause() {
    if (was_enabled_) PyGC_Enable();
}
#else
namespace {
// gc.<op>() without disturbing an error being passed on; its answer as a truth value.
bool gc_call(const char *op) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool result = false;
    if (PyObject *gc = PyImport_ImportModule("gc")) {
        if (PyObject *r = PyObject_CallMethod(gc, op, nullptr)) {
            result = PyObject_IsTrue(r) == 1;
            Py_DECREF(r);
        }
        Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return result;
}
}  // namespace
// If the state cannot be read, gc_call answers false, and collection is neither disabled here nor
// enabled later.
GcPause::GcPause() : was_enabled_(gc_call("isenabled")) {
    if (was_enabled_) gc_call("disable");
}
GcPause::~GcPause() {
    if (was_enabled_) gc_call("enable");
}
#endif

namespace {
// repr of a modelling object for an error message; an object whose repr fails is named by its kind.
std::string describe_object(nb::handle obj, const char *kind) {
    try {
        return zarn::repr(obj);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller instead of becoming a placeholder.
        if (!e.matches(PyExc_Exception)) throw;
        return "<unprintable " + std::string(kind) + ">";
    }
}
}  // namespace

void raise_foreign_object(nb::handle obj, const char *kind, const std::string &what) {
    raise_foreign_shown(describe_object(obj, kind), kind, what);
}

void raise_foreign_shown(const std::string &shown, const char *kind, const std::string &what) {
    std::string text = what.empty() ? std::string() : what + ": ";
    text += std::string(kind) + " " + shown + " is not a" +
            (std::strchr("aeiou", kind[0]) ? "n " : " ") + kind +
            " of this model: it belongs to another model, or to this model before clear(), close() or read()";
    raise(PyExc_ValueError, text);
}

void raise_foreign(nb::handle var, const std::string &what) { raise_foreign_object(var, "variable", what); }

// Raises at the first class in the type's mro whose top-level package is a listed engine other
// than own; a module docplex.mp counts as docplex. Objects without such a class, plain numbers
// included, pass, so passing here does not show that the object belongs to the model.
void refuse_other_engine(nb::handle obj, const char *own, const std::string &what) {
    // The classes of the object's type and its bases (the package's own classes derive from the
    // engines' ones), by the package that defines each.
    PyObject *mro = Py_TYPE(obj.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return;
    static const char *const engines[] = {"gurobipy", "pyscipopt", "docplex", "cplex", "ortools"};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *mod = PyObject_GetAttrString(PyTuple_GET_ITEM(mro, i), "__module__");
        if (!mod || !PyUnicode_Check(mod)) {
            Py_XDECREF(mod);
            PyErr_Clear();
            continue;
        }
        std::string module = str(nb::steal(mod));
        std::string package = module.substr(0, module.find('.'));
        for (const char *e : engines)
            if (package == e && package != own)
                raise(PyExc_TypeError, (what.empty() ? std::string() : what + ": ") + describe_object(obj, "object") +
                                           " is an object of " + package + ", not of this model's engine (" + own +
                                           ")");
    }
}

PyObject *solving_mark() {
    static PyObject *mark = intern("<the engine is solving this model>");
    return mark;
}

// self and engine are borrowed. Writing the mark drops the field's own reference to the engine, so
// the caller must hold another for as long as this object lives.
SolvingField::SolvingField(nb::handle self, PyObject *field, nb::handle engine)
    : self_(self), engine_(engine), field_(field) {
    setattr_fast(self_, field_, solving_mark());
}

SolvingField::~SolvingField() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // an exception on its way out stays as it is
    // A destructor must not throw, so a failed write is only reported as unraisable.
    if (PyObject_SetAttr(self_.ptr(), field_, engine_.ptr()) < 0) PyErr_WriteUnraisable(self_.ptr());
    PyErr_Restore(type, value, tb);
}

void raise_solving(const char *what) {
    raise(PyExc_RuntimeError,
          std::string("the model is being solved: ") + what + " is not possible until the solve returns");
}

void raise_field_type(nb::handle self, PyObject *field, const char *expected) {
    nb::object value = nb::steal(PyObject_GetAttr(self.ptr(), field));
    if (!value.is_valid()) PyErr_Clear();
    std::string held = value.is_valid() ? str(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__"))
                                        : std::string("nothing");
    raise(PyExc_TypeError, str(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__")) + "." +
                               str(nb::handle(field)) + " holds " + held + ", not " + expected +
                               ": the private field was overwritten");
}

nb::object typed_field(nb::handle self, PyObject *field, PyTypeObject *type) {
    PyObject *v = PyObject_GetAttr(self.ptr(), field);
    if (!v) {
        // Only a missing attribute becomes the TypeError about the field; any other error from the
        // lookup goes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        raise_field_type(self, field, type->tp_name);
    }
    nb::object value = nb::steal(v);
    if (!PyObject_TypeCheck(v, type)) raise_field_type(self, field, type->tp_name);
    return value;
}

// The returned pointer belongs to the capsule. Without keep, the local reference is gone on
// return, and the pointer is good only while something else, normally the field, still holds that
// capsule.
void *capsule_field(nb::handle self, PyObject *field, const char *capsule_name, nb::object *keep) {
    PyObject *v = PyObject_GetAttr(self.ptr(), field);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object value = nb::steal(v);
    // A missing field arrives here as null and gets the same TypeError as a value of another type
    // or a capsule of another name.
    if (!v || !PyCapsule_IsValid(v, capsule_name)) raise_field_type(self, field, "its own state");
    void *p = PyCapsule_GetPointer(v, capsule_name);
    if (keep) *keep = std::move(value);
    return p;
}

void check_name(nb::handle name, const char *what, bool text_only) {
    if (!PyUnicode_Check(name.ptr())) {
        if (text_only) raise(PyExc_TypeError, std::string(what) + " must be a str, got " + zarn::repr(name));
        return;
    }
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw nb::python_error();
    // Searches by the length from Python, since strlen would stop at the very byte looked for: a,
    // NUL, b has size 3 and its NUL at index 1. A str with lone surrogates has no UTF-8 form and
    // has raised above.
    if (std::memchr(text, '\0', (size_t)size))
        raise(PyExc_ValueError, std::string(what) + " " + zarn::repr(name) +
                                    " contains a NUL character, which engines cannot store");
}

void refuse_text_expression(nb::handle expr, const std::string &what) {
    PyObject *o = expr.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
        raise(PyExc_TypeError, what + " must be a number, a variable or an expression of this model, got " +
                                   zarn::repr(expr));
}

void require_finite(double value, const std::string &what) {
    if (!std::isfinite(value))
        raise(PyExc_ValueError, what + " is " + zarn::repr(nb::float_(value)) + ", not a finite number");
}

double require_finite(nb::handle value, const std::string &what) {
    double d = as_double(value);
    require_finite(d, what);
    return d;
}

void require_not_nan(double value, const std::string &what) {
    if (std::isnan(value)) raise(PyExc_ValueError, what + " is nan, not a number");
}

// With an engine_inf of 1e20, 5e12 becomes 1e20, -1e12 becomes -1e20 and 999 stays 999. NaN fails
// both comparisons and comes back as NaN.
double engine_bound(double value, double engine_inf) {
    if (value >= (double)INFINITY_BOUND) return engine_inf;
    if (value <= -(double)INFINITY_BOUND) return -engine_inf;
    return value;
}

nb::object import_class(const char *module, const char *cls) {
    nb::object mod = checked(PyImport_ImportModule(module));
    PyObject *found = PyObject_GetAttrString(mod.ptr(), cls);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        std::string msg = std::string("cannot import name '") + cls + "' from '" + module + "'";
        nb::object err = checked(PyObject_CallFunction(PyExc_ImportError, "s", msg.c_str()));
        nb::setattr(err, "name", nb::str(module));
        PyErr_SetObject(PyExc_ImportError, err.ptr());
        throw nb::python_error();
    }
    return nb::steal(found);
}

// With docplex in engine_modules, a missing docplex.mp gives library, a missing numpy.linalg gives
// numpy, and a missing zarn.x gives the full zarn.x. An error whose name is absent, None or empty
// gives library.
std::string missing_library(nb::handle import_error, const std::string &library,
                            const std::vector<std::string> &engine_modules) {
    if (!PyErr_GivenExceptionMatches(import_error.ptr(), PyExc_ModuleNotFoundError)) return library;
    PyObject *name = PyObject_GetAttrString(import_error.ptr(), "name");
    if (!name) {
        PyErr_Clear();
        return library;
    }
    nb::object holder = nb::steal(name);
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) return library;
    std::string full = str(holder);
    std::string top = full.substr(0, full.find('.'));
    for (const std::string &m : engine_modules)
        if (m == top) return library;
    return top == "zarn" ? full : top;
}

[[noreturn]] void raise_chained(PyObject *type, nb::tuple args, nb::handle caught, bool as_cause) {
    nb::object exc = checked(PyObject_Call(type, args.ptr(), nullptr));
    // Both setters steal a reference, so a new one is made from the borrowed handle and released
    // into them.
    if (as_cause)
        PyException_SetCause(exc.ptr(), nb::borrow(caught).release().ptr());
    else
        PyException_SetContext(exc.ptr(), nb::borrow(caught).release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

void write_text_file(nb::handle path, nb::handle text) {
    nb::object f = builtin("open")(path, "w", "encoding"_a = "utf-8");
    try {
        f.attr("write")(text);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    // Stands outside the try, so an error from the final flush reaches the caller and the handler
    // does not close the file a second time.
    f.attr("close")();
}

nb::object read_file_bytes(nb::handle path) {
    nb::object f = builtin("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

void require_obj_type(nb::handle obj_type) {
    // Compares by identity: a value that is merely equal to a member is refused.
    if (obj_type.ptr() == objtype::MINIMIZE().ptr() || obj_type.ptr() == objtype::MAXIMIZE().ptr()) return;
    raise(PyExc_ValueError,
          "obj_type 必须是 ObjType.MINIMIZE 或 ObjType.MAXIMIZE，而不是 " + zarn::repr(obj_type));
}

// Takes the function from the IModel class and passes self by hand. Looking the name up on self
// would find the facade's own method, which calls back here, and recurse without end.
nb::object contract_body(PyObject *name, nb::handle self, std::initializer_list<nb::handle> args) {
    nb::object fn = checked(PyObject_GetAttr(py_attr("zarn.interface_", "IModel").ptr(), name));
    return call_fn(fn, self, args);
}

namespace {

// The facade's objective record as it was before a call, put back when the backend refuses the
// objective: a refused objective leaves the record as it was.
struct ObjectiveRecord {
    nb::handle self;
    nb::object flag, entries, saved;
    explicit ObjectiveRecord(nb::handle s)
        : self(s),
          flag(getattr_fast(s, ZARN_STR("_flag_objective_n"))),
          entries(getattr_fast(s, ZARN_STR("_multi_object_expr"))),
          saved(checked(PyList_CheckExact(entries.ptr()) ? PyList_GetSlice(entries.ptr(), 0, PY_SSIZE_T_MAX)
                                                          : PySequence_List(entries.ptr()))) {}
    void restore() {
        // Keeps the pending error of the refusal.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Slice assignment refills the same list object, so anyone else holding that list sees the
        // old entries again. If this fails, its error is dropped in favour of the refusal being
        // reported.
        bool ok = PyObject_SetAttr(self.ptr(), ZARN_STR("_flag_objective_n"), flag.ptr()) == 0 &&
                  PySequence_SetSlice(entries.ptr(), 0, PY_SSIZE_T_MAX, saved.ptr()) == 0;
        if (!ok) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

// Runs the contract's bookkeeping `body`, then `forward` to the backend; a failure of either
// leaves the record as it was.
template <typename Body, typename Forward>
void record_objective(nb::handle self, Body &&body, Forward &&forward) {
    // The snapshot has to come before body, which writes the record that a refusal by forward must
    // undo.
    ObjectiveRecord before(self);
    body();
    try {
        forward();
    } catch (...) {
        before.restore();
        throw;
    }
}

}  // namespace

// The backend field is read inside the forward step, so a failure to read it restores the record
// too.
void facade_set_objective(nb::handle self, PyObject *backend_field, nb::handle expr) {
    record_objective(
        self, [&] { contract_body(ZARN_STR("setObjective"), self, {expr}); },
        [&] { call_on(getattr_fast(self, backend_field), ZARN_STR("setObjective"), {expr}); });
}

void facade_set_objective_n(nb::handle self, PyObject *backend_field, nb::handle expr, nb::handle index,
                            nb::handle priority, nb::handle weight, nb::handle name) {
    record_objective(
        self, [&] { contract_body(ZARN_STR("setObjectiveN"), self, {expr, index, priority, weight, name}); },
        [&] {
            call_on(getattr_fast(self, backend_field), ZARN_STR("setObjectiveN"), {expr, index, priority, weight, name},
                    ZARN_KW("priority", "weight", "name"));
        });
}

// The facade's own record is emptied first and the backend last. clearKpis is called through self,
// so a subclass's override takes effect, while clear is taken from IModel.
void facade_clear(nb::handle self, PyObject *backend_field) {
    contract_body(ZARN_STR("clear"), self, {});
    call_on(self, ZARN_STR("clearKpis"), {});
    call_on(getattr_fast(self, backend_field), ZARN_STR("clear"), {});
}

namespace {
// Whether attribute lookup on instances of `t` finds what the instance's dictionary holds before
// anything else when the class has no attribute of that name: the generic lookup, or a class of
// Python code whose __getattr__ runs only for what the generic lookup (object's __getattribute__)
// does not find.
bool dict_first(PyTypeObject *t) {
    if (t->tp_getattro == PyObject_GenericGetAttr) return true;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    // A class that only adds __getattr__ still finds object's own __getattribute__ and is
    // accepted; one that overrides __getattribute__ finds another object and is refused.
    static PyObject *generic = _PyType_Lookup(&PyBaseObject_Type, intern("__getattribute__"));
    return generic && _PyType_Lookup(t, intern("__getattribute__")) == generic;
}
}  // namespace

// Runs on a cache miss: remembers the class if its instance dict may be read directly, then
// answers this call by the full lookup in either case. A class that does not qualify leaves the
// earlier entry in place.
PyObject *InstanceField::learn(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    // _PyType_Lookup has to come before the test of the version flag, since it can assign the
    // version. A class attribute of this name rules the class out, because a data descriptor such
    // as a property wins over the instance dict.
    if (dict_first(t) && t->tp_dictoffset != 0 && !_PyType_Lookup(t, name_) &&
        (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        type_ = t;
        tag_ = t->tp_version_tag;
    }
    return PyObject_GetAttr(o, name_);
}

void ClassAttribute::learn(PyTypeObject *t) {
    // Cleared first, so a class that cannot be kept leaves type_ null, matches nothing in refresh
    // and is looked at again on the next call.
    type_ = nullptr;
    found_ = nullptr;
    if (t->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject *found = _PyType_Lookup(t, name_);  // borrowed; assigns the class a version where it can
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
    type_ = t;
    tag_ = t->tp_version_tag;
    // Null is stored too: the class is known to lack the attribute until its version changes.
    found_ = found;
}

// params lists the parameters in the order the backend takes them, and kwnames must name the last
// of them in that same order, since names are paired with arguments by position alone. With result
// false the backend's answer is dropped and None returned.
nb::object FacadeMethods::forward(const char *op, PyObject *kwnames, bool result,
                                  std::initializer_list<FastParam> params) const {
    PyObject *op_name = intern(op);
    size_t n = params.size();
    // Each forward keeps its own record of the facade class it last read the backend of, and of the
    // backend class it last called (the method lives as long as the class).
    auto *field = new InstanceField(backend_field);
    auto *target = new DirectMethod(op_name, n, kwnames);
    return fast(op, params, [field, target, result](nb::handle self, const nb::handle *a) -> nb::object {
        nb::object r = target->call((*field)(self), a);
        return result ? r : nb::none();
    });
}

nb::object DirectMethod::call(nb::handle o, const nb::handle *args) {
    nb::object target = nb::borrow(o);  // held while its method runs
    // Null from of means that the object holds an attribute of that name itself or that its class
    // has no fitting fast method; the ordinary call below then finds whatever Python would.
    if (PyObject *m = of(o.ptr())) {
        nb::object hold = nb::borrow(m);  // the class's own method, run as the call would run it
        return fast_method_run(m, target, args, n_);
    }
    return call_on_n(target, name_, args, n_, kwnames_);
}

// The closures copy field and guard instead of keeping this, so the FacadeMethods object may be
// gone when the methods run. Of the operations here, only the two objective ones call guard; the
// forwards go straight to the backend.
void FacadeMethods::put_shared_operations(nb::dict &ns) const {
    auto P = [](auto... a) { return fast_param(a...); };
    nb::handle override_ = py_attr("typing_extensions", "override");
    nb::object none = nb::none();
    auto def = [&](const char *n, nb::object fn) { ns[n] = override_(fn); };
    PyObject *field = backend_field;
    auto *g = guard;
    def("setObjective", fast("setObjective", {P("expr")}, [field, g](nb::handle self, const nb::handle *a) {
            if (g) g(self, "setObjective");
            facade_set_objective(self, field, a[0]);
            return nb::none();
        }));
    def("setObjectiveN", fast("setObjectiveN", {P("expr"), P("index"), P("priority", 0), P("weight", 1), P("name", "")},
                              [field, g](nb::handle self, const nb::handle *a) {
                                  if (g) g(self, "setObjectiveN");
                                  facade_set_objective_n(self, field, a[0], a[1], a[2], a[3], a[4]);
                                  return nb::none();
                              }));
    for (const char *op : {"addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"})
        def(op, forward(op, ZARN_KW("name"), false, {P("resvar"), P("varList"), P("name", "")}));
    // Seven parameters and three keyword names: the backend gets four arguments by position, then
    // cmp_type, M and name by keyword.
    def("addGenConstrPWL", forward("addGenConstrPWL", ZARN_KW("cmp_type", "M", "name"), false,
                                   {P("var_x"), P("var_y"), P("x_range"), P("y_range"),
                                    P("cmp_type", cmptype::EQUAL()), P("M", none), P("name", "")}));
    def("addGenConstrIndicator", forward("addGenConstrIndicator", ZARN_KW("M", "name"), false,
                                         {P("binvar"), P("binval"), P("lhs"), P("sense"), P("rhs"), P("M", none),
                                          P("name", "")}));
    def("addIndicator",
        forward("addIndicator", ZARN_KW("name"), false, {P("binvar"), P("binval"), P("constr"), P("name", "")}));
    def("addGenConstrAbs",
        forward("addGenConstrAbs", ZARN_KW("M", "name"), false, {P("resvar"), P("var_abs"), P("M", none), P("name", "")}));
    def("addGenConstrMultiply", forward("addGenConstrMultiply", ZARN_KW("name"), false, {P("z"), P("l"), P("name", "")}));
    def("addRange",
        forward("addRange", ZARN_KW("name"), false, {P("expr"), P("min_value"), P("max_value"), P("name", "")}));
}

nb::object FacadeMethods::optimize() const {
    PyObject *field = backend_field;
    auto *g = guard;
    return fast("optimize", {fast_param("obj_type", objtype::MINIMIZE())}, [field, g](nb::handle self, const nb::handle *a) {
        // The guard runs before the sense is checked, so a refusal by the guard comes first even
        // when obj_type is invalid too.
        if (g) g(self, "optimize");
        require_obj_type(a[0]);
        return call_on(getattr_fast(self, field), ZARN_STR("optimize"), {a[0]}, ZARN_KW("obj_type"));
    });
}

nb::object FacadeMethods::clear() const {
    PyObject *field = backend_field;
    auto *g = guard;
    return fast("clear", {}, [field, g](nb::handle self, const nb::handle *) {
        if (g) g(self, "clear");
        facade_clear(self, field);
        return nb::none();
    });
}

nb::object FacadeMethods::value_expression() const {
    PyObject *field = backend_field;
    return fast("valueExpression", {fast_param("expression")}, [field](nb::handle self, const nb::handle *a) {
        // Answered without reading the backend. Subclasses of int and float, bool among them,
        // match as well and come back as the same object; other number types go on to the backend.
        if (PyLong_Check(a[0].ptr()) || PyFloat_Check(a[0].ptr())) return nb::borrow(a[0]);
        return call_on(getattr_fast(self, field), ZARN_STR("valueExpression"), {a[0]});
    });
}

}  // namespace zarn
