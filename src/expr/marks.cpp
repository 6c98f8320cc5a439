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

// An entry: the expression's address, and either a weak reference to the model of all its
// variables, or, for an expression that mixes models, its operands (to find a variable of another
// model again), or neither (no variables).
//
// An entry lives exactly as long as its expression: the engine's expression classes hand the
// death of each instance to `expression_dealloc` first (installed on every class whose instances
// the table notes), which drops the entry, so an address in the table always names the object
// that was noted there. The expressions themselves carry no reference of ours (the engine's
// classes keep them out of the cyclic garbage collector; a weak reference per expression would
// bring every one of them back into it).
// Sixteen bytes, so that a table of a big model's expressions stays small in the caches: the
// second word is the reference held (objects lie at least 8 bytes apart, which frees the two low
// bits) with what it is in those bits.
struct Entry {
    PyObject *key = nullptr;  // the expression (not referenced); null in a free cell
    uintptr_t held = 0;       // 0: no variables; else the reference | its kind

    static constexpr uintptr_t kModel = 1, kParts = 2, kMixed = 3, kKind = 3;
    static_assert(alignof(PyObject) >= 4, "the kind lives in the low bits of an object's address");

    void hold(PyObject *ref, uintptr_t kind) { held = (uintptr_t)ref | kind; }
    PyObject *ref() const { return (PyObject *)(held & ~kKind); }
    // A weak reference to the model description, or null.
    PyObject *model_ref() const { return (held & kKind) == kModel ? ref() : nullptr; }
    // The tuple of operands (Parts and Mixed), or null.
    PyObject *parts() const { return (held & kKind) >= kParts ? ref() : nullptr; }
    bool mixed() const { return (held & kKind) == kMixed; }
};
static_assert(sizeof(Entry) == 16);

// Open addressing by the expression's address, linear probing, at most half full; a removal
// shifts the cells that follow back, so that no cell is left marked as deleted.
class MarkTable {
public:
    const Entry *find(PyObject *key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            const Entry &e = cells_[i];
            if (e.key == key) return &e;
            if (!e.key) return nullptr;
        }
    }
    // Stores `e` (replacing an entry of the same expression, whose references go to `old`).
    void put(const Entry &e, Entry &old) {
        if (2 * (size_ + 1) > cells_.size()) resize(std::max<size_t>(64, 2 * cells_.size()));
        for (size_t i = slot(e.key);; i = (i + 1) & mask_) {
            Entry &c = cells_[i];
            if (c.key == e.key) {
                old = c;
                c = e;
                return;
            }
            if (!c.key) {
                c = e;
                ++size_;
                return;
            }
        }
    }
    // Removes the entry of `key` into `out`; false when there is none.
    bool take(PyObject *key, Entry &out) {
        if (size_ == 0) return false;
        size_t i = slot(key);
        while (cells_[i].key != key) {
            if (!cells_[i].key) return false;
            i = (i + 1) & mask_;
        }
        out = cells_[i];
        for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            Entry &c = cells_[j];
            if (!c.key) break;
            size_t home = slot(c.key);
            // c may move back into the hole at i when its home is not within (i, j].
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                cells_[i] = c;
                i = j;
            }
        }
        cells_[i] = Entry{};
        --size_;
        // Shrunk only when large and nearly empty: models fill and empty it by the thousand.
        if (cells_.size() > (1u << 17) && 16 * size_ < cells_.size()) resize(cells_.size() / 4);
        return true;
    }

private:
    size_t slot(PyObject *key) const {
        return (size_t)(((uint64_t)(uintptr_t)key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void resize(size_t n) {
        std::vector<Entry> old;
        old.swap(cells_);
        cells_.assign(n, Entry{});
        mask_ = n - 1;
        shift_ = 64 - (unsigned)__builtin_ctzll(n);
        size_ = 0;
        Entry unused;
        for (const Entry &e : old)
            if (e.key) put(e, unused);
    }
    std::vector<Entry> cells_;
    size_t size_ = 0, mask_ = 0;
    unsigned shift_ = 64;
};

// Made once and never destroyed: expressions may die while the interpreter shuts down.
MarkTable &g_marks = *new MarkTable();

void release(const Entry &e) {
    Py_XDECREF(e.ref());
}

void forget(PyObject *expr) {
    Entry old;
    if (g_marks.take(expr, old)) release(old);  // after the table is whole: freeing may run other code
}

// ---------------------------------------------------------------------------------------------
// The death of a noted expression. The class of an instance may be one of Python (a subclass),
// whose deallocation ends in that of its nearest base that is no class of Python: that base's
// deallocation is the one replaced.

destructor python_class_dealloc() {
    static destructor d = [] {
        nb::object probe = builtin("type")("_probe", nb::make_tuple(), nb::dict());
        return ((PyTypeObject *)probe.ptr())->tp_dealloc;
    }();
    return d;
}

void expression_dealloc(PyObject *self);

std::vector<std::pair<PyTypeObject *, destructor>> &replaced_deallocs() {
    static auto *v = new std::vector<std::pair<PyTypeObject *, destructor>>();
    return *v;
}

PyTypeObject *dealloc_base(PyTypeObject *t) {
    destructor py = python_class_dealloc();
    while (t && t->tp_dealloc == py) t = t->tp_base;
    return t;
}

// The one deallocation that every class replaced so far had (the engine's classes share theirs),
// or null once two differ.
destructor g_shared_original = nullptr;

void expression_dealloc(PyObject *self) {
    Entry old;
    bool had = g_marks.take(self, old);
    destructor original = g_shared_original;
    if (!original) {
        PyTypeObject *t = Py_TYPE(self);
        while (t->tp_dealloc != &expression_dealloc) t = t->tp_base;
        for (auto &[cls, d] : replaced_deallocs())
            if (cls == t) original = d;
    }
    original(self);
    if (had) release(old);
}

// An instance of one of the engine's classes whose deaths are watched (none is a CpVar, and each
// is an expression the table may note).
bool engine_class_instance(PyObject *o) { return Py_TYPE(o)->tp_dealloc == &expression_dealloc; }

// True when the death of instances of `t` reaches expression_dealloc (installing it if needed).
bool watch_deaths(PyTypeObject *t) {
    if (t->tp_dealloc == &expression_dealloc) return true;
    PyTypeObject *base = dealloc_base(t);
    if (!base || !base->tp_dealloc) return false;
    if (base->tp_dealloc == &expression_dealloc) return true;
    if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    auto &replaced = replaced_deallocs();
    replaced.emplace_back(base, base->tp_dealloc);
    g_shared_original = replaced.size() == 1 || g_shared_original == base->tp_dealloc ? base->tp_dealloc : nullptr;
    base->tp_dealloc = &expression_dealloc;
    return true;
}

bool has_cpvar_layout(PyObject *o) {
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    return Py_TYPE(o) == cpvar || PyObject_TypeCheck(o, cpvar);
}

// An object whose mark the table keeps: an engine expression or comparison that is no CpVar.
bool markable(PyObject *o) {
    if (engine_class_instance(o)) return true;
    const EngineTypes &t = types();
    if (PyObject_TypeCheck(o, t.bounded)) return true;
    return PyObject_TypeCheck(o, t.linear) && !has_cpvar_layout(o);
}

// The model's one plain weak reference (new reference), shared by all its noted expressions. The one
// taken last is kept (the weak reference, not the model): while it still names this model it is
// the one the interpreter would give, and a model's expressions are mostly made in a row.
PyObject *model_weakref(PyObject *model) {
    static PyObject *last = nullptr;
    if (last && PyWeakref_GET_OBJECT(last) == model) {
        Py_INCREF(last);
        return last;
    }
    PyObject *ref = PyWeakref_NewRef(model, nullptr);
    if (!ref) return nullptr;
    Py_INCREF(ref);
    Py_XSETREF(last, ref);
    return ref;
}

void note(PyObject *expr, const ExprMark &mark, nb::handle parts) {
    if (!markable(expr)) return;
    bool by_parts = mark.kind == MarkKind::Mixed || mark.kind == MarkKind::Parts;
    if (mark.kind == MarkKind::Unknown || (by_parts && !parts.is_valid()) || !watch_deaths(Py_TYPE(expr))) {
        forget(expr);  // the expression stays unmarked
        return;
    }
    Entry e;
    e.key = expr;
    if (mark.kind == MarkKind::Model) {
        PyObject *model_ref = model_weakref(mark.model);
        if (!model_ref) {
            PyErr_Clear();
            forget(expr);
            return;
        }
        e.hold(model_ref, Entry::kModel);
    } else if (by_parts) {
        e.hold(parts.inc_ref().ptr(), mark.kind == MarkKind::Mixed ? Entry::kMixed : Entry::kParts);
    }
    Entry old;
    g_marks.put(e, old);
    release(old);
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

namespace {

[[gnu::always_inline]] inline bool number(PyObject *o) {
    if (PyLong_Check(o)) return true;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) return true;
    // The classes met most are no floats, and telling a subclass of float apart walks the bases
    // (a list, tuple, str or dict, by its class's flags, cannot be a float).
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    constexpr unsigned long builtin_kinds =
        Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS;
    if (t == cpvar || t->tp_dealloc == &expression_dealloc || (t->tp_flags & builtin_kinds)) return false;
    return PyFloat_Check(o);
}

}  // namespace

bool number_object(PyObject *o) { return number(o); }

ExprMark expression_mark(PyObject *o) {
    if (number(o)) return {MarkKind::NoVariables, nullptr};
    if (!engine_class_instance(o) && has_cpvar_layout(o)) return known(cpvar_model(o));
    if (const Entry *found = g_marks.find(o)) {
        const Entry &e = *found;
        if (e.parts()) return {e.mixed() ? MarkKind::Mixed : MarkKind::Parts, nullptr};
        if (!e.model_ref()) return {MarkKind::NoVariables, nullptr};
        PyObject *m = PyWeakref_GET_OBJECT(e.model_ref());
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
        if (p == Py_None || number_object(p)) continue;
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
        if (const Entry *found = g_marks.find(p)) {
            const Entry &e = *found;
            if (PyObject *parts = e.parts()) {
                push_items(parts);  // the tuple stays referenced by the items pushed
                continue;
            }
            if (!e.model_ref() || PyWeakref_GET_OBJECT(e.model_ref()) == model) continue;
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
        const Entry *found = g_marks.find(self.ptr());
        if (by_parts(before) && found && found->parts()) {
            parts = checked(PySequence_Concat(found->parts(), nb::make_tuple(other).ptr()));
        } else {
            nb::object earlier = checked(PyObject_CallOneArg((PyObject *)types().flat_float, self.ptr()));
            parts = nb::make_tuple(earlier, other);
        }
    }
    nb::object r = call(fn, {self, other});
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
    // Every expression class of the engine reports the deaths of its instances from the start
    // (others are watched once one of their instances is noted).
    nb::handle helper = import_module(kHelper);
    for (nb::handle item : nb::borrow<nb::dict>(PyModule_GetDict(helper.ptr())).values()) {
        PyObject *o = item.ptr();
        if (PyType_Check(o) && (PyType_IsSubtype((PyTypeObject *)o, t.linear) || PyType_IsSubtype((PyTypeObject *)o, t.bounded)))
            watch_deaths((PyTypeObject *)o);
    }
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
                          nb::object r = call(fn, {self, a[0]});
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
                  nb::object r = call(fn, {items, coeffs});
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
