// The index of a scalar map: its distinct sources in value order with their
// first entries, and a hash table of their bits with bounded chains.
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

namespace tavrin_core::map {

inline constexpr std::uint32_t npos = 0xFFFFFFFFu;

// The unsigned integer as wide as S, and an element's bits in it.
template <class S>
using KeyBits = std::conditional_t<sizeof(S) == 1, std::uint8_t,
                                   std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                                      std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;

template <class S>
inline KeyBits<S> key_bits(const S& v) noexcept {
    return std::bit_cast<KeyBits<S>>(v);
}
template <class S>
inline S from_bits(KeyBits<S> b) noexcept {
    return std::bit_cast<S>(b);
}

// 32 bits for a key's bits: 64-bit ones' halves XORed.
inline std::uint32_t tag_of(std::uint64_t b) noexcept { return static_cast<std::uint32_t>(b ^ (b >> 32)); }

// The key hash, every bit taking part (its second round spreads keys that
// differ in a few high bits), for the tables a lookup walks; the cheaper
// tag hash for what only narrows the candidates or is searched for its keys.
struct KeyHash {
    std::uint32_t m_lo = 1, m_hi = 1, mix = 1;
    unsigned shift = 0;
    [[gnu::always_inline]] std::uint32_t operator()(std::uint64_t b) const noexcept {
        const std::uint32_t p = static_cast<std::uint32_t>(b) * m_lo + static_cast<std::uint32_t>(b >> 32) * m_hi;
        return ((p ^ (p >> 16)) * mix) >> shift;
    }
    [[gnu::always_inline]] std::uint32_t tag(std::uint64_t b) const noexcept { return (tag_of(b) * m_lo) >> shift; }
    // The attempt-th hash into 2^bits values.
    static KeyHash make(unsigned attempt, unsigned bits) noexcept {
        const std::uint32_t seed = 0x9E3779B9u * (2 * attempt + 1);
        return {seed | 1u, (seed * 0x85EBCA6Bu) | 1u, (seed ^ 0xC2B2AE35u) | 1u, 32 - bits};
    }
};

// How elements order: as themselves (a NaN nowhere), float16 by an integer
// image of its encoding, both zeros on +0's.
template <class S>
struct OrderKey {
    using type = S;
    [[gnu::always_inline]] static type of(const S* p) noexcept { return *p; }
};

template <>
struct OrderKey<f16> {
    using type = std::int16_t;
    using AliasingBits [[gnu::may_alias]] = std::uint16_t;
    [[gnu::always_inline]] static type of(const f16* p) noexcept {
        return image(*reinterpret_cast<const AliasingBits*>(p));  // an integer load, which the vectoriser takes
    }
    static constexpr type image(std::uint16_t b) noexcept {
        // Negative values: magnitude bits flipped, so larger magnitudes order lower; -0 lands on +0.
        return static_cast<type>(static_cast<std::uint16_t>((b ^ ((b & 0x8000u) ? 0x7FFFu : 0u)) + (b == 0x8000u)));
    }
};

template <class S>
using Order = typename OrderKey<S>::type;

template <class S>
[[gnu::always_inline]] inline Order<S> order_of(const S& v) noexcept {
    return OrderKey<S>::of(&v);
}

// Sorts (key, index) pairs, pairs of equal keys by index.
void sort_pairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& v);

// A hash table of (key bits, value) slots with chains of at most kMaxProbe:
// a key that does not fit is left out (`overflow`) for the caller's ordered
// search, so a lookup costs O(log k) at worst, whatever the keys. Empty
// slots hold `empty`, told by its value where kByValue, else by its key.
template <class U, class V, bool kByValue>
struct HashTable {
    // One 64-byte line of 64-bit keys: at 2 slots a key, about 1 random key
    // in 1000 overflows.
    static constexpr unsigned kMaxProbe = 8;
    // Hashes tried while many keys overflow: each costs a placement, and
    // overflowing keys still cost only O(log k).
    static constexpr unsigned kHashAttempts = 4;
    // 1 key in kOverflowShare left out is not many: a lookup searches them
    // only past a full chain.
    static constexpr std::size_t kOverflowShare = 256;

    // A 64-bit key's slot with a 32-bit value is packed: 12 bytes, not 16,
    // which the largest tables (tens of MB) fill and read measurably faster.
    struct Aligned {
        U key;
        V value;
    };
    struct [[gnu::packed]] Packed {
        U key;
        V value;
    };
    using Slot = std::conditional_t<(sizeof(U) > sizeof(V)), Packed, Aligned>;
    KeyHash hash;
    std::vector<Slot> slots;  // 2^bits slots, and kMaxProbe more: no chain wraps
    Slot empty{};
    bool overflow = false;

    [[gnu::always_inline]] bool is_empty(const Slot& s) const noexcept {
        if constexpr (kByValue) return s.value == empty.value;
        else return s.key == empty.key;
    }
    // Places for_each's (bits, value) items by h; returns how many did not fit.
    template <class ForEach>
    std::size_t place(const ForEach& for_each, unsigned bits, KeyHash h) {
        hash = h;
        slots.assign((std::size_t{1} << bits) + kMaxProbe, empty);
        std::size_t over = 0;
        for_each([&](U b, V v) {
            Slot* chain = slots.data() + hash(b);
            unsigned d = 0;
            while (d < kMaxProbe && !is_empty(chain[d])) ++d;
            if (d == kMaxProbe) return static_cast<void>(++over);
            chain[d] = {b, v};
        });
        overflow = over > 0;
        return over;
    }
    // per_key slots a key (at least min_slots and two a key) within
    // max_bytes, by the hash tried that leaves the fewest keys out.
    template <class ForEach>
    void build(const ForEach& for_each, std::size_t n, std::size_t per_key, std::size_t min_slots,
               std::size_t max_bytes, Slot empty_slot) {
        empty = empty_slot;
        n = std::max<std::size_t>(n, 1);
        unsigned bits = std::max(3u, static_cast<unsigned>(std::bit_width(2 * n - 1)));
        while ((std::size_t{1} << bits) < std::max(per_key * n, min_slots) &&
               (std::size_t{2} << bits) * sizeof(Slot) <= max_bytes) {
            ++bits;
        }
        unsigned best = 0;
        std::size_t least = ~std::size_t{0};
        for (unsigned attempt = 0; attempt < kHashAttempts && least > n / kOverflowShare; ++attempt) {
            const std::size_t over = place(for_each, bits, KeyHash::make(attempt, bits));
            if (over < least) best = attempt, least = over;
        }
        if (hash.m_lo != KeyHash::make(best, bits).m_lo) place(for_each, bits, KeyHash::make(best, bits));
    }
    // The slot of bits b in its chain; null where the chain ends without it,
    // and `full` set where it is full (b may have overflowed).
    [[gnu::always_inline]] const Slot* chain(U b, bool& full) const noexcept {
        const Slot* s = slots.data() + hash(b);
        for (unsigned d = 0; d < kMaxProbe; ++d) {
            if (is_empty(s[d])) return nullptr;
            if (s[d].key == b) return s + d;
        }
        full = true;
        return nullptr;
    }
};

// A map's distinct sources and their lookup. A key is its index in `keys`;
// the NaN key keys.size().
template <class S>
struct MapIndex {
    using U = KeyBits<S>;
    // The lookup's table: a few slots a key, chains of about one slot.
    static constexpr std::size_t kLookupSlotsPerKey = 4, kLookupMinSlots = 64;
    // Tables grow to their slots a key only within this size (about L2);
    // past it they hold two a key.
    static constexpr std::size_t kFixedTableBytes = 512 * 1024;

    std::vector<S> keys;               // the distinct non-NaN sources, in value order
    std::vector<std::uint32_t> entry;  // each key's first entry (the NaN key's last)
    bool has_nan = false;
    std::size_t item_count = 0;
    HashTable<U, std::uint32_t, true> table;  // the keys' indices, built at the first lookup

    // n sources, the i-th at sources + i * stride (bytes).
    MapIndex(const void* sources, std::size_t stride, std::size_t n);

    std::size_t nan_index() const noexcept { return has_nan ? keys.size() : npos; }
    std::size_t key_count() const noexcept { return keys.size() + has_nan; }
    // The hashed items: each key's bits (both zeros' for a float zero) and index.
    template <class F>
    void for_each_item(F&& f) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            f(key_bits(keys[i]), static_cast<std::uint32_t>(i));
            if constexpr (is_float_element_v<S>) {
                if (keys[i] == S(0)) f(key_bits(static_cast<S>(-keys[i])), static_cast<std::uint32_t>(i));
            }
        }
    }
    std::size_t items() const noexcept { return item_count; }

    void build_hash();
    bool hashed() const noexcept { return !table.slots.empty(); }

    // The key v hits, or npos.
    [[gnu::always_inline]] std::uint32_t find(const S& v) const noexcept {
        if constexpr (is_float_element_v<S>) {
            if (is_nan(v)) return has_nan ? static_cast<std::uint32_t>(keys.size()) : npos;
        }
        bool full = false;
        if (const auto* slot = table.chain(key_bits(v), full)) return slot->value;
        if (!full || !table.overflow) return npos;
        const S* it = first_from(order_of(v));
        return it != keys.data() + keys.size() && order_of(*it) == order_of(v)
                   ? static_cast<std::uint32_t>(it - keys.data())
                   : npos;
    }
    // The first key not below x (a search on pointers: the iterators'
    // stepping is left out of line).
    const S* first_from(const Order<S>& x) const noexcept {
        const S* p = keys.data();
        for (std::size_t n = keys.size(); n > 0;) {
            const std::size_t half = n / 2;
            if (order_of(p[half]) < x) p += half + 1, n -= half + 1;
            else n = half;
        }
        return p;
    }
};

// At most kMost items (16 keys and a zero's other sign) placed without
// collisions by a tag hash searched for them, in 8, 16 or 32 slots (one to
// four registers): each a tag and a value, an empty one a tag of another.
struct SmallHash {
    static constexpr std::size_t kMost = 17;
    static constexpr unsigned kLeastBits = 3, kFewBits = 4, kMostBits = 5;
    // The most items tried in 8 and 16 slots: fuller ones seldom place.
    static constexpr std::size_t kMostIn8 = 6, kMostIn16 = 9;
    KeyHash hash;
    unsigned bits = kFewBits;
    alignas(32) std::uint32_t tag[1u << kMostBits] = {};
    alignas(32) std::uint32_t value[1u << kMostBits] = {};

    // False when the items are too many or share a tag. Their values are 0.
    bool build(const std::uint64_t* items, std::size_t n);
    // The value of an item the hash holds.
    void set_value(std::uint64_t item, std::uint32_t v) noexcept { value[hash.tag(item)] = v; }
};

}  // namespace tavrin_core::map
