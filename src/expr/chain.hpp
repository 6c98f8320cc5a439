// The deferred expression of scaled CP models as a persistent tree, and its flattening into one
// linear form. An operator makes one new node that points to its operands' nodes, so building a
// sum of n terms costs O(n) however the user groups it; nothing is copied and nothing is changed
// afterwards, so a chain may be used any number of times. Flattening walks the tree once with an
// explicit stack (no recursion on the depth of the chain) and gives every term its coefficient as
// the product of all the numeric factors above it, each factor taken once.
//
// The leaf type is left to the binding (a Python object there); this file has no Python in it.
#pragma once

#include "expr/scaling.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zarn::chain {

template <class Leaf> struct Node;

template <class Leaf> struct Operand {
    enum Kind : unsigned char { Number, Var, Other, Chain };
    Kind kind = Other;
    Leaf leaf{};                            // Number, Var, Other
    std::shared_ptr<const Node<Leaf>> sub;  // Chain

    bool is_const() const;
};

template <class Leaf> struct Node {
    char op = 0;    // '*', '+' or '-'; 0 for any other operator text
    Leaf op_text{}; // the operator as given
    Operand<Leaf> left, right;
    bool is_const = false;  // no variable or opaque operand anywhere below
    bool odd = false;       // an unknown operator (or an operator-like operand) somewhere below

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Long chains are long lists of nodes: take them apart without recursion.
    ~Node() {
        std::vector<std::shared_ptr<const Node>> pending;
        auto take = [&](Operand<Leaf> &o) {
            if (o.sub) pending.push_back(std::move(o.sub));
        };
        take(left);
        take(right);
        while (!pending.empty()) {
            std::shared_ptr<const Node> n = std::move(pending.back());
            pending.pop_back();
            if (n.use_count() == 1) {
                auto *m = const_cast<Node *>(n.get());
                take(m->left);
                take(m->right);
            }
        }
    }
};

template <class Leaf> bool Operand<Leaf>::is_const() const {
    return kind == Number || (kind == Chain && sub->is_const);
}

template <class Leaf>
std::shared_ptr<const Node<Leaf>> make_node(Operand<Leaf> left, char op, Leaf op_text, Operand<Leaf> right,
                                            bool odd_leaf) {
    auto n = std::make_shared<Node<Leaf>>();
    n->op = op;
    n->op_text = std::move(op_text);
    n->odd = op == 0 || odd_leaf || (left.kind == Operand<Leaf>::Chain && left.sub->odd) ||
             (right.kind == Operand<Leaf>::Chain && right.sub->odd);
    n->is_const = op != 0 && left.is_const() && right.is_const();
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
}

// ---------------------------------------------------------------------------------------------
// A linear form: coefficients by atom id, a constant, and whether any atom took part at all
// (an atom whose coefficients cancel still counts: the result stays an expression).
template <class Num> struct LinearForm {
    std::vector<Num> coef;
    std::vector<char> present;
    std::vector<std::size_t> order;  // atom ids in order of first appearance
    Num constant{};
    bool any_atom = false;

    void add(std::size_t id, const Num &c) {
        if (id >= coef.size()) {
            coef.resize(id + 1);
            present.resize(id + 1, 0);
        }
        if (!present[id]) {
            present[id] = 1;
            order.push_back(id);
            coef[id] = c;
        } else {
            coef[id] = coef[id] + c;
        }
        any_atom = true;
    }
    void add_form(const LinearForm &o, const Num &m) {
        for (std::size_t id : o.order) add(id, o.coef[id] * m);
        constant = constant + o.constant * m;
        any_atom = any_atom || o.any_atom;
    }
};

// A chain nesting products of expressions deeper than this is refused: each such level takes
// a frame of the machine stack (the engine refuses the product anyway).
inline constexpr int MAX_PRODUCT_DEPTH = 1000;

struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the binding supplies to flatten its leaves:
//   Num number(const Leaf&)                      value of a number leaf
//   std::size_t atom(const Leaf&)                id of a variable or opaque operand
//   std::size_t product(const LinearForm<Num>&, const LinearForm<Num>&)
//                                                a product of two non-constant forms, which
//                                                the engine decides about (id of the result)
template <class Num, class Leaf, class Ops>
void flatten_into(LinearForm<Num> &form, const Num &mult, const Node<Leaf> &root, Ops &ops, int depth);

template <class Num, class Leaf, class Ops>
LinearForm<Num> flatten(const Node<Leaf> &root, Ops &ops, int depth = 0) {
    LinearForm<Num> f;
    flatten_into(f, scaling::one<Num>(), root, ops, depth);
    return f;
}

// The value of a constant operand. Every node below is constant with a known operator, so this
// is plain arithmetic, evaluated bottom-up with an explicit stack (constant chains may be nested
// to any depth).
template <class Num, class Leaf, class Ops> Num const_value(const Operand<Leaf> &o, Ops &ops) {
    if (o.kind == Operand<Leaf>::Number) return ops.number(o.leaf);
    struct Frame {
        const Node<Leaf> *node;
        int next;  // 0: left operand to do, 1: right operand to do, 2: both done
    };
    std::vector<Frame> stack{{o.sub.get(), 0}};
    std::vector<Num> values;
    while (!stack.empty()) {
        Frame &f = stack.back();
        const Node<Leaf> &n = *f.node;
        if (f.next < 2) {
            const Operand<Leaf> &c = f.next == 0 ? n.left : n.right;
            ++f.next;
            if (c.kind == Operand<Leaf>::Number) values.push_back(ops.number(c.leaf));
            else stack.push_back({c.sub.get(), 0});  // f is not used after this
            continue;
        }
        Num r = std::move(values.back());
        values.pop_back();
        Num l = std::move(values.back());
        values.pop_back();
        values.push_back(n.op == '+' ? l + r : n.op == '-' ? l - r : l * r);
        stack.pop_back();
    }
    return values.back();
}

template <class Num, class Leaf, class Ops>
LinearForm<Num> flatten_operand(const Operand<Leaf> &o, Ops &ops, int depth) {
    LinearForm<Num> f;
    switch (o.kind) {
    case Operand<Leaf>::Number: f.constant = ops.number(o.leaf); break;
    case Operand<Leaf>::Chain: flatten_into(f, scaling::one<Num>(), *o.sub, ops, depth); break;
    default: f.add(ops.atom(o.leaf), scaling::one<Num>()); break;
    }
    return f;
}

template <class Num, class Leaf, class Ops>
void flatten_into(LinearForm<Num> &form, const Num &mult, const Node<Leaf> &root, Ops &ops, int depth) {
    if (depth > MAX_PRODUCT_DEPTH) throw TooDeep("products of expressions nested too deeply");
    struct Item {
        Num mult;
        const Operand<Leaf> *operand;  // null: the node below
        const Node<Leaf> *node;
    };
    std::vector<Item> stack;
    stack.push_back({mult, nullptr, &root});
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        if (it.operand) {
            const Operand<Leaf> &o = *it.operand;
            switch (o.kind) {
            case Operand<Leaf>::Number: form.constant = form.constant + it.mult * ops.number(o.leaf); break;
            case Operand<Leaf>::Chain: stack.push_back({it.mult, nullptr, o.sub.get()}); break;
            default: form.add(ops.atom(o.leaf), it.mult); break;
            }
            continue;
        }
        const Node<Leaf> &n = *it.node;
        switch (n.op) {
        case '+':
            stack.push_back({it.mult, &n.right, nullptr});
            stack.push_back({it.mult, &n.left, nullptr});
            break;
        case '-':
            stack.push_back({-it.mult, &n.right, nullptr});
            stack.push_back({it.mult, &n.left, nullptr});
            break;
        case '*':
            if (n.right.is_const()) {
                stack.push_back({it.mult * const_value<Num>(n.right, ops), &n.left, nullptr});
            } else if (n.left.is_const()) {
                stack.push_back({it.mult * const_value<Num>(n.left, ops), &n.right, nullptr});
            } else {
                LinearForm<Num> l = flatten_operand<Num>(n.left, ops, depth + 1);
                LinearForm<Num> r = flatten_operand<Num>(n.right, ops, depth + 1);
                form.add(ops.product(l, r), it.mult);
            }
            break;
        default:
            break;  // callers route chains with unknown operators elsewhere
        }
    }
}

// One step of a left-to-right fold over forms: a + b, a - b, a * b.
template <class Num, class Ops> LinearForm<Num> combine(LinearForm<Num> a, char op, const LinearForm<Num> &b, Ops &ops) {
    if (op == '+') {
        a.add_form(b, scaling::one<Num>());
        return a;
    }
    if (op == '-') {
        a.add_form(b, -scaling::one<Num>());
        return a;
    }
    // '*'
    if (!b.any_atom) {
        LinearForm<Num> r;
        r.add_form(a, b.constant);
        return r;
    }
    if (!a.any_atom) {
        LinearForm<Num> r;
        r.add_form(b, a.constant);
        return r;
    }
    LinearForm<Num> r;
    r.add(ops.product(a, b), scaling::one<Num>());
    return r;
}

// ---------------------------------------------------------------------------------------------
// Integer scaling of a form whose numbers are exact rationals.

// Least common multiple of the denominators of the coefficients and the constant.
inline scaling::i128 denominator_lcm(const LinearForm<scaling::Rational> &f) {
    scaling::i128 s = f.constant.den;
    for (std::size_t id : f.order) s = scaling::lcm(s, f.coef[id].den);
    return s;
}

// coefficient * s as a 64-bit integer; the denominator divides s.
inline bool scaled_int64(const scaling::Rational &c, scaling::i128 s, std::int64_t &out) {
    scaling::i128 v;
    if (__builtin_mul_overflow(c.num, s / c.den, &v)) return false;
    if (v > scaling::INT64_MAX_128 || v < scaling::INT64_MIN_128) return false;
    out = (std::int64_t)v;
    return true;
}

}  // namespace zarn::chain
