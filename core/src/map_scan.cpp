// The block loops of the map scan, once per source type and level.
#include "map_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "variants.hpp"

// The V3 bodies pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core {

namespace {

template <class S>
using Key = typename MapKey<S>::type;

// Vector operations of the float ranges, 16 bytes (baseline) or 32 (V3).
struct SseF64 {
    using F = double;
    using V = __m128d;
    static constexpr std::size_t lanes = 2;
    static V splat(F x) noexcept { return _mm_set1_pd(x); }
    static V load(const F* p) noexcept { return _mm_loadu_pd(p); }
    static V min(V a, V b) noexcept { return _mm_min_pd(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_pd(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_pd(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_pd(a, b); }
    static bool any(V a) noexcept { return _mm_movemask_pd(a) != 0; }
    static void store(F* p, V a) noexcept { _mm_storeu_pd(p, a); }
};

struct SseF32 {
    using F = float;
    using V = __m128;
    static constexpr std::size_t lanes = 4;
    static V splat(F x) noexcept { return _mm_set1_ps(x); }
    static V load(const F* p) noexcept { return _mm_loadu_ps(p); }
    static V min(V a, V b) noexcept { return _mm_min_ps(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_ps(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_ps(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_ps(a, b); }
    static bool any(V a) noexcept { return _mm_movemask_ps(a) != 0; }
    static void store(F* p, V a) noexcept { _mm_storeu_ps(p, a); }
};

struct AvxF64 {
    using F = double;
    using V = __m256d;
    static constexpr std::size_t lanes = 4;
    TAVRIN_TARGET_V3 static V splat(F x) noexcept { return _mm256_set1_pd(x); }
    TAVRIN_TARGET_V3 static V load(const F* p) noexcept { return _mm256_loadu_pd(p); }
    TAVRIN_TARGET_V3 static V min(V a, V b) noexcept { return _mm256_min_pd(a, b); }
    TAVRIN_TARGET_V3 static V max(V a, V b) noexcept { return _mm256_max_pd(a, b); }
    TAVRIN_TARGET_V3 static V unord(V a) noexcept { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V bor(V a, V b) noexcept { return _mm256_or_pd(a, b); }
    TAVRIN_TARGET_V3 static bool any(V a) noexcept { return _mm256_movemask_pd(a) != 0; }
    TAVRIN_TARGET_V3 static void store(F* p, V a) noexcept { _mm256_storeu_pd(p, a); }
};

struct AvxF32 {
    using F = float;
    using V = __m256;
    static constexpr std::size_t lanes = 8;
    TAVRIN_TARGET_V3 static V splat(F x) noexcept { return _mm256_set1_ps(x); }
    TAVRIN_TARGET_V3 static V load(const F* p) noexcept { return _mm256_loadu_ps(p); }
    TAVRIN_TARGET_V3 static V min(V a, V b) noexcept { return _mm256_min_ps(a, b); }
    TAVRIN_TARGET_V3 static V max(V a, V b) noexcept { return _mm256_max_ps(a, b); }
    TAVRIN_TARGET_V3 static V unord(V a) noexcept { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V bor(V a, V b) noexcept { return _mm256_or_ps(a, b); }
    TAVRIN_TARGET_V3 static bool any(V a) noexcept { return _mm256_movemask_ps(a) != 0; }
    TAVRIN_TARGET_V3 static void store(F* p, V a) noexcept { _mm256_storeu_ps(p, a); }
};

// The range of a float block. minp/maxp return their second operand when
// either is a NaN, so a NaN leaves the running values as they were; NaNs are
// looked for only when the map has a NaN source.
template <class P>
[[gnu::always_inline]] inline BlockRange<typename P::F> float_range(const typename P::F* s, std::size_t m,
                                                                    bool want_nan) noexcept {
    using F = typename P::F;
    using V = typename P::V;
    constexpr F inf = std::numeric_limits<F>::infinity();
    // Four running values each: minp/maxp take several cycles, and one chain
    // would leave the loop waiting on them.
    V lo[4], hi[4], nan[4];
    for (int k = 0; k < 4; ++k) lo[k] = P::splat(inf), hi[k] = P::splat(-inf), nan[k] = P::splat(F(0));
    constexpr std::size_t step = 4 * P::lanes;
    std::size_t j = 0;
    if (want_nan) {
        for (; j + step <= m; j += step) {
            for (int k = 0; k < 4; ++k) {
                const V x = P::load(s + j + k * P::lanes);
                lo[k] = P::min(x, lo[k]);
                hi[k] = P::max(x, hi[k]);
                nan[k] = P::bor(nan[k], P::unord(x));
            }
        }
    } else {
        for (; j + step <= m; j += step) {
            for (int k = 0; k < 4; ++k) {
                const V x = P::load(s + j + k * P::lanes);
                lo[k] = P::min(x, lo[k]);
                hi[k] = P::max(x, hi[k]);
            }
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

// Integer and float16 keys: plain loops the compiler vectorises.
template <class S>
[[gnu::always_inline]] inline BlockRange<S> int_range(const S* __restrict s, std::size_t m) noexcept {
    using K = Key<S>;
    K lo = std::numeric_limits<K>::max();
    K hi = std::numeric_limits<K>::min();
    for (std::size_t j = 0; j < m; ++j) {
        const K k = MapKey<S>::of(s + j);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    return {lo, hi, std::is_same_v<S, f16>};
}

// Elements counted per pass before a mark-wide count could wrap.
template <class M>
inline constexpr std::size_t kCountSpan = sizeof(M) == 1 ? 255 : 65535;

template <class S>
[[gnu::always_inline]] inline std::size_t mark_body(const S* __restrict s, std::size_t m, const Key<S>* keys,
                                                    std::size_t k, bool nan, HitMark<S>* __restrict marks,
                                                    S* __restrict sub) noexcept {
    using M = HitMark<S>;
    using AliasingM [[gnu::may_alias]] = M;
    if constexpr (FloatElement<S> && !std::is_same_v<S, f16>) {
        if (nan) {
            for (std::size_t j = 0; j < m; ++j) marks[j] = s[j] != s[j] ? M(~M(0)) : M(0);
        } else {
            for (std::size_t j = 0; j < m; ++j) marks[j] = 0;
        }
    } else if constexpr (std::is_same_v<S, f16>) {
        if (nan) {
            const auto* b = reinterpret_cast<const AliasingM*>(s);
            for (std::size_t j = 0; j < m; ++j) marks[j] = (b[j] & 0x7FFFu) > 0x7C00u ? M(~M(0)) : M(0);
        } else {
            for (std::size_t j = 0; j < m; ++j) marks[j] = 0;
        }
    } else {
        for (std::size_t j = 0; j < m; ++j) marks[j] = 0;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const Key<S> want = keys[i];
        for (std::size_t j = 0; j < m; ++j) marks[j] |= MapKey<S>::of(s + j) == want ? M(~M(0)) : M(0);
    }
    // The marked elements become all-zero encodings: zero in every type.
    const auto* in = reinterpret_cast<const AliasingM*>(s);
    auto* out = reinterpret_cast<AliasingM*>(sub);
    M count = 0;  // of the marks' width, so the loop keeps one lane width
    std::size_t total = 0;
    for (std::size_t base = 0; base < m; base += kCountSpan<M>) {
        const std::size_t end = std::min(m, base + kCountSpan<M>);
        count = 0;
        for (std::size_t j = base; j < end; ++j) {
            out[j] = in[j] & M(~marks[j]);
            count += marks[j] & 1u;
        }
        total += count;
    }
    return total;
}

template <class S>
BlockRange<S> range_baseline(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_range<SseF32>(s, m, want_nan);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_range<SseF64>(s, m, want_nan);
    } else {
        return int_range<S>(s, m);
    }
}

template <class S>
TAVRIN_TARGET_V3 BlockRange<S> range_v3(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_range<AvxF32>(s, m, want_nan);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_range<AvxF64>(s, m, want_nan);
    } else {
        return int_range<S>(s, m);
    }
}

template <class S>
std::size_t mark_baseline(const S* s, std::size_t m, const Key<S>* keys, std::size_t k, bool nan,
                          HitMark<S>* marks, S* sub) noexcept {
    return mark_body<S>(s, m, keys, k, nan, marks, sub);
}

template <class S>
TAVRIN_TARGET_V3 std::size_t mark_v3(const S* s, std::size_t m, const Key<S>* keys, std::size_t k, bool nan,
                                     HitMark<S>* marks, S* sub) noexcept {
    return mark_body<S>(s, m, keys, k, nan, marks, sub);
}

template <class S>
using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;
template <class S>
using MarkFn = std::size_t (*)(const S*, std::size_t, const Key<S>*, std::size_t, bool, HitMark<S>*, S*) noexcept;

template <class S>
constexpr dispatch::Variants<RangeFn<S>> range_variants{&range_baseline<S>, nullptr, nullptr, &range_v3<S>};
template <class S>
constexpr dispatch::Variants<MarkFn<S>> mark_variants{&mark_baseline<S>, nullptr, nullptr, &mark_v3<S>};

}  // namespace

template <class S>
BlockRange<S> MapScanLoops<S>::range(const S* s, std::size_t m, bool want_nan) noexcept {
    return range_variants<S>.get()(s, m, want_nan);
}

template <class S>
std::size_t MapScanLoops<S>::mark(const S* s, std::size_t m, const K* keys, std::size_t k, bool nan,
                                  HitMark<S>* marks, S* sub) noexcept {
    return mark_variants<S>.get()(s, m, keys, k, nan, marks, sub);
}

#define TAVRIN_ROW_(T, ...) template struct MapScanLoops<T>;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core
