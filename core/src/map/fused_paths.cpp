// The fused paths' kernels: substitution (by keys, small hash, slots or
// elements), the fill, and the table.
#include "kernels.hpp"

#include <bit>
#include <cstring>

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "hash8.hpp"

namespace tavrin_core::map {

namespace {

// By the index (also the vector kernels' tails and left lanes).
template <class S>
inline bool substitute_one(const S& x, S& r, const Substitution<S>& d) noexcept {
    const std::uint32_t id = d.index->find(x);
    if (id == npos) return false;
    r = d.stand_in[id];
    return true;
}

// A lane whose home slot holds another key: its chain, then the index.
template <class S>
[[gnu::noinline]] bool chain_one(const S& x, S& r, const Substitution<S>& d) noexcept {
    bool full = false;
    if (const auto* slot = d.slots->chain(key_bits(x), full)) {
        r = from_bits<S>(slot->value);
        return true;
    }
    return full && d.slots->overflow && substitute_one(x, r, d);
}

// The slots as (key, stand-in) pairs of U.
template <class U>
const U* slot_pairs(const HashTable<U, U, false>& t) noexcept {
    static_assert(sizeof(typename HashTable<U, U, false>::Slot) == 2 * sizeof(U));
    return reinterpret_cast<const U*>(t.slots.data());
}

// The slots an element at a time: the home slot decides without a branch
// but where it holds another key (rare); a 32-bit slot is one 64-bit load.
template <class S>
std::size_t slots_scalar(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    using U = KeyBits<S>;
    const KeyHash hash = d.slots->hash;  // kept in registers: the stores may alias d
    const U* slots = slot_pairs(*d.slots);
    const U empty = d.slots->empty.key;
    std::size_t hits = 0;
    for (std::size_t j = 0; j < m; ++j) {
        if constexpr (is_float_element_v<S>) {
            if (d.nan && is_nan(s[j])) {
                sub[j] = from_bits<S>(d.nan_sub), ++hits;
                continue;
            }
        }
        const U b = key_bits(s[j]);
        U key, value;
        if constexpr (sizeof(U) == 4 && std::endian::native == std::endian::little) {
            std::uint64_t pair;
            std::memcpy(&pair, slots + 2 * hash(b), sizeof pair);
            key = static_cast<U>(pair), value = static_cast<U>(pair >> 32);
        } else {
            const U* slot = slots + 2 * hash(b);
            key = slot[0], value = slot[1];
        }
        const U take = U(0) - U(key == b);  // all ones on a hit: a select
        sub[j] = from_bits<S>(static_cast<U>(b ^ ((value ^ b) & take)));
        hits += take & 1;
        // The home holds another key (not b, not empty): rare.
        if (((key ^ empty) & ~take) != 0) [[unlikely]] hits += chain_one(s[j], sub[j], d);
    }
    return hits;
}

template <class S>
std::size_t by_elements(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    std::size_t hits = 0;
    for (std::size_t j = 0; j < m; ++j) {
        S r = s[j];
        hits += substitute_one(s[j], r, d);
        sub[j] = r;
    }
    return hits;
}

// The NaN elements replaced, after a pass that left them (float sources
// with a NaN key); returns their count.
template <class S>
std::size_t nan_pass(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    std::size_t hits = 0;
    if constexpr (is_float_element_v<S>) {
        if (!d.nan) return 0;
        for (std::size_t j = 0; j < m; ++j) {
            if (is_nan(s[j])) sub[j] = from_bits<S>(d.nan_sub), ++hits;
        }
    }
    return hits;
}

// Each key compared without a branch (vectorised by the compiler where it
// can): N keys unrolled, or (N = 0) d.count.
template <class S, std::size_t N>
std::size_t keys_scalar(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    using U = KeyBits<S>;
    using Lane [[gnu::may_alias]] = U;  // the elements' bits, read and written in place
    const std::size_t count = N ? N : d.count;
    U keys[Substitution<S>::kMostKeys], subs[Substitution<S>::kMostKeys];
    for (std::size_t i = 0; i < count; ++i) keys[i] = d.keys[i], subs[i] = d.subs[i];
    const auto* in = reinterpret_cast<const Lane*>(s);
    auto* out = reinterpret_cast<Lane*>(sub);
    std::size_t hits = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const U x = in[j];
        U r = x, hit = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const U e = U(0) - U(x == keys[i]);  // all ones on a hit
            r = (subs[i] & e) | (r & ~e);
            hit |= e;
        }
        out[j] = r;
        hits += hit & 1;
    }
    return hits + nan_pass(s, sub, m, d);
}

// The small hash an element at a time (32-bit sources: the tag is the key).
template <class S>
std::size_t small_scalar(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    static_assert(sizeof(S) == 4);
    const KeyHash hash = d.small->hash;  // kept in registers: the stores may alias d
    const std::uint32_t* tag = d.small->tag;
    const std::uint32_t* value = d.small->value;
    std::size_t hits = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t b = key_bits(s[j]), h = hash.tag(b);
        const std::uint32_t take = 0u - std::uint32_t(tag[h] == b);  // all ones on a hit: a select
        sub[j] = from_bits<S>(b ^ ((value[h] ^ b) & take));
        hits += take & 1;
    }
    return hits + nan_pass(s, sub, m, d);
}

// The table by each element's bits; the flags ORed where some values fail.
template <class K, class O>
void table_as(const K* s, void* out, std::size_t m, const Table& t, bool& failed) noexcept {
    O* o = static_cast<O*>(out);
    const O* values = reinterpret_cast<const O*>(t.values.data());
    if (!t.fails) {
        std::size_t j = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // 8 bytes of indices a load, taken out by shifts.
            constexpr unsigned kEach = 8 / sizeof(K), kBits = 8 * sizeof(K);
            for (; j + kEach <= m; j += kEach) {
                std::uint64_t w;
                std::memcpy(&w, s + j, 8);
                for (unsigned k = 0; k < kEach; ++k) o[j + k] = values[static_cast<K>(w >> (kBits * k))];
            }
        }
        for (; j < m; ++j) o[j] = values[s[j]];
        return;
    }
    unsigned all = 0;
    for (std::size_t j = 0; j < m; ++j) o[j] = values[s[j]], all |= t.flags[s[j]];
    failed = (all & Table::kFails) != 0;
}

}  // namespace

TAVRIN_BEGIN_V3
namespace {
namespace at_v3 {

using simd::v3::AvxLookup;
using V = AvxLookup::V;

// NaN lanes of x replaced (float sources with a NaN key).
template <class S>
[[gnu::always_inline]] inline V with_nan(V x, V r, V& hit, const Substitution<S>& d) noexcept {
    if constexpr (is_float_element_v<S>) {
        if (d.nan) {
            const V e = AvxLookup::nan_lanes<sizeof(S)>(x);
            hit = AvxLookup::bor(hit, e);
            return AvxLookup::select(e, AvxLookup::splat<sizeof(S)>(d.nan_sub), r);
        }
    }
    return r;
}

// A compare and a blend a key a vector, each from the element itself (a
// stand-in equal to a later key is left alone).
template <class S, std::size_t N>
std::size_t keys_v3(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    constexpr std::size_t L = sizeof(S), step = AvxLookup::bytes / L;
    const std::size_t count = N ? N : d.count;
    V keys[Substitution<S>::kMostKeys], subs[Substitution<S>::kMostKeys];
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = AvxLookup::splat<L>(d.keys[i]);
        subs[i] = AvxLookup::splat<L>(d.subs[i]);
    }
    std::size_t hits = 0, j = 0;
    for (; j + step <= m; j += step) {
        const V x = AvxLookup::load(s + j);
        V r = x, hit = AvxLookup::zero();
        for (std::size_t i = 0; i < count; ++i) {
            const V e = AvxLookup::eq<L>(x, keys[i]);
            r = AvxLookup::select(e, subs[i], r);
            hit = AvxLookup::bor(hit, e);
        }
        AvxLookup::store(sub + j, with_nan<S>(x, r, hit, d));
        hits += static_cast<std::size_t>(std::popcount(AvxLookup::lane_mask<L>(hit)));
    }
    return hits + by_elements(s + j, sub + j, m - j, d);
}

// The small hash: each lane's slot fetched from registers (32-bit sources).
template <class S, unsigned kTables>
std::size_t small_v3(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    static_assert(sizeof(S) == 4);
    const VectorHash vhash(d.small->hash);
    V tags[kTables], values[kTables];
    for (unsigned k = 0; k < kTables; ++k) {
        tags[k] = AvxLookup::load(d.small->tag + 8 * k);
        values[k] = AvxLookup::load(d.small->value + 8 * k);
    }
    std::size_t hits = 0, j = 0;
    for (; j + 8 <= m; j += 8) {
        const Hashed h = hash8<KeyBits<S>, false>(reinterpret_cast<const KeyBits<S>*>(s + j), vhash);
        V hit = AvxLookup::eq<4>(fetch<kTables>(tags, h), h.tag);
        const V r = AvxLookup::blend32(h.lo, fetch<kTables>(values, h), hit);
        AvxLookup::store(sub + j, with_nan<S>(h.lo, r, hit, d));
        hits += static_cast<std::size_t>(std::popcount(AvxLookup::lane_mask<4>(hit)));
    }
    return hits + by_elements(s + j, sub + j, m - j, d);
}

// 8 elements a step: each home slot (32-bit sources: the next one too)
// gathered as a (key, stand-in) pair; a lane whose slots hold other keys
// goes on along its chain.
template <class S>
std::size_t slots_v3(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept {
    constexpr std::size_t L = sizeof(S);
    static_assert(L >= 4);
    const VectorHash vhash(d.slots->hash);
    const V empty = AvxLookup::splat<L>(d.slots->empty.key);
    const KeyBits<S>* slots = slot_pairs(*d.slots);
    std::size_t hits = 0, j = 0;
    for (; j + 8 <= m; j += 8) {
        const Hashed h = hash8<KeyBits<S>, true>(reinterpret_cast<const KeyBits<S>*>(s + j), vhash);
        std::uint32_t hit = 0, open = 0;  // lanes that hit; lanes decided (hit, or home empty)
        if constexpr (L == 4) {
            // The next slots, on demand only if a home holds another key.
            const V a = AvxLookup::gather64(slots, AvxLookup::low128(h.slot));
            const V b = AvxLookup::gather64(slots, AvxLookup::high128(h.slot));
            const V keys = AvxLookup::low_halves(a, b);
            V e = AvxLookup::eq<4>(keys, h.lo);
            V decided = AvxLookup::bor(e, AvxLookup::eq<4>(keys, empty));
            V r = AvxLookup::blend32(h.lo, AvxLookup::high_halves(a, b), e);
            if (!d.next_on_demand || AvxLookup::lane_mask<4>(decided) != 0xFFu) {
                const V a1 = AvxLookup::gather64(slots + 2, AvxLookup::low128(h.slot));
                const V b1 = AvxLookup::gather64(slots + 2, AvxLookup::high128(h.slot));
                const V next = AvxLookup::low_halves(a1, b1);
                const V e1 = AvxLookup::andnot(decided, AvxLookup::eq<4>(next, h.lo));
                r = AvxLookup::blend32(r, AvxLookup::high_halves(a1, b1), e1);
                e = AvxLookup::bor(e, e1);
                decided = AvxLookup::bor(decided, AvxLookup::bor(e1, AvxLookup::eq<4>(next, empty)));
            }
            AvxLookup::store(sub + j, with_nan<S>(h.lo, r, e, d));
            hit = AvxLookup::lane_mask<4>(e);
            open = AvxLookup::lane_mask<4>(AvxLookup::bor(decided, e));
        } else {
            const V index = AvxLookup::slli32<1>(h.slot);  // (key, stand-in) pairs of 64-bit words
            for (unsigned half = 0; half < 2; ++half) {
                const __m128i i = half == 0 ? AvxLookup::low128(index) : AvxLookup::high128(index);
                const V key = AvxLookup::gather64(slots, i), value = AvxLookup::gather64(slots + 1, i);
                const V x = AvxLookup::load(s + j + 4 * half);
                V e = AvxLookup::eq<8>(key, x);
                const V decided = AvxLookup::bor(e, AvxLookup::eq<8>(key, empty));
                AvxLookup::store(sub + j + 4 * half, with_nan<S>(x, AvxLookup::select(e, value, x), e, d));
                hit |= AvxLookup::lane_mask<8>(e) << (4 * half);
                open |= AvxLookup::lane_mask<8>(AvxLookup::bor(decided, e)) << (4 * half);
            }
        }
        hits += static_cast<std::size_t>(std::popcount(hit));
        for (std::uint32_t left = ~open & 0xFFu; left != 0; left &= left - 1) {
            const std::size_t k = j + static_cast<std::size_t>(std::countr_zero(left));
            hits += chain_one(s[k], sub[k], d);
        }
    }
    return hits + by_elements(s + j, sub + j, m - j, d);
}

// The marked lanes blended with the target a vector at a time, without a
// branch; words without a mark skipped, and a block without one left at
// once (a vectorised OR of its words).
template <std::size_t L>
std::size_t fill_v3(void* out, std::size_t m, const std::uint64_t* bits, const void* target) noexcept {
    constexpr std::size_t step = AvxLookup::bytes / L;
    std::uint64_t t = 0;
    std::memcpy(&t, target, L);
    const V value = AvxLookup::splat<L>(t);
    auto* o = static_cast<unsigned char*>(out);
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < (m + 63) / 64; ++w) any |= bits[w];
    if (any == 0) return 0;
    std::size_t j = 0, count = 0;
    for (; j + 64 <= m; j += 64) {
        const std::uint64_t w = bits[j / 64];
        if (w == 0) continue;
        count += static_cast<std::size_t>(std::popcount(w));
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 64; v += step) {
            const auto b = static_cast<std::uint32_t>(w >> v) & static_cast<std::uint32_t>((std::uint64_t{1} << step) - 1);
            unsigned char* p = o + (j + v) * L;
            AvxLookup::store(p, AvxLookup::select(AvxLookup::lanes_from_bits<L>(b), value, AvxLookup::load(p)));
        }
    }
    for (std::uint64_t w = j < m ? bits[j / 64] : 0; w != 0; w &= w - 1, ++count) {
        std::memcpy(o + (j + static_cast<std::size_t>(std::countr_zero(w))) * L, target, L);
    }
    return count;
}

}  // namespace at_v3
}  // namespace
TAVRIN_END_LEVEL

template <class S>
SubstituteFn<S> substitute_fn(Substitute how, std::size_t keys, unsigned small_bits) noexcept {
    using namespace at_v3;
    using Fn = SubstituteFn<S>;
    // One and two keys, the usual recodes' sentinels, unrolled.
    static constexpr dispatch::Variants<Fn> compared[3] = {{&keys_scalar<S, 0>, nullptr, nullptr, &keys_v3<S, 0>},
                                                           {&keys_scalar<S, 1>, nullptr, nullptr, &keys_v3<S, 1>},
                                                           {&keys_scalar<S, 2>, nullptr, nullptr, &keys_v3<S, 2>}};
    switch (how) {
        case Substitute::Keys:
            return compared[keys <= 2 ? keys : 0].get();
        case Substitute::SmallHash:
            if constexpr (sizeof(S) == 4) {
                static constexpr dispatch::Variants<Fn> small[3] = {{&small_scalar<S>, nullptr, nullptr, &small_v3<S, 1>},
                                                                    {&small_scalar<S>, nullptr, nullptr, &small_v3<S, 2>},
                                                                    {&small_scalar<S>, nullptr, nullptr, &small_v3<S, 4>}};
                return small[small_bits - SmallHash::kLeastBits].get();
            }
            return nullptr;
        case Substitute::Slots:
            if constexpr (sizeof(S) >= 4) {
                static constexpr dispatch::Variants<Fn> slots{&slots_scalar<S>, nullptr, nullptr, &slots_v3<S>};
                return slots.get();
            }
            return &slots_scalar<S>;
        case Substitute::Elements:
            break;
    }
    return &by_elements<S>;
}

FillFn fill_fn(std::size_t size) noexcept {
    using namespace at_v3;
    static constexpr dispatch::Variants<FillFn> fill[4] = {{nullptr, nullptr, nullptr, &fill_v3<1>},
                                                           {nullptr, nullptr, nullptr, &fill_v3<2>},
                                                           {nullptr, nullptr, nullptr, &fill_v3<4>},
                                                           {nullptr, nullptr, nullptr, &fill_v3<8>}};
    return fill[std::countr_zero(size)].get();
}

template <class S>
void table_convert(const S* s, void* out, std::size_t m, const Table& t, bool& failed) noexcept {
    const auto* k = reinterpret_cast<const KeyBits<S>*>(s);
    failed = false;
    if (t.size == 1) return table_as<KeyBits<S>, std::uint8_t>(k, out, m, t, failed);
    if (t.size == 2) return table_as<KeyBits<S>, std::uint16_t>(k, out, m, t, failed);
    if (t.size == 4) return table_as<KeyBits<S>, std::uint32_t>(k, out, m, t, failed);
    table_as<KeyBits<S>, std::uint64_t>(k, out, m, t, failed);
}

#define TAVRIN_ROW_(T, ...) \
    template SubstituteFn<T> substitute_fn<T>(Substitute, std::size_t, unsigned) noexcept;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
#define TAVRIN_ROW_(T) template void table_convert<T>(const T*, void*, std::size_t, const Table&, bool&) noexcept;
TAVRIN_ROW_(std::int8_t)
TAVRIN_ROW_(std::uint8_t)
TAVRIN_ROW_(std::int16_t)
TAVRIN_ROW_(std::uint16_t)
TAVRIN_ROW_(f16)
#undef TAVRIN_ROW_

}  // namespace tavrin_core::map
