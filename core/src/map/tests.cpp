// The block tests and block ranges of the map scan, at the baseline and at
// AVX2.
#include "tests.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <utility>

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "hash8.hpp"

// The V3 helpers pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core::map {

using simd::AvxInt;
using V = AvxInt::V;

template <class S>
void Filter::build(const MapIndex<S>& index) {
    unsigned bits = 8 * sizeof(S);
    hash = KeyHash::identity();  // sources of up to 16 bits: their bits
    if constexpr (sizeof(S) > 2) {
        const std::size_t n = std::max<std::size_t>(index.items(), 1);
        bits = std::clamp(static_cast<unsigned>(std::bit_width((n << kBitsPerKeyLog2) - 1)), kMinBits, kMaxBits);
        hash = KeyHash::make(1, bits);
    }
    words.assign((std::size_t{1} << bits) / 64, 0);
    index.for_each_item([&](std::uint64_t b, std::uint32_t) {
        const std::uint32_t h = hash(b);
        words[h >> 6] |= std::uint64_t{1} << (h & 63);
    });
}

#define TAVRIN_ROW_(T, ...) template void Filter::build<T>(const MapIndex<T>&);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

namespace {

// Marks elements [j, m) (j a multiple of 64) by a scalar rule.
template <class U, class One>
void mark_elements(const U* s, std::size_t j, std::size_t m, One one, std::uint64_t* bits, bool merge) noexcept {
    for (; j < m; j += 64) {
        std::uint64_t w = 0;
        for (std::size_t v = 0; v < 64 && j + v < m; ++v) w |= static_cast<std::uint64_t>(one(s[j + v])) << v;
        bits[j / 64] = merge ? bits[j / 64] | w : w;
    }
}

// The one loop of the vector tests: 64 elements a word, by hits(p) (the
// comparison result of the lanes at p) and mask(r) (a bit a lane). Words
// without a candidate, the usual ones, cost one OR a vector and a test;
// where many have one (`dense`), every word's masks are taken at once.
// Returns where the tail, left to the caller, starts.
template <class Test, class U>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::uint64_t word_masks(const U* p, const Test& test) noexcept {
    std::uint64_t w = 0;
#pragma GCC unroll 16
    for (std::size_t v = 0; v < 64; v += Test::step) w |= std::uint64_t{test.mask(test.hits(p + v))} << v;
    return w;
}
template <class Test, class U>
TAVRIN_TARGET_V3 [[gnu::noinline, gnu::cold]] std::uint64_t word_masks_cold(const U* p, const Test& test) noexcept {
    return word_masks(p, test);
}

template <bool kMerge, class Test, class U>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::size_t mark_words(const U* s, std::size_t m, const Test& test,
                                                                      std::uint64_t* bits, bool dense) noexcept {
    std::size_t j = 0;
    if (dense) {
        for (; j + 64 <= m; j += 64) bits[j / 64] = (kMerge ? bits[j / 64] : 0) | word_masks(s + j, test);
        return j;
    }
    for (; j + 64 <= m; j += 64) {
        // ORed as a tree, so no chain of ORs waits on itself; the masks
        // found again, out of line, where there is a candidate.
        V r[64 / Test::step];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < 64; v += Test::step) r[v / Test::step] = test.hits(s + j + v);
#pragma GCC unroll 16
        for (std::size_t k = 1; k < 64 / Test::step; k *= 2) {
            for (std::size_t v = 0; v + k < 64 / Test::step; v += 2 * k) r[v] = AvxInt::bor(r[v], r[v + k]);
        }
        const std::uint64_t w = AvxInt::any(r[0]) ? word_masks_cold(s + j, test) : 0;
        bits[j / 64] = (kMerge ? bits[j / 64] : 0) | w;
    }
    return j;
}

// A test at both levels: Test::one(marks, x) decides one element, Test's
// vector form (made from the marks) 64 a word.
template <class Test>
void mark_baseline(const void* block, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
    using U = typename Test::Lane;
    mark_elements(static_cast<const U*>(block), 0, m, [&](U x) { return Test::one(a, x); }, bits, a.merge);
}

template <class Test>
TAVRIN_TARGET_V3 void mark_v3(const void* block, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
    using U = typename Test::Lane;
    const U* s = static_cast<const U*>(block);
    const std::size_t j = Test::run(s, m, a, bits);
    mark_elements(s, j, m, [&](U x) { return Test::one(a, x); }, bits, a.merge);
}

// One pass for the whole test (the usual case), ORed into the bits if kMerge.
template <class Test, bool kMerge = false>
struct OnePass {
    template <class U>
    TAVRIN_TARGET_V3 static std::size_t run(const U* s, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
        return mark_words<kMerge>(s, m, Test(a), bits, a.dense);
    }
};

// Elements equal to a key: a pass a key (as cheap per key as one pass
// comparing with all; the loads fold into the comparisons).
template <class U>
struct KeyTest {
    using Lane = U;
    static constexpr std::size_t step = 32 / sizeof(U);
    V want;

    static bool one(const Marks& a, U x) noexcept {
        bool hit = false;
        for (std::size_t i = 0; i < a.count; ++i) hit |= x == static_cast<U>(a.keys[i]);
        return hit;
    }
    TAVRIN_TARGET_V3 V hits(const U* p) const noexcept { return AvxInt::eq<sizeof(U)>(AvxInt::load(p), want); }
    TAVRIN_TARGET_V3 std::uint32_t mask(V r) const noexcept { return AvxInt::lane_mask<sizeof(U)>(r); }
    TAVRIN_TARGET_V3 static std::size_t run(const U* s, std::size_t m, const Marks& a, std::uint64_t* bits) noexcept {
        std::size_t j = 0;
        for (std::size_t i = 0; i < a.count; ++i) {
            const KeyTest test{AvxInt::splat<sizeof(U)>(static_cast<U>(a.keys[i]))};
            j = i == 0 ? mark_words<false>(s, m, test, bits, a.dense) : mark_words<true>(s, m, test, bits, a.dense);
        }
        return j;
    }
};

// Elements whose tag the small hash holds (kTables: its 8-slot tables).
template <class U, unsigned kTables>
struct SmallHashTest : OnePass<SmallHashTest<U, kTables>> {
    using Lane = U;
    static constexpr std::size_t step = 8;
    VectorHash vhash;
    V tags[4];

    static bool one(const Marks& a, U x) noexcept { return a.small->has(x); }
    TAVRIN_TARGET_V3 explicit SmallHashTest(const Marks& a) noexcept : vhash(a.small->hash) {
        for (unsigned k = 0; k < 4; ++k) tags[k] = AvxInt::load(a.small->tag + 8 * (k % kTables));
    }
    TAVRIN_TARGET_V3 V hits(const U* p) const noexcept {
        const Hashed h = hash8<U, false>(p, vhash);
        return AvxInt::eq<4>(fetch<kTables>(tags, h), h.tag);
    }
    TAVRIN_TARGET_V3 std::uint32_t mask(V r) const noexcept { return AvxInt::lane_mask<4>(r); }
};

// Elements whose filter bit is set, 8 a gather of their table words.
template <class U>
struct FilterTest : OnePass<FilterTest<U>> {
    using Lane = U;
    static constexpr std::size_t step = 8;
    VectorHash vhash;
    const std::uint64_t* words;

    static bool one(const Marks& a, U x) noexcept { return a.filter->has(x); }
    TAVRIN_TARGET_V3 explicit FilterTest(const Marks& a) noexcept : vhash(a.filter->hash), words(a.filter->words.data()) {}
    TAVRIN_TARGET_V3 V hits(const U* p) const noexcept {
        const V h = hash8(p, vhash).slot;
        const V word = AvxInt::gather32(words, AvxInt::srli32<5>(h));
        // The hash's bit moved to the sign.
        return AvxInt::sllv32(word, AvxInt::andnot(h, AvxInt::splat<4>(31)));
    }
    TAVRIN_TARGET_V3 std::uint32_t mask(V r) const noexcept { return AvxInt::lane_mask<4>(r); }
};

template <class S>
struct NanTest : OnePass<NanTest<S>, true> {
    using Lane = KeyBits<S>;
    static constexpr std::size_t step = 32 / sizeof(S);

    static bool one(const Marks&, Lane x) noexcept { return is_nan(from_bits<S>(x)); }
    TAVRIN_TARGET_V3 explicit NanTest(const Marks&) noexcept {}
    TAVRIN_TARGET_V3 V hits(const Lane* p) const noexcept { return AvxInt::nan_lanes<sizeof(S)>(AvxInt::load(p)); }
    TAVRIN_TARGET_V3 std::uint32_t mask(V r) const noexcept { return AvxInt::lane_mask<sizeof(S)>(r); }
};

}  // namespace

bool in_rows(const std::uint8_t* rows, std::uint8_t v) noexcept {
    return ((rows[16 * (v >> 7) + (v & 15)] >> ((v >> 4) & 7)) & 1) != 0;
}
void add_to_rows(std::uint8_t* rows, std::uint8_t v) noexcept {
    rows[16 * (v >> 7) + (v & 15)] |= static_cast<std::uint8_t>(1u << ((v >> 4) & 7));
}

namespace {

// 32 bytes against the rows' set: two shuffles (the row by the value's top
// bit, the bit by its high nibble), as cheap for 256 values as for one.
struct RowsTest : OnePass<RowsTest> {
    using Lane = std::uint8_t;
    static constexpr std::size_t step = 32;
    alignas(16) static constexpr std::uint8_t kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    V low, high, bit, nibble;

    static bool one(const Marks& a, std::uint8_t x) noexcept {
        return in_rows(reinterpret_cast<const std::uint8_t*>(a.keys), x);
    }
    TAVRIN_TARGET_V3 explicit RowsTest(const Marks& a) noexcept
        : low(AvxInt::broadcast128(a.keys)), high(AvxInt::broadcast128(a.keys + 2)), bit(AvxInt::broadcast128(kBit)),
          nibble(AvxInt::splat<1>(0x0F)) {}
    // Nonzero bytes where in the set.
    TAVRIN_TARGET_V3 V hits(const std::uint8_t* p) const noexcept {
        const V v = AvxInt::load(p);
        const V lo = AvxInt::band(v, nibble);
        const V row = AvxInt::select(v, AvxInt::shuffle_bytes(high, lo), AvxInt::shuffle_bytes(low, lo));
        return AvxInt::band(row, AvxInt::shuffle_bytes(bit, AvxInt::band(AvxInt::srli16<4>(v), nibble)));
    }
    TAVRIN_TARGET_V3 std::uint32_t mask(V r) const noexcept {
        return ~AvxInt::byte_mask(AvxInt::eq<1>(r, AvxInt::zero()));
    }
};

template <class Test>
constexpr dispatch::Variants<MarkFn> mark_variants{&mark_baseline<Test>, nullptr, nullptr, &mark_v3<Test>};

}  // namespace

template <class U>
MarkFn keys_test() noexcept {
    return mark_variants<KeyTest<U>>.get();
}
template <class U>
MarkFn small_hash_test(unsigned bits) noexcept {
    if constexpr (sizeof(U) <= 2) {
        return nullptr;  // the filter is exact for them
    } else {
        static constexpr dispatch::Variants<MarkFn> tables[3] = {
            {nullptr, nullptr, nullptr, &mark_v3<SmallHashTest<U, 1>>},
            {nullptr, nullptr, nullptr, &mark_v3<SmallHashTest<U, 2>>},
            {nullptr, nullptr, nullptr, &mark_v3<SmallHashTest<U, 4>>},
        };
        return tables[bits - 3].get();
    }
}
template <class U>
MarkFn filter_test() noexcept {
    return mark_variants<FilterTest<U>>.get();
}
template <class S>
MarkFn nan_test() noexcept {
    return mark_variants<NanTest<S>>.get();
}
MarkFn rows_test() noexcept { return mark_variants<RowsTest>.get(); }

#define TAVRIN_ROW_(U)                                \
    template MarkFn keys_test<U>() noexcept;          \
    template MarkFn small_hash_test<U>(unsigned) noexcept; \
    template MarkFn filter_test<U>() noexcept;
TAVRIN_ROW_(std::uint8_t)
TAVRIN_ROW_(std::uint16_t)
TAVRIN_ROW_(std::uint32_t)
TAVRIN_ROW_(std::uint64_t)
#undef TAVRIN_ROW_
template MarkFn nan_test<f16>() noexcept;
template MarkFn nan_test<float>() noexcept;
template MarkFn nan_test<double>() noexcept;

// ---------------------------------------------------------------------------
// Block ranges.

namespace {

// minp/maxp return their second operand when either is a NaN, so a NaN
// leaves the running values as they were.
template <class P>
[[gnu::always_inline]] inline BlockRange<typename P::F> float_range(const typename P::F* s, std::size_t m,
                                                                    bool want_nan) noexcept {
    using F = typename P::F;
    using W = typename P::V;
    constexpr F inf = std::numeric_limits<F>::infinity();
    // Four running values each: one chain of minp/maxp would wait on itself.
    W lo[4], hi[4], nan[4];
    for (int k = 0; k < 4; ++k) lo[k] = P::splat(inf), hi[k] = P::splat(-inf), nan[k] = P::zero();
    constexpr std::size_t step = 4 * P::lanes;
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (int k = 0; k < 4; ++k) {
            const W x = P::load(s + j + k * P::lanes);
            lo[k] = P::min(x, lo[k]);
            hi[k] = P::max(x, hi[k]);
            if (want_nan) nan[k] = P::bor(nan[k], P::unord(x));
        }
    }
    for (int k = 1; k < 4; ++k) {
        lo[0] = P::min(lo[k], lo[0]);
        hi[0] = P::max(hi[k], hi[0]);
        nan[0] = P::bor(nan[k], nan[0]);
    }
    F l[P::lanes], h[P::lanes];
    P::store(l, lo[0]);
    P::store(h, hi[0]);
    BlockRange<F> r{inf, -inf, P::any(nan[0])};
    for (std::size_t k = 0; k < P::lanes; ++k) {
        r.lo = l[k] < r.lo ? l[k] : r.lo;
        r.hi = h[k] > r.hi ? h[k] : r.hi;
    }
    for (; j < m; ++j) {
        const F x = s[j];
        r.nan |= x != x;
        r.lo = x < r.lo ? x : r.lo;
        r.hi = x > r.hi ? x : r.hi;
    }
    return r;
}

// The least and greatest of key(s + j) over a block, in plain loops the
// compiler vectorises: 128 bytes a step, in as many running values.
template <class K, bool kChains, class S, class Key>
[[gnu::always_inline]] inline std::pair<K, K> min_max(const S* __restrict s, std::size_t m, Key key) noexcept {
    constexpr std::size_t step = !kChains || sizeof(K) == 8 ? 1 : 128 / sizeof(K);
    K los[step], his[step];
    for (std::size_t i = 0; i < step; ++i) los[i] = std::numeric_limits<K>::max(), his[i] = std::numeric_limits<K>::min();
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (std::size_t i = 0; i < step; ++i) {
            const K k = key(s + j + i);
            los[i] = k < los[i] ? k : los[i];
            his[i] = k > his[i] ? k : his[i];
        }
    }
    K lo = std::numeric_limits<K>::max(), hi = std::numeric_limits<K>::min();
    for (std::size_t i = 0; i < step; ++i) {
        lo = los[i] < lo ? los[i] : lo;
        hi = his[i] > hi ? his[i] : hi;
    }
    for (; j < m; ++j) {
        const K k = key(s + j);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    return {lo, hi};
}

template <class S, bool kChains>
[[gnu::always_inline]] inline BlockRange<S> int_range(const S* __restrict s, std::size_t m) noexcept {
    using K = Order<S>;
    if constexpr (std::is_same_v<S, f16>) {
        // Blocks without a negative sign bit (the usual ones) are ranged on
        // their encodings, which are their images there; the others on the
        // images.
        using Bits = std::int16_t;
        using AliasingBits [[gnu::may_alias]] = Bits;
        auto [lo, hi] = min_max<K, kChains>(reinterpret_cast<const AliasingBits*>(s), m,
                                            [](const AliasingBits* p) { return *p; });
        if (lo < 0) std::tie(lo, hi) = min_max<K, kChains>(s, m, [](const S* p) { return OrderKey<S>::of(p); });
        // NaN images lie beyond the infinities'.
        return {lo, hi, lo < OrderKey<f16>::image(0xFC00u) || hi > OrderKey<f16>::image(0x7C00u)};
    } else {
        const auto [lo, hi] = min_max<K, kChains>(s, m, [](const S* p) { return *p; });
        return {lo, hi, false};
    }
}

template <class S>
BlockRange<S> range_baseline(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::Sse<S>>(s, m, want_nan);
    } else {
        return int_range<S, false>(s, m);
    }
}

template <class S>
TAVRIN_TARGET_V3 BlockRange<S> range_v3(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::Avx<S>>(s, m, want_nan);
    } else {
        return int_range<S, true>(s, m);
    }
}

}  // namespace

template <class S>
BlockRange<S> block_range(const S* s, std::size_t m, bool want_nan) noexcept {
    using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;
    static constexpr dispatch::Variants<RangeFn> variants{&range_baseline<S>, nullptr, nullptr, &range_v3<S>};
    return variants.get()(s, m, want_nan);
}

#define TAVRIN_ROW_(T, ...) template BlockRange<T> block_range<T>(const T*, std::size_t, bool) noexcept;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core::map
