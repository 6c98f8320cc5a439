/*
 * Indexes the keys of a dictionary, or of a plain key list, by the value at each key position, and
 * answers wildcard and filter patterns over them. A build gives each distinct value of a position
 * a small integer id and lists the rows that hold it; a query turns pattern items into sets of
 * ids, finds the matching rows, orders them and drops repeats, and the output methods turn the
 * resulting Selection into lists or NumPy arrays. Keys and values are read from the dictionary
 * when needed, so ensure() has to run before a query. Hashing and comparing components may run
 * Python code that alters the dictionary, which is why epoch_, busy_ and fresh() are checked
 * around the work.
 */
#include "containers/key_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace zarn::containers {

namespace {

constexpr uint64_t kFib = 0x9E3779B97F4A7C15ull;

// Folds a hash to a 32-bit tag stored per id. Different tags prove different hashes and so spare
// an equality call; equal tags prove nothing, and the comparison still decides.
inline uint32_t fold(Py_hash_t h) {
    uint64_t u = (uint64_t)h;
    return (uint32_t)(u ^ (u >> 32));
}

// The mask has to be a power of two minus one. Tables start at 16 slots and double, which keeps it
// so. The multiplication spreads neighbouring integer hashes before the low bits are cut off.
inline size_t slot_of(Py_hash_t h, size_t mask) { return (size_t)(((uint64_t)h * kFib) >> 32) & mask; }

// Formatting may run the object's own code, so callers hold a reference to the object across this
// call. A Python failure surfaces as python_error.
std::string fmt(PyObject *o) {
    nb::object s = nb::steal(PyObject_Format(o, nb::str("").ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return zarn::str(s);
}

bool str_equals(PyObject *o, const char *s) {
    return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, s) == 0;
}

}  // namespace

// Tests a pattern item against a marker string. Exact ints, bools, lists and tuples are answered
// without a comparison; other non-string objects go through Python's ==, which may run their code
// and may raise.
bool item_equals(PyObject *item, const char *s) {
    if (PyUnicode_Check(item)) return str_equals(item, s);
    if (PyLong_CheckExact(item) || PyBool_Check(item) || PyList_CheckExact(item) || PyTuple_CheckExact(item))
        return false;
    nb::str text(s);
    int r = PyObject_RichCompareBool(item, text.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

KeyIndex::~KeyIndex() { release(); }

void KeyIndex::changed() { raise(PyExc_RuntimeError, "tupledict changed during the query (tupledict在查询期间被改变)"); }

void KeyIndex::Guard::finish() const {
    // Both release() and invalidate() advance epoch_, so a change is noticed even if the index was
    // made valid again in between. fresh() adds the changes made straight to the dictionary. With
    // no data_, as for a key list, the epoch alone decides.
    if (ki_.epoch_ != epoch_ || (ki_.data_ && !ki_.fresh(ki_.data_))) changed();
}

// Drops the tables but leaves dim and tuple_keys as they are, since release() does not touch them:
// an emptied index still insists on the key shape it learned. Refused while an operation is
// reading the tables.
void KeyIndex::reset() {
    if (busy_) changed();
    release();
}

void KeyIndex::restore(Py_ssize_t d, int tk) {
    // The arguments are checked before anything is reset, so a bad state leaves the index as it
    // was. Single-value keys need d == 1 and tuple keys a known length; a pair such as d = 3, tk =
    // -1 passes and means that the length is fixed but the form is still open.
    if (tk < -1 || tk > 1 || d < -1 || (tk == 1 && d < 0) || (tk == 0 && d != 1))
        raise(PyExc_ValueError, "键索引的状态无效");
    reset();
    dim = d;
    tuple_keys = tk;
}

void KeyIndex::release() {
    // Advancing the epoch makes the finish() of a guard taken earlier fail.
    ++epoch_;
    valid_ = false;
    unbuilt_ = false;
    row_tuples_ = false;
    n_ = 0;
    ncols_ = 0;
    cols_.clear();
    positions_.clear();
    positions_.shrink_to_fit();
    dense_ = true;
    // The index holds one reference per listed key, taken over from the iterator in
    // build_from_keys().
    for (PyObject *k : owned_keys_) Py_DECREF(k);
    owned_keys_.clear();
    owned_keys_.shrink_to_fit();
    Py_CLEAR(data_);
    Py_CLEAR(last_key_);
    last_pos_ = -1;
    key_array_cache = nb::object();
    has_bool_ = has_int_ = has_bigint_ = has_float_ = has_str_ = has_other_ = false;
}

// Marks the index stale without freeing its tables, so a query in progress can still read them and
// then fails in its guard. The next ensure() finds fresh() false and rebuilds.
void KeyIndex::invalidate() {
    valid_ = false;
    ++epoch_;
    key_array_cache = nb::object();
}

// Reports the references the index owns to the garbage collector. A newly added owned reference
// has to be visited here too, or cycles through it would not be collected.
int KeyIndex::traverse(visitproc visit, void *arg) {
    Py_VISIT(data_);
    Py_VISIT(last_key_);
    Py_VISIT(key_array_cache.ptr());
    for (PyObject *k : owned_keys_) Py_VISIT(k);
    return 0;
}

void KeyIndex::clear_refs() {
    // An operation in progress still reads these references, so the collector's request is ignored
    // until busy_ is down.
    if (!busy_) release();
}

// ---------------------------------------------------------------------------------------------
// Key shape

void KeyIndex::check_store(PyObject *key) { check_key_shape(key, dim, tuple_keys); }

// The first key seen fixes both length and form; later keys have to match. After ("a", 1) sets dim
// = 2 and tuple_keys = 1, the key "a" fails on length 1. After "a" sets dim = 1 and tuple_keys =
// 0, the key ("a",) passes the length test and fails on form. Lists count as tuples here.
void check_key_shape(PyObject *key, Py_ssize_t &dim, int &tuple_keys) {
    bool is_seq = PyTuple_Check(key) || PyList_Check(key);
    Py_ssize_t len = is_seq ? PySequence_Size(key) : 1;
    if (len < 0) throw nb::python_error();
    if (dim < 0) {
        dim = len;
        tuple_keys = is_seq ? 1 : 0;
        return;
    }
    if (len != dim)
        raise(PyExc_ValueError, "键" + fmt(key) + "的长度" + std::to_string(len) + "与tupledict中的维度" +
                                    std::to_string(dim) + "不匹配");
    if (tuple_keys >= 0 && tuple_keys != (is_seq ? 1 : 0))
        raise(PyExc_ValueError, "键" + fmt(key) + "与tupledict中已有的键形式不一致(元组键与单值键不能混用)");
    // Reached with an open form when the length was known beforehand, as restore() allows.
    if (tuple_keys < 0) tuple_keys = is_seq ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Building

void KeyIndex::begin_build(uint32_t n, uint32_t ncols) {
    // n_ and the columns are set before the first row is added because intern() reads earlier keys
    // back through key_at(), which checks rows against n_. tuple_keys has to be settled by now.
    n_ = n;
    ncols_ = ncols;
    row_tuples_ = tuple_keys == 1;
    cols_.clear();
    cols_.resize(ncols);
    for (auto &c : cols_) {
        c.row_vid.reserve(n);
        c.table.assign(16, kEmpty);
    }
    // Full hashes are kept per id during the build so that growing a table calls no Python hashing
    // again.
    build_hashes_.assign(ncols, pvec<Py_hash_t>());
}

// Raises index-wide flags that later choose the output type. intern() calls it for new ids, so a
// value equal to an earlier one, such as 1.0 after 1, raises no flag.
void KeyIndex::classify(PyObject *obj) {
    // Tested before int because bool is a subclass of int.
    if (PyBool_Check(obj)) {
        has_bool_ = true;
    } else if (PyLong_Check(obj)) {
        has_int_ = true;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(obj, &overflow);
        // Set for values outside long long, such as 2**63; out() and np_array() then avoid 64-bit
        // integers.
        if (overflow) has_bigint_ = true;
    } else if (PyFloat_Check(obj)) {
        has_float_ = true;
    } else if (PyUnicode_Check(obj)) {
        has_str_ = true;
    } else if (PyIndex_Check(obj)) {
        has_int_ = true;
    } else {
        has_other_ = true;
    }
}

// Re-enters the ids into a table twice the size. The ids stand for distinct values, so no equality
// test is needed and no Python code runs; hashes must already hold an entry for each id below c.d.
void KeyIndex::grow_table(Column &c, const pvec<Py_hash_t> &hashes) {
    size_t cap = c.table.size() * 2;
    c.table.assign(cap, kEmpty);
    size_t mask = cap - 1;
    for (uint32_t id = 0; id < c.d; ++id) {
        size_t s = slot_of(hashes[id], mask);
        while (c.table[s] != kEmpty) s = (s + 1) & mask;
        c.table[s] = id;
    }
}

// Returns the id of obj in this column, adding one if it is new. Ids are handed out in order of
// first appearance, and first_row remembers a row from which the value can be read back for
// comparison.
uint32_t KeyIndex::intern(Column &c, uint32_t col, PyObject *obj, uint32_t row, pvec<Py_hash_t> &hashes) {
    // The same object as in the previous row skips hashing and probing altogether.
    if (obj == c.last_obj) return c.last_id;
    Py_hash_t h = PyObject_Hash(obj);
    // -1 alone is not enough to tell an error, so the pending exception is checked as well.
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    uint32_t tag = fold(h);
    size_t mask = c.table.size() - 1;
    size_t s = slot_of(h, mask);
    while (true) {
        uint32_t id = c.table[s];
        if (id == kEmpty) break;
        if (c.tags[id] == tag) {
            nb::object rep = nb::borrow(comp(c.first_row[id], col));  // held: equality may drop the key
            // Identity counts as equality, as it does in Python's own dictionaries. One NaN object
            // therefore keeps a single id, while two separate NaN objects get two.
            int eq = rep.ptr() == obj ? 1 : PyObject_RichCompareBool(rep.ptr(), obj, Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) {
                c.last_obj = obj;
                c.last_id = id;
                return id;
            }
        }
        s = (s + 1) & mask;
    }
    uint32_t id = c.d++;
    c.table[s] = id;
    c.tags.push_back(tag);
    c.first_row.push_back(row);
    hashes.push_back(h);
    classify(obj);
    // Keeps the table at most half full: with 16 slots the ninth value triggers growth to 32.
    // Probing here and in find() stops at an empty slot, so a full table would loop forever on a
    // missing value. The hash has to be pushed first, since the rebuild covers the new id too.
    if ((size_t)c.d * 2 > c.table.size()) grow_table(c, hashes);
    c.last_obj = obj;
    c.last_id = id;
    return id;
}

// The build checks each row because check_store() has looked at the first key at most. This test
// is stricter: a list is no tuple key here, since add_row() reads components with
// PyTuple_GET_ITEM.
void KeyIndex::check_row_shape(PyObject *key) const {
    if (row_tuples_ != (bool)PyTuple_Check(key))
        raise(PyExc_ValueError, "键" + fmt(key) + "与tupledict中已有的键形式不一致(元组键与单值键不能混用)");
    if (row_tuples_ && (size_t)PyTuple_GET_SIZE(key) != ncols_)
        raise(PyExc_ValueError, "键" + fmt(key) + "的长度" + std::to_string(PyTuple_GET_SIZE(key)) +
                                    "与tupledict中的维度" + std::to_string(ncols_) + "不匹配");
}

// Rows have to arrive in order 0, 1, 2 and so on, because the id is appended and its place in
// row_vid is the row number.
void KeyIndex::add_row(uint32_t row, PyObject *key) {
    check_row_shape(key);
    if (row_tuples_) {
        for (uint32_t j = 0; j < ncols_; ++j) {
            Column &c = cols_[j];
            c.row_vid.push_back(intern(c, j, PyTuple_GET_ITEM(key, j), row, build_hashes_[j]));
        }
    } else {
        Column &c = cols_[0];
        c.row_vid.push_back(intern(c, 0, key, row, build_hashes_[0]));
    }
}

// Turns the ids gathered per row into row lists per id, by a counting sort, and marks the index
// valid.
void KeyIndex::finish_build() {
    for (auto &c : cols_) {
        // The shortcut pointer carries no reference, so it is dropped once the rows are in.
        c.last_obj = nullptr;
        if (c.d == n_) {
            // Every value distinct: ids are the rows themselves.
            c.identity = true;
            pvec<uint32_t>().swap(c.row_vid);
            pvec<uint32_t>().swap(c.first_row);
            continue;
        }
        // For row_vid {0, 1, 0} the counts give offsets {0, 2, 1}, the running sum makes them {0,
        // 2, 3}, and post_rows becomes {0, 2, 1}: id 0 owns rows 0 and 2, id 1 owns row 1.
        c.offsets.assign((size_t)c.d + 1, 0);
        for (uint32_t v : c.row_vid) ++c.offsets[(size_t)v + 1];
        for (uint32_t i = 0; i < c.d; ++i) c.offsets[(size_t)i + 1] += c.offsets[i];
        c.post_rows.resize(n_);
        pvec<uint32_t> fill(c.offsets.begin(), c.offsets.end() - 1);
        // Rows are placed in ascending order, so each id's list is sorted. The galloping search in
        // query() depends on that.
        for (uint32_t r = 0; r < n_; ++r) c.post_rows[fill[c.row_vid[r]]++] = r;
        c.first_row.shrink_to_fit();
        c.tags.shrink_to_fit();
    }
    build_hashes_.clear();
    build_hashes_.shrink_to_fit();
    valid_ = true;
}

Py_ssize_t KeyIndex::start_rows(PyObject *data) {
    Py_ssize_t size = PyDict_GET_SIZE(data);
    // Row numbers and ids share 32 bits with kEmpty, the mark of a free slot, so the count has to
    // stay below it.
    if ((size_t)size >= (size_t)kEmpty) raise(PyExc_OverflowError, "tupledict中的键过多");
    if (size > 0 && tuple_keys < 0) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        PyDict_Next(data, &pos, &k, &v);
        // Held because a shape error formats the key, and that may run the key's own code.
        nb::object first = nb::borrow(k);
        check_store(first.ptr());
    }
    return size;
}

// Rebuilds the index for data unless it is already current. A record left by values_unindexed()
// counts as current for freshness but has no tables, so it is rebuilt as well.
void KeyIndex::ensure(PyObject *data) {
    if (fresh(data) && !unbuilt_) return;
    if (busy_) changed();  // an operation in progress reads the tables: they cannot be rebuilt now
    try {
        // Comes before the guard, since reset() refuses to run while busy_ is up and advances the
        // epoch that finish() compares.
        reset();
        Guard guard(*this);
        Py_ssize_t size = start_rows(data), pos = 0;
        PyObject *k, *v;
        uint32_t ncols = tuple_keys == 1 ? (uint32_t)dim : 1;
        begin_build((uint32_t)size, size > 0 ? ncols : 0);
        // A reference is held so that data_ cannot become the address of another dictionary, which
        // fresh() would take for this one. It is set before the loop because intern() reads
        // earlier keys through it.
        Py_INCREF(data);
        data_ = data;
        uint32_t row = 0;
        while (PyDict_Next(data, &pos, &k, &v)) {
            if (row >= n_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            check_signals(row, 4096);
            uint32_t entry = (uint32_t)(pos - 1);
            // While entry numbers equal row numbers, no position list is stored. At the first gap
            // the list is filled in for the rows so far: with entry 2 deleted, rows 0 and 1 sit at
            // 0 and 1 and row 2 at 3, so positions_ becomes {0, 1} and then gets 3.
            if (dense_ && entry != row) {
                dense_ = false;
                positions_.resize(row);
                std::iota(positions_.begin(), positions_.end(), 0u);
            }
            if (!dense_) positions_.push_back(entry);
            nb::object key = nb::borrow(k);  // hashing a component may run code that drops the key
            add_row(row, key.ptr());
            ++row;
            last_pos_ = (Py_ssize_t)entry;
            // Hands the held reference over to last_key_. After the loop it is the dictionary's
            // last key, which fresh() compares by identity.
            Py_XSETREF(last_key_, key.release().ptr());
        }
        if (row != n_ || (size_t)PyDict_GET_SIZE(data) != n_)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        // Must precede finish(), whose fresh() test fails while valid_ is false.
        finish_build();
        guard.finish();  // nothing changed the keys while they were hashed
    } catch (...) {
        // A half-built index is dropped, unless another operation still holds busy_ and reads the
        // tables.
        if (!busy_) release();
        throw;
    }
}

namespace {

// A key component whose hashing and equality with any other such component run no Python code and
// cannot fail.
inline bool plain_component(PyObject *o) {
    // Exact types only: a subclass may bring its own __hash__ or __eq__.
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None;
}

}  // namespace

// Fetches all values without building tables. Returns false when the caller has to go through the
// tables instead, and true with out filled otherwise. The key shapes are checked on the way, so a
// bad key raises here as it would in a build.
bool KeyIndex::values_unindexed(PyObject *data, nb::list &out) {
    if (fresh(data)) {
        if (!unbuilt_) return false;  // the tables answer at once
    } else {
        // The steps of `ensure` up to the tables, in its order and with its errors.
        if (busy_) changed();
        try {
            reset();
            Guard guard(*this);
            Py_ssize_t size = start_rows(data), pos = 0;
            PyObject *k, *v;
            n_ = (uint32_t)size;
            row_tuples_ = tuple_keys == 1;
            ncols_ = size > 0 ? (row_tuples_ ? (uint32_t)dim : 1) : 0;
            uint32_t row = 0;
            nb::object last;
            while (PyDict_Next(data, &pos, &k, &v)) {
                if (row >= n_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                check_signals(row, 4096);
                nb::object key = nb::borrow(k);
                check_row_shape(key.ptr());
                // Any other component: its hashing in the build may run code, so the build runs now.
                if (row_tuples_) {
                    // Returning early leaves valid_ false, so a following ensure() starts from
                    // scratch.
                    for (uint32_t j = 0; j < ncols_; ++j)
                        if (!plain_component(PyTuple_GET_ITEM(key.ptr(), j))) return false;
                } else if (!plain_component(key.ptr())) {
                    return false;
                }
                ++row;
                last_pos_ = pos - 1;
                last = std::move(key);
            }
            if (row != n_ || (size_t)PyDict_GET_SIZE(data) != n_)
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            // The record is stored after the whole pass has succeeded. valid_ together with
            // unbuilt_ lets the next call skip the scan, while ensure() still knows that it has to
            // build.
            Py_INCREF(data);
            data_ = data;
            last_key_ = last.release().ptr();
            valid_ = unbuilt_ = true;
            guard.finish();  // nothing changed the keys while they were read
        } catch (...) {
            if (!busy_) release();
            throw;
        }
    }
    if (!has_elements()) {
        out = nb::list();
        return true;
    }
    PyObject *vals = PyDict_Values(data);
    if (!vals) throw nb::python_error();
    out = nb::steal<nb::list>(vals);
    return true;
}

// Builds over an iterable of keys with no dictionary behind it. The keys are collected in full
// first, since iterating may run Python code; data_ stays null, so key_at() reads owned_keys_. The
// list may repeat a key.
void KeyIndex::build_from_keys(PyObject *iterable) {
    try {
        reset();
        nb::object it = nb::steal(PyObject_GetIter(iterable));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *k = PyIter_Next(it.ptr())) {
            owned_keys_.push_back(k);
            check_signals(owned_keys_.size(), 4096);
        }
        // PyIter_Next returns null both at the end and on an error.
        if (PyErr_Occurred()) throw nb::python_error();
        Guard guard(*this);
        size_t n = owned_keys_.size();
        if (n >= (size_t)kEmpty) raise(PyExc_OverflowError, "键过多");
        // A key list sets its own shape, so one left from earlier is forgotten; reset() would keep
        // it.
        tuple_keys = -1;
        dim = -1;
        if (n > 0) check_store(owned_keys_[0]);
        uint32_t ncols = tuple_keys == 1 ? (uint32_t)dim : 1;
        begin_build((uint32_t)n, n > 0 ? ncols : 0);
        for (uint32_t r = 0; r < n_; ++r) {
            check_signals(r, 4096);
            add_row(r, owned_keys_[r]);
        }
        finish_build();
        guard.finish();
    } catch (...) {
        if (!busy_) release();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Access

// The entry of a row in the dictionary, which must still sit at its recorded position: code run
// during a query (a component's own equality, hashing or text form) may change the dictionary.
void KeyIndex::entry_at(uint32_t row, PyObject *&k, PyObject *&v) const {
    if (row >= n_ || (!dense_ && row >= positions_.size())) changed();
    Py_ssize_t at = dense_ ? (Py_ssize_t)row : (Py_ssize_t)positions_[row];
    Py_ssize_t pos = at;
    // PyDict_Next skips unused entries. If entry 5 was deleted and 6 is in use, pos comes back as
    // 7 instead of 6, which reveals the change. The key and value handed out are borrowed.
    if (!data_ || !PyDict_Next(data_, &pos, &k, &v) || pos != at + 1)
        raise(PyExc_RuntimeError, "tupledict的键在查询期间被改变");
}

// A key read for its components must still be a tuple of the index's length, so that the index
// never reads past the end of a key that was replaced.
PyObject *KeyIndex::key_at(uint32_t row) const {
    // The reference returned is borrowed in both cases; callers that go on to run Python code take
    // their own.
    if (!owned_keys_.empty() || !data_) {
        if (row >= owned_keys_.size()) changed();
        return owned_keys_[row];
    }
    PyObject *k, *v;
    entry_at(row, k, v);
    if (row_tuples_ ? !PyTuple_Check(k) || (size_t)PyTuple_GET_SIZE(k) != ncols_ : PyTuple_Check(k)) changed();
    return k;
}

PyObject *KeyIndex::value_at(uint32_t row) const {
    PyObject *k, *v;
    entry_at(row, k, v);
    return v;
}

// Reads a row's value for a key the caller already has, insisting that the very same key object
// still sits there.
PyObject *KeyIndex::value_of(uint32_t row, PyObject *key) const {
    PyObject *k, *v;
    entry_at(row, k, v);
    if (k != key) changed();
    return v;
}

// True while the dictionary holds exactly the keys the index was built from. Stores and removals
// through the tupledict invalidate the index themselves; this catches changes made to `data`
// directly. New entries always go after the last one (or, when the dictionary compacts, move the
// last key off its position), so a key set of unchanged size that still ends with the recorded
// last key at its recorded position, with nothing after it, is the recorded key set.
bool KeyIndex::fresh(PyObject *data) const {
    if (!valid_ || data != data_ || (size_t)PyDict_GET_SIZE(data) != n_) return false;
    // The same dictionary, still empty, has no last key to compare.
    if (n_ == 0) return true;
    Py_ssize_t pos = last_pos_;
    PyObject *k, *v;
    if (!PyDict_Next(data, &pos, &k, &v) || k != last_key_ || pos != last_pos_ + 1) return false;
    return !PyDict_Next(data, &pos, &k, &v);
}

PyObject *KeyIndex::comp(uint32_t row, uint32_t col) const {
    PyObject *key = key_at(row);
    return row_tuples_ ? PyTuple_GET_ITEM(key, col) : key;
}

// Looks a value up without adding it. Python equality applies, so 1.0 finds a stored 1. Needs a
// built column.
bool KeyIndex::find(const Column &c, uint32_t col, PyObject *obj, uint32_t &out_id) const {
    Py_hash_t h = PyObject_Hash(obj);
    if (h == -1 && PyErr_Occurred()) {
        // An unhashable value equals no key component.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    }
    uint32_t tag = fold(h);
    size_t mask = c.table.size() - 1;
    size_t s = slot_of(h, mask);
    while (true) {
        uint32_t id = c.table[s];
        if (id == kEmpty) return false;
        if (c.tags[id] == tag) {
            // In an identity column first_row has been freed, and the id itself is the row.
            nb::object rep = nb::borrow(comp(c.identity ? id : c.first_row[id], col));  // held: see intern
            int eq = rep.ptr() == obj ? 1 : PyObject_RichCompareBool(rep.ptr(), obj, Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) {
                out_id = id;
                return true;
            }
        }
        s = (s + 1) & mask;
    }
}

// ---------------------------------------------------------------------------------------------
// Sort order of the values of one position (see the header for the order).

void KeyIndex::ensure_ranks(uint32_t col) {
    Column &c = cols_[col];
    if (c.rank_ok) return;
    uint32_t d = c.d;
    std::vector<uint32_t> nums, strs, others;
    // Strong references: ordering runs the components' own comparisons, which may change the
    // dictionary that holds them.
    std::vector<nb::object> held(d);
    std::vector<PyObject *> obj(d);
    bool all_i64 = true, all_float = true;
    std::vector<long long> ival;
    for (uint32_t id = 0; id < d; ++id) {
        held[id] = nb::borrow(comp(c.identity ? id : c.first_row[id], col));
        PyObject *o = held[id].ptr();
        obj[id] = o;
        if (PyLong_Check(o) || PyFloat_Check(o) || PyIndex_Check(o)) {
            nums.push_back(id);
            if (!PyFloat_Check(o)) all_float = false;
            if (!PyLong_Check(o)) all_i64 = false;
        } else if (PyUnicode_Check(o)) {
            strs.push_back(id);
        } else {
            others.push_back(id);
        }
    }
    // Ints, bools among them, are sorted as machine integers. One value beyond long long, such as
    // 2**63, sends the whole group to the mixed branch below.
    if (all_i64 && !nums.empty()) {
        ival.assign(d, 0);
        for (uint32_t id : nums) {
            int overflow = 0;
            ival[id] = PyLong_AsLongLongAndOverflow(obj[id], &overflow);
            if (overflow) {
                all_i64 = false;
                break;
            }
        }
    }
    if (all_i64 && !nums.empty()) {
        std::sort(nums.begin(), nums.end(), [&](uint32_t a, uint32_t b) { return ival[a] < ival[b]; });
    } else if (all_float && !nums.empty()) {
        std::sort(nums.begin(), nums.end(), [&](uint32_t a, uint32_t b) {
            double x = PyFloat_AS_DOUBLE(obj[a]), y = PyFloat_AS_DOUBLE(obj[b]);
            // A plain x < y is no valid ordering for std::sort when NaN occurs. Here NaN follows
            // every number, and two NaNs count as equal.
            if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
            return x < y;
        });
    } else if (!nums.empty()) {
        // Mixed kinds of numbers: each as a plain int or float (integer-like types through their
        // __index__), sorted by the interpreter's exact comparison of those, NaN last. Sorting
        // plain numbers runs no user code, so the order is consistent whatever the types do.
        nb::list keyed;
        std::vector<uint32_t> nans;
        for (uint32_t id : nums) {
            PyObject *o = obj[id];
            nb::object v;
            if (PyFloat_Check(o)) {
                if (std::isnan(PyFloat_AS_DOUBLE(o))) {
                    nans.push_back(id);
                    continue;
                }
                v = nb::float_(PyFloat_AS_DOUBLE(o));
            } else {
                v = checked(PyNumber_Index(o));
            }
            // The id settles ties between equal numbers, so the sort needs nothing beyond plain
            // numbers.
            keyed.append(nb::make_tuple(v, id));
        }
        if (PyList_Sort(keyed.ptr()) < 0) throw nb::python_error();
        size_t i = 0;
        // The sorted ids and the NaN ids together are as many as nums held, so it is refilled in
        // place.
        for (nb::handle t : keyed) nums[i++] = nb::cast<uint32_t>(nb::handle(PyTuple_GET_ITEM(t.ptr(), 1)));
        for (uint32_t id : nans) nums[i++] = id;
    }
    std::sort(strs.begin(), strs.end(), [&](uint32_t a, uint32_t b) {
        return PyUnicode_Compare(obj[a], obj[b]) < 0;
    });
    if (!others.empty()) {
        // Groups the remaining objects by type name; being stable, it leaves those of one type in
        // order of first appearance.
        std::stable_sort(others.begin(), others.end(), [&](uint32_t a, uint32_t b) {
            return std::strcmp(Py_TYPE(obj[a])->tp_name, Py_TYPE(obj[b])->tp_name) < 0;
        });
        // Inside a type, the type's own order when it has one.
        size_t i = 0;
        while (i < others.size()) {
            size_t j = i + 1;
            while (j < others.size() && Py_TYPE(obj[others[j]]) == Py_TYPE(obj[others[i]])) ++j;
            if (j - i > 1) {
                nb::list group;
                // Leads from the sorted objects back to their ids. One object cannot carry two ids
                // in a column, so the pointer is a unique key.
                std::unordered_map<PyObject *, uint32_t> back;
                for (size_t k = i; k < j; ++k) {
                    group.append(nb::handle(obj[others[k]]));
                    back.emplace(obj[others[k]], others[k]);
                }
                if (PyList_Sort(group.ptr()) == 0) {
                    for (size_t k = i; k < j; ++k) others[k] = back[PyList_GET_ITEM(group.ptr(), k - i)];
                } else {
                    // The type has no usable order, as with complex numbers. The error is dropped
                    // and others keeps its order of first appearance, since the sort worked on a
                    // separate list.
                    PyErr_Clear();
                }
            }
            i = j;
        }
    }
    // For the values "b", 3, "a", 1 with ids 0 to 3, nums is {3, 1} and strs is {2, 0}, so rank
    // becomes {3, 1, 2, 0}.
    c.rank.resize(d);
    uint32_t r = 0;
    for (uint32_t id : nums) c.rank[id] = r++;
    for (uint32_t id : strs) c.rank[id] = r++;
    for (uint32_t id : others) c.rank[id] = r++;
    c.rank_ok = true;
}

// ---------------------------------------------------------------------------------------------
// Queries

Selection KeyIndex::query(PyObject *const *items, size_t nitems, bool strict, bool drop_as_any) {
    (void)strict;
    // Works in three steps: pattern items become a set of allowed ids per position, the rows
    // meeting all sets are collected, and these are sorted by the ranks of the kept positions.
    Selection sel;
    sel.scalar = !row_tuples_;
    if (!has_elements()) {
        sel.no_elements = true;
        return sel;
    }
    if (nitems == 0) {
        // Without a pattern the rows keep their stored order; rows and kept stay empty, so the
        // output methods have to test all_in_order first.
        sel.all_in_order = true;
        return sel;
    }
    enum : uint8_t { ANY, DROP, FILTER };
    // Tuple positions the pattern does not reach are dropped: ("*",) on keys of length 3 keeps
    // position 0 alone.
    std::vector<uint8_t> kind(ncols_, sel.scalar ? ANY : DROP);
    std::vector<std::vector<uint32_t>> allowed(ncols_);
    std::vector<char> filtered(ncols_, 0);
    long pending = -1;

    // Looks the item's values up and stores their ids for the column. Values the column does not
    // hold are left out, so an empty set means that nothing matches. The ids are sorted and
    // unique, as the intersection and the binary search in admit() require.
    auto apply_filter = [&](uint32_t col, PyObject *item, bool single) {
        std::vector<uint32_t> ids;
        const Column &c = cols_[col];
        uint32_t id;
        if (single) {
            if (find(c, col, item, id)) ids.push_back(id);
        } else {
            nb::object seq = nb::steal(PySequence_Fast(item, "pattern"));
            if (!seq.is_valid()) throw nb::python_error();
            Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.ptr());
            std::vector<nb::object> vals;
            vals.reserve((size_t)m);
            // Copied with references because find() may run component code that alters the
            // caller's list.
            for (Py_ssize_t i = 0; i < m; ++i) vals.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            for (auto &v : vals)
                if (find(c, col, v.ptr(), id)) ids.push_back(id);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        // Happens with single-value keys, where each item filters column 0: "a" followed by ["a",
        // "b"] leaves just the id of "a".
        if (filtered[col]) {
            std::vector<uint32_t> both;
            std::set_intersection(allowed[col].begin(), allowed[col].end(), ids.begin(), ids.end(),
                                  std::back_inserter(both));
            allowed[col] = std::move(both);
        } else {
            allowed[col] = std::move(ids);
            filtered[col] = 1;
        }
    };

    for (size_t i = 0; i < nitems; ++i) {
        PyObject *item = items[i];
        uint8_t k;
        bool single = false;
        // The markers count as items of their own only. Inside a list, "*" is looked up like any
        // other value.
        if (item_equals(item, "*")) {
            k = ANY;
        } else if (item_equals(item, "-")) {
            k = drop_as_any ? ANY : DROP;
        } else if (PyUnicode_Check(item) || PyLong_Check(item)) {
            k = FILTER;
            single = true;
        } else if (PyList_Check(item) || PyTuple_Check(item)) {
            k = FILTER;
        } else {
            // A bare float ends here, while the same float inside a list is accepted and looked
            // up.
            raise(PyExc_ValueError, "匹配模式" + fmt(item) + "异常");
        }
        if (sel.scalar) {
            if (k == FILTER) apply_filter(0, item, single);
            continue;
        }
        // Items beyond the key length: a filter raises at once, whereas the first kept wildcard is
        // remembered and raises after all items are read, so that errors in later items come
        // first. A dropped position is ignored.
        if (i >= ncols_) {
            if (k == FILTER)
                raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 1 with size " +
                                            std::to_string(ncols_));
            if (k == ANY && pending < 0) pending = (long)i;
            continue;
        }
        kind[i] = k;
        if (k == FILTER) apply_filter((uint32_t)i, item, single);
    }
    if (pending >= 0)
        raise(PyExc_IndexError, "index " + std::to_string(pending) + " is out of bounds for axis 1 with size " +
                                    std::to_string(ncols_));

    // Candidate rows. Two or more positions fixed to one value each: their
    // sorted row lists are intersected by galloping from list to list (leapfrog), which skips
    // whole runs of rows that cannot match, so the cost follows the matches rather than the
    // shortest list. Otherwise the rows of the most selective filtered position, each checked
    // against the other filters.
    std::vector<uint32_t> fcols;
    for (uint32_t j = 0; j < ncols_; ++j)
        if (filtered[j]) fcols.push_back(j);
    pvec<uint32_t> cand;
    if (fcols.empty()) {
        cand.resize(n_);
        std::iota(cand.begin(), cand.end(), 0u);
    } else {
        bool none = false;
        uint32_t best = fcols[0];
        size_t best_count = std::numeric_limits<size_t>::max();
        for (uint32_t j : fcols) {
            const Column &c = cols_[j];
            size_t cnt = 0;
            // Counts the rows each filter lets through. The smallest count names the position to
            // scan, and a zero count ends the search.
            for (uint32_t id : allowed[j]) cnt += c.identity ? 1 : (size_t)(c.offsets[(size_t)id + 1] - c.offsets[id]);
            if (cnt == 0) none = true;
            if (cnt < best_count) {
                best_count = cnt;
                best = j;
            }
        }
        // Row lists of the positions fixed to one value (an identity position holds one row per
        // value: the row-by-row check below handles it in constant time).
        struct Run {
            const uint32_t *b, *e;
            uint32_t col;
        };
        std::vector<Run> runs;
        for (uint32_t j : fcols) {
            const Column &c = cols_[j];
            if (c.identity || allowed[j].size() != 1) continue;
            uint32_t id = allowed[j][0];
            runs.push_back({c.post_rows.data() + c.offsets[id], c.post_rows.data() + c.offsets[(size_t)id + 1], j});
        }
        // Leapfrogging is used when the most selective position is itself fixed to one value;
        // otherwise scanning that position's rows looks at fewer candidates.
        bool leapfrog = !none && runs.size() >= 2 &&
                        std::any_of(runs.begin(), runs.end(), [&](const Run &r) { return r.col == best; });
        std::vector<char> checked(ncols_, 0);  // positions the candidate rows already satisfy
        auto admit = [&](uint32_t row) {
            for (uint32_t j : fcols) {
                if (checked[j]) continue;
                const Column &c = cols_[j];
                uint32_t v = vid(c, row);
                const auto &a = allowed[j];
                if (a.size() == 1 ? a[0] != v : !std::binary_search(a.begin(), a.end(), v)) return false;
            }
            return true;
        };
        if (none) {
            // nothing matches
        } else if (leapfrog) {
            for (const Run &r : runs) checked[r.col] = 1;
            // Shortest list first, so the search starts from its head. None is empty here, since a
            // zero count has set none.
            std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.e - a.b < b.e - b.b; });
            size_t k = runs.size();
            // Advances `b` to the first row >= x: doubling steps, then a binary search.
            auto gallop = [](const uint32_t *&b, const uint32_t *e, uint32_t x) {
                if (b == e || *b >= x) return;
                const uint32_t *lo = b;  // *lo < x
                size_t step = 1;
                // For the list {2, 5, 9, 14, 20, 31} and x = 15, lo moves from 2 to 5 and then to
                // 14; a step of 4 would pass the end, so the binary search covers 20 and 31 and
                // stops at 20.
                while ((size_t)(e - lo) > step && lo[step] < x) {
                    lo += step;
                    step <<= 1;
                }
                const uint32_t *hi = (size_t)(e - lo) > step ? lo + step + 1 : e;
                b = std::lower_bound(lo + 1, hi, x);
            };
            uint32_t x = *runs[0].b;  // rows below x are settled
            size_t at_x = 1;          // lists whose head is x
            size_t i = 1;
            // Goes round the lists, moving each to x; a head beyond x becomes the new x, and k
            // heads in agreement are a match. For {1, 4, 7} and {2, 4, 7, 9}, x runs 1, 2, 4
            // (match), 7 (match). When one list ends no further match is possible.
            while (true) {
                Run &r = runs[i];
                gallop(r.b, r.e, x);
                if (r.b == r.e) break;
                if (*r.b == x) {
                    if (++at_x == k) {
                        if (admit(x)) cand.push_back(x);
                        if (++r.b == r.e) break;
                        x = *r.b;
                        at_x = 1;
                    }
                } else {
                    x = *r.b;
                    at_x = 1;
                }
                i = i + 1 == k ? 0 : i + 1;
            }
        } else {
            cand.reserve(best_count);
            const Column &bc = cols_[best];
            checked[best] = 1;
            // A row holds one value per position and the allowed ids are unique, so no row is
            // collected twice.
            for (uint32_t id : allowed[best]) {
                if (bc.identity) {
                    if (admit(id)) cand.push_back(id);
                    continue;
                }
                const uint32_t *b = bc.post_rows.data() + bc.offsets[id];
                const uint32_t *e = bc.post_rows.data() + bc.offsets[(size_t)id + 1];
                for (; b != e; ++b)
                    if (admit(*b)) cand.push_back(*b);
            }
        }
    }

    // Kept positions, then sort and deduplicate by the sort order of the kept components.
    std::vector<uint32_t> kept;
    if (sel.scalar) {
        kept.push_back(0);
    } else {
        for (uint32_t j = 0; j < ncols_; ++j)
            if (kind[j] != DROP) kept.push_back(j);
    }
    // Rows of a dictionary are distinct keys and stay distinct unless positions are dropped; a
    // plain key list may repeat a key.
    bool dedup = (!sel.scalar && kept.size() < ncols_) || !owned_keys_.empty();
    sel.kept = kept;
    if (kept.empty()) {
        if (!cand.empty()) sel.rows.push_back(cand[0]);  // one empty row
        return sel;
    }
    // Ranks are needed for the kept positions only; a filter on a dropped position works on ids.
    for (uint32_t j : kept) ensure_ranks(j);
    bool fits = true;
    uint64_t total = 1;
    for (uint32_t j : kept) {
        uint64_t d = std::max<uint32_t>(cols_[j].d, 1);
        // Tests by division before multiplying, so the product itself never overflows.
        if (total > std::numeric_limits<uint64_t>::max() / d) {
            fits = false;
            break;
        }
        total *= d;
    }
    if (fits) {
        pvec<std::pair<uint64_t, uint32_t>> codes(cand.size());
        for (size_t i = 0; i < cand.size(); ++i) {
            uint64_t code = 0;
            uint32_t row = cand[i];
            for (uint32_t j : kept) {
                const Column &c = cols_[j];
                // Packs the ranks into one number, the first kept position weighing most. With d =
                // 3 and d = 4, ranks (2, 1) give 2 * 4 + 1 = 9. Codes sort as the rank tuples do
                // and are equal exactly when the kept values are.
                code = code * std::max<uint32_t>(c.d, 1) + c.rank[vid(c, row)];
            }
            codes[i] = {code, row};
        }
        bool sorted = std::is_sorted(codes.begin(), codes.end(),
                                     [](const auto &a, const auto &b) { return a.first < b.first; });
        if (!sorted) std::sort(codes.begin(), codes.end());
        sel.rows.reserve(codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            // Comparing neighbours is enough because equal codes stand together after sorting.
            if (dedup && i > 0 && codes[i].first == codes[i - 1].first) continue;
            sel.rows.push_back(codes[i].second);
        }
    } else {
        // Used when the packed code would not fit in 64 bits: the same order, compared rank by
        // rank, with the row number settling ties.
        auto less = [&](uint32_t a, uint32_t b) {
            for (uint32_t j : kept) {
                const Column &c = cols_[j];
                uint32_t ra = c.rank[vid(c, a)], rb = c.rank[vid(c, b)];
                if (ra != rb) return ra < rb;
            }
            return a < b;
        };
        auto same = [&](uint32_t a, uint32_t b) {
            for (uint32_t j : kept) {
                const Column &c = cols_[j];
                if (vid(c, a) != vid(c, b)) return false;
            }
            return true;
        };
        std::sort(cand.begin(), cand.end(), less);
        sel.rows.reserve(cand.size());
        for (size_t i = 0; i < cand.size(); ++i) {
            if (dedup && i > 0 && same(cand[i], cand[i - 1])) continue;
            sel.rows.push_back(cand[i]);
        }
    }
    return sel;
}

// ---------------------------------------------------------------------------------------------
// Output

nb::object KeyIndex::out(PyObject *o) const {
    bool numbers = has_bool_ || has_int_ || has_float_;
    if (numbers && !has_str_ && !has_other_) {
        // NumPy's common type of numbers: floats when any float, else integers when any integer.
        if (has_float_) {
            if (PyFloat_CheckExact(o)) return nb::borrow(o);
            PyObject *f = PyNumber_Float(o);
            if (!f) throw nb::python_error();
            return nb::steal(f);
        }
        // Bools and integer-like objects become plain ints, True becoming 1. With integers beyond
        // long long the components stay as they are.
        if (has_int_ && !has_bigint_) {
            if (PyLong_CheckExact(o)) return nb::borrow(o);
            PyObject *i = PyNumber_Long(o);
            if (!i) throw nb::python_error();
            return nb::steal(i);
        }
        return nb::borrow(o);
    }
    if (has_str_ && !numbers && !has_other_ && !PyUnicode_CheckExact(o)) {
        PyObject *s = PyObject_Str(o);
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    // Keys mixing strings, numbers or other objects: the components as they are.
    return nb::borrow(o);
}

// Single-value keys give a flat list, tuple keys one inner list per row with the kept positions.
nb::list KeyIndex::keys_as_lists(const Selection &sel) const {
    nb::list result;
    if (sel.no_elements) return result;
    size_t m = sel.size(n_);
    for (size_t i = 0; i < m; ++i) {
        uint32_t row = sel.all_in_order ? (uint32_t)i : sel.rows[i];
        if (sel.scalar) {
            nb::object key = nb::borrow(key_at(row));  // held: out() may run the key's own code
            result.append(out(key.ptr()));
            continue;
        }
        nb::object key = nb::borrow(key_at(row));  // held: out() may run the components' own code
        size_t k = sel.all_in_order ? ncols_ : sel.kept.size();
        nb::object lst = nb::steal(PyList_New((Py_ssize_t)k));
        if (!lst.is_valid()) throw nb::python_error();
        for (size_t j = 0; j < k; ++j) {
            uint32_t col = sel.all_in_order ? (uint32_t)j : sel.kept[j];
            // PyList_SET_ITEM takes over the reference, hence release(). If out() throws midway,
            // the unfilled slots are null, which the list's own cleanup accepts.
            PyList_SET_ITEM(lst.ptr(), (Py_ssize_t)j, out(PyTuple_GET_ITEM(key.ptr(), col)).release().ptr());
        }
        result.append(lst);
    }
    return result;
}

// Values are read from the dictionary now, not stored at build time, so a value replaced under an
// existing key shows up without a rebuild.
nb::list KeyIndex::values(const Selection &sel) const {
    if (sel.no_elements) return nb::list();
    // PyDict_Values follows the same order in which the rows were numbered.
    if (sel.all_in_order && data_) {
        PyObject *vals = PyDict_Values(data_);
        if (!vals) throw nb::python_error();
        return nb::steal<nb::list>(vals);
    }
    size_t m = sel.size(n_);
    nb::object result = nb::steal(PyList_New((Py_ssize_t)m));
    if (!result.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < m; ++i) {
        PyObject *v = value_at(sel.all_in_order ? (uint32_t)i : sel.rows[i]);
        // value_at() returns a borrowed reference, and PyList_SET_ITEM consumes one.
        Py_INCREF(v);
        PyList_SET_ITEM(result.ptr(), (Py_ssize_t)i, v);
    }
    return nb::borrow<nb::list>(result);
}

nb::object KeyIndex::np_array(const Selection &sel) const {
    nb::handle np_array_fn = py_attr("numpy", "array");
    if (sel.no_elements) return np_array_fn(nb::list());
    bool numbers = has_bool_ || has_int_ || has_float_;
    // These cases need an object array: other objects, strings beside numbers, or integers beyond
    // long long with no float to turn them into float64.
    bool mixed = has_other_ || (has_str_ && numbers) || (has_bigint_ && !has_float_);
    // For a filled array that is not mixed, NumPy derives the type from the components out() has
    // unified; the name chosen here serves the empty results.
    const char *dtype = has_float_ ? "float64" : has_int_ ? "int64" : has_bool_ ? "bool" : has_str_ ? "U1" : "object";
    if (mixed) dtype = "object";
    size_t m = sel.size(n_);
    size_t k = sel.scalar ? 1 : (sel.all_in_order ? ncols_ : sel.kept.size());
    if (sel.scalar) {
        nb::list lst;
        for (size_t i = 0; i < m; ++i) {
            nb::object key = nb::borrow(key_at(sel.all_in_order ? (uint32_t)i : sel.rows[i]));
            lst.append(out(key.ptr()));
        }
        if (m == 0) return py_attr("numpy", "empty")(nb::make_tuple(0), "dtype"_a = dtype);
        if (!mixed) return np_array_fn(lst);
        // Filled element by element so that NumPy neither converts the components nor unpacks
        // those that are sequences themselves.
        nb::object arr = py_attr("numpy", "empty")(nb::make_tuple(m), "dtype"_a = "object");
        for (size_t i = 0; i < m; ++i) arr[nb::int_(i)] = lst[i];
        return arr;
    }
    // Keeps two dimensions when there is nothing to fill: no match on two kept positions gives
    // shape (0, 2).
    if (m == 0 || k == 0) return py_attr("numpy", "empty")(nb::make_tuple(m, k), "dtype"_a = dtype);
    nb::list rows;
    for (size_t i = 0; i < m; ++i) {
        uint32_t row = sel.all_in_order ? (uint32_t)i : sel.rows[i];
        nb::object key = nb::borrow(key_at(row));
        nb::object t = nb::steal(PyTuple_New((Py_ssize_t)k));
        if (!t.is_valid()) throw nb::python_error();
        for (size_t j = 0; j < k; ++j) {
            uint32_t col = sel.all_in_order ? (uint32_t)j : sel.kept[j];
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)j, out(PyTuple_GET_ITEM(key.ptr(), col)).release().ptr());
        }
        rows.append(t);
    }
    if (!mixed) return np_array_fn(rows);
    nb::object arr = py_attr("numpy", "empty")(nb::make_tuple(m, k), "dtype"_a = "object");
    for (size_t i = 0; i < m; ++i) {
        nb::handle t = rows[i];
        for (size_t j = 0; j < k; ++j) arr[nb::make_tuple(i, j)] = nb::handle(PyTuple_GET_ITEM(t.ptr(), j));
    }
    return arr;
}

}  // namespace zarn::containers
