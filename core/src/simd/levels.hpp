// The two levels the clamping kernels run at: one element per step, or
// 256-bit AVX2 vectors. Each offers the same operations over `Vec<S>`, a
// chunk of `lanes<S>` values of float type S.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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
    // Whether the stores' conversion rounds by M itself: no (they truncate
    // values already rounded).
    template <RoundingMode M>
    static constexpr bool converts_by = false;
    static constexpr bool by_control = false;
    // Stores the first k lanes (k is 0 or 1), converted by truncation.
    template <RoundingMode, class T, class S>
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

}  // namespace detail

TAVRIN_BEGIN_V3
// The plain operations are Avx<float>'s and Avx<double>'s.
struct V3Level : v3::Avx<float>, v3::Avx<double> {
    template <class S>
    using Avx = v3::Avx<S>;
    using AvxInt = v3::AvxInt;
    using SseInt = v3::SseInt;
    template <class S>
    static constexpr std::size_t lanes = Avx<S>::lanes;
    template <class S>
    using Vec = typename Avx<S>::V;
    using Avx<float>::splat, Avx<double>::splat, Avx<float>::max, Avx<double>::max, Avx<float>::min, Avx<double>::min;
    using Avx<float>::unord, Avx<double>::unord, Avx<float>::bor, Avx<double>::bor, Avx<float>::any, Avx<double>::any;
    using Avx<float>::select, Avx<double>::select, Avx<float>::round, Avx<double>::round;

    // Lanes k and up load as zero; their memory is not read.
    static __m256 load(const float* p, std::size_t k) noexcept {
        if (k == 8) return Avx<float>::load(p);
        return _mm256_maskload_ps(p, AvxInt::load(detail::mask32 + 8 - k));
    }
    static __m256d load(const double* p, std::size_t k) noexcept {
        if (k == 4) return Avx<double>::load(p);
        return _mm256_maskload_pd(p, AvxInt::load(detail::mask64 + 4 - k));
    }

    template <class V>
    static bool no_nan(V x) noexcept { return !any(unord(x)); }
    // Whether no lane of the four is a NaN.
    template <class V>
    static bool no_nan4(V a, V b, V c, V d) noexcept { return !any(bor(unord(a, b), unord(c, d))); }
    // x with its NaN lanes replaced by put's.
    template <class V>
    static V nan_to(V x, V put) noexcept { return select(unord(x), put, x); }

    // The stores convert by M, so that values need no rounding first (the
    // rounding commutes with clamping to integral bounds): towards zero by
    // truncation, the others by the rounding control, which the caller sets
    // to the floor's or the ceiling's for those (by_control). Nearest-away's
    // values are rounded, and truncated.
    template <RoundingMode M>
    static constexpr bool converts_by = M != RoundingMode::NearestAway;
    static constexpr bool by_control = true;

    // Stores the first k lanes, converted by M; the lanes lie within the
    // target's range.
    template <RoundingMode M>
    static void store(std::uint8_t* p, __m256 y, std::size_t k) noexcept {
        const __m256i i = convert<M>(y);
        store_bytes<8>(p, AvxInt::low128(i), AvxInt::high128(i), k);
    }
    template <RoundingMode M>
    static void store(std::uint8_t* p, __m256d y, std::size_t k) noexcept {
        const __m128i i = convert<M>(y);
        store_bytes<4>(p, i, i, k);
    }
    template <RoundingMode M>
    static void store(std::int32_t* p, __m256d y, std::size_t k) noexcept {
        const __m128i i = convert<M>(y);
        if (k == 4) {
            SseInt::store(p, i);
        } else {
            _mm_maskstore_epi32(reinterpret_cast<int*>(p), SseInt::load(detail::mask32 + 8 - k), i);
        }
    }

    // Four chunks at once (all lanes stored): one store of 32 or 16 bytes, or
    // two of 32 for int32.
    template <RoundingMode M>
    static void store4(std::uint8_t* p, __m256 a, __m256 b, __m256 c, __m256 d) noexcept {
        AvxInt::store(p, AvxInt::narrow4<false>(convert<M>(a), convert<M>(b), convert<M>(c), convert<M>(d)));
    }
    template <RoundingMode M>
    static void store4(std::uint8_t* p, __m256d a, __m256d b, __m256d c, __m256d d) noexcept {
        SseInt::store(p, SseInt::narrow4<false>(convert<M>(a), convert<M>(b), convert<M>(c), convert<M>(d)));
    }
    template <RoundingMode M>
    static void store4(std::int32_t* p, __m256d a, __m256d b, __m256d c, __m256d d) noexcept {
        AvxInt::store(p, AvxInt::combine(convert<M>(a), convert<M>(b)));
        AvxInt::store(p + 8, AvxInt::combine(convert<M>(c), convert<M>(d)));
    }

private:
    template <RoundingMode M>
    static __m256i convert(__m256 y) noexcept {
        return converts_by<M> && M != RoundingMode::TowardsZero ? Avx<float>::to_int(y) : Avx<float>::trunc_int(y);
    }
    template <RoundingMode M>
    static __m128i convert(__m256d y) noexcept {
        return converts_by<M> && M != RoundingMode::TowardsZero ? Avx<double>::to_int(y) : Avx<double>::trunc_int(y);
    }

    // The first k of W int32 lanes (of a, then b) as bytes, stored.
    template <std::size_t W>
    static void store_bytes(std::uint8_t* p, __m128i a, __m128i b, std::size_t k) noexcept {
        const __m128i w = SseInt::narrow<4, true>(a, b);
        const __m128i bytes = SseInt::narrow<2, false>(w, w);
        if (k == W) return SseInt::store_low<W>(p, bytes);
        alignas(16) std::uint8_t out[16];
        SseInt::store(out, bytes);
        for (std::size_t j = 0; j < k; ++j) p[j] = out[j];
    }
};
TAVRIN_END_LEVEL

}  // namespace tavrin_core::simd
