// Thin wrappers of the SSE (16-byte) and AVX (32-byte) vector operations the
// loops share: `Sse<F>` and `Avx<F>` over float or double lanes, `SseInt`
// and `AvxInt` over integer lanes. The Avx ones carry the V3 target and run
// only at that level; code calling them is itself compiled for it.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "../variants.hpp"

namespace tavrin_core::simd {

template <class F>
struct Sse;

template <>
struct Sse<float> {
    using F = float;
    using V = __m128;
    static constexpr std::size_t lanes = 4;
    static V splat(F x) noexcept { return _mm_set1_ps(x); }
    static V zero() noexcept { return _mm_setzero_ps(); }
    static V load(const F* p) noexcept { return _mm_loadu_ps(p); }
    static void store(F* p, V a) noexcept { _mm_storeu_ps(p, a); }
    static V add(V a, V b) noexcept { return _mm_add_ps(a, b); }
    static V sub(V a, V b) noexcept { return _mm_sub_ps(a, b); }
    static V min(V a, V b) noexcept { return _mm_min_ps(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_ps(a, b); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_ps(a, b); }
    static V lt(V a, V b) noexcept { return _mm_cmplt_ps(a, b); }
    static V ge(V a, V b) noexcept { return _mm_cmpge_ps(a, b); }
    static V gt(V a, V b) noexcept { return _mm_cmpgt_ps(a, b); }
    static V le(V a, V b) noexcept { return _mm_cmple_ps(a, b); }
    static V unord(V a, V b) noexcept { return _mm_cmpunord_ps(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_ps(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_ps(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_ps(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_ps(a, b); }
    // a where m is set, b elsewhere.
    static V select(V m, V a, V b) noexcept { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_ps(a)); }
    static bool any(V a) noexcept { return _mm_movemask_ps(a) != 0; }
};

template <>
struct Sse<double> {
    using F = double;
    using V = __m128d;
    static constexpr std::size_t lanes = 2;
    static V splat(F x) noexcept { return _mm_set1_pd(x); }
    static V zero() noexcept { return _mm_setzero_pd(); }
    static V load(const F* p) noexcept { return _mm_loadu_pd(p); }
    static void store(F* p, V a) noexcept { _mm_storeu_pd(p, a); }
    static V add(V a, V b) noexcept { return _mm_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm_sub_pd(a, b); }
    static V min(V a, V b) noexcept { return _mm_min_pd(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_pd(a, b); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_pd(a, b); }
    static V lt(V a, V b) noexcept { return _mm_cmplt_pd(a, b); }
    static V ge(V a, V b) noexcept { return _mm_cmpge_pd(a, b); }
    static V gt(V a, V b) noexcept { return _mm_cmpgt_pd(a, b); }
    static V le(V a, V b) noexcept { return _mm_cmple_pd(a, b); }
    static V unord(V a, V b) noexcept { return _mm_cmpunord_pd(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_pd(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_pd(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_pd(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_pd(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_pd(a)); }
    static bool any(V a) noexcept { return _mm_movemask_pd(a) != 0; }
};

template <class F>
struct Avx;

template <>
struct Avx<float> {
    using F = float;
    using V = __m256;
    static constexpr std::size_t lanes = 8;
    TAVRIN_TARGET_V3 static V splat(F x) noexcept { return _mm256_set1_ps(x); }
    TAVRIN_TARGET_V3 static V zero() noexcept { return _mm256_setzero_ps(); }
    TAVRIN_TARGET_V3 static V load(const F* p) noexcept { return _mm256_loadu_ps(p); }
    TAVRIN_TARGET_V3 static void store(F* p, V a) noexcept { _mm256_storeu_ps(p, a); }
    TAVRIN_TARGET_V3 static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
    TAVRIN_TARGET_V3 static V sub(V a, V b) noexcept { return _mm256_sub_ps(a, b); }
    TAVRIN_TARGET_V3 static V min(V a, V b) noexcept { return _mm256_min_ps(a, b); }
    TAVRIN_TARGET_V3 static V max(V a, V b) noexcept { return _mm256_max_ps(a, b); }
    TAVRIN_TARGET_V3 static V eq(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    TAVRIN_TARGET_V3 static V lt(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    TAVRIN_TARGET_V3 static V ge(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    TAVRIN_TARGET_V3 static V gt(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    TAVRIN_TARGET_V3 static V le(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    TAVRIN_TARGET_V3 static V unord(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V unord(V a) noexcept { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V bor(V a, V b) noexcept { return _mm256_or_ps(a, b); }
    TAVRIN_TARGET_V3 static V band(V a, V b) noexcept { return _mm256_and_ps(a, b); }
    TAVRIN_TARGET_V3 static V andnot(V a, V b) noexcept { return _mm256_andnot_ps(a, b); }
    TAVRIN_TARGET_V3 static V select(V m, V a, V b) noexcept { return _mm256_blendv_ps(b, a, m); }
    TAVRIN_TARGET_V3 static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_ps(a)); }
    TAVRIN_TARGET_V3 static bool any(V a) noexcept { return !_mm256_testz_ps(a, a); }
};

template <>
struct Avx<double> {
    using F = double;
    using V = __m256d;
    static constexpr std::size_t lanes = 4;
    TAVRIN_TARGET_V3 static V splat(F x) noexcept { return _mm256_set1_pd(x); }
    TAVRIN_TARGET_V3 static V zero() noexcept { return _mm256_setzero_pd(); }
    TAVRIN_TARGET_V3 static V load(const F* p) noexcept { return _mm256_loadu_pd(p); }
    TAVRIN_TARGET_V3 static void store(F* p, V a) noexcept { _mm256_storeu_pd(p, a); }
    TAVRIN_TARGET_V3 static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    TAVRIN_TARGET_V3 static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    TAVRIN_TARGET_V3 static V min(V a, V b) noexcept { return _mm256_min_pd(a, b); }
    TAVRIN_TARGET_V3 static V max(V a, V b) noexcept { return _mm256_max_pd(a, b); }
    TAVRIN_TARGET_V3 static V eq(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    TAVRIN_TARGET_V3 static V lt(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    TAVRIN_TARGET_V3 static V ge(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    TAVRIN_TARGET_V3 static V gt(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    TAVRIN_TARGET_V3 static V le(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    TAVRIN_TARGET_V3 static V unord(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V unord(V a) noexcept { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    TAVRIN_TARGET_V3 static V bor(V a, V b) noexcept { return _mm256_or_pd(a, b); }
    TAVRIN_TARGET_V3 static V band(V a, V b) noexcept { return _mm256_and_pd(a, b); }
    TAVRIN_TARGET_V3 static V andnot(V a, V b) noexcept { return _mm256_andnot_pd(a, b); }
    TAVRIN_TARGET_V3 static V select(V m, V a, V b) noexcept { return _mm256_blendv_pd(b, a, m); }
    TAVRIN_TARGET_V3 static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_pd(a)); }
    TAVRIN_TARGET_V3 static bool any(V a) noexcept { return !_mm256_testz_pd(a, a); }
};

// Integer lanes; the lane width, where it matters, is the template argument
// in bytes.
struct SseInt {
    using V = __m128i;
    static constexpr std::size_t bytes = 16;
    static V zero() noexcept { return _mm_setzero_si128(); }
    static V load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const V*>(p)); }
    static void store(void* p, V a) noexcept { _mm_storeu_si128(static_cast<V*>(p), a); }
    static V bor(V a, V b) noexcept { return _mm_or_si128(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_si128(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_si128(a, b); }
    static V bxor(V a, V b) noexcept { return _mm_xor_si128(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
    template <std::size_t L, class U>
    static V splat(U x) noexcept {
        if constexpr (L == 1) return _mm_set1_epi8(static_cast<char>(x));
        else if constexpr (L == 2) return _mm_set1_epi16(static_cast<short>(x));
        else if constexpr (L == 4) return _mm_set1_epi32(static_cast<int>(x));
        else return _mm_set1_epi64x(static_cast<long long>(x));
    }
    // Lane equality (64-bit lanes need SSE4.1; not offered).
    template <std::size_t L>
    static V eq(V a, V b) noexcept {
        static_assert(L <= 4);
        if constexpr (L == 1) return _mm_cmpeq_epi8(a, b);
        else if constexpr (L == 2) return _mm_cmpeq_epi16(a, b);
        else return _mm_cmpeq_epi32(a, b);
    }
    // Signed lanes (64-bit lanes need SSE4.2; not offered).
    template <std::size_t L>
    static V gt(V a, V b) noexcept {
        static_assert(L <= 4);
        if constexpr (L == 1) return _mm_cmpgt_epi8(a, b);
        else if constexpr (L == 2) return _mm_cmpgt_epi16(a, b);
        else return _mm_cmpgt_epi32(a, b);
    }
    template <std::size_t L>
    static V add(V a, V b) noexcept {
        if constexpr (L == 1) return _mm_add_epi8(a, b);
        else if constexpr (L == 2) return _mm_add_epi16(a, b);
        else if constexpr (L == 4) return _mm_add_epi32(a, b);
        else return _mm_add_epi64(a, b);
    }
    template <std::size_t L>
    static V sub(V a, V b) noexcept {
        if constexpr (L == 1) return _mm_sub_epi8(a, b);
        else if constexpr (L == 2) return _mm_sub_epi16(a, b);
        else if constexpr (L == 4) return _mm_sub_epi32(a, b);
        else return _mm_sub_epi64(a, b);
    }
    // The low halves of the 64-bit lanes of a, then of b.
    static V low32(V a, V b) noexcept {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    // One bit per byte.
    static unsigned byte_mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(a)); }
    static bool any(V a) noexcept { return _mm_movemask_epi8(a) != 0; }
    // No bit of m set in a.
    static bool none(V a, V m) noexcept { return byte_mask(eq<1>(band(a, m), zero())) == 0xFFFF; }
};

struct AvxInt {
    using V = __m256i;
    static constexpr std::size_t bytes = 32;
    TAVRIN_TARGET_V3 static V zero() noexcept { return _mm256_setzero_si256(); }
    TAVRIN_TARGET_V3 static V load(const void* p) noexcept { return _mm256_loadu_si256(static_cast<const V*>(p)); }
    TAVRIN_TARGET_V3 static void store(void* p, V a) noexcept { _mm256_storeu_si256(static_cast<V*>(p), a); }
    TAVRIN_TARGET_V3 static V bor(V a, V b) noexcept { return _mm256_or_si256(a, b); }
    TAVRIN_TARGET_V3 static V band(V a, V b) noexcept { return _mm256_and_si256(a, b); }
    TAVRIN_TARGET_V3 static V andnot(V a, V b) noexcept { return _mm256_andnot_si256(a, b); }
    TAVRIN_TARGET_V3 static V bxor(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
    TAVRIN_TARGET_V3 static V select(V m, V a, V b) noexcept { return _mm256_blendv_epi8(b, a, m); }
    template <std::size_t L, class U>
    TAVRIN_TARGET_V3 static V splat(U x) noexcept {
        if constexpr (L == 1) return _mm256_set1_epi8(static_cast<char>(x));
        else if constexpr (L == 2) return _mm256_set1_epi16(static_cast<short>(x));
        else if constexpr (L == 4) return _mm256_set1_epi32(static_cast<int>(x));
        else return _mm256_set1_epi64x(static_cast<long long>(x));
    }
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V eq(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_cmpeq_epi8(a, b);
        else if constexpr (L == 2) return _mm256_cmpeq_epi16(a, b);
        else if constexpr (L == 4) return _mm256_cmpeq_epi32(a, b);
        else return _mm256_cmpeq_epi64(a, b);
    }
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V gt(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_cmpgt_epi8(a, b);
        else if constexpr (L == 2) return _mm256_cmpgt_epi16(a, b);
        else if constexpr (L == 4) return _mm256_cmpgt_epi32(a, b);
        else return _mm256_cmpgt_epi64(a, b);
    }
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V add(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_add_epi8(a, b);
        else if constexpr (L == 2) return _mm256_add_epi16(a, b);
        else if constexpr (L == 4) return _mm256_add_epi32(a, b);
        else return _mm256_add_epi64(a, b);
    }
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V sub(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_sub_epi8(a, b);
        else if constexpr (L == 2) return _mm256_sub_epi16(a, b);
        else if constexpr (L == 4) return _mm256_sub_epi32(a, b);
        else return _mm256_sub_epi64(a, b);
    }
    // Per 128-bit half: a0 a1 b0 b1 | a2 a3 b2 b3 of the 64-bit lanes' low halves.
    TAVRIN_TARGET_V3 static V low32(V a, V b) noexcept {
        return _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    TAVRIN_TARGET_V3 static unsigned byte_mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_epi8(a)); }
    // One bit per lane of L bytes, from its top bit.
    template <std::size_t L>
    TAVRIN_TARGET_V3 static std::uint32_t lane_mask(V a) noexcept {
        if constexpr (L == 1) return byte_mask(a);
        else if constexpr (L == 2) return _pext_u32(byte_mask(a), 0x55555555u);
        else if constexpr (L == 4) return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(a)));
        else return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(a)));
    }
    TAVRIN_TARGET_V3 static bool any(V a) noexcept { return !_mm256_testz_si256(a, a); }
    TAVRIN_TARGET_V3 static bool none(V a, V m) noexcept { return _mm256_testz_si256(a, m); }

    // 32-bit lanes: products, shifts (by a count, a constant or per lane).
    TAVRIN_TARGET_V3 static V mullo32(V a, V b) noexcept { return _mm256_mullo_epi32(a, b); }
    TAVRIN_TARGET_V3 static __m128i count(unsigned n) noexcept { return _mm_cvtsi32_si128(static_cast<int>(n)); }
    TAVRIN_TARGET_V3 static V srl32(V a, __m128i n) noexcept { return _mm256_srl_epi32(a, n); }
    template <int N>
    TAVRIN_TARGET_V3 static V srli32(V a) noexcept { return _mm256_srli_epi32(a, N); }
    template <int N>
    TAVRIN_TARGET_V3 static V slli32(V a) noexcept { return _mm256_slli_epi32(a, N); }
    template <int N>
    TAVRIN_TARGET_V3 static V srli16(V a) noexcept { return _mm256_srli_epi16(a, N); }
    TAVRIN_TARGET_V3 static V sllv32(V a, V n) noexcept { return _mm256_sllv_epi32(a, n); }
    // Lane i of `table` for each lane's index i (its low 3 bits).
    TAVRIN_TARGET_V3 static V permute32(V table, V index) noexcept { return _mm256_permutevar8x32_epi32(table, index); }
    // Where m's top bit is set per 32-bit lane, b; else a.
    TAVRIN_TARGET_V3 static V blend32(V a, V b, V m) noexcept {
        return _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(m)));
    }
    // 32-bit elements of `base` at 8 indices; 64-bit ones at 4.
    TAVRIN_TARGET_V3 static V gather32(const void* base, V index) noexcept {
        return _mm256_i32gather_epi32(static_cast<const int*>(base), index, 4);
    }
    TAVRIN_TARGET_V3 static V gather64(const void* base, __m128i index) noexcept {
        return _mm256_i32gather_epi64(static_cast<const long long*>(base), index, 8);
    }
    TAVRIN_TARGET_V3 static __m128i low128(V a) noexcept { return _mm256_castsi256_si128(a); }
    TAVRIN_TARGET_V3 static __m128i high128(V a) noexcept { return _mm256_extracti128_si256(a, 1); }
    // 8 elements of L bytes (1, 2 or 4) zero-extended to 32-bit lanes.
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V widen32(const void* p) noexcept {
        if constexpr (L == 1) return _mm256_cvtepu8_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
        else if constexpr (L == 2) return _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
        else return load(p);
    }
    // The 64-bit lanes in order again after a per-half operation (packs,
    // unpacks, shuffles) on two vectors: lanes 0 2 1 3.
    TAVRIN_TARGET_V3 static V in_order(V a) noexcept { return _mm256_permute4x64_epi64(a, 0xD8); }
    // The low and the high halves of the 64-bit lanes of a, then of b, in order.
    TAVRIN_TARGET_V3 static V low_halves(V a, V b) noexcept {
        return in_order(_mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88)));
    }
    TAVRIN_TARGET_V3 static V high_halves(V a, V b) noexcept {
        return in_order(_mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD)));
    }
    // 16 bytes at p in both halves; bytes of `table` picked per half by the low nibbles of `index`.
    TAVRIN_TARGET_V3 static V broadcast128(const void* p) noexcept {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    TAVRIN_TARGET_V3 static V shuffle_bytes(V table, V index) noexcept { return _mm256_shuffle_epi8(table, index); }
    // Lanes holding a NaN encoding of the L-byte IEEE type: magnitude bits
    // above the infinity's.
    template <std::size_t L>
    TAVRIN_TARGET_V3 static V nan_lanes(V x) noexcept {
        constexpr std::uint64_t sign = std::uint64_t{1} << (8 * L - 1);
        constexpr std::uint64_t inf = L == 2 ? 0x7C00u : L == 4 ? 0x7F800000u : 0x7FF0000000000000u;
        return gt<L>(band(x, splat<L>(sign - 1)), splat<L>(inf));
    }
};

}  // namespace tavrin_core::simd
