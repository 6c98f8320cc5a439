// Arguments of CP-SAT operations, checked before the engine sees them.
#include "cpsat/args.hpp"

#include "contracts/contracts.hpp"
#include "cpsat/engine.hpp"
#include "expr/expr.hpp"

#include <cmath>
#include <limits>

namespace zarn::cpsat::args {

namespace {

const char *accepted(Kind k) {
    switch (k) {
        case Kind::Expr: return "an integer expression (a variable of the model, an expression of its variables, or an int)";
        case Kind::Literal: return "a Boolean literal (a 0-1 variable of the model, its negation, a bool, 0 or 1)";
        case Kind::Interval: return "an interval of the model (from newIntervalVar)";
        case Kind::Int: return "an int";
    }
    // Each Kind returns inside the switch, so this line is reached only by a value outside the
    // enumerators.
    return "";
}

// The wording for a whole list argument, used when the argument cannot be read as a list at all. A
// new Kind needs a text both here and in `accepted`.
const char *plural(Kind k) {
    switch (k) {
        case Kind::Expr: return "integer expressions (variables of the model, expressions of its variables, or ints)";
        case Kind::Literal: return "Boolean literals (0-1 variables of the model, their negations, bools, 0 or 1)";
        case Kind::Interval: return "intervals of the model (from newIntervalVar)";
        case Kind::Int: return "ints";
    }
    return "";
}

// Floats are ruled out before the index test, so a float subclass that defines `__index__` is
// still no int. Bools pass, being ints in Python. PyIndex_Check looks only at the type, so the
// conversion in `int64_of` can still raise.
bool is_int(PyObject *p) { return PyLong_Check(p) || (!PyFloat_Check(p) && PyIndex_Check(p)); }

// Adds at most one hint to the message: the one on scaled expressions comes first, and the one on
// floats is left out for intervals, where an integer would be just as wrong.
[[noreturn]] void refuse(nb::handle v, Kind k, const std::string &what) {
    std::string text = what + " must be " + accepted(k) + ", got " + zarn::repr(v);
    if (is_cpvar_affine(v)) text += " (an expression of scaled variables, which this operation does not take)";
    else if (PyFloat_Check(v.ptr()) && k != Kind::Interval) text += " (CP-SAT takes integers only)";
    raise(PyExc_TypeError, text);
}

// The name of an argument in a message, made only when a message is made: a text, or a list's name
// and an item's position in it.
struct Named {
    // A view, not a copy: the text must outlive the Named, which holds here because each one is
    // built as an argument of a call and dies with it.
    std::string_view text;  // the argument's name; the list's name when `index` is at least 0
    Py_ssize_t index = -1;
    std::string operator()() const {
        if (index < 0) return std::string(text);
        return std::string(text) + "[" + std::to_string(index) + "]";
    }
};

// An int of any kind (bool, NumPy) as a C++ integer; OverflowError beyond 64 bits.
long long int64_of(nb::handle v, const Named &what) {
    int overflow = 0;
    // An exact int needs no conversion through `__index__`, and its only possible failure is
    // overflow, so -1 is a plain value here. On overflow the code falls through to the general
    // path, which raises the error.
    if (PyLong_CheckExact(v.ptr())) {
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow) return x;
    }
    nb::object i = checked(PyNumber_Index(v.ptr()));
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a valid result and the error mark, so the error state decides. On overflow the
    // call also returns -1 but sets no Python error, which leaves that case to the next line.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) raise(PyExc_OverflowError, what() + ": " + zarn::repr(v) + " is beyond 64-bit integers");
    return x;
}

long long int64_of(nb::handle v, std::string_view what) { return int64_of(v, Named{what}); }

bool of_type(PyObject *p, PyObject *type) { return PyObject_TypeCheck(p, (PyTypeObject *)type); }

// Returns silently when the value fits the kind. A failure with a reason of its own (overflow, a
// constant such as 2, a variable that is not 0-1) raises on the spot; a wrong type breaks out of
// the switch to `refuse`.
void check_named(nb::handle v, Kind k, const Named &what) {
    const Engine &E = engine();
    PyObject *p = v.ptr();
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    if (k == Kind::Expr && Py_TYPE(p) == cpvar) return;  // the common case, at once
    switch (k) {
        case Kind::Expr:
            if (is_int(p)) {
                // The result is dropped: the call is made for the OverflowError it raises beyond
                // 64 bits.
                int64_of(v, what);
                return;
            }
            if (of_type(p, E.LinearExpr)) return;
            break;
        case Kind::Literal:
            if (PyBool_Check(p)) return;
            if (is_int(p)) {
                long long x = int64_of(v, what);
                if (x != 0 && x != 1)
                    raise(PyExc_ValueError, what() + ": a constant literal is 0, 1, True or False, got " + zarn::repr(v));
                return;
            }
            // A negation is accepted on its type alone; a variable must also say that it is
            // Boolean, since one with domain 0..5 has the same type as a 0-1 variable.
            if (of_type(p, E.NotBool)) return;
            if (of_type(p, E.IntVar)) {
                if (!truthy(getattr_fast(v, ZARN_STR("is_boolean"))))
                    raise(PyExc_TypeError, what() + ": " + zarn::repr(v) + " is not a 0-1 variable, so it is no Boolean literal");
                return;
            }
            break;
        case Kind::Interval:
            if (of_type(p, E.IntervalVar)) return;
            break;
        case Kind::Int:
            if (is_int(p)) {
                int64_of(v, what);
                return;
            }
            break;
    }
    // The name is put together only now, so a check that passes builds no string.
    refuse(v, k, what());
}

}  // namespace

void check(nb::handle v, Kind k, std::string_view what) { check_named(v, k, Named{what}); }

nb::object list(nb::handle items, std::string_view what) {
    PyObject *p = items.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) return nb::borrow(items);
    // Text, bytes and dicts are iterable, but would be read as characters, numbers or keys, so
    // they are refused like a value that is no iterable.
    if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !PyDict_Check(p)) {
        // Only a probe: asking a generator for its iterator consumes nothing, so `to_list` still
        // gets all its items.
        PyObject *it = PyObject_GetIter(p);
        if (it) {
            Py_DECREF(it);
            return contracts::to_list(items);
        }
        // A TypeError here means the value is not iterable and gets the message below; another
        // exception comes from the value's own `__iter__` and is passed on. The error state must
        // be cleared before a new error is raised.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    raise(PyExc_TypeError, std::string(what) + " must be a list (or another iterable), got " + zarn::repr(items));
}

nb::object list(nb::handle items, Kind k, std::string_view what) {
    PyObject *p = items.ptr();
    bool single = false;
    // One item where the engine takes one (a literal for a list of literals, and so on): a list of it.
    if (!PyList_Check(p) && !PyTuple_Check(p)) {
        const Engine &E = engine();
        // For literals any engine expression is wrapped, even one that is no literal; the item
        // check below then refuses it by position, as in `what[0]`. A bare int is not wrapped and
        // ends in the "must be a list" error.
        single = (k == Kind::Interval && of_type(p, E.IntervalVar)) ||
                 ((k == Kind::Expr || k == Kind::Literal) && of_type(p, E.LinearExpr));
    }
    nb::object out;
    if (single) {
        nb::list one;
        one.append(items);
        out = one;
    } else {
        try {
            out = list(items, what);
        } catch (nb::python_error &e) {
            // Only a TypeError is reworded to name the kind of item expected; other errors keep
            // their own type and text.
            if (!e.matches(PyExc_TypeError)) throw;
            raise(PyExc_TypeError, std::string(what) + " must be a list of " + plural(k) + ", got " + zarn::repr(items));
        }
    }
    // These macros read the storage directly and work only on a real list or tuple, which is why
    // other iterables are turned into a list first.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(out.ptr());
    PyObject **item = PySequence_Fast_ITEMS(out.ptr());
    static PyTypeObject *const cpvar = (PyTypeObject *)cpvar_class().ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The common case, at once: a variable of the class CpVar or another engine expression.
        if (k == Kind::Expr && (Py_TYPE(item[i]) == cpvar || of_type(item[i], engine().LinearExpr))) continue;
        check_named(item[i], k, Named{what, i});
    }
    return out;
}

void same_length(const char *op, std::initializer_list<std::pair<const char *, nb::handle>> lists) {
    // -1 means that no length has been read yet; it cannot be mistaken for a length, as a negative
    // one raises first. With lengths 2, 3, 2 `differ` turns true at the 3 and stays true.
    Py_ssize_t first = -1;
    bool differ = false;
    for (auto &[name, items] : lists) {
        Py_ssize_t n = PyObject_Length(items.ptr());
        if (n < 0) raise_error();
        if (first < 0) first = n;
        else differ = differ || n != first;
    }
    if (!differ) return;
    std::string names, sizes;
    for (auto &[name, items] : lists) {
        names += std::string(names.empty() ? "" : ", ") + name;
        sizes += std::string(sizes.empty() ? "" : ", ") + std::to_string(PyObject_Length(items.ptr()));
    }
    raise(PyExc_ValueError, std::string(op) + ": " + names + " must have the same length, got " + sizes);
}

namespace {

// The bounds in the engine's text of a variable (IntVar.__repr__): its name, then its domain as the
// model description holds it, in parentheses: "x(0..10)", "f(3)", "d(1, 3, 5)", "e(0..2, 5..7)".
// Nothing unless the domain there is well formed: intervals in increasing order, apart from each
// other, each low end at most its high end, every number within 64 bits.
std::optional<std::pair<long long, long long>> bounds_in_text(PyObject *text) {
    if (!PyUnicode_Check(text)) return std::nullopt;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // The shortest text that can hold a domain is three characters long, such as "(5)".
    if (len < 3 || at(len - 1) != ')') return std::nullopt;
    // The search runs backwards to the last opening parenthesis, because a name may contain some
    // itself: "p(1..2)(0..10)" gives 0 and 10.
    Py_ssize_t i = len - 2;
    while (i >= 0 && at(i) != '(') --i;
    if (i < 0) return std::nullopt;
    ++i;
    const Py_ssize_t end = len - 1;
    // Reads one number at `i` and moves `i` past it. After a false result `i` may stand anywhere,
    // so the callers give up at once.
    auto number = [&](long long &out) {
        bool negative = i < end && at(i) == '-';
        if (negative) ++i;
        unsigned long long v = 0;
        Py_ssize_t digits = 0;
        for (; i < end && at(i) >= '0' && at(i) <= '9'; ++i, ++digits) {
            // Stops before a 20th digit. Nineteen digits make at most 9999999999999999999, which
            // fits in unsigned 64 bits, so the test against the signed range can wait until the
            // number is complete.
            if (digits == 19 || v > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return false;
            v = v * 10 + (at(i) - '0');
        }
        constexpr unsigned long long top = 9223372036854775807ULL;
        // The negative side reaches one further: -9223372036854775808 is accepted,
        // 9223372036854775808 is not. That lowest value is written out below, as its positive
        // counterpart does not exist in a long long.
        if (digits == 0 || v > top + (negative ? 1 : 0)) return false;
        out = negative ? (v == top + 1 ? std::numeric_limits<long long>::min() : -(long long)v) : (long long)v;
        return true;
    };
    long long low = 0, high = 0;
    for (bool first = true;; first = false) {
        long long a, b;
        if (!number(a)) return std::nullopt;
        // A lone number is an interval of one value: "3" reads as 3..3.
        b = a;
        if (i + 1 < end && at(i) == '.' && at(i + 1) == '.') {
            i += 2;
            if (!number(b)) return std::nullopt;
        }
        // A later interval must begin above the end of the one before, so "0..5, 5..7" is refused.
        // For "0..2, 5..7" the result is 0 and 7; the hole is not reported.
        if (a > b || (!first && a <= high)) return std::nullopt;
        if (first) low = a;
        high = b;
        if (i == end) return std::make_pair(low, high);
        if (i + 2 > end || at(i) != ',' || at(i + 1) != ' ') return std::nullopt;
        i += 2;
    }
}

// The engine's own text of its variables, when probe variables show that it gives their bounds
// exactly as their Domain does; null otherwise (the Domain is read then).
PyObject *engine_bounds_text() {
    try {
        const Engine &E = engine();
        // Taken from the class IntVar and called with the variable as argument, so a `__repr__`
        // defined by a subclass plays no part.
        nb::object fn = getattr_fast(E.IntVar, ZARN_STR("__repr__"));
        nb::object model = call(E.CpModel, {});
        auto list = [](std::initializer_list<long long> v) {
            nb::list l;
            for (long long x : v) l.append(nb::int_(x));
            return l;
        };
        nb::handle domain = E.Domain;
        constexpr long long lo64 = std::numeric_limits<long long>::min(), hi64 = std::numeric_limits<long long>::max();
        // The probes cover separate values, a single negative value, a plain interval, negative
        // bounds with a hole, and both 64-bit limits.
        std::vector<nb::object> domains = {
            call_on(domain, ZARN_STR("from_values"), {list({1, 3, 5})}),
            call_on(domain, ZARN_STR("from_values"), {list({-7})}),
            call_on(domain, ZARN_STR("from_flat_intervals"), {list({0, 10})}),
            call_on(domain, ZARN_STR("from_flat_intervals"), {list({-5, -1, 4, 9})}),
            call_on(domain, ZARN_STR("from_flat_intervals"), {list({lo64, hi64})}),
        };
        for (const nb::object &d : domains) {
            // The name itself looks like a domain. Reading the wrong parentheses would give 1 and
            // 2, which are the bounds of no probe.
            nb::object v = call_on(model, ZARN_STR("new_int_var_from_domain"), {d, nb::str("p(1..2)")});
            auto bounds = bounds_in_text(call(fn, {v}).ptr());
            if (!bounds || bounds->first != nb::cast<long long>(call_on(d, ZARN_STR("min"), {})) ||
                bounds->second != nb::cast<long long>(call_on(d, ZARN_STR("max"), {})))
                return nullptr;
        }
        // The reference is given up to the caller, which keeps it in a static for the rest of the
        // process.
        return fn.release().ptr();
    } catch (nb::python_error &e) {
        // An ordinary error just means that the text is not used. KeyboardInterrupt and SystemExit
        // do not derive from Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nullptr;
}

// The least and the greatest value of an engine variable's domain.
std::pair<long long, long long> var_bounds(nb::handle var) {
    // The probes run once, on the first call. If they throw, the static stays uninitialised and
    // the next call tries again.
    static PyObject *const text_of = engine_bounds_text();
    if (text_of) {
        nb::object text = nb::steal(PyObject_CallOneArg(text_of, var.ptr()));
        if (!text.is_valid()) {
            // A failing or unreadable text is no error for the caller: the bounds are then read
            // from the Domain below.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
        } else if (auto bounds = bounds_in_text(text.ptr())) {
            return *bounds;
        }
    }
    nb::object d = getattr_fast(var, ZARN_STR("domain"));
    return std::make_pair(nb::cast<long long>(call_on(d, ZARN_STR("min"), {})),
                          nb::cast<long long>(call_on(d, ZARN_STR("max"), {})));
}

}  // namespace

std::optional<std::pair<long long, long long>> range(nb::handle expr) {
    const Engine &E = engine();
    PyObject *p = expr.ptr();
    if (is_int(p)) {
        long long x = int64_of(expr, "a value");
        return std::make_pair(x, x);
    }
    if (!of_type(p, E.LinearExpr)) return std::nullopt;
    if (of_type(p, E.IntVar)) return var_bounds(expr);
    if (of_type(p, E.NotBool)) return std::make_pair(0LL, 1LL);
    // Other expressions are flattened to a sum of coefficient times variable plus an offset, and
    // the bounds are added up term by term.
    nb::object flat = call(E.FlatFloatExpr, {expr});
    nb::object vars = getattr_fast(flat, ZARN_STR("vars")), coeffs = getattr_fast(flat, ZARN_STR("coeffs"));
    double off = nb::cast<double>(getattr_fast(flat, ZARN_STR("offset")));
    long double lo = off, hi = off;
    Py_ssize_t n = PyObject_Length(vars.ptr());
    if (n < 0) raise_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = checked(PySequence_GetItem(vars.ptr(), i));
        double c = nb::cast<double>(checked(PySequence_GetItem(coeffs.ptr(), i)));
        // A fractional coefficient leaves the range unknown; NaN is caught too, being unequal to
        // itself.
        if (c != std::floor(c)) return std::nullopt;
        auto [a, b] = of_type(v.ptr(), E.NotBool) ? std::make_pair(0LL, 1LL) : var_bounds(v);
        // A negative coefficient swaps the ends. For 2x - 3y + 1 with x in 0..10 and y in 0..5,
        // `lo` is 1 + 0 - 15 = -14 and `hi` is 1 + 20 - 0 = 21.
        lo += c > 0 ? (long double)c * a : (long double)c * b;
        hi += c > 0 ? (long double)c * b : (long double)c * a;
    }
    // Slightly below 2**63 (about 9.22e18), so the casts below stay in range. The negated
    // comparisons also turn away NaN.
    constexpr long double big = 9.2e18L;
    if (off != std::floor(off) || !(lo > -big) || !(hi < big)) return std::nullopt;
    return std::make_pair((long long)lo, (long long)hi);
}

std::optional<bool> takes(nb::handle expr, long long value) {
    const Engine &E = engine();
    PyObject *p = expr.ptr();
    if (is_int(p)) return int64_of(expr, "a value") == value;
    if (of_type(p, E.IntVar))
        return truthy(call_on(getattr_fast(expr, ZARN_STR("domain")), ZARN_STR("contains"), {nb::int_(value)}));
    // A negation skips this branch and is judged by its range 0..1 at the end.
    if (of_type(p, E.LinearExpr) && !of_type(p, E.NotBool)) {
        // a * x + b of one variable: whether (value - b) / a is a value of x.
        nb::object flat = call(E.FlatFloatExpr, {expr});
        nb::object vars = getattr_fast(flat, ZARN_STR("vars"));
        if (PyObject_Length(vars.ptr()) == 1) {
            nb::object var = checked(PySequence_GetItem(vars.ptr(), 0));
            double a = nb::cast<double>(checked(PySequence_GetItem(getattr_fast(flat, ZARN_STR("coeffs")).ptr(), 0)));
            double b = nb::cast<double>(getattr_fast(flat, ZARN_STR("offset")));
            // Below 9e15, less than 2**53, doubles hold integers exactly and `value - ib` cannot
            // overflow. A zero coefficient would divide by zero. Whatever fails here falls back to
            // the range test.
            if (of_type(var.ptr(), E.IntVar) && a != 0 && a == std::floor(a) && b == std::floor(b) &&
                std::fabs(a) < 9e15 && std::fabs(b) < 9e15 && std::fabs((double)value) < 9e15) {
                long long ia = (long long)a, ib = (long long)b;
                long long d = value - ib;
                // For 3x + 1 and the value 8, `d` is 7 and 7 % 3 is 1, so no integer x fits. For
                // the value 7, `d` is 6 and the domain is asked for 2.
                if (d % ia != 0) return false;
                return truthy(call_on(getattr_fast(var, ZARN_STR("domain")), ZARN_STR("contains"), {nb::int_(d / ia)}));
            }
        }
    }
    auto r = range(expr);
    if (r && (value < r->first || value > r->second)) return false;
    // Being inside the range proves nothing: 2x + 2y with 0-1 variables has range 0..4 but never
    // equals 3.
    return std::nullopt;
}

// Converts with the full checks of `int64_of`, so an int beyond 64 bits raises OverflowError here
// as well.
long long int_value(nb::handle v, std::string_view what) { return int64_of(v, what); }

}  // namespace zarn::cpsat::args
