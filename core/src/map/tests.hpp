// The tests that find a block's candidates (the elements that may hit a
// key): each takes a block and marks a bit an element, 64 a word. And the
// range of a block, for the keys within it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index.hpp"

namespace tavrin_core::map {

// A bit a hash value of the keys' bits: an element whose bit is clear hits
// no key. Sources of up to 16 bits index it by their bits, so that it is
// exact; wider ones by their hash, in a table of 64 bits a key or more.
struct Filter {
    static constexpr unsigned kBitsPerKeyLog2 = 6;  // few false candidates
    static constexpr unsigned kMinBits = 12, kMaxBits = 22;  // 512 B to 512 KiB
    std::vector<std::uint64_t> words;
    KeyHash hash;

    template <class S>
    void build(const MapIndex<S>& index);
    bool has(std::uint64_t b) const noexcept {
        const std::uint32_t h = hash(b);
        return ((words[h >> 6] >> (h & 63)) & 1) != 0;
    }
};

// What a test compares with.
struct Marks {
    const std::uint64_t* keys = nullptr;  // the keys' bits; for the rows test its 32 row bytes
    std::size_t count = 0;
    const SmallHash* small = nullptr;
    const Filter* filter = nullptr;
    bool merge = false;  // ORed into the bits already there
    bool dense = false;  // many words have candidates: every word's masks taken at once
};

using MarkFn = void (*)(const void* block, std::size_t m, const Marks& marks, std::uint64_t* bits) noexcept;

// Elements (of U lanes) equal to one of the keys.
template <class U>
MarkFn keys_test() noexcept;
// Elements whose tag the small hash (of 2^bits slots) holds; 32- and 64-bit
// sources at AVX2 only, null otherwise.
template <class U>
MarkFn small_hash_test(unsigned bits) noexcept;
// Elements whose filter bit is set.
template <class U>
MarkFn filter_test() noexcept;
// NaN elements.
template <class S>
MarkFn nan_test() noexcept;
// One-byte elements in the set of byte values given as two 16-byte rows:
// value v is in it if bit (v >> 4) % 8 of row v >> 7's byte v % 16 is set.
MarkFn rows_test() noexcept;
void add_to_rows(std::uint8_t* rows, std::uint8_t v) noexcept;
bool in_rows(const std::uint8_t* rows, std::uint8_t v) noexcept;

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

}  // namespace tavrin_core::map
