#include "flow/int_arrays.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace zarn::flow {

namespace {

std::string element(const char *what, Py_ssize_t i) { return element_name(what, i); }

[[noreturn]] void out_of_range(const char *what, Py_ssize_t i, const std::string &text) {
    raise(PyExc_ValueError, element(what, i) + " = " + text + " is out of range for a 64-bit integer");
}

int64_t from_double(double v, Floats floats, const char *what, Py_ssize_t i) {
    return int_from_double(v, floats, what, i);
}

struct Stats {
    IntScan &s;
    bool keep;
    void add(Py_ssize_t i, int64_t v) {
        if (v < s.min) s.min = v, s.argmin = i;
        if (v > s.max) s.max = v, s.argmax = i;
        if (!s.sum_overflows && __builtin_add_overflow(s.sum, v, &s.sum)) s.sum_overflows = true;
        if (keep) s.values.push_back(v);
    }
};

template <typename T>
void scan_buffer(const char *base, Py_ssize_t n, Py_ssize_t stride, Floats floats, const char *what,
                 Stats &st) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        T x;
        std::memcpy(&x, base + i * stride, sizeof(T));
        int64_t v;
        if constexpr (std::is_floating_point_v<T>) {
            v = from_double((double)x, floats, what, i);
        } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            if (x > (uint64_t)std::numeric_limits<int64_t>::max()) out_of_range(what, i, std::to_string(x));
            v = (int64_t)x;
        } else {
            v = (int64_t)x;
        }
        st.add(i, v);
    }
}

// The element type of a one-item buffer format, or 0 when it is none that is read here.
// Returns 'i' (signed), 'u' (unsigned), 'f' (float) or 'b' (bool).
char element_kind(const Py_buffer &view) {
    const char *f = view.format ? view.format : "B";
    char order = '@';
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
    if (!f[0] || f[1]) return 0;
    constexpr bool little = std::endian::native == std::endian::little;
    bool native = order == '@' || order == '=' || (order == '<') == little;
    if (!native) return 0;
    char c = f[0];
    if (c == '?') return view.itemsize == 1 ? 'b' : 0;
    bool width = view.itemsize == 1 || view.itemsize == 2 || view.itemsize == 4 || view.itemsize == 8;
    if (std::strchr("bhilqn", c)) return width ? 'i' : 0;
    if (std::strchr("BHILQN", c)) return width ? 'u' : 0;
    if ((c == 'f' && view.itemsize == 4) || (c == 'd' && view.itemsize == 8)) return 'f';
    return 0;
}

// Calls f(T()) with T the element type of a buffer whose element_kind is `kind` (not 0).
template <typename F>
void with_element_type(const Py_buffer &view, char kind, F &&f) {
    auto sized = [&]<typename S, typename U, typename I, typename L>(S, U, I, L) {
        switch (view.itemsize) {
            case 1: return f(S());
            case 2: return f(U());
            case 4: return f(I());
            default: return f(L());
        }
    };
    switch (kind) {
        case 'b': return f(uint8_t());
        case 'f': return view.itemsize == 4 ? f(float()) : f(double());
        case 'i': return sized(int8_t(), int16_t(), int32_t(), int64_t());
        default: return sized(uint8_t(), uint16_t(), uint32_t(), uint64_t());
    }
}

// Reads a buffer when its element type is one of the plain ones. Returns false (and leaves the
// scan empty) when the sequence path has to read it instead.
bool scan_view(const Py_buffer &view, Floats floats, const char *what, Stats &st) {
    char kind = element_kind(view);
    if (!kind) return false;
    if (view.ndim != 1)
        raise(PyExc_ValueError, std::string(what) + " must be one-dimensional, not " + std::to_string(view.ndim) +
                                    "-dimensional");
    Py_ssize_t n = view.shape ? view.shape[0] : view.len / view.itemsize;
    Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
    const char *base = static_cast<const char *>(view.buf);
    st.s.size = n;
    if (st.keep) st.s.values.reserve((size_t)n);
    with_element_type(view, kind, [&]<typename T>(T) { scan_buffer<T>(base, n, stride, floats, what, st); });
    return true;
}

struct Buffer {
    Py_buffer view{};
    bool ok = false;
    explicit Buffer(PyObject *o) {
        if (!PyObject_CheckBuffer(o)) return;
        if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) == 0) ok = true;
        else PyErr_Clear();
    }
    ~Buffer() {
        if (ok) PyBuffer_Release(&view);
    }
};

[[noreturn]] void not_a_sequence(nb::handle obj, const char *what) {
    raise(PyExc_TypeError, std::string(what) + " must be a list or a one-dimensional array of integers, not " +
                               str(nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__")));
}

// Reads the items of a sequence that has no plain buffer: calls start(n) with their number, then
// f(i, value) for each in order. Returns false when reading them may have run code of the
// caller's (a conversion, an iterator).
template <typename Start, typename F>
bool read_items(nb::handle obj, const char *what, Floats floats, Start &&start, F &&f) {
    PyObject *o = obj.ptr();
    if (!PySequence_Check(o)) not_a_sequence(obj, what);
    bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
    nb::object fast = checked(PySequence_Fast(o, what));
    bool list = PyList_Check(fast.ptr());
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    start(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A list may change while its items are read (by an item's conversion): each item is
        // taken afresh and held while it is read.
        if (list && PyList_GET_SIZE(fast.ptr()) != n)
            raise(PyExc_RuntimeError, std::string(what) + " changed size while it was read");
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        f(i, int_from_object(item.ptr(), floats, what, i, exact));
    }
    return exact;
}

}  // namespace

IntScan scan_ints(nb::handle obj, const char *what, Floats floats, bool keep) {
    IntScan scan;
    Stats st{scan, keep};
    PyObject *o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) not_a_sequence(obj, what);
    {
        Buffer buf(o);
        if (buf.ok && scan_view(buf.view, floats, what, st)) return scan;
        if (buf.ok && buf.view.ndim != 1)
            raise(PyExc_ValueError, std::string(what) + " must be one-dimensional, not " +
                                        std::to_string(buf.view.ndim) + "-dimensional");
    }
    read_items(
        obj, what, floats,
        [&](Py_ssize_t n) {
            scan.size = n;
            if (keep) scan.values.reserve((size_t)n);
        },
        [&](Py_ssize_t i, int64_t v) { st.add(i, v); });
    return scan;
}

}  // namespace zarn::flow

// ------------------------------------------------------------------------------------------------
// Arrays for the engines' vectorised methods

namespace zarn::flow {

namespace {

// The loops over large arrays, built for AVX2 as well where the processor has it (chosen when
// the extension loads).
#define ZARN_CLONES __attribute__((target_clones("avx2", "default")))

// A pass over a large array waits on memory, not on arithmetic, and a core keeps more reads in
// flight over several streams than over one: the loops below read the array as four quarters side
// by side (the elements left over after them at the end), which brings it in from memory markedly
// faster than one front-to-back sweep. What they compute does not depend on the order of reading.
template <typename Step>
[[gnu::always_inline]] inline void in_quarters(Py_ssize_t n, Step &&step) {
    const Py_ssize_t q = n / 4;
    for (Py_ssize_t i = 0; i < q; ++i) {
        step(i);
        step(q + i);
        step(2 * q + i);
        step(3 * q + i);
    }
    for (Py_ssize_t i = 4 * q; i < n; ++i) step(i);
}

template <typename T>
[[gnu::always_inline]] inline void range_body(const T *__restrict p, Py_ssize_t n, T &lo, T &hi) {
    T a = lo, b = hi;
    in_quarters(n, [&](Py_ssize_t i) {
        T v = p[i];
        a = v < a ? v : a;
        b = v > b ? v : b;
    });
    lo = a, hi = b;
}

template <typename T, typename U>
[[gnu::always_inline]] inline void convert_body(const T *__restrict p, U *__restrict out, Py_ssize_t n, T &lo, T &hi) {
    T a = lo, b = hi;
    in_quarters(n, [&](Py_ssize_t i) {
        T v = p[i];
        out[i] = (U)v;
        a = v < a ? v : a;
        b = v > b ? v : b;
    });
    lo = a, hi = b;
}

template <typename V, typename T>
[[gnu::always_inline]] inline V load_vector(const T *p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

// The reductions below keep two vector accumulators per quarter (independent chains, one loop
// branch per 256 bytes), then take the vectors and elements left over.
template <typename T, typename Op>
[[gnu::always_inline]] inline T reduce_body(const T *__restrict p, Py_ssize_t n, T init, Op op) {
    typedef T V __attribute__((vector_size(32)));
    constexpr Py_ssize_t L = 32 / sizeof(T);
    const Py_ssize_t q = n / (8 * L) * (2 * L);  // elements per quarter: whole pairs of vectors
    const T *p0 = p, *p1 = p + q, *p2 = p + 2 * q, *p3 = p + 3 * q;
    V a0 = V{} + init, a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
    for (Py_ssize_t i = 0; i < q; i += 2 * L) {
        a0 = op(a0, load_vector<V>(p0 + i)), a1 = op(a1, load_vector<V>(p0 + i + L));
        b0 = op(b0, load_vector<V>(p1 + i)), b1 = op(b1, load_vector<V>(p1 + i + L));
        c0 = op(c0, load_vector<V>(p2 + i)), c1 = op(c1, load_vector<V>(p2 + i + L));
        d0 = op(d0, load_vector<V>(p3 + i)), d1 = op(d1, load_vector<V>(p3 + i + L));
    }
    V a = op(op(op(a0, a1), op(b0, b1)), op(op(c0, c1), op(d0, d1)));
    Py_ssize_t i = 4 * q;
    for (; i + L <= n; i += L) a = op(a, load_vector<V>(p + i));
    T r = init;
    for (Py_ssize_t k = 0; k < L; ++k) r = op(r, a[k]);
    for (; i < n; ++i) r = op(r, p[i]);
    return r;
}

template <typename T>
[[gnu::always_inline]] inline T or_body(const T *__restrict p, Py_ssize_t n) {
    return reduce_body(p, n, T(0), [](auto x, auto y) { return x | y; });
}

// The largest value read as unsigned: at most hi (below the signed type's limit) exactly when every
// value lies in 0..hi.
template <typename U>
[[gnu::always_inline]] inline U umax_body(const U *__restrict p, Py_ssize_t n) {
    return reduce_body(p, n, U(0), [](auto x, auto y) { return x > y ? x : y; });
}

ZARN_CLONES void range_all(const int32_t *p, Py_ssize_t n, int32_t &lo, int32_t &hi) { range_body(p, n, lo, hi); }
ZARN_CLONES void range_all(const int64_t *p, Py_ssize_t n, int64_t &lo, int64_t &hi) { range_body(p, n, lo, hi); }
ZARN_CLONES int32_t or_all(const int32_t *p, Py_ssize_t n) { return or_body(p, n); }
ZARN_CLONES int64_t or_all(const int64_t *p, Py_ssize_t n) { return or_body(p, n); }
ZARN_CLONES uint32_t umax_all(const int32_t *p, Py_ssize_t n) {
    return umax_body(reinterpret_cast<const uint32_t *>(p), n);
}
ZARN_CLONES uint64_t umax_all(const int64_t *p, Py_ssize_t n) {
    return umax_body(reinterpret_cast<const uint64_t *>(p), n);
}
// Narrows int64 values to int32 with their largest value: true when every value lies in
// 0..2^31-1 (and `top` is then the largest), false when one does not (the copy is then not usable).
[[gnu::always_inline]] inline bool narrow_body(const int64_t *__restrict p, int32_t *__restrict out, Py_ssize_t n,
                                               uint32_t &top) {
    uint64_t high = 0;
    uint32_t m = 0;
    in_quarters(n, [&](Py_ssize_t i) {
        uint64_t v = (uint64_t)p[i];
        high |= v >> 31;
        uint32_t w = (uint32_t)v;
        out[i] = (int32_t)w;
        m = w > m ? w : m;
    });
    top = m;
    return high == 0;
}

ZARN_CLONES bool narrow_i64_i32(const int64_t *p, int32_t *out, Py_ssize_t n, uint32_t &top) {
    return narrow_body(p, out, n, top);
}
ZARN_CLONES void convert_i64_i32(const int64_t *p, int32_t *out, Py_ssize_t n, int64_t &lo, int64_t &hi) {
    convert_body(p, out, n, lo, hi);
}
ZARN_CLONES void convert_i32_i64(const int32_t *p, int64_t *out, Py_ssize_t n, int32_t &lo, int32_t &hi) {
    convert_body(p, out, n, lo, hi);
}
ZARN_CLONES void convert_i64_i64(const int64_t *p, int64_t *out, Py_ssize_t n, int64_t &lo, int64_t &hi) {
    convert_body(p, out, n, lo, hi);
}
ZARN_CLONES void convert_i32_i32(const int32_t *p, int32_t *out, Py_ssize_t n, int32_t &lo, int32_t &hi) {
    convert_body(p, out, n, lo, hi);
}

#undef ZARN_CLONES

template <typename T>
bool aligned_run(const char *base, Py_ssize_t stride) {
    return stride == (Py_ssize_t)sizeof(T) && reinterpret_cast<uintptr_t>(base) % alignof(T) == 0;
}

// Converts n elements of type T at `base` (every `stride` bytes) into `out`, with their range.
template <typename T, typename U>
void convert_run(const char *base, Py_ssize_t n, Py_ssize_t stride, U *out, T &lo, T &hi) {
    if (aligned_run<T>(base, stride)) {
        const T *p = reinterpret_cast<const T *>(base);
        if constexpr (std::is_same_v<T, int64_t> && std::is_same_v<U, int32_t>) return convert_i64_i32(p, out, n, lo, hi);
        if constexpr (std::is_same_v<T, int32_t> && std::is_same_v<U, int64_t>) return convert_i32_i64(p, out, n, lo, hi);
        if constexpr (std::is_same_v<T, int64_t> && std::is_same_v<U, int64_t>) return convert_i64_i64(p, out, n, lo, hi);
        if constexpr (std::is_same_v<T, int32_t> && std::is_same_v<U, int32_t>) return convert_i32_i32(p, out, n, lo, hi);
        return convert_body(p, out, n, lo, hi);
    }
    T a = lo, b = hi;
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, base + i * stride, sizeof(T));
        out[i] = (U)v;
        a = v < a ? v : a;
        b = v > b ? v : b;
    }
    lo = a, hi = b;
}

// Calls f(i, value) for the elements of an integer or bool buffer in order, until it returns true;
// unsigned 64-bit values above the int64 range are passed as -1 with `big` set.
template <typename F>
void visit_ints(const Py_buffer &view, char kind, F &&f) {
    Py_ssize_t n = view.shape ? view.shape[0] : view.len / view.itemsize;
    Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
    const char *base = static_cast<const char *>(view.buf);
    auto run = [&]<typename T>(T) {
        if constexpr (!std::is_floating_point_v<T>) {  // floats are read on their own
            for (Py_ssize_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, base + i * stride, sizeof(T));
                bool big = false;
                int64_t v;
                if constexpr (std::is_same_v<T, uint64_t>) {
                    big = x > (uint64_t)std::numeric_limits<int64_t>::max();
                    v = big ? -1 : (int64_t)x;
                } else {
                    v = (int64_t)x;
                }
                if (f(i, v, big)) return;
            }
        }
    };
    with_element_type(view, kind, run);
}

PyTypeObject *ndarray_type() {
    static PyTypeObject *t = (PyTypeObject *)py_attr("numpy", "ndarray").ptr();
    return t;
}

}  // namespace

struct EngineArray::Source {
    Buffer buf;
    char kind = 0;  // as element_kind
    explicit Source(PyObject *o) : buf(o) {}
    Py_ssize_t stride() const { return buf.view.strides ? buf.view.strides[0] : buf.view.itemsize; }
    const char *base() const { return static_cast<const char *>(buf.view.buf); }
};

std::pair<nb::object, void *> new_engine_array(Py_ssize_t n, Dtype dtype) {
    static nb::handle empty = py_attr("numpy", "empty");
    static nb::handle int32 = py_attr("numpy", "int32"), int64 = py_attr("numpy", "int64");
    nb::object size = checked(PyLong_FromSsize_t(n));
    nb::object arr = empty(size, dtype == Dtype::Int32 ? int32 : int64);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    void *data = view.buf;
    // The array owns its memory, which does not move while it lives.
    PyBuffer_Release(&view);
    return {std::move(arr), data};
}

EngineArray::EngineArray(nb::handle obj, const char *what, Dtype dtype, Need need)
    : what_(what), dtype_(dtype), need_(need), obj_(nb::borrow(obj)) {
    PyObject *o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) not_a_sequence(obj, what);
    auto src = std::make_unique<Source>(o);
    if (src->buf.ok) {
        src->kind = element_kind(src->buf.view);
        if (src->buf.view.ndim != 1)
            raise(PyExc_ValueError, std::string(what) + " must be one-dimensional, not " +
                                        std::to_string(src->buf.view.ndim) + "-dimensional");
        if (src->kind) {
            src_ = std::move(src);
            read_buffer();
            return;
        }
    }
    src.reset();
    read_sequence(obj);
}

EngineArray::~EngineArray() = default;
EngineArray::EngineArray(EngineArray &&) noexcept = default;

void EngineArray::read_buffer(bool copy) {
    const Py_buffer &view = src_->buf.view;
    char kind = src_->kind;
    Py_ssize_t n = view.shape ? view.shape[0] : view.len / view.itemsize;
    Py_ssize_t stride = src_->stride();
    const char *base = src_->base();
    size_ = n;
    size_t width = dtype_ == Dtype::Int32 ? 4 : 8;
    bool engine_type = kind == 'i' && (size_t)view.itemsize == width;
    if (!copy && engine_type && Py_TYPE(obj_.ptr()) == ndarray_type() &&
        (dtype_ == Dtype::Int32 ? aligned_run<int32_t>(base, stride) : aligned_run<int64_t>(base, stride))) {
        // The engine reads the caller's array as it is: only what the checks need is computed, in
        // one pass. For a range, the largest value read as unsigned is the largest value when none
        // is negative (the usual case, whose checks need no smallest value); else a check is going
        // to fail and the exact range is found for its message.
        if (n == 0 || need_ == Need::Nothing) return;
        auto stats = [&]<typename T>(const T *p) {
            if (need_ == Need::Sign) {
                negative_ = or_all(p, n) < 0, have_sign_ = true;
            } else if (auto top = umax_all(p, n); top <= (std::make_unsigned_t<T>)std::numeric_limits<T>::max()) {
                max_ = (int64_t)top, have_max_ = true;
                negative_ = false, have_sign_ = true;
            } else {
                exact_stats();
            }
        };
        if (dtype_ == Dtype::Int32) stats(reinterpret_cast<const int32_t *>(base));
        else stats(reinterpret_cast<const int64_t *>(base));
        return;
    }
    auto [arr, data] = new_engine_array(n, dtype_);
    own_ = std::move(arr), own_data_ = data;
    if (n == 0) return;
    auto convert = [&]<typename T>(T) {
        if constexpr (std::is_floating_point_v<T>) {
            // Each float is checked on its own (NaN, infinity, fractions), in order.
            for (Py_ssize_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, base + i * stride, sizeof(T));
                int64_t v = int_from_double((double)x, Floats::Integral, what_, i);
                if (dtype_ == Dtype::Int32) static_cast<int32_t *>(own_data_)[i] = (int32_t)v;
                else static_cast<int64_t *>(own_data_)[i] = v;
                if (i == 0 || v < min_) min_ = v, argmin_ = i;
                if (i == 0 || v > max_) max_ = v, argmax_ = i;
            }
        } else {
            if constexpr (std::is_same_v<T, int64_t>) {
                if (dtype_ == Dtype::Int32 && aligned_run<int64_t>(base, stride)) {
                    // Node ids and arcs given as int64 (NumPy's default): narrowed and checked in one
                    // pass, as an int32 array read in place is; the exact range only for a message.
                    const int64_t *p = reinterpret_cast<const int64_t *>(base);
                    uint32_t top;
                    if (narrow_i64_i32(p, static_cast<int32_t *>(own_data_), n, top)) {
                        max_ = top, have_max_ = true;
                        negative_ = false, have_sign_ = true;
                    } else {
                        int64_t lo = p[0], hi = p[0];
                        range_all(p, n, lo, hi);
                        min_ = lo, max_ = hi, have_range_ = have_max_ = true;
                    }
                    return;
                }
            }
            T lo, hi;
            std::memcpy(&lo, base, sizeof(T));
            hi = lo;
            if (dtype_ == Dtype::Int32) convert_run<T, int32_t>(base, n, stride, static_cast<int32_t *>(own_data_), lo, hi);
            else convert_run<T, int64_t>(base, n, stride, static_cast<int64_t *>(own_data_), lo, hi);
            if constexpr (std::is_same_v<T, uint64_t>) {
                if (hi > (uint64_t)std::numeric_limits<int64_t>::max()) {
                    visit_ints(view, kind, [&](Py_ssize_t i, int64_t, bool big) {
                        if (big) {
                            T x;
                            std::memcpy(&x, base + i * stride, sizeof(T));
                            out_of_range(what_, i, std::to_string(x));
                        }
                        return false;
                    });
                }
            }
            min_ = (int64_t)lo, max_ = (int64_t)hi;
        }
        have_range_ = have_max_ = true;
    };
    with_element_type(view, kind, convert);
}

void EngineArray::read_sequence(nb::handle obj) {
    bool exact = read_items(
        obj, what_, Floats::Integral,
        [&](Py_ssize_t n) {
            size_ = n;
            auto [arr, data] = new_engine_array(n, dtype_);
            own_ = std::move(arr), own_data_ = data;
        },
        [&](Py_ssize_t i, int64_t v) {
            if (dtype_ == Dtype::Int32) static_cast<int32_t *>(own_data_)[i] = (int32_t)v;
            else static_cast<int64_t *>(own_data_)[i] = v;
            if (i == 0 || v < min_) min_ = v, argmin_ = i;
            if (i == 0 || v > max_) max_ = v, argmax_ = i;
        });
    have_range_ = have_max_ = size_ > 0;
    ran_code_ = !exact;
}

void EngineArray::take_copy() {
    if (!borrowed()) return;
    have_range_ = have_max_ = have_sign_ = negative_ = false;
    argmin_ = argmax_ = -1;
    read_buffer(true);
}

void EngineArray::exact_stats() {
    if (have_range_ || size_ == 0) return;
    // Only a borrowed array lacks its range: aligned values of the engine's type.
    auto range = [&]<typename T>(const T *p) {
        T lo = p[0], hi = p[0];
        range_all(p, size_, lo, hi);
        min_ = lo, max_ = hi;
    };
    if (dtype_ == Dtype::Int32) range(int32_data());
    else range(int64_data());
    have_range_ = have_max_ = true;
}

int64_t EngineArray::min() {
    exact_stats();
    return min_;
}

int64_t EngineArray::max() {
    if (!have_max_) exact_stats();
    return max_;
}

bool EngineArray::any_negative() {
    if (size_ == 0) return false;
    if (have_sign_) return negative_;
    return min() < 0;
}

Py_ssize_t EngineArray::first_of(int64_t value) {
    Py_ssize_t at = -1;
    visit_ints(src_->buf.view, src_->kind, [&](Py_ssize_t i, int64_t v, bool big) {
        if (!big && v == value) at = i;
        return at >= 0;
    });
    return at;
}

std::string EngineArray::min_name() {
    int64_t v = min();
    if (argmin_ < 0) argmin_ = first_of(v);
    return element_name(what_, argmin_);
}

std::string EngineArray::max_name() {
    int64_t v = max();
    if (argmax_ < 0) argmax_ = first_of(v);
    return element_name(what_, argmax_);
}

void EngineArray::require_range(const char *noun, int64_t lo, int64_t hi, PyObject *error) {
    if (size_ == 0) return;
    auto bad = [&](const std::string &name, int64_t v) {
        std::string where = hi < lo ? std::string(": there is none")
                                    : ": it must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
        raise(error, name + " = " + std::to_string(v) + " is not a valid " + noun + where);
    };
    // With no value negative, the smallest is at least lo whenever lo <= 0.
    if (!(lo <= 0 && have_sign_ && !negative_) && min() < lo) bad(min_name(), min_);
    if (max() > hi) bad(max_name(), max_);
}

void EngineArray::require_non_negative() {
    if (any_negative()) raise(PyExc_ValueError, min_name() + " = " + std::to_string(min()) + " is negative");
}

const void *EngineArray::data() const {
    if (own_.ptr()) return own_data_;
    return src_->base();
}

nb::object EngineArray::arg() const {
    if (own_.ptr()) return own_;
    return obj_;
}

}  // namespace zarn::flow
