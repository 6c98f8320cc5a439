// zarn.tupledict: the index dictionary ITupledict / tupledict, and zarn.types.
//
// Both classes are Python classes created here (ITupledict derives from collections.UserDict and
// typing's Generic, with the metaclass abc.ABCMeta); every method is a C++ function. The entries
// live in UserDict's plain dict `data`; the key index (a KeyIndex in the instance field
// `_keyindex`) answers the pattern queries and is refreshed on every change of the key set.
#include "common/kit.hpp"
#include "containers/tupledict.hpp"

#include "containers/key_index.hpp"
#include "core/core.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

namespace zarn {

using containers::item_equals;
using containers::KeyIndex;
using containers::Selection;

namespace {

// Serves both as the `__module__` given to the classes and functions made here and as the import
// path by which `tupledict_class` and the `types` module find them again, so it has to agree with
// the module the classes are published in.
constexpr const char *kModule = "zarn.tupledict";

// These strings become runtime docstrings, passed as `doc` when the operations are created. Some
// are shared: `kCoeffDoc` serves the abstract `prod` and `quickprod` as well as tupledict's own
// `prod`.
const char *kCoeffDoc =
    "\n        coeff为一个dict类型，指定待计算的元素的系数。coeff的key要与待计算的集合中的key能对应\n"
    "        :param coeff:\n"
    "        :param pattern:\n"
    "        :return:\n        ";
const char *kSumDoc = "\n        快速求和\n        ";
const char *kSelectDoc = "\n        快速挑选符合模式的items\n        ";
const char *kKeysetDoc =
    "\n        按pattern匹配的key集合\n"
    "        - : 排除，不参与返回的key\n"
    "        * : 任意值，参与返回的key\n"
    "        [] : 取值范围，参与返回的key\n"
    "        1 : 该值，参与返回的key\n"
    "        :param pattern:\n"
    "        :return:\n        ";
const char *kKeyPatternDoc =
    "\n        按pattern匹配的key pattern集合\n"
    "        - : 不参与匹配，但以*参与返回的结果\n"
    "        * : 任意值，参与返回的结果\n"
    "        [] : 取值范围，参与返回的结果\n"
    "        1 : 该值，参与返回的结果\n"
    "        :param pattern:\n"
    "        :return:\n        ";

// Interned attribute names.
PyObject *s_data, *s_keyindex, *s_key_np_array, *s_select, *s_sum, *s_prod, *s_keyset, *s_update;

// Our own functions, to recognise them behind an attribute lookup.
PyObject *fn_key_np_array, *fn_select, *fn_sum, *fn_prod, *fn_setitem, *fn_new, *fn_init;

// The handle is looked up again as long as it is invalid, so a call made before
// `register_keyindex` has run does not pin an empty handle for good.
nb::handle keyindex_type() {
    static nb::handle t;
    if (!t.is_valid()) t = nb::type<KeyIndex>();
    return t;
}

// ---------------------------------------------------------------------------------------------
// Instance access

struct IndexRef {
    // Keeps the Python index object alive for as long as `ki`, a raw pointer into it, is in use,
    // even if the instance's `_keyindex` field is replaced meanwhile.
    nb::object holder;
    KeyIndex *ki;
};

// Returns the instance's index together with a reference that keeps it alive. An instance without
// the field, such as one made without `__init__`, gets a new index on first use; an error other
// than AttributeError is passed on.
IndexRef index_of(nb::handle self) {
    static InstanceField keyindex_field(s_keyindex);
    PyObject *o = keyindex_field.get(self.ptr());
    if (!o) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        nb::object fresh = keyindex_type()();
        // The new index is attached to the instance before use, so that later calls work on this
        // same object and do not each start an index of their own. `release` then hands the local
        // reference to `o`, where the `steal` below picks it up.
        if (PyObject_SetAttr(self.ptr(), s_keyindex, fresh.ptr()) < 0) throw nb::python_error();
        o = fresh.release().ptr();
    }
    nb::object h = nb::steal(o);
    // The type must match exactly, because `inst_ptr` reinterprets the object without a check of
    // its own.
    if (Py_TYPE(o) != (PyTypeObject *)keyindex_type().ptr())
        raise(PyExc_TypeError, "tupledict的_keyindex字段不是键索引");
    return {h, nb::inst_ptr<KeyIndex>(h)};
}

// The static is built on the first call and not at load time, because `s_data` is still null until
// the module body has interned it.
InstanceField &data_field() {
    static InstanceField f(s_data);
    return f;
}

// Returns an owned reference, so the dictionary survives an operation even if Python code assigns
// another one to `self.data` midway. `finish` compares the two afterwards.
nb::object data_of(nb::handle self) {
    PyObject *d = data_field().get(self.ptr());
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// True when the receiver's class reaches our own function under `name`.
bool own(nb::handle self, PyObject *name, PyObject *fn) {
    // The lookup is made on the class, where a function comes back as itself and can be compared
    // by identity. Looked up on the instance, it would be wrapped in a new bound method.
    PyObject *a = PyObject_GetAttr((PyObject *)Py_TYPE(self.ptr()), name);
    if (!a) {
        // A failed lookup counts as "not ours", which sends the caller to the general path through
        // `call_attr`; the error, if it matters, shows up there.
        PyErr_Clear();
        return false;
    }
    bool same = a == fn;
    Py_DECREF(a);
    return same;
}

// Gives the tuple's items as a C array. An empty tuple has no item 0 to take the address of, hence
// the null. The pointers are borrowed, so the tuple has to outlive their use.
PyObject *const *items_of(nb::handle t) {
    return PyTuple_GET_SIZE(t.ptr()) ? &PyTuple_GET_ITEM(t.ptr(), 0) : nullptr;
}
size_t count_of(nb::handle t) { return (size_t)PyTuple_GET_SIZE(t.ptr()); }

// Calls the attribute with `args`, a tuple that is spread into positional arguments. The lookup
// goes through the instance, so a subclass's override is the one that runs.
nb::object call_attr(nb::handle self, PyObject *name, nb::handle args) {
    nb::object fn = nb::steal(PyObject_GetAttr(self.ptr(), name));
    if (!fn.is_valid()) throw nb::python_error();
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

[[noreturn]] void raise_key_error(nb::handle key) {
    // The exception object is built by hand because `PyErr_SetObject` would spread a tuple key
    // into separate arguments: the key (1, 2) would give KeyError(1, 2) and not KeyError((1, 2)).
    nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_KeyError, key.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    PyErr_SetObject(PyExc_KeyError, exc.ptr());
    throw nb::python_error();
}

// The item read of UserDict: the entry, else the class's __missing__, else KeyError(key).
nb::object userdict_get(nb::handle self, nb::handle data, nb::handle key) {
    if (PyDict_Check(data.ptr())) {
        // `PyDict_GetItemWithError` returns null both for an absent key and for a failing
        // `__hash__` or `__eq__`; the error check below tells the two apart, so a failure is not
        // reported as a missing key.
        PyObject *v = PyDict_GetItemWithError(data.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        int has = PySequence_Contains(data.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (has) return data[key];
    }
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    // `__missing__` is taken from the class and given `self` explicitly, as Python does for
    // special methods. Its result is returned but not stored here.
    if (nb::hasattr(cls, "__missing__")) return cls.attr("__missing__")(self, key);
    raise_key_error(key);
}

// The pattern with every "-" item replaced by "*" (the same tuple when there is none).
nb::object drop_as_any(nb::handle pattern) {
    // Needed where an overridden `_key_np_array` supplies the keys: a "-" would drop its position
    // from the returned rows, and a shortened key cannot be looked up in `data`. So (3, "-")
    // becomes (3, "*"). The first pass stops at the first "-" and allocates nothing.
    size_t n = count_of(pattern);
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) any = item_equals(PyTuple_GET_ITEM(pattern.ptr(), i), "-");
    if (!any) return nb::borrow(pattern);
    nb::object t = nb::steal(PyTuple_New((Py_ssize_t)n));
    if (!t.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < n; ++i) {
        PyObject *it = PyTuple_GET_ITEM(pattern.ptr(), i);
        nb::object v = item_equals(it, "-") ? nb::object(nb::str("*")) : nb::borrow(it);
        // `PyTuple_SET_ITEM` takes over the reference, so `v` has to give it up with `release`.
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, v.release().ptr());
    }
    return t;
}

// ---------------------------------------------------------------------------------------------
// Key query of the dictionary: refresh the index, then, with the index guarded for the rest of the
// operation (KeyIndex::Guard), the checks and the filter.

void require_dict(nb::handle data) {
    // Stores and single reads accept another kind of mapping in `data`, but the key index is built
    // from a real dict, so the indexed queries stop here with a TypeError.
    if (!PyDict_Check(data.ptr())) raise(PyExc_TypeError, "tupledict的data字段必须是dict");
}

// Brings the index in step with `data` before a query. `stored` is cleared last, so it keeps its
// value if either step throws; `_key_ok` reads it to tell whether a store has happened since the
// last refresh.
void refresh(KeyIndex &ki, nb::handle data) {
    require_dict(data);
    ki.ensure(data.ptr());
    ki.stored = false;
}

// End of a guarded operation: the key set is the one the index was built from, in the same
// dictionary that the tupledict holds now.
void finish(const KeyIndex::Guard &guard, nb::handle self, nb::handle data) {
    guard.finish();
    // The guard was made from the index alone. A query can run Python code, such as an item's
    // `__eq__`, that assigns a different dict to `self.data`, so the identity of the dictionary is
    // compared as well.
    if (data_of(self).ptr() != data.ptr()) KeyIndex::changed();
}

// Turns a pattern into a row selection; the index must have been refreshed. The order of the tests
// matters: without elements a pattern of any length is accepted, an empty pattern means the whole
// dictionary, and only then must the length equal the dimension.
Selection run_query(KeyIndex &ki, nb::handle pattern, bool drop_any) {
    Selection sel;
    sel.scalar = ki.scalar_rows();
    if (!ki.has_elements()) {
        sel.no_elements = true;
        return sel;
    }
    size_t n = count_of(pattern);
    if (n == 0) {
        sel.all_in_order = true;
        return sel;
    }
    // The length is compared as a signed value because `dim` is -1 while no dimension is known. On
    // a dictionary with two-part keys, a pattern of three items raises an AssertionError that
    // names 3 and 2.
    if ((Py_ssize_t)n != ki.dim)
        raise(PyExc_AssertionError, "传入的pattern长度" + std::to_string(n) + "与tupledict中的维度" +
                                        (ki.dim < 0 ? std::string("None") : std::to_string(ki.dim)) + "不匹配");
    return ki.query(items_of(pattern), n, true, drop_any);
}

// Keys of a NumPy key array as dictionary keys: elements as plain values (1-D), rows as tuples.
nb::list keys_from_array(nb::handle arr) {
    // `tolist` turns NumPy scalars into plain Python values, and rows then arrive as lists, which
    // cannot be hashed. The array [[1, 2], [1, 3]] therefore gives the keys (1, 2) and (1, 3),
    // while [4, 5] gives 4 and 5.
    nb::object ndim = arr.attr("ndim");
    nb::object lst = arr.attr("tolist")();
    nb::list keys;
    bool two_d = nb::cast<long>(ndim) >= 2;
    for (nb::handle row : lst) {
        if (two_d) {
            nb::object t = nb::steal(PySequence_Tuple(row.ptr()));
            if (!t.is_valid()) throw nb::python_error();
            keys.append(t);
        } else {
            keys.append(row);
        }
    }
    return keys;
}

// The OR-Tools linear solver's own flat sum, when every item is a number or one of its variables
// or expressions: one SumArray instead of a chain of n nested additions, which the engine would
// then have to walk. Null when the items are anything else (or OR-Tools was never imported).
nb::object linear_solver_sum(nb::handle lst) {
    // `PyImport_GetModule` looks in the modules already loaded and imports nothing, so a program
    // that does not use this solver does not pay for loading it. Null without an error set means
    // that it is not loaded.
    nb::object pywraplp = nb::steal(PyImport_GetModule(nb::str("ortools.linear_solver.pywraplp").ptr()));
    if (!pywraplp.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // The attributes are read with None as default, so a module that lacks one of these names
    // leads to the general sum and not to an exception.
    nb::object variable = nb::getattr(pywraplp, "Variable", nb::none());
    nb::object sum_array = nb::getattr(pywraplp, "SumArray", nb::none());
    if (variable.is_none() || sum_array.is_none()) return nb::object();
    nb::object expr = nb::getattr(sum_array, "__base__", nb::none());  // the natural API's LinearExpr
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    bool any_engine = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(lst.ptr(), i);
        // Plain numbers may stand among the engine's objects, but they do not set `any_engine`: a
        // list of numbers alone returns null further down.
        if (PyLong_Check(v) || PyFloat_Check(v)) continue;
        int is_var = PyObject_IsInstance(v, variable.ptr());
        int is_expr = is_var == 1 || expr.is_none() ? 0 : PyObject_IsInstance(v, expr.ptr());
        if (is_var < 0 || is_expr < 0) throw nb::python_error();
        // A single foreign item rules out the flat sum for the whole list; the null result sends
        // `np_sum` on to its next method.
        if (!is_var && !is_expr) return nb::object();
        any_engine = true;
    }
    if (!any_engine) return nb::object();
    return sum_array(lst);
}

// NumPy's sum of a list, with the additions of engine objects done here: a list of such objects
// (possibly among plain numbers) is added from the first element to the last with `+`, which is
// what NumPy does for an object array; numbers, arrays and nested sequences go to NumPy itself.
nb::object np_sum(nb::handle lst) {
    // An empty list counts as NumPy's from the start. That also protects the addition below, which
    // reads item 0 without a size check.
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    bool all_numbers = true, needs_numpy = n == 0;
    nb::handle ndarray = py_attr("numpy", "ndarray"), generic = py_attr("numpy", "generic");
    // Every test below depends on the item's type alone: a run of items of one class that is neither
    // a number nor a sequence nor NumPy's (an engine's variables) is tested once.
    PyTypeObject *plain = nullptr;
    // Sorts the list into one of two groups. [1, 2.5] or a list holding arrays goes to NumPy,
    // while [x, 3] with an engine variable x is added here. One sequence or NumPy item is enough
    // to send the whole list to NumPy.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(lst.ptr(), i);
        if (Py_TYPE(v) == plain) continue;
        bool number = PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v);
        if (!number) all_numbers = false;
        if (PyList_Check(v) || PyTuple_Check(v) || PyObject_TypeCheck(v, (PyTypeObject *)ndarray.ptr()) ||
            PyObject_TypeCheck(v, (PyTypeObject *)generic.ptr()))
            needs_numpy = true;
        else if (!number)
            plain = Py_TYPE(v);
    }
    if (all_numbers || needs_numpy) return py_attr("numpy", "sum")(lst);
    if (nb::object flat = linear_solver_sum(lst); flat.is_valid()) return flat;
    if (nb::object flat = engine_flat_sum(lst); flat.is_valid()) return flat;
    // The running sum starts from the first item and not from 0, so the items' class is not asked
    // to add itself to an integer. A list of one returns that item unchanged when it gets this
    // far.
    nb::object acc = nb::borrow(PyList_GET_ITEM(lst.ptr(), 0));
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject *r = PyNumber_Add(acc.ptr(), PyList_GET_ITEM(lst.ptr(), i));
        if (!r) throw nb::python_error();
        acc = nb::steal(r);
    }
    return acc;
}

// ---------------------------------------------------------------------------------------------
// Stores

void store(nb::handle self, nb::handle key, nb::handle value) {
    // The single place where our own code writes an entry. It keeps the index honest: a change of
    // the key set invalidates it, while a new value under an existing key leaves its tables in
    // use.
    IndexRef ir = index_of(self);
    nb::object data = data_of(self);
    // Runs before the dictionary is touched, so an exception from this check leaves the entries as
    // they were.
    ir.ki->check_store(key.ptr());
    ir.ki->stored = true;
    if (PyDict_Check(data.ptr())) {
        // Comparing the size before and after detects a new key without a second lookup: going
        // from 3 to 4 entries invalidates the index, staying at 3 means that a value was replaced.
        Py_ssize_t before = PyDict_GET_SIZE(data.ptr());
        if (PyDict_SetItem(data.ptr(), key.ptr(), value.ptr()) < 0) {
            // The key's own `__hash__` or `__eq__` may have run before the failure and changed
            // something, so the index is given up here too.
            ir.ki->invalidate();
            throw nb::python_error();
        }
        // A new key changes the key set; a new value under a present key does not.
        if (PyDict_GET_SIZE(data.ptr()) != before) ir.ki->invalidate();
    } else {
        // For another kind of mapping the size test is not used; the index is invalidated on each
        // store, and before the write, so that this holds even if the write throws.
        ir.ki->invalidate();
        if (PyObject_SetItem(data.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
}

// self[key] = value, through our store unless a subclass redefines the item store.
void set_item(nb::handle self, bool own_store, PyObject *key, PyObject *value) {
    if (own_store) {
        store(self, key, value);
    } else if (PyObject_SetItem(self.ptr(), key, value) < 0) {
        throw nb::python_error();
    }
}

// Does what `k, v = item` does in Python, with the same kinds of error. Lists and tuples are read
// directly; other iterables are walked, so the string "ab" gives "a" and "b".
void unpack_pair(PyObject *item, nb::object &k, nb::object &v) {
    if (PyList_Check(item) || PyTuple_Check(item)) {
        Py_ssize_t m = PySequence_Fast_GET_SIZE(item);
        if (m > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (m < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(m) + ")");
        k = nb::borrow(PySequence_Fast_GET_ITEM(item, 0));
        v = nb::borrow(PySequence_Fast_GET_ITEM(item, 1));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(item));
    if (!it.is_valid()) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(item)->tp_name + " object");
    }
    std::vector<nb::object> got;
    while (PyObject *x = PyIter_Next(it.ptr())) {
        got.push_back(nb::steal(x));
        // Stops at the third item, so a long or endless iterator is not read to its end just to be
        // refused.
        if (got.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // `PyIter_Next` returns null at the end as well as on an error. Without this check an iterator
    // that failed after two items would pass as a complete pair.
    if (PyErr_Occurred()) throw nb::python_error();
    if (got.size() < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
    k = got[0];
    v = got[1];
}

// MutableMapping.update: a mapping by its keys, an object with keys(), else (key, value) pairs;
// then the keyword entries. Every entry is stored through the item store.
void update(nb::handle self, nb::handle other, nb::kwargs kwds) {
    // Whether the class has its own item store is decided once for the whole call. Entries are
    // written one at a time, so when one of them fails, the entries before it stay in the
    // dictionary.
    bool own_store = own(self, nb::str("__setitem__").ptr(), fn_setitem);
    if (nb::isinstance(other, py_attr("collections.abc", "Mapping"))) {
        if (PyDict_Check(other.ptr())) {
            // A private copy keeps the iteration safe if a store changes `other`.
            nb::object items = nb::steal(PyDict_Items(other.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
                set_item(self, own_store, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1));
            }
        } else {
            for (nb::handle key : other) {
                nb::object v = other[key];
                set_item(self, own_store, key.ptr(), v.ptr());
            }
        }
    } else if (nb::hasattr(other, "keys")) {
        // An object with `keys()` does not have to be a registered Mapping; it is read by key, as
        // dict.update does.
        for (nb::handle key : other.attr("keys")()) {
            nb::object v = other[key];
            set_item(self, own_store, key.ptr(), v.ptr());
        }
    } else if (PyList_Check(other.ptr()) || PyTuple_Check(other.ptr())) {
        nb::object seq = nb::borrow(other);
        // The size is read again on each turn and the item is held by a reference, because a store
        // can run Python code that shortens the list being walked.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            nb::object k, v;
            unpack_pair(item.ptr(), k, v);
            set_item(self, own_store, k.ptr(), v.ptr());
        }
    } else {
        nb::object it = nb::steal(PyObject_GetIter(other.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *x = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(x);
            nb::object k, v;
            unpack_pair(item.ptr(), k, v);
            set_item(self, own_store, k.ptr(), v.ptr());
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // Keyword entries come last and win over the positional argument: `update({"a": 1}, a=2)`
    // leaves 2 under "a".
    for (auto [k, v] : kwds) set_item(self, own_store, k.ptr(), v.ptr());
}

// ---------------------------------------------------------------------------------------------
// Queries

nb::object key_np_array(nb::handle self, nb::args pattern) {
    // Returns the keys matching the pattern as a NumPy array, in which a "-" position is left out.
    // The other queries test with `own` whether this method has been redefined, and if so they go
    // through the redefined one.
    IndexRef ir = index_of(self);
    nb::object data = data_of(self);
    refresh(*ir.ki, data);
    nb::object cached = ir.ki->key_array_cache;
    KeyIndex::Guard guard(*ir.ki);
    Selection sel = run_query(*ir.ki, pattern, false);
    // An empty pattern selects the full key set, the one case for which the cached array is the
    // answer. The array is returned itself and not as a copy, so successive calls share it.
    if (sel.all_in_order && cached.is_valid()) return cached;
    nb::object arr = ir.ki->np_array(sel);
    finish(guard, self, data);
    // Cached after `finish`, so an array built while the key set was changing is not kept. A
    // filtered result is not cached.
    if (sel.all_in_order) ir.ki->key_array_cache = arr;
    return arr;
}

// The full key array behind the `_key_array` property. It shares its cache with `key_np_array`,
// but builds the selection by hand since there is no pattern to check, and it also caches the
// array of a dictionary without elements.
nb::object key_array(nb::handle self) {
    IndexRef ir = index_of(self);
    nb::object data = data_of(self);
    refresh(*ir.ki, data);
    nb::object cached = ir.ki->key_array_cache;
    if (cached.is_valid()) return cached;
    KeyIndex::Guard guard(*ir.ki);
    Selection sel;
    sel.scalar = ir.ki->scalar_rows();
    sel.no_elements = !ir.ki->has_elements();
    sel.all_in_order = !sel.no_elements;
    nb::object arr = ir.ki->np_array(sel);
    finish(guard, self, data);
    ir.ki->key_array_cache = arr;
    return arr;
}

// The query of `pattern` on the tupledict's own index, read by `read` (keys or values) while the
// index is guarded.
template <class Read>
nb::list guarded_query(nb::handle self, nb::handle pattern, bool drop_any, Read read) {
    // The steps depend on their order: refresh makes the tables match `data`, the guard then
    // covers both query and reading, and `finish` comes last so that a change made by Python code
    // during either of them is noticed.
    IndexRef ir = index_of(self);
    nb::object data = data_of(self);
    refresh(*ir.ki, data);
    KeyIndex::Guard guard(*ir.ki);
    Selection sel = run_query(*ir.ki, pattern, drop_any);
    nb::list result = read(*ir.ki, sel);
    finish(guard, self, data);
    return result;
}

// With our own `_key_np_array` in place, the key lists are read straight from the index and no
// NumPy array is made. If a subclass redefines that method, its array is converted instead. "-"
// positions are left out of the rows.
nb::list keyset(nb::handle self, nb::args pattern) {
    if (own(self, s_key_np_array, fn_key_np_array)) {
        return guarded_query(self, pattern, false, [](KeyIndex &ki, const Selection &sel) { return ki.keys_as_lists(sel); });
    }
    nb::object arr = call_attr(self, s_key_np_array, pattern);
    return nb::borrow<nb::list>(arr.attr("tolist")());
}

// Returns the values whose keys match the pattern. Here "-" acts like "*", since a value has no
// key positions to leave out: `select("-", 3)` and `select("*", 3)` choose the same entries.
nb::list select(nb::handle self, nb::args pattern) {
    if (own(self, s_key_np_array, fn_key_np_array)) {
        if (count_of(pattern) == 0) {
            // Every value: a sum over the whole dictionary needs no tables of the index.
            IndexRef ir = index_of(self);
            nb::object data = data_of(self);
            require_dict(data);
            nb::list out;
            // When the index declines this shortcut, control falls through to the ordinary guarded
            // query. When it accepts, the two checks that follow stand in for `finish` and
            // `refresh`: `data` must still be the same dictionary, and `stored` is cleared.
            if (ir.ki->values_unindexed(data.ptr(), out)) {
                if (data_of(self).ptr() != data.ptr()) KeyIndex::changed();
                ir.ki->stored = false;
                return out;
            }
        }
        return guarded_query(self, pattern, true, [](KeyIndex &ki, const Selection &sel) { return ki.values(sel); });
    }
    // A redefined `_key_np_array` decides which keys count. Each key is then looked up by itself,
    // so one that is not in `data` goes to `__missing__` or raises KeyError.
    nb::object arr = call_attr(self, s_key_np_array, drop_as_any(pattern));
    nb::object data = data_of(self);
    nb::list out;
    for (nb::handle key : keys_from_array(arr)) out.append(userdict_get(self, data, key));
    return out;
}

// Adds what `select` returns, through a subclass's `select` if there is one. A result that is not
// a list is turned into one first, and an empty selection gives the integer 0 without calling
// NumPy.
nb::object sum(nb::handle self, nb::args pattern) {
    nb::object lst = own(self, s_select, fn_select) ? nb::object(select(self, pattern))
                                                     : call_attr(self, s_select, pattern);
    if (!PyList_Check(lst.ptr())) lst = nb::list(lst);
    if (PyList_GET_SIZE(lst.ptr()) == 0) return nb::int_(0);
    return np_sum(lst);
}

// Weighted sum of value times coefficient over the keys that match the pattern. It collects the
// keys, finds a coefficient for each, reads the values whose coefficient is not zero, and only
// then multiplies and adds.
nb::object prod(nb::handle self, nb::handle coeff, nb::args pattern) {
    // Selected rows: keys with their values (read only for a non-zero coefficient).
    std::vector<nb::object> keys;
    IndexRef ir{nb::object(), nullptr};
    Selection sel;
    nb::object data = data_of(self);
    bool internal = own(self, s_key_np_array, fn_key_np_array);
    // Optional because the path through a redefined `_key_np_array` uses no index. It is declared
    // after `ir`, so it is destroyed first, while the index it refers to is still held.
    std::optional<KeyIndex::Guard> guard;  // held while the coefficients' own code runs
    if (internal) {
        ir = index_of(self);
        refresh(*ir.ki, data);
        guard.emplace(*ir.ki);
        sel = run_query(*ir.ki, pattern, true);
        size_t m = sel.size(ir.ki->nrows());
        if (m == 0) return nb::int_(0);
        keys.reserve(m);
        // With `all_in_order`, row i is simply i and `sel.rows` is not consulted; otherwise
        // `sel.rows[i]` names the row. The value read further down uses the same mapping, which
        // keeps `keys[i]` and its row together.
        for (size_t i = 0; i < m; ++i)
            keys.push_back(nb::borrow(ir.ki->key_at(sel.all_in_order ? (uint32_t)i : sel.rows[i])));
    } else {
        nb::object arr = call_attr(self, s_key_np_array, drop_as_any(pattern));
        for (nb::handle k : keys_from_array(arr)) keys.push_back(nb::borrow(k));
        if (keys.empty()) return nb::int_(0);
    }

    // Decided by the length of the pattern and not by the keys. With no pattern or a pattern of
    // one item, the fallback is a single coefficient under "*"; wildcards inside tuple keys are
    // used for patterns of two or more items.
    bool is_tuple = count_of(pattern) > 1;
    nb::str star("*");
    // Wildcard position sets of the coefficient keys, in the order of the coefficient keys.
    std::vector<std::vector<Py_ssize_t>> li;
    if (is_tuple) {
        // Notes at which positions the coefficient keys have "*", each set of positions once. The
        // keys ("a", "*") and ("*", "x") give [1] and [0]; a further ("b", "*") adds nothing new,
        // as its set is [1] again.
        for (nb::handle ck : coeff) {
            int has = PySequence_Contains(ck.ptr(), star.ptr());
            if (has < 0) throw nb::python_error();
            if (!has) continue;
            std::vector<Py_ssize_t> pos;
            Py_ssize_t i = 0;
            for (nb::handle item : ck) {
                if (eq(item, star)) pos.push_back(i);
                ++i;
            }
            if (!pos.empty() && std::find(li.begin(), li.end(), pos) == li.end()) li.push_back(pos);
        }
    }
    auto contains = [&](nb::handle k) {
        int r = PyDict_Check(coeff.ptr()) ? PyDict_Contains(coeff.ptr(), k.ptr()) : PySequence_Contains(coeff.ptr(), k.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    // Finds a key's coefficient: the exact key first, then the lone "*", then the wildcard forms,
    // else 0. With coefficients ("a", "*") = 2 and ("*", "x") = 3 in that order, the key ("a",
    // "x") gets 2, because the form made from [1] is tried before the one made from [0].
    auto lookup = [&](nb::handle key) -> nb::object {
        if (PyDict_CheckExact(coeff.ptr())) {  // one lookup where a plain dict has the key
            PyObject *c = PyDict_GetItemWithError(coeff.ptr(), key.ptr());
            if (c) return nb::borrow(c);
            if (PyErr_Occurred()) throw nb::python_error();
        } else if (contains(key)) {
            return coeff[key];
        }
        if (!is_tuple && contains(star)) return coeff[star];
        // Wildcard forms can be built from tuple keys alone. Another key, or coefficients without
        // wildcards, ends here with 0 and drops out of the sum.
        if (li.empty() || !PyTuple_Check(key.ptr())) return nb::int_(0);
        Py_ssize_t len = PyTuple_GET_SIZE(key.ptr());
        for (auto &pos : li) {
            nb::object cand = nb::steal(PyTuple_New(len));
            if (!cand.is_valid()) throw nb::python_error();
            for (Py_ssize_t j = 0; j < len; ++j) {
                bool wild = std::find(pos.begin(), pos.end(), j) != pos.end();
                PyObject *v = wild ? star.ptr() : PyTuple_GET_ITEM(key.ptr(), j);
                // The item is borrowed from the key, or is the shared `star`, while
                // `PyTuple_SET_ITEM` takes over a reference, so one has to be added first.
                Py_INCREF(v);
                PyTuple_SET_ITEM(cand.ptr(), j, v);
            }
            if (contains(cand)) return coeff[cand];
        }
        return nb::int_(0);
    };

    // The entries with a non-zero coefficient; their products are made after the reads.
    nb::list values, coeffs;
    nb::int_ zero(0);
    for (size_t i = 0; i < keys.size(); ++i) {
        nb::object c = lookup(keys[i]);
        // Compared with Python's `!=`, so 0 and 0.0 are both skipped. The value of a skipped key
        // is not read, and no term is created for it.
        int nz = PyObject_RichCompareBool(c.ptr(), zero.ptr(), Py_NE);
        if (nz < 0) throw nb::python_error();
        if (!nz) continue;
        nb::object value =
            internal ? nb::borrow(ir.ki->value_of(sel.all_in_order ? (uint32_t)i : sel.rows[i], keys[i].ptr()))
                     : userdict_get(self, data, keys[i]);
        if (PyList_Append(values.ptr(), value.ptr()) < 0 || PyList_Append(coeffs.ptr(), c.ptr()) < 0)
            throw nb::python_error();
    }
    // Checked once all values have been read. The products below work from the two lists, whose
    // items at the same position belong together.
    if (guard) finish(*guard, self, data);
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n > 0)  // an engine that builds the weighted sum in one step
        if (nb::object flat = engine_flat_prod(values, coeffs); flat.is_valid()) return flat;
    // If all coefficients were zero, `terms` stays empty and `np_sum` passes the empty list to
    // NumPy, which gives 0.0. When no key matched at all, the integer 0 was returned earlier.
    nb::list terms;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The value is the left operand, so for an engine's variable it is normally the variable's
        // own multiplication that is tried first.
        PyObject *t = PyNumber_Multiply(PyList_GET_ITEM(values.ptr(), i), PyList_GET_ITEM(coeffs.ptr(), i));
        if (!t) {
            // Takes the pending error out of the interpreter, so that its text can be examined and
            // the `repr` calls below can run without an exception already set.
            nb::python_error e;
            // Some engines refuse a product with a TypeError without text: it gets one naming the pair.
            if (e.matches(PyExc_TypeError) && str(e.value()).empty()) {
                raise_chained(PyExc_TypeError,
                              nb::make_tuple(nb::str(("prod: the coefficient " +
                                                      zarn::repr(PyList_GET_ITEM(coeffs.ptr(), i)) +
                                                      " cannot multiply the value " +
                                                      zarn::repr(PyList_GET_ITEM(values.ptr(), i)))
                                                         .c_str())),
                              e.value(), true);
            }
            throw e;
        }
        terms.append(nb::steal(t));
    }
    return np_sum(terms);
}

// Takes the rows of `keyset`, redefined or not, and puts a "*" back wherever the pattern has "-",
// so that each row has the pattern's length again. The rows are changed in place.
nb::object key_pattern_set(nb::handle self, nb::args pattern) {
    nb::object key_set = call_attr(self, s_keyset, pattern);
    size_t n = count_of(pattern);
    // A one-item pattern gets the result of `keyset` unchanged, with no "*" inserted.
    if (n == 1) return key_set;
    Py_ssize_t rows = PyObject_Size(key_set.ptr());
    if (rows < 0) throw nb::python_error();
    nb::str star("*");
    // Goes from left to right because position i is the right place only once the earlier gaps are
    // filled. For the pattern ("-", 2, "-") the row [2] becomes ["*", 2] at i = 0 and ["*", 2,
    // "*"] at i = 2.
    for (size_t i = 0; i < n; ++i) {
        if (!item_equals(PyTuple_GET_ITEM(pattern.ptr(), i), "-")) continue;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            nb::object row = key_set[nb::int_(r)];
            if (PyList_Check(row.ptr())) {
                if (PyList_Insert(row.ptr(), (Py_ssize_t)i, star.ptr()) < 0) throw nb::python_error();
            } else {
                // A redefined `keyset` may return rows of another type; those need an `insert`
                // method of their own.
                row.attr("insert")(i, star);
            }
        }
    }
    return key_set;
}

// Keys of any mapping offering keys(), queried afresh on every call.
nb::list key_set_for_gurobi(nb::handle self, nb::args pattern) {
    // The index is a temporary one, built from what `keys()` returns and discarded at the end. The
    // instance's `_keyindex` is neither used nor needed, which is why objects other than a
    // tupledict work too.
    KeyIndex tmp;
    nb::object keys = self.attr("keys")();
    tmp.build_from_keys(keys.ptr());
    Selection sel;
    sel.scalar = tmp.scalar_rows();
    if (!tmp.has_elements()) {
        sel.no_elements = true;
    } else if (count_of(pattern) == 0) {
        sel.all_in_order = true;
    } else {
        sel = tmp.query(items_of(pattern), count_of(pattern), false, false);
    }
    return tmp.keys_as_lists(sel);
}

// The pattern filter applied to a given key array.
nb::object key_np_array_static(nb::handle ava_key_array, nb::args pattern) {
    // Accepts whatever NumPy can turn into an array, but only with one or two dimensions: a 1-D
    // array holds plain keys, a 2-D array one key per row. The keys go through a temporary index,
    // and the result is given the input's dtype.
    nb::object arr = py_attr("numpy", "asarray")(ava_key_array);
    long ndim = nb::cast<long>(arr.attr("ndim"));
    if (ndim != 1 && ndim != 2) raise(PyExc_ValueError, "键数组必须是一维或二维数组");
    nb::object dtype = arr.attr("dtype");
    nb::list keys = ndim == 2 ? keys_from_array(arr) : nb::borrow<nb::list>(arr.attr("tolist")());
    KeyIndex tmp;
    tmp.build_from_keys(keys.ptr());
    size_t n = count_of(pattern);
    Selection sel;
    // Taken from the shape of the input and not from the index, so the result for a 1-D array
    // follows that input.
    sel.scalar = ndim == 1;
    if (!tmp.has_elements()) {
        nb::object shape = arr.attr("shape");
        long cols = ndim == 2 ? nb::cast<long>(shape[1]) : 0;
        bool rows = nb::cast<long>(shape[0]) > 0;
        // Rows without positions: one empty row; otherwise nothing.
        if (ndim == 2 && rows && cols == 0) return py_attr("numpy", "empty")(nb::make_tuple(1, 0), "dtype"_a = dtype);
        return py_attr("numpy", "empty")(ndim == 2 ? nb::make_tuple(0, 0) : nb::make_tuple(0), "dtype"_a = dtype);
    }
    if (n == 0) {
        // No item keeps a position: distinct values for 1-D, one empty row for 2-D.
        if (ndim == 2) return py_attr("numpy", "empty")(nb::make_tuple(1, 0), "dtype"_a = dtype);
        // The tuple needs a name of its own: `items_of` returns pointers into it, which have to
        // stay valid until the query has finished.
        nb::object any = nb::make_tuple("*");
        sel = tmp.query(items_of(any), 1, false, false);
    } else {
        sel = tmp.query(items_of(pattern), n, false, false);
    }
    nb::object result = tmp.np_array(sel);
    // The keys were converted to Python values on the way and lost their NumPy type, so the dtype
    // is restored here. An int32 array in gives an int32 array out.
    return py_attr("numpy", "asarray")(result, "dtype"_a = dtype);
}

// Answers True or None, not False; a caller can test the result for truth but should not compare
// it with False.
nb::object is_match_coeff_key(nb::handle coeff, nb::handle key) {
    int r = PySequence_Contains(coeff.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r ? nb::object(nb::bool_(true)) : nb::none();
}

// ---------------------------------------------------------------------------------------------
// Classes

// The public operations are fast methods (src/common/py.hpp): no overload dispatcher on these hot
// paths, and their parameters shown to inspect.signature. `pattern` is the *pattern tuple.
using PatternOp = nb::object (*)(nb::handle self, nb::args pattern);
// Wraps a body as a method taking `*pattern`. The arguments arrive in the order of the parameter
// list, so `a[0]` is the tuple already collected from the caller's positional arguments.
nb::object pattern_op(const char *cls, const char *name, PatternOp body, const char *doc = nullptr) {
    std::string qualname = std::string(cls) + "." + name;
    return fast_method(name, {fast_star("pattern")}, [body](nb::handle self, const nb::handle *a) {
        return body(self, nb::borrow<nb::args>(a[0]));
    }, kModule, qualname.c_str(), doc);
}
using CoeffOp = nb::object (*)(nb::handle self, nb::handle coeff, nb::args pattern);
// The same for operations with a coefficient argument: `a[0]` is `coeff` and `a[1]` the collected
// pattern tuple, matching the order of the two parameters declared here.
nb::object coeff_op(const char *cls, const char *name, CoeffOp body, const char *doc = nullptr) {
    std::string qualname = std::string(cls) + "." + name;
    return fast_method(name, {fast_param("coeff"), fast_star("pattern")}, [body](nb::handle self, const nb::handle *a) {
        return body(self, a[0], nb::borrow<nb::args>(a[1]));
    }, kModule, qualname.c_str(), doc);
}

// An abstract operation: a C++ function marked abstract for ABCMeta, with its docstring.
nb::object abstract(const char *name, nb::object fn, const char *doc) {
    std::string qualname = std::string("ITupledict.") + name;
    return abstract_method(fn, qualname.c_str(), doc);
}

void register_keyindex() {
    // Running the module body again must not register the class a second time.
    if (nb::type<KeyIndex>().is_valid()) return;
    // The index holds Python references, and the instance holds the index, so a reference cycle
    // can pass through it. These two slots let the garbage collector see such a cycle and break
    // it.
    static PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)+[](PyObject *self, visitproc visit, void *arg) -> int {
             // An instance of a heap type owns a reference to its type, which the collector has to
             // be told about as well.
             Py_VISIT(Py_TYPE(self));
             // The Python object can exist before its C++ part has been constructed; until then
             // there is no KeyIndex to walk through.
             if (!nb::inst_ready(self)) return 0;
             return nb::inst_ptr<KeyIndex>(self)->traverse(visit, arg);
         }},
        {Py_tp_clear, (void *)+[](PyObject *self) -> int {
             if (nb::inst_ready(self)) nb::inst_ptr<KeyIndex>(self)->clear_refs();
             return 0;
         }},
        {0, nullptr}};
    nb::class_<KeyIndex>(import_module("zarn._zarn"), "KeyIndex", nb::type_slots(slots))
        .def(nb::init<>())
        .def("__getstate__",
             [](const KeyIndex &k) {
                 // Only the shape of the keys is saved, with None for an unknown dimension. The
                 // tables are left out, since `refresh` can build them again from `data`.
                 return nb::make_tuple(k.dim < 0 ? nb::object(nb::none()) : nb::object(nb::int_(k.dim)), k.tuple_keys);
             })
        .def("__setstate__", [](nb::handle self, nb::tuple state) {
            if (PyTuple_GET_SIZE(state.ptr()) != 2) raise(PyExc_ValueError, "键索引的状态无效");
            nb::object d = state[0];
            Py_ssize_t dim = d.is_none() ? -1 : nb::cast<Py_ssize_t>(d);
            int tuple_keys = nb::cast<int>(state[1]);
            if (nb::inst_ready(self)) {
                // Called again on a live index: its tables are released first.
                nb::inst_ptr<KeyIndex>(self)->restore(dim, tuple_keys);
                return;
            }
            // Unpickling makes the object without calling `__init__`, so the C++ part is
            // constructed here in its place. It is marked ready before `restore` runs, so that
            // nanobind will destroy it properly even if `restore` throws.
            KeyIndex *k = new (nb::inst_ptr<KeyIndex>(self)) KeyIndex();
            nb::inst_mark_ready(self);
            k->restore(dim, tuple_keys);
        });
}

// The item read (`__getitem__`): the entry of `data`, else UserDict's rules. It is also the
// classes' item slot, so that `td[key]` does not go through a method call.
PyObject *getitem_slot(PyObject *self, PyObject *key) {
    // Follows the rules of a C slot: it returns a new reference, or null with a Python error set,
    // and lets no C++ exception out, since the interpreter calling it could not handle one.
    PyObject *d = data_field().get(self);
    if (!d) return nullptr;
    nb::object data = nb::steal(d);
    // A plain dict is answered at once when it has the key. A miss goes on to `userdict_get`,
    // which looks again and then applies `__missing__` or raises KeyError.
    if (PyDict_CheckExact(d)) {
        PyObject *v = PyDict_GetItemWithError(d, key);
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    try {
        return userdict_get(self, data, key).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Our item read as the class's slot. Classes derived later get the interpreter's slot, which
// calls whatever `__getitem__` they reach.
void install_getitem_slot(nb::handle cls) {
    ((PyTypeObject *)cls.ptr())->tp_as_mapping->mp_subscript = &getitem_slot;
    // The slot was written directly into the type object, so the interpreter has to be told to
    // drop what it has cached about the type.
    PyType_Modified((PyTypeObject *)cls.ptr());
}

// Takes over the key shape but none of the tables. A copy thus keeps the dimension of its source,
// and its index is built when a query first needs it.
nb::object fresh_index_like(const KeyIndex &src) {
    nb::object o = keyindex_type()();
    KeyIndex *k = nb::inst_ptr<KeyIndex>(o);
    k->dim = src.dim;
    k->tuple_keys = src.tuple_keys;
    return o;
}

// Builds the abstract base class: a namespace of methods, the generic bases, then the class itself
// through ABCMeta. The item read and write are real and work straight on `data` without an index;
// the pattern operations are abstract.
nb::object make_itupledict(nb::handle O, nb::handle K) {
    nb::dict ns;
    ns["__doc__"] = nb::none();
    ns["__setitem__"] = method(
        "__setitem__",
        [](nb::handle self, nb::handle key, nb::handle item) {
            nb::object data = data_of(self);
            if (PyObject_SetItem(data.ptr(), key.ptr(), item.ptr()) < 0) throw nb::python_error();
        },
        "key"_a.none(), "item"_a.none());
    ns["__getitem__"] = method(
        "__getitem__",
        [](nb::handle self, nb::handle key) -> nb::object { return checked(getitem_slot(self.ptr(), key.ptr())); },
        "key"_a.none());
    // Shared bodies for the abstract operations. They return None, so a subclass that calls the
    // base version gets no result from it.
    PatternOp none1 = [](nb::handle, nb::args) -> nb::object { return nb::none(); };
    CoeffOp none2 = [](nb::handle, nb::handle, nb::args) -> nb::object { return nb::none(); };
    const char *I = "ITupledict";
    ns["prod"] = abstract("prod", coeff_op(I, "prod", none2), kCoeffDoc);
    ns["select"] = abstract("select", pattern_op(I, "select", none1), nullptr);
    ns["sum"] = abstract("sum", pattern_op(I, "sum", none1), kSumDoc);
    ns["quicksum"] = abstract("quicksum", pattern_op(I, "quicksum", none1), kSumDoc);
    ns["quickselect"] = abstract("quickselect", pattern_op(I, "quickselect", none1), kSelectDoc);
    ns["quickprod"] = abstract("quickprod", coeff_op(I, "quickprod", none2), kCoeffDoc);
    ns["keyset"] = abstract("keyset", pattern_op(I, "keyset", none1), kKeysetDoc);
    ns["keyPatternSet"] = abstract("keyPatternSet", pattern_op(I, "keyPatternSet", none1), kKeyPatternDoc);

    nb::dict names;
    names["Any"] = py_attr("typing", "Any");
    annotate(ns["prod"], names, {{"coeff", "dict"}}, "Any");
    for (const char *op : {"select", "quickselect", "keyset", "keyPatternSet"}) annotate(ns[op], names, {}, "list");

    nb::object unpacked = nb::steal(PyObject_GetItem(py_attr("typing_extensions", "Unpack").ptr(), K.ptr()));
    if (!unpacked.is_valid()) throw nb::python_error();
    nb::object params = nb::make_tuple(O, unpacked);
    nb::object generic = nb::steal(PyObject_GetItem(py_attr("typing_extensions", "Generic").ptr(), params.ptr()));
    if (!generic.is_valid()) throw nb::python_error();
    nb::object orig_bases = nb::make_tuple(py_attr("collections", "UserDict"), generic);
    // `Generic[...]` is not itself a class and cannot be passed to the metaclass. `resolve_bases`
    // replaces it by real bases, as a class statement does, and `__orig_bases__` keeps the
    // original form for the typing tools.
    nb::object bases = py_attr("types", "resolve_bases")(orig_bases);
    ns["__orig_bases__"] = orig_bases;
    nb::object cls = make_class("ITupledict", bases, ns, nb::str(kModule), py_attr("abc", "ABCMeta"));
    install_getitem_slot(cls);
    return cls;
}

// What __init__ sets on a new tupledict before it takes any items.
void init_empty(nb::handle self) {
    // Gives the instance an empty index and an empty dictionary together, so the two agree from
    // the start. `new_tupledict` depends on this being the whole of what `__init__` does when
    // called without arguments.
    if (PyObject_SetAttr(self.ptr(), s_keyindex, keyindex_type()().ptr()) < 0) throw nb::python_error();
    nb::dict data;
    if (PyObject_SetAttr(self.ptr(), s_data, data.ptr()) < 0) throw nb::python_error();
}

// Builds the concrete class and records its functions in the `fn_` variables. `own` and
// `new_tupledict` compare against these, so they give a meaningful answer only after this has run.
nb::object make_tupledict_class(nb::handle base) {
    nb::dict ns;
    ns["__doc__"] = nb::str("\n    the keys are a tuplelist.\n    ");
    // The bases define no allocation of their own: object's, given the class alone.
    ns["__new__"] = static_method(fast_function(
        "__new__", {fast_param("cls"), fast_star("args"), fast_kwstar("kwargs")},
        [](const nb::handle *a) { return builtin("object").attr("__new__")(a[0]); }, kModule));
    // Recorded as the object stored in the namespace; `new_tupledict` compares it with what it
    // finds on the class to see whether `__new__` has been replaced.
    fn_new = nb::handle(ns["__new__"]).ptr();
    ns["__init__"] = fast_method("__init__", {fast_star("args"), fast_kwstar("kwargs")}, [](nb::handle self, const nb::handle *a) {
        nb::handle args = a[0], kwargs = a[1];
        // The count in the message includes `self`, as Python's own messages do: `tupledict(a, b)`
        // reports 3 given.
        if (PyTuple_GET_SIZE(args.ptr()) > 1)
            raise(PyExc_TypeError, "__init__() takes from 1 to 2 positional arguments but " +
                                       std::to_string(PyTuple_GET_SIZE(args.ptr()) + 1) + " were given");
        // Comes before the items are taken in, because `update` stores them one by one and a store
        // needs both fields.
        init_empty(self);
        nb::handle first = PyTuple_GET_SIZE(args.ptr()) == 1 ? nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)) : nb::handle();
        // None is treated like a missing argument. The items go through the instance's `update`,
        // so a subclass's version sees them; keyword arguments follow as one mapping and override
        // equal keys.
        if (first.is_valid() && !first.is_none()) call_attr(self, s_update, nb::make_tuple(first));
        if (PyDict_GET_SIZE(kwargs.ptr()) > 0) call_attr(self, s_update, nb::make_tuple(kwargs));
        return nb::none();
    }, kModule, "tupledict.__init__");
    fn_init = nb::handle(ns["__init__"]).ptr();
    ns["__setitem__"] = method("__setitem__", [](nb::handle self, nb::handle key, nb::handle value) {
        store(self, key, value);
    }, "key"_a.none(), "value"_a.none());
    ns["__delitem__"] = method("__delitem__", [](nb::handle self, nb::handle key) {
        IndexRef ir = index_of(self);
        // Invalidated before the deletion, so no path leaves a stale index behind. If the key is
        // absent, the KeyError comes from the dictionary itself.
        ir.ki->invalidate();
        nb::object data = data_of(self);
        if (PyObject_DelItem(data.ptr(), key.ptr()) < 0) throw nb::python_error();
    }, "key"_a.none());
    ns["clear"] = fast_operation(kModule, "tupledict", "clear", [](nb::handle self) {
        IndexRef ir = index_of(self);
        // As with deletion, the index is given up first, so it cannot outlive the entries even if
        // a foreign mapping's `clear` fails.
        ir.ki->invalidate();
        nb::object data = data_of(self);
        if (PyDict_Check(data.ptr())) PyDict_Clear(data.ptr());
        else data.attr("clear")();
    });
    // update(other=(), /, **kwds): `other` is positional only, so a keyword named "other" is an entry.
    ns["update"] = fast_method("update", {fast_star("args"), fast_kwstar("kwds")}, [](nb::handle self, const nb::handle *a) {
        Py_ssize_t n = PyTuple_GET_SIZE(a[0].ptr());
        if (n > 1) raise(PyExc_TypeError, "update expected at most 1 argument, got " + std::to_string(n));
        nb::object empty = nb::tuple();
        update(self, n == 1 ? nb::handle(PyTuple_GET_ITEM(a[0].ptr(), 0)) : nb::handle(empty), nb::borrow<nb::kwargs>(a[1]));
        return nb::none();
    }, kModule, "tupledict.update");
    ns["__ior__"] = method("__ior__", [](nb::handle self, nb::handle other) -> nb::object {
        // From a UserDict, another tupledict included, the inner `data` is used, so the entries
        // are copied without going through that object's item read.
        nb::object src = nb::isinstance(other, py_attr("collections", "UserDict")) ? other.attr("data")
                                                                                   : nb::borrow(other);
        update(self, src, nb::kwargs());
        // An in-place operator has to return the object, since Python assigns the result back to
        // the name on the left.
        return nb::borrow(self);
    }, "other"_a.none());
    ns["__copy__"] = method("__copy__", [](nb::handle self) -> nb::object {
        nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
        // The copy is made without `__init__`, and the instance dictionary is carried over
        // instead, so that attributes added by a subclass or a user come along.
        nb::object inst = cls.attr("__new__")(cls);
        nb::object src = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        nb::object dst = nb::steal(PyObject_GenericGetDict(inst.ptr(), nullptr));
        if (!src.is_valid() || !dst.is_valid()) throw nb::python_error();
        if (PyDict_Update(dst.ptr(), src.ptr()) < 0) throw nb::python_error();
        nb::object data = nb::borrow(src)["data"];
        // Replaces the two fields the copy must not share: with a common dict or index, a store
        // into one object would show up in the other. The values themselves are shared, as in any
        // shallow copy.
        dst["data"] = data.attr("copy")();
        dst["_keyindex"] = fresh_index_like(*index_of(self).ki);
        return inst;
    });

    const char *T = "tupledict";
    nb::object f_prod = coeff_op(T, "prod", &prod, kCoeffDoc);
    ns["prod"] = f_prod;
    ns["_is_match_coeff_key"] = method("_is_match_coeff_key", [](nb::handle, nb::handle coeff, nb::handle key) {
        return is_match_coeff_key(coeff, key);
    }, "coeff"_a.none(), "key"_a.none());
    ns["_key_set_for_gurobi"] = method("_key_set_for_gurobi", &key_set_for_gurobi, "pattern"_a);
    ns["_key_np_array_"] = static_method(function("_key_np_array_", &key_np_array_static, "ava_key_array"_a.none(), "pattern"_a));
    nb::object f_key_np_array = method("_key_np_array", &key_np_array, "pattern"_a);
    ns["_key_np_array"] = f_key_np_array;
    ns["keyset"] = pattern_op(T, "keyset", [](nb::handle self, nb::args pattern) { return nb::object(keyset(self, pattern)); });
    ns["keyPatternSet"] = pattern_op(T, "keyPatternSet", &key_pattern_set);
    nb::object f_select = pattern_op(T, "select", [](nb::handle self, nb::args pattern) {
        return nb::object(select(self, pattern));
    });
    ns["select"] = f_select;
    nb::object f_sum = pattern_op(T, "sum", &sum);
    ns["sum"] = f_sum;
    ns["quickprod"] = coeff_op(T, "quickprod", [](nb::handle self, nb::handle coeff, nb::args pattern) -> nb::object {
        // The direct call saves an attribute lookup and an argument tuple. When a subclass
        // redefines `prod`, the arguments are joined into (coeff, *pattern) and its version is
        // called.
        if (own(self, s_prod, fn_prod)) return prod(self, coeff, pattern);
        nb::object fn = nb::steal(PyObject_GetAttr(self.ptr(), s_prod));
        if (!fn.is_valid()) throw nb::python_error();
        nb::object args = nb::steal(PySequence_Concat(nb::make_tuple(coeff).ptr(), pattern.ptr()));
        if (!args.is_valid()) throw nb::python_error();
        PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    nb::dict names;
    annotate(ns["prod"], names, {{"coeff", "dict"}});
    for (const char *op : {"select", "keyset", "keyPatternSet"}) annotate(ns[op], names, {}, "list");
    ns["quickselect"] = pattern_op(T, "quickselect", [](nb::handle self, nb::args pattern) -> nb::object {
        if (own(self, s_select, fn_select)) return select(self, pattern);
        return call_attr(self, s_select, pattern);
    }, kSelectDoc);
    // Asks here whether `sum` was redefined; a redefined `select` is noticed later, inside `sum`
    // itself.
    ns["quicksum"] = pattern_op(T, "quicksum", [](nb::handle self, nb::args pattern) -> nb::object {
        if (own(self, s_sum, fn_sum)) return sum(self, pattern);
        return call_attr(self, s_sum, pattern);
    });

    // The dimension of the keys, None in Python for -1 in the index. Setting it also discards the
    // tables and what was known about whether the keys are tuples.
    ns["_dim"] = property(
        function("_dim", [](nb::handle self) -> nb::object {
            KeyIndex *k = index_of(self).ki;
            return k->dim < 0 ? nb::object(nb::none()) : nb::object(nb::int_(k->dim));
        }),
        function("_dim", [](nb::handle self, nb::handle value) {
            KeyIndex *k = index_of(self).ki;
            Py_ssize_t dim = -1;
            if (!value.is_none()) {
                // bool is a subclass of int in Python, so True would pass as dimension 1 without
                // the second test.
                if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
                    raise(PyExc_TypeError, "tupledict的_dim必须是非负整数或None");
                dim = PyLong_AsSsize_t(value.ptr());
                // -1 is the error value of the conversion but also a number the caller may have
                // passed; only a pending error tells them apart. A real -1 is refused on the next
                // line.
                if (dim == -1 && PyErr_Occurred()) throw nb::python_error();
                if (dim < 0) raise(PyExc_ValueError, "tupledict的_dim必须是非负整数或None");
            }
            k->invalidate();
            k->dim = dim;
            k->tuple_keys = -1;
        }, "self"_a, "value"_a.none()));
    ns["_key_array"] = property(function("_key_array", [](nb::handle self) { return key_array(self); }));
    // Reads as True when `data` is a dict, the index matches it and nothing has been stored since
    // the last refresh; otherwise None. A replaced value therefore clears it too, although the
    // index stays usable.
    ns["_key_ok"] = property(
        function("_key_ok", [](nb::handle self) -> nb::object {
            IndexRef ir = index_of(self);
            nb::object data = data_of(self);
            bool ok = PyDict_Check(data.ptr()) && ir.ki->fresh(data.ptr()) && !ir.ki->stored;
            return ok ? nb::object(nb::bool_(true)) : nb::none();
        }),
        function("_key_ok", [](nb::handle self, nb::handle value) {
            // Assigning anything but True itself invalidates the index. Assigning True does
            // nothing, so it cannot make an outdated index count as current.
            if (!(value.ptr() == Py_True)) index_of(self).ki->invalidate();
        }, "self"_a, "value"_a.none()));

    nb::object cls = make_class("tupledict", nb::make_tuple(base), ns, nb::str(kModule), py_attr("abc", "ABCMeta"));
    install_getitem_slot(cls);
    // The references are released on purpose and stay alive for the life of the process. `own`
    // compares addresses, and a freed function's address could otherwise be reused by another
    // object.
    fn_key_np_array = f_key_np_array.release().ptr();
    fn_select = f_select.release().ptr();
    fn_sum = f_sum.release().ptr();
    fn_prod = f_prod.release().ptr();
    fn_setitem = nb::handle(cls.attr("__setitem__")).ptr();
    Py_INCREF(fn_setitem);
    return cls;
}

}  // namespace

nb::handle tupledict_class() { return py_attr(kModule, "tupledict"); }

nb::object make_tupledict(nb::handle pairs) { return tupledict_class()(pairs); }

// tupledict(): while the class's own __new__ and __init__ are in place and its metaclass makes
// instances as type does, the instance is made as they would make it, without the calls between.
nb::object new_tupledict() {
    nb::handle cls = tupledict_class();
    PyTypeObject *t = (PyTypeObject *)cls.ptr();
    static ClassAttribute new_attr(intern("__new__")), init_attr(intern("__init__"));
    new_attr.refresh(t);
    init_attr.refresh(t);
    // Any replaced part sends the call through the ordinary constructor: `__new__`, `__init__`, or
    // a metaclass with its own way of calling a class.
    if (new_attr.found() != fn_new || init_attr.found() != fn_init || Py_TYPE(t)->tp_call != PyType_Type.tp_call)
        [[unlikely]]
        return cls();
    static PyObject *const no_args = PyTuple_New(0);
    nb::object self = nb::steal(PyBaseObject_Type.tp_new(t, no_args, nullptr));  // object.__new__(cls)
    if (!self.is_valid()) throw nb::python_error();
    init_empty(self);
    return self;
}

// Writes through our own store directly and does not look for a `__setitem__` redefined in a
// subclass.
void tupledict_store(nb::handle td, nb::handle key, nb::handle value) { store(td, key, value); }

void check_family_keys(nb::handle keys) {
    // Both start at -1, meaning that nothing is known yet, and the same two variables are handed
    // to each check, so that keys can be judged against one another and not just one by one. An
    // empty collection passes.
    Py_ssize_t dim = -1;
    int tuple_keys = -1;
    if (PyList_CheckExact(keys.ptr()) || PyTuple_CheckExact(keys.ptr())) {  // the keys of get_combinations
        PyObject **item = PySequence_Fast_ITEMS(keys.ptr());
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(keys.ptr()); i < n; ++i)
            containers::check_key_shape(item[i], dim, tuple_keys);
        return;
    }
    for (nb::handle key : keys) containers::check_key_shape(key.ptr(), dim, tuple_keys);
}

ZARN_MODULE(tupledict) {
    // The names come first, because the functions below and the static fields built on first use
    // read these variables. The index type has to be registered before an instance can be made,
    // and ITupledict has to exist before tupledict can derive from it.
    s_data = intern("data");
    s_keyindex = intern("_keyindex");
    s_key_np_array = intern("_key_np_array");
    s_select = intern("select");
    s_sum = intern("sum");
    s_prod = intern("prod");
    s_keyset = intern("keyset");
    s_update = intern("update");
    register_keyindex();

    g["abstractmethod"] = py_attr("abc", "abstractmethod");
    g["UserDict"] = py_attr("collections", "UserDict");
    for (const char *n : {"Dict", "List", "overload", "Any", "Tuple"}) g[n] = py_attr("typing", n);
    for (const char *n : {"TypeVar", "TypeVarTuple", "Generic", "Unpack"}) g[n] = py_attr("typing_extensions", n);
    g["np"] = import_module("numpy");
    g["is_list_or_tuple"] = py_attr("zarn.utilx", "is_list_or_tuple");
    g["get_length"] = py_attr("zarn.utilx", "get_length");
    // The type variables are created once and used both for the generic base and as module
    // attributes, so code that imports `K` or `O` gets the very objects ITupledict is
    // parameterised with.
    nb::object K = py_attr("typing_extensions", "TypeVarTuple")("K");
    nb::object O = py_attr("typing_extensions", "TypeVar")("O");
    g["K"] = K;
    g["O"] = O;
    nb::object itd = make_itupledict(O, K);
    g["ITupledict"] = itd;
    g["tupledict"] = make_tupledict_class(itd);
}

ZARN_MODULE(types) {
    // Both names here stand for the same abstract class, so an isinstance test against either
    // gives the same answer. Fetching it needs `zarn.tupledict` to be importable at this point.
    nb::handle itd = py_attr(kModule, "ITupledict");
    g["ITupledict"] = itd;
    g["TupleDict"] = itd;
}

}  // namespace zarn
