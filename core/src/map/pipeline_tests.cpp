// The pipeline's block tests (which elements may hit a key), baseline and AVX2.
#include "kernels.hpp"

#include <algorithm>
#include <bit>

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "hash8.hpp"

namespace tavrin_core::map {

template <class S>
void Filter::build(const MapIndex<S>& index, bool mix) {
    unsigned bits = 8 * sizeof(S);
    hash = KeyHash{1, 0, 1, 0};  // sources of up to 16 bits: their bits
    if constexpr (sizeof(S) > 2) {
        const std::size_t n = std::max<std::size_t>(index.items(), 1);
        bits = std::clamp(static_cast<unsigned>(std::bit_width((n << kBitsPerKeyLog2) - 1)), kMinBits, kMaxBits);
        hash = KeyHash::make(1, bits);
    }
    mixed = mix && sizeof(S) > 2;
    words.assign((std::size_t{1} << bits) / 64, 0);
    index.for_each_item([&](std::uint64_t b, std::uint32_t) {
        const std::uint32_t h = bit(b);
        words[h >> 6] |= std::uint64_t{1} << (h & 63);
    });
}

#define TAVRIN_ROW_(T, ...) template void Filter::build<T>(const MapIndex<T>&, bool);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

namespace {

// Marks elements [0, m) by a scalar rule: whole words 8 elements a byte,
// by constant shifts.
template <class U, class One>
void mark_elements(const U* s, std::size_t m, One one, std::uint64_t* bits, bool merge) noexcept {
    for (std::size_t j = 0; j < m; j += 64) {
        std::uint64_t w = 0;
        if (j + 64 <= m) {
            for (std::size_t v = 0; v < 64; v += 8) {
                std::uint64_t b = 0;
#pragma GCC unroll 8
                for (unsigned k = 0; k < 8; ++k) b |= static_cast<std::uint64_t>(one(s[j + v + k])) << k;
                w |= b << v;
            }
        } else {
            for (std::size_t v = 0; j + v < m; ++v) w |= static_cast<std::uint64_t>(one(s[j + v])) << v;
        }
        bits[j / 64] = merge ? bits[j / 64] | w : w;
    }
}

// A test's scalar form, a pass at a time (a key a pass for the keys test):
// One::one(marks, pass, x) for one element. (Out of line: the vector form's
// tail calls it.)
template <class One>
[[gnu::noinline]] void mark_baseline(const void* block, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
    using U = typename One::Lane;
    for (std::size_t i = 0; i < std::max<std::size_t>(One::passes(a), 1); ++i) {
        const auto one = [&](U x) { return i < One::passes(a) && One::one(a, i, x); };
        mark_elements(static_cast<const U*>(block), m, one, bits, a.merge || i > 0);
    }
}

template <class One>
bool any_baseline(const void* block, std::size_t m, const Marks& a) noexcept {
    const auto* s = static_cast<const typename One::Lane*>(block);
    bool any = false;
    for (std::size_t i = 0; i < One::passes(a); ++i) {
        for (std::size_t j = 0; j < m; ++j) any |= One::one(a, i, s[j]);  // a loop the compiler vectorises
    }
    return any;
}

// The tests' scalar forms, of lanes U; one pass but for the keys test's.
template <class U>
struct OnePass {
    using Lane = U;
    static std::size_t passes(const Marks&) noexcept { return 1; }
};

template <class U>
struct KeyOne : OnePass<U> {
    static std::size_t passes(const Marks& a) noexcept { return a.count; }
    static bool one(const Marks& a, std::size_t i, U x) noexcept { return x == static_cast<U>(a.keys[i]); }
};

template <class U, bool kMixed>
struct FilterOne : OnePass<U> {
    static bool one(const Marks& a, std::size_t, U x) noexcept {
        const std::uint32_t h = kMixed ? a.filter->hash(x) : a.filter->hash.tag(x);
        return ((a.filter->words[h >> 6] >> (h & 63)) & 1) != 0;
    }
};

template <class U>
struct SmallHashOne : OnePass<U> {
    static bool one(const Marks& a, std::size_t, U x) noexcept { return a.small->tag[a.small->hash.tag(x)] == tag_of(x); }
};

template <class S>
struct NanOne : OnePass<KeyBits<S>> {
    static bool one(const Marks&, std::size_t, KeyBits<S> x) noexcept { return is_nan(from_bits<S>(x)); }
};

struct RowsOne : OnePass<std::uint8_t> {
    static bool one(const Marks& a, std::size_t, std::uint8_t x) noexcept {
        const auto* rows = reinterpret_cast<const std::uint8_t*>(a.keys);
        return ((rows[16 * (x >> 7) + (x & 15)] >> ((x >> 4) & 7)) & 1) != 0;
    }
};

}  // namespace

TAVRIN_BEGIN_V3
namespace {
namespace at_v3 {

using simd::v3::AvxLookup;
using V = AvxLookup::V;

// The vector tests' loop: 64 elements a word, by hits(p) (the lanes at p
// compared) and mask(r) (a bit a lane). Words without a candidate cost an
// OR a vector and a test; where many have one (`dense`), every word's masks
// are taken. Returns where the caller's tail starts.
template <class Test, class U>
[[gnu::always_inline]] inline std::uint64_t word_masks(const U* p, const Test& test) noexcept {
    std::uint64_t w = 0;
#pragma GCC unroll 16
    for (std::size_t v = 0; v < 64; v += Test::step) w |= std::uint64_t{test.mask(test.hits(p + v))} << v;
    return w;
}
template <class Test, class U>
[[gnu::noinline, gnu::cold]] std::uint64_t word_masks_cold(const U* p, const Test& test) noexcept {
    return word_masks(p, test);
}

template <class Test, class U>
[[gnu::always_inline]] inline std::size_t mark_words(const U* s, std::size_t m, const Test& test, std::uint64_t* bits,
                                                     bool merge, bool dense) noexcept {
    std::size_t j = 0;
    for (; j + 64 <= m; j += 64) {
        std::uint64_t w;
        if (dense) {
            w = word_masks(s + j, test);
        } else {
            // ORed as a tree; the masks found again, out of line, if any.
            V r[64 / Test::step];
#pragma GCC unroll 16
            for (std::size_t v = 0; v < 64; v += Test::step) r[v / Test::step] = test.hits(s + j + v);
#pragma GCC unroll 16
            for (std::size_t k = 1; k < 64 / Test::step; k *= 2) {
                for (std::size_t v = 0; v + k < 64 / Test::step; v += 2 * k) r[v] = AvxLookup::bor(r[v], r[v + k]);
            }
            w = AvxLookup::any(r[0]) ? word_masks_cold(s + j, test) : 0;
        }
        bits[j / 64] = merge ? bits[j / 64] | w : w;
    }
    return j;
}

// A vector test: Test(marks, pass) for a pass, hits and mask over vectors;
// its scalar form (Test::One) takes the tail.
template <class Test>
void mark_v3(const void* block, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
    using U = typename Test::Lane;
    const U* s = static_cast<const U*>(block);
    std::size_t j = 0;
    for (std::size_t i = 0; i < Test::passes(a); ++i) {
        j = mark_words(s, m, Test(a, i), bits, a.merge || i > 0, a.dense || Test::kDense);
    }
    if (j < m) mark_baseline<typename Test::One>(s + j, m - j, a, bits + j / 64);
}

template <class Test>
bool any_v3(const void* block, std::size_t m, const Marks& a) noexcept {
    using U = typename Test::Lane;
    constexpr std::size_t step = Test::step;
    const U* s = static_cast<const U*>(block);
    const std::size_t whole = m / (4 * step) * (4 * step);
    V any = AvxLookup::zero();
    for (std::size_t i = 0; i < Test::passes(a); ++i) {
        const Test t(a, i);
        for (std::size_t j = 0; j < whole; j += 4 * step) {
            // Four vectors ORed as a tree: the running OR waits once.
            const V x = AvxLookup::bor(t.hits(s + j), t.hits(s + j + step));
            const V y = AvxLookup::bor(t.hits(s + j + 2 * step), t.hits(s + j + 3 * step));
            any = AvxLookup::bor(any, AvxLookup::bor(x, y));
        }
    }
    return AvxLookup::any(any) || any_baseline<typename Test::One>(s + whole, m - whole, a);
}

// A vector test with scalar form One, a bit a lane of L bytes (a vector of
// 32 / L lanes), the masks taken only where there are candidates.
template <class ScalarForm, std::size_t L = sizeof(typename ScalarForm::Lane)>
struct Lanes : ScalarForm {
    using One = ScalarForm;
    static constexpr std::size_t step = AvxLookup::bytes / L;
    static constexpr bool kDense = false;
    std::uint32_t mask(V r) const noexcept { return AvxLookup::lane_mask<L>(r); }
};

// A pass a key (the loads fold into the comparisons).
template <class U>
struct KeyTest : Lanes<KeyOne<U>> {
    V want;

    KeyTest(const Marks& a, std::size_t i) noexcept : want(AvxLookup::splat<sizeof(U)>(static_cast<U>(a.keys[i]))) {}
    V hits(const U* p) const noexcept { return AvxLookup::eq<sizeof(U)>(AvxLookup::load(p), want); }
};

// 8 elements a gather of their filter words (masks always taken: found
// again, the gathers would cost twice).
template <class U, bool kMixed>
struct FilterTest : Lanes<FilterOne<U, kMixed>, 4> {
    static constexpr bool kDense = true;
    VectorHash vhash;
    const std::uint64_t* words;

    FilterTest(const Marks& a, std::size_t) noexcept : vhash(a.filter->hash), words(a.filter->words.data()) {}
    V hits(const U* p) const noexcept {
        const V h = hash8<U, kMixed>(p, vhash).slot;
        const V word = AvxLookup::gather32(words, AvxLookup::srli32<5>(h));
        // The hash's bit moved to the sign.
        return AvxLookup::sllv32(word, AvxLookup::andnot(h, AvxLookup::splat<4>(31)));
    }
};

// The small hash's slots fetched from registers, no gather.
template <class U, unsigned kTables>
struct SmallHashTest : Lanes<SmallHashOne<U>, 4> {
    VectorHash vhash;
    V tags[kTables];

    SmallHashTest(const Marks& a, std::size_t) noexcept : vhash(a.small->hash) {
        for (unsigned k = 0; k < kTables; ++k) tags[k] = AvxLookup::load(a.small->tag + 8 * k);
    }
    V hits(const U* p) const noexcept {
        const Hashed h = hash8<U, false>(p, vhash);
        return AvxLookup::eq<4>(fetch<kTables>(tags, h), h.tag);
    }
};

template <class S>
struct NanTest : Lanes<NanOne<S>> {
    using Lane = KeyBits<S>;
    NanTest(const Marks&, std::size_t) noexcept {}
    V hits(const Lane* p) const noexcept { return AvxLookup::nan_lanes<sizeof(S)>(AvxLookup::load(p)); }
};

// Two shuffles (the row by the top bit, the bit by the high nibble), as
// cheap for 256 values as for one.
struct RowsTest : Lanes<RowsOne> {
    alignas(16) static constexpr std::uint8_t kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    V low, high, bit, nibble;

    RowsTest(const Marks& a, std::size_t) noexcept
        : low(AvxLookup::broadcast128(a.keys)), high(AvxLookup::broadcast128(a.keys + 2)),
          bit(AvxLookup::broadcast128(kBit)), nibble(AvxLookup::splat<1>(0x0F)) {}
    // Nonzero bytes where in the set.
    V hits(const std::uint8_t* p) const noexcept {
        const V v = AvxLookup::load(p);
        const V lo = AvxLookup::band(v, nibble);
        const V row = AvxLookup::select(v, AvxLookup::shuffle_bytes(high, lo), AvxLookup::shuffle_bytes(low, lo));
        return AvxLookup::band(row, AvxLookup::shuffle_bytes(bit, AvxLookup::band(AvxLookup::srli16<4>(v), nibble)));
    }
    std::uint32_t mask(V r) const noexcept { return ~AvxLookup::byte_mask(AvxLookup::eq<1>(r, AvxLookup::zero())); }
};

}  // namespace at_v3
}  // namespace
TAVRIN_END_LEVEL

namespace {

template <class Test>
BlockTest block_test() noexcept {
    using One = typename Test::One;
    static constexpr dispatch::Variants<MarkFn> mark{&mark_baseline<One>, nullptr, nullptr, &at_v3::mark_v3<Test>};
    static constexpr dispatch::Variants<AnyFn> any{&any_baseline<One>, nullptr, nullptr, &at_v3::any_v3<Test>};
    return {mark.get(), any.get()};
}

}  // namespace

template <class U>
BlockTest keys_test() noexcept {
    return block_test<at_v3::KeyTest<U>>();
}
template <class U>
MarkFn filter_test(bool mixed) noexcept {
    return mixed ? block_test<at_v3::FilterTest<U, true>>().mark : block_test<at_v3::FilterTest<U, false>>().mark;
}
template <class U>
MarkFn small_hash_test(unsigned bits) noexcept {
    if constexpr (sizeof(U) >= 2) {
        // Below AVX2 by its scalar test, for any size; not for 16-bit lanes,
        // whose filter bit (the element's own) costs less one at a time.
        using namespace at_v3;
        static constexpr MarkFn one = sizeof(U) >= 4 ? &mark_baseline<SmallHashOne<U>> : nullptr;
        static constexpr dispatch::Variants<MarkFn> mark[3] = {{one, nullptr, nullptr, &mark_v3<SmallHashTest<U, 1>>},
                                                               {one, nullptr, nullptr, &mark_v3<SmallHashTest<U, 2>>},
                                                               {one, nullptr, nullptr, &mark_v3<SmallHashTest<U, 4>>}};
        return mark[bits - SmallHash::kLeastBits].get();
    }
    return nullptr;
}
template <class S>
MarkFn nan_test() noexcept {
    return block_test<at_v3::NanTest<S>>().mark;
}
BlockTest rows_test() noexcept { return block_test<at_v3::RowsTest>(); }

namespace {

// The set bits of x, without the popcount instruction (the baseline lacks
// it, and the library call costs more than this).
[[gnu::always_inline]] inline std::size_t bit_count(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

using CountFn = MarkCount (*)(const std::uint64_t*, std::size_t, bool) noexcept;

MarkCount count_baseline(const std::uint64_t* bits, std::size_t words, bool ones) noexcept {
    MarkCount c;
    for (std::size_t w = 0; w < words; ++w) c.words += bits[w] != 0;
    if (ones) {
        for (std::size_t w = 0; w < words; ++w) c.marked += bit_count(bits[w]);
    }
    return c;
}

}  // namespace

TAVRIN_BEGIN_SSE41
namespace {
MarkCount count_popcnt(const std::uint64_t* bits, std::size_t words, bool ones) noexcept {
    MarkCount c;
    for (std::size_t w = 0; w < words; ++w) {
        c.words += bits[w] != 0;
        if (ones) c.marked += static_cast<std::size_t>(std::popcount(bits[w]));
    }
    return c;
}
}  // namespace
TAVRIN_END_LEVEL

MarkCount count_marks(const std::uint64_t* bits, std::size_t words, bool ones) noexcept {
    static constexpr dispatch::Variants<CountFn> count{&count_baseline, &count_popcnt, nullptr, nullptr};
    return count.get()(bits, words, ones);
}

#define TAVRIN_ROW_(U)                          \
    template BlockTest keys_test<U>() noexcept; \
    template MarkFn small_hash_test<U>(unsigned) noexcept;
TAVRIN_ROW_(std::uint8_t)
TAVRIN_ROW_(std::uint16_t)
TAVRIN_ROW_(std::uint32_t)
TAVRIN_ROW_(std::uint64_t)
#undef TAVRIN_ROW_
// (One-byte sources' many keys take the byte set.)
template MarkFn filter_test<std::uint16_t>(bool) noexcept;
template MarkFn filter_test<std::uint32_t>(bool) noexcept;
template MarkFn filter_test<std::uint64_t>(bool) noexcept;
template MarkFn nan_test<f16>() noexcept;
template MarkFn nan_test<float>() noexcept;
template MarkFn nan_test<double>() noexcept;

}  // namespace tavrin_core::map
