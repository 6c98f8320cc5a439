// Shared bodies of IModel: indexed variable families and the reformulations of the general
// constraints into linear rows. Every call reaches the model through its own operations, and
// every argument is checked before the first variable or row is added.
#include "contracts/bounds.hpp"
#include "common/kit.hpp"
#include "containers/tupledict.hpp"
#include "contracts/contracts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarn::contracts {

// Rows are handed to the model's addConstr with the name by position or by keyword, as each
// body's callers expect.
void add_row(nb::handle self, nb::handle row, nb::handle name) {
    static DirectMethod direct(ZARN_STR("addConstr"), 2, nullptr);
    const nb::handle given[2] = {row, name};
    direct.call(self, given);
}
void add_row_kw(nb::handle self, nb::handle row, nb::handle name) {
    static DirectMethod direct(ZARN_STR("addConstr"), 2, ZARN_KW("name"));
    const nb::handle given[2] = {row, name};
    direct.call(self, given);
}
nb::object model_sum(nb::handle self, nb::handle items) {
    static DirectMethod direct(ZARN_STR("Sum"), 1, nullptr);
    const nb::handle given[1] = {items};
    return direct.call(self, given);
}

namespace {

nb::object le(nb::handle a, nb::handle b) { return op_cmp(a, b, Py_LE); }
nb::object ge(nb::handle a, nb::handle b) { return op_cmp(a, b, Py_GE); }

// A new 0-1 variable from the model's own addVar.
nb::object binary(nb::handle self) {
    return self.attr("addVar")("lb"_a = 0, "ub"_a = 1, "vtype"_a = vtype::BINARY());
}

// 1 - u, built by the variable's reflected subtraction.
nb::object one_minus(nb::handle u) { return op_sub(nb::int_(1), u); }

// The operands of a logical constraint: a list or tuple as given, any other iterable read once
// into a list, so that every step sees the same operands.
nb::object operands(nb::handle var_list) {
    if (is_list_or_tuple(var_list)) return nb::borrow(var_list);
    return to_list(var_list);
}

Py_ssize_t length(nb::handle seq) {
    Py_ssize_t n = PyObject_Size(seq.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *o = PySequence_GetItem(seq.ptr(), i);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

enum class Cmp { LE, EQ, GE };

Cmp cmp_of(nb::handle value, const char *param) {
    check_member(value, "CmpType", param);
    if (value.ptr() == cmptype::GREATER_EQUAL().ptr()) return Cmp::GE;
    if (value.ptr() == cmptype::LESS_EQUAL().ptr()) return Cmp::LE;
    return Cmp::EQ;
}

void check_bools(nb::handle resvar, nb::handle ops) { check_bool_var(nb::make_tuple(resvar, ops)); }

// The sum 0 + a + b + ... of the interpreter's built-in sum.
nb::object plain_sum(const nb::list &items) {
    // An engine that builds the sum of its own variables in one step: the same sum, without copying
    // the growing expression at every addition (which takes time quadratic in the count).
    if (PyList_GET_SIZE(items.ptr()) > 0)
        if (nb::object flat = engine_flat_sum(items); flat.is_valid()) return flat;
    nb::object acc = nb::int_(0);
    for (nb::handle h : items) acc = op_add(acc, h);
    return acc;
}

// Maximum (sign +1) and minimum (sign -1) share their structure: the plain rows compare the
// target with each element, the selector rows switch a big-M relaxation off for one element.
// Every element is checked, and every big-M derived, before the first selector or row is added.
void extreme(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
             nb::handle M, bool is_max) {
    const char *op = is_max ? "addGenConstrMax" : "addGenConstrMin";
    Cmp cmp = cmp_of(cmp_type, "cmp_type");
    nb::object given = M.is_none() ? nb::object() : given_big_m(M);
    nb::list elems = to_list(array);
    if (PyList_GET_SIZE(elems.ptr()) == 0)
        raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not be empty");
    // The OR-Tools linear solver's variables take one another and plain numbers in a difference
    // without fail (its Python arithmetic, which is slow): such elements of such a target need no try.
    bool engine_target = bounds::is_ortools_variable(target.ptr());
    for (nb::handle v : elems) {
        if (is_nan(v)) raise(PyExc_ValueError, std::string(is_max ? "max_array" : "min_array") + " must not hold NaN");
        PyObject *p = v.ptr();
        if (engine_target && (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || bounds::is_ortools_variable(p))) continue;
        op_sub(target, v);  // an element the target cannot be compared with
    }
    // Max: GREATER_EQUAL needs only plain rows, LESS_EQUAL only selectors. Min mirrors it.
    Cmp plain_only = is_max ? Cmp::GE : Cmp::LE;
    bool plain = cmp != (is_max ? Cmp::LE : Cmp::GE);
    bool select = cmp != plain_only;

    // Big-M per element from the bounds when M is omitted: an element switched off may differ
    // from the target by at most what the bounds allow for a feasible target, which lies within
    // the target's own bounds and (for the maximum) below the highest element.
    std::vector<nb::object> ms;
    if (select && M.is_none()) {
        bounds::Range t = bounds::range_of(target);
        std::vector<bounds::Range> rs;
        for (nb::handle v : elems) rs.push_back(bounds::range_of(v));
        bounds::End reach = is_max ? rs[0].hi : rs[0].lo;
        for (auto &r : rs) reach = is_max ? bounds::upper_end(reach, r.hi) : bounds::lower_end(reach, r.lo);
        bounds::End limit = is_max ? bounds::lower_end(t.hi, reach) : bounds::upper_end(t.lo, reach);
        for (auto &r : rs)
            ms.push_back(bounds::require_m(is_max ? bounds::minus(limit, r.lo) : bounds::minus(r.hi, limit), op));
    }

    long long i = 0;
    nb::list selectors;
    size_t k = 0;
    for (nb::handle v : elems) {
        if (plain) add_row_kw(self, is_max ? ge(target, v) : le(target, v), counter_name(name, ++i));
        if (select) {
            nb::object u = binary(self);
            selectors.append(u);
            nb::object m = M.is_none() ? ms[k] : given;
            nb::object slack = op_mul(one_minus(u), m);
            nb::object row = is_max ? le(target, op_add(v, slack)) : ge(target, op_sub(v, slack));
            add_row_kw(self, row, counter_name(name, ++i));
        }
        ++k;
    }
    if (select) add_row_kw(self, ge(plain_sum(selectors), nb::int_(1)), counter_name(name, ++i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Indexed variable families.

nb::object body_add_vars(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub, nb::handle vt,
                         nb::handle name) {
    return body_add_vars_made(self, indices, lb, ub, vt, name, {});
}

nb::object body_add_vars_made(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub, nb::handle vt,
                              nb::handle name, const VarMaker &make) {
    return body_add_vars_own(self, indices, lb, ub, vt, name, nullptr, make);
}

nb::object body_add_vars_own(nb::handle self, nb::args indices, nb::handle lb, nb::handle ub, nb::handle vt,
                             nb::handle name, PyObject *own_add_var, const VarMaker &own_make) {
    nb::list lists = index_lists(indices);
    nb::object keys = get_combinations(lists);
    check_family_keys(keys);
    VarMaker make;
    nb::object add_var;
    if (!own_add_var) {
        make = own_make;
        if (!make) add_var = self.attr("addVar");
    } else {
        add_var = self.attr("addVar");
        // The backend's own addVar bound to this model: its maker makes the same variables.
        if (PyMethod_Check(add_var.ptr()) && PyMethod_GET_FUNCTION(add_var.ptr()) == own_add_var &&
            PyMethod_GET_SELF(add_var.ptr()) == self.ptr())
            make = own_make;
    }
    nb::object family = new_tupledict();
    for (nb::handle key : keys) {
        check_signals();
        PyObject *k = key.ptr();
        nb::str var_name = name_str(name, &k, 1);
        nb::object var = make ? make(var_name) : add_var(lb, ub, vt, var_name);
        tupledict_store(family, key, var);
    }
    return family;
}

// ---------------------------------------------------------------------------------------------
// Logical constraints on 0-1 variables.

namespace {
void add_and(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name, bool folded) {
    nb::object ops = operands(var_list);
    Py_ssize_t n = length(ops);
    check_bools(resvar, ops);
    for (nb::handle v : ops) add_row(self, le(resvar, v), name);
    nb::object total = model_sum(self, ops);
    nb::object rhs = folded ? op_sub(total, nb::int_(n - 1)) : op_add(op_sub(total, nb::int_(n)), nb::int_(1));
    add_row(self, ge(resvar, rhs), name);
}
}  // namespace

void body_add_and(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name) {
    add_and(self, resvar, var_list, name, false);
}
void body_add_and_folded(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name) {
    add_and(self, resvar, var_list, name, true);
}

void body_add_or(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name) {
    nb::object ops = operands(var_list);
    check_bools(resvar, ops);
    for (nb::handle v : ops) add_row(self, ge(resvar, v), name);
    add_row(self, le(resvar, model_sum(self, ops)), name);
}

void body_add_xor(nb::handle self, nb::handle resvar, nb::handle var_list, nb::handle name) {
    nb::object ops = operands(var_list);
    if (length(ops) != 2) raise(PyExc_ValueError, "length of vars must be 2");
    check_bools(resvar, ops);
    nb::object a = item(ops, 0), b = item(ops, 1);
    add_row(self, ge(resvar, op_sub(a, b)), name);
    add_row(self, ge(resvar, op_sub(b, a)), name);
    add_row(self, le(resvar, op_add(a, b)), name);
    add_row(self, le(resvar, op_sub(op_sub(nb::int_(2), a), b)), name);
}

// ---------------------------------------------------------------------------------------------
// Maximum and minimum.

void body_gen_max(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
                  nb::handle M) {
    extreme(self, target, cmp_type, array, name, M, true);
}

void body_gen_min(nb::handle self, nb::handle target, nb::handle cmp_type, nb::handle array, nb::handle name,
                  nb::handle M) {
    extreme(self, target, cmp_type, array, name, M, false);
}

// ---------------------------------------------------------------------------------------------
// Piecewise-linear (step) constraints.

void body_pwl(nb::handle self, nb::handle var_x, nb::handle var_y, nb::handle x_range, nb::handle y_range,
              nb::handle cmp_type, nb::handle M, nb::handle name) {
    const char *bad_shape = "分段函数设置异常";
    const char *op = "addGenConstrPWL";
    // The arguments must have a length; what the rows use is what iterating them gives.
    length(y_range);
    length(x_range);
    nb::list xs = to_list(x_range), ys = to_list(y_range);
    Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
    bool per_interval = PyList_Check(cmp_type.ptr());
    nb::list senses = per_interval ? to_list(cmp_type) : nb::list();
    if (per_interval && PyList_GET_SIZE(senses.ptr()) != n) raise(PyExc_AssertionError, bad_shape);
    if (PyList_GET_SIZE(xs.ptr()) != n - 1) raise(PyExc_AssertionError, bad_shape);
    std::vector<Cmp> cmps;
    if (per_interval) {
        for (nb::handle c : senses) cmps.push_back(cmp_of(c, "cmp_type"));
    } else {
        cmps.assign((size_t)n, cmp_of(cmp_type, "cmp_type"));
    }
    for (Py_ssize_t i = 0; i < n - 1; ++i)
        if (is_nan(xs[i]) || (i + 1 < n - 1 && zarn::gt(xs[i], xs[i + 1])))
            raise(PyExc_ValueError, "x_range must be in non-decreasing order");
    for (nb::handle y : ys) {
        if (is_nan(y)) raise(PyExc_ValueError, "y_range must not hold NaN");
        op_sub(var_y, y);  // a level var_y cannot be compared with
    }
    for (nb::handle x : xs) op_sub(var_x, x);
    nb::object given = M.is_none() ? nb::object() : given_big_m(M);

    // The ends of the outer intervals and the big-M of each level row.
    nb::object upper_end, lower_end;
    std::vector<nb::object> m_up((size_t)n), m_down((size_t)n);
    if (M.is_none()) {
        // The outer intervals end where var_x's bounds (or the outer breakpoints) do.
        bounds::Range bx = bounds::range_of(var_x), by = bounds::range_of(var_y);
        bounds::End hi = bx.hi, lo = bx.lo;
        if (n > 1) {
            hi = bounds::upper_end(hi, bounds::range_of(xs[n - 2]).hi);
            lo = bounds::lower_end(lo, bounds::range_of(xs[0]).lo);
        }
        upper_end = bounds::require_bound(hi, op);
        lower_end = bounds::require_bound(lo, op);
        // A feasible var_y lies within its bounds and within the levels of the intervals that bound it
        // (an interval with only an at-least row leaves it free above, one with only an at-most row
        // free below): a level row switched off needs to reach that far only.
        std::vector<bounds::Range> levels;
        for (nb::handle y : ys) levels.push_back(bounds::range_of(y));
        bounds::End top = bounds::constant(-INFINITY), bottom = bounds::constant(INFINITY);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Cmp c = cmps[(size_t)i];
            top = bounds::upper_end(top, c != Cmp::GE ? levels[(size_t)i].hi : by.hi);
            bottom = bounds::lower_end(bottom, c != Cmp::LE ? levels[(size_t)i].lo : by.lo);
        }
        top = bounds::lower_end(by.hi, top);
        bottom = bounds::upper_end(by.lo, bottom);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Cmp c = cmps[(size_t)i];
            if (c != Cmp::GE) m_up[(size_t)i] = bounds::require_m(bounds::minus(top, levels[(size_t)i].lo), op);
            if (c != Cmp::LE) m_down[(size_t)i] = bounds::require_m(bounds::minus(levels[(size_t)i].hi, bottom), op);
        }
    } else {
        upper_end = given;
        lower_end = nb::steal(PyNumber_Negative(given.ptr()));
        if (!lower_end.is_valid()) throw nb::python_error();
        std::fill(m_up.begin(), m_up.end(), given);
        std::fill(m_down.begin(), m_down.end(), given);
    }

    nb::object z = self.attr("addVars")(n, "vtype"_a = vtype::BINARY(), "lb"_a = 0, "ub"_a = 1);
    add_row(self, op_cmp(z.attr("quicksum")(), nb::int_(1), Py_EQ), name);
    Py_ssize_t nz = length(z);
    nb::dict upper, lower;
    for (Py_ssize_t i = 0; i < n; ++i) {
        upper[nb::int_(i)] = i < nz - 1 && i < n - 1 ? nb::object(xs[i]) : upper_end;
        lower[nb::int_(i)] = i == 0 ? lower_end : nb::object(xs[i - 1]);
    }
    add_row(self, le(var_x, z.attr("quickprod")(upper, "*")), name);
    add_row(self, ge(var_x, z.attr("quickprod")(lower, "*")), name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object off = one_minus(z[nb::int_(i)]);
        nb::object level = ys[i];
        Cmp c = cmps[(size_t)i];
        if (c != Cmp::GE) add_row(self, le(var_y, op_add(level, op_mul(off, m_up[(size_t)i]))), name);
        if (c != Cmp::LE) add_row(self, ge(var_y, op_sub(level, op_mul(off, m_down[(size_t)i]))), name);
    }
}

// ---------------------------------------------------------------------------------------------
// SOS constraints.

nb::list sos_members(nb::handle vars, nb::handle wts) {
    nb::list members = to_list(vars);
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    if (wts.is_none()) return members;
    nb::list weights = to_list(wts);
    if (PyList_GET_SIZE(weights.ptr()) != n) raise(PyExc_ValueError, "wts must hold one weight per variable");
    for (nb::handle w : weights)
        if (is_nan(w)) raise(PyExc_ValueError, "wts must not hold NaN: the weights order the set");
    // Members in the order of their weights (stable for equal weights).
    nb::object order = builtin("sorted")(builtin("range")(n), "key"_a = weights.attr("__getitem__"));
    nb::list sorted_members;
    for (nb::handle i : order) sorted_members.append(members[nb::cast<Py_ssize_t>(i)]);
    return sorted_members;
}

void body_sos(nb::handle self, nb::handle type, nb::handle vars, nb::handle wts, nb::handle name) {
    const char *op = "addSOS";
    check_member(type, "SOSType", "type");
    nb::list members = sos_members(vars, wts);
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    bool sos1 = type.ptr() == sostype::SOS1().ptr();
    if (sos1 && n == 0) raise(PyExc_ValueError, "an SOS1 set needs at least one variable");
    if (!sos1 && n < 2) raise(PyExc_ValueError, "an SOS2 set needs at least two variables");

    // Every member's type and bounds are read before the first variable or row is added: a member
    // without them (an expression, say), or one without a finite bound where its rows need one,
    // leaves the model as it was. A member is held at zero from above by its upper bound times its
    // selector, and, when it can go below zero, from below by its lower bound times the selector.
    struct Member {
        bool binary;
        nb::object ub, lb;  // lb: only for a member that can go below zero
    };
    std::vector<Member> info;
    info.reserve((size_t)n);
    for (nb::handle v : members) {
        nb::object ub = v.attr("UB");  // members are variables: reading an expression's UB raises
        bool binary = sos1 && zarn::eq(self.attr("getVarType")(v), vtype::BINARY());
        if (binary) {
            info.push_back({true, {}, {}});
            continue;
        }
        bounds::Range r = bounds::range_of(v);
        nb::object lb = r.lo.value < 0 ? bounds::require_bound(r.lo, op, false) : nb::object();
        info.push_back({false, bounds::require_bound(r.hi, op, false), lb});
    }

    long long j = 0;
    if (sos1) {
        nb::list terms;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle v = PyList_GET_ITEM(members.ptr(), i);
            const Member &m = info[(size_t)i];
            ++j;
            if (m.binary) {
                terms.append(v);
                continue;
            }
            nb::object t = self.attr("addVar")("lb"_a = 0, "ub"_a = 1, "vtype"_a = vtype::BINARY(),
                                               "name"_a = counter_name(name, j));
            ++j;
            add_row_kw(self, le(v, op_mul(t, m.ub)), counter_name(name, j));
            if (m.lb.is_valid()) add_row_kw(self, ge(v, op_mul(t, m.lb)), counter_name(name, ++j));
            terms.append(t);
        }
        add_row_kw(self, le(plain_sum(terms), nb::int_(1)), counter_name(name, ++j));
        return;
    }
    nb::object y = self.attr("addVars")(n - 1, "lb"_a = 0, "ub"_a = 1, "vtype"_a = vtype::BINARY(),
                                        "name"_a = counter_name(name, 1));
    add_row_kw(self, op_cmp(y.attr("quicksum")(), nb::int_(1), Py_EQ), counter_name(name, 2));
    j = 2;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = members[i];
        nb::object sel = i == 0       ? nb::object(y[nb::int_(0)])
                         : i == n - 1 ? nb::object(y[nb::int_(i - 1)])
                                      : op_add(y[nb::int_(i - 1)], y[nb::int_(i)]);
        const Member &m = info[(size_t)i];
        add_row_kw(self, le(v, op_mul(sel, m.ub)), counter_name(name, ++j));
        if (m.lb.is_valid()) add_row_kw(self, ge(v, op_mul(sel, m.lb)), counter_name(name, ++j));
    }
}

// ---------------------------------------------------------------------------------------------
// Indicator, product and range.

void body_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lhs, nb::handle sense,
                    nb::handle rhs, nb::handle M, nb::handle name) {
    const char *op = "addGenConstrIndicator";
    Cmp cmp = cmp_of(sense, "sense");
    refuse_nan(rhs, "rhs");
    // The switch is 0 exactly when binvar takes the value binval.
    nb::object z = truthy(binval) ? one_minus(binvar) : nb::borrow(binvar);
    // Switched on, lhs >= rhs needs M >= rhs - lhs, lhs <= rhs needs M >= lhs - rhs, over the bounds.
    nb::object m_ge, m_le;
    if (!M.is_none()) {
        m_ge = m_le = given_big_m(M);
    } else {
        bounds::Range l = bounds::range_of(lhs), r = bounds::range_of(rhs);
        if (cmp != Cmp::LE) m_ge = bounds::require_m(bounds::minus(r.hi, l.lo), op);
        if (cmp != Cmp::GE) m_le = bounds::require_m(bounds::minus(l.hi, r.lo), op);
    }
    // Both rows are built before either is added.
    nb::object row_ge = cmp != Cmp::LE ? ge(op_add(lhs, op_mul(m_ge, z)), rhs) : nb::object();
    nb::object row_le = cmp != Cmp::GE ? le(op_sub(lhs, op_mul(m_le, z)), rhs) : nb::object();
    if (row_ge.is_valid()) add_row(self, row_ge, name);
    if (row_le.is_valid()) add_row(self, row_le, name);
}

void body_multiply(nb::handle, nb::handle, nb::handle l, nb::handle) {
    if (PyList_GET_SIZE(to_list(l).ptr()) != 2) raise(PyExc_RuntimeError, "Only need two variables");
}

void body_range(nb::handle self, nb::handle expr, nb::handle min_value, nb::handle max_value, nb::handle name) {
    auto real = [](nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); };
    if (is_nan(min_value) || is_nan(max_value)) raise(PyExc_ValueError, "min_value and max_value must not be NaN");
    if (real(min_value) && real(max_value) && zarn::gt(min_value, max_value))
        raise(PyExc_ValueError, "min_value is bigger than max_value");
    nb::object lower = ge(expr, min_value), upper = le(expr, max_value);  // both built before either is added
    add_row(self, lower, name);
    add_row(self, upper, name);
}

}  // namespace zarn::contracts
