// A block's least and greatest order key, baseline and AVX2.
#include <limits>
#include <tuple>
#include <utility>

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "kernels.hpp"

// The V3 helpers pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core::map {

namespace {

// minp/maxp return their second operand on a NaN: it leaves them as they were.
template <class P>
[[gnu::always_inline]] inline BlockRange<typename P::F> float_range(const typename P::F* s, std::size_t m,
                                                                    bool want_nan) noexcept {
    using F = typename P::F;
    using W = typename P::V;
    constexpr F inf = std::numeric_limits<F>::infinity();
    // Four running values: one chain would wait on itself.
    W lo[4], hi[4], nan[4];
    for (int k = 0; k < 4; ++k) lo[k] = P::splat(inf), hi[k] = P::splat(-inf), nan[k] = P::zero();
    constexpr std::size_t step = 4 * P::lanes;
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (int k = 0; k < 4; ++k) {
            const W x = P::load(s + j + k * P::lanes);
            lo[k] = P::min(x, lo[k]);
            hi[k] = P::max(x, hi[k]);
            if (want_nan) nan[k] = P::bor(nan[k], P::unord(x));
        }
    }
    for (int k = 1; k < 4; ++k) {
        lo[0] = P::min(lo[k], lo[0]);
        hi[0] = P::max(hi[k], hi[0]);
        nan[0] = P::bor(nan[k], nan[0]);
    }
    F l[P::lanes], h[P::lanes];
    P::store(l, lo[0]);
    P::store(h, hi[0]);
    BlockRange<F> r{inf, -inf, P::any(nan[0])};
    for (std::size_t k = 0; k < P::lanes; ++k) {
        r.lo = l[k] < r.lo ? l[k] : r.lo;
        r.hi = h[k] > r.hi ? h[k] : r.hi;
    }
    for (; j < m; ++j) {
        const F x = s[j];
        r.nan |= x != x;
        r.lo = x < r.lo ? x : r.lo;
        r.hi = x > r.hi ? x : r.hi;
    }
    return r;
}

// In plain loops the compiler vectorises: 128 bytes a step, as many chains.
template <class K, bool kChains, class S, class Key>
[[gnu::always_inline]] inline std::pair<K, K> min_max(const S* __restrict s, std::size_t m, Key key) noexcept {
    constexpr std::size_t step = !kChains || sizeof(K) == 8 ? 1 : 128 / sizeof(K);
    K los[step], his[step];
    for (std::size_t i = 0; i < step; ++i) los[i] = std::numeric_limits<K>::max(), his[i] = std::numeric_limits<K>::min();
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (std::size_t i = 0; i < step; ++i) {
            const K k = key(s + j + i);
            los[i] = k < los[i] ? k : los[i];
            his[i] = k > his[i] ? k : his[i];
        }
    }
    K lo = std::numeric_limits<K>::max(), hi = std::numeric_limits<K>::min();
    for (std::size_t i = 0; i < step; ++i) {
        lo = los[i] < lo ? los[i] : lo;
        hi = his[i] > hi ? his[i] : hi;
    }
    for (; j < m; ++j) {
        const K k = key(s + j);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    return {lo, hi};
}

template <class S, bool kChains>
[[gnu::always_inline]] inline BlockRange<S> int_range(const S* __restrict s, std::size_t m) noexcept {
    using K = Order<S>;
    if constexpr (std::is_same_v<S, f16>) {
        // Blocks without a negative sign ranged on their encodings (their
        // images there), the others on the images.
        using Bits = std::int16_t;
        using AliasingBits [[gnu::may_alias]] = Bits;
        auto [lo, hi] = min_max<K, kChains>(reinterpret_cast<const AliasingBits*>(s), m,
                                            [](const AliasingBits* p) { return *p; });
        if (lo < 0) std::tie(lo, hi) = min_max<K, kChains>(s, m, [](const S* p) { return OrderKey<S>::of(p); });
        // NaN images lie beyond the infinities'.
        return {lo, hi, lo < OrderKey<f16>::image(0xFC00u) || hi > OrderKey<f16>::image(0x7C00u)};
    } else {
        const auto [lo, hi] = min_max<K, kChains>(s, m, [](const S* p) { return *p; });
        return {lo, hi, false};
    }
}

template <class S>
BlockRange<S> range_baseline(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::Sse<S>>(s, m, want_nan);
    } else {
        return int_range<S, false>(s, m);
    }
}

template <class S>
TAVRIN_TARGET_V3 BlockRange<S> range_v3(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::Avx<S>>(s, m, want_nan);
    } else {
        return int_range<S, true>(s, m);
    }
}

}  // namespace

template <class S>
BlockRange<S> block_range(const S* s, std::size_t m, bool want_nan) noexcept {
    using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;
    static constexpr dispatch::Variants<RangeFn> variants{&range_baseline<S>, nullptr, nullptr, &range_v3<S>};
    return variants.get()(s, m, want_nan);
}

#define TAVRIN_ROW_(T, ...) template BlockRange<T> block_range<T>(const T*, std::size_t, bool) noexcept;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core::map
