// Conversion with a scalar map, shared by every family. The map is indexed
// once per call; each block of the source is first tested as a whole
// (blocks whose value range holds no map source take the map-less
// conversion unchanged), and a block with hits is converted map-less from a
// copy in which the hits are replaced by zero, the hits then written from
// the map. Results, errors and the elements written before a failure are
// those of the element-by-element rule (map lookup first, then conversion).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

// How elements are compared with map sources. Integers and float32/float64
// compare as themselves (IEEE: -0 equals +0, a NaN equals nothing; NaN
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
        return image(*reinterpret_cast<const AliasingBits*>(p));
    }
    static constexpr type image(std::uint16_t b) noexcept {
        // Negative values: magnitude bits flipped, so larger magnitudes order lower.
        const std::uint16_t flip = (b & 0x8000u) ? 0x7FFFu : 0u;
        const std::uint16_t zero_fix = b == 0x8000u ? 1u : 0u;  // -0 lands on +0
        return static_cast<type>(static_cast<std::uint16_t>((b ^ flip) + zero_fix));
    }
};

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

// The block loops of one source type, at the active level (map_scan.cpp).
template <class S>
struct MapScanLoops {
    using K = typename MapKey<S>::type;
    // NaNs are looked for only when `want_nan`.
    static BlockRange<S> range(const S* s, std::size_t m, bool want_nan) noexcept;
    // Marks the elements of s[0..m) equal to one of keys[0..k), or NaNs when
    // `nan`, and copies the block into sub with every marked element
    // replaced by zero; returns the number marked.
    static std::size_t mark(const S* s, std::size_t m, const K* keys, std::size_t k, bool nan, HitMark<S>* marks,
                            S* sub) noexcept;
};

template <class S, class T>
class MapScan {
public:
    using K = typename MapKey<S>::type;
    // At most this many keys inside a block's range are tested a key at a
    // time; beyond that each element is looked up.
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

    // The keys that may match in a block with range r: [first, last), and
    // whether NaNs may (false alarms possible, misses never).
    struct Candidates {
        const K* first;
        const K* last;
        bool nan;
        bool none() const noexcept { return first == last && !nan; }
    };
    Candidates candidates(const BlockRange<S>& r) const noexcept {
        const K* first = std::lower_bound(keys_.data(), keys_.data() + keys_.size(), r.lo);
        const K* last = std::upper_bound(first, keys_.data() + keys_.size(), r.hi);
        return {first, last, r.nan && nan_target_ != nullptr};
    }

    bool has_nan_source() const noexcept { return nan_target_ != nullptr; }
    bool only_nan_source() const noexcept { return keys_.empty(); }
    Candidates candidates_nan() const noexcept { return {keys_.data(), keys_.data(), true}; }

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

// Converts n elements under a non-empty map; `mapless(s, d, k, exact)`
// converts k elements without one and returns its CastResult. Unless
// `exact`, a failing call may leave elements before the failing one
// unwritten (the clamping kernels leave its vector chunk); such a block is
// then redone exactly.
template <class S, class T, class Mapless>
CastResult convert_with_map(const S* s, T* d, std::size_t n, ScalarMap<S, T> map, Mapless&& mapless) {
    using Loops = MapScanLoops<S>;
    // 16 KiB of source: long enough to amortise the per-block calls, short
    // enough that the conversion reads it again from the first-level cache.
    constexpr std::size_t kBlock = 16384 / sizeof(S);
    const MapScan<S, T> scan(map);
    alignas(32) HitMark<S> marks[kBlock];
    alignas(32) S sub[kBlock];
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        const S* bs = s + base;
        T* bd = d + base;
        // With a NaN source alone, the block's range tells nothing more than
        // the marking pass.
        const auto c = scan.only_nan_source() ? scan.candidates_nan()
                                              : scan.candidates(Loops::range(bs, m, scan.has_nan_source()));
        if (c.none()) {
            if (mapless(bs, bd, m, false)) return mapless(bs, bd, m, true);
            continue;
        }
        if (static_cast<std::size_t>(c.last - c.first) <= MapScan<S, T>::kKeyTests) {
            const std::size_t hits =
                Loops::mark(bs, m, c.first, static_cast<std::size_t>(c.last - c.first), c.nan, marks, sub);
            if (hits == 0) {
                if (mapless(bs, bd, m, false)) return mapless(bs, bd, m, true);
                continue;
            }
            // Zero converts under every rule, so a failure here is a non-hit
            // element's: the block is then redone element by element below,
            // which reports it with the writes before it.
            if (!mapless(sub, bd, m, false)) {
                // Hits are usually few: skip unmarked runs four marks at a time.
                std::size_t j = 0;
                for (; j + 4 <= m; j += 4) {
                    if ((marks[j] | marks[j + 1] | marks[j + 2] | marks[j + 3]) == 0) continue;
                    for (std::size_t i = j; i < j + 4; ++i) {
                        if (marks[i]) bd[i] = *scan.lookup(bs + i);
                    }
                }
                for (; j < m; ++j) {
                    if (marks[j]) bd[j] = *scan.lookup(bs + j);
                }
                continue;
            }
        }
        // Element by element: runs between hits go to the map-less conversion.
        std::size_t start = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const T* hit = scan.lookup(bs + j);
            if (!hit) continue;
            if (j > start) {
                if (CastResult e = mapless(bs + start, bd + start, j - start, true)) return e;
            }
            bd[j] = *hit;
            start = j + 1;
        }
        if (m > start) {
            if (CastResult e = mapless(bs + start, bd + start, m - start, true)) return e;
        }
    }
    return std::nullopt;
}

}  // namespace tavrin_core
