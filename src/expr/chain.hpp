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

// What the binding supplies to flatten its leaves:
//   Num number(const Leaf&)                      value of a number leaf
//   std::size_t atom(const Leaf&)                id of a variable or opaque operand
//   std::size_t product(const LinearForm<Num>&, const LinearForm<Num>&)
//                                                a product of two non-constant forms, which
//                                                the engine decides about (id of the result)
template <class Num, class Leaf, class Ops>
void flatten_into(LinearForm<Num> &form, const Num &mult, const Node<Leaf> &root, Ops &ops);

template <class Num, class Leaf, class Ops>
LinearForm<Num> flatten(const Node<Leaf> &root, Ops &ops) {
    LinearForm<Num> f;
    flatten_into(f, scaling::one<Num>(), root, ops);
    return f;
}

template <class Num, class Leaf, class Ops> Num const_value(const Operand<Leaf> &o, Ops &ops) {
    if (o.kind == Operand<Leaf>::Number) return ops.number(o.leaf);
    return flatten<Num>(*o.sub, ops).constant;
}

template <class Num, class Leaf, class Ops>
LinearForm<Num> flatten_operand(const Operand<Leaf> &o, Ops &ops) {
    LinearForm<Num> f;
    switch (o.kind) {
    case Operand<Leaf>::Number: f.constant = ops.number(o.leaf); break;
    case Operand<Leaf>::Chain: flatten_into(f, scaling::one<Num>(), *o.sub, ops); break;
    default: f.add(ops.atom(o.leaf), scaling::one<Num>()); break;
    }
    return f;
}

template <class Num, class Leaf, class Ops>
void flatten_into(LinearForm<Num> &form, const Num &mult, const Node<Leaf> &root, Ops &ops) {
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
                LinearForm<Num> l = flatten_operand<Num>(n.left, ops);
                LinearForm<Num> r = flatten_operand<Num>(n.right, ops);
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
