#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "map_scan.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/int_float.hpp"
#include "tavrin_core/pairs.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// The nearest value of T, ties to even. float16 goes through float32, which
// is exact up to 2^24; beyond that both give the infinity.
template <IntElement S, FloatElement T>
inline T nearest(S v) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        return to_f64(v);
    } else {
        return static_cast<T>(to_f32(v));
    }
}

template <IntElement S, FloatElement T>
[[gnu::always_inline]] inline void nearest_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = nearest<S, T>(s[i]);
}

template <IntElement S, FloatElement T>
void nearest_baseline(const S* s, T* d, std::size_t n) noexcept { nearest_body<S, T>(s, d, n); }
template <IntElement S, FloatElement T>
TAVRIN_TARGET_V3 void nearest_v3(const S* s, T* d, std::size_t n) noexcept { nearest_body<S, T>(s, d, n); }

template <IntElement S, FloatElement T>
constexpr dispatch::Variants<void (*)(const S*, T*, std::size_t) noexcept> nearest_variants{
    &nearest_baseline<S, T>, nullptr, nullptr, &nearest_v3<S, T>};

// float16 as nearest<S, f16> gives it: to float32 a chunk at a time, then
// narrowed in bulk.
template <IntElement S>
void nearest_loop_f16(const S* s, f16* d, std::size_t n) noexcept {
    constexpr std::size_t kChunk = 256;
    const auto to_float = nearest_variants<S, float>.get();
    float buf[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t k = std::min(kChunk, n - i);
        to_float(s + i, buf, k);
        narrow_to_f16(buf, d + i, k);
    }
}

// The directed modes: nearest-even first, then at most one step on the
// encoding, decided on magnitudes: ax the source's, aw the nearest result's,
// up the one of the value above aw (for the nearest-away tie). The result is
// never zero or beyond the largest finite value unless aw is, so a step stays
// within the encodings (from an infinity only down).
template <RoundingMode M, class X, class B>
[[gnu::always_inline]] inline B corrected(X ax, X aw, X up, B neg, B bits) noexcept {
    const B away = ax > aw;
    const B toward = ax < aw;
    if constexpr (M == RoundingMode::TowardsZero) {
        return B(bits - toward);
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        return B(bits + B(away & (neg ^ 1)) - B(toward & neg));
    } else if constexpr (M == RoundingMode::TowardsNegative) {
        return B(bits + B(away & neg) - B(toward & (neg ^ 1)));
    } else {
        // A tie moves away from zero; the midpoint is exact in X.
        return B(bits + B(away & B(ax == (aw + up) * X(0.5))));
    }
}

// The float32 results of float64 values x under a directed mode: a 64-bit
// source is judged by its float64 value, and under the directed modes its
// result depends on nothing else (nearest-even of x and of the integer differ
// only when x is a midpoint, where both are one step from the result).
template <RoundingMode M>
[[gnu::always_inline]] inline void directed_from_f64_body(const double* __restrict x, float* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const float r = static_cast<float>(v);
        const double w = static_cast<double>(r);
        const std::uint32_t b = std::bit_cast<std::uint32_t>(r);
        // All-ones masks, as for 32-bit sources.
        const std::uint32_t neg = std::uint32_t(std::int32_t(b) >> 31);
        std::uint32_t out;
        if constexpr (M == RoundingMode::TowardsZero) {
            out = b + (std::fabs(v) < std::fabs(w) ? ~0u : 0u);
        } else if constexpr (M == RoundingMode::TowardsPositive) {
            out = b - (((v > w ? ~0u : 0u) ^ neg) - neg);
        } else if constexpr (M == RoundingMode::TowardsNegative) {
            out = b + (((v < w ? ~0u : 0u) ^ neg) - neg);
        } else {
            // A tie: v beyond r by half the unit in the last place of r
            // (positive; the difference of the magnitudes is exact).
            const double half = static_cast<double>(std::bit_cast<float>((b & 0x7F800000u) - (24u << 23)));
            out = b - (std::fabs(v) - std::fabs(w) == half ? ~0u : 0u);
        }
        d[i] = std::bit_cast<float>(out);
    }
}

// Moves the float16 results d (nearest-even) of float32 values f to the
// mode's. f is exact for sources up to 2^24; beyond, the source and f are both
// far beyond float16's range, so every mode gives the same result for either.
template <RoundingMode M>
[[gnu::always_inline]] inline void correct_f16_body(const float* __restrict f, f16* __restrict d, std::size_t n) noexcept {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t b = f16_bits(d[i]);
        const std::uint32_t m = b & 0x7FFFu;
        // float32 encoding of a normal float16 magnitude (nonzero results
        // of integers are normal).
        const float w = std::bit_cast<float>((m << 13) + (112u << 23));
        const float aw = m == 0 ? 0.0f : m >= 0x7C00u ? kInf : w;
        const float up = std::bit_cast<float>(((m + 1) << 13) + (112u << 23));
        const float ax = std::fabs(f[i]);
        d[i] = f16_from_bits(corrected<M>(ax, aw, up, std::uint16_t(b >> 15), b));
    }
}

// 32-bit sources into float32 under a directed mode, in one pass in float32
// only: v = hi + lo
// with hi = v with its low 8 bits cleared and lo = those bits, both exact in
// float32; r = hi + lo rounded is the nearest-even result, and
// (hi - r) + lo, v - r, is exact.
template <IntElement S, RoundingMode M>
[[gnu::always_inline]] inline void directed_f32_body(const S* __restrict s, float* __restrict d, std::size_t n) noexcept {
    static_assert(sizeof(S) == 4);
    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        const float hi = static_cast<float>(S(v & S(~S(255))));
        const float lo = static_cast<float>(static_cast<std::int32_t>(v & S(255)));
        const float r = hi + lo;
        const float diff = (hi - r) + lo;
        const std::uint32_t b = std::bit_cast<std::uint32_t>(r);
        // v - r with r's sign taken off: positive when v lies beyond r.
        const float sd = std::bit_cast<float>(std::bit_cast<std::uint32_t>(diff) ^ (b & 0x80000000u));
        // All-ones masks; a step of the magnitude is -1 or +1 on the encoding,
        // a step up or down (u) is (u ^ neg) - neg on the magnitude.
        const std::uint32_t neg = std::uint32_t(std::int32_t(b) >> 31);
        std::uint32_t out;
        if constexpr (M == RoundingMode::TowardsZero) {
            out = b + (sd < 0.0f ? ~0u : 0u);
        } else if constexpr (M == RoundingMode::TowardsPositive) {
            out = b - (((diff > 0.0f ? ~0u : 0u) ^ neg) - neg);
        } else if constexpr (M == RoundingMode::TowardsNegative) {
            out = b + (((diff < 0.0f ? ~0u : 0u) ^ neg) - neg);
        } else {
            // Half the unit in the last place of r (for |r| >= 2^24, the only
            // results that can be inexact; positive, so a tie is away).
            const float half = std::bit_cast<float>((b & 0x7F800000u) - (24u << 23));
            out = b - (sd == half ? ~0u : 0u);
        }
        d[i] = std::bit_cast<float>(out);
    }
}

template <IntElement S, RoundingMode M>
void directed_f32_baseline(const S* s, float* d, std::size_t n) noexcept { directed_f32_body<S, M>(s, d, n); }
template <IntElement S, RoundingMode M>
TAVRIN_TARGET_V3 void directed_f32_v3(const S* s, float* d, std::size_t n) noexcept { directed_f32_body<S, M>(s, d, n); }
template <IntElement S, RoundingMode M>
constexpr dispatch::Variants<void (*)(const S*, float*, std::size_t) noexcept> directed_f32_variants{
    &directed_f32_baseline<S, M>, nullptr, nullptr, &directed_f32_v3<S, M>};

template <RoundingMode M>
void directed_from_f64_baseline(const double* x, float* d, std::size_t n) noexcept { directed_from_f64_body<M>(x, d, n); }
template <RoundingMode M>
TAVRIN_TARGET_V3 void directed_from_f64_v3(const double* x, float* d, std::size_t n) noexcept {
    directed_from_f64_body<M>(x, d, n);
}
template <RoundingMode M>
void correct_f16_baseline(const float* f, f16* d, std::size_t n) noexcept { correct_f16_body<M>(f, d, n); }
template <RoundingMode M>
TAVRIN_TARGET_V3 void correct_f16_v3(const float* f, f16* d, std::size_t n) noexcept { correct_f16_body<M>(f, d, n); }

template <RoundingMode M>
constexpr dispatch::Variants<void (*)(const double*, float*, std::size_t) noexcept> directed_from_f64_variants{
    &directed_from_f64_baseline<M>, nullptr, nullptr, &directed_from_f64_v3<M>};
template <RoundingMode M>
constexpr dispatch::Variants<void (*)(const float*, f16*, std::size_t) noexcept> correct_f16_variants{
    &correct_f16_baseline<M>, nullptr, nullptr, &correct_f16_v3<M>};

template <IntElement S>
void to_f64_baseline(const S* s, double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = to_f64(s[i]);
}

#if defined(__x86_64__)
// Four at a time: the high and low parts of each integer put into the
// significands of two float64 magic numbers, whose difference is exact; the
// final sum is the one rounding.
template <IntElement S>
TAVRIN_TARGET_V3 void to_f64_v3(const S* s, double* x, std::size_t n) noexcept {
    static_assert(sizeof(S) == 8);
    const __m256i lo_magic = _mm256_castpd_si256(_mm256_set1_pd(0x1p52));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        __m256d hi;
        __m256i lo;
        if constexpr (std::is_signed_v<S>) {
            // High 48 bits (signed) in 3 * 2^67, low 16 bits in 2^52.
            __m256i h = _mm256_srai_epi32(v, 16);
            h = _mm256_blend_epi16(h, _mm256_setzero_si256(), 0x33);
            h = _mm256_add_epi64(h, _mm256_castpd_si256(_mm256_set1_pd(0x3p67)));
            hi = _mm256_sub_pd(_mm256_castsi256_pd(h), _mm256_set1_pd(0x3p67 + 0x1p52));
            lo = _mm256_blend_epi16(v, lo_magic, 0x88);
        } else {
            // High 32 bits in 2^84, low 32 bits in 2^52.
            const __m256i h = _mm256_or_si256(_mm256_srli_epi64(v, 32), _mm256_castpd_si256(_mm256_set1_pd(0x1p84)));
            hi = _mm256_sub_pd(_mm256_castsi256_pd(h), _mm256_set1_pd(0x1p84 + 0x1p52));
            lo = _mm256_blend_epi16(v, lo_magic, 0xCC);
        }
        _mm256_storeu_pd(x + i, _mm256_add_pd(hi, _mm256_castsi256_pd(lo)));
    }
    for (; i < n; ++i) x[i] = to_f64(s[i]);
}
#endif

template <IntElement S>
constexpr dispatch::Variants<void (*)(const S*, double*, std::size_t) noexcept> to_f64_variants{
#if defined(__x86_64__)
    &to_f64_baseline<S>, nullptr, nullptr, &to_f64_v3<S>};
#else
    &to_f64_baseline<S>, nullptr, nullptr, nullptr};
#endif

// float32 under a directed mode; 64-bit sources a chunk at a time: their
// float64 values, then those rounded.
template <IntElement S, RoundingMode M>
void directed_f32(const S* s, float* d, std::size_t n) noexcept {
    if constexpr (sizeof(S) == 4) {
        directed_f32_variants<S, M>.get()(s, d, n);
    } else {
        constexpr std::size_t kChunk = 256;
        const auto to_double = to_f64_variants<S>.get();
        const auto finish = directed_from_f64_variants<M>.get();
        double x[kChunk];
        for (std::size_t i = 0; i < n; i += kChunk) {
            const std::size_t k = std::min(kChunk, n - i);
            to_double(s + i, x, k);
            finish(x, d + i, k);
        }
    }
}

template <IntElement S, RoundingMode M>
void directed_f16(const S* s, f16* d, std::size_t n) noexcept {
    constexpr std::size_t kChunk = 256;
    const auto to_float = nearest_variants<S, float>.get();
    const auto correct = correct_f16_variants<M>.get();
    float f[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t k = std::min(kChunk, n - i);
        to_float(s + i, f, k);
        narrow_to_f16(f, d + i, k);
        correct(f, d + i, k);
    }
}

template <IntElement S, class T, RoundingMode M>
void directed(const S* s, T* d, std::size_t n) noexcept {
    if constexpr (std::is_same_v<T, f16>) {
        directed_f16<S, M>(s, d, n);
    } else {
        directed_f32<S, M>(s, d, n);
    }
}

template <class S, class T>
void convert_mapless(const S* s, T* d, std::size_t n, RoundingMode mode) noexcept {
    switch (mode) {
        case RoundingMode::NearestEven:
            if constexpr (std::is_same_v<T, f16>) {
                nearest_loop_f16<S>(s, d, n);
            } else {
                nearest_variants<S, T>.get()(s, d, n);
            }
            return;
        case RoundingMode::TowardsZero:
            return directed<S, T, RoundingMode::TowardsZero>(s, d, n);
        case RoundingMode::TowardsPositive:
            return directed<S, T, RoundingMode::TowardsPositive>(s, d, n);
        case RoundingMode::TowardsNegative:
            return directed<S, T, RoundingMode::TowardsNegative>(s, d, n);
        case RoundingMode::NearestAway:
            return directed<S, T, RoundingMode::NearestAway>(s, d, n);
    }
}

}  // namespace

template <IntElement S, FloatElement T>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options) {
    if constexpr (!has_int_to_float_converter_v<S, T>) {
        // Never called for the lossless pairs (convert_slice takes them).
        convert_slice_plain<S, T>(src, dst, options.scalar_map);
        return std::nullopt;
    } else {
        return convert_mapped<S, T>(src, dst, options.scalar_map,
                                    [&](const S* s, T* d, std::size_t k, bool) -> CastResult {
                                        convert_mapless<S, T>(s, d, k, options.rounding);
                                        return std::nullopt;
                                    });
    }
}

#define TAVRIN_INSTANTIATE(S, T)                                                         \
    template CastResult convert_slice_int_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
