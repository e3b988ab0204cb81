// Float operations of the float-to-integer conversions: rounding by mode,
// NaN and infinity tests, widening to float64 and the integer limits held
// exactly in the float type.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core {

// float32 and float64, computed natively. `Work` is the type the converters
// compute in (float16 computes in float32, see below).
template <class F>
struct BinaryCastFloat {
    using Work = F;

    // An integral value (x itself for an infinity or a NaN). NearestAway is
    // exact rounding half away from zero.
    template <RoundingMode M>
    static F round_with_mode(F x) noexcept {
        if constexpr (M == RoundingMode::NearestEven) return std::rint(x);
        else if constexpr (M == RoundingMode::TowardsZero) return std::trunc(x);
        else if constexpr (M == RoundingMode::TowardsPositive) return std::ceil(x);
        else if constexpr (M == RoundingMode::TowardsNegative) return std::floor(x);
        else return std::round(x);
    }

    static constexpr bool is_nan(F x) noexcept { return tavrin_core::is_nan(x); }
    static constexpr bool is_infinite(F x) noexcept { return tavrin_core::is_infinite(x); }
    static constexpr double to_f64(F x) noexcept { return static_cast<double>(x); }

    // T's least value, exact in F (zero or a power of two).
    template <IntElement T>
    static constexpr F int_min = static_cast<F>(std::numeric_limits<T>::min());

    // T's greatest value plus one, a power of two and exact in F: an
    // integral r is at most T's greatest value exactly when r < int_max_plus_one.
    template <IntElement T>
    static constexpr F int_max_plus_one = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F(2);

    // Integral r lies in T's range, compared exactly; infinities never do.
    template <IntElement T>
    static constexpr bool in_range(F r) noexcept {
        return r >= int_min<T> && r < int_max_plus_one<T>;
    }
};

template <FloatElement F>
struct CastFloat;

template <>
struct CastFloat<float> : BinaryCastFloat<float> {};

template <>
struct CastFloat<double> : BinaryCastFloat<double> {};

// float16 has no arithmetic of its own here: a value is widened to float32
// (exact) and handled there. Rounding a widened float16 gives an integral
// float32 that is itself a float16 value, so the float32 result is the exact
// float16 result and nothing needs narrowing back.
template <>
struct CastFloat<f16> : BinaryCastFloat<float> {
    static void widen_block(const f16* src, float* dst, std::size_t n) noexcept { widen_from_f16(src, dst, n); }
};

}  // namespace tavrin_core
