// Conversion under a scalar map: the block loop and the block tests.
#include "map_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "map_index.hpp"
#include "simd/vec.hpp"
#include "variants.hpp"

// The V3 helpers pass vectors between functions without the AVX target; all
// of them are inlined into the V3 entries.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrin_core {

namespace {

// ---------------------------------------------------------------------------
// Block tests. Each marks the block's candidates, one bit per element (64 a
// word): an element that may hit is marked, one that hits always is.

// A block's test: none, `keys` compared one by one (a zero float source as
// both zeros), the map's hash in registers, or the filter; and NaNs marked
// too if `nan`.
template <class S>
struct Probe {
    enum class Test : std::uint8_t { None, Keys, Hash, Filter };
    static constexpr std::size_t kMax = 18;  // the most keys compared, and two more
    Test test = Test::None;
    KeyBits<S> keys[kMax];
    std::size_t count = 0;
    bool nan = false;
};

// Keys at most compared one by one, by element width (wider vectors hold
// more narrow elements; one key costs as much as a hash test per lanes).
template <class U>
inline constexpr std::size_t kDirectKeys = sizeof(U) == 1 ? 16 : sizeof(U) == 2 ? 8 : sizeof(U) == 4 ? 4 : 3;

template <class U>
using DirectFn = void (*)(const U*, std::size_t, const KeyBits<U>*, std::size_t, std::uint64_t*, bool) noexcept;
template <class S>
using NanFn = void (*)(const S*, std::size_t, std::uint64_t*) noexcept;

// Scalar forms: the words from a start index (a tail, or the baseline).
template <class U>
void direct_scalar(const U* s, std::size_t m, const U* keys, std::size_t k, std::uint64_t* bits, bool = false) noexcept {
    for (std::size_t j = 0; j < m; j += 64) {
        std::uint64_t w = 0;
        for (std::size_t v = 0; v < 64 && j + v < m; ++v) {
            bool hit = false;
            for (std::size_t i = 0; i < k; ++i) hit |= s[j + v] == keys[i];
            w |= static_cast<std::uint64_t>(hit) << v;
        }
        bits[j / 64] = w;
    }
}

template <class S>
void nan_scalar(const S* s, std::size_t m, std::uint64_t* bits) noexcept {
    for (std::size_t j = 0; j < m; j += 64) {
        std::uint64_t w = 0;
        for (std::size_t v = 0; v < 64 && j + v < m; ++v) w |= static_cast<std::uint64_t>(is_nan(s[j + v])) << v;
        bits[j / 64] |= w;
    }
}

// One bit per lane of an AVX2 comparison result of U lanes.
template <class U>
TAVRIN_TARGET_V3 inline std::uint64_t lane_mask(__m256i hit) noexcept {
    if constexpr (sizeof(U) == 1) {
        return simd::AvxInt::byte_mask(hit);
    } else if constexpr (sizeof(U) == 2) {
        return _pext_u32(simd::AvxInt::byte_mask(hit), 0x55555555u);
    } else if constexpr (sizeof(U) == 4) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
    } else {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hit)));
    }
}

// Marks 64 elements a word (ORed into `bits` if kOr) by `test`: hits(p) is
// the comparison result of the lanes at p, mask(r) one bit per lane. Words
// without a hit, the usual ones, cost one OR a vector and a test; where many
// words have one (`dense`), every word's masks are taken at once. Returns
// where the tail, left to the caller, starts.
template <class Test, class U>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::uint64_t word_body_v3(const U* p, const Test& test) noexcept {
    std::uint64_t w = 0;
#pragma GCC unroll 16
    for (std::size_t v = 0; v < 64; v += Test::step) w |= test.mask(test.hits(p + v)) << v;
    return w;
}
template <class Test, class U>
TAVRIN_TARGET_V3 [[gnu::noinline, gnu::cold]] std::uint64_t word_v3(const U* p, const Test& test) noexcept {
    return word_body_v3(p, test);
}

template <bool kOr, class Test, class U>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::size_t mark_words_v3(const U* s, std::size_t m, const Test& test,
                                                                        std::uint64_t* bits, bool dense = false) noexcept {
    std::size_t j = 0;
    if (dense) {
        for (; j + 64 <= m; j += 64) bits[j / 64] = (kOr ? bits[j / 64] : 0) | word_body_v3(s + j, test);
        return j;
    }
    for (; j + 64 <= m; j += 64) {
        // ORed as a tree, so no chain of ORs waits on itself.
        __m256i r[64 / Test::step];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < 64; v += Test::step) r[v / Test::step] = test.hits(s + j + v);
#pragma GCC unroll 16
        for (std::size_t w = 1; w < 64 / Test::step; w *= 2) {
            for (std::size_t v = 0; v + w < 64 / Test::step; v += 2 * w) r[v] = _mm256_or_si256(r[v], r[v + w]);
        }
        const __m256i any = r[0];
        // (Found again, out of line, where there is a hit.)
        const std::uint64_t w = _mm256_testz_si256(any, any) ? 0 : word_v3(s + j, test);
        bits[j / 64] = kOr ? bits[j / 64] | w : w;
    }
    return j;
}

// Elements equal to a key.
template <class U>
struct KeyTest {
    static constexpr std::size_t step = 32 / sizeof(U);
    __m256i want;
    TAVRIN_TARGET_V3 [[gnu::always_inline]] __m256i hits(const U* p) const noexcept {
        return simd::AvxInt::eq<sizeof(U)>(simd::AvxInt::load(p), want);
    }
    TAVRIN_TARGET_V3 [[gnu::always_inline]] std::uint64_t mask(__m256i hit) const noexcept { return lane_mask<U>(hit); }
};

// Elements equal to one of k keys, a pass a key (each as cheap, per key, as
// one pass comparing with all: the loads fold into the comparisons).
template <class U>
TAVRIN_TARGET_V3 void direct_v3(const U* s, std::size_t m, const U* keys, std::size_t k, std::uint64_t* bits,
                                bool dense) noexcept {
    std::size_t j = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const KeyTest<U> test{simd::AvxInt::splat<sizeof(U)>(keys[i])};
        j = i == 0 ? mark_words_v3<false>(s, m, test, bits, dense) : mark_words_v3<true>(s, m, test, bits, dense);
    }
    if (j < m) direct_scalar<U>(s + j, m - j, keys, k, bits + j / 64);
}

// Whether any of m elements equals one of k keys (the output test).
template <class U>
bool any_equal_scalar(const U* s, std::size_t m, const U* keys, std::size_t k) noexcept {
    bool any = false;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < m; ++j) any |= s[j] == keys[i];
    }
    return any;
}

template <class U>
TAVRIN_TARGET_V3 bool any_equal_v3(const U* s, std::size_t m, const U* keys, std::size_t k) noexcept {
    constexpr std::size_t step = 32 / sizeof(U);
    const std::size_t whole = m / (4 * step) * (4 * step);
    for (std::size_t i = 0; i < k; ++i) {
        const KeyTest<U> test{simd::AvxInt::splat<sizeof(U)>(keys[i])};
        __m256i any = _mm256_setzero_si256();
        for (std::size_t j = 0; j < whole; j += 4 * step) {
            // Four vectors ORed as a tree, so the running OR waits once on them.
            const __m256i a = _mm256_or_si256(test.hits(s + j), test.hits(s + j + step));
            const __m256i b = _mm256_or_si256(test.hits(s + j + 2 * step), test.hits(s + j + 3 * step));
            any = _mm256_or_si256(any, _mm256_or_si256(a, b));
        }
        if (!_mm256_testz_si256(any, any)) return true;
    }
    return any_equal_scalar<U>(s + whole, m - whole, keys, k);
}

// NaN elements.
template <class S>
struct NanTest {
    static constexpr std::size_t step = 32 / sizeof(S);
    TAVRIN_TARGET_V3 [[gnu::always_inline]] __m256i hits(const S* p) const noexcept {
        if constexpr (std::is_same_v<S, f16>) {
            const __m256i x = simd::AvxInt::load(p);
            return _mm256_cmpgt_epi16(_mm256_and_si256(x, _mm256_set1_epi16(0x7FFF)), _mm256_set1_epi16(0x7C00));
        } else if constexpr (std::is_same_v<S, float>) {
            return _mm256_castps_si256(simd::Avx<float>::unord(simd::Avx<float>::load(p)));
        } else {
            return _mm256_castpd_si256(simd::Avx<double>::unord(simd::Avx<double>::load(p)));
        }
    }
    TAVRIN_TARGET_V3 [[gnu::always_inline]] std::uint64_t mask(__m256i hit) const noexcept {
        return lane_mask<KeyBits<S>>(hit);
    }
};

template <class S>
TAVRIN_TARGET_V3 void nan_v3(const S* s, std::size_t m, std::uint64_t* bits) noexcept {
    const std::size_t j = mark_words_v3<true>(s, m, NanTest<S>{}, bits);
    if (j < m) nan_scalar<S>(s + j, m - j, bits + j / 64);
}

// The folds of 8 elements, in order.
template <class U>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256i folds8(const U* p) noexcept {
    if constexpr (sizeof(U) == 1) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (sizeof(U) == 2) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (sizeof(U) == 4) {
        return simd::AvxInt::load(p);
    } else {
        const __m256 a = _mm256_castsi256_ps(simd::AvxInt::load(p));
        const __m256 b = _mm256_castsi256_ps(simd::AvxInt::load(p + 4));
        // Low and high halves: a0 a1 b0 b1 | a2 a3 b2 b3, then in order.
        const __m256i f = _mm256_xor_si256(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)),
                                           _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)));
        return _mm256_permute4x64_epi64(f, 0xD8);
    }
}

TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256 pick(__m256i table, __m256i s) noexcept {
    return _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(table, s));
}

// Elements whose fold is a key's, by the small hash in registers (kTables:
// its 8-slot tables). The slot is the top bits of the product, so the
// product's top bit picks among tables (and the next one, shifted up, among
// pairs of them).
template <class U, unsigned kTables>
struct SmallHashTest {
    static constexpr std::size_t step = 8;
    __m256i mul, table[4];
    __m128i shift;
    TAVRIN_TARGET_V3 [[gnu::always_inline]] __m256i hits(const U* p) const noexcept {
        const __m256i f = folds8(p);
        const __m256i h = _mm256_mullo_epi32(f, mul);
        const __m256i s = _mm256_srl_epi32(h, shift);
        __m256 c = pick(table[0], s);
        if constexpr (kTables == 2) {
            c = _mm256_blendv_ps(c, pick(table[1], s), _mm256_castsi256_ps(h));
        } else if constexpr (kTables == 4) {
            const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(h, 1));
            const __m256 low = _mm256_blendv_ps(c, pick(table[1], s), bit3);
            const __m256 high = _mm256_blendv_ps(pick(table[2], s), pick(table[3], s), bit3);
            c = _mm256_blendv_ps(low, high, _mm256_castsi256_ps(h));
        }
        return _mm256_cmpeq_epi32(_mm256_castps_si256(c), f);
    }
    TAVRIN_TARGET_V3 [[gnu::always_inline]] std::uint64_t mask(__m256i hit) const noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
    }
};

template <class U>
using HashFn = void (*)(const U*, std::size_t, const SmallHash&, std::uint64_t*, bool) noexcept;

template <class U, unsigned kTables>
TAVRIN_TARGET_V3 void hash_v3(const U* s, std::size_t m, const SmallHash& h, std::uint64_t* bits, bool dense) noexcept {
    SmallHashTest<U, kTables> test;
    test.mul = _mm256_set1_epi32(static_cast<int>(h.mul));
    test.shift = _mm_cvtsi32_si128(static_cast<int>(32 - h.bits));
    for (unsigned k = 0; k < 4; ++k) test.table[k] = simd::AvxInt::load(h.fold + 8 * (k % kTables));
    const std::size_t j = mark_words_v3<false>(s, m, test, bits, dense);
    if (j < m) {
        // The tail: marked by its folds.
        std::uint64_t w = 0;
        for (std::size_t v = 0; j + v < m; ++v) w |= static_cast<std::uint64_t>(h.has(fold_bits(s[j + v]))) << v;
        bits[j / 64] = w;
    }
}

// A bit a hash value of the items' folds: an element whose bit is clear
// hits no key. Sources of up to 16 bits index it by their bits, so that it
// is exact; wider ones by the top bits of the fold's product with an odd
// constant, in a table of 64 bits a key or more (few false candidates).
struct Filter {
    std::vector<std::uint64_t> words;
    std::uint32_t mul = 1;
    unsigned shift = 0;

    template <class S>
    void build(const Item<S>* items, std::size_t n) {
        unsigned k = 8 * sizeof(S);
        if constexpr (sizeof(S) > 2) {
            k = std::clamp(static_cast<unsigned>(std::bit_width(64 * n - 1)), 12u, 22u);
            mul = 0x9E3779B1u;
            shift = 32 - k;
        }
        words.assign((std::size_t{1} << k) / 64, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t h = (fold_bits(items[i].bits) * mul) >> shift;
            words[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    }
};

template <class U>
using FilterFn = void (*)(const U*, std::size_t, const Filter&, std::uint64_t*) noexcept;

template <class U>
void filter_baseline(const U* s, std::size_t m, const Filter& f, std::uint64_t* bits) noexcept {
    const std::uint64_t* words = f.words.data();
    const std::uint32_t mul = f.mul;
    const unsigned shift = f.shift;
    for (std::size_t j = 0; j < m; j += 64) {
        const std::size_t end = std::min<std::size_t>(64, m - j);
        std::uint64_t w = 0;
        for (std::size_t v = 0; v < end; ++v) {
            const std::uint32_t h = (fold_bits(s[j + v]) * mul) >> shift;
            w |= ((words[h >> 6] >> (h & 63)) & 1) << v;
        }
        bits[j / 64] = w;
    }
}
// The filter, 8 elements a gather of their table words (32 bits each).
template <class U>
TAVRIN_TARGET_V3 void filter_v3(const U* s, std::size_t m, const Filter& f, std::uint64_t* bits) noexcept {
    const __m256i mul = _mm256_set1_epi32(static_cast<int>(f.mul));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(f.shift));
    const __m256i low5 = _mm256_set1_epi32(31);
    const int* table = reinterpret_cast<const int*>(f.words.data());
    std::size_t j = 0;
    for (; j + 64 <= m; j += 64) {
        std::uint64_t w = 0;
        for (unsigned v = 0; v < 64; v += 8) {
            const __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(folds8(s + j + v), mul), shift);
            const __m256i word = _mm256_i32gather_epi32(table, _mm256_srli_epi32(h, 5), 4);
            // The hash's bit moved to the sign.
            const __m256i bit = _mm256_sllv_epi32(word, _mm256_andnot_si256(h, low5));
            w |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)))) << v;
        }
        bits[j / 64] = w;
    }
    if (j < m) filter_baseline(s + j, m - j, f, bits + j / 64);
}

template <class U>
constexpr dispatch::Variants<FilterFn<U>> filter_variants{&filter_baseline<U>, nullptr, nullptr, &filter_v3<U>};

template <class U>
constexpr dispatch::Variants<DirectFn<U>> direct_variants{&direct_scalar<U>, nullptr, nullptr, &direct_v3<U>};
using AnyEqualFn = bool (*)(const void*, std::size_t, const std::uint64_t*, std::size_t) noexcept;
// The output keys (kept as words) as U lanes.
template <class U>
struct Narrowed {
    U keys[kDirectKeys<U>];
    Narrowed(const std::uint64_t* words, std::size_t k) noexcept {
        for (std::size_t i = 0; i < k; ++i) keys[i] = static_cast<U>(words[i]);
    }
};

template <class U>
bool any_equal_baseline(const void* s, std::size_t m, const std::uint64_t* keys, std::size_t k) noexcept {
    return any_equal_scalar<U>(static_cast<const U*>(s), m, Narrowed<U>(keys, k).keys, k);
}
template <class U>
TAVRIN_TARGET_V3 bool any_equal_avx2(const void* s, std::size_t m, const std::uint64_t* keys, std::size_t k) noexcept {
    return any_equal_v3<U>(static_cast<const U*>(s), m, Narrowed<U>(keys, k).keys, k);
}
template <class U>
constexpr dispatch::Variants<AnyEqualFn> any_equal_variants{&any_equal_baseline<U>, nullptr, nullptr,
                                                            &any_equal_avx2<U>};

// One-byte outputs against a set of byte values, given as two 16-byte rows
// (32 bytes from `rows`): value v is in it if bit (v >> 4) % 8 of row
// v >> 7's byte v % 16 is set. As cheap for 256 values as for one.
inline bool in_rows(const std::uint8_t* rows, std::uint8_t v) noexcept {
    return ((rows[16 * (v >> 7) + (v & 15)] >> ((v >> 4) & 7)) & 1) != 0;
}
inline void add_to_rows(std::uint8_t* rows, std::uint8_t v) noexcept {
    rows[16 * (v >> 7) + (v & 15)] |= static_cast<std::uint8_t>(1u << ((v >> 4) & 7));
}

bool any_in_rows_baseline(const void* s, std::size_t m, const std::uint64_t* rows, std::size_t) noexcept {
    const auto* b = static_cast<const std::uint8_t*>(s);
    const auto* r = reinterpret_cast<const std::uint8_t*>(rows);
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) any |= in_rows(r, b[j]);
    return any;
}

// 32 one-byte outputs against the rows' set: nonzero bytes where in it.
struct RowsTest {
    __m256i low, high, bit, nibble;
    TAVRIN_TARGET_V3 [[gnu::always_inline]] __m256i in(const std::uint8_t* p) const noexcept {
        const __m256i v = simd::AvxInt::load(p);
        const __m256i lo = _mm256_and_si256(v, nibble);
        // The row by the value's top bit, the bit by its high nibble.
        const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, lo), v);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        return _mm256_and_si256(row, _mm256_shuffle_epi8(bit, hi));
    }
    // One bit a byte, set where in the set.
    TAVRIN_TARGET_V3 [[gnu::always_inline]] std::uint32_t mask(const std::uint8_t* p) const noexcept {
        return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in(p), _mm256_setzero_si256())));
    }
};

TAVRIN_TARGET_V3 [[gnu::always_inline]] inline RowsTest rows_test(const std::uint64_t* rows) noexcept {
    const auto* r = reinterpret_cast<const __m128i*>(rows);
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(r)), _mm256_broadcastsi128_si256(_mm_loadu_si128(r + 1)),
            _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1,
                             2, 4, 8, 16, 32, 64, -128),
            _mm256_set1_epi8(0x0F)};
}

TAVRIN_TARGET_V3 bool any_in_rows_v3(const void* s, std::size_t m, const std::uint64_t* rows, std::size_t) noexcept {
    const RowsTest t = rows_test(rows);
    const auto* b = static_cast<const std::uint8_t*>(s);
    __m256i any = _mm256_setzero_si256();
    std::size_t j = 0;
    for (; j + 32 <= m; j += 32) any = _mm256_or_si256(any, t.in(b + j));
    return !_mm256_testz_si256(any, any) || any_in_rows_baseline(b + j, m - j, rows, 0);
}

constexpr dispatch::Variants<AnyEqualFn> any_in_rows_variants{&any_in_rows_baseline, nullptr, nullptr,
                                                              &any_in_rows_v3};

// The same tests marking the outputs, as the block tests mark sources.
using OutputFn = void (*)(const void*, std::size_t, const std::uint64_t*, std::size_t, std::uint64_t*, bool) noexcept;
template <class U>
void output_keys_marked(const void* out, std::size_t m, const std::uint64_t* keys, std::size_t k,
                        std::uint64_t* bits, bool dense) noexcept {
    direct_variants<U>.get()(static_cast<const U*>(out), m, Narrowed<U>(keys, k).keys, k, bits, dense);
}

void rows_marked_baseline(const void* out, std::size_t m, const std::uint64_t* rows, std::size_t, std::uint64_t* bits,
                          bool) noexcept {
    const auto* b = static_cast<const std::uint8_t*>(out);
    const auto* r = reinterpret_cast<const std::uint8_t*>(rows);
    for (std::size_t j = 0; j < m; j += 64) {
        std::uint64_t w = 0;
        for (std::size_t v = 0; v < 64 && j + v < m; ++v) w |= static_cast<std::uint64_t>(in_rows(r, b[j + v])) << v;
        bits[j / 64] = w;
    }
}

TAVRIN_TARGET_V3 void rows_marked_v3(const void* out, std::size_t m, const std::uint64_t* rows, std::size_t,
                                     std::uint64_t* bits, bool) noexcept {
    const RowsTest t = rows_test(rows);
    const auto* b = static_cast<const std::uint8_t*>(out);
    std::size_t j = 0;
    for (; j + 64 <= m; j += 64) bits[j / 64] = t.mask(b + j) | static_cast<std::uint64_t>(t.mask(b + j + 32)) << 32;
    if (j < m) rows_marked_baseline(b + j, m - j, rows, 0, bits + j / 64, false);
}

constexpr dispatch::Variants<OutputFn> rows_marked_variants{&rows_marked_baseline, nullptr, nullptr, &rows_marked_v3};

template <class S>
constexpr dispatch::Variants<NanFn<S>> nan_variants{&nan_scalar<S>, nullptr, nullptr, &nan_v3<S>};
template <class U>
constexpr dispatch::Variants<HashFn<U>> hash_variants[3] = {
    {nullptr, nullptr, nullptr, &hash_v3<U, 1>},
    {nullptr, nullptr, nullptr, &hash_v3<U, 2>},
    {nullptr, nullptr, nullptr, &hash_v3<U, 4>},
};

// ---------------------------------------------------------------------------
// Block ranges: the least and greatest order key of a block (NaNs left out;
// a float16 NaN widens the range), and whether it holds a NaN (float16:
// whether its range reaches past the infinities).

template <class S>
struct BlockRange {
    Order<S> lo, hi;
    bool nan;
};

template <class S>
using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;

// minp/maxp return their second operand when either is a NaN, so a NaN
// leaves the running values as they were.
template <class P>
[[gnu::always_inline]] inline BlockRange<typename P::F> float_range(const typename P::F* s, std::size_t m,
                                                                    bool want_nan) noexcept {
    using F = typename P::F;
    using V = typename P::V;
    constexpr F inf = std::numeric_limits<F>::infinity();
    // Four running values each: one chain of minp/maxp would wait on itself.
    V lo[4], hi[4], nan[4];
    for (int k = 0; k < 4; ++k) lo[k] = P::splat(inf), hi[k] = P::splat(-inf), nan[k] = P::zero();
    constexpr std::size_t step = 4 * P::lanes;
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (int k = 0; k < 4; ++k) {
            const V x = P::load(s + j + k * P::lanes);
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

template <class S>
constexpr dispatch::Variants<RangeFn<S>> range_variants{&range_baseline<S>, nullptr, nullptr, &range_v3<S>};

// ---------------------------------------------------------------------------
// The block loop.

// Writes one target of `size` bytes.
inline void put_target(unsigned char* to, const unsigned char* from, std::size_t size) noexcept {
    switch (size) {
        case 1:
            *to = *from;
            break;
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        default:
            std::memcpy(to, from, 8);
            break;
    }
}

template <class S>
using Mapless = FunctionRef<CastResult(const S*, void*, std::size_t, bool)>;

// The set bits of x, without the popcount instruction (the baseline lacks
// it, and the library call costs more than this).
inline std::size_t bit_count(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

// A hit: its position in the block and its entry.
using Hit = std::pair<std::uint32_t, std::uint32_t>;

// One call's state: the map, the destination, the level's tests and the
// block buffers.
template <class S>
struct Scan {
    using U = KeyBits<S>;
    static constexpr std::size_t kBlock = 8192 / sizeof(S);
    static constexpr std::uint32_t npos = MapIndex<S>::npos;

    Scan(MapIndex<S>& index_, unsigned char* out_, const unsigned char* targets_, std::size_t stride_,
         std::size_t size_, Mapless<S> mapless_, bool float_target_)
        : index(index_), out(out_), targets(targets_), stride(stride_), size(size_), mapless(mapless_),
          float_target(float_target_) {}

    MapIndex<S>& index;
    unsigned char* out;
    const unsigned char* targets;
    std::size_t stride, size;
    Mapless<S> mapless;
    bool float_target;
    RangeFn<S> range = range_variants<S>.get();
    DirectFn<U> direct = direct_variants<U>.get();
    NanFn<S> nan = [] {
        if constexpr (is_float_element_v<S>) return nan_variants<S>.get();
        return NanFn<S>(nullptr);
    }();
    HashFn<U> hash = nullptr;
    SmallHash small;
    Filter filter;  // built when first needed
    bool small_tried = false;
    // Blocks left that go without the range test: set while blocks have
    // many keys within their range.
    unsigned skip_range = 0;
    bool dense = false;  // see mark
    bool every = false;  // see block
    unsigned skip_output = 0;  // blocks left that go without the output test
    unsigned skip_outputs = 0;  // and without marking the outputs (see mark)
    // The outputs a hit may have, if few, or for one-byte targets their rows
    // (see output_keys): whether a block has any, and which elements.
    AnyEqualFn any_equal = nullptr;
    OutputFn output_marked = nullptr;
    std::uint64_t out_keys[Probe<S>::kMax];
    std::size_t out_count = 0;
    std::uint64_t bits[kBlock / 64];
    std::vector<S> sub;
    std::vector<Hit> hits;  // room for a block's

    unsigned char* at(std::size_t i) const noexcept { return out + i * size; }
    void put(std::size_t i, std::uint32_t entry) const noexcept { put_target(at(i), targets + entry * stride, size); }

    CastResult run(const S* s, std::size_t n);
    void put_hits(std::size_t base, std::span<const Hit> found) const noexcept;
    void output_keys();
    void output_bytes();
    CastResult block(const S* bs, std::size_t base, std::size_t m);
    bool mark(const S* bs, const unsigned char* out, std::size_t m, bool failing);
    void probe(const S* bs, std::size_t m, bool failing, Probe<S>& p);
    typename Probe<S>::Test many_keys();
    std::span<const Hit> find_hits(const S* bs, std::size_t m);
    CastResult with_hits(const S* bs, std::size_t base, std::size_t m);
};

// Marks the candidates of a block in `bits` (its output at `out`, or null
// where it failed); false when there are none. A failing block is tested
// for NaNs as well: they may be what failed.
template <class S>
bool Scan<S>::mark(const S* bs, const unsigned char* out, std::size_t m, bool failing) {
    using Test = typename Probe<S>::Test;
    Probe<S> p;
    probe(bs, m, failing, p);
    if (p.test == Test::None && !p.nan) return false;
    const bool outputs = out != nullptr && output_marked != nullptr && out_count > 0 && !p.nan &&
                         (p.test == Test::Hash || p.test == Test::Filter);
    if (outputs && skip_outputs > 0) {
        --skip_outputs;
    } else if (outputs) {
        // Rather than the sources by a hash, the elements whose output is a
        // key's, if few.
        output_marked(out, m, out_keys, out_count, bits, dense);
        std::size_t marked = 0;
        for (std::size_t w = 0; w * 64 < m; ++w) marked += bit_count(bits[w]);
        if (64 * marked <= m) return marked != 0;
        skip_outputs = 15;  // outputs the data give often: left out for a while
    }
    const U* u = reinterpret_cast<const U*>(bs);
    const std::size_t words = (m + 63) / 64;
    switch (p.test) {
        case Test::Keys:
            direct(u, m, p.keys, p.count, bits, dense);
            break;
        case Test::Hash:
            hash(u, m, small, bits, dense);
            break;
        case Test::Filter:
            filter_variants<U>.get()(u, m, filter, bits);
            break;
        case Test::None:
            std::fill(bits, bits + words, std::uint64_t{0});
            break;
    }
    if constexpr (is_float_element_v<S>) {
        if (p.nan) nan(bs, m, bits);
    }
    // The next block's words are taken at once if a quarter of these hold
    // a candidate.
    std::size_t marked = 0;
    for (std::size_t w = 0; w < words; ++w) marked += bits[w] != 0;
    dense = 4 * marked >= words;
    return marked != 0;
}

// Chooses a block's test: one key compared, or the keys within the block's
// range (a pass as cheap as one comparison) compared one by one if few,
// else the hash in registers, else the filter. NaNs are marked where they
// may hit: under a float target (where they convert) or in a failing block.
template <class S>
void Scan<S>::probe(const S* bs, std::size_t m, bool failing, Probe<S>& p) {
    using Test = typename Probe<S>::Test;
    const bool want_nan = index.nan_entry != npos && (failing || float_target);
    const std::size_t items = index.items.size();
    if (items <= 1) {
        for (std::size_t i = 0; i < items; ++i) p.keys[i] = index.items[i].bits;
        p.count = items;
        p.test = items > 0 ? Test::Keys : Test::None;
        p.nan = want_nan;
        return;
    }
    if (skip_range > 0) {
        --skip_range;
        p.nan = want_nan;
        p.test = many_keys();
        return;
    }
    // The keys within the block's range.
    const BlockRange<S> r = range(bs, m, want_nan);
    p.nan = want_nan && r.nan;
    if (!(r.lo <= r.hi)) return;
    const auto first = std::lower_bound(index.order.begin(), index.order.end(), r.lo);
    const auto last = std::upper_bound(first, index.order.end(), r.hi);
    for (auto it = first; it != last && p.count <= kDirectKeys<U>; ++it) {
        const std::size_t i = static_cast<std::size_t>(it - index.order.begin());
        p.keys[p.count++] = index.order_bits[i];
        if constexpr (is_float_element_v<S>) {
            constexpr U sign = U(1) << (8 * sizeof(U) - 1);
            if (*it == Order<S>(0)) p.keys[p.count++] = static_cast<U>(index.order_bits[i] ^ sign);
        }
    }
    if (p.count == 0) return;
    if (p.count <= kDirectKeys<U>) {
        p.test = Test::Keys;
        return;
    }
    skip_range = 15;
    p.test = many_keys();
}

// The test of a block with many keys within its range.
template <class S>
typename Probe<S>::Test Scan<S>::many_keys() {
    using Test = typename Probe<S>::Test;
    if (!small_tried) {
        small_tried = true;
        std::uint32_t folds[SmallHash::kMost];
        std::size_t n = 0;
        for (std::size_t i = 0; i < index.items.size() && n <= SmallHash::kMost; ++i) {
            const std::uint32_t f = fold_bits(index.items[i].bits);
            if (std::find(folds, folds + n, f) != folds + n) continue;
            if (n == SmallHash::kMost) n = SmallHash::kMost + 1;  // too many
            else folds[n++] = f;
        }
        if (small.build(folds, n)) hash = hash_variants<U>[small.bits - 3].get();
    }
    if (hash != nullptr) return Test::Hash;
    if (filter.words.empty()) filter.build(index.items.data(), index.items.size());
    return Test::Filter;
}

// The hits among a block's marked elements, as (position, entry) in order,
// into `out`; returns their count. Out of line, so that the lookup's
// constants stay in registers.
template <class S>
[[gnu::noinline]] std::size_t collect_hits(const S* bs, std::size_t m, const std::uint64_t* bits, const Lookup<S> find,
                                           Hit* out) noexcept {
    std::size_t count = 0;
    for (std::size_t w = 0; w * 64 < m; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t j = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            const std::uint32_t e = find(bs[j]);
            if (e != Lookup<S>::npos) out[count++] = {static_cast<std::uint32_t>(j), e};
        }
    }
    return count;
}

// The same for every element.
template <class S>
[[gnu::noinline]] std::size_t collect_all(const S* bs, std::size_t m, const Lookup<S> find, Hit* out) noexcept {
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t e = find(bs[j]);
        if (e != Lookup<S>::npos) out[count++] = {static_cast<std::uint32_t>(j), e};
    }
    return count;
}

template <class S>
std::span<const Hit> Scan<S>::find_hits(const S* bs, std::size_t m) {
    return {hits.data(), collect_hits(bs, m, bits, index.lookup(), hits.data())};
}

// Converts a block whose map-less conversion failed: from a copy in which
// the hits are zero (which converts under every rule), the hits then
// written; or, when that fails too, the runs between hits one by one, up to
// the failing element.
template <class S>
CastResult Scan<S>::with_hits(const S* bs, std::size_t base, std::size_t m) {
    const auto found = mark(bs, nullptr, m, true) ? find_hits(bs, m) : std::span<const Hit>();
    if (found.empty()) return mapless(bs, at(base), m, true);
    std::copy(bs, bs + m, sub.begin());
    for (const auto& [j, e] : found) sub[j] = S(0);
    if (!mapless(sub.data(), at(base), m, false)) {
        put_hits(base, found);
        return std::nullopt;
    }
    std::size_t start = 0;
    for (const auto& [j, e] : found) {
        if (j > start) {
            if (CastResult err = mapless(bs + start, at(base + start), j - start, true)) return err;
        }
        put(base + j, e);
        start = j + 1;
    }
    return start < m ? mapless(bs + start, at(base + start), m - start, true) : std::nullopt;
}

// The map-less conversions of the sources (a float zero as both zeros),
// kept if few: a hit's output is one of them, so a block whose output holds
// none has no hit, and one that holds few has no other candidates. A source
// whose conversion fails is left out (an element equal to it fails the
// block), and so is the test where a NaN source converts.
template <class S>
void Scan<S>::output_keys() {
    if (index.nan_entry != npos && float_target) return;
    if (size == 1) return output_bytes();
    const std::size_t most = size == 2 ? 8 : size == 4 ? 4 : 3;
    if (index.items.size() > 64) return;
    std::size_t count = 0;
    for (const Item<S>& item : index.items) {
        S key;
        std::memcpy(&key, &item.bits, sizeof key);
        std::uint64_t o = 0;  // the low bytes: x86 is little-endian
        if (mapless(&key, &o, 1, true)) continue;
        const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
        for (const std::uint64_t v : {o, o ^ sign}) {
            if (std::find(out_keys, out_keys + count, v) != out_keys + count) continue;
            if (count == most) return;
            out_keys[count++] = v;
            if (!float_target || (o & ~sign) != 0) break;
        }
    }
    out_count = count;
    any_equal = size == 2   ? any_equal_variants<std::uint16_t>.get()
                : size == 4 ? any_equal_variants<std::uint32_t>.get()
                            : any_equal_variants<std::uint64_t>.get();
    output_marked = size == 2   ? &output_keys_marked<std::uint16_t>
                    : size == 4 ? &output_keys_marked<std::uint32_t>
                                : &output_keys_marked<std::uint64_t>;
}

// One-byte outputs (integer targets): every conversion, if the map is not
// too large to convert key by key; compared one by one if at most 4, else
// as rows for any_in_rows.
template <class S>
void Scan<S>::output_bytes() {
    if (index.items.size() > 1024) return;
    std::uint8_t rows[32] = {};
    std::uint8_t first[4];
    std::size_t count = 0;
    for (const Item<S>& item : index.items) {
        S key;
        std::memcpy(&key, &item.bits, sizeof key);
        std::uint8_t v = 0;
        if (mapless(&key, &v, 1, true) || in_rows(rows, v)) continue;
        add_to_rows(rows, v);
        if (count < 4) first[count] = v;
        ++count;
    }
    out_count = count;
    if (count <= 4) {
        std::copy(first, first + count, out_keys);
        any_equal = any_equal_variants<std::uint8_t>.get();
        output_marked = &output_keys_marked<std::uint8_t>;
    } else {
        std::memcpy(out_keys, rows, sizeof rows);
        any_equal = any_in_rows_variants.get();
        output_marked = rows_marked_variants.get();
    }
}

template <class S>
CastResult Scan<S>::block(const S* bs, std::size_t base, std::size_t m) {
    if (mapless(bs, at(base), m, false)) return with_hits(bs, base, m);
    if (every) {
        // After a block where most elements hit, every element is looked up.
        const std::span<const Hit> found{hits.data(), collect_all(bs, m, index.lookup(), hits.data())};
        put_hits(base, found);
        every = 2 * found.size() >= m;
        return std::nullopt;
    }
    if (any_equal != nullptr && skip_output == 0) {
        if (out_count == 0 || !any_equal(at(base), m, out_keys, out_count)) return std::nullopt;
        // An output the data give too: the test is left out for a while.
        skip_output = 15;
    } else if (skip_output > 0) {
        --skip_output;
    }
    // The hits found first, then written: the stores keep out of the lookups' way.
    if (mark(bs, at(base), m, false)) {
        const std::span<const Hit> found = find_hits(bs, m);
        put_hits(base, found);
        every = 2 * found.size() >= m;
    }
    return std::nullopt;
}

// Writes targets of kSize bytes at the given positions.
template <std::size_t kSize>
void put_all(unsigned char* out, const Hit* hits, std::size_t count,
             const unsigned char* targets, std::size_t stride) noexcept {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + hits[i].first * kSize, targets + hits[i].second * stride, kSize);
}

template <class S>
void Scan<S>::put_hits(std::size_t base, std::span<const Hit> found) const noexcept {
    switch (size) {
        case 1:
            return put_all<1>(at(base), found.data(), found.size(), targets, stride);
        case 2:
            return put_all<2>(at(base), found.data(), found.size(), targets, stride);
        case 4:
            return put_all<4>(at(base), found.data(), found.size(), targets, stride);
        default:
            return put_all<8>(at(base), found.data(), found.size(), targets, stride);
    }
}

template <class S>
CastResult Scan<S>::run(const S* s, std::size_t n) {
    output_keys();
    sub.resize(std::min(n, kBlock));
    hits.resize(std::min(n, kBlock));
    for (std::size_t base = 0; base < n; base += kBlock) {
        if (CastResult e = block(s + base, base, std::min(kBlock, n - base))) return e;
    }
    return std::nullopt;
}

// Few elements under a small map: each looked up by a scan of the map, the
// runs between hits converted one by one.
template <class S>
CastResult by_elements(const S* s, std::size_t n, const unsigned char* sources, const unsigned char* targets,
                       std::size_t stride, std::size_t count, unsigned char* out, std::size_t size,
                       Mapless<S> mapless) {
    std::size_t start = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t e = 0;
        for (; e < count; ++e) {
            S key;
            std::memcpy(&key, sources + e * stride, sizeof key);
            if (map_source_matches<S>(key, s[j])) break;
        }
        if (e == count) continue;
        if (j > start) {
            if (CastResult err = mapless(s + start, out + start * size, j - start, true)) return err;
        }
        put_target(out + j * size, targets + e * stride, size);
        start = j + 1;
    }
    return start < n ? mapless(s + start, out + start * size, n - start, true) : std::nullopt;
}

}  // namespace

template <class S>
CastResult convert_with_map_erased(const S* s, void* d, std::size_t n, const void* sources, const void* targets,
                                   std::size_t stride, std::size_t count, std::size_t target_size, bool float_target,
                                   FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless) {
    const auto* source_bytes = static_cast<const unsigned char*>(sources);
    const auto* target_bytes = static_cast<const unsigned char*>(targets);
    auto* out = static_cast<unsigned char*>(d);
    // Small calls: a scan of the map costs less than its index.
    if (n * count <= 4096) {
        return by_elements<S>(s, n, source_bytes, target_bytes, stride, count, out, target_size, mapless);
    }
    MapIndex<S> index(sources, stride, count);
    Scan<S> scan(index, out, target_bytes, stride, target_size, mapless, float_target);
    return scan.run(s, n);
}

#define TAVRIN_ROW_(T, ...)                                                                                  \
    template CastResult convert_with_map_erased<T>(const T*, void*, std::size_t, const void*, const void*,    \
                                                   std::size_t, std::size_t, std::size_t, bool,              \
                                                   FunctionRef<CastResult(const T*, void*, std::size_t, bool)>);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core
