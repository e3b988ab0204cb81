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

// With `nan_as`, NaNs are converted as *nan_as (not a NaN) instead of failing.
template <class L, RoundingMode M, class S, class T>
inline CastResult clamp_chunks(std::span<const S> src, std::span<T> dst, const S* nan_as) {
    using V = typename L::template Vec<S>;
    constexpr std::size_t W = L::template lanes<S>;
    const V lo = L::splat(static_cast<S>(std::numeric_limits<T>::min()));
    const V hi = L::splat(static_cast<S>(std::numeric_limits<T>::max()));
    // Rounded by M and clamped to T's range.
    const auto fit = [&](V x) { return L::min(L::max(L::template round<M>(x), lo), hi); };
    const S* s = src.data();
    const std::size_t n = src.size();
    T* d = dst.data();
    const std::size_t dn = dst.size();

    std::size_t c = 0;
    if constexpr (std::is_same_v<L, V3Level> && M != RoundingMode::NearestAway) {
        // Four chunks a step while no NaN is among them; the step holding one
        // is left to the chunk loop below, which stops at it. With `nan_as`
        // every step is taken, its NaNs replaced.
        if (n <= dn && nan_as != nullptr) {
            const V put = L::splat(*nan_as);
            for (; c + 4 * W <= n; c += 4 * W) {
                const V x0 = L::nan_to(L::load(s + c, W), put), x1 = L::nan_to(L::load(s + c + W, W), put);
                const V x2 = L::nan_to(L::load(s + c + 2 * W, W), put);
                const V x3 = L::nan_to(L::load(s + c + 3 * W, W), put);
                L::store4(d + c, fit(x0), fit(x1), fit(x2), fit(x3));
            }
        } else if (n <= dn) {
            for (; c + 4 * W <= n; c += 4 * W) {
                const V x0 = L::load(s + c, W), x1 = L::load(s + c + W, W);
                const V x2 = L::load(s + c + 2 * W, W), x3 = L::load(s + c + 3 * W, W);
                if (!L::no_nan4(x0, x1, x2, x3)) break;
                L::store4(d + c, fit(x0), fit(x1), fit(x2), fit(x3));
            }
        }
    }
    for (; c < n; c += W) {
        const std::size_t k = n - c < W ? n - c : W;
        V x = L::load(s + c, k);
        if (!L::no_nan(x)) {
            if (nan_as == nullptr) return first_nan(s + c, k);
            x = L::nan_to(x, L::splat(*nan_as));
        }
        if constexpr (M == RoundingMode::NearestAway) {
            throw std::logic_error("clamping kernel called with nearest-away rounding");
        } else {
            const V y = fit(x);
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
inline CastResult clamp_body(std::span<const S> src, std::span<T> dst, RoundingMode rounding, const S* nan_as) {
    switch (rounding) {
        case RoundingMode::NearestEven:
            return clamp_chunks<L, RoundingMode::NearestEven>(src, dst, nan_as);
        case RoundingMode::TowardsZero:
            return clamp_chunks<L, RoundingMode::TowardsZero>(src, dst, nan_as);
        case RoundingMode::TowardsPositive:
            return clamp_chunks<L, RoundingMode::TowardsPositive>(src, dst, nan_as);
        case RoundingMode::TowardsNegative:
            return clamp_chunks<L, RoundingMode::TowardsNegative>(src, dst, nan_as);
        case RoundingMode::NearestAway:
            break;
    }
    return clamp_chunks<L, RoundingMode::NearestAway>(src, dst, nan_as);
}

template <class S, class T>
CastResult clamp_baseline(std::span<const S> src, std::span<T> dst, RoundingMode rounding, const S* nan_as) {
    return clamp_body<ScalarLevel>(src, dst, rounding, nan_as);
}

template <class S, class T>
TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult clamp_v3(std::span<const S> src, std::span<T> dst,
                                                               RoundingMode rounding, const S* nan_as) {
    return clamp_body<V3Level>(src, dst, rounding, nan_as);
}

template <class S, class T>
using ClampFn = CastResult (*)(std::span<const S>, std::span<T>, RoundingMode, const S*);

template <class S, class T>
constexpr dispatch::Variants<ClampFn<S, T>> clamp_variants{&clamp_baseline<S, T>, nullptr, nullptr,
                                                           &clamp_v3<S, T>};

}  // namespace

#define TAVRIN_CLAMP_ENTRIES_(name, S, T)                                                        \
    CastResult name(std::span<const S> src, std::span<T> dst, RoundingMode rounding) {           \
        return clamp_variants<S, T>.get()(src, dst, rounding, nullptr);                          \
    }                                                                                            \
    CastResult name(std::span<const S> src, std::span<T> dst, RoundingMode rounding, S nan_as) { \
        return clamp_variants<S, T>.get()(src, dst, rounding, &nan_as);                          \
    }
TAVRIN_CLAMP_ENTRIES_(try_f32_to_u8_clamp, float, std::uint8_t)
TAVRIN_CLAMP_ENTRIES_(try_f64_to_u8_clamp, double, std::uint8_t)
TAVRIN_CLAMP_ENTRIES_(try_f64_to_i32_clamp, double, std::int32_t)
#undef TAVRIN_CLAMP_ENTRIES_

}  // namespace tavrin_core::simd
