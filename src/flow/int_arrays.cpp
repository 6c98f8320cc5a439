#include "flow/int_arrays.hpp"

#include <nanobind/ndarray.h>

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
    if (std::strchr("bhilqn", c)) return 'i';
    if (std::strchr("BHILQN", c)) return 'u';
    if ((c == 'f' && view.itemsize == 4) || (c == 'd' && view.itemsize == 8)) return 'f';
    return 0;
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
    switch (kind) {
        case 'b': scan_buffer<uint8_t>(base, n, stride, floats, what, st); break;
        case 'f':
            if (view.itemsize == 4) scan_buffer<float>(base, n, stride, floats, what, st);
            else scan_buffer<double>(base, n, stride, floats, what, st);
            break;
        case 'i':
            switch (view.itemsize) {
                case 1: scan_buffer<int8_t>(base, n, stride, floats, what, st); break;
                case 2: scan_buffer<int16_t>(base, n, stride, floats, what, st); break;
                case 4: scan_buffer<int32_t>(base, n, stride, floats, what, st); break;
                case 8: scan_buffer<int64_t>(base, n, stride, floats, what, st); break;
                default: return false;
            }
            break;
        case 'u':
            switch (view.itemsize) {
                case 1: scan_buffer<uint8_t>(base, n, stride, floats, what, st); break;
                case 2: scan_buffer<uint16_t>(base, n, stride, floats, what, st); break;
                case 4: scan_buffer<uint32_t>(base, n, stride, floats, what, st); break;
                case 8: scan_buffer<uint64_t>(base, n, stride, floats, what, st); break;
                default: return false;
            }
            break;
    }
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
    if (!PySequence_Check(o)) not_a_sequence(obj, what);
    nb::object fast = checked(PySequence_Fast(o, what));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
    scan.size = n;
    // Conversions may run Python code, so values are kept until it is known whether the engine
    // may read the caller's object itself.
    st.keep = true;
    scan.values.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) st.add(i, int_from_object(items[i], floats, what, i, exact));
    scan.rebuilt = !exact;
    if (!keep && !scan.rebuilt) std::vector<int64_t>().swap(scan.values);
    return scan;
}

void require_range(const IntScan &scan, const char *what, const char *noun, int64_t lo, int64_t hi,
                   PyObject *error) {
    if (scan.size == 0) return;
    auto bad = [&](Py_ssize_t at, int64_t v) {
        std::string where = hi < lo ? std::string(": there is none")
                                    : ": it must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
        raise(error, element(what, at) + " = " + std::to_string(v) + " is not a valid " + noun + where);
    };
    if (scan.min < lo) bad(scan.argmin, scan.min);
    if (scan.max > hi) bad(scan.argmax, scan.max);
}

nb::object int64_array(std::vector<int64_t> values) {
    auto *owned = new std::vector<int64_t>(std::move(values));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<int64_t> *>(p); });
    size_t shape[1] = {owned->size()};
    return nb::cast(nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

nb::object engine_argument(nb::handle obj, IntScan &scan) {
    if (!scan.rebuilt) return nb::borrow(obj);
    return int64_array(scan.values);
}

}  // namespace zarn::flow
