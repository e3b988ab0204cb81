// The key hash of 8 elements at a time in AVX2 registers, and the fetch of
// a small hash's slots held in registers. Included by V3 code only.
#pragma once

#include "../simd/vec.hpp"
#include "index.hpp"

namespace tavrin_core::map {

// KeyHash's constants in registers.
struct VectorHash {
    simd::AvxInt::V m_lo, m_hi, mix;
    __m128i shift;
    TAVRIN_TARGET_V3 explicit VectorHash(const KeyHash& h) noexcept
        : m_lo(simd::AvxInt::splat<4>(h.m_lo)), m_hi(simd::AvxInt::splat<4>(h.m_hi)),
          mix(simd::AvxInt::splat<4>(h.mix)), shift(simd::AvxInt::count(h.shift)) {}
};

// 8 elements' KeyHash before its shift, its top bits (the slot), their
// tags and the low halves of their bits.
struct Hashed {
    simd::AvxInt::V product, slot, tag, lo;
};

// kMix: KeyHash's second round (a small hash, whose multiplier is searched
// for its keys, goes without).
template <class U, bool kMix = true>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline Hashed hash8(const U* p, const VectorHash& k) noexcept {
    using simd::AvxInt;
    Hashed h;
    AvxInt::V q;
    if constexpr (sizeof(U) <= 4) {
        h.lo = h.tag = AvxInt::widen32<sizeof(U)>(p);
        q = AvxInt::mullo32(h.lo, k.m_lo);
    } else {
        const AvxInt::V a = AvxInt::load(p), b = AvxInt::load(p + 4);
        h.lo = AvxInt::low_halves(a, b);
        const AvxInt::V hi = AvxInt::high_halves(a, b);
        h.tag = AvxInt::bxor(h.lo, hi);
        q = AvxInt::add<4>(AvxInt::mullo32(h.lo, k.m_lo), AvxInt::mullo32(hi, k.m_hi));
    }
    h.product = kMix ? AvxInt::mullo32(AvxInt::bxor(q, AvxInt::srli32<16>(q)), k.mix) : q;
    h.slot = AvxInt::srl32(h.product, k.shift);
    return h;
}

// Each lane's slot of a small hash whose 8, 16 or 32 slots lie in kTables
// registers: a permute within a register, the register picked by the
// slot's top bits (the product's top bits).
template <unsigned kTables>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline simd::AvxInt::V fetch(const simd::AvxInt::V* table,
                                                                      const Hashed& h) noexcept {
    using simd::AvxInt;
    const AvxInt::V first = AvxInt::permute32(table[0], h.slot);
    if constexpr (kTables == 1) {
        return first;
    } else if constexpr (kTables == 2) {
        return AvxInt::blend32(first, AvxInt::permute32(table[1], h.slot), h.product);
    } else {
        const AvxInt::V bit3 = AvxInt::slli32<1>(h.product);
        const AvxInt::V low = AvxInt::blend32(first, AvxInt::permute32(table[1], h.slot), bit3);
        const AvxInt::V high =
            AvxInt::blend32(AvxInt::permute32(table[2], h.slot), AvxInt::permute32(table[3], h.slot), bit3);
        return AvxInt::blend32(low, high, h.product);
    }
}

}  // namespace tavrin_core::map
