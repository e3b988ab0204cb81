// 8 elements' hashes in AVX2 registers, and a small hash's slots fetched
// from registers. Included by V3 code only.
#pragma once

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "index.hpp"

TAVRIN_BEGIN_V3
namespace tavrin_core::map {

using simd::v3::AvxLookup;

// KeyHash's constants in registers.
struct VectorHash {
    AvxLookup::V m_lo, m_hi, mix;
    __m128i shift;
    explicit VectorHash(const KeyHash& h) noexcept
        : m_lo(AvxLookup::splat<4>(h.m_lo)), m_hi(AvxLookup::splat<4>(h.m_hi)),
          mix(AvxLookup::splat<4>(h.mix)), shift(AvxLookup::count(h.shift)) {}
};

// 8 elements' hash (the key hash if kKey, else the tag hash) before its
// shift, the slot, their tags and the low halves of their bits.
struct Hashed {
    AvxLookup::V product, slot, tag, lo;
};

template <class U, bool kKey>
[[gnu::always_inline]] inline Hashed hash8(const U* p, const VectorHash& k) noexcept {
    Hashed h;
    AvxLookup::V hi = AvxLookup::zero();
    if constexpr (sizeof(U) <= 4) {
        h.lo = h.tag = AvxLookup::widen32<sizeof(U)>(p);
    } else {
        const AvxLookup::V a = AvxLookup::load(p), b = AvxLookup::load(p + 4);
        h.lo = AvxLookup::low_halves(a, b);
        hi = AvxLookup::high_halves(a, b);
        h.tag = AvxLookup::bxor(h.lo, hi);
    }
    if constexpr (kKey) {
        AvxLookup::V q = AvxLookup::mullo32(h.lo, k.m_lo);
        if constexpr (sizeof(U) > 4) q = AvxLookup::add<4>(q, AvxLookup::mullo32(hi, k.m_hi));
        h.product = AvxLookup::mullo32(AvxLookup::bxor(q, AvxLookup::srli32<16>(q)), k.mix);
    } else {
        h.product = AvxLookup::mullo32(h.tag, k.m_lo);
    }
    h.slot = AvxLookup::srl32(h.product, k.shift);
    return h;
}

// Each lane's slot from two registers' 16: the one the sign of `by` picks.
[[gnu::always_inline]] inline AvxLookup::V fetch_pair(const AvxLookup::V* table,
                                                                              AvxLookup::V slot,
                                                                              AvxLookup::V by) noexcept {
    return AvxLookup::blend32(AvxLookup::permute32(table[0], slot), AvxLookup::permute32(table[1], slot), by);
}

// Each lane's slot from kTables (1, 2 or 4) registers: a permute in each,
// the register picked by the product's top bits, moved to the sign in turn.
template <unsigned kTables>
[[gnu::always_inline]] inline AvxLookup::V fetch(const AvxLookup::V* table,
                                                                      const Hashed& h) noexcept {
    static_assert(kTables == 1 || kTables == 2 || kTables == 4);
    if constexpr (kTables == 1) {
        return AvxLookup::permute32(table[0], h.slot);
    } else if constexpr (kTables == 2) {
        return fetch_pair(table, h.slot, h.product);
    } else {
        const AvxLookup::V next = AvxLookup::slli32<1>(h.product);
        return AvxLookup::blend32(fetch_pair(table, h.slot, next), fetch_pair(table + 2, h.slot, next), h.product);
    }
}

}  // namespace tavrin_core::map
TAVRIN_END_LEVEL
