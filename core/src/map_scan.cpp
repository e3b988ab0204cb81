// The block loops of the map scan, once per source type and level.
#include "map_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "variants.hpp"

// The V3 bodies pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core {

namespace {

// A map key's place on one unsigned scale that orders like the key (both
// zeros on +0's place).
template <class K>
constexpr std::uint64_t key_order(K k) noexcept {
    if constexpr (std::is_floating_point_v<K>) {
        using U = std::conditional_t<sizeof(K) == 4, std::uint32_t, std::uint64_t>;
        constexpr U sign = U(1) << (8 * sizeof(K) - 1);
        const U b = std::bit_cast<U>(k == K(0) ? K(0) : k);
        return (b & sign) ? U(~b) : U(b | sign);
    } else if constexpr (std::is_signed_v<K>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) ^ (std::uint64_t(1) << 63);
    } else {
        return k;
    }
}

// The value range of a block of output elements as key orders, and whether
// it may hold a NaN.
struct OutputRange {
    std::uint64_t lo, hi;
    bool nan;
};
using OutputRangeFn = OutputRange (*)(const void*, std::size_t, bool) noexcept;

// Maps of more sources are converted in one call, and one at a time only if
// that fails and they are at most kKeysAtMost; larger maps whose sources do
// not all convert are not tested by the outputs.
constexpr std::size_t kKeysOneByOne = 64;
constexpr std::size_t kKeysAtMost = 4096;

// Whether a block of output elements of some width holds an encoding.
using AnyEqualFn = bool (*)(const void*, std::size_t, std::uint64_t) noexcept;

// Whether a block of output elements holds one at or below an element
// (`bound`), or at or above it; NaNs count as neither.
using AnyBeyondFn = bool (*)(const void*, std::size_t, const void*) noexcept;

// The map sources by the key order of their map-less conversions, for the
// test of a converted block: (order, key slot) sorted. Sources whose
// conversion fails are left out (an element equal to one fails the block);
// `nan` when the NaN source's elements convert to NaNs.
struct OutputKeys {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    bool nan = false;
    bool usable = true;
    // Set when every source converts to one encoding, the only one that a
    // block's output must hold to have hits.
    bool single = false;
    std::uint64_t single_bits = 0;
    AnyEqualFn any_equal = nullptr;
    // The least and greatest converted sources (as output elements), for
    // blocks expected to lie wholly above or below them.
    alignas(8) unsigned char least[8] = {};
    alignas(8) unsigned char greatest[8] = {};
    AnyBeyondFn any_below = nullptr;
    AnyBeyondFn any_above = nullptr;
    OutputRangeFn range = nullptr;
    unsigned char* out = nullptr;  // the destination
    std::size_t size = 0;          // of one destination element
};

// Per key slot (the NaN source's last), a float source value whose map-less
// conversion gives exactly the slot's target, where one was found (`ok`): a
// block's hits can then be replaced by these in the copy that is converted,
// with nothing to write afterwards.
template <class S>
struct StandIns {
    std::vector<S> value;
    std::vector<unsigned char> ok;
};

// The distinct non-NaN map sources of one source type in ascending order,
// each with the position of its first entry, and the first NaN source's
// position.
template <class S>
struct MapIndex {
    using K = typename MapKey<S>::type;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::vector<K> keys;
    std::vector<std::size_t> first;
    std::size_t first_nan = npos;

    // n sources, the i-th at sources + i * stride (bytes).
    MapIndex(const void* sources, std::size_t stride, std::size_t n);
};


template <class S>
using Key = typename MapKey<S>::type;

// One mark per element, as wide as the element: all ones for a hit.
template <class S>
using HitMark = std::conditional_t<sizeof(S) == 1, std::uint8_t,
                                   std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                                      std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;

// The least and greatest key of a block (NaNs left out; a float16 NaN only
// widens the range), and whether it holds a NaN (always true for float16).
template <class S>
struct BlockRange {
    typename MapKey<S>::type lo, hi;
    bool nan;
};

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
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_pd(a)); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_pd(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_pd(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_pd(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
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
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_ps(a)); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_ps(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_ps(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_ps(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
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
    TAVRIN_TARGET_V3 static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_pd(a)); }
    TAVRIN_TARGET_V3 static V eq(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    TAVRIN_TARGET_V3 static V andnot(V a, V b) noexcept { return _mm256_andnot_pd(a, b); }
    TAVRIN_TARGET_V3 static V band(V a, V b) noexcept { return _mm256_and_pd(a, b); }
    TAVRIN_TARGET_V3 static V select(V m, V a, V b) noexcept { return _mm256_blendv_pd(b, a, m); }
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
    TAVRIN_TARGET_V3 static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_ps(a)); }
    TAVRIN_TARGET_V3 static V eq(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    TAVRIN_TARGET_V3 static V andnot(V a, V b) noexcept { return _mm256_andnot_ps(a, b); }
    TAVRIN_TARGET_V3 static V band(V a, V b) noexcept { return _mm256_and_ps(a, b); }
    TAVRIN_TARGET_V3 static V select(V m, V a, V b) noexcept { return _mm256_blendv_ps(b, a, m); }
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

// At most this many keys inside a block's range are tested a key at a time;
// beyond that each element is looked up.
constexpr std::size_t kKeyTests = 16;

// The hits of a float block (NaNs when `nan`, and elements equal to one of
// the k keys) found, and the block copied into sub with each hit replaced:
// by its stand-in where `standins` (k keys', then the NaN's) is not null,
// by +0 otherwise. Without stand-ins the hits are marked as bits, 64
// elements a word, and their number is returned; with them, whether there
// is one. The next block is fetched meanwhile into the second-level cache.
template <class P, bool kNanOnly, bool kStandIns>
[[gnu::always_inline]] inline std::size_t float_mark_loop(const typename P::F* s, std::size_t m,
                                                          const typename P::F* keys, std::size_t k, bool nan,
                                                          const typename P::F* standins, std::uint64_t* bits,
                                                          typename P::F* sub) noexcept {
    using F = typename P::F;
    using V = typename P::V;
    constexpr std::size_t line = 64 / sizeof(F);
    V want[kKeyTests], put[kKeyTests];
    for (std::size_t i = 0; i < k; ++i) want[i] = P::splat(keys[i]);
    if constexpr (kStandIns) {
        for (std::size_t i = 0; i < k; ++i) put[i] = P::splat(standins[i]);
    }
    const F nan_standin = kStandIns && nan ? standins[k] : F(0);
    const V nan_put = P::splat(nan_standin);
    const V nan_mask = P::unord(P::splat(nan ? std::numeric_limits<F>::quiet_NaN() : F(0)));
    std::size_t total = 0;
    V seen = P::splat(F(0));
    std::size_t j = 0;
    if constexpr (kNanOnly) {
        static_assert(kStandIns);
        for (; j + 64 <= m; j += 64) {
#pragma GCC unroll 16
            for (std::size_t v = 0; v < 64; v += P::lanes) {
                if (v % line == 0) _mm_prefetch(reinterpret_cast<const char*>(s + j + v + m), _MM_HINT_T1);
                const V x = P::load(s + j + v);
                const V hit = P::unord(x);
                P::store(sub + j + v, P::select(hit, nan_put, x));
                seen = P::bor(seen, hit);
            }
        }
    } else {
        for (; j + 64 <= m; j += 64) {
            std::uint64_t word = 0;
            for (std::size_t v = 0; v < 64; v += P::lanes) {
                if (v % line == 0) _mm_prefetch(reinterpret_cast<const char*>(s + j + v + m), _MM_HINT_T1);
                const V x = P::load(s + j + v);
                V hit = P::band(P::unord(x), nan_mask);
                V y = kStandIns ? P::select(hit, nan_put, x) : x;
                for (std::size_t i = 0; i < k; ++i) {
                    const V e = P::eq(x, want[i]);
                    hit = P::bor(hit, e);
                    if constexpr (kStandIns) y = P::select(e, put[i], y);
                }
                if constexpr (!kStandIns) y = P::andnot(hit, x);
                P::store(sub + j + v, y);
                if constexpr (kStandIns) {
                    seen = P::bor(seen, hit);
                } else {
                    word |= static_cast<std::uint64_t>(P::mask(hit)) << v;
                }
            }
            if constexpr (!kStandIns) {
                bits[j / 64] = word;
                total += static_cast<std::size_t>(std::popcount(word));
            }
        }
    }
    if constexpr (kStandIns) total = P::any(seen) ? 1 : 0;
    if (j < m) {
        std::uint64_t word = 0;
        for (std::size_t v = 0; j + v < m; ++v) {
            const F x = s[j + v];
            bool hit = nan && x != x;
            F y = hit ? nan_standin : x;
            for (std::size_t i = 0; i < k; ++i) {
                if (x == keys[i]) {
                    if (!hit) y = kStandIns ? standins[i] : F(0);
                    hit = true;
                }
            }
            sub[j + v] = kStandIns ? y : hit ? F(0) : x;
            word |= static_cast<std::uint64_t>(hit) << v;
        }
        if constexpr (!kStandIns) bits[j / 64] = word;
        total += static_cast<std::size_t>(std::popcount(word));
    }
    return total;
}

template <class P>
[[gnu::always_inline]] inline std::size_t float_mark(const typename P::F* s, std::size_t m,
                                                     const typename P::F* keys, std::size_t k, bool nan,
                                                     const typename P::F* standins, std::uint64_t* bits,
                                                     typename P::F* sub) noexcept {
    if (standins) {
        if (k == 0 && nan) return float_mark_loop<P, true, true>(s, m, keys, k, nan, standins, bits, sub);
        return float_mark_loop<P, false, true>(s, m, keys, k, nan, standins, bits, sub);
    }
    return float_mark_loop<P, false, false>(s, m, keys, k, nan, standins, bits, sub);
}

// The least and greatest of key(s + j) over a block.
template <class K, bool kChains, class S, class Key>
[[gnu::always_inline]] inline std::pair<K, K> min_max(const S* __restrict s, std::size_t m, Key key) noexcept {
    // 128 bytes a step, in as many running values: one chain of min/max
    // would leave the loop waiting on it.
    // (At the baseline level, and for 64-bit keys, min/max are emulated.)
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
    K lo = std::numeric_limits<K>::max();
    K hi = std::numeric_limits<K>::min();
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

// Integer and float16 keys: plain loops the compiler vectorises.
template <class S, bool kChains>
[[gnu::always_inline]] inline BlockRange<S> int_range(const S* __restrict s, std::size_t m) noexcept {
    using K = Key<S>;
    if constexpr (std::is_same_v<S, f16>) {
        // Blocks without a negative sign bit (the usual ones) are ranged on
        // their encodings, which are their images there; the others on the
        // images.
        using Bits [[gnu::may_alias]] = std::int16_t;
        auto [lo, hi] = min_max<K, kChains>(reinterpret_cast<const Bits*>(s), m, [](const Bits* p) { return *p; });
        if (lo < 0) {
            std::tie(lo, hi) = min_max<K, kChains>(s, m, [](const S* p) { return MapKey<S>::of(p); });
        }
        // NaN images lie beyond the infinities'.
        return {lo, hi, lo < MapKey<f16>::image(0xFC00u) || hi > MapKey<f16>::image(0x7C00u)};
    } else {
        const auto [lo, hi] = min_max<K, kChains>(s, m, [](const S* p) { return MapKey<S>::of(p); });
        return {lo, hi, false};
    }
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
[[gnu::noinline]] BlockRange<S> range_baseline(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_range<SseF32>(s, m, want_nan);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_range<SseF64>(s, m, want_nan);
    } else {
        return int_range<S, false>(s, m);
    }
}

template <class S>
[[gnu::noinline]] TAVRIN_TARGET_V3 BlockRange<S> range_v3(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_range<AvxF32>(s, m, want_nan);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_range<AvxF64>(s, m, want_nan);
    } else {
        return int_range<S, true>(s, m);
    }
}

// Float32 and float64 blocks mark their hits as bits (`bits`), the others
// one mark per element (`marks`).
template <class S>
inline constexpr bool kMarksBits = std::is_same_v<S, float> || std::is_same_v<S, double>;

template <class S>
std::size_t mark_baseline(const S* s, std::size_t m, const Key<S>* keys, std::size_t k, bool nan,
                          HitMark<S>* marks, std::uint64_t* bits, const S* standins, S* sub) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_mark<SseF32>(s, m, keys, k, nan, standins, bits, sub);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_mark<SseF64>(s, m, keys, k, nan, standins, bits, sub);
    } else {
        return mark_body<S>(s, m, keys, k, nan, marks, sub);
    }
}

template <class S>
TAVRIN_TARGET_V3 std::size_t mark_v3(const S* s, std::size_t m, const Key<S>* keys, std::size_t k, bool nan,
                                     HitMark<S>* marks, std::uint64_t* bits, const S* standins,
                                     S* sub) noexcept {
    if constexpr (std::is_same_v<S, float>) {
        return float_mark<AvxF32>(s, m, keys, k, nan, standins, bits, sub);
    } else if constexpr (std::is_same_v<S, double>) {
        return float_mark<AvxF64>(s, m, keys, k, nan, standins, bits, sub);
    } else {
        return mark_body<S>(s, m, keys, k, nan, marks, sub);
    }
}

template <class T>
OutputRange output_range_baseline(const void* p, std::size_t m, bool want_nan) noexcept {
    const BlockRange<T> r = range_baseline<T>(static_cast<const T*>(p), m, want_nan);
    return {key_order(r.lo), key_order(r.hi), r.nan};
}

template <class T>
TAVRIN_TARGET_V3 OutputRange output_range_v3(const void* p, std::size_t m, bool want_nan) noexcept {
    const BlockRange<T> r = range_v3<T>(static_cast<const T*>(p), m, want_nan);
    return {key_order(r.lo), key_order(r.hi), r.nan};
}

// Unsigned elements of `Bytes` bytes.
template <std::size_t Bytes>
using Unsigned = std::conditional_t<Bytes == 1, std::uint8_t,
                                    std::conditional_t<Bytes == 2, std::uint16_t,
                                                       std::conditional_t<Bytes == 4, std::uint32_t, std::uint64_t>>>;

template <std::size_t Bytes>
[[gnu::always_inline]] inline bool any_equal_body(const void* p, std::size_t m, std::uint64_t bits) noexcept {
    using U = Unsigned<Bytes>;
    using AliasingU [[gnu::may_alias]] = U;
    const auto* u = static_cast<const AliasingU*>(p);
    const U want = static_cast<U>(bits);
    // 128 bytes a step, in as many running values (see int_range).
    constexpr std::size_t step = 128 / sizeof(U);
    U anys[step] = {};
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (std::size_t i = 0; i < step; ++i) anys[i] |= u[j + i] == want ? U(~U(0)) : U(0);
    }
    U any = 0;
    for (std::size_t i = 0; i < step; ++i) any |= anys[i];
    for (; j < m; ++j) any |= u[j] == want ? U(1) : U(0);
    return any != 0;
}

template <std::size_t Bytes>
bool any_equal_baseline(const void* p, std::size_t m, std::uint64_t bits) noexcept {
    return any_equal_body<Bytes>(p, m, bits);
}

template <std::size_t Bytes>
TAVRIN_TARGET_V3 bool any_equal_v3(const void* p, std::size_t m, std::uint64_t bits) noexcept {
    return any_equal_body<Bytes>(p, m, bits);
}

template <std::size_t Bytes>
constexpr dispatch::Variants<AnyEqualFn> any_equal_variants{&any_equal_baseline<Bytes>, nullptr, nullptr,
                                                            &any_equal_v3<Bytes>};

template <class T, bool kBelow, bool kChains>
[[gnu::always_inline]] inline bool any_beyond_body(const void* p, std::size_t m, const void* bound) noexcept {
    using K = Key<T>;
    using U = Unsigned<sizeof(K)>;
    const T* s = static_cast<const T*>(p);
    const K b = MapKey<T>::of(static_cast<const T*>(bound));
    constexpr std::size_t step = !kChains || sizeof(K) == 8 ? 1 : 128 / sizeof(K);  // see min_max
    U anys[step] = {};
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (std::size_t i = 0; i < step; ++i) {
            const K k = MapKey<T>::of(s + j + i);
            anys[i] |= (kBelow ? k <= b : k >= b) ? U(~U(0)) : U(0);
        }
    }
    U any = 0;
    for (std::size_t i = 0; i < step; ++i) any |= anys[i];
    for (; j < m; ++j) {
        const K k = MapKey<T>::of(s + j);
        any |= (kBelow ? k <= b : k >= b) ? U(1) : U(0);
    }
    return any != 0;
}

template <class T, bool kBelow>
bool any_beyond_baseline(const void* p, std::size_t m, const void* bound) noexcept {
    return any_beyond_body<T, kBelow, false>(p, m, bound);
}

template <class T, bool kBelow>
TAVRIN_TARGET_V3 bool any_beyond_v3(const void* p, std::size_t m, const void* bound) noexcept {
    return any_beyond_body<T, kBelow, true>(p, m, bound);
}

template <class T, bool kBelow>
constexpr dispatch::Variants<AnyBeyondFn> any_beyond_variants{&any_beyond_baseline<T, kBelow>, nullptr, nullptr,
                                                              &any_beyond_v3<T, kBelow>};

template <class S>
using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;
template <class S>
using MarkFn = std::size_t (*)(const S*, std::size_t, const Key<S>*, std::size_t, bool, HitMark<S>*,
                               std::uint64_t*, const S*, S*) noexcept;

template <class S>
constexpr dispatch::Variants<RangeFn<S>> range_variants{&range_baseline<S>, nullptr, nullptr, &range_v3<S>};
template <class S>
constexpr dispatch::Variants<MarkFn<S>> mark_variants{&mark_baseline<S>, nullptr, nullptr, &mark_v3<S>};
template <class T>
constexpr dispatch::Variants<OutputRangeFn> output_range_variants{&output_range_baseline<T>, nullptr, nullptr,
                                                                  &output_range_v3<T>};

// The keys that may match in a block: [first, last), and whether NaNs may
// (false alarms possible, misses never).
template <class S>
struct Candidates {
    const Key<S>* first;
    const Key<S>* last;
    bool nan;
    bool none() const noexcept { return first == last && !nan; }
    std::size_t count() const noexcept { return static_cast<std::size_t>(last - first); }
};

// The key slot of element v (index.keys.size() for a NaN matching the NaN
// source), or npos.
template <class S>
std::size_t key_slot(const MapIndex<S>& index, const S* v) noexcept {
    if constexpr (FloatElement<S>) {
        if (is_nan(*v)) return index.first_nan != MapIndex<S>::npos ? index.keys.size() : MapIndex<S>::npos;
    }
    const Key<S> k = MapKey<S>::of(v);
    const auto it = std::lower_bound(index.keys.begin(), index.keys.end(), k);
    if (it == index.keys.end() || *it != k) return MapIndex<S>::npos;
    return static_cast<std::size_t>(it - index.keys.begin());
}

// Writes the hits that `mark` marked in a block, their targets looked up.
template <class S>
void put_marked(const MapIndex<S>& index, const S* bs, std::size_t base, std::size_t m, const HitMark<S>* marks,
                FunctionRef<void(std::size_t, std::size_t)> put) {
    // Hits are usually few: unmarked runs are skipped a group at a time.
    constexpr std::size_t kGroup = 16;
    for (std::size_t j = 0; j < m; j += kGroup) {
        const std::size_t end = std::min(m, j + kGroup);
        HitMark<S> any = 0;
        for (std::size_t i = j; i < end; ++i) any |= marks[i];
        if (any == 0) continue;
        for (std::size_t i = j; i < end; ++i) {
            if (marks[i]) put(base + i, key_slot(index, bs + i));
        }
    }
}

// Writes the hits of a block marked as bits, their targets looked up.
template <class S>
void put_bits(const MapIndex<S>& index, const S* bs, std::size_t base, std::size_t m, const std::uint64_t* bits,
              FunctionRef<void(std::size_t, std::size_t)> put) {
    for (std::size_t w = 0; w * 64 < m; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            put(base + i, key_slot(index, bs + i));
        }
    }
}

template <class S>
CastResult convert_with_map_index(const S* s, std::size_t n, const MapIndex<S>& index,
                                  FunctionRef<CastResult(const S*, std::size_t, std::size_t, bool)> mapless,
                                  FunctionRef<void(std::size_t, std::size_t)> put, const OutputKeys* out,
                                  const StandIns<S>* standins,
                                  const FunctionRef<CastResult(const S*, std::size_t, std::size_t, S)>* nan_as) {
    constexpr std::size_t npos = MapIndex<S>::npos;
    // 8 KiB of source: long enough to amortise the per-block calls, short
    // enough that the block, its copy and its output stay in the first-level
    // cache for the second pass.
    constexpr std::size_t kBlock = 8192 / sizeof(S);
    constexpr std::size_t kPiece = 4096 / sizeof(S);
    alignas(32) HitMark<S> marks[kMarksBits<S> ? 1 : kBlock];
    std::uint64_t bits[(kBlock + 63) / 64];
    auto put_hits = [&](const S* bs, std::size_t base, std::size_t m) {
        if constexpr (kMarksBits<S>) {
            put_bits<S>(index, bs, base, m, bits, put);
        } else {
            put_marked<S>(index, bs, base, m, marks, put);
        }
    };
    alignas(32) S sub[kBlock];
    const bool nan_source = index.first_nan != npos;
    const Key<S>* keys = index.keys.data();
    const Key<S>* keys_end = keys + index.keys.size();
    const auto range = range_variants<S>.get();
    const auto mark = mark_variants<S>.get();
    const bool by_output = out != nullptr && out->usable;
    using Order = std::pair<std::uint64_t, std::size_t>;
    const Order* order = by_output ? out->order.data() : nullptr;
    const Order* order_end = by_output ? order + out->order.size() : nullptr;
    // Whether the next block is tested by its source first: after a block
    // whose map-less conversion failed, while blocks hold hits.
    bool from_source = !by_output;
    // The output range of the last block tested.
    bool have_last = false;
    std::uint64_t last_lo = 0, last_hi = 0;
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        const S* bs = s + base;
        if (!from_source) {
            if (!mapless(bs, base, m, false)) {
                if (order == order_end && !out->nan) continue;  // no source converts
                if (out->single && !out->any_equal(out->out + base * out->size, m, out->single_bits)) continue;
                // A block like the last one tested, wholly above or below
                // the converted sources, needs only a one-sided test.
                if (out->any_below != nullptr && have_last) {
                    if (order_end[-1].first < last_lo) {
                        if (!out->any_below(out->out + base * out->size, m, out->greatest)) continue;
                    } else if (order->first > last_hi) {
                        if (!out->any_above(out->out + base * out->size, m, out->least)) continue;
                    }
                }
                const OutputRange r = out->range(out->out + base * out->size, m, out->nan);
                have_last = true;
                last_lo = r.lo;
                last_hi = r.hi;
                const bool nan = r.nan && out->nan;
                const Order* first = order_end;
                const Order* last = order_end;
                if (r.lo <= r.hi) {
                    first = std::lower_bound(order, order_end, r.lo,
                                             [](const Order& e, std::uint64_t v) { return e.first < v; });
                    last = std::upper_bound(first, order_end, r.hi,
                                            [](std::uint64_t v, const Order& e) { return v < e.first; });
                }
                if (first == last && !nan) continue;
                // The sources whose conversions lie in the range.
                Key<S> cand[kKeyTests];
                std::size_t k = 0;
                bool many = false;
                for (const Order* p = first; p != last; ++p) {
                    const Key<S> key = keys[p->second];
                    if (std::find(cand, cand + k, key) != cand + k) continue;
                    if (k == kKeyTests) {
                        many = true;
                        break;
                    }
                    cand[k++] = key;
                }
                if (!many) {
                    if (mark(bs, m, cand, k, nan, marks, bits, nullptr, sub)) put_hits(bs, base, m);
                } else {
                    for (std::size_t j = 0; j < m; ++j) {
                        const std::size_t slot = key_slot(index, bs + j);
                        if (slot != npos) put(base + j, slot);
                    }
                }
                continue;
            }
            // The failure may be a hit's: the block is redone from its source.
            from_source = true;
        }
        Candidates<S> c{keys, keys, nan_source};
        if (keys != keys_end) {
            const BlockRange<S> r = range(bs, m, nan_source);
            c.first = std::lower_bound(keys, keys_end, r.lo);
            c.last = std::upper_bound(c.first, keys_end, r.hi);
            c.nan = r.nan && nan_source;
        }
        if (c.none()) {
            from_source = !by_output;
            if (mapless(bs, base, m, false)) return mapless(bs, base, m, true);
            continue;
        }
        if (c.count() <= kKeyTests) {
            // Stand-ins for the hits, if every candidate has one.
            S put_buf[kKeyTests + 1];
            const S* stand = nullptr;
            if (standins != nullptr) {
                const std::size_t at = static_cast<std::size_t>(c.first - keys);
                bool all = true;
                for (std::size_t i = 0; i < c.count(); ++i) {
                    all = all && standins->ok[at + i];
                    put_buf[i] = standins->value[at + i];
                }
                if (c.nan) {
                    all = all && standins->ok[index.keys.size()];
                    put_buf[c.count()] = standins->value[index.keys.size()];
                }
                if (all) stand = put_buf;
            }
            if (stand != nullptr && c.count() == 0 && nan_as != nullptr) {
                // Only NaNs may hit: converted in place, as their stand-in.
                if (!(*nan_as)(bs, base, m, stand[0])) continue;
                // As below: a failure is a non-hit element's.
            } else if (stand != nullptr) {
                // A piece at a time: the piece, its copy and its output stay
                // in the first-level cache while the copy is converted.
                bool any = false;
                bool failed = false;
                for (std::size_t at = 0; at < m && !failed; at += kPiece) {
                    const std::size_t len = std::min(kPiece, m - at);
                    any |= mark(bs + at, len, c.first, c.count(), c.nan, marks, bits, stand, sub) != 0;
                    failed = static_cast<bool>(mapless(sub, base + at, len, false));
                }
                if (!failed) {
                    if (!any) from_source = !by_output;
                    continue;
                }
                // Zero and the stand-ins convert under every rule, so a
                // failure here is a non-hit element's: the block is then
                // redone element by element below, which reports it with
                // the writes before it.
            } else {
                const std::size_t hits = mark(bs, m, c.first, c.count(), c.nan, marks, bits, nullptr, sub);
                if (hits == 0) {
                    from_source = !by_output;
                    if (mapless(bs, base, m, false)) return mapless(bs, base, m, true);
                    continue;
                }
                // As above: a failure is a non-hit element's.
                if (!mapless(sub, base, m, false)) {
                    put_hits(bs, base, m);
                    continue;
                }
            }
        }
        // Element by element: runs between hits go to the map-less conversion.
        std::size_t start = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t slot = key_slot(index, bs + j);
            if (slot == npos) continue;
            if (j > start) {
                if (CastResult e = mapless(bs + start, base + start, j - start, true)) return e;
            }
            put(base + j, slot);
            start = j + 1;
        }
        if (m > start) {
            if (CastResult e = mapless(bs + start, base + start, m - start, true)) return e;
        }
    }
    return std::nullopt;
}

template <class S>
MapIndex<S>::MapIndex(const void* sources, std::size_t stride, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(sources);
    // (key order, position): sorted, the first entry of each key comes first
    // (zeros of both signs share an order). One sort for every type.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        S key;
        std::memcpy(&key, bytes + i * stride, sizeof key);
        if constexpr (FloatElement<S>) {
            if (is_nan(key)) {
                if (first_nan == npos) first_nan = i;
                continue;
            }
        }
        order.emplace_back(key_order(MapKey<S>::of(&key)), i);
    }
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    keys.reserve(order.size());
    first.reserve(order.size());
    for (std::size_t j = 0; j < order.size(); ++j) {
        if (j > 0 && order[j - 1].first == order[j].first) continue;
        S key;
        std::memcpy(&key, bytes + order[j].second * stride, sizeof key);
        keys.push_back(MapKey<S>::of(&key));
        first.push_back(order[j].second);
    }
}

template <class S>
void keys_of(const unsigned char* sources, std::size_t stride, const std::vector<std::size_t>& at, std::vector<S>& out) {
    out.resize(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) std::memcpy(&out[i], sources + at[i] * stride, sizeof(S));
}

}  // namespace

// Per destination type: its width, the key order, NaN and zero tests and
// float64 value of one element, and the level's block tests.
struct OutputType {
    std::size_t size;
    std::uint64_t (*order)(const void*) noexcept;
    bool (*nan)(const void*) noexcept;
    bool (*zero)(const void*) noexcept;
    double (*as_double)(const void*) noexcept;
    OutputRangeFn (*range)() noexcept;
    AnyEqualFn (*any_equal)() noexcept;
    AnyBeyondFn (*any_below)() noexcept;
    AnyBeyondFn (*any_above)() noexcept;
};

template <class T>
const OutputType& output_type() noexcept {
    static constexpr OutputType type{
        sizeof(T),
        [](const void* p) noexcept { return key_order(MapKey<T>::of(static_cast<const T*>(p))); },
        [](const void* p) noexcept {
            if constexpr (FloatElement<T>) {
                return is_nan(*static_cast<const T*>(p));
            } else {
                return false;
            }
        },
        [](const void* p) noexcept {
            if constexpr (FloatElement<T>) {
                return *static_cast<const T*>(p) == T(0);
            } else {
                return false;
            }
        },
        [](const void* p) noexcept { return static_cast<double>(*static_cast<const T*>(p)); },
        []() noexcept { return output_range_variants<T>.get(); },
        []() noexcept { return any_equal_variants<sizeof(T)>.get(); },
        []() noexcept { return any_beyond_variants<T, true>.get(); },
        []() noexcept { return any_beyond_variants<T, false>.get(); },
    };
    return type;
}

namespace {

// The map-less conversions of the map sources (see OutputKeys), for every
// source type: the k distinct non-NaN sources, `width` bytes each, at
// `sources`; the NaN source at `nan_source` (null if none); `other_zero`
// writes the zero of the other sign for a float zero, and is false for
// anything else.
using AnyMapless = FunctionRef<CastResult(const void*, void*, std::size_t, bool)>;
OutputKeys output_keys(std::size_t k, const unsigned char* sources, std::size_t width, const unsigned char* nan_source,
                       bool (*other_zero)(const void*, void*) noexcept, const OutputType& type, AnyMapless mapless,
                       unsigned char* d) {
    OutputKeys out;
    out.range = type.range();
    out.out = d;
    const std::size_t size = out.size = type.size;
    std::vector<unsigned char> converted((k + 1) * size);
    unsigned char* scratch = converted.data() + k * size;
    bool one_by_one = k <= kKeysOneByOne;
    if (!one_by_one && mapless(sources, converted.data(), k, true)) {
        if (k > kKeysAtMost) {
            out.usable = false;
            return out;
        }
        one_by_one = true;
    }
    auto add = [&](const void* v, std::size_t slot, unsigned char* t, bool convert) {
        if (convert && mapless(v, t, 1, true)) return;
        if (type.nan(t)) {
            out.usable = false;
            return;
        }
        out.order.emplace_back(type.order(t), slot);
    };
    out.order.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        add(sources + i * width, i, converted.data() + i * size, one_by_one);
        // Either zero matches a zero source; both are converted.
        alignas(8) unsigned char other[8];
        if (other_zero(sources + i * width, other)) add(other, i, scratch, true);
    }
    if (nan_source != nullptr && !mapless(nan_source, scratch, 1, true)) {
        // Every NaN converts alike: to a NaN, or (into integers) fails.
        out.nan = type.nan(scratch);
        if (!out.nan) out.usable = false;
    }
    // Conversions keep the order of the sources, as a rule.
    if (!std::is_sorted(out.order.begin(), out.order.end())) std::sort(out.order.begin(), out.order.end());
    if (out.usable && !out.order.empty() && !out.nan &&
        !mapless(sources + out.order.front().second * width, out.least, 1, true) &&
        !mapless(sources + out.order.back().second * width, out.greatest, 1, true)) {
        out.any_below = type.any_below();
        out.any_above = type.any_above();
    }
    if (out.usable && !out.order.empty() && !out.nan && out.order.front().first == out.order.back().first) {
        // One value, so one encoding unless a zero (zeros come in two).
        const std::size_t slot = out.order.front().second;
        if (!mapless(sources + slot * width, scratch, 1, true) && !type.zero(scratch)) {
            out.single = true;
            std::memcpy(&out.single_bits, scratch, size);  // the low bytes: x86 is little-endian
            out.any_equal = type.any_equal();
        }
    }
    return out;
}

// The stand-ins of a float32 or float64 source: each target read back as
// the source type, kept where it converts to exactly that target.
template <class S>
StandIns<S> stand_ins(const MapIndex<S>& index, const unsigned char* targets, std::size_t stride,
                      const OutputType& type, FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless) {
    StandIns<S> r;
    std::vector<std::size_t> slots(index.first);
    if (index.first_nan != MapIndex<S>::npos) slots.push_back(index.first_nan);
    r.value.reserve(slots.size());
    r.ok.reserve(slots.size());
    for (const std::size_t i : slots) {
        const unsigned char* t = targets + i * stride;
        const S v = static_cast<S>(type.as_double(t));
        unsigned char back[8];
        const bool same = !mapless(&v, back, 1, true) && std::memcmp(back, t, type.size) == 0;
        r.value.push_back(v);
        r.ok.push_back(same ? 1 : 0);
    }
    return r;
}

// Writes one element of `size` bytes.
inline void put_element(unsigned char* to, const unsigned char* from, std::size_t size) noexcept {
    switch (size) {
        case 1:
            *to = *from;
            break;
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        default:
            std::memcpy(to, from, 8);
            break;
    }
}

}  // namespace

template <class S>
CastResult convert_with_map_erased(const S* s, void* d, std::size_t n, const void* sources, const void* targets,
                                   std::size_t stride, std::size_t count, const OutputType& type,
                                   FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless,
                                   const FunctionRef<CastResult(const S*, void*, std::size_t, S)>* nan_as) {
    const auto* source_bytes = static_cast<const unsigned char*>(sources);
    const auto* target_bytes = static_cast<const unsigned char*>(targets);
    auto* out = static_cast<unsigned char*>(d);
    const std::size_t size = type.size;
    const MapIndex<S> index(sources, stride, count);
    // The targets by key slot, the NaN source's last.
    std::vector<unsigned char> slot_targets;
    slot_targets.reserve((index.first.size() + 1) * size);
    for (const std::size_t i : index.first) {
        slot_targets.insert(slot_targets.end(), target_bytes + i * stride, target_bytes + i * stride + size);
    }
    if (index.first_nan != MapIndex<S>::npos) {
        const unsigned char* t = target_bytes + index.first_nan * stride;
        slot_targets.insert(slot_targets.end(), t, t + size);
    }
    auto convert = [&](const S* src, std::size_t at, std::size_t k, bool exact) -> CastResult {
        return mapless(src, out + at * size, k, exact);
    };
    auto write = [&](std::size_t at, std::size_t slot) {
        put_element(out + at * size, slot_targets.data() + slot * size, size);
    };
    std::vector<S> key_values;
    keys_of<S>(source_bytes, stride, index.first, key_values);
    S nan_value{};
    if (index.first_nan != MapIndex<S>::npos) std::memcpy(&nan_value, source_bytes + index.first_nan * stride, sizeof(S));
    auto any_mapless = [&](const void* src, void* dst, std::size_t k, bool exact) -> CastResult {
        return mapless(static_cast<const S*>(src), dst, k, exact);
    };
    constexpr auto other_zero = [](const void* v, void* other) noexcept {
        if constexpr (FloatElement<S>) {
            const S x = *static_cast<const S*>(v);
            if (x == S(0)) {
                *static_cast<S*>(other) = static_cast<S>(-x);
                return true;
            }
        }
        return false;
    };
    const OutputKeys keys =
        output_keys(key_values.size(), reinterpret_cast<const unsigned char*>(key_values.data()), sizeof(S),
                    index.first_nan != MapIndex<S>::npos ? reinterpret_cast<const unsigned char*>(&nan_value) : nullptr,
                    other_zero, type, any_mapless, out);
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        // One conversion per source: not for large maps.
        if (index.first.size() <= kKeysOneByOne) {
            const StandIns<S> standins = stand_ins<S>(index, target_bytes, stride, type, mapless);
            auto convert_nan_as = [&](const S* src, std::size_t at, std::size_t k, S v) -> CastResult {
                return (*nan_as)(src, out + at * size, k, v);
            };
            const FunctionRef<CastResult(const S*, std::size_t, std::size_t, S)> nan_as_at(convert_nan_as);
            return convert_with_map_index<S>(s, n, index, convert, write, &keys, &standins,
                                             nan_as != nullptr ? &nan_as_at : nullptr);
        }
    }
    return convert_with_map_index<S>(s, n, index, convert, write, &keys, nullptr, nullptr);
}

#define TAVRIN_ROW_(T, ...)                                                                               \
    template const OutputType& output_type<T>() noexcept;                                                 \
    template CastResult convert_with_map_erased<T>(const T*, void*, std::size_t, const void*, const void*, \
                                                   std::size_t, std::size_t, const OutputType&,           \
                                                   FunctionRef<CastResult(const T*, void*, std::size_t, bool)>, \
                                                   const FunctionRef<CastResult(const T*, void*, std::size_t, T)>*);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core
