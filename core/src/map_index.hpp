// The index of a scalar map, built once per call: its distinct sources in
// value order (for a block's range test) and a perfect hash of their bits
// (the O(1) test of one element).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin_core/elements.hpp"

namespace tavrin_core {

// The unsigned integer as wide as S, and an element's bits in it.
template <class S>
using KeyBits = std::conditional_t<sizeof(S) == 1, std::uint8_t,
                                   std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                                      std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;

template <class S>
inline KeyBits<S> key_bits(const S& v) noexcept {
    KeyBits<S> b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// 32 bits standing for a key's bits: the bits themselves, or the two halves
// of 64-bit ones XORed.
inline std::uint32_t fold_bits(std::uint64_t b) noexcept { return static_cast<std::uint32_t>(b ^ (b >> 32)); }

// How elements order for the range test: integers and float32/float64 as
// themselves (a NaN orders nowhere), float16 by an integer image of its
// encoding that orders like the value, both zeros on +0's image.
template <class S>
struct OrderKey {
    using type = S;
    static type of(const S* p) noexcept { return *p; }
};

template <>
struct OrderKey<f16> {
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

template <class S>
using Order = typename OrderKey<S>::type;

// A perfect hash of a set of 32-bit folds, with a bucket's "pilot" picked
// so that its folds land on free slots: fold f goes to slot
//   ((f ^ pilot[(f * m1) >> bucket_shift]) * m2) >> slot_shift.
// Each slot holds the fold placed there (an empty one, a fold that goes
// elsewhere) and the first item with that fold.
struct FoldHash {
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    struct Slot {
        std::uint32_t fold, item;
    };

    std::uint32_t m1 = 0, m2 = 0;
    unsigned bucket_shift = 31, slot_shift = 29;
    std::vector<std::uint32_t> pilot;  // per bucket
    std::vector<Slot> slot;

    const Slot& at(std::uint32_t f) const noexcept {
        const std::uint32_t p = pilot[(f * m1) >> bucket_shift];
        return slot[((f ^ p) * m2) >> slot_shift];
    }
    std::size_t slots() const noexcept { return slot.size(); }
    std::size_t buckets() const noexcept { return pilot.size(); }

    // Places items 0..n-1 (their folds given; equal folds share a slot, the
    // first item first in `next`'s chain). False if no pilot was found for
    // some bucket: the caller tries again with another seed or more slots.
    bool build(const std::uint32_t* folds, std::size_t n, unsigned slot_bits, std::uint32_t seed,
               std::vector<std::uint32_t>& next);
};

// At most 17 distinct folds placed without collisions by one multiplier
// (the hash a vector register holds): fold f goes to slot
// (f * mul) >> (32 - bits), bits 3 to 5; an empty slot holds a fold that
// goes elsewhere.
struct SmallHash {
    static constexpr std::size_t kMost = 17;  // 16 keys and a zero's other sign
    std::uint32_t mul = 1;
    unsigned bits = 3;
    alignas(32) std::uint32_t fold[32] = {};

    std::uint32_t slot(std::uint32_t f) const noexcept { return (f * mul) >> (32 - bits); }
    bool has(std::uint32_t f) const noexcept { return fold[slot(f)] == f; }
    // False when the folds are too many (or, never seen, no multiplier fits).
    bool build(const std::uint32_t* folds, std::size_t n);
};

// Sorts (key, index) pairs, pairs of equal keys by index: a radix sort on
// the key bytes that differ (the indices come in ascending order, and each
// pass keeps the order of equal digits), or std::sort for few pairs.
void sort_pairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& v);

// A hashed source: its bits, its entry and the next item with its fold.
template <class S>
struct Item {
    KeyBits<S> bits;
    std::uint32_t entry, next;
};

// The lookup of one element, as plain pointers and constants that a loop
// keeps in registers. A slot's item is the entry itself for sources of up
// to 32 bits (their fold is their bits); for wider ones, the first item of
// its fold's chain.
template <class S>
struct Lookup {
    static constexpr std::uint32_t npos = FoldHash::npos;
    std::uint32_t m1, m2;
    unsigned bucket_shift, slot_shift;
    const std::uint32_t* pilot;
    const FoldHash::Slot* slot;  // null: look up `sorted` by a binary search
    const Item<S>* items;
    const Order<S>* sorted;
    const std::uint32_t* sorted_entry;
    std::size_t sorted_count;
    std::uint32_t nan_entry;

    // The entry that element v takes, or npos.
    std::uint32_t operator()(const S& v) const noexcept {
        if constexpr (is_float_element_v<S>) {
            if (is_nan(v)) return nan_entry;
        }
        if (slot == nullptr) return search(v);
        const KeyBits<S> b = key_bits(v);
        const std::uint32_t f = fold_bits(b);
        const FoldHash::Slot s = slot[((f ^ pilot[(f * m1) >> bucket_shift]) * m2) >> slot_shift];
        return s.fold == f ? chain(b, s.item) : npos;
    }

private:
    // The entry of the item with bits b among those with its fold, from
    // the first (for sources of up to 32 bits, whose fold is their bits, the
    // slot holds the entry itself).
    std::uint32_t chain(KeyBits<S> b, std::uint32_t first) const noexcept {
        if constexpr (sizeof(S) <= 4) {
            return first;
        } else {
            for (std::uint32_t i = first; i != npos; i = items[i].next) {
                if (items[i].bits == b) return items[i].entry;
            }
            return npos;
        }
    }

    std::uint32_t search(const S& v) const noexcept {
        const Order<S> k = OrderKey<S>::of(&v);
        const Order<S>* it = std::lower_bound(sorted, sorted + sorted_count, k);
        return it != sorted + sorted_count && *it == k ? sorted_entry[it - sorted] : npos;
    }
};

// The index of a non-empty map with n entries of source type S.
template <class S>
struct MapIndex {
    static constexpr std::uint32_t npos = FoldHash::npos;

    // The distinct non-NaN sources in value order, each with its first entry.
    std::vector<Order<S>> order;
    std::vector<KeyBits<S>> order_bits;
    std::vector<std::uint32_t> order_entry;
    // The first NaN source's entry, or npos.
    std::uint32_t nan_entry = npos;
    // The hashed items: each distinct source (a zero one twice, as +0 and
    // -0) with its first entry.
    std::vector<Item<S>> items;
    FoldHash hash;
    bool hashed = false;  // else looked up by a binary search (pathological maps only)

    // n sources, the i-th at sources + i * stride (bytes).
    MapIndex(const void* sources, std::size_t stride, std::size_t n);

    // The hash is built by the first lookup: a call whose blocks never look
    // an element up builds none.
    Lookup<S> lookup() {
        if (!hash_tried) build_hash();
        return {hash.m1,          hash.m2,     hash.bucket_shift,  hash.slot_shift,    hash.pilot.data(),
                hashed ? hash.slot.data() : nullptr, items.data(), order.data(), order_entry.data(), order.size(),
                nan_entry};
    }

private:
    void build_hash();
    bool hash_tried = false;
};

template <class S>
MapIndex<S>::MapIndex(const void* sources, std::size_t stride, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(sources);
    // (order, entry), sorted: the first entry of each value comes first (both
    // zeros share an order). One sort for every type, on an unsigned scale.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted;
    sorted.reserve(n);
    order.reserve(n);
    order_bits.reserve(n);
    order_entry.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        S key;
        std::memcpy(&key, bytes + i * stride, sizeof key);
        if constexpr (is_float_element_v<S>) {
            if (is_nan(key)) {
                if (nan_entry == npos) nan_entry = static_cast<std::uint32_t>(i);
                continue;
            }
        }
        const Order<S> k = OrderKey<S>::of(&key);
        std::uint64_t u;
        if constexpr (std::is_floating_point_v<Order<S>>) {
            using U = KeyBits<Order<S>>;
            constexpr U sign = U(1) << (8 * sizeof(U) - 1);
            const U b = key_bits(k == Order<S>(0) ? Order<S>(0) : k);
            u = (b & sign) ? U(~b) : U(b | sign);
        } else if constexpr (std::is_signed_v<Order<S>>) {
            u = static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) ^ (std::uint64_t(1) << 63);
        } else {
            u = k;
        }
        sorted.emplace_back(u, static_cast<std::uint32_t>(i));
    }
    sort_pairs(sorted);
    items.reserve(sorted.size() + 1);
    for (std::size_t j = 0; j < sorted.size(); ++j) {
        if (j > 0 && sorted[j - 1].first == sorted[j].first) continue;
        const std::uint32_t e = sorted[j].second;
        S key;
        std::memcpy(&key, bytes + e * stride, sizeof key);
        order.push_back(OrderKey<S>::of(&key));
        order_bits.push_back(key_bits(key));
        order_entry.push_back(e);
        auto add = [&](const S& k) { items.push_back({key_bits(k), e, npos}); };
        add(key);
        if constexpr (is_float_element_v<S>) {
            if (key == S(0)) add(static_cast<S>(-key));  // either zero matches a zero source
        }
    }
}

template <class S>
void MapIndex<S>::build_hash() {
    hash_tried = true;
    if (items.empty()) return;
    std::vector<std::uint32_t> folds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) folds[i] = fold_bits(items[i].bits);
    // Two slots a fold at least; on a failure, another seed, then more slots.
    const unsigned bits = std::max(3u, static_cast<unsigned>(std::bit_width(2 * folds.size() - 1)));
    std::vector<std::uint32_t> next;
    for (unsigned attempt = 0; attempt < 8 && !hashed; ++attempt) {
        hashed = hash.build(folds.data(), folds.size(), bits + attempt / 2, 0x9E3779B9u * (attempt + 1), next);
    }
    for (std::size_t i = 0; i < items.size(); ++i) items[i].next = next[i];
    if constexpr (sizeof(S) <= 4) {
        // A slot's item becomes its entry (no two items share a fold).
        for (FoldHash::Slot& s : hash.slot) s.item = s.item == npos ? npos : items[s.item].entry;
    }
}

}  // namespace tavrin_core
