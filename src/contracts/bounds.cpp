// Bounds of variables and linear expressions for the big-M coefficients of the reformulations.
#include "contracts/bounds.hpp"

#include "common/kit.hpp"
#include "core/core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::bounds {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kCap = (double)INFINITY_BOUND;

// A finite real number, or nothing. Values at or beyond INFINITY count as unbounded.
std::optional<double> number(nb::handle v) {
    if (!v.is_valid() || v.is_none()) return std::nullopt;
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()) && !PyNumber_Check(v.ptr())) return std::nullopt;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (std::isnan(d)) return std::nullopt;
    if (d >= kCap) return kInf;
    if (d <= -kCap) return -kInf;
    return d;
}

// The attribute `name` of `obj` (new reference), or null when it is missing or its lookup fails
// (no error left set). A miss costs no exception where Python's lookup allows that, and none on
// an OR-Tools linear variable where ortools_variable_has can tell the miss beforehand.
PyObject *lookup(PyObject *obj, PyObject *name) {
    if (ortools_variable_has(obj, name) == 0) return nullptr;
    PyObject *a = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj, name, &a) < 0) PyErr_Clear();
#else
    if (_PyObject_LookupAttr(obj, name, &a) < 0) PyErr_Clear();
#endif
    return a;
}

// Attribute `name` of `obj`, called when it is callable; nothing when missing or failing.
nb::object read(nb::handle obj, PyObject *name, bool call) {
    PyObject *a = lookup(obj.ptr(), name);
    if (!a) return nb::object();
    nb::object attr = nb::steal(a);
    if (!call || !PyCallable_Check(a)) return attr;
    PyObject *r = PyObject_CallNoArgs(a);
    if (!r) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(r);
}

// An engine module that is loaded already (never imported here: an engine whose module is not
// loaded made no expression), or a null object.
nb::object loaded_module(PyObject *name) {
    PyObject *mod = PyImport_GetModule(name);
    if (!mod && PyErr_Occurred()) PyErr_Clear();
    return nb::steal(mod);
}

// True when `e` is an instance of the class `cls` of `module`; false when it is not or when the
// module has no such class.
bool instance_of(nb::handle module, PyObject *cls, nb::handle e) {
    nb::object c = read(module, cls, false);
    if (!c.is_valid()) return false;
    int is = PyObject_IsInstance(e.ptr(), c.ptr());
    if (is < 0) PyErr_Clear();
    return is > 0;
}

// The (key, value) pairs of a dict, held by a list of their own: reading a key's bounds runs
// Python code, which must not be able to pull the entries from under the loop.
nb::list dict_items(nb::handle d) {
    PyObject *items = PyDict_Items(d.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

std::optional<Interval> pair(nb::handle obj, PyObject *lo, PyObject *hi, bool call) {
    nb::object l = read(obj, lo, call);
    if (!l.is_valid()) return std::nullopt;
    nb::object h = read(obj, hi, call);
    if (!h.is_valid()) return std::nullopt;
    auto a = number(l), b = number(h);
    if (!a && l.is_none()) return std::nullopt;
    if (!b && h.is_none()) return std::nullopt;
    return Interval{a ? *a : -kInf, b ? *b : kInf};
}

// A variable of a scaled CP-SAT model holds its value times its scale factor; rows built with its
// operators count in the model's units, so its bounds are read in those units too.
std::optional<double> model_scale(nb::handle v) {
    nb::object on = read(v, ZARN_STR("_enable_scale"), false);
    if (!on.is_valid()) return std::nullopt;
    int t = PyObject_IsTrue(on.ptr());
    if (t <= 0) {
        if (t < 0) PyErr_Clear();
        return std::nullopt;
    }
    nb::object factor = read(v, ZARN_STR("_scale_factor"), false);
    if (!factor.is_valid()) return std::nullopt;
    auto f = number(factor);
    if (!f || std::isinf(*f) || *f <= 0) return std::nullopt;
    return *f;
}

std::optional<Interval> variable(nb::handle v) {
    if (auto r = pair(v, ZARN_STR("LB"), ZARN_STR("UB"), false)) {
        if (auto f = model_scale(v)) return Interval{r->lo / *f, r->hi / *f};
        return r;
    }
    if (auto r = pair(v, ZARN_STR("lb"), ZARN_STR("ub"), true)) return r;
    // SCIP's variables: the bounds the model states. After a solve the global bounds are those of
    // the presolved problem, tightened for that solve's objective and rows.
    if (auto r = pair(v, ZARN_STR("getLbOriginal"), ZARN_STR("getUbOriginal"), true)) return r;
    if (auto r = pair(v, ZARN_STR("getLbGlobal"), ZARN_STR("getUbGlobal"), true)) return r;
    // CP-SAT's own integer variables: the domain's smallest and largest value.
    nb::object domain = read(v, ZARN_STR("domain"), false);
    if (domain.is_valid() && !PyCallable_Check(domain.ptr())) {
        if (auto r = pair(domain, ZARN_STR("min"), ZARN_STR("max"), true)) return r;
    }
    return std::nullopt;
}

// Accumulates coef * term into a range whose ends remember their cause.
struct Sum {
    End lo, hi;
    bool known = true;
    nb::object unreadable;  // the term whose bounds could not be read
    bool bad_coefficient = false;  // ... because its coefficient is not a finite number
    double coefficient = 0;
    // When set, every term read is kept here, and the constant in `offset`.
    std::vector<std::pair<nb::object, double>> *record = nullptr;
    double offset = 0;

    static void add(End &end, double part, nb::handle var, bool upper) {
        if (std::isinf(end.value) || std::isnan(end.value)) return;  // open already: keeps its first cause
        end.value += part;
        double size = std::fabs(part);
        if (std::isinf(part) || std::isnan(part) || size > end.reach) {
            end.var = nb::borrow(var);
            end.upper = upper;
            end.reach = size;
        }
    }
    void constant(double c) {
        lo.value += c;
        hi.value += c;
        offset += c;
    }
    void term(double coef, const Interval &b, nb::handle var) {
        if (coef == 0) return;
        // coef > 0: the lower end takes the variable's lower bound; coef < 0: its upper bound.
        add(lo, coef > 0 ? coef * b.lo : coef * b.hi, var, coef < 0);
        add(hi, coef > 0 ? coef * b.hi : coef * b.lo, var, coef > 0);
    }
    void term(nb::handle coef, nb::handle var) {
        auto c = number(coef);
        auto b = variable(var);
        if (!c || !b || std::isinf(*c)) {
            if (known) {
                unreadable = nb::borrow(var);
                if (b && (!c || std::isinf(*c))) {
                    bad_coefficient = true;
                    coefficient = PyFloat_AsDouble(coef.ptr());
                    if (coefficient == -1.0 && PyErr_Occurred()) PyErr_Clear();
                }
            }
            known = false;
            return;
        }
        if (record) record->emplace_back(nb::borrow(var), *c);
        term(*c, *b, var);
    }
    Range result(nb::handle expr) const {
        if (known) return Range{lo, hi};
        Range r = unbounded_range(unreadable.is_valid() ? nb::handle(unreadable) : expr);
        r.lo.bad_coefficient = r.hi.bad_coefficient = bad_coefficient;
        r.lo.coefficient = r.hi.coefficient = coefficient;
        return r;
    }
    static Range unbounded_range(nb::handle cause) {
        End l, h;
        l.value = -kInf;
        h.value = kInf;
        l.var = h.var = nb::borrow(cause);
        l.whole = h.whole = true;
        return Range{l, h};
    }
};

Range unbounded(nb::handle cause) { return Sum::unbounded_range(cause); }

// A range read as interval arithmetic (no term known): an open end names the whole expression.
Range from_interval(const Interval &b, nb::handle expr) {
    Range r = unbounded(expr);
    if (!std::isinf(b.lo)) r.lo = End{b.lo, nb::object(), false, false, 0};
    if (!std::isinf(b.hi)) r.hi = End{b.hi, nb::object(), true, false, 0};
    return r;
}

// OR-Tools linear solver: GetCoeffs() maps variables to coefficients, the offset under the
// module's OFFSET_KEY.
// `known`: the mapping GetCoeffs() would return, when the caller has it.
std::optional<Range> ortools_expr(nb::handle e, Sum &s, nb::handle known = nb::handle()) {
    nb::object getter = read(e, ZARN_STR("GetCoeffs"), false);
    if (!getter.is_valid() || !PyCallable_Check(getter.ptr())) return std::nullopt;
    nb::object natural = loaded_module(ZARN_STR("ortools.linear_solver.python.linear_solver_natural_api"));
    if (!natural.is_valid()) return std::nullopt;
    nb::object offset = read(natural, ZARN_STR("OFFSET_KEY"), false);
    nb::object coeffs;
    if (known.is_valid()) {
        coeffs = nb::borrow(known);
    } else {
        PyObject *r = PyObject_CallNoArgs(getter.ptr());
        if (!r) {
            PyErr_Clear();
            return std::nullopt;
        }
        coeffs = nb::steal(r);
    }
    if (!PyDict_Check(coeffs.ptr())) return std::nullopt;
    for (nb::handle entry : dict_items(coeffs)) {
        nb::handle key = PyTuple_GET_ITEM(entry.ptr(), 0), value = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (offset.is_valid() && key.ptr() == offset.ptr()) {
            auto c = number(value);
            if (!c) return unbounded(e);
            s.constant(*c);
        } else {
            s.term(value, key);
        }
    }
    return s.result(e);
}

// Iterates (variable, coefficient) pairs.
bool add_pairs(Sum &s, nb::handle pairs) {
    PyObject *it = PyObject_GetIter(pairs.ptr());
    if (!it) {
        PyErr_Clear();
        return false;
    }
    nb::object iter = nb::steal(it);
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        nb::object p = nb::steal(item);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
        s.term(PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// docplex: iter_terms() yields (variable, coefficient); `constant` is the offset.
std::optional<Range> docplex_expr(nb::handle e, Sum &s) {
    nb::object terms = read(e, ZARN_STR("iter_terms"), true);
    if (!terms.is_valid()) return std::nullopt;
    nb::object constant = read(e, ZARN_STR("constant"), false);
    auto c = constant.is_valid() ? number(constant) : std::optional<double>(0.0);
    if (!c) return std::nullopt;
    s.constant(*c);
    if (!add_pairs(s, terms)) return unbounded(e);
    return s.result(e);
}

// Adds the terms 0..n-1 that `fetch(i, var, coef)` reads (new references, null on failure).
template <class Fetch>
Range add_indexed_terms(Sum &s, nb::handle e, Py_ssize_t n, Fetch &&fetch) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = nullptr, *k = nullptr;
        fetch(i, v, k);
        if (!v || !k) {
            Py_XDECREF(v);
            PyErr_Clear();
            return unbounded(e);
        }
        nb::object var = nb::steal(v), coef = nb::steal(k);
        s.term(coef, var);
    }
    return s.result(e);
}

// gurobipy LinExpr: size(), getVar(i), getCoeff(i), getConstant().
std::optional<Range> gurobi_expr(nb::handle e, Sum &s) {
    nb::object size = read(e, ZARN_STR("size"), true);
    nb::object get_var = read(e, ZARN_STR("getVar"), false), get_coeff = read(e, ZARN_STR("getCoeff"), false);
    nb::object constant = read(e, ZARN_STR("getConstant"), true);
    if (!size.is_valid() || !get_var.is_valid() || !get_coeff.is_valid() || !constant.is_valid()) return std::nullopt;
    auto n = number(size);
    auto c = number(constant);
    if (!n || !c || std::isinf(*n) || *n < 0) return std::nullopt;
    s.constant(*c);
    return add_indexed_terms(s, e, (Py_ssize_t)*n, [&](Py_ssize_t i, PyObject *&v, PyObject *&k) {
        v = PyObject_CallFunction(get_var.ptr(), "n", i);
        k = v ? PyObject_CallFunction(get_coeff.ptr(), "n", i) : nullptr;
    });
}

// pyscipopt Expr: `terms` maps Term(vars...) to coefficients; the empty Term is the offset.
std::optional<Range> scip_expr(nb::handle e, Sum &s) {
    nb::object terms = read(e, ZARN_STR("terms"), false);
    if (!terms.is_valid() || !PyDict_Check(terms.ptr())) return std::nullopt;
    for (nb::handle entry : dict_items(terms)) {
        nb::handle key = PyTuple_GET_ITEM(entry.ptr(), 0), value = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::object vars = read(key, ZARN_STR("vartuple"), false);
        if (!vars.is_valid() || !PyTuple_Check(vars.ptr())) return unbounded(e);
        Py_ssize_t n = PyTuple_GET_SIZE(vars.ptr());
        if (n == 0) {
            auto c = number(value);
            if (!c) return unbounded(e);
            s.constant(*c);
        } else if (n == 1) {
            s.term(value, PyTuple_GET_ITEM(vars.ptr(), 0));
        } else {
            return unbounded(e);  // not linear
        }
    }
    return s.result(e);
}

// CP-SAT linear expressions (sums, affine terms, negated literals): flattened by the engine into
// variables, coefficients and an offset.
std::optional<Range> cpsat_expr(nb::handle e, Sum &s) {
    nb::object helper = loaded_module(ZARN_STR("ortools.sat.python.cp_model_helper"));
    if (!helper.is_valid() || !instance_of(helper, ZARN_STR("LinearExpr"), e)) return std::nullopt;
    nb::object flat = read(helper, ZARN_STR("FlatFloatExpr"), false);
    if (!flat.is_valid()) return std::nullopt;
    PyObject *f = PyObject_CallOneArg(flat.ptr(), e.ptr());
    if (!f) {
        PyErr_Clear();
        return unbounded(e);
    }
    nb::object flat_expr = nb::steal(f);
    nb::object vars = read(flat_expr, ZARN_STR("vars"), false), coeffs = read(flat_expr, ZARN_STR("coeffs"), false),
               offset = read(flat_expr, ZARN_STR("offset"), false);
    if (!vars.is_valid() || !coeffs.is_valid() || !offset.is_valid()) return unbounded(e);
    auto c = number(offset);
    if (!c) return unbounded(e);
    s.constant(*c);
    Py_ssize_t n = PyObject_Size(vars.ptr());
    if (n < 0 || PyObject_Size(coeffs.ptr()) != n) {
        PyErr_Clear();
        return unbounded(e);
    }
    return add_indexed_terms(s, e, n, [&](Py_ssize_t i, PyObject *&v, PyObject *&k) {
        v = PySequence_GetItem(vars.ptr(), i);
        k = v ? PySequence_GetItem(coeffs.ptr(), i) : nullptr;
    });
}

// 0 * inf counts as 0: a factor that is exactly zero keeps a product bounded.
double times(double a, double b) { return (a == 0 || b == 0) ? 0.0 : a * b; }

// docplex's CP layer: a tree of operator nodes (`operation`, `children`) over variables and
// constants (`value`). Sums, differences, negations and products are bounded by interval
// arithmetic, walked without recursion; any other operator leaves the expression unbounded.
std::optional<Interval> cpo_expr(nb::handle e, const std::function<bool(nb::handle)> *is_int = nullptr,
                                 bool *integral = nullptr) {
    bool whole_numbers = true;  // every leaf an integer constant or a variable that is_int accepts
    auto integer = [](std::optional<double> v) { return v && std::isfinite(*v) && *v == std::floor(*v); };
    nb::object module = loaded_module(ZARN_STR("docplex.cp.expression"));
    if (!module.is_valid() || !instance_of(module, ZARN_STR("CpoExpr"), e)) return std::nullopt;
    const Interval unbounded{-kInf, kInf};
    struct Frame {
        nb::object node, children;
        int op;  // 0 plus, 1 minus, 2 times
        bool expanded;
    };
    std::vector<Frame> stack;
    std::vector<Interval> values;
    stack.push_back({nb::borrow(e), nb::object(), 0, false});
    while (!stack.empty()) {
        Frame f = std::move(stack.back());
        stack.pop_back();
        PyObject *n = f.node.ptr();
        if (f.expanded) {
            size_t k = (size_t)PyTuple_GET_SIZE(f.children.ptr());
            Interval a = values[values.size() - k], r = a;
            if (k == 1) {
                r = Interval{-a.hi, -a.lo};  // unary minus
            } else {
                Interval b = values.back();
                if (f.op == 0) r = Interval{a.lo + b.lo, a.hi + b.hi};
                if (f.op == 1) r = Interval{a.lo - b.hi, a.hi - b.lo};
                if (f.op == 2) {
                    double c[4] = {times(a.lo, b.lo), times(a.lo, b.hi), times(a.hi, b.lo), times(a.hi, b.hi)};
                    r = Interval{*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
                }
            }
            values.resize(values.size() - k);
            values.push_back(std::isnan(r.lo) || std::isnan(r.hi) ? unbounded : r);
            continue;
        }
        if (PyLong_Check(n) || PyFloat_Check(n)) {
            auto v = number(f.node);
            whole_numbers = whole_numbers && integer(v);
            values.push_back(v ? Interval{*v, *v} : unbounded);
            continue;
        }
        if (!instance_of(module, ZARN_STR("CpoFunctionCall"), f.node)) {
            if (auto r = variable(f.node)) {
                whole_numbers = whole_numbers && is_int && (*is_int)(f.node);
                values.push_back(*r);
                continue;
            }
            nb::object value = read(f.node, ZARN_STR("value"), false);
            auto v = value.is_valid() ? number(value) : std::nullopt;
            whole_numbers = whole_numbers && integer(v);
            values.push_back(v ? Interval{*v, *v} : unbounded);
            continue;
        }
        nb::object op = read(f.node, ZARN_STR("operation"), false);
        nb::object name = op.is_valid() ? read(op, ZARN_STR("get_cpo_name"), true) : nb::object();
        nb::object children = read(f.node, ZARN_STR("children"), false);
        if (!name.is_valid() || !PyUnicode_Check(name.ptr()) || !children.is_valid() ||
            !PyTuple_Check(children.ptr())) {
            whole_numbers = false;
            values.push_back(unbounded);
            continue;
        }
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) {
            PyErr_Clear();
            whole_numbers = false;
            values.push_back(unbounded);
            continue;
        }
        std::string op_name = text;
        Py_ssize_t k = PyTuple_GET_SIZE(children.ptr());
        int code = op_name == "plus" ? 0 : op_name == "minus" ? 1 : op_name == "times" ? 2 : -1;
        if (code < 0 || k < 1 || k > 2 || (k == 1 && code != 1)) {
            whole_numbers = false;
            values.push_back(unbounded);
            continue;
        }
        stack.push_back({f.node, children, code, true});
        for (Py_ssize_t i = k - 1; i >= 0; --i)
            stack.push_back({nb::borrow(PyTuple_GET_ITEM(children.ptr(), i)), nb::object(), 0, false});
    }
    if (integral) *integral = whole_numbers;
    return values.back();
}

// The linear expressions of every engine, read term by term into `record` when it is set.
std::optional<Range> linear(nb::handle expr, std::vector<std::pair<nb::object, double>> *record, double *offset = nullptr,
                            nb::handle ortools_coeffs = nb::handle()) {
    Sum s;
    s.record = record;
    std::optional<Range> r;
    if (!(r = cpsat_expr(expr, s)) && !(r = ortools_expr(expr, s, ortools_coeffs)) && !(r = docplex_expr(expr, s)) &&
        !(r = gurobi_expr(expr, s)))
        r = scip_expr(expr, s);
    if (offset) *offset = s.offset;
    return r;
}

}  // namespace

Range range_of(nb::handle expr, nb::handle coeffs) {
    if (PyLong_Check(expr.ptr()) || PyFloat_Check(expr.ptr())) {
        auto v = number(expr);
        if (v && !std::isinf(*v)) return Range{constant(*v), constant(*v)};
        return unbounded(expr);
    }
    if (auto r = variable(expr)) {
        Sum s;
        s.term(1.0, *r, expr);
        return Range{s.lo, s.hi};
    }
    if (auto r = cpo_expr(expr)) return from_interval(*r, expr);
    if (auto r = linear(expr, nullptr, nullptr, coeffs)) return *r;
    if (auto v = number(expr); v && !std::isinf(*v)) return Range{constant(*v), constant(*v)};  // NumPy scalars
    return unbounded(expr);
}

Interval of(nb::handle expr) {
    Range r = range_of(expr);
    return Interval{r.lo.value, r.hi.value};
}

bool integral(nb::handle expr, const std::function<bool(nb::handle)> &is_integer) {
    auto whole = [](double v) { return std::isfinite(v) && v == std::floor(v); };
    if (PyLong_Check(expr.ptr()) || PyFloat_Check(expr.ptr())) {
        auto v = number(expr);
        return v && whole(*v);
    }
    if (variable(expr)) return is_integer(expr);
    bool ints = false;
    if (cpo_expr(expr, &is_integer, &ints)) return ints;
    std::vector<std::pair<nb::object, double>> terms;
    double offset = 0;
    auto r = linear(expr, &terms, &offset);
    if (!r || r->lo.whole || r->hi.whole) return false;  // terms that could not be read
    if (!whole(offset)) return false;
    for (auto &[var, coef] : terms)
        if (coef != 0 && (!whole(coef) || !is_integer(var))) return false;
    return true;
}

End constant(double value) { return End{value, nb::object(), false, false, 0}; }

End shifted(End end, double c) {
    end.value += c;
    return end;
}

End negated(End end) {
    end.value = -end.value;  // the cause stays: the same bound of the same variable
    return end;
}

End minus(const End &top, const End &bottom) {
    bool top_open = std::isinf(top.value) || std::isnan(top.value);
    bool bottom_open = std::isinf(bottom.value) || std::isnan(bottom.value);
    const End &cause = top_open ? top : bottom_open ? bottom : (bottom.reach > top.reach ? bottom : top);
    End r = cause;
    r.value = top.value - bottom.value;
    if (std::isnan(r.value)) r.value = kInf;
    return r;
}

MCheck check_m(const End &need) {
    if (std::isnan(need.value) || std::isinf(need.value)) return MCheck::unbounded;
    if (need.value > kMaxAutoM) return MCheck::too_large;
    return MCheck::fits;
}

namespace {

// How a message names a variable: its model name when it has one, else its repr.
std::string label(nb::handle var) {
    for (PyObject *field : {ZARN_STR("VarName"), ZARN_STR("name")}) {
        nb::object v = read(var, field, true);
        if (v.is_valid() && PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0) {
            const char *text = PyUnicode_AsUTF8(v.ptr());
            if (text) return text;
            PyErr_Clear();
        }
    }
    return zarn::repr(var);
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

void raise_no_m(const End &need, const std::string &operation, bool takes_m) {
    const std::string or_m = takes_m ? " or give M" : "";
    const std::string why = ": the big-M of its rows is derived from the bounds of the variables";
    if (check_m(need) == MCheck::too_large) {
        std::string text = operation + ": the big-M derived from the bounds would be " + number_text(need.value) +
                           ", above " + number_text(kMaxAutoM) +
                           ", the largest one derived automatically (a larger one lets the engine's integrality "
                           "tolerance break the rows)";
        if (need.var.is_valid()) text += "; give variable " + label(need.var) + " tighter bounds" + or_m;
        else if (takes_m) text += "; give M";
        raise(PyExc_ValueError, text);
    }
    if (need.bad_coefficient)
        raise(PyExc_ValueError, operation + ": the coefficient of '" + label(need.var) + "' is " +
                                    number_text(need.coefficient) + ", not a finite number");
    if (need.var.is_valid() && !need.whole)
        raise(PyExc_ValueError, operation + " needs a finite " + (need.upper ? "upper" : "lower") +
                                    " bound on variable " + label(need.var) + why + " (give " + label(need.var) +
                                    " a finite " + (need.upper ? "upper" : "lower") + " bound" + or_m + ")");
    if (need.var.is_valid())
        raise(PyExc_ValueError, operation + " needs finite bounds on " + zarn::repr(need.var) + why +
                                    (takes_m ? " (or give M)" : ""));
    raise(PyExc_ValueError, operation + " needs finite bounds" + why + (takes_m ? " (or give M)" : ""));
}

nb::object require_bound(const End &end, const std::string &operation, bool takes_m) {
    End size = end;
    size.value = std::fabs(end.value);
    if (check_m(size) != MCheck::fits) raise_no_m(size, operation, takes_m);
    if (end.value == std::floor(end.value)) return nb::steal(PyLong_FromDouble(end.value));
    return nb::float_(end.value);
}

nb::object require_m(const End &need, const std::string &operation, bool takes_m) {
    if (check_m(need) != MCheck::fits) raise_no_m(need, operation, takes_m);
    if (need.value <= 0) return nb::int_(0);
    double m = need.value == std::floor(need.value) ? need.value : std::nextafter(need.value, kInf);
    if (m == std::floor(m)) return nb::steal(PyLong_FromDouble(m));
    return nb::float_(m);
}

const Cap &default_cap() {
    static const Cap cap{nb::borrow(infinity()), kCap};
    return cap;
}

Cap model_cap(nb::handle model) {
    nb::object v = nb::steal(PyObject_GetAttrString(model.ptr(), "INFINITY"));
    if (!v.is_valid()) throw nb::python_error();
    if (v.ptr() == infinity().ptr()) return default_cap();
    double d = (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) ? PyFloat_AsDouble(v.ptr()) : std::nan("");
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!(d > 0)) raise(PyExc_TypeError, "the model's INFINITY must be a positive real number, got " + zarn::repr(v));
    return Cap{v, d};
}

nb::object capped(double value, const Cap &cap) {
    if (std::isnan(value) || value >= cap.limit) return cap.value;
    if (value <= -cap.limit) return nb::steal(PyNumber_Negative(cap.value.ptr()));
    if (value == std::floor(value)) return nb::steal(PyLong_FromDouble(value));
    return nb::float_(value);
}

nb::object cap_bound(nb::handle ub) {
    auto v = number(ub);
    if (v && std::isinf(*v)) return capped(*v);
    return nb::borrow(ub);
}

bool wants_auto_m(nb::handle model, nb::handle M) {
    return M.is_none() || eq(M, model_cap(model).value);
}

nb::object big_m(double need, const Cap &cap) {
    if (std::isnan(need) || need >= cap.limit) return cap.value;
    if (need <= 0) return nb::int_(0);
    // A sum of bounds may round down by an ulp; the next double keeps the row relaxed.
    return capped(need == std::floor(need) ? need : std::nextafter(need, kInf), cap);
}

// ---------------------------------------------------------------------------------------------
// Attribute lookups on OR-Tools linear variables.
//
// pywraplp's Variable answers a name that its class and the instance lack with
// `getattr(VariableExpr(self), name)`: a new expression object, a second lookup and, on a miss, an
// AttributeError made, formatted and dropped. ortools_variable_has follows those same steps on the
// classes instead, while each of them is still the engine's own: otherwise it tells nothing.

namespace {

struct EngineVariable {
    PyTypeObject *cls = nullptr;        // the engine's Variable class, once its module is loaded
    PyObject *globals = nullptr;        // its module's namespace (the hook's globals)
    PyObject *hook = nullptr;           // Variable.__getattr__ and its code
    PyObject *hook_code = nullptr;
    PyObject *builtins = nullptr;       // the builtins the hook sees, and their getattr
    PyObject *builtin_getattr = nullptr;
    PyTypeObject *expr = nullptr;       // the module's VariableExpr, its __init__ and that one's code
    PyObject *init = nullptr;
    PyObject *init_code = nullptr;
    PyObject *generic = nullptr;        // object.__getattribute__
    getattrofunc lookup = nullptr;      // the Variable class's attribute lookup slot
};

EngineVariable g_engine_variable;

// The code object `fn` runs when it is a plain function (of the module namespace `globals`, when
// that is given) with the qualified name `qualname`, taking two arguments and naming exactly the globals or attributes
// `names`; else null.
PyObject *engine_code(PyObject *fn, PyObject *globals, const char *qualname, std::initializer_list<const char *> names) {
    if (!fn || !Py_IS_TYPE(fn, &PyFunction_Type) || (globals && PyFunction_GET_GLOBALS(fn) != globals) ||
        PyFunction_GET_CLOSURE(fn))
        return nullptr;
    PyCodeObject *code = (PyCodeObject *)PyFunction_GET_CODE(fn);
    if (code->co_argcount != 2 || code->co_kwonlyargcount != 0 || (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)))
        return nullptr;
    nb::object q = nb::steal(PyObject_GetAttrString(fn, "__qualname__"));
    if (!q.is_valid() || !PyUnicode_Check(q.ptr()) || PyUnicode_CompareWithASCIIString(q.ptr(), qualname) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *co_names = code->co_names;
    if (!PyTuple_Check(co_names) || PyTuple_GET_SIZE(co_names) != (Py_ssize_t)names.size()) return nullptr;
    Py_ssize_t i = 0;
    for (const char *n : names)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(co_names, i++), n) != 0) return nullptr;
    return (PyObject *)code;
}

// Takes the engine's classes once their module is loaded and they are still as the engine made
// them; false (nothing kept) otherwise, so that a later call looks again.
bool learn_engine_variable() {
#if PY_VERSION_HEX < 0x030A0000
    return false;  // the builtins a function sees are not kept with it
#else
    nb::object module = loaded_module(ZARN_STR("ortools.linear_solver.pywraplp"));
    if (!module.is_valid() || !PyModule_Check(module.ptr())) return false;
    PyObject *globals = PyModule_GetDict(module.ptr());
    PyObject *cls = PyDict_GetItemWithError(globals, ZARN_STR("Variable"));
    PyObject *expr = cls ? PyDict_GetItemWithError(globals, ZARN_STR("VariableExpr")) : nullptr;
    if (!cls || !expr || !PyType_Check(cls) || !PyType_Check(expr)) {
        PyErr_Clear();
        return false;
    }
    PyObject *hook = _PyType_Lookup((PyTypeObject *)cls, ZARN_STR("__getattr__"));
    PyObject *hook_code = engine_code(hook, globals, "Variable.__getattr__", {"getattr", "VariableExpr"});
    PyObject *init = _PyType_Lookup((PyTypeObject *)expr, ZARN_STR("__init__"));
    PyObject *init_code = engine_code(init, nullptr, "VariableExpr.__init__", {"_VariableExpr__var"});
    if (!hook_code || !init_code) return false;
    PyObject *builtins = ((PyFunctionObject *)hook)->func_builtins;
    PyObject *getattr_fn = builtins && PyDict_Check(builtins) ? PyDict_GetItemWithError(builtins, ZARN_STR("getattr")) : nullptr;
    if (!getattr_fn || !PyCFunction_Check(getattr_fn) ||
        std::string_view(((PyCFunctionObject *)getattr_fn)->m_ml->ml_name) != "getattr") {
        PyErr_Clear();
        return false;
    }
    PyObject *generic = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, ZARN_STR("__getattribute__"));
    if (!generic) {
        PyErr_Clear();
        return false;
    }
    // All held for the life of the interpreter.
    EngineVariable &s = g_engine_variable;
    for (PyObject *o : {cls, globals, hook, hook_code, builtins, getattr_fn, expr, init, init_code, generic}) Py_INCREF(o);
    s.globals = globals;
    s.hook = hook;
    s.hook_code = hook_code;
    s.builtins = builtins;
    s.builtin_getattr = getattr_fn;
    s.expr = (PyTypeObject *)expr;
    s.init = init;
    s.init_code = init_code;
    s.generic = generic;
    s.lookup = ((PyTypeObject *)cls)->tp_getattro;
    s.cls = (PyTypeObject *)cls;
    return true;
#endif
}

// True when `dict` maps `key` to exactly `value` (null: to nothing); errors count as a difference.
bool maps_to(PyObject *dict, PyObject *key, PyObject *value) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return v == value;
}

// Whether `t` is the engine's Variable class (learnt at the first one seen once its module is loaded).
bool engine_variable_class(PyTypeObject *t) {
    EngineVariable &s = g_engine_variable;
    if (t == s.cls) return true;
    return !s.cls && std::string_view(t->tp_name) == "Variable" && learn_engine_variable() && t == s.cls;
}

}  // namespace

int ortools_variable_has(PyObject *o, PyObject *name) {
    PyTypeObject *t = Py_TYPE(o);
    EngineVariable &s = g_engine_variable;
    if (!engine_variable_class(t)) [[likely]]
        return -1;
    if (!PyUnicode_CheckExact(name) || t->tp_getattro != s.lookup) return -1;
    // The variable's own lookup: the generic one finds nothing in the class nor in the instance ...
    if (_PyType_Lookup(t, ZARN_STR("__getattribute__")) != s.generic) return -1;
    PyObject *hook = _PyType_Lookup(t, ZARN_STR("__getattr__"));
    if (hook != s.hook || PyFunction_GET_CODE(hook) != s.hook_code) return -1;
    if (_PyType_Lookup(t, name)) return -1;
    PyObject **dict = _PyObject_GetDictPtr(o);
    if (dict && *dict) {
        if (PyDict_GetItemWithError(*dict, name)) return -1;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
    }
    // ... so the hook runs `getattr(VariableExpr(self), name)` with the engine's names ...
    if (!maps_to(s.globals, ZARN_STR("getattr"), nullptr) || !maps_to(s.builtins, ZARN_STR("getattr"), s.builtin_getattr) ||
        !maps_to(s.globals, ZARN_STR("VariableExpr"), (PyObject *)s.expr))
        return -1;
    // ... which makes a plain instance holding only the variable, and looks the name up generically.
    PyTypeObject *e = s.expr;
    if (!Py_IS_TYPE(e, &PyType_Type) || e->tp_new != PyBaseObject_Type.tp_new || e->tp_getattro != PyObject_GenericGetAttr ||
        e->tp_setattro != PyObject_GenericSetAttr)
        return -1;
    PyObject *init = _PyType_Lookup(e, ZARN_STR("__init__"));
    if (init != s.init || PyFunction_GET_CODE(init) != s.init_code) return -1;
    if (PyUnicode_Compare(name, ZARN_STR("_VariableExpr__var")) == 0) return -1;
    PyObject *found = _PyType_Lookup(e, name);
    if (!found) return 0;
    return Py_IS_TYPE(found, &PyFunction_Type) ? 1 : -1;  // a plain function binds to the instance
}

bool is_ortools_variable(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (!engine_variable_class(t)) return false;
    // The engine sets every operator of the class to one function (the same code).
    PyObject *sub = _PyType_Lookup(t, ZARN_STR("__sub__"));
    if (!sub || !PyFunction_Check(sub)) return false;
    PyObject *code = PyFunction_GET_CODE(sub);
    for (PyObject *name : {ZARN_STR("__neg__"), ZARN_STR("__ge__"), ZARN_STR("__le__")}) {
        PyObject *fn = _PyType_Lookup(t, name);
        if (!fn || !PyFunction_Check(fn) || PyFunction_GET_CODE(fn) != code) return false;
    }
    return true;
}

bool ortools_variable_call(PyObject *o, PyObject *name, PyObject **result) {
    if (ortools_variable_has(o, name) != 1) return false;
    nb::object fn = nb::borrow(_PyType_Lookup(g_engine_variable.expr, name));  // a plain function
    PyObject *expr = PyObject_CallOneArg((PyObject *)g_engine_variable.expr, o);
    *result = expr ? PyObject_CallOneArg(fn.ptr(), expr) : nullptr;
    Py_XDECREF(expr);
    return true;
}

}  // namespace zarn::bounds
