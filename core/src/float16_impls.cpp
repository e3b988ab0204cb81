#include "tavrin_core/float16_impls.hpp"

#include <immintrin.h>

#include <cstdint>

#include "variants.hpp"

namespace tavrin_core {

namespace {

// vcvtps2ph and vcvtph2ps round and treat NaNs (sign kept, quiet bit set,
// leading payload bits kept) exactly as the compiler's software conversions.
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

TAVRIN_TARGET_F16C f16 narrow_one_f16c(float x) noexcept {
    return f16_from_bits(static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_cvtps_ph(_mm_set_ss(x), kNearest))));
}

// A finite source that became an infinity.
bool overflowed(float x, f16 r) noexcept { return is_infinite(r) && !is_infinite(x); }

TAVRIN_TARGET_F16C float widen_one_f16c(f16 h) noexcept {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(f16_bits(h))));
}

TAVRIN_TARGET_F16C void narrow_f16c(const float* src, f16* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), kNearest);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < n; ++i) dst[i] = narrow_one_f16c(src[i]);
}

// Eight lanes at a time; eight that hold an infinity are redone one by one,
// up to the first overflow.
TAVRIN_TARGET_F16C std::size_t narrow_until_overflow_f16c(const float* src, f16* dst, std::size_t n) noexcept {
    const __m128i magnitude = _mm_set1_epi16(0x7FFF);
    const __m128i infinity = _mm_set1_epi16(0x7C00);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), kNearest);
        const __m128i inf = _mm_cmpeq_epi16(_mm_and_si128(h, magnitude), infinity);
        if (_mm_testz_si128(inf, inf)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
            continue;
        }
        for (std::size_t j = i; j < i + 8; ++j) {
            const f16 r = narrow_one_f16c(src[j]);
            if (overflowed(src[j], r)) return j;
            dst[j] = r;
        }
    }
    for (; i < n; ++i) {
        const f16 r = narrow_one_f16c(src[i]);
        if (overflowed(src[i], r)) return i;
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

std::size_t narrow_until_overflow_soft(const float* src, f16* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const f16 r = static_cast<f16>(src[i]);
        if (overflowed(src[i], r)) return i;
        dst[i] = r;
    }
    return n;
}

template <class Fn>
constexpr dispatch::Variants<Fn> f16_variants(Fn soft, Fn f16c) noexcept {
    return {soft, nullptr, f16c, nullptr};
}

using NarrowFn = void (*)(const float*, f16*, std::size_t) noexcept;
using NarrowUntilFn = std::size_t (*)(const float*, f16*, std::size_t) noexcept;
template <class T>
using WidenFn = void (*)(const f16*, T*, std::size_t) noexcept;

constexpr auto narrow_variants = f16_variants<NarrowFn>(&convert_soft<float, f16>, &narrow_f16c);
constexpr auto narrow_until_variants = f16_variants<NarrowUntilFn>(&narrow_until_overflow_soft,
                                                                   &narrow_until_overflow_f16c);
template <class T>
constexpr auto widen_variants = f16_variants<WidenFn<T>>(&convert_soft<f16, T>, &widen_f16c);

}  // namespace

void narrow_to_f16(const float* src, f16* dst, std::size_t n) noexcept { narrow_variants.get()(src, dst, n); }

std::size_t narrow_to_f16_until_overflow(const float* src, f16* dst, std::size_t n) noexcept {
    return narrow_until_variants.get()(src, dst, n);
}

void widen_from_f16(const f16* src, float* dst, std::size_t n) noexcept {
    widen_variants<float>.get()(src, dst, n);
}

void widen_from_f16(const f16* src, double* dst, std::size_t n) noexcept {
    widen_variants<double>.get()(src, dst, n);
}

}  // namespace tavrin_core
