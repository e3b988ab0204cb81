// Exact reference for float-to-integer conversion, worked out on the binary
// expansion of the value with integer arithmetic only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/modes.hpp"

namespace ref {

using tavrin_core::CastError;
using tavrin_core::RoundingMode;

// An integer held as its sign, whether its magnitude reaches 2^64, and its
// magnitude modulo 2^64.
struct ExactInt {
    // Taken from the sign bit, so -0.0 and a negative x that rounds to zero keep it; for an
    // unsigned target, in_range then accepts them only when low is 0.
    bool negative = false;
    // Set only on the path with no rounding, when frexp's e exceeds 64, that is |x| >= 2^64; a
    // value just below 2^64 has e == 64 and fits in low.
    bool huge = false;
    std::uint64_t low = 0;
    double as_double = 0.0;  // the value itself (exact: it is the rounded float)
};

// Rounds a finite x to an integer by the mode, exactly.
inline ExactInt round_exact(double x, RoundingMode mode) {
    ExactInt r;
    r.negative = std::signbit(x);
    const double a = std::fabs(x);
    if (a == 0.0) {
        r.as_double = x;
        return r;
    }
    int e = 0;
    const double f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
    // The significand as an integer, exact for subnormals too since f has at most 53 significant
    // bits; e.g. 2.5 gives f = 0.625, e = 2, m = 5 * 2^50, shift = -51, then whole = 2 and rem =
    // 2^50 = half, a tie that NearestEven keeps at 2 and NearestAway takes to 3.
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int shift = e - 53;  // a = m * 2^shift
    std::uint64_t whole = 0;
    bool up = false;
    if (shift >= 0) {
        r.huge = e > 64;
        // A shift of 64 or more is undefined on uint64_t; the product's low 64 bits are all zero
        // then, so 0 is its residue.
        whole = shift >= 64 ? 0 : m << shift;
    } else {
        const int down = -shift;
        std::uint64_t rem = 0, half = 0;
        bool rem_below_half = false;
        if (down >= 64) {
            rem_below_half = true;  // a < 2^53 * 2^-64 < 0.5
        } else {
            whole = m >> down;
            rem = m & ((std::uint64_t{1} << down) - 1);
            half = std::uint64_t{1} << (down - 1);
        }
        const bool inexact = rem_below_half || rem != 0;
        const bool above = !rem_below_half && rem > half;
        const bool tie = !rem_below_half && rem == half;
        switch (mode) {
            case RoundingMode::NearestEven: up = above || (tie && (whole & 1) != 0); break;
            case RoundingMode::TowardsZero: up = false; break;
            case RoundingMode::TowardsPositive: up = inexact && !r.negative; break;
            case RoundingMode::TowardsNegative: up = inexact && r.negative; break;
            case RoundingMode::NearestAway: up = above || tie; break;
        }
    }
    r.low = whole + (up ? 1 : 0);
    // When shift >= 0, x is already an integer (possibly huge) and is kept; otherwise the rounded
    // magnitude is given back its sign, so -0.4 under TowardsZero gives -0.0.
    r.as_double = r.huge || shift >= 0 ? x : (r.negative ? -static_cast<double>(r.low) : static_cast<double>(r.low));
    return r;
}

// For signed T the negative limit is 2^digits, e.g. 128 for int8, so -128 passes and -129 fails;
// for unsigned T only a magnitude of 0 passes.
template <class T>
bool in_range(const ExactInt& r) {
    if (r.huge) return false;
    if (r.negative) {
        const std::uint64_t lim = std::numeric_limits<T>::min() == 0
                                      ? 0
                                      : std::uint64_t{1} << (std::numeric_limits<T>::digits);
        return r.low <= lim;
    }
    return r.low <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

// Negates modulo 2^64 and keeps T's low bits: for int8, -129 gives 2^64 - 129, whose low byte
// reads as 127.
template <class T>
T wrap(const ExactInt& r) {
    const std::uint64_t u = r.negative ? std::uint64_t{0} - r.low : r.low;
    return static_cast<T>(u);
}

enum class Range { None, Clamp, Wrap };

// The expected outcome of converting x (the source value widened exactly).
template <class T>
struct Outcome {
    std::optional<T> stored;
    std::optional<CastError> error;
};

// Infinities never wrap: under Wrap they report NonFinite. Finite values are rounded before the
// range check, so 255.4 under NearestEven is stored in uint8 as 255 with no error, and an error
// under None reports the rounded value.
template <class T>
Outcome<T> expected(double x, RoundingMode mode, Range range) {
    constexpr double tmin = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double tmax = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(x)) return {std::nullopt, CastError::non_finite(x)};
    if (std::isinf(x)) {
        if (range == Range::None) return {std::nullopt, CastError::out_of_range(x, tmin, tmax)};
        if (range == Range::Wrap) return {std::nullopt, CastError::non_finite(x)};
        return {x < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max(), std::nullopt};
    }
    const ExactInt r = round_exact(x, mode);
    if (in_range<T>(r)) return {wrap<T>(r), std::nullopt};
    switch (range) {
        case Range::None: return {std::nullopt, CastError::out_of_range(r.as_double, tmin, tmax)};
        case Range::Clamp:
            return {r.negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max(), std::nullopt};
        case Range::Wrap: break;
    }
    return {wrap<T>(r), std::nullopt};
}

}  // namespace ref
