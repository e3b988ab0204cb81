// The two levels the clamping kernels run at: one element per step, or
// 256-bit AVX2 vectors. Each offers the same operations over `Vec<S>`, a
// chunk of `lanes<S>` values of float type S.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../variants.hpp"
#include "vec.hpp"
#include "tavrin_core/cast_float.hpp"
#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core::simd {

struct ScalarLevel {
    template <class S>
    static constexpr std::size_t lanes = 1;
    template <class S>
    using Vec = S;

    template <class S>
    static S splat(S x) noexcept { return x; }
    // k is 1 here: the chunk is one element.
    template <class S>
    static S load(const S* p, std::size_t) noexcept { return *p; }
    template <class S>
    static bool no_nan(S x) noexcept { return !is_nan(x); }
    template <class S>
    static S nan_to(S x, S put) noexcept { return is_nan(x) ? put : x; }
    template <RoundingMode M, class S>
    static S round(S x) noexcept { return CastFloat<S>::template round_with_mode<M>(x); }
    // SSE2 maximum and minimum (branch-free; plain comparisons would branch
    // on the data).
    static float max(float a, float b) noexcept { return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b))); }
    static double max(double a, double b) noexcept { return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b))); }
    static float min(float a, float b) noexcept { return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b))); }
    static double min(double a, double b) noexcept { return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b))); }
    // Stores the first k lanes (k is 0 or 1), converted by truncation.
    template <class T, class S>
    static void store(T* p, S y, std::size_t k) noexcept {
        if (k != 0) *p = static_cast<T>(y);
    }
};

namespace detail {

// Masks selecting the first k lanes: 8 - k (float32) or 4 - k (float64)
// entries into the table.
alignas(32) inline constexpr std::int32_t mask32[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                        0,  0,  0,  0,  0,  0,  0,  0};
alignas(32) inline constexpr std::int64_t mask64[8] = {-1, -1, -1, -1, 0, 0, 0, 0};

template <RoundingMode M>
inline constexpr int round_imm =
    M == RoundingMode::NearestEven       ? _MM_FROUND_CUR_DIRECTION
    : M == RoundingMode::TowardsZero     ? _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC
    : M == RoundingMode::TowardsPositive ? _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC
                                         : _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

}  // namespace detail

// Only for code compiled with TAVRIN_TARGET_V3 and run at the V3 level. The
// plain operations are Avx<float>'s and Avx<double>'s.
struct V3Level : Avx<float>, Avx<double> {
    template <class S>
    static constexpr std::size_t lanes = Avx<S>::lanes;
    template <class S>
    using Vec = typename Avx<S>::V;
    using Avx<float>::splat, Avx<double>::splat, Avx<float>::max, Avx<double>::max, Avx<float>::min, Avx<double>::min;
    using Avx<float>::unord, Avx<double>::unord, Avx<float>::bor, Avx<double>::bor, Avx<float>::any, Avx<double>::any;
    using Avx<float>::select, Avx<double>::select;

    // Lanes k and up load as zero; their memory is not read.
    TAVRIN_TARGET_V3 static __m256 load(const float* p, std::size_t k) noexcept {
        if (k == 8) return Avx<float>::load(p);
        return _mm256_maskload_ps(p, AvxInt::load(detail::mask32 + 8 - k));
    }
    TAVRIN_TARGET_V3 static __m256d load(const double* p, std::size_t k) noexcept {
        if (k == 4) return Avx<double>::load(p);
        return _mm256_maskload_pd(p, AvxInt::load(detail::mask64 + 4 - k));
    }

    template <class V>
    TAVRIN_TARGET_V3 static bool no_nan(V x) noexcept { return !any(unord(x)); }
    // Whether no lane of the four is a NaN.
    template <class V>
    TAVRIN_TARGET_V3 static bool no_nan4(V a, V b, V c, V d) noexcept { return !any(bor(unord(a, b), unord(c, d))); }
    // x with its NaN lanes replaced by put's.
    template <class V>
    TAVRIN_TARGET_V3 static V nan_to(V x, V put) noexcept { return select(unord(x), put, x); }

    template <RoundingMode M>
    TAVRIN_TARGET_V3 static __m256 round(__m256 x) noexcept {
        return _mm256_round_ps(x, detail::round_imm<M>);
    }
    template <RoundingMode M>
    TAVRIN_TARGET_V3 static __m256d round(__m256d x) noexcept {
        return _mm256_round_pd(x, detail::round_imm<M>);
    }

    // Stores the first k lanes, converted by truncation; the lanes are
    // integral and within the target's range.
    TAVRIN_TARGET_V3 static void store(std::uint8_t* p, __m256 y, std::size_t k) noexcept {
        const __m256i i = _mm256_cvttps_epi32(y);
        const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        const __m128i b = _mm_packus_epi16(w, w);
        if (k == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
        } else {
            store_bytes(p, b, k);
        }
    }
    TAVRIN_TARGET_V3 static void store(std::uint8_t* p, __m256d y, std::size_t k) noexcept {
        const __m128i i = _mm256_cvttpd_epi32(y);
        const __m128i w = _mm_packus_epi32(i, i);
        const __m128i b = _mm_packus_epi16(w, w);
        if (k == 4) {
            const std::int32_t v = _mm_cvtsi128_si32(b);
            std::memcpy(p, &v, 4);
        } else {
            store_bytes(p, b, k);
        }
    }
    TAVRIN_TARGET_V3 static void store(std::int32_t* p, __m256d y, std::size_t k) noexcept {
        const __m128i i = _mm256_cvttpd_epi32(y);
        if (k == 4) {
            SseInt::store(p, i);
        } else {
            _mm_maskstore_epi32(reinterpret_cast<int*>(p), SseInt::load(detail::mask32 + 8 - k), i);
        }
    }

    // Four chunks at once (all lanes stored): one store of 32 or 16 bytes, or
    // two of 32 for int32.
    TAVRIN_TARGET_V3 static void store4(std::uint8_t* p, __m256 a, __m256 b, __m256 c, __m256 d) noexcept {
        const __m256i ab = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        const __m256i cd = _mm256_packs_epi32(_mm256_cvttps_epi32(c), _mm256_cvttps_epi32(d));
        const __m256i x = _mm256_packus_epi16(ab, cd);
        AvxInt::store(p, _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
    TAVRIN_TARGET_V3 static void store4(std::uint8_t* p, __m256d a, __m256d b, __m256d c, __m256d d) noexcept {
        const __m128i ab = _mm_packs_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b));
        const __m128i cd = _mm_packs_epi32(_mm256_cvttpd_epi32(c), _mm256_cvttpd_epi32(d));
        SseInt::store(p, _mm_packus_epi16(ab, cd));
    }
    TAVRIN_TARGET_V3 static void store4(std::int32_t* p, __m256d a, __m256d b, __m256d c, __m256d d) noexcept {
        AvxInt::store(p, _mm256_set_m128i(_mm256_cvttpd_epi32(b), _mm256_cvttpd_epi32(a)));
        AvxInt::store(p + 8, _mm256_set_m128i(_mm256_cvttpd_epi32(d), _mm256_cvttpd_epi32(c)));
    }

private:
    // The low k bytes of b, for a partial chunk.
    TAVRIN_TARGET_V3 static void store_bytes(std::uint8_t* p, __m128i b, std::size_t k) noexcept {
        alignas(16) std::uint8_t bytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), b);
        for (std::size_t j = 0; j < k; ++j) p[j] = bytes[j];
    }
};

}  // namespace tavrin_core::simd
