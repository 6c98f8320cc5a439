// Key index of a tuple dictionary: answers wildcard pattern queries over the keys in time
// proportional to the keys matched (plus sorting them), not to the size of the dictionary.
//
// Layout. Rows are the keys in dictionary order. Each key position (column) numbers its distinct
// component values (ids in order of first appearance, equality as Python defines it, so 1, 1.0
// and True are one value) and keeps, per row, the id of its component and, per id, the ascending
// list of rows holding it (compressed: one offset table and one row table). A column whose values
// are all distinct stores none of these: the id of a row is the row itself. Component objects are
// never copied: they are read back from the keys, which stay in the dictionary (read by position,
// without hashing) or, for an index built from a plain key list, in the index itself.
//
// Selection. Positions fixed to one value each are intersected by galloping over their sorted
// row lists (leapfrog), so that the rows of one fixed value that the other fixed values exclude
// are skipped in runs; any other filtering position is checked row by row on the candidates.
//
// Order of results. A query with a pattern returns its rows deduplicated and in ascending order,
// compared position by position from the first kept position. Components of one position are
// ordered as follows, so that keys mixing strings and numbers keep a total order:
//   1. numbers (int, float, bool and integer-like types such as NumPy integers) by numeric value,
//      NaN after every other number;
//   2. then strings, by code point;
//   3. then any other type, grouped by type name in alphabetical order; inside a group by the
//      type's own `<` when it orders the group, otherwise in order of first appearance.
//
// Code run during a build or a query (a component's hashing, equality, ordering or conversion)
// may change or query the dictionary. The index never frees its tables while an operation is
// running on it (`busy_`): a change only marks it stale (`epoch_`), a query that would need a
// rebuild meanwhile raises RuntimeError, every key and component read is held while such code
// runs, and an operation that finds, at its end, that the key set changed behind it raises
// RuntimeError instead of returning a stale answer.
//
// Memory is allocated through the interpreter's raw allocator so that tracemalloc accounts for it.
#pragma once

#include "common/py.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace zarn::containers {

template <class T>
struct PyRawAllocator {
    using value_type = T;
    PyRawAllocator() noexcept = default;
    template <class U>
    PyRawAllocator(const PyRawAllocator<U> &) noexcept {}
    T *allocate(size_t n) {
        void *p = PyMem_RawMalloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) noexcept { PyMem_RawFree(p); }
    template <class U>
    bool operator==(const PyRawAllocator<U> &) const noexcept { return true; }
    template <class U>
    bool operator!=(const PyRawAllocator<U> &) const noexcept { return false; }
};

template <class T>
using pvec = std::vector<T, PyRawAllocator<T>>;

// Equality of a pattern item with "*" or "-": strings directly; exact numbers, lists and tuples
// never equal a string; anything else by its own equality.
bool item_equals(PyObject *item, const char *s);

// Result of a query: either every row in dictionary order, or a sorted, deduplicated row list
// with the key positions that the result keeps.
struct Selection {
    bool no_elements = false;  // the key set has no elements: the result is empty, unchecked
    bool all_in_order = false; // no pattern items: every row in dictionary order
    bool scalar = false;       // one-position keys held as plain values (not tuples)
    pvec<uint32_t> rows;
    std::vector<uint32_t> kept;  // kept positions, ascending (tuple keys)
    size_t size(uint32_t nrows) const {
        if (no_elements) return 0;
        return all_in_order ? nrows : rows.size();
    }
};

// The check of KeyIndex::check_store on a shape held elsewhere (`dim` -1 and `tuple_keys` -1 while
// no key fixed it).
void check_key_shape(PyObject *key, Py_ssize_t &dim, int &tuple_keys);

class KeyIndex {
public:
    KeyIndex() = default;
    KeyIndex(const KeyIndex &) = delete;
    KeyIndex &operator=(const KeyIndex &) = delete;
    ~KeyIndex();

    // ---- key shape, fixed by the first key stored -------------------------------------------
    Py_ssize_t dim = -1;     // number of key positions; -1 while unknown
    int tuple_keys = -1;     // 1: keys are tuples, 0: plain values, -1: unknown

    // Checks a key against the shape, fixing the shape on the first key. Raises ValueError for a
    // key of another length (or a plain value among tuple keys and the reverse).
    void check_store(PyObject *key);

    // ---- operations in progress ----------------------------------------------------------------
    // Held for the length of an operation that reads the tables and may run Python code: the
    // tables stay allocated, and `finish` raises RuntimeError when the key set changed meanwhile.
    class Guard {
    public:
        explicit Guard(KeyIndex &ki) : ki_(ki), epoch_(ki.epoch_) { ++ki_.busy_; }
        ~Guard() { --ki_.busy_; }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        void finish() const;

    private:
        KeyIndex &ki_;
        uint64_t epoch_;
    };
    bool busy() const { return busy_ > 0; }
    // RuntimeError "changed during the query".
    [[noreturn]] static void changed();
    // Resets the key shape (unpickling); refused while an operation is running.
    void restore(Py_ssize_t dim, int tuple_keys);

    // ---- cache state --------------------------------------------------------------------------
    bool valid() const { return valid_; }
    // True while the index matches the keys of `data` (changes made to the dict directly included).
    bool fresh(PyObject *data) const;
    void invalidate();
    // Brings the index up to date with `data` (a dict) when it is stale.
    void ensure(PyObject *data);
    // Every stored value in dictionary order, as a query without pattern returns it after `ensure`
    // (an empty list when the key set has no elements), into `out`; true when read that way. When
    // every key is made of ints, floats, strings, bools and None, whose hashing and equality run no
    // code and cannot fail, the keys are checked as `ensure` checks them but the tables are left
    // unbuilt: the index counts as fresh, and the first query that reads the tables builds them.
    // False (nothing read) when the tables exist already or a key holds any other component: the
    // caller then queries through `ensure`.
    bool values_unindexed(PyObject *data, nb::list &out);
    // Builds a standalone index over an iterable of keys (no shape check against `dim`; tuples of
    // different lengths or tuples mixed with plain values raise ValueError).
    void build_from_keys(PyObject *iterable);

    uint32_t nrows() const { return n_; }
    bool has_elements() const { return n_ > 0 && !(row_tuples_ && ncols_ == 0); }
    // Whether the rows of the index are plain values (as of its build).
    bool scalar_rows() const { return !row_tuples_; }

    // ---- queries --------------------------------------------------------------------------------
    // `strict`: the caller has checked that the number of items equals `dim`. Otherwise items
    // past the last position that keep or filter it raise IndexError, and positions past the
    // last item are left out. `drop_as_any`: "-" selects like "*" and keeps its position.
    Selection query(PyObject *const *items, size_t nitems, bool strict, bool drop_as_any);

    // Key and value of a row (borrowed references).
    PyObject *key_at(uint32_t row) const;
    PyObject *value_at(uint32_t row) const;
    // The value of a row whose key was read as `key` (RuntimeError when another key is there now).
    PyObject *value_of(uint32_t row, PyObject *key) const;

    // Results as Python objects.
    nb::list keys_as_lists(const Selection &sel) const;  // keyset form
    nb::list values(const Selection &sel) const;         // stored values of the rows
    nb::object np_array(const Selection &sel) const;     // NumPy form of the selected keys

    // A store (of a new key or of a new value under a present key) since the last key query: the
    // dictionary's cache flag then reads as unset, whatever the index holds.
    bool stored = false;

    // Cached NumPy array of all keys (dictionary order), or None while not materialised.
    nb::object key_array_cache;

    // Garbage-collector support.
    int traverse(visitproc visit, void *arg);
    void clear_refs();

private:
    struct Column {
        uint32_t d = 0;             // distinct values
        bool identity = false;      // every value distinct: id == row
        pvec<uint32_t> row_vid;     // row -> id
        pvec<uint32_t> offsets;     // id -> start in post_rows (d + 1 entries)
        pvec<uint32_t> post_rows;   // rows grouped by id, ascending inside a group
        pvec<uint32_t> first_row;   // id -> first row holding the value
        pvec<uint32_t> tags;        // id -> folded hash
        pvec<uint32_t> table;       // open addressing: slot -> id (kEmpty when free)
        pvec<uint32_t> rank;        // id -> position in sorted order (when rank_ok)
        bool rank_ok = false;
        PyObject *last_obj = nullptr;  // build-time shortcut: last component seen
        uint32_t last_id = 0;
    };
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

    void reset();    // frees the tables; RuntimeError while an operation is running
    void release();  // frees the tables
    void begin_build(uint32_t n, uint32_t ncols);
    void add_row(uint32_t row, PyObject *key);
    // The key count of `data` (OverflowError past the tables' range), with the shape fixed by its
    // first key when none is yet: the first steps of reading its rows.
    Py_ssize_t start_rows(PyObject *data);
    void check_row_shape(PyObject *key) const;  // ValueError for a key unlike the rows' shape
    void finish_build();
    uint32_t intern(Column &c, uint32_t col, PyObject *obj, uint32_t row, pvec<Py_hash_t> &hashes);
    void grow_table(Column &c, const pvec<Py_hash_t> &hashes);
    bool find(const Column &c, uint32_t col, PyObject *obj, uint32_t &id) const;
    void classify(PyObject *obj);
    void ensure_ranks(uint32_t col);
    PyObject *comp(uint32_t row, uint32_t col) const;
    void entry_at(uint32_t row, PyObject *&k, PyObject *&v) const;
    uint32_t vid(const Column &c, uint32_t row) const { return c.identity ? row : c.row_vid[row]; }
    nb::object out(PyObject *component) const;  // component as returned to users

    bool valid_ = false;
    bool unbuilt_ = false;  // valid, with the tables still to build (see values_unindexed)
    int busy_ = 0;          // operations running on the tables
    uint64_t epoch_ = 0;    // bumped by every change of the key set or the shape
    bool row_tuples_ = false;  // rows are tuples (fixed by the build)
    uint32_t n_ = 0;
    uint32_t ncols_ = 0;
    std::vector<Column> cols_;

    // Where keys live: the dictionary (by entry position) or an owned list.
    PyObject *data_ = nullptr;     // strong reference to the dictionary the index was built from
    PyObject *last_key_ = nullptr; // strong reference to the last key, and its entry position
    Py_ssize_t last_pos_ = -1;
    bool dense_ = true;            // entry position == row
    pvec<uint32_t> positions_;     // row -> entry position when not dense
    pvec<PyObject *> owned_keys_;  // strong references (standalone index)
    std::vector<pvec<Py_hash_t>> build_hashes_;  // per position, id -> hash, while building

    // Kinds of component values over the whole key set (NumPy's common type for the output).
    bool has_bool_ = false, has_int_ = false, has_bigint_ = false, has_float_ = false;
    bool has_str_ = false, has_other_ = false;
};

}  // namespace zarn::containers
