// The block loops of the map scan, once per source type and level.
#include "map_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "variants.hpp"

// The V3 bodies pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core {

namespace {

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

// At most this many keys inside a block's range are tested a key at a time;
// beyond that each element is looked up.
constexpr std::size_t kKeyTests = 16;

}  // namespace

template <class S>
CastResult convert_with_map_index(const S* s, std::size_t n, const MapIndex<S>& index,
                                  FunctionRef<CastResult(const S*, std::size_t, std::size_t, bool)> mapless,
                                  FunctionRef<void(std::size_t, std::size_t)> put) {
    constexpr std::size_t npos = MapIndex<S>::npos;
    // 16 KiB of source: long enough to amortise the per-block calls, short
    // enough that the conversion reads it again from the first-level cache.
    constexpr std::size_t kBlock = 16384 / sizeof(S);
    alignas(32) HitMark<S> marks[kBlock];
    alignas(32) S sub[kBlock];
    const bool nan_source = index.first_nan != npos;
    const Key<S>* keys = index.keys.data();
    const Key<S>* keys_end = keys + index.keys.size();
    const auto range = range_variants<S>.get();
    const auto mark = mark_variants<S>.get();
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        const S* bs = s + base;
        const BlockRange<S> r = range(bs, m, nan_source);
        Candidates<S> c{std::lower_bound(keys, keys_end, r.lo), nullptr, r.nan && nan_source};
        c.last = std::upper_bound(c.first, keys_end, r.hi);
        if (c.none()) {
            if (mapless(bs, base, m, false)) return mapless(bs, base, m, true);
            continue;
        }
        if (c.count() <= kKeyTests) {
            const std::size_t hits = mark(bs, m, c.first, c.count(), c.nan, marks, sub);
            if (hits == 0) {
                if (mapless(bs, base, m, false)) return mapless(bs, base, m, true);
                continue;
            }
            // Zero converts under every rule, so a failure here is a non-hit
            // element's: the block is then redone element by element below,
            // which reports it with the writes before it.
            if (!mapless(sub, base, m, false)) {
                // Hits are usually few: skip unmarked runs four marks at a time.
                for (std::size_t j = 0; j < m; j += 4) {
                    const std::size_t end = std::min(m, j + 4);
                    HitMark<S> any = 0;
                    for (std::size_t i = j; i < end; ++i) any |= marks[i];
                    if (any == 0) continue;
                    for (std::size_t i = j; i < end; ++i) {
                        if (marks[i]) put(base + i, key_slot(index, bs + i));
                    }
                }
                continue;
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
    std::vector<std::pair<K, std::size_t>> order;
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
        order.emplace_back(MapKey<S>::of(&key), i);
    }
    // By key, then by position (zeros of both signs compare equal): the
    // first entry of each key wins.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keys.reserve(order.size());
    first.reserve(order.size());
    for (const auto& [k, i] : order) {
        if (!keys.empty() && keys.back() == k) continue;
        keys.push_back(k);
        first.push_back(i);
    }
}

#define TAVRIN_ROW_(T, ...)                                                                     \
    template struct MapIndex<T>;                                                                \
    template CastResult convert_with_map_index<T>(                                              \
        const T*, std::size_t, const MapIndex<T>&,                                              \
        FunctionRef<CastResult(const T*, std::size_t, std::size_t, bool)>,                      \
        FunctionRef<void(std::size_t, std::size_t)>);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core
