// The kit every facade and backend shares: interned attribute names, calls through the vectorcall
// protocol (no Python frame in between), fast attribute access, reading numbers, and the argument
// checks that must hold before a value reaches an engine.
#pragma once

#include "common/py.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

// ---------------------------------------------------------------------------------------------
// Interned text, kept for the life of the interpreter.
PyObject *intern(const char *s);
// A tuple of interned names (keyword names of a vectorcall), kept for the life of the interpreter.
PyObject *kw_tuple(std::initializer_list<const char *> names);

// ZARN_STR("name"): the interned string, made once per call site.
// ZARN_KW("a", "b"): the keyword-name tuple, made once per call site.
#define ZARN_STR(TEXT)                                        \
    ([]() -> PyObject * {                                     \
        static PyObject *const zarn_s_ = ::zarn::intern(TEXT); \
        return zarn_s_;                                       \
    }())
#define ZARN_KW(...)                                                   \
    ([]() -> PyObject * {                                              \
        static PyObject *const zarn_t_ = ::zarn::kw_tuple({__VA_ARGS__}); \
        return zarn_t_;                                                \
    }())

// ---------------------------------------------------------------------------------------------
// Attribute access by an interned name.
inline nb::object getattr_fast(nb::handle o, PyObject *name) {
    return checked(PyObject_GetAttr(o.ptr(), name));
}
inline nb::object getattr_fast(nb::handle o, const nb::object &name) { return getattr_fast(o, name.ptr()); }
inline void setattr_fast(nb::handle o, PyObject *name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw nb::python_error();
}
inline void setattr_fast(nb::handle o, const nb::object &name, nb::handle v) { setattr_fast(o, name.ptr(), v); }

// Fields of classes made with `__slots__`, read and written by offset (no attribute lookup): the
// offset of the object slot `name` in instances of `cls` (and of its subclasses), from its member
// descriptor; TypeError when `name` is not an object slot of `cls`.
Py_ssize_t slot_offset(nb::handle cls, const char *name);
// The slot's value, borrowed; null while it is unset.
inline PyObject *slot_get(PyObject *o, Py_ssize_t offset) { return *(PyObject **)((char *)o + offset); }
inline void slot_set(PyObject *o, Py_ssize_t offset, nb::handle value) {
    PyObject **slot = (PyObject **)((char *)o + offset);
    PyObject *old = *slot;
    *slot = nb::handle(value).inc_ref().ptr();
    Py_XDECREF(old);
}
// A field that instances of `cls` keep in the slot at `offset`: read there for them (no attribute
// lookup); for an object of another class, or while the slot is unset, the attribute `name` as Python
// finds it (or its AttributeError).
inline nb::object slot_or_attr(nb::handle o, PyTypeObject *cls, Py_ssize_t offset, PyObject *name) {
    if (cls && PyObject_TypeCheck(o.ptr(), cls))
        if (PyObject *v = slot_get(o.ptr(), offset)) return nb::borrow(v);
    return checked(PyObject_GetAttr(o.ptr(), name));
}

// A field that objects keep in their instance dict (`self.data`, a facade's backend, a backend's
// state), read there directly when Python's own lookup would find that entry: the object's class
// uses the generic attribute lookup and neither it nor a base defines anything of that name. That
// is checked once per class and version of it (setting an attribute on a class or on any of its
// bases gives it a new version), for the last class seen at each place that reads the field. Any
// other case, an object without the entry included, takes PyObject_GetAttr.
class InstanceField {
  public:
    explicit InstanceField(PyObject *name) : name_(name) {}
    // New reference, or null with an error set (as PyObject_GetAttr).
    PyObject *get(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        if (t == type_ && t->tp_version_tag == tag_ && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) [[likely]] {
            PyObject **dict = _PyObject_GetDictPtr(o);
            if (dict && *dict) {
                PyObject *v = PyDict_GetItemWithError(*dict, name_);
                if (v) {
                    Py_INCREF(v);
                    return v;
                }
                if (PyErr_Occurred()) return nullptr;
            }
            return PyObject_GetAttr(o, name_);
        }
        return learn(o);
    }
    nb::object operator()(nb::handle o) { return checked(get(o.ptr())); }

  private:
    PyObject *learn(PyObject *o);
    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // borrowed: only compared, and with its version tag
    unsigned int tag_ = 0;
};
// The attribute `name` of a class as its generic attribute lookup finds it, kept for the last class
// asked about, by its version (which changes when an attribute is set on the class or a base). A
// class with an attribute lookup of its own, or without a version, is not kept (nothing found).
class ClassAttribute {
  public:
    explicit ClassAttribute(PyObject *name) : name_(name) {}
    // True when `t` is looked at anew: what callers derive from found() is to be derived again.
    bool refresh(PyTypeObject *t) {
        if (t == type_ && t->tp_version_tag == tag_ && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) [[likely]]
            return false;
        learn(t);
        return true;
    }
    // Borrowed (the class holds it while its version holds); null: none, or the class is not kept.
    PyObject *found() const { return found_; }
    // Whether the object holds an attribute of that name of its own (which Python finds first).
    bool shadowed(PyObject *o) const {
        PyObject **dict = _PyObject_GetDictPtr(o);
        if (!dict || !*dict) return false;
        if (PyDict_GetItemWithError(*dict, name_)) return true;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // the attribute lookup that follows meets it again
            return true;
        }
        return false;
    }

  private:
    void learn(PyTypeObject *t);
    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // borrowed: only compared, and with its version tag
    unsigned int tag_ = 0;
    PyObject *found_ = nullptr;
};

// The method `name` of an object (a facade's backend) when Python would find there the fast method
// (src/common/py.hpp) that its class defines, taking a forward's `n` arguments directly
// (fast_method_takes), and the object does not hold an attribute of that name. Null: the call goes
// by attribute lookup.
class DirectMethod {
  public:
    DirectMethod(PyObject *name, size_t n, PyObject *kwnames) : name_(name), attr_(name), kwnames_(kwnames), n_(n) {}
    // Borrowed (the class holds it); null otherwise, with no error set.
    PyObject *of(PyObject *o) {
        if (attr_.refresh(Py_TYPE(o))) [[unlikely]]
            method_ = attr_.found() && fast_method_takes(attr_.found(), n_, kwnames_) ? attr_.found() : nullptr;
        if (!method_ || attr_.shadowed(o)) return nullptr;
        return method_;
    }
    // `o.<name>(*args)` with the `n` arguments given at construction: the fast method run directly
    // where of() finds it, the call by attribute lookup otherwise.
    nb::object call(nb::handle o, const nb::handle *args);

  private:
    PyObject *name_;
    ClassAttribute attr_;
    PyObject *kwnames_;
    size_t n_;
    PyObject *method_ = nullptr;
};

// ZARN_FIELD("name"): the InstanceField of one place that reads the field `name`.
#define ZARN_FIELD(TEXT)                                                        \
    ([]() -> ::zarn::InstanceField & {                                           \
        static ::zarn::InstanceField zarn_f_{::zarn::intern(TEXT)};              \
        return zarn_f_;                                                          \
    }())

// ---------------------------------------------------------------------------------------------
// Calls. Argument vectors keep a scratch slot in front, so callees may use the vectorcall offset.
struct ArgVec {
    static constexpr size_t kMax = 24;
    PyObject *buf[kMax + 2];
    size_t n = 0;  // arguments after the target
    ArgVec(nb::handle target, std::initializer_list<nb::handle> args);
};

// `target.<name>(*args)`, the method looked up on the target at call time; the last len(kwnames)
// arguments go by keyword.
nb::object call_on(nb::handle target, PyObject *name, std::initializer_list<nb::handle> args,
                   PyObject *kwnames = nullptr);
// `target.<name>(*args[:n])`, the last len(kwnames) arguments by keyword (a facade's forward of the
// arguments a fast method received).
nb::object call_on_n(nb::handle target, PyObject *name, const nb::handle *args, size_t n,
                     PyObject *kwnames = nullptr);
// The same with an argument vector of any length: `buf[0]` is scratch space, `buf[1]` the target,
// then `nargs` arguments.
nb::object call_on_vec(PyObject *name, PyObject **buf, size_t nargs, PyObject *kwnames = nullptr);
// `target.<name>(*star, *values)`: the items of the tuple `star` by position, then `values`, of
// which the last len(kwnames) go by keyword (an index family's arguments and its options).
nb::object call_on_star(nb::handle target, PyObject *name, nb::handle star, std::initializer_list<nb::handle> values,
                        PyObject *kwnames = nullptr);
// `fn(first, *args)`, the last len(kwnames) arguments by keyword.
nb::object call_fn(nb::handle fn, nb::handle first, std::initializer_list<nb::handle> args,
                   PyObject *kwnames = nullptr);
// `fn(*args)`.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, PyObject *kwnames = nullptr);

// ---------------------------------------------------------------------------------------------
// Ownership. Engines keep variables (and intervals) as indices into their model: a variable of
// another model, or of this model before clear(), close() or read(), would be taken for whatever
// variable of this model has its index. Every backend keeps, in each variable it hands out (or finds
// in the engine's own variable object), the identity of the engine model the variable was made for,
// and compares it with the model's current identity once per term, before the engine sees anything.

// ValueError: "<what>: <repr(var)> is not a variable of this model: it belongs to another model, or
// to this model before clear(), close() or read()". `what` names the operation or the argument.
[[noreturn]] void raise_foreign(nb::handle var, const std::string &what);
// The same for an interval (or another modelling object named by `kind`, such as "interval").
[[noreturn]] void raise_foreign_object(nb::handle obj, const char *kind, const std::string &what);
// The same for an object shown by the text `shown` in place of its repr (one whose repr says nothing,
// such as a variable whose model was freed).
[[noreturn]] void raise_foreign_shown(const std::string &shown, const char *kind, const std::string &what);

// An object of another engine's Python package than `own` (the package name of the backend's
// engine, such as "gurobipy") can be of no model of this backend. Arithmetic between two engines'
// objects is undefined (gurobipy's with pyscipopt's kills the process), so a backend refuses one
// before its own arithmetic meets it: TypeError "<what>: <repr> is an object of <package>, not of
// this model's engine (<own>)".
void refuse_other_engine(nb::handle obj, const char *own, const std::string &what);

// The check itself: `owner` is the identity the variable carries (null when it carries none),
// `current` the model's.
inline void require_owner(PyObject *owner, PyObject *current, nb::handle var, const char *what) {
    if (owner != current) [[unlikely]]
        raise_foreign(var, what);
}

// ---------------------------------------------------------------------------------------------
// A model being solved. User code runs inside an engine's search (a solution callback, a routing
// transit callable); an engine model changed or solved again from there crashes the engine. A
// backend marks the solve with a SolveGuard on its flag and starts every operation that changes the
// model, or solves it, with require_not_solving; reading values stays allowed.
class SolveGuard {
  public:
    explicit SolveGuard(bool &flag) : flag_(flag) { flag_ = true; }
    ~SolveGuard() { flag_ = false; }
    SolveGuard(const SolveGuard &) = delete;
    SolveGuard &operator=(const SolveGuard &) = delete;

  private:
    bool &flag_;
};
// RuntimeError "the model is being solved: <what> is not possible until the solve returns".
[[noreturn]] void raise_solving(const char *what);

// An engine that lets other threads run while it solves: for the length of the solve the backend
// holds the mark `solving_mark()` in the field that keeps its engine model, and puts the engine
// model back after it, so that an operation of another thread finds the mark and is refused
// (raise_solving) instead of changing or reading the engine under the solve, which crashes it.
PyObject *solving_mark();
class SolvingField {
  public:
    SolvingField(nb::handle self, PyObject *field, nb::handle engine);
    ~SolvingField();
    SolvingField(const SolvingField &) = delete;
    SolvingField &operator=(const SolvingField &) = delete;

  private:
    nb::handle self_, engine_;
    PyObject *field_;
};
inline void require_not_solving(bool solving, const char *what) {
    if (solving) [[unlikely]]
        raise_solving(what);
}

// ---------------------------------------------------------------------------------------------
// Private fields. Users can overwrite any attribute of an instance: a field whose type the C++
// code relies on is checked where it is read, and anything else raises TypeError naming the field
// ("<Class>.<field> holds <type>, not <expected>: the private field was overwritten").
[[noreturn]] void raise_field_type(nb::handle self, PyObject *field, const char *expected);
// The field's value, checked to be an instance of `type`.
nb::object typed_field(nb::handle self, PyObject *field, PyTypeObject *type);
// The C++ state kept in a capsule named `capsule_name` in the field; `keep`, when given, receives
// the capsule (to keep the state alive while Python code that could replace the field runs).
void *capsule_field(nb::handle self, PyObject *field, const char *capsule_name, nb::object *keep = nullptr);

// ---------------------------------------------------------------------------------------------
// Numbers.

// float(o), raising the pending error.
double as_double(nb::handle o);

// A number that must be neither NaN nor negative (a time limit, a gap, a tolerance, a count);
// returns it as a double. `what` names it in the TypeError for what is no number and in the
// ValueError for NaN or a number below 0.
double require_non_negative(nb::handle value, const std::string &what);

// The two items of a pair (such as a (variable, value) hint), with Python's own unpacking
// messages when `item` holds fewer or more.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item);

// A number as the engines' C layers take it: Python's int and float as they are; another number
// (a bool, NumPy's, a Fraction) as its int (when it has an index) or its float. Anything else, or a
// number that has neither, as it is.
nb::object python_number(nb::handle value);

// A start value (a hint) as every engine takes it: finite (ValueError naming `what` otherwise) and
// clamped into [lb, ub]. Engines refuse, abort on or misread a start outside a variable's bounds.
double clamp_hint(nb::handle value, double lb, double ub, const std::string &what);

// ---------------------------------------------------------------------------------------------
// Argument checks, raised as ValueError/TypeError before an engine sees the value.

// Engines keep names as C strings: a name with an embedded NUL would be cut there (two different
// names becoming one, which some engines abort on). `what` says whose name it is.
// With `text_only`, a name that is no str raises TypeError (for engines that take names as C++
// strings only); otherwise such a name passes, for the engine to take or refuse.
void check_name(nb::handle name, const char *what = "name", bool text_only = false);

// An objective (or another expression argument named `what`) that is a text: TypeError "<what> must
// be a number, a variable or an expression of this model, got <repr>". Engines that keep any object
// as the objective fail on a text only when the model is solved.
void refuse_text_expression(nb::handle expr, const std::string &what);

// A number that must not be NaN or infinite; returns it as a double.
double require_finite(nb::handle value, const std::string &what);
void require_finite(double value, const std::string &what);
// A number that must not be NaN (infinity allowed: an absent bound).
void require_not_nan(double value, const std::string &what);

// A bound as an engine takes it: a magnitude of INFINITY (10**12) or more is the engine's own
// infinity `engine_inf` (so engines do not treat the package's cap as a real, finite bound).
double engine_bound(double value, double engine_inf);

// ---------------------------------------------------------------------------------------------
// Sums of engine expressions. Adding n engine expressions one `+` at a time copies the growing
// expression at every step on some engines (quadratic time); an engine module that can build such
// a sum in one step registers a builder when it is imported, and the containers' sums ask the
// builders first. A builder returns a null object when the items (a list) are not its own.
using FlatSum = nb::object (*)(nb::handle items);
void register_flat_sum(FlatSum fn);
// The first registered builder's sum of `items`, or a null object.
nb::object engine_flat_sum(nb::handle items);
// Weighted sums the same way: the sum of values[i] * coeffs[i] (two lists of one length, at least
// one entry), equal to what adding the engine's own products gives, without making the products.
// A builder returns a null object when the values or the coefficients are not its own.
using FlatProd = nb::object (*)(nb::handle values, nb::handle coeffs);
void register_flat_prod(FlatProd fn);
nb::object engine_flat_prod(nb::handle values, nb::handle coeffs);

// ---------------------------------------------------------------------------------------------
// The interpreter's automatic garbage collection, paused for the life of the object: a loop that
// makes many long-lived objects would otherwise trigger collection after collection (and, as they
// pile up, full ones over the whole heap); the objects are looked at once, after it. Explicit
// gc.collect() still works, and the earlier state (enabled or not) comes back at the end.
class GcPause {
  public:
    GcPause();
    ~GcPause();
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

  private:
    bool was_enabled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Facades and the backends they load at construction.

// `from <module> import <cls>`: a module that cannot be loaded or lacks the class raises
// ImportError, as the import statement does.
nb::object import_class(const char *module, const char *cls);

// The library an ImportError reports as missing: for a module that was not found, that module
// (its top-level package for a third-party one), under `library` when it is one of
// `engine_modules`; for any other import failure `library` itself.
std::string missing_library(nb::handle import_error, const std::string &library,
                            const std::vector<std::string> &engine_modules);

// Raises type(*args) with `caught` as its __cause__ (explicit chaining) or as its __context__
// (the error that was being handled).
[[noreturn]] void raise_chained(PyObject *type, nb::tuple args, nb::handle caught, bool as_cause);

// An objective sense must be a member of ObjType: ValueError before any backend sees it.
void require_obj_type(nb::handle obj_type);

// Model files: `text` (a str) written to the file at `path` in UTF-8, the file closed also when
// writing fails; and the bytes of the file at `path`.
void write_text_file(nb::handle path, nb::handle text);
nb::object read_file_bytes(nb::handle path);

// The model contract's own body of `name` (IModel.<name>), run on `self`.
nb::object contract_body(PyObject *name, nb::handle self, std::initializer_list<nb::handle> args);

// The objective bookkeeping every facade shares: the contract's body runs on the facade first (it
// refuses a second single objective, or a mix of single and weighted ones), then the backend held
// in the facade's field `backend_field` is called.
void facade_set_objective(nb::handle self, PyObject *backend_field, nb::handle expr);
void facade_set_objective_n(nb::handle self, PyObject *backend_field, nb::handle expr, nb::handle index,
                            nb::handle priority, nb::handle weight, nb::handle name);
// The contract's clear and clearKpis on the facade, then the backend's clear.
void facade_clear(nb::handle self, PyObject *backend_field);

// The operations of a facade class as fast methods (src/common/py.hpp), labelled `cls.op` in
// `module`; the backend is the object in the facade's field `backend_field`.
struct FacadeMethods {
    const char *module, *cls;
    PyObject *backend_field;
    // Called first by the operations that change the facade's own share of the model (the objective
    // bookkeeping, clear), with the operation's name: a facade whose backend may be in a solve
    // refuses them there (require_not_solving). Null: no such check.
    void (*guard)(nb::handle self, const char *what) = nullptr;

    template <typename Body>
    nb::object fast(const char *op, std::initializer_list<FastParam> params, Body &&body) const {
        std::string qualname = std::string(cls) + "." + op;
        return fast_method(op, params, std::forward<Body>(body), module, qualname.c_str());
    }
    // A plain forward: the arguments go on to the backend's operation `op` in order, the last
    // len(kwnames) by keyword; the backend's result comes back (`result`) or None.
    nb::object forward(const char *op, PyObject *kwnames, bool result, std::initializer_list<FastParam> params) const;
    // The operations both facades take alike, in this order, marked `override`: setObjective and
    // setObjectiveN (the bookkeeping above), the logical, piecewise-linear, indicator, abs and product
    // constraints and addRange (plain forwards, `name` by keyword, an omitted big-M as None).
    void put_shared_operations(nb::dict &ns) const;
    // optimize (the sense checked, then passed by keyword), clear (the bookkeeping above) and
    // valueExpression (a number is its own value), alike in both facades.
    nb::object optimize() const;
    nb::object clear() const;
    nb::object value_expression() const;
};

}  // namespace zarn
