// Reference rounding for the tests: rounds m * 2^e, with m and e integers,
// to a binary float format by exact integer arithmetic.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_test {

using tavrin_core::RoundingMode;

struct Format {
    int precision;  // significand bits, the leading one included
    int emin;       // exponent of the smallest normal value
    double max;     // largest finite value
};

inline constexpr Format kHalf{11, -14, 65504.0};
inline constexpr Format kSingle{24, -126, 340282346638528859811704183484516925440.0};
inline constexpr Format kDouble{53, -1022, std::numeric_limits<double>::max()};

// The value of (-1)^neg * m * 2^e rounded to `f` by `mode`, as a float64
// (every float16 and float32 value is one).
inline double round_exact(bool neg, std::uint64_t m, int e, Format f, RoundingMode mode) {
    if (m == 0) return neg ? -0.0 : 0.0;
    const int top = e + static_cast<int>(std::bit_width(m)) - 1;
    const int quantum = std::max(top, f.emin) - (f.precision - 1);
    const int shift = quantum - e;
    std::uint64_t q = m;
    int qexp = e;
    if (shift > 0) {
        bool above_half, at_half, inexact;
        if (shift >= 64) {
            // m < 2^63 here: far below half a quantum.
            q = 0;
            above_half = at_half = false;
            inexact = true;
        } else {
            q = m >> shift;
            const std::uint64_t rem = m & ((std::uint64_t{1} << shift) - 1);
            const std::uint64_t half = std::uint64_t{1} << (shift - 1);
            above_half = rem > half;
            at_half = rem == half;
            inexact = rem != 0;
        }
        qexp = quantum;
        bool up = false;
        switch (mode) {
            case RoundingMode::NearestEven: up = above_half || (at_half && (q & 1)); break;
            case RoundingMode::NearestAway: up = above_half || at_half; break;
            case RoundingMode::TowardsZero: up = false; break;
            case RoundingMode::TowardsPositive: up = !neg && inexact; break;
            case RoundingMode::TowardsNegative: up = neg && inexact; break;
        }
        q += up ? 1 : 0;
    }
    double r = std::ldexp(static_cast<double>(q), qexp);
    if (r > f.max) {
        const bool towards_zero = mode == RoundingMode::TowardsZero ||
                                  (mode == RoundingMode::TowardsPositive && neg) ||
                                  (mode == RoundingMode::TowardsNegative && !neg);
        r = towards_zero ? f.max : std::numeric_limits<double>::infinity();
    }
    return neg ? -r : r;
}

// A float64 that is not a NaN rounded to `f`; infinities stay.
inline double round_double(double v, Format f, RoundingMode mode) {
    if (std::isinf(v)) return v;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const bool neg = bits >> 63;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    return round_exact(neg, m, e, f, mode);
}

inline constexpr RoundingMode kAllModes[] = {
    RoundingMode::NearestEven, RoundingMode::TowardsZero, RoundingMode::TowardsPositive,
    RoundingMode::TowardsNegative, RoundingMode::NearestAway,
};

// The encoding of a float value.
template <tavrin_core::FloatElement F>
auto bits_of(F v) {
    if constexpr (sizeof(F) == 2) return std::bit_cast<std::uint16_t>(v);
    else if constexpr (sizeof(F) == 4) return std::bit_cast<std::uint32_t>(v);
    else return std::bit_cast<std::uint64_t>(v);
}

template <tavrin_core::FloatElement T>
Format format_of() {
    return std::is_same_v<T, tavrin_core::f16> ? kHalf : kSingle;
}

}  // namespace tavrin_test
