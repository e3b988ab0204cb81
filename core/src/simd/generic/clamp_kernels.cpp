// The clamping kernels. One body, `clamp_body`, is written over a level and
// compiled once per level variant: for ScalarLevel in a plain function, and
// for V3Level inside a function built with the AVX2 target, into which the
// whole body is inlined.
#include <cstddef>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "../../variants.hpp"
#include "../kernels.hpp"
#include "../levels.hpp"

// The body's V3 instances pass vectors between functions that lack the AVX
// target; they are all inlined into the AVX2 entries (flatten), so no such
// call survives.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core::simd {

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

    std::size_t c = 0;
    if constexpr (std::is_same_v<L, V3Level> && M != RoundingMode::NearestAway) {
        // Four chunks a step while no NaN is among them; the step holding one
        // is left to the chunk loop below, which stops at it.
        if (n <= dn) {
            for (; c + 4 * W <= n; c += 4 * W) {
                const V x0 = L::load(s + c, W), x1 = L::load(s + c + W, W);
                const V x2 = L::load(s + c + 2 * W, W), x3 = L::load(s + c + 3 * W, W);
                if (!L::no_nan4(x0, x1, x2, x3)) break;
                L::store4(d + c, L::min(L::max(L::template round<M>(x0), lo), hi),
                          L::min(L::max(L::template round<M>(x1), lo), hi),
                          L::min(L::max(L::template round<M>(x2), lo), hi),
                          L::min(L::max(L::template round<M>(x3), lo), hi));
            }
        }
    }
    for (; c < n; c += W) {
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

template <class S, class T>
CastResult clamp_baseline(std::span<const S> src, std::span<T> dst, RoundingMode rounding) {
    return clamp_body<ScalarLevel>(src, dst, rounding);
}

template <class S, class T>
TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult clamp_v3(std::span<const S> src, std::span<T> dst,
                                                               RoundingMode rounding) {
    return clamp_body<V3Level>(src, dst, rounding);
}

template <class S, class T>
using ClampFn = CastResult (*)(std::span<const S>, std::span<T>, RoundingMode);

template <class S, class T>
constexpr dispatch::Variants<ClampFn<S, T>> clamp_variants{&clamp_baseline<S, T>, nullptr, nullptr,
                                                           &clamp_v3<S, T>};

}  // namespace

CastResult try_f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding) {
    return clamp_variants<float, std::uint8_t>.get()(src, dst, rounding);
}

CastResult try_f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding) {
    return clamp_variants<double, std::uint8_t>.get()(src, dst, rounding);
}

CastResult try_f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst,
                                RoundingMode rounding) {
    return clamp_variants<double, std::int32_t>.get()(src, dst, rounding);
}

}  // namespace tavrin_core::simd
