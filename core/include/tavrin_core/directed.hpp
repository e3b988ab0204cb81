// Directed rounding of float results: nextUp/nextDown on the encodings, and
// the one-step correction that turns a round-to-nearest-even result into the
// result of any other rounding mode.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core {

// The unsigned integer that holds a float type's encoding.
template <FloatElement F>
using float_bits_t = std::conditional_t<
    sizeof(F) == 2, std::uint16_t, std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>;

template <FloatElement F>
inline constexpr float_bits_t<F> float_sign_bit = float_bits_t<F>(float_bits_t<F>(1) << (sizeof(F) * 8 - 1));

// The smallest value above v. Never called on +inf or a NaN.
template <FloatElement F>
constexpr F next_up(F v) noexcept {
    using B = float_bits_t<F>;
    const B b = std::bit_cast<B>(v);
    if ((b & B(~float_sign_bit<F>)) == 0) return std::bit_cast<F>(B(1));
    return std::bit_cast<F>(B((b & float_sign_bit<F>) ? b - 1 : b + 1));
}

// The largest value below v. Never called on -inf or a NaN.
template <FloatElement F>
constexpr F next_down(F v) noexcept {
    using B = float_bits_t<F>;
    const B b = std::bit_cast<B>(v);
    if ((b & B(~float_sign_bit<F>)) == 0) return std::bit_cast<F>(B(float_sign_bit<F> | 1));
    return std::bit_cast<F>(B((b & float_sign_bit<F>) ? b + 1 : b - 1));
}

// Moves n, the nearest-even result for x, to the result of `mode`: at most one
// step toward x. x is the source as a float64 (exact for float sources and
// integers of up to 53 bits; for wider integers their nearest float64 value,
// by which they are judged).
template <FloatElement T>
inline T directed_correct(double x, T n, RoundingMode mode) noexcept {
    const double w = static_cast<double>(n);
    if (x == w) return n;
    switch (mode) {
        case RoundingMode::NearestEven:
            return n;
        case RoundingMode::TowardsZero:
            if (std::fabs(w) > std::fabs(x)) return x < 0 ? next_up(n) : next_down(n);
            return n;
        case RoundingMode::TowardsPositive:
            return x > w ? next_up(n) : n;
        case RoundingMode::TowardsNegative:
            return x < w ? next_down(n) : n;
        case RoundingMode::NearestAway: {
            // Only an exact tie moves the result, away from zero; the
            // midpoint is exact in float64 (infinite when n or b is).
            const T b = x > w ? next_up(n) : next_down(n);
            const double wb = static_cast<double>(b);
            const double mid = (w + wb) * 0.5;
            return (x == mid && std::fabs(wb) > std::fabs(w)) ? b : n;
        }
    }
    return n;
}

}  // namespace tavrin_core
