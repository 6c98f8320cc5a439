// Linear encodings of the general constraints that linear backends without a native form share:
// absolute value, product with a 0-1 factor, interval variables and no-overlap. Each reaches the
// model through its own operations (addVar, addVars, addConstr, calc_ava_m), looked up on the
// instance at call time, so a backend or a user subclass may override any of them.
#include "contracts/bounds.hpp"
#include "common/kit.hpp"
#include "contracts/contracts.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace zarn::contracts {

namespace {

nb::object row(nb::handle a, int op, nb::handle b) { return op_cmp(a, b, op); }
nb::object new_binary(nb::handle self) {
    return self.attr("addVar")("lb"_a = 0, "ub"_a = 1, "vtype"_a = vtype::BINARY());
}
nb::object calc_m(nb::handle self, nb::handle expr) { return self.attr("calc_ava_m")(expr); }

}  // namespace

void enc_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M_in, nb::handle name) {
    refuse_nan(M_in, "M");
    op_sub(resvar, var_abs);  // operands the rows can be built from
    // The split parts x0 - x1 = var_abs, one of them 0, reach |var_abs| at most, and no further than
    // resvar, which equals their sum.
    nb::object M;
    if (bounds::wants_auto_m(self, M_in)) {
        bounds::Range a = bounds::range_of(var_abs), r = bounds::range_of(resvar);
        bounds::End reach = bounds::upper_end(a.hi, bounds::negated(a.lo));
        M = bounds::require_m(bounds::lower_end(reach, r.hi), "addGenConstrAbs");
    } else {
        M = given_big_m(M_in);
    }
    nb::object x = self.attr("addVars")(2, "name"_a = "");
    nb::object x0 = x[nb::int_(0)], x1 = x[nb::int_(1)];
    add_row(self, row(var_abs, Py_EQ, op_sub(x0, x1)), name);
    add_row(self, row(resvar, Py_EQ, op_add(x0, x1)), name);
    nb::object y = new_binary(self);
    add_row(self, row(x0, Py_LE, op_mul(y, M)), name);
    add_row(self, row(x1, Py_LE, op_mul(op_sub(nb::int_(1), y), M)), name);
}

// z = x * y with x a 0-1 variable: the McCormick rows over both bounds of y, exact for any sign.
void enc_multiply(nb::handle self, nb::handle z, nb::handle l, nb::handle name) {
    body_multiply(self, z, l, name);
    nb::object x = l[nb::int_(0)], y = l[nb::int_(1)];
    bool x_bin = is_bool_var(x);
    bool y_bin = x_bin ? false : is_bool_var(y);
    if (!x_bin && !y_bin) raise(PyExc_RuntimeError, "At least one binary variable is required.");
    if (x_bin && is_bool_var(y)) y_bin = true;
    if (y_bin) std::swap(x, y);
    bounds::Range b = bounds::range_of(y);
    nb::object L = bounds::require_bound(b.lo, "addGenConstrMultiply", false);
    nb::object U = bounds::require_bound(b.hi, "addGenConstrMultiply", false);
    nb::object one_minus_x = op_sub(nb::int_(1), x);
    // All four rows are built before the first is added.
    nb::object rows[] = {row(z, Py_LE, op_mul(x, U)), row(z, Py_GE, op_mul(x, L)),
                         row(z, Py_LE, op_sub(y, op_mul(one_minus_x, L))),
                         row(z, Py_GE, op_sub(y, op_mul(one_minus_x, U)))};
    for (auto &r : rows) add_row(self, r, name);
}

// binvar == binval enforces lb <= expr <= ub; each side the row has (a magnitude below the model's
// INFINITY) gets its own big-M from the bounds of the expression.
void enc_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lb, nb::handle ub,
                   nb::handle expr, nb::handle name, nb::handle coeffs) {
    const char *op = "addIndicator";
    check_bool_var(nb::make_tuple(binvar));
    double cap = bounds::model_cap(self).limit;
    nb::object slack = truthy(binval) ? op_sub(nb::int_(1), binvar) : nb::borrow(binvar);
    bool has_lb = !lb.is_none() && as_double(lb) > -cap, has_ub = !ub.is_none() && as_double(ub) < cap;
    bounds::Range r = bounds::range_of(expr, coeffs);
    nb::object lower, upper;  // both rows built before either is added
    if (has_lb) {
        nb::object m = bounds::require_m(bounds::minus(bounds::constant(as_double(lb)), r.lo), op, false);
        lower = row(op_add(expr, op_mul(m, slack)), Py_GE, lb);
    }
    if (has_ub) {
        nb::object m = bounds::require_m(bounds::minus(r.hi, bounds::constant(as_double(ub))), op, false);
        upper = row(op_sub(expr, op_mul(m, slack)), Py_LE, ub);
    }
    if (lower.is_valid()) add_row(self, lower, name);
    if (upper.is_valid()) add_row(self, upper, name);
}

nb::object enc_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name) {
    add_row(self, row(op_add(start, size), Py_EQ, end), name);
    return py_attr("zarn.variable", "IntervalVar")(start, size, end);
}

// Every ordered pair (i, j) gets a binary t: t = 1 puts i after j, t = 0 puts j after i. An omitted
// M covers the widest gap the bounds allow: the latest end less the earliest start.
void enc_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M_in, nb::handle name) {
    refuse_nan(M_in, "M");
    nb::list items = to_list(interval_vars);  // walked several times
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<nb::object> starts, ends;
    for (nb::handle iv : items) {
        starts.push_back(iv.attr("start"));
        ends.push_back(iv.attr("end"));
        op_sub(starts.back(), ends.back());  // operands the rows can be built from
    }
    nb::object M;
    if (n < 2) {
        return;  // no pair, nothing to add
    } else if (M_in.is_none()) {
        bounds::End latest = bounds::range_of(ends[0]).hi, earliest = bounds::range_of(starts[0]).lo;
        for (Py_ssize_t i = 1; i < n; ++i) {
            latest = bounds::upper_end(latest, bounds::range_of(ends[(size_t)i]).hi);
            earliest = bounds::lower_end(earliest, bounds::range_of(starts[(size_t)i]).lo);
        }
        M = bounds::require_m(bounds::minus(latest, earliest), "addNoOverlap");
    } else {
        M = given_big_m(M_in);
    }
    nb::object one = nb::int_(1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (i == j) continue;
            nb::object t = new_binary(self);
            add_row(self, row(starts[(size_t)i], Py_GE, op_sub(ends[(size_t)j], op_mul(op_sub(one, t), M))), name);
            add_row(self, row(starts[(size_t)j], Py_GE, op_sub(ends[(size_t)i], op_mul(t, M))), name);
        }
    }
}

// k of n constraints hold. Constraint i (lb <= expr <= ub, split by the model's calc_lbub_and_expr)
// holds when its 0-1 switch is 1, through one big-M row per side it has (a side at the model's
// INFINITY or beyond has none); the count row compares the sum of the switches with ok_num.
// "At least" (GREATER_EQUAL) needs no more. "Exactly" and "at most" also need a switch at 0 to
// violate its constraint, or a constraint that holds could go uncounted: that is exact for a
// constraint over integer values only (violated means expr <= ceil(lb) - 1 or expr >= floor(ub) + 1;
// a constraint with two sides picks the violated one with two more switches), and is refused for
// any other. The comparison and every constraint are read first, so a bad argument adds nothing.
// An omitted M (None or the model's INFINITY) is what the expression's bounds need on each side.
void enc_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
                   nb::handle name) {
    const char *opname = "addConstrOr";
    int op;
    if (eq(cmp_type, cmptype::EQUAL())) op = Py_EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
    else raise(PyExc_Exception, "error value of cmpType");
    refuse_nan(ok_num, "ok_num");
    as_double(ok_num);  // a number
    bool exact = op != Py_GE;
    bounds::Cap cap = bounds::model_cap(self);
    bool auto_m = bounds::wants_auto_m(self, M);
    nb::object given = auto_m ? nb::object() : given_big_m(M);
    struct Side {
        nb::object expr, lb, ub, m_lb, m_ub;  // m_lb / m_ub null: no row on that side
        // Violation rows (exact counts): expr <= below and/or expr >= above, with their big-M.
        nb::object below, above, m_below, m_above;
    };
    std::vector<Side> sides;
    nb::object split = self.attr("calc_lbub_and_expr");
    nb::object var_type = exact ? nb::object(self.attr("getVarType")) : nb::object();
    auto is_integer = [&](nb::handle v) { return !eq(var_type(v), vtype::CONTINUOUS()); };
    long long index = 0;
    for (nb::handle c : to_list(constrs)) {
        nb::object t = split(c);
        if (!PyTuple_Check(t.ptr()) && !PyList_Check(t.ptr()))
            raise(PyExc_TypeError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
        if (PySequence_Size(t.ptr()) != 3)
            raise(PyExc_ValueError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
        Side s{t[2], t[0], t[1], {}, {}, {}, {}, {}, {}};
        double l = as_double(s.lb), u = as_double(s.ub);
        if (std::isnan(l) || std::isnan(u)) raise(PyExc_ValueError, "the bounds of a constraint must not be NaN");
        bool has_l = l > -cap.limit, has_u = u < cap.limit;
        bounds::Range range = auto_m ? bounds::range_of(s.expr) : bounds::Range{};
        if (has_l) s.m_lb = auto_m ? bounds::require_m(bounds::minus(bounds::constant(l), range.lo), opname) : given;
        if (has_u) s.m_ub = auto_m ? bounds::require_m(bounds::minus(range.hi, bounds::constant(u)), opname) : given;
        if (exact && (has_l || has_u)) {
            if (!bounds::integral(s.expr, is_integer))
                raise(PyExc_ValueError,
                      std::string(opname) + " with " + (op == Py_EQ ? "CmpType.EQUAL" : "CmpType.LESS_EQUAL") +
                          " counts the constraints that hold, which is exact only for constraints over integer "
                          "values: constraint " + std::to_string(index) + " (" + zarn::repr(c) +
                          ") has a continuous variable or a fractional coefficient (CmpType.GREATER_EQUAL "
                          "takes any linear constraint)");
            if (has_l) {
                double below = std::ceil(l) - 1;
                s.below = nb::steal(PyLong_FromDouble(below));
                s.m_below = auto_m ? bounds::require_m(bounds::minus(range.hi, bounds::constant(below)), opname) : given;
            }
            if (has_u) {
                double above = std::floor(u) + 1;
                s.above = nb::steal(PyLong_FromDouble(above));
                s.m_above = auto_m ? bounds::require_m(bounds::minus(bounds::constant(above), range.lo), opname) : given;
            }
        }
        sides.push_back(std::move(s));
        ++index;
    }
    nb::list switches;
    nb::object one = nb::int_(1);
    auto add = [&](nb::object r) { add_row_kw(self, r, name); };
    for (Side &s : sides) {
        nb::object x = self.attr("addVar")("vtype"_a = vtype::BINARY());
        switches.append(x);
        nb::object off = op_sub(one, x);
        if (s.m_lb.is_valid()) add(row(op_add(s.expr, op_mul(s.m_lb, off)), Py_GE, s.lb));
        if (s.m_ub.is_valid()) add(row(op_sub(s.expr, op_mul(s.m_ub, off)), Py_LE, s.ub));
        if (!exact) continue;
        if (!s.m_lb.is_valid() && !s.m_ub.is_valid()) {
            add(row(x, Py_GE, one));  // a constraint without sides always holds
        } else if (s.below.is_valid() && s.above.is_valid()) {
            // Switched off, one of the two sides is violated, as its own switch says.
            nb::object a = self.attr("addVar")("vtype"_a = vtype::BINARY());
            nb::object b = self.attr("addVar")("vtype"_a = vtype::BINARY());
            add(row(op_add(op_add(a, b), x), Py_EQ, one));
            add(row(op_sub(s.expr, op_mul(s.m_below, op_sub(one, a))), Py_LE, s.below));
            add(row(op_add(s.expr, op_mul(s.m_above, op_sub(one, b))), Py_GE, s.above));
        } else if (s.below.is_valid()) {
            add(row(op_sub(s.expr, op_mul(s.m_below, x)), Py_LE, s.below));
        } else {
            add(row(op_add(s.expr, op_mul(s.m_above, x)), Py_GE, s.above));
        }
    }
    add(row(model_sum(self, switches), op, ok_num));
}

}  // namespace zarn::contracts
