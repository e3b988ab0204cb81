#include "tavrin_core/float16_impls.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "tavrin_core/directed.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// vcvtps2ph and vcvtph2ps round and treat NaNs (sign kept, quiet bit set,
// leading payload bits kept) exactly as the compiler's software conversions.
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// A finite source that became an infinity.
template <class S>
bool overflowed(S x, f16 r) noexcept {
    return is_infinite(r) && !is_infinite(x);
}

TAVRIN_TARGET_F16C float widen_one_f16c(f16 h) noexcept {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(f16_bits(h))));
}

// Eight float64 values as float32, rounded to odd: an inexact result is the
// neighbour of the source whose last bit is 1. Rounding that once more to
// float16 (11 bits, far fewer than float32's 24) under any mode gives the
// source's own rounding: the odd value lies strictly between the same two
// float16 values as the source, and on the same side of their midpoint (a
// float32 value with a 0 last bit). Exact values, infinities and NaNs
// convert as to nearest.
// Four 64-bit lane masks as 32-bit ones.
TAVRIN_TARGET_F16C inline __m128i narrow_mask(__m256d m) noexcept {
    const __m256 f = _mm256_castpd_ps(m);
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm256_castps256_ps128(f), _mm256_extractf128_ps(f, 1), _MM_SHUFFLE(2, 0, 2, 0)));
}

TAVRIN_TARGET_F16C inline __m128 to_odd4(__m256d v) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m128 r = _mm256_cvtpd_ps(v);
    const __m256d w = _mm256_cvtps_pd(r);
    const __m256d toward = _mm256_cmp_pd(_mm256_andnot_pd(sign, w), _mm256_andnot_pd(sign, v), _CMP_GT_OQ);
    const __m256d inexact = _mm256_cmp_pd(w, v, _CMP_NEQ_OQ);
    // One step toward zero where the nearest result is above the source
    // (-1 in the mask), then the last bit set where inexact.
    __m128i b = _mm_add_epi32(_mm_castps_si128(r), narrow_mask(toward));
    b = _mm_or_si128(b, _mm_srli_epi32(narrow_mask(inexact), 31));
    return _mm_castsi128_ps(b);
}

TAVRIN_TARGET_F16C inline __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }

TAVRIN_TARGET_F16C inline __m256 load8(const double* p) noexcept {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(to_odd4(_mm256_loadu_pd(p))), to_odd4(_mm256_loadu_pd(p + 4)),
                                1);
}

// Eight float32 values as float16 under M.
template <RoundingMode M>
TAVRIN_TARGET_F16C inline __m128i round8(__m256 x) noexcept {
    if constexpr (M == RoundingMode::TowardsZero) {
        return _mm256_cvtps_ph(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        return _mm256_cvtps_ph(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
    } else if constexpr (M == RoundingMode::TowardsNegative) {
        return _mm256_cvtps_ph(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    } else {
        const __m128i h = _mm256_cvtps_ph(x, kNearest);
        if constexpr (M == RoundingMode::NearestEven) return h;
        // A tie: x lies beyond the result, exactly halfway to the next
        // encoding (h + 1 has the larger magnitude). Sums of neighbouring
        // float16 values are exact in float32; for |x| >= 2^127 the result
        // is infinite and never below x.
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const __m128i next = _mm_sub_epi16(h, _mm_set1_epi16(-1));
        const __m256 ax = _mm256_andnot_ps(sign, x);
        const __m256 aw = _mm256_andnot_ps(sign, _mm256_cvtph_ps(h));
        const __m256 an = _mm256_andnot_ps(sign, _mm256_cvtph_ps(next));
        const __m256 tie = _mm256_and_ps(_mm256_cmp_ps(ax, aw, _CMP_GT_OQ),
                                         _mm256_cmp_ps(_mm256_add_ps(ax, ax), _mm256_add_ps(aw, an), _CMP_EQ_OQ));
        const __m128i t16 = _mm_packs_epi32(_mm_castps_si128(_mm256_castps256_ps128(tie)),
                                            _mm_castps_si128(_mm256_extractf128_ps(tie, 1)));
        return _mm_blendv_epi8(h, next, t16);
    }
}

// Eight at a time; with `check`, eight that hold an infinity are stored one
// by one up to the first finite source among them that overflowed.
template <RoundingMode M, class S>
TAVRIN_TARGET_F16C std::size_t narrow_f16c(const S* src, f16* dst, std::size_t n, bool check) noexcept {
    const __m128i magnitude = _mm_set1_epi16(0x7FFF);
    const __m128i infinity = _mm_set1_epi16(0x7C00);
    S tail[8] = {};
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t m = n - i < 8 ? n - i : 8;
        const S* s = src + i;
        if (m < 8) {
            std::memcpy(tail, s, m * sizeof(S));
            s = tail;
        }
        const __m128i h = round8<M>(load8(s));
        if (m == 8) {
            const __m128i inf = _mm_cmpeq_epi16(_mm_and_si128(h, magnitude), infinity);
            if (!check || _mm_testz_si128(inf, inf)) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
                continue;
            }
        }
        f16 r[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r), h);
        for (std::size_t j = 0; j < m; ++j) {
            if (check && overflowed(s[j], r[j])) return i + j;
            dst[i + j] = r[j];
        }
    }
    return n;
}

// The compiler's conversion to nearest-even (a single rounding, from
// float64 too), then the mode's one-step correction.
template <class S>
std::size_t narrow_soft(const S* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const S v = src[i];
        f16 r = static_cast<f16>(v);
        if (mode != RoundingMode::NearestEven && !is_nan(v)) r = directed_correct<f16>(static_cast<double>(v), r, mode);
        if (check && overflowed(v, r)) return i;
        dst[i] = r;
    }
    return n;
}

TAVRIN_TARGET_F16C void widen_f16c(const f16* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = widen_one_f16c(src[i]);
}

// Through float32, exactly.
TAVRIN_TARGET_F16C void widen_f16c(const f16* src, double* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        _mm256_storeu_pd(dst + i, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
        _mm256_storeu_pd(dst + i + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
    }
    for (; i < n; ++i) dst[i] = static_cast<double>(widen_one_f16c(src[i]));
}

template <class S, class T>
void convert_soft(const S* src, T* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]);
}

template <class S>
using NarrowFn = std::size_t (*)(const S*, f16*, std::size_t, RoundingMode, bool) noexcept;
template <class T>
using WidenFn = void (*)(const f16*, T*, std::size_t) noexcept;

// The F16C loop of the mode.
template <class S>
TAVRIN_TARGET_F16C std::size_t narrow_by_mode_f16c(const S* src, f16* dst, std::size_t n, RoundingMode mode,
                                                    bool check) noexcept {
    switch (mode) {
        case RoundingMode::NearestEven:
            return narrow_f16c<RoundingMode::NearestEven>(src, dst, n, check);
        case RoundingMode::TowardsZero:
            return narrow_f16c<RoundingMode::TowardsZero>(src, dst, n, check);
        case RoundingMode::TowardsPositive:
            return narrow_f16c<RoundingMode::TowardsPositive>(src, dst, n, check);
        case RoundingMode::TowardsNegative:
            return narrow_f16c<RoundingMode::TowardsNegative>(src, dst, n, check);
        case RoundingMode::NearestAway:
            break;
    }
    return narrow_f16c<RoundingMode::NearestAway>(src, dst, n, check);
}

template <class S>
constexpr dispatch::Variants<NarrowFn<S>> narrow_variants{&narrow_soft<S>, nullptr, &narrow_by_mode_f16c<S>, nullptr};
template <class T>
constexpr dispatch::Variants<WidenFn<T>> widen_variants{&convert_soft<f16, T>, nullptr,
                                                        static_cast<WidenFn<T>>(&widen_f16c), nullptr};

}  // namespace

void narrow_to_f16(const float* src, f16* dst, std::size_t n) noexcept {
    narrow_variants<float>.get()(src, dst, n, RoundingMode::NearestEven, false);
}

std::size_t narrow_to_f16_until_overflow(const float* src, f16* dst, std::size_t n) noexcept {
    return narrow_variants<float>.get()(src, dst, n, RoundingMode::NearestEven, true);
}

std::size_t narrow_to_f16(const float* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept {
    return narrow_variants<float>.get()(src, dst, n, mode, check);
}

std::size_t narrow_to_f16(const double* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept {
    return narrow_variants<double>.get()(src, dst, n, mode, check);
}

void widen_from_f16(const f16* src, float* dst, std::size_t n) noexcept {
    widen_variants<float>.get()(src, dst, n);
}

void widen_from_f16(const f16* src, double* dst, std::size_t n) noexcept {
    widen_variants<double>.get()(src, dst, n);
}

}  // namespace tavrin_core
