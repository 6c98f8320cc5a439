// Exact arithmetic behind the integer scaling of CP expressions: decimal text to rational, best
// rational approximation under a denominator limit, checked 128-bit arithmetic, and the numeric
// types in which an expression is flattened (exact rationals when scaling, plain numbers when not).
// No Python here.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn::scaling {

using i128 = __int128;

inline constexpr std::int64_t MAX_DENOMINATOR = 1000000;
inline constexpr i128 INT64_MAX_128 = std::numeric_limits<std::int64_t>::max();
inline constexpr i128 INT64_MIN_128 = std::numeric_limits<std::int64_t>::min();

// Arithmetic that does not fit in 128 bits.
struct Overflow : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A decimal text too small in magnitude for an exact 128-bit form.
struct Tiny : Overflow {
    using Overflow::Overflow;
};
// A text that is not a finite decimal number.
struct InvalidLiteral : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string to_string(i128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // The most negative value cannot be negated; work on the unsigned magnitude.
    unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
    std::string s;
    while (u) {
        s.push_back(char('0' + int(u % 10)));
        u /= 10;
    }
    if (neg) s.push_back('-');
    return std::string(s.rbegin(), s.rend());
}

inline i128 checked_mul(i128 a, i128 b) {
    i128 r;
    if (__builtin_mul_overflow(a, b, &r)) throw Overflow("multiplication beyond 128 bits");
    return r;
}
inline i128 checked_add(i128 a, i128 b) {
    i128 r;
    if (__builtin_add_overflow(a, b, &r)) throw Overflow("addition beyond 128 bits");
    return r;
}
inline i128 abs128(i128 a) {
    if (a == std::numeric_limits<i128>::min()) throw Overflow("magnitude beyond 128 bits");
    return a < 0 ? -a : a;
}

// Euclid's algorithm; the result is never negative.
inline i128 gcd(i128 a, i128 b) {
    a = abs128(a);
    b = abs128(b);
    while (b != 0) {
        i128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// |a*b| / gcd(a, b), checked.
inline i128 lcm(i128 a, i128 b) {
    if (a == 0 || b == 0) return 0;
    i128 g = gcd(a, b);
    return checked_mul(abs128(a) / g, abs128(b));
}

// A rational number in lowest terms with a positive denominator.
struct Rational {
    i128 num = 0;
    i128 den = 1;

    Rational() = default;
    Rational(i128 n) : num(n), den(1) {}  // NOLINT: integers convert implicitly
    Rational(i128 n, i128 d) {
        if (d == 0) throw std::domain_error("zero denominator");
        if (d < 0) {
            n = -n;
            d = -d;
        }
        i128 g = gcd(n, d);
        if (g > 1) {
            n /= g;
            d /= g;
        }
        num = n;
        den = d;
    }

    bool is_zero() const { return num == 0; }
    bool is_integer() const { return den == 1; }
    double to_double() const { return (double)num / (double)den; }
    // True when numerator and denominator are exact as doubles, so to_double is correctly rounded.
    bool exact_in_double() const {
        constexpr i128 lim = (i128)1 << 53;
        return num < lim && num > -lim && den < lim;
    }
};

inline Rational operator+(const Rational &a, const Rational &b) {
    if (a.den == 1 && b.den == 1) return Rational(checked_add(a.num, b.num));
    i128 g = gcd(a.den, b.den);
    i128 da = a.den / g;
    return Rational(checked_add(checked_mul(a.num, b.den / g), checked_mul(b.num, da)),
                    checked_mul(da, b.den));
}
inline Rational operator-(const Rational &a) { return Rational(checked_mul(a.num, -1), a.den); }
inline Rational operator-(const Rational &a, const Rational &b) { return a + (-b); }
inline Rational operator*(const Rational &a, const Rational &b) {
    if (a.num == 0 || b.num == 0) return Rational();
    // Cross-reduce first to keep the intermediate values small.
    i128 g1 = gcd(a.num, b.den), g2 = gcd(b.num, a.den);
    return Rational(checked_mul(a.num / g1, b.num / g2), checked_mul(a.den / g2, b.den / g1));
}
inline bool operator==(const Rational &a, const Rational &b) { return a.num == b.num && a.den == b.den; }

// |b - c| <= |a - c|, exactly, for candidates a and b with small denominators: with c = N/D,
// |b - c| = |b.num*D - b.den*N| / (b.den*D), so the common D drops out of the comparison.
inline bool not_farther(const Rational &b, const Rational &a, const Rational &c) {
    i128 db = abs128(checked_add(checked_mul(b.num, c.den), -checked_mul(b.den, c.num)));
    i128 da = abs128(checked_add(checked_mul(a.num, c.den), -checked_mul(a.den, c.num)));
    return checked_mul(db, a.den) <= checked_mul(da, b.den);
}

// The decimal text of a number ("-12", "0.1", "1e-07", "2.5E+20") as an exact rational.
inline Rational parse_decimal(std::string_view text) {
    auto invalid = [&]() -> InvalidLiteral {
        return InvalidLiteral("Invalid literal for Fraction: '" + std::string(text) + "'");
    };
    size_t i = 0, n = text.size();
    while (i < n && text[i] == ' ') ++i;
    while (n > i && text[n - 1] == ' ') --n;
    bool neg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    i128 digits = 0;
    long long scale = 0;  // value = digits * 10^scale
    bool any = false, overflow = false;
    auto take = [&](char c, bool fractional) {
        any = true;
        if (overflow) {
            if (!fractional) ++scale;  // integer digits beyond 128 bits still count
            return;
        }
        i128 next;
        if (__builtin_mul_overflow(digits, (i128)10, &next) || __builtin_add_overflow(next, (i128)(c - '0'), &next)) {
            overflow = true;
            if (!fractional) ++scale;
            return;
        }
        digits = next;
        if (fractional) --scale;
    };
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) take(text[i], false);
    if (i < n && text[i] == '.') {
        ++i;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) take(text[i], true);
    }
    if (!any) throw invalid();
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
        if (i >= n) throw invalid();
        long long e = 0;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
            e = e * 10 + (text[i] - '0');
            if (e > 100000) throw Overflow("exponent too large: " + std::string(text));
        }
        scale += eneg ? -e : e;
    }
    if (i != n) throw invalid();
    if (overflow) throw Overflow("number beyond 128 bits: " + std::string(text));
    if (neg) digits = -digits;
    if (digits == 0) return Rational();
    if (scale >= 0) {
        i128 v = digits;
        for (long long k = 0; k < scale; ++k) v = checked_mul(v, 10);
        return Rational(v);
    }
    // Strip trailing zeros of the digits before building the power of ten.
    while (scale < 0 && digits % 10 == 0) {
        digits /= 10;
        ++scale;
    }
    if (scale >= 0) return Rational(digits);
    if (-scale > 36) {
        // No exact 128-bit form; such a value (at most 10^-19 for a shortest float text) lies
        // far below half the smallest step of any denominator limit in use.
        throw Tiny("tiny");
    }
    i128 den = 1;
    for (long long k = 0; k < -scale; ++k) den *= 10;
    return Rational(digits, den);
}

// Best rational approximation with a denominator of at most max_den (continued fractions);
// on a tie between the two candidates the last convergent wins.
inline Rational limit_denominator(const Rational &r, i128 max_den) {
    if (r.den <= max_den) return r;
    // Within half the smallest step of 0 the answer is 0 (a tie included): this keeps the
    // cross products below small for every other input.
    if (abs128(r.num) <= r.den / (2 * max_den)) return Rational();
    i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    i128 n = r.num, d = r.den;
    while (true) {
        // floor division
        i128 a = n / d;
        if ((n % d != 0) && ((n < 0) != (d < 0))) --a;
        if (q1 != 0 && a > (max_den - q0) / q1) break;
        i128 q2 = q0 + a * q1;
        if (q2 > max_den) break;
        i128 p2 = checked_add(p0, checked_mul(a, p1));
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        i128 nd = checked_add(n, -checked_mul(a, d));
        n = d;
        d = nd;
    }
    i128 k = (max_den - q0) / q1;
    Rational bound1(checked_add(p0, checked_mul(k, p1)), q0 + k * q1);
    Rational bound2(p1, q1);
    return not_farther(bound2, bound1, r) ? bound2 : bound1;
}

// The exact fraction of a number given by its shortest decimal text, reduced to a denominator
// of at most MAX_DENOMINATOR.
inline Rational exact_fraction(std::string_view text) {
    try {
        return limit_denominator(parse_decimal(text), MAX_DENOMINATOR);
    } catch (Tiny &) {
        return Rational();
    }
}

// ---------------------------------------------------------------------------------------------
// A number as it stands: an exact 64-bit integer, or a double once a float took part or an
// integer left the 64-bit range.
struct Plain {
    bool is_int = true;
    std::int64_t i = 0;
    double d = 0.0;

    Plain() = default;
    static Plain of_int(std::int64_t v) {
        Plain p;
        p.i = v;
        return p;
    }
    static Plain of_double(double v) {
        Plain p;
        p.is_int = false;
        p.d = v;
        return p;
    }
    double as_double() const { return is_int ? (double)i : d; }
    bool is_zero() const { return is_int ? i == 0 : d == 0.0; }
};

inline Plain operator+(const Plain &a, const Plain &b) {
    if (a.is_int && b.is_int) {
        std::int64_t r;
        if (!__builtin_add_overflow(a.i, b.i, &r)) return Plain::of_int(r);
    }
    return Plain::of_double(a.as_double() + b.as_double());
}
inline Plain operator-(const Plain &a) {
    if (a.is_int && a.i != std::numeric_limits<std::int64_t>::min()) return Plain::of_int(-a.i);
    return Plain::of_double(-a.as_double());
}
inline Plain operator-(const Plain &a, const Plain &b) { return a + (-b); }
inline Plain operator*(const Plain &a, const Plain &b) {
    if (a.is_int && b.is_int) {
        std::int64_t r;
        if (!__builtin_mul_overflow(a.i, b.i, &r)) return Plain::of_int(r);
    }
    return Plain::of_double(a.as_double() * b.as_double());
}

template <class Num> Num one();
template <> inline Rational one<Rational>() { return Rational(1); }
template <> inline Plain one<Plain>() { return Plain::of_int(1); }

inline bool is_zero(const Rational &r) { return r.is_zero(); }
inline bool is_zero(const Plain &p) { return p.is_zero(); }

}  // namespace zarn::scaling
