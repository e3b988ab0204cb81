// The clamping kernels. One body, `clamp_body`, is written over a level and
// compiled twice: for ScalarLevel in plain functions, and for V3Level inside
// functions built with the AVX2 target, into which the whole body is inlined.
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "../levels.hpp"
#include "tavrin_core/simd.hpp"

// The body's V3 instances pass vectors between functions that lack the AVX
// target; they are all inlined into the AVX2 entries (flatten), so no such
// call survives.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core::simd::generic {

namespace {

// The chunk [s, s + k) holds a NaN: the error of the first one.
template <class S>
CastError first_nan(const S* s, std::size_t k) noexcept {
    std::size_t j = 0;
    while (j + 1 < k && !is_nan(s[j])) ++j;
    return CastError::non_finite(static_cast<double>(s[j]));
}

template <class L, RoundingMode M, class S, class T>
inline CastResult clamp_chunks(std::span<const S> src, std::span<T> dst) {
    using V = typename L::template Vec<S>;
    constexpr std::size_t W = L::template lanes<S>;
    const V lo = L::splat(static_cast<S>(std::numeric_limits<T>::min()));
    const V hi = L::splat(static_cast<S>(std::numeric_limits<T>::max()));
    const S* s = src.data();
    const std::size_t n = src.size();
    T* d = dst.data();
    const std::size_t dn = dst.size();

    for (std::size_t c = 0; c < n; c += W) {
        const std::size_t k = n - c < W ? n - c : W;
        const V x = L::load(s + c, k);
        if (!L::no_nan(x)) return first_nan(s + c, k);
        if constexpr (M == RoundingMode::NearestAway) {
            throw std::logic_error("clamping kernel called with nearest-away rounding");
        } else {
            const V y = L::min(L::max(L::template round<M>(x), lo), hi);
            if (c + k > dn) {
                if (dn > c) L::store(d + c, y, dn - c);
                throw std::logic_error("clamping kernel destination shorter than its source");
            }
            L::store(d + c, y, k);
        }
    }
    return std::nullopt;
}

template <class L, class S, class T>
inline CastResult clamp_body(std::span<const S> src, std::span<T> dst, RoundingMode rounding) {
    switch (rounding) {
        case RoundingMode::NearestEven:
            return clamp_chunks<L, RoundingMode::NearestEven>(src, dst);
        case RoundingMode::TowardsZero:
            return clamp_chunks<L, RoundingMode::TowardsZero>(src, dst);
        case RoundingMode::TowardsPositive:
            return clamp_chunks<L, RoundingMode::TowardsPositive>(src, dst);
        case RoundingMode::TowardsNegative:
            return clamp_chunks<L, RoundingMode::TowardsNegative>(src, dst);
        case RoundingMode::NearestAway:
            break;
    }
    return clamp_chunks<L, RoundingMode::NearestAway>(src, dst);
}

}  // namespace

CastResult F32ToU8ClampKernel::run_scalar() const { return clamp_body<ScalarLevel>(src, dst, rounding); }
CastResult F64ToU8ClampKernel::run_scalar() const { return clamp_body<ScalarLevel>(src, dst, rounding); }
CastResult F64ToI32ClampKernel::run_scalar() const { return clamp_body<ScalarLevel>(src, dst, rounding); }

TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult F32ToU8ClampKernel::run_v3() const {
    return clamp_body<V3Level>(src, dst, rounding);
}
TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult F64ToU8ClampKernel::run_v3() const {
    return clamp_body<V3Level>(src, dst, rounding);
}
TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult F64ToI32ClampKernel::run_v3() const {
    return clamp_body<V3Level>(src, dst, rounding);
}

}  // namespace tavrin_core::simd::generic
