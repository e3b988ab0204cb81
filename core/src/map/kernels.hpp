// The map scan's kernels: the block tests (a bit a candidate, an element
// that may hit a key), the block range, and the fused paths' substitution,
// fill and table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index.hpp"

namespace tavrin_core::map {

// A bit a hash value of the keys: an element whose bit is clear hits no
// key. Sources of up to 16 bits index it by their bits (exact); wider ones
// by their tag hash, 64 bits a key. The tag hash is linear, so keys a step
// from the data (x + 0.25 against whole x) can share its bits; the filter
// is then rebuilt by the key hash (`mixed`), which costs more an element.
struct Filter {
    static constexpr unsigned kBitsPerKeyLog2 = 6;           // few false candidates
    static constexpr unsigned kMinBits = 12, kMaxBits = 22;  // 512 B to 512 KiB
    std::vector<std::uint64_t> words;
    KeyHash hash;
    bool mixed = false;

    template <class S>
    void build(const MapIndex<S>& index, bool mix);
    std::uint32_t bit(std::uint64_t b) const noexcept { return mixed ? hash(b) : hash.tag(b); }
};

// What a test compares with.
struct Marks {
    const std::uint64_t* keys = nullptr;  // the keys' bits; the rows test's 32 bytes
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
// Elements whose tag is in the small hash of 2^bits slots: 32- and 64-bit
// lanes at every level (below AVX2 an element at a time), 16-bit lanes at
// AVX2; else null.
template <class U>
MarkFn small_hash_test(unsigned bits) noexcept;
// NaN elements.
template <class S>
MarkFn nan_test() noexcept;
// One-byte elements in a set held as two 16-byte rows: v is in it if bit
// (v >> 4) % 8 of row v >> 7's byte v % 16 is set.
BlockTest rows_test() noexcept;
[[gnu::always_inline]] inline void add_to_rows(std::uint8_t* rows, std::uint8_t v) noexcept {
    rows[16 * (v >> 7) + (v & 15)] |= static_cast<std::uint8_t>(1u << ((v >> 4) & 7));
}

// The marks of bits[0..words): the words that hold one, and (if `ones`)
// the set bits. By the popcount instruction where the level has it.
struct MarkCount {
    std::size_t marked = 0, words = 0;
};
MarkCount count_marks(const std::uint64_t* bits, std::size_t words, bool ones) noexcept;

// A block's least and greatest order key (NaNs left out, but a float16 NaN
// widens it), and whether it holds a NaN (if want_nan; float16: whether it
// reaches past the infinities).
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
    // The plan's most compared keys (16) and two more: at 16 the compiler
    // peels the key loops whole, 40 KB more code.
    static constexpr std::size_t kMostKeys = 18;

    // Keys compared (a float zero as both zeros) and their stand-ins.
    U keys[kMostKeys] = {}, subs[kMostKeys] = {};
    std::size_t count = 0;
    // NaN elements hit, and become nan_sub.
    bool nan = false;
    U nan_sub = 0;
    // The small hash, its values the stand-ins (32-bit sources).
    const SmallHash* small = nullptr;
    // (key, stand-in) slots, empty ones a free value twice (so that they
    // stand for themselves); past a full chain, the index.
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

// The kernel of `how` (for `keys` keys, or a small hash of 2^small_bits
// slots) at the active level; SmallHash for 32-bit sources only.
template <class S>
SubstituteFn<S> substitute_fn(Substitute how, std::size_t keys, unsigned small_bits) noexcept;

// Writes the `size`-byte target over each element of out[0..m) whose bit
// is set; returns their count. Null below AVX2.
using FillFn = std::size_t (*)(void* out, std::size_t m, const std::uint64_t* bits, const void* target) noexcept;
FillFn fill_fn(std::size_t size) noexcept;

// Every value's result for an 8- or 16-bit source, by its bits, and a flag
// where its conversion fails.
struct Table {
    static constexpr std::uint8_t kFails = 1;
    std::vector<unsigned char> values;
    std::vector<std::uint8_t> flags;
    std::size_t size = 0;
    bool fails = false;  // some value's conversion fails
};

// Converts s[0..m) by the table; `failed` where an element fails.
template <class S>
void table_convert(const S* s, void* out, std::size_t m, const Table& t, bool& failed) noexcept;

}  // namespace tavrin_core::map
