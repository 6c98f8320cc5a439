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
void add_row(nb::handle self, nb::handle r, nb::handle name) { self.attr("addConstr")(r, name); }
nb::object new_binary(nb::handle self) {
    return self.attr("addVar")("lb"_a = 0, "ub"_a = 1, "vtype"_a = vtype::BINARY());
}
nb::object calc_m(nb::handle self, nb::handle expr) { return self.attr("calc_ava_m")(expr); }

}  // namespace

void enc_abs(nb::handle self, nb::handle resvar, nb::handle var_abs, nb::handle M_in, nb::handle name) {
    refuse_nan(M_in, "M");
    nb::object x = self.attr("addVars")(2, "name"_a = "");
    nb::object M = nb::borrow(M_in);
    if (bounds::wants_auto_m(self, M)) M = calc_m(self, var_abs);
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
    bounds::Interval b = bounds::of(y);
    nb::object L = bounds::capped(b.lo), U = bounds::capped(b.hi), one_minus_x = op_sub(nb::int_(1), x);
    add_row(self, row(z, Py_LE, op_mul(x, U)), name);
    add_row(self, row(z, Py_GE, op_mul(x, L)), name);
    add_row(self, row(z, Py_LE, op_sub(y, op_mul(one_minus_x, L))), name);
    add_row(self, row(z, Py_GE, op_sub(y, op_mul(one_minus_x, U))), name);
}

// binvar == binval enforces lb <= expr <= ub; each side the row has (a magnitude below the model's
// INFINITY) gets its own big-M from the bounds, through the model's calc_ava_m.
void enc_indicator(nb::handle self, nb::handle binvar, nb::handle binval, nb::handle lb, nb::handle ub,
                   nb::handle expr, nb::handle name) {
    check_bool_var(nb::make_tuple(binvar));
    double cap = bounds::model_cap(self).limit;
    nb::object slack = truthy(binval) ? op_sub(nb::int_(1), binvar) : nb::borrow(binvar);
    if (!lb.is_none() && as_double(lb) > -cap) {
        nb::object m = calc_m(self, op_sub(expr, lb));
        add_row(self, row(op_add(expr, op_mul(m, slack)), Py_GE, lb), name);
    }
    if (!ub.is_none() && as_double(ub) < cap) {
        nb::object m = calc_m(self, op_sub(expr, ub));
        add_row(self, row(op_sub(expr, op_mul(m, slack)), Py_LE, ub), name);
    }
}

nb::object enc_interval(nb::handle self, nb::handle start, nb::handle size, nb::handle end, nb::handle name) {
    add_row(self, row(op_add(start, size), Py_EQ, end), name);
    return py_attr("zarn.variable", "IntervalVar")(start, size, end);
}

// Every ordered pair (i, j) gets a binary t: t = 1 puts i after j, t = 0 puts j after i. An omitted
// M covers the widest gap the bounds of the starts and ends allow.
void enc_no_overlap(nb::handle self, nb::handle interval_vars, nb::handle M_in, nb::handle name) {
    refuse_nan(M_in, "M");
    nb::object M = nb::borrow(M_in);
    nb::list items = to_list(interval_vars);  // walked several times
    if (M.is_none()) {
        nb::object m = nb::int_(0);
        for (nb::handle iv : items) {
            for (const char *f : {"start", "end"}) {
                nb::object c = calc_m(self, iv.attr(f));
                if (gt(c, m)) m = c;
            }
        }
        M = op_mul(nb::int_(2), m);
    }
    nb::object one = nb::int_(1);
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle vi = PyList_GET_ITEM(items.ptr(), i);
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (i == j) continue;
            nb::handle vj = PyList_GET_ITEM(items.ptr(), j);
            nb::object t = new_binary(self);
            add_row(self, row(vi.attr("start"), Py_GE, op_sub(vj.attr("end"), op_mul(op_sub(one, t), M))), name);
            add_row(self, row(vj.attr("start"), Py_GE, op_sub(vi.attr("end"), op_mul(t, M))), name);
        }
    }
}

// k of n constraints hold. Constraint i (lb <= expr <= ub, split by the model's calc_lbub_and_expr)
// binds when its 0-1 switch is 1, through one big-M row per side it has (a side at the model's
// INFINITY or beyond has none); the count row compares the sum of the switches with ok_num. The
// comparison and every constraint are read first, so a bad argument adds nothing. An omitted M
// (None or the model's INFINITY) is what the expression's bounds need on each side.
void enc_constr_or(nb::handle self, nb::handle constrs, nb::handle ok_num, nb::handle cmp_type, nb::handle M,
                   nb::handle name) {
    int op;
    if (eq(cmp_type, cmptype::EQUAL())) op = Py_EQ;
    else if (eq(cmp_type, cmptype::GREATER_EQUAL())) op = Py_GE;
    else if (eq(cmp_type, cmptype::LESS_EQUAL())) op = Py_LE;
    else raise(PyExc_Exception, "error value of cmpType");
    bounds::Cap cap = bounds::model_cap(self);
    bool auto_m = bounds::wants_auto_m(self, M);
    nb::object given = auto_m ? nb::object() : given_big_m(M);
    struct Side {
        nb::object expr, lb, ub, m_lb, m_ub;  // m_lb / m_ub null: no row on that side
    };
    std::vector<Side> sides;
    nb::object split = self.attr("calc_lbub_and_expr");
    for (nb::handle c : to_list(constrs)) {
        nb::object t = split(c);
        if (!PyTuple_Check(t.ptr()) && !PyList_Check(t.ptr()))
            raise(PyExc_TypeError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
        if (PySequence_Size(t.ptr()) != 3)
            raise(PyExc_ValueError, "calc_lbub_and_expr must give (lb, ub, expr), got " + zarn::repr(t));
        Side s{t[2], t[0], t[1], nb::object(), nb::object()};
        double l = as_double(s.lb), u = as_double(s.ub);
        if (std::isnan(l) || std::isnan(u)) raise(PyExc_ValueError, "the bounds of a constraint must not be NaN");
        bounds::Interval range = auto_m ? bounds::of(s.expr) : bounds::Interval{0, 0};
        if (l > -cap.limit) s.m_lb = auto_m ? bounds::big_m(l - range.lo, cap) : given;
        if (u < cap.limit) s.m_ub = auto_m ? bounds::big_m(range.hi - u, cap) : given;
        sides.push_back(std::move(s));
    }
    nb::list switches;
    nb::object one = nb::int_(1);
    auto add = [&](nb::object r) { self.attr("addConstr")(r, "name"_a = name); };
    for (Side &s : sides) {
        nb::object x = self.attr("addVar")("vtype"_a = vtype::BINARY());
        switches.append(x);
        nb::object off = op_sub(one, x);
        if (s.m_lb.is_valid()) add(row(op_add(s.expr, op_mul(s.m_lb, off)), Py_GE, s.lb));
        if (s.m_ub.is_valid()) add(row(op_sub(s.expr, op_mul(s.m_ub, off)), Py_LE, s.ub));
    }
    add(row(self.attr("Sum")(switches), op, ok_num));
}

}  // namespace zarn::contracts
