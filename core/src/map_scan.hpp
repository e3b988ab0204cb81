// Conversion with a scalar map, shared by every family: the map is indexed
// once per call, each block of the source is first tested as a whole, and
// the runs of elements between map hits go to the family's map-less
// conversion. Results, errors and the elements written before a failure are
// those of the element-by-element rule (map lookup first, then conversion).
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

// How elements are compared with map sources. Integers and float32/float64
// compare as themselves (IEEE: -0 equals +0, a NaN equals nothing, and NaN
// sources are kept apart); float16 compares through an integer image of its
// encoding that orders like the value, both zeros on +0's image.
template <class S>
struct MapKey {
    using type = S;
    static type of(const S* p) noexcept { return *p; }
};

template <>
struct MapKey<f16> {
    using type = std::int16_t;
    using AliasingBits [[gnu::may_alias]] = std::uint16_t;
    static type of(const f16* p) noexcept {
        // An integer load, which the vectoriser takes.
        const std::uint16_t b = *reinterpret_cast<const AliasingBits*>(p);
        // Negative values: magnitude bits flipped, so larger magnitudes order lower.
        const std::uint16_t flip = (b & 0x8000u) ? 0x7FFFu : 0u;
        const std::uint16_t zero_fix = b == 0x8000u ? 1u : 0u;  // -0 lands on +0
        return static_cast<type>(static_cast<std::uint16_t>((b ^ flip) + zero_fix));
    }
};

// The least and greatest key of a block (NaNs left out), and whether it
// holds a NaN.
template <class K>
struct BlockRange {
    K lo, hi;
    bool nan;
};

// The range of s[0..k) folded into r, 16 bytes at a time; returns k (all
// but fewer than 16 bytes). minp/maxp return their second operand when either
// is a NaN, so a NaN leaves the running values as they were.
inline std::size_t sse_range(const double* s, std::size_t m, BlockRange<double>& r) noexcept {
    __m128d lo = _mm_set1_pd(r.lo), hi = _mm_set1_pd(r.hi), nan = _mm_setzero_pd();
    std::size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const __m128d x = _mm_loadu_pd(s + j);
        lo = _mm_min_pd(x, lo);
        hi = _mm_max_pd(x, hi);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(x, x));
    }
    lo = _mm_min_pd(lo, _mm_unpackhi_pd(lo, lo));
    hi = _mm_max_pd(hi, _mm_unpackhi_pd(hi, hi));
    r.lo = _mm_cvtsd_f64(lo);
    r.hi = _mm_cvtsd_f64(hi);
    r.nan = _mm_movemask_pd(nan) != 0;
    return j;
}

inline std::size_t sse_range(const float* s, std::size_t m, BlockRange<float>& r) noexcept {
    __m128 lo = _mm_set1_ps(r.lo), hi = _mm_set1_ps(r.hi), nan = _mm_setzero_ps();
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const __m128 x = _mm_loadu_ps(s + j);
        lo = _mm_min_ps(x, lo);
        hi = _mm_max_ps(x, hi);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x, x));
    }
    lo = _mm_min_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_min_ps(lo, _mm_shuffle_ps(lo, lo, 1));
    hi = _mm_max_ps(hi, _mm_movehl_ps(hi, hi));
    hi = _mm_max_ps(hi, _mm_shuffle_ps(hi, hi, 1));
    r.lo = _mm_cvtss_f32(lo);
    r.hi = _mm_cvtss_f32(hi);
    r.nan = _mm_movemask_ps(nan) != 0;
    return j;
}

template <class S>
BlockRange<typename MapKey<S>::type> block_range(const S* __restrict s, std::size_t m) noexcept {
    using K = typename MapKey<S>::type;
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        BlockRange<K> r{std::numeric_limits<S>::infinity(), -std::numeric_limits<S>::infinity(), false};
        const std::size_t j = sse_range(s, m, r);
        for (std::size_t i = j; i < m; ++i) {
            const S x = s[i];
            r.nan |= x != x;
            r.lo = x < r.lo ? x : r.lo;
            r.hi = x > r.hi ? x : r.hi;
        }
        return r;
    } else {
        K lo = std::numeric_limits<K>::max();
        K hi = std::numeric_limits<K>::min();
        for (std::size_t j = 0; j < m; ++j) {
            const K k = MapKey<S>::of(s + j);
            lo = k < lo ? k : lo;
            hi = k > hi ? k : hi;
        }
        // A float16 NaN's image lies beyond the infinities'; it only widens
        // the range, and NaNs are looked up one by one when there is a NaN source.
        return {lo, hi, std::is_same_v<S, f16>};
    }
}

template <class S, class T>
class MapScan {
public:
    using K = typename MapKey<S>::type;
    // Up to this many keys inside a block's range are tested one by one.
    static constexpr std::size_t kKeyTests = 16;

    explicit MapScan(ScalarMap<S, T> map) {
        std::vector<std::pair<K, std::size_t>> order;
        order.reserve(map.size());
        for (std::size_t i = 0; i < map.size(); ++i) {
            const S key = map[i].source;
            if constexpr (FloatElement<S>) {
                if (is_nan(key)) {
                    if (!nan_target_) nan_target_ = &map[i].target;
                    continue;
                }
            }
            order.emplace_back(MapKey<S>::of(&key), i);
        }
        // By key, then by position (zeros of both signs compare equal): the
        // first entry of each key wins.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        keys_.reserve(order.size());
        targets_.reserve(order.size());
        for (const auto& [k, i] : order) {
            if (!keys_.empty() && keys_.back() == k) continue;
            keys_.push_back(k);
            targets_.push_back(map[i].target);
        }
    }

    // Whether any element of s[0..m) may match a map source; false is
    // exact, true may be a false alarm.
    bool may_match(const S* __restrict s, std::size_t m) const noexcept {
        const BlockRange<K> r = block_range(s, m);
        if (r.nan && nan_target_) return true;
        const auto first = std::lower_bound(keys_.begin(), keys_.end(), r.lo);
        const auto last = std::upper_bound(first, keys_.end(), r.hi);
        if (first == last) return false;
        if (static_cast<std::size_t>(last - first) > kKeyTests) return true;
        for (auto key = first; key != last; ++key) {
            const K want = *key;
            unsigned hit = 0;
            for (std::size_t j = 0; j < m; ++j) hit |= MapKey<S>::of(s + j) == want;
            if (hit) return true;
        }
        return false;
    }

    // The target for element v, or null.
    const T* lookup(const S* v) const noexcept {
        if constexpr (FloatElement<S>) {
            if (is_nan(*v)) return nan_target_;
        }
        const K k = MapKey<S>::of(v);
        const auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
        if (it == keys_.end() || *it != k) return nullptr;
        return &targets_[static_cast<std::size_t>(it - keys_.begin())];
    }

private:
    std::vector<K> keys_;
    std::vector<T> targets_;
    const T* nan_target_ = nullptr;
};

// Converts n elements under a non-empty map; `mapless(s, d, k)` converts k
// elements without one and returns its CastResult.
template <class S, class T, class Mapless>
CastResult convert_with_map(const S* s, T* d, std::size_t n, ScalarMap<S, T> map, Mapless&& mapless) {
    constexpr std::size_t kBlock = 1024;
    const MapScan<S, T> scan(map);
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        const S* bs = s + base;
        T* bd = d + base;
        if (!scan.may_match(bs, m)) {
            if (CastResult e = mapless(bs, bd, m)) return e;
            continue;
        }
        std::size_t start = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const T* hit = scan.lookup(bs + j);
            if (!hit) continue;
            if (j > start) {
                if (CastResult e = mapless(bs + start, bd + start, j - start)) return e;
            }
            bd[j] = *hit;
            start = j + 1;
        }
        if (m > start) {
            if (CastResult e = mapless(bs + start, bd + start, m - start)) return e;
        }
    }
    return std::nullopt;
}

}  // namespace tavrin_core
