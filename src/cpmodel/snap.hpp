// Snapping a scaled bound to a nearby fraction before rounding it to an integer.
//
// A bound times a scale factor is a floating-point product that often misses the integer it
// stands for by one unit in the last place (0.07 * 100 = 7.000000000000001). Rounding such a product
// up or down would move the bound by a whole unit, so the product is first replaced by the closest
// fraction whose denominator is at most 10**6 (the best rational approximation, as
// `Fraction(x).limit_denominator()` computes it), and that fraction is rounded exactly.
//
// Plain C++: 128-bit arithmetic covers every double whose exact value has a denominator of at most
// 2**62 and a magnitude below 2**53; the caller takes another road for the rest.
#pragma once

#include <cmath>
#include <cstdint>

namespace zarn::snap {

using i128 = __int128;

inline constexpr std::int64_t kMaxDenominator = 1000000;

// a // b for b > 0, rounding towards minus infinity.
inline i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

struct Fraction {
    i128 num, den;  // den > 0
};

// The closest fraction to n/d (coprime, d > 0) whose denominator is at most `max_den`; of two
// equally close candidates the one with the smaller denominator.
inline Fraction limit_denominator(i128 n, i128 d, i128 max_den) {
    if (d <= max_den) return {n, d};
    const i128 d_orig = d;
    i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    for (;;) {
        i128 a = floor_div(n, d);
        i128 q2 = q0 + a * q1;
        if (q2 > max_den) break;
        i128 p2 = p0 + a * p1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        i128 r = n - a * d;
        n = d;
        d = r;
    }
    i128 k = (max_den - q0) / q1;
    // The candidates p1/q1 and (p0 + k p1)/(q0 + k q1) lie 1/(q1 (q0 + k q1)) apart, and p1/q1 lies
    // d/(q1 d_orig) from the value: p1/q1 wins when 2 d (q0 + k q1) <= d_orig.
    if (2 * d * (q0 + k * q1) <= d_orig) return {p1, q1};
    return {p0 + k * p1, q0 + k * q1};
}

// Floor and ceiling of the snapped value of x. False when x is not finite, is an integer (the
// caller converts it exactly), or lies outside the range this arithmetic covers.
inline bool floor_ceil(double x, std::int64_t &floor_out, std::int64_t &ceil_out) {
    if (!std::isfinite(x) || x == std::trunc(x)) return false;
    int exp = 0;
    double mant = std::frexp(x, &exp);  // x = mant * 2**exp, 0.5 <= |mant| < 1
    auto m = (std::int64_t)std::ldexp(mant, 53);  // exact: 53 significant bits
    int e = exp - 53;                             // x = m * 2**e, e < 0 since x is no integer
    while ((m & 1) == 0) {
        m /= 2;
        ++e;
    }
    if (e >= 0 || -e > 62) return false;
    Fraction f = limit_denominator((i128)m, (i128)1 << (-e), kMaxDenominator);
    i128 lo = floor_div(f.num, f.den);
    i128 hi = -floor_div(-f.num, f.den);
    floor_out = (std::int64_t)lo;
    ceil_out = (std::int64_t)hi;
    return true;
}

}  // namespace zarn::snap
