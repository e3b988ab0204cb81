// The map scan's kernels. The block tests find a block's candidates (the
// elements that may hit a key), a bit an element, 64 a word; the block
// range gives the keys within a block's range. The fused paths, for blocks
// where many elements hit: each element replaced by its key's stand-in (a
// source value that converts exactly to the key's target) before the block
// is converted, or their targets written over the converted block, or the
// block converted by a table of every value's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index.hpp"

namespace tavrin_core::map {

// A bit a tag hash value of the keys: an element whose bit is clear hits
// no key. Sources of up to 16 bits index it by their bits, so that it is
// exact; wider ones by their tag hash, in 64 bits a key or more. The tag
// hash is linear in the bits, so keys a fixed step from the data (such as
// x + 0.25 against whole x) can share many of the data's bits: those
// elements cost a lookup each, bounded; the key hash, which mixes the
// bits, costs every element more, so a filter is rebuilt with it (`mixed`)
// only where its candidates prove mostly false.
struct Filter {
    static constexpr unsigned kBitsPerKeyLog2 = 6;           // few false candidates
    static constexpr unsigned kMinBits = 12, kMaxBits = 22;  // 512 B to 512 KiB
    std::vector<std::uint64_t> words;
    KeyHash hash;
    bool mixed = false;

    template <class S>
    void build(const MapIndex<S>& index, bool mix);
    std::uint32_t bit(std::uint64_t b) const noexcept { return mixed ? hash(b) : hash.tag(b); }
    bool has(std::uint64_t b) const noexcept {
        const std::uint32_t h = bit(b);
        return ((words[h >> 6] >> (h & 63)) & 1) != 0;
    }
};

// What a test compares with.
struct Marks {
    const std::uint64_t* keys = nullptr;  // the keys' bits; for the rows test its 32 row bytes
    std::size_t count = 0;
    const Filter* filter = nullptr;
    bool merge = false;  // ORed into the bits already there
    bool dense = false;  // many words have candidates: every word's masks taken at once
    const SmallHash* small = nullptr;
};

using MarkFn = void (*)(const void* block, std::size_t m, const Marks& marks, std::uint64_t* bits) noexcept;
// Whether the block has a candidate.
using AnyFn = bool (*)(const void* block, std::size_t m, const Marks& marks) noexcept;
struct BlockTest {
    MarkFn mark;
    AnyFn any;
};

// Elements (of U lanes) equal to one of the keys.
template <class U>
BlockTest keys_test() noexcept;
// Elements whose filter bit is set (by the key hash where `mixed`).
template <class U>
MarkFn filter_test(bool mixed) noexcept;
// NaN elements.
// Elements (of 32- or 64-bit lanes) whose tag is in the small hash of
// 2^bits slots (exact for 32-bit lanes); AVX2 only, null below it.
template <class U>
MarkFn small_hash_test(unsigned bits) noexcept;
template <class S>
MarkFn nan_test() noexcept;
// One-byte elements in the set of byte values given as two 16-byte rows:
// value v is in it if bit (v >> 4) % 8 of row v >> 7's byte v % 16 is set.
BlockTest rows_test() noexcept;
inline void add_to_rows(std::uint8_t* rows, std::uint8_t v) noexcept {
    rows[16 * (v >> 7) + (v & 15)] |= static_cast<std::uint8_t>(1u << ((v >> 4) & 7));
}

// The least and greatest order key of a block (NaNs left out; a float16 NaN
// widens the range), and whether it holds a NaN (asked for by want_nan;
// float16: whether its range reaches past the infinities).
template <class S>
struct BlockRange {
    Order<S> lo, hi;
    bool nan;
};

template <class S>
BlockRange<S> block_range(const S* s, std::size_t m, bool want_nan) noexcept;

// What a block's substitution reads.
template <class S>
struct Substitution {
    using U = KeyBits<S>;
    // Room for the most keys compared one by one (the plan's
    // kSubstituteKeys: 16 one-byte keys) and two more: at a bound of 16 the
    // compiler peels the key loops whole, 40 KB more code.
    static constexpr std::size_t kMostKeys = 18;

    // Keys compared one by one: their bits (a float zero key as both zeros)
    // and stand-ins.
    U keys[kMostKeys] = {}, subs[kMostKeys] = {};
    std::size_t count = 0;
    // NaN elements hit, and become nan_sub.
    bool nan = false;
    U nan_sub = 0;
    // The small hash in registers, its values the stand-ins (32-bit sources).
    const SmallHash* small = nullptr;
    // The keys' (key, stand-in) slots, empty ones (a free value twice, so
    // that they stand for themselves): an element's home slot holds its key,
    // or is empty, or leaves it to the chain, then (if some key overflowed)
    // to the index.
    const HashTable<U, U, false>* slots = nullptr;
    bool next_on_demand = false;  // the next slots gathered only where a home holds another key
    // The element-by-element lookup: stand-ins by key index.
    const MapIndex<S>* index = nullptr;
    const S* stand_in = nullptr;
};

enum class Substitute : std::uint8_t { Keys, SmallHash, Slots, Elements };

// Writes s[0..m) with each hit replaced into sub; returns the hits.
template <class S>
using SubstituteFn = std::size_t (*)(const S* s, S* sub, std::size_t m, const Substitution<S>& d) noexcept;

// The kernel of `how` (comparing `keys` keys, or a small hash of
// 2^small_bits slots) at the active level: Keys, Slots and Elements at
// every level, SmallHash at AVX2 only (null below it, and for widths it
// does not take).
template <class S>
SubstituteFn<S> substitute_fn(Substitute how, std::size_t keys, unsigned small_bits) noexcept;

// Writes the `size`-byte target over each element of out[0..m) whose bit
// is set; returns their count. At AVX2, null below it.
using FillFn = std::size_t (*)(void* out, std::size_t m, const std::uint64_t* bits, const void* target) noexcept;
FillFn fill_fn(std::size_t size) noexcept;

// The results of every value of an 8- or 16-bit source: `size`-byte
// targets by the value's bits, and a flag where the value's conversion
// fails.
struct Table {
    static constexpr std::uint8_t kFails = 1;
    std::vector<unsigned char> values;
    std::vector<std::uint8_t> flags;
    std::size_t size = 0;
    bool fails = false;  // some value's conversion fails
};

// Converts s[0..m) into out by the table; `failed` set if an element's
// conversion fails (out is then to be redone).
template <class S>
void table_convert(const S* s, void* out, std::size_t m, const Table& t, bool& failed) noexcept;

}  // namespace tavrin_core::map
