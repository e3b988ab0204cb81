// The fused paths of the map scan, for blocks where many elements hit:
// every element replaced by its key's stand-in (a source value that
// converts exactly to the key's target) before the block is converted, or
// the block converted by a table of the results of every source value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index.hpp"

namespace tavrin_core::map {

// What a block's substitution reads.
template <class S>
struct Substitution {
    using U = KeyBits<S>;
    static constexpr std::size_t kMostKeys = 18;  // compared keys, a float zero's other sign and one more

    // Keys compared one by one: their bits (a float zero key as both zeros)
    // and stand-ins.
    U keys[kMostKeys] = {}, subs[kMostKeys] = {};
    std::size_t count = 0;
    // NaN elements hit, and become nan_sub.
    bool nan = false;
    U nan_sub = 0;
    // The small hash in registers, its values the stand-ins (32-bit sources).
    const SmallHash* small = nullptr;
    // The index's slots as (key, stand-in) pairs, empty ones (empty, empty):
    // an element's home slot holds its key, or is empty, or leaves it to
    // the index.
    const U* slots = nullptr;
    KeyHash hash;
    U empty = 0;
    bool overflow = false;  // some key is found only by the index
    // The element-by-element lookup: stand-ins by key index.
    const MapIndex<S>* index = nullptr;
    const S* stand_in = nullptr;
};

enum class Substitute : std::uint8_t { Keys, SmallHash, Slots, Elements };

// Writes s[0..m) with each hit replaced into sub; returns the hits.
template <class S>
using SubstituteFn = std::size_t (*)(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept;

// The kernel of `how` at the active level (Elements at every level; the
// others at AVX2 only, null below it). small_bits: the small hash's.
template <class S>
SubstituteFn<S> substitute_fn(Substitute how, unsigned small_bits) noexcept;

// The results of every value of an 8- or 16-bit source: `size`-byte
// targets by the value's bits, and flags: kFails (the value's conversion
// fails), kHit (the value is a key).
struct Table {
    static constexpr std::uint8_t kFails = 1, kHit = 2;
    std::vector<unsigned char> values;
    std::vector<std::uint8_t> flags;
    std::size_t size = 0;
    bool fails = false;  // some value's conversion fails
};

// Converts s[0..m) into out by the table; returns the hits, `failed` set
// if an element's conversion fails (out is then to be redone).
template <class S>
std::size_t table_convert(const S* s, void* out, std::size_t m, const Table& t, bool& failed) noexcept;

}  // namespace tavrin_core::map
