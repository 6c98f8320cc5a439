// CpVarAffine, the deferred expression of scaled CP-SAT models, and the module functions
// custom_gcd, custom_lcm_multiple, scale_constr and update_infos of zarn.variable.
//
// A chain is a persistent tree (expr/chain.hpp) held by the instance in `_node`; `_infos` and
// `_number` show it as the flat operand/operator list and the list of its numbers.
#include "expr/chain.hpp"
#include "expr/expr.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

namespace zarn {

namespace {

using scaling::Plain;
using scaling::Rational;
using Node = chain::Node<nb::object>;
using Operand = chain::Operand<nb::object>;
using NodePtr = std::shared_ptr<const Node>;
template <class Num> using Form = chain::LinearForm<Num>;

constexpr const char *CAPSULE = "zarn.variable.chain";

nb::handle affine_type() {
    static nb::handle t = cpvar_affine_class();
    return t;
}

nb::handle node_attr() {
    static nb::handle s = nb::str("_node").release();
    return s;
}

nb::handle op_string(char op) {
    static nb::handle mul = nb::str("*").release(), add = nb::str("+").release(), sub = nb::str("-").release();
    return op == '*' ? mul : op == '+' ? add : sub;
}

// ---------------------------------------------------------------------------------------------
// Errors of the exact arithmetic become Python exceptions.
template <class F> auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (scaling::InvalidLiteral &e) {
        raise(PyExc_ValueError, e.what());
    } catch (scaling::Overflow &e) {
        raise(PyExc_OverflowError, std::string("缩放计算超出整数范围: ") + e.what());
    } catch (chain::TooDeep &) {
        raise(PyExc_RecursionError, "表达式嵌套过深");
    }
}

bool is_number(nb::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

bool is_operator_text(nb::handle o, char &op) {
    op = 0;
    if (!PyUnicode_Check(o.ptr())) return false;
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!c) raise_error();
    if (n == 1 && (c[0] == '*' || c[0] == '+' || c[0] == '-')) op = c[0];
    return true;
}

std::string float_text(double d) {
    char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) raise_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// The exact fraction of a number as the scaling uses it: its decimal text read exactly and
// reduced to a denominator of at most 10^6. A non-zero number that this turns into 0 is refused:
// scaling it would silently drop the term.
Rational scaling_fraction(nb::handle n, bool refuse_vanishing = true) {
    if (PyBool_Check(n.ptr()) || !is_number(n)) throw scaling::InvalidLiteral("Invalid literal for Fraction: '" + str(n) + "'");
    if (PyLong_Check(n.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) raise_error();
        if (!overflow) return Rational(v);
        return scaling::exact_fraction(str(n));
    }
    double d = PyFloat_AS_DOUBLE(n.ptr());
    std::string text = float_text(d);
    if (std::isinf(d) || std::isnan(d)) throw scaling::InvalidLiteral("Invalid literal for Fraction: '" + text + "'");
    Rational r = scaling::exact_fraction(text);
    if (refuse_vanishing && r.is_zero() && d != 0.0)
        raise(PyExc_ValueError, "系数" + text + "的有理近似（分母不超过1000000）为0，缩放后该项会丢失");
    return r;
}

// Any other operand of a product with a scaled variable (a NumPy scalar, a Fraction, a Decimal)
// counts by its text, read as an exact fraction; whatever is not a number fails there.
Rational operand_fraction(nb::handle n, bool refuse_vanishing = true) {
    if (PyBool_Check(n.ptr()) || is_number(n)) return scaling_fraction(n, refuse_vanishing);
    nb::object exact = py_attr("fractions", "Fraction")(nb::str(n));  // ValueError for a non-number
    auto part = [](nb::handle v) -> scaling::i128 {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) raise_error();
        if (!overflow) return x;
        return scaling::parse_decimal(str(v)).num;  // beyond 128 bits: Overflow
    };
    Rational exact_r(part(exact.attr("numerator")), part(exact.attr("denominator")));
    Rational r = scaling::limit_denominator(exact_r, scaling::MAX_DENOMINATOR);
    if (refuse_vanishing && r.is_zero() && !exact_r.is_zero())
        raise(PyExc_ValueError, "系数" + str(n) + "的有理近似（分母不超过1000000）为0，缩放后该项会丢失");
    return r;
}

Plain plain_number(nb::handle n) {
    if (PyFloat_Check(n.ptr())) return Plain::of_double(PyFloat_AS_DOUBLE(n.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_error();
    if (!overflow) return Plain::of_int(v);
    double d = PyLong_AsDouble(n.ptr());
    if (d == -1.0 && PyErr_Occurred()) raise_error();
    return Plain::of_double(d);
}

nb::object py_int(scaling::i128 v) {
    if (v >= scaling::INT64_MIN_128 && v <= scaling::INT64_MAX_128) return nb::int_((long long)v);
    std::string s = scaling::to_string(v);
    return nb::steal(PyLong_FromString(s.c_str(), nullptr, 10));
}

nb::object py_number(const Rational &r) {
    if (r.is_integer()) return py_int(r.num);
    if (r.exact_in_double()) return nb::float_(r.to_double());
    nb::object q = nb::steal(PyNumber_TrueDivide(py_int(r.num).ptr(), py_int(r.den).ptr()));
    if (!q.is_valid()) raise_error();
    return q;
}

nb::object py_number(const Plain &p) {
    if (p.is_int) return nb::int_((long long)p.i);
    return nb::float_(p.d);
}


// ---------------------------------------------------------------------------------------------
// Chains: construction.

const NodePtr *node_of(nb::handle chain) {
    nb::object cap = checked(PyObject_GetAttr(chain.ptr(), node_attr().ptr()));
    auto *p = static_cast<NodePtr *>(PyCapsule_GetPointer(cap.ptr(), CAPSULE));
    if (!p) raise_error();
    return p;  // owned by the capsule, which the instance keeps
}

NodePtr node_ptr(nb::handle chain) { return *node_of(chain); }

void free_capsule(PyObject *cap) { delete static_cast<NodePtr *>(PyCapsule_GetPointer(cap, CAPSULE)); }

void attach(nb::handle self, NodePtr n) {
    nb::object cap = checked(PyCapsule_New(new NodePtr(std::move(n)), CAPSULE, free_capsule));
    if (PyObject_SetAttr(self.ptr(), node_attr().ptr(), cap.ptr()) != 0) raise_error();
}

nb::object new_affine(NodePtr n) {
    nb::object self = checked(PyType_GenericNew((PyTypeObject *)affine_type().ptr(), nullptr, nullptr));
    attach(self, std::move(n));
    return self;
}

bool var_is_scaled(nb::handle var, nb::object &factor) {
    if (!truthy(var.attr("_enable_scale"))) return false;
    factor = var.attr("_scale_factor");
    return truthy(factor);
}

// float(fraction(n) / factor), as the product of a number and a scaled variable stores it.
nb::object divided_by_factor(nb::handle n, nb::handle factor) {
    Rational r = guarded([&] { return operand_fraction(n); });
    if (PyLong_Check(factor.ptr()) && !PyBool_Check(factor.ptr())) {
        int overflow = 0;
        long long f = PyLong_AsLongLongAndOverflow(factor.ptr(), &overflow);
        if (!overflow && f != 0 && !(f == -1 && PyErr_Occurred())) {
            Rational q = guarded([&] { return r * Rational(1, f); });
            if (q.exact_in_double()) return nb::float_(q.to_double());
        }
        PyErr_Clear();
    }
    if (PyFloat_Check(factor.ptr()) && r.exact_in_double())
        return nb::float_(r.to_double() / PyFloat_AS_DOUBLE(factor.ptr()));
    // Anything else: the interpreter's own exact fraction arithmetic.
    nb::object frac = py_attr("fractions", "Fraction")(py_int(r.num), py_int(r.den));
    return nb::steal(PyNumber_Float(checked(PyNumber_TrueDivide(frac.ptr(), factor.ptr())).ptr()));
}

// A number of another class (a NumPy scalar, a Fraction, a Decimal) as the int or float it stands
// for: an integer by its index, exactly; any other by its text, read as an exact fraction. Null for
// what is no number (a variable or expression of the engine included). Its callers have already
// taken ints, floats and chains.
nb::object other_number(nb::handle o) {
    PyObject *p = o.ptr();
    if (!PyNumber_Check(p) || PyComplex_Check(p) || is_cpvar(o) || is_engine_expression(p)) return nb::object();
    if (PyIndex_Check(p)) {
        if (PyObject *i = PyNumber_Index(p)) return nb::steal(i);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_error();
        PyErr_Clear();  // a class that refuses its index (NumPy's bool): by its text
    }
    return py_number(guarded([&] { return operand_fraction(o); }));
}

Operand operand_of(nb::handle o, bool &odd) {
    Operand r;
    char op;
    if (is_operator_text(o, op)) odd = true;
    nb::object number;
    if (is_number(o)) {
        r.kind = Operand::Number;
        r.leaf = nb::borrow(o);
    } else if (is_cpvar(o)) {
        r.kind = Operand::Var;
        r.leaf = nb::borrow(o);
    } else if (is_cpvar_affine(o)) {
        r.kind = Operand::Chain;
        r.sub = node_ptr(o);
    } else if ((number = other_number(o)).is_valid()) {
        r.kind = Operand::Number;
        r.leaf = std::move(number);
    } else {
        r.kind = Operand::Other;
        r.leaf = nb::borrow(o);
    }
    return r;
}

NodePtr build(nb::handle left_in, nb::handle type_str, nb::handle right_in);

// A bare variable under "+" or "-" stands as the chain var * 1.
Operand var_as_chain(nb::handle var) {
    Operand r;
    r.kind = Operand::Chain;
    r.sub = build(var, op_string('*'), nb::int_(1));
    return r;
}

NodePtr build(nb::handle left_in, nb::handle type_str, nb::handle right_in) {
    nb::object left = nb::borrow(left_in), right = nb::borrow(right_in);
    char op = 0;
    is_operator_text(type_str, op);
    nb::object factor;
    if (op == '*') {
        if (is_cpvar(left)) {
            if (var_is_scaled(left, factor)) right = divided_by_factor(right, factor);
        } else if (is_cpvar(right) && var_is_scaled(right, factor)) {
            left = divided_by_factor(left, factor);
        }
    }
    bool odd = false;
    Operand l, r;
    if (op != '*' && is_cpvar(left)) l = var_as_chain(left);
    else l = operand_of(left, odd);
    if (op != '*' && is_cpvar(right)) r = var_as_chain(right);
    else r = operand_of(right, odd);
    return chain::make_node<nb::object>(std::move(l), op, nb::borrow(type_str), std::move(r), odd);
}

// ---------------------------------------------------------------------------------------------
// Chains: the flat views.

nb::object leaf_object(const Operand &o) { return o.leaf; }

// The operand/operator list: a left chain is spliced in, a right chain nested as a list.
nb::list infos_of(const Node &root) {
    nb::list top;
    std::vector<std::pair<nb::list, const Node *>> work{{top, &root}};
    std::vector<const Node *> spine;
    while (!work.empty()) {
        auto [target, n] = std::move(work.back());
        work.pop_back();
        spine.clear();
        for (const Node *m = n;; m = m->left.sub.get()) {
            spine.push_back(m);
            if (m->left.kind != Operand::Chain) break;
        }
        target.append(leaf_object(spine.back()->left));
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            const Node *m = *it;
            target.append(m->op_text);
            if (m->right.kind == Operand::Chain) {
                nb::list nested;
                target.append(nested);
                work.emplace_back(nested, m->right.sub.get());
            } else {
                target.append(leaf_object(m->right));
            }
        }
    }
    return top;
}

// Every number of the chain: a node's own numeric operands, then its left chain's, then its
// right chain's.
template <class F> void for_each_number(const Node &root, F &&f) {
    std::vector<const Node *> stack{&root};
    while (!stack.empty()) {
        const Node *n = stack.back();
        stack.pop_back();
        if (n->left.kind == Operand::Number) f(n->left.leaf);
        if (n->right.kind == Operand::Number) f(n->right.leaf);
        if (n->right.kind == Operand::Chain) stack.push_back(n->right.sub.get());
        if (n->left.kind == Operand::Chain) stack.push_back(n->left.sub.get());
    }
}

nb::list numbers_of(const Node &root) {
    nb::list out;
    for_each_number(root, [&](const nb::object &n) { out.append(n); });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Flattening into engine expressions.

struct Atoms {
    std::vector<nb::object> objects;
    std::unordered_map<PyObject *, std::size_t> ids;

    std::size_t id(const nb::object &o) {
        auto [it, fresh] = ids.emplace(o.ptr(), objects.size());
        if (fresh) objects.push_back(o);
        return it->second;
    }
    std::size_t fresh(nb::object o) {
        objects.push_back(std::move(o));
        return objects.size() - 1;
    }
};

nb::handle engine_linear_expr() {
    static nb::handle c = py_attr("ortools.sat.python.cp_model_helper", "LinearExpr");
    return c;
}

nb::handle int_affine() {
    static nb::handle c = py_attr("ortools.sat.python.cp_model_helper", "IntAffine");
    return c;
}

nb::handle weighted_sum() {
    static nb::handle f = nb::object(py_attr("ortools.sat.python.cp_model_helper", "LinearExpr").attr("weighted_sum")).release();
    return f;
}

// The engine expression of a form whose coefficients are already final numbers.
template <class Num> nb::object engine_expr(const Form<Num> &f, Atoms &atoms) {
    if (!f.any_atom) return py_number(f.constant);
    nb::list exprs, coefs;
    for (std::size_t id : f.order) {
        exprs.append(atoms.objects[id]);
        coefs.append(py_number(f.coef[id]));
    }
    nb::object e = weighted_sum()(exprs, coefs);
    // The engine may hand back a lone variable as it is; a CpVar must not reach its own
    // operators here (they would build a chain again), so it becomes the engine's 1 * var + 0.
    if (is_cpvar(e)) {
        nb::object wrapped = int_affine()(e, 1, 0);
        note_like(wrapped, e);  // the variable's model, for the ownership checks
        e = wrapped;
    }
    if (!scaling::is_zero(f.constant)) e = engine_linear_expr().attr("__add__")(e, py_number(f.constant));
    return e;
}

// The engine's product of two expressions: it takes a number on one side only.
nb::object engine_product(const nb::object &a, const nb::object &b) {
    PyObject *r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_error();
    PyErr_Clear();
    raise(PyExc_TypeError, "a product of two CP-SAT expressions is not linear: " + zarn::repr(a) + " * " +
                               zarn::repr(b) + " (addCpGenConstrMultiplication states one)");
}

template <class Num> struct Ops;

template <> struct Ops<Rational> {
    Atoms &atoms;
    scaling::i128 numbers_lcm = 1;  // of the denominators of the numbers met
    bool any_number = false;
    Rational number(const nb::object &n) {
        Rational r = scaling_fraction(n);
        numbers_lcm = scaling::lcm(numbers_lcm, r.den);
        any_number = true;
        return r;
    }
    std::size_t atom(const nb::object &o) { return atoms.id(o); }
    std::size_t product(const Form<Rational> &a, const Form<Rational> &b) {
        // A product of two expressions: the engine has the last word (and refuses it).
        nb::object ea = engine_expr(a, atoms), eb = engine_expr(b, atoms);
        return atoms.fresh(engine_product(ea, eb));
    }
};

template <> struct Ops<Plain> {
    Atoms &atoms;
    Plain number(const nb::object &n) { return plain_number(n); }
    std::size_t atom(const nb::object &o) { return atoms.id(o); }
    std::size_t product(const Form<Plain> &a, const Form<Plain> &b) {
        nb::object ea = engine_expr(a, atoms), eb = engine_expr(b, atoms);
        return atoms.fresh(engine_product(ea, eb));
    }
};

constexpr int MAX_LIST_DEPTH = 2000;

// The left-to-right fold over a flat chain list, as written: at every operator text "*", "+"
// or "-", the running expression (or, before the first, the item before the operator) is
// combined with the item after it; every other item is passed over.
template <class Num> std::optional<Form<Num>> fold_list(nb::handle list, Ops<Num> &ops, int depth);

template <class Num> Form<Num> fold_operand(nb::handle o, Ops<Num> &ops, int depth) {
    if (depth > MAX_LIST_DEPTH) raise(PyExc_RecursionError, "表达式嵌套过深");
    if (PyList_Check(o.ptr())) {
        std::optional<Form<Num>> f = fold_list<Num>(o, ops, depth + 1);
        if (!f) raise(PyExc_TypeError, "表达式的子列表中没有运算符 '*'、'+' 或 '-'");
        return std::move(*f);
    }
    Form<Num> f;
    nb::object number;
    if (is_number(o)) {
        f.constant = ops.number(nb::borrow(o));
    } else if (is_cpvar_affine(o)) {
        NodePtr n = node_ptr(o);
        if (n->odd) {
            std::optional<Form<Num>> g = fold_list<Num>(infos_of(*n), ops, depth + 1);
            if (!g) raise(PyExc_TypeError, "表达式中没有运算符 '*'、'+' 或 '-'");
            return std::move(*g);
        }
        return chain::flatten<Num>(*n, ops, depth);
    } else if ((number = other_number(o)).is_valid()) {
        f.constant = ops.number(number);
    } else {
        f.add(ops.atom(nb::borrow(o)), scaling::one<Num>());
    }
    return f;
}

template <class Num> std::optional<Form<Num>> fold_list(nb::handle list, Ops<Num> &ops, int depth) {
    if (depth > MAX_LIST_DEPTH) raise(PyExc_RecursionError, "表达式嵌套过深");
    std::optional<Form<Num>> expr;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        char op;
        nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (!is_operator_text(item, op) || op == 0) continue;
        if (i + 1 >= n) raise(PyExc_IndexError, "list index out of range");
        // Owned: folding may run code that changes the list.
        nb::object before = nb::borrow(PyList_GET_ITEM(list.ptr(), i == 0 ? n - 1 : i - 1));
        nb::object after = nb::borrow(PyList_GET_ITEM(list.ptr(), i + 1));
        Form<Num> left = expr ? std::move(*expr) : fold_operand<Num>(before, ops, depth);
        Form<Num> right = fold_operand<Num>(after, ops, depth);
        expr = chain::combine(std::move(left), op, right, ops);
        n = PyList_GET_SIZE(list.ptr());
    }
    return expr;
}

template <class Num> std::optional<Form<Num>> form_of(const Node &n, Ops<Num> &ops) {
    if (n.odd) return fold_list<Num>(infos_of(n), ops, 0);
    return chain::flatten<Num>(n, ops);
}

nb::object lcm_of_numbers(nb::handle numbers);

struct Scaled {
    std::optional<Form<Rational>> form;
    scaling::i128 factor = 1;
};

// The chain's numbers as exact fractions give the factor s (the least common multiple of their
// denominators); the flattened form may need more when numbers multiply each other, so s also
// takes in its coefficients' denominators. s times the chain then has integer coefficients.
Scaled scale_of(const Node &n, Atoms &atoms) {
    return guarded([&] {
        Scaled r;
        Ops<Rational> ops{atoms};
        if (n.odd) {
            // The fold may pass over some numbers: they count all the same.
            for_each_number(n, [&](const nb::object &x) { ops.number(x); });
        }
        // Flattening meets every number of a chain (it converts each once for the factor too).
        r.form = form_of<Rational>(n, ops);
        if (!ops.any_number) raise(PyExc_TypeError, "reduce() of empty iterable with no initial value");
        r.factor = ops.numbers_lcm;
        if (r.form) r.factor = scaling::lcm(r.factor, chain::denominator_lcm(*r.form));
        if (r.factor > scaling::INT64_MAX_128)
            raise(PyExc_OverflowError, "缩放因子" + scaling::to_string(r.factor) + "超出64位整数范围");
        return r;
    });
}

nb::object new_constr_of(const Node &n, bool enable_scale) {
    Atoms atoms;
    if (!enable_scale) {
        Ops<Plain> ops{atoms};
        std::optional<Form<Plain>> f = guarded([&] { return form_of<Plain>(n, ops); });
        return f ? engine_expr(*f, atoms) : nb::none();
    }
    Scaled s = scale_of(n, atoms);
    if (!s.form) return nb::none();
    const Form<Rational> &f = *s.form;
    Form<Plain> out;
    out.any_atom = f.any_atom;
    auto to_int = [&](const Rational &c, const char *what) {
        std::int64_t v;
        if (!chain::scaled_int64(c, s.factor, v))
            raise(PyExc_OverflowError, std::string(what) + "乘以缩放因子" + scaling::to_string(s.factor) +
                                           "后超出64位整数范围");
        return Plain::of_int(v);
    };
    for (std::size_t id : f.order) out.add(id, to_int(f.coef[id], "系数"));
    out.constant = to_int(f.constant, "常数项");
    return engine_expr(out, atoms);
}

nb::object compare(nb::handle self, nb::handle other, int op) {
    NodePtr af = build(self, op_string('-'), other);
    nb::object expr = new_constr_of(*af, true);
    if (expr.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);  // no text
        raise_error();
    }
    if (is_number(expr)) return checked(PyObject_RichCompare(expr.ptr(), nb::int_(0).ptr(), op));
    const char *name = op == Py_GE ? "__ge__" : op == Py_LE ? "__le__" : "__eq__";
    return engine_linear_expr().attr(name)(expr, 0);
}

// ---------------------------------------------------------------------------------------------
// Module functions.

// A NaN or an infinite argument would keep Euclid's loop going for ever.
void require_finite(nb::handle v, const char *what) {
    if (PyLong_Check(v.ptr())) return;
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : 0.0;
    if (!PyFloat_Check(v.ptr())) {
        if (!PyNumber_Check(v.ptr())) return;  // the arithmetic below reports what it cannot do
        d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
    }
    if (!std::isfinite(d)) raise(PyExc_ValueError, std::string(what) + " must be a finite number, got " + zarn::repr(v));
}

nb::object custom_gcd(nb::handle a_in, nb::handle b_in) {
    require_finite(a_in, "custom_gcd: a");
    require_finite(b_in, "custom_gcd: b");
    nb::object a = nb::borrow(a_in), b = nb::borrow(b_in), zero = nb::int_(0);
    for (size_t step = 0; !eq(b, zero); ++step) {
        check_signals(step, 1024);
        nb::object r = checked(PyNumber_Remainder(a.ptr(), b.ptr()));
        a = b;
        b = r;
    }
    return checked(PyNumber_Absolute(a.ptr()));
}

nb::object custom_lcm_multiple(nb::handle numbers) {
    nb::object it = checked(PyObject_GetIter(numbers.ptr()));
    nb::object acc = nb::steal(PyIter_Next(it.ptr()));
    if (!acc.is_valid()) {
        if (PyErr_Occurred()) raise_error();
        raise(PyExc_TypeError, "reduce() of empty iterable with no initial value");
    }
    require_finite(acc, "custom_lcm_multiple: every number");
    for (size_t step = 0;; ++step) {
        check_signals(step, 1024);
        nb::object b = nb::steal(PyIter_Next(it.ptr()));
        if (!b.is_valid()) {
            if (PyErr_Occurred()) raise_error();
            break;
        }
        require_finite(b, "custom_lcm_multiple: every number");
        nb::object prod = checked(PyNumber_Absolute(checked(PyNumber_Multiply(acc.ptr(), b.ptr())).ptr()));
        acc = checked(PyNumber_FloorDivide(prod.ptr(), custom_gcd(acc, b).ptr()));
    }
    return acc;
}

void update_infos(nb::handle infos, nb::handle scale, int depth) {
    if (depth > MAX_LIST_DEPTH) raise(PyExc_RecursionError, "表达式嵌套过深");
    if (!PyList_Check(infos.ptr())) raise(PyExc_TypeError, "infos必须是列表");
    // The length is read at every step: the scale's own arithmetic may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.ptr()); ++i) {
        nb::object x = nb::borrow(PyList_GET_ITEM(infos.ptr(), i));
        if (PyList_Check(x.ptr())) {
            update_infos(x, scale, depth + 1);
        } else if (is_number(x)) {
            Rational r = guarded([&] { return scaling_fraction(x); });
            // trunc(num * scale / den), exactly, whatever the size of scale
            nb::object p = checked(PyNumber_Multiply(py_int(r.num).ptr(), scale.ptr()));
            bool neg = lt(p, nb::int_(0));
            nb::object q = checked(PyNumber_FloorDivide(checked(PyNumber_Absolute(p.ptr())).ptr(), py_int(r.den).ptr()));
            if (neg) q = checked(PyNumber_Negative(q.ptr()));
            if (PyList_SetItem(infos.ptr(), i, q.release().ptr()) != 0) raise_error();
        }
    }
}

nb::object scale_constr(nb::handle infos) {
    if (!PyList_Check(infos.ptr())) raise(PyExc_TypeError, "infos必须是列表");
    Atoms atoms;
    Ops<Plain> ops{atoms};
    std::optional<Form<Plain>> f = guarded([&] { return fold_list<Plain>(infos, ops, 0); });
    return f ? engine_expr(*f, atoms) : nb::none();
}

bool is_real_number(nb::handle o) { return is_number(o); }

nb::object affine_div(nb::handle self, nb::handle other) {
    if (!is_real_number(other)) raise(PyExc_AssertionError, "被除数必须是数字");
    nb::object recip = checked(PyNumber_TrueDivide(nb::int_(1).ptr(), other.ptr()));
    return checked(PyNumber_Multiply(recip.ptr(), self.ptr()));
}

}  // namespace

bool is_cpvar_affine(nb::handle o) { return o.is_valid() && (PyObject *)Py_TYPE(o.ptr()) == affine_type().ptr(); }

nb::object affine_scale_factor(nb::handle chain) {
    Atoms atoms;
    return py_int(scale_of(**node_of(chain), atoms).factor);
}

nb::object affine_new_constr(nb::handle chain, bool enable_scale) { return new_constr_of(**node_of(chain), enable_scale); }

scaling::Rational real_fraction(nb::handle number) {
    if (PyBool_Check(number.ptr())) return Rational(number.ptr() == Py_True ? 1 : 0);
    return guarded([&] { return operand_fraction(number, false); });
}

nb::object py_integer(scaling::i128 value) { return py_int(value); }

namespace {

// The engine reads a variable's value at its index in the last solution without a bounds check:
// a variable made after that solve, or any variable after a solve that found no solution, would
// read past the end of the solution. Such a read is refused here.
void check_in_solution(nb::handle cp_solver, nb::handle expr) {
    static nb::handle linear_expr = engine_linear_expr();
    static nb::handle int_var = py_attr("ortools.sat.python.cp_model_helper", "IntVar");
    static nb::handle flat_expr = py_attr("ortools.sat.python.cp_model_helper", "FlatFloatExpr");
    if (!nb::isinstance(expr, linear_expr)) return;  // the engine judges
    nb::object response = cp_solver.attr("response_proto");  // the engine's error before any solve
    Py_ssize_t n = PyObject_Size(nb::object(response.attr("solution")).ptr());
    if (n < 0) raise_error();
    auto check = [&](nb::handle var) {
        long long i = nb::cast<long long>(var.attr("index"));
        if (i < 0) i = -i - 1;  // a negated literal
        if (i >= n)
            raise(PyExc_RuntimeError, "最近一次求解没有给出变量" + str(var.attr("name")) +
                                          "的值（求解没有找到解，或变量是在求解之后创建的）");
    };
    if (nb::isinstance(expr, int_var)) {
        check(expr);
        return;
    }
    for (nb::handle var : nb::object(flat_expr(expr).attr("vars"))) check(var);
}

}  // namespace

nb::object cpsat_value(nb::handle cp_solver, nb::handle expr) {
    if (PyFloat_Check(expr.ptr())) return nb::borrow(expr);
    check_in_solution(cp_solver, expr);
    bool integral = PyLong_Check(expr.ptr());
    if (!integral) {
        nb::object f = nb::steal(PyObject_GetAttrString(expr.ptr(), "is_integer"));
        if (!f.is_valid()) {
            PyErr_Clear();
            integral = true;  // let the engine judge
        } else {
            integral = truthy(f());
        }
    }
    return cp_solver.attr(integral ? "value" : "float_value")(expr);
}

void fill_affine(nb::dict g) {
    g["custom_gcd"] = function("custom_gcd", &custom_gcd, "a"_a.none(), "b"_a.none(), "欧几里得算法求最大公约数");
    g["custom_lcm_multiple"] =
        function("custom_lcm_multiple", &custom_lcm_multiple, "numbers"_a.none(), "求多个数的最小公倍数");
    g["scale_constr"] = function("scale_constr", &scale_constr, "infos"_a.none(), "将所有数字乘以scale");
    g["update_infos"] = function(
        "update_infos", [](nb::handle infos, nb::handle scale) { update_infos(infos, scale, 0); }, "infos"_a.none(),
        "scale"_a.none());

    nb::dict ns;
    nb::handle any = py_attr("typing", "Any");
    auto op = [](const char *name, std::vector<FastParam> params, auto body, const char *doc = nullptr,
                 nb::handle returns = nb::handle()) {
        return fast_annotated_operation("zarn.variable", "CpVarAffine", name, params, body, doc, returns);
    };
    ns["__init__"] = op(
        "__init__", {fast_param("left"), fast_param("type_str"), fast_param("right")},
        [](nb::handle self, nb::handle left, nb::handle type_str, nb::handle right) {
            attach(self, build(left, type_str, right));
        },
        nullptr, Py_None);
    ns["_infos"] = property(method("_infos", [](nb::handle self) { return infos_of(**node_of(self)); }));
    ns["_number"] = property(method("_number", [](nb::handle self) { return numbers_of(**node_of(self)); }));
    ns["_get_number"] = op(
        "_get_number", {}, [](nb::handle self) { return nb::object(numbers_of(**node_of(self))); }, "递归获取所有的数字");
    ns["get_scale_factor"] =
        op("get_scale_factor", {}, [](nb::handle self) { return affine_scale_factor(self); }, "获取缩放因子");
    ns["new_constr"] = op(
        "new_constr", {fast_param("enable_scale", true)},
        [](nb::handle self, nb::handle enable_scale) { return affine_new_constr(self, truthy(enable_scale)); }, nullptr,
        any);
    auto bin = [&](const char *name, char oper, bool reflected) {
        ns[name] = op(name, {fast_param("other")}, [oper, reflected](nb::handle self, nb::handle other) {
            return reflected ? new_affine(build(other, op_string(oper), self))
                             : new_affine(build(self, op_string(oper), other));
        });
    };
    bin("__add__", '+', false);
    bin("__sub__", '-', false);
    bin("__mul__", '*', false);
    bin("__radd__", '+', true);
    bin("__rsub__", '-', true);
    bin("__rmul__", '*', true);
    ns["__truediv__"] = op("__truediv__", {fast_param("other")}, &affine_div, nullptr, any);
    ns["__ge__"] = op("__ge__", {fast_param("other")}, [](nb::handle s, nb::handle o) { return compare(s, o, Py_GE); });
    ns["__le__"] = op("__le__", {fast_param("other")}, [](nb::handle s, nb::handle o) { return compare(s, o, Py_LE); });
    ns["__eq__"] = op("__eq__", {{"other", {}, nb::borrow(builtin("object"))}},
                      [](nb::handle s, nb::handle o) { return compare(s, o, Py_EQ); }, nullptr, builtin("bool"));
    // Equality builds a constraint: no hash (type() sets __hash__ to None for us).
    g["CpVarAffine"] = make_class("CpVarAffine", nb::make_tuple(builtin("object")), ns, g["__name__"]);
}

}  // namespace zarn
