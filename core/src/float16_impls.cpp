#include "tavrin_core/float16_impls.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "tavrin_core/directed.hpp"
#include "simd/vec.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// A finite source that became an infinity.
template <class S>
bool overflowed(S x, f16 r) noexcept {
    return is_infinite(r) && !is_infinite(x);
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

template <class S, class T>
void convert_soft(const S* src, T* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]);
}

// vcvtps2ph and vcvtph2ps round and treat NaNs (sign kept, quiet bit set,
// leading payload bits kept) exactly as the compiler's software conversions.
TAVRIN_BEGIN_F16C
namespace at_f16c {

using F4 = simd::f16c::Sse<float>;
using F8 = simd::f16c::Avx<float>;
using D4 = simd::f16c::Avx<double>;
using I4 = simd::f16c::SseInt;

float widen_one_f16c(f16 h) noexcept {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(f16_bits(h))));
}

// Eight float64 values as float32, rounded to odd: an inexact result is the
// neighbour of the source whose last bit is 1. Rounding that once more to
// float16 (11 bits, far fewer than float32's 24) under any mode gives the
// source's own rounding: the odd value lies strictly between the same two
// float16 values as the source, and on the same side of their midpoint (a
// float32 value with a 0 last bit). Exact values, infinities and NaNs
// convert as to nearest.
inline __m128 to_odd4(__m256d v) noexcept {
    const __m256d sign = D4::splat(-0.0);
    const __m128 r = D4::narrow(v);
    const __m256d w = D4::widen(r);
    const __m256d toward = D4::gt(D4::andnot(sign, w), D4::andnot(sign, v));
    const __m256d inexact = D4::ne(w, v);
    // One step toward zero where the nearest result is above the source
    // (-1 in the mask), then the last bit set where inexact.
    const __m128i b = I4::add<4>(F4::bits(r), D4::mask32(toward));
    return F4::from_bits(I4::bor(b, I4::srli32<31>(D4::mask32(inexact))));
}

inline __m256 load8(const float* p) noexcept { return F8::load(p); }

inline __m256 load8(const double* p) noexcept {
    return F8::combine(to_odd4(D4::load(p)), to_odd4(D4::load(p + 4)));
}

// Eight float32 values as float16 under M.
template <RoundingMode M>
inline __m128i round8(__m256 x) noexcept {
    if constexpr (M != RoundingMode::NearestAway) {
        return F8::to_f16<M>(x);
    } else {
        // A tie: x lies beyond the result, exactly halfway to the next
        // encoding (h + 1 has the larger magnitude); there h - (-1). Sums of
        // neighbouring float16 values are exact in float32; for |x| >= 2^127
        // the result is infinite and never below x.
        const __m128i h = F8::to_f16<RoundingMode::NearestEven>(x);
        const __m256 sign = F8::splat(-0.0f);
        const __m128i next = I4::sub<2>(h, I4::splat<2>(-1));
        const __m256 ax = F8::andnot(sign, x);
        const __m256 aw = F8::andnot(sign, F8::from_f16(h));
        const __m256 an = F8::andnot(sign, F8::from_f16(next));
        const __m256 tie = F8::band(F8::gt(ax, aw), F8::eq(F8::add(ax, ax), F8::add(aw, an)));
        return I4::sub<2>(h, F8::mask16(tie));
    }
}

// Eight at a time; with `check`, eight that hold an infinity are stored one
// by one up to the first finite source among them that overflowed.
template <RoundingMode M, class S>
std::size_t narrow_f16c(const S* src, f16* dst, std::size_t n, bool check) noexcept {
    S tail[8] = {};
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t m = n - i < 8 ? n - i : 8;
        const S* s = src + i;
        if (m < 8) {
            std::memcpy(tail, s, m * sizeof(S));
            s = tail;
        }
        const __m128i h = round8<M>(load8(s));
        if (m == 8 && (!check || !I4::any(I4::inf_lanes<2>(h)))) {
            I4::store(dst + i, h);
            continue;
        }
        f16 r[8];
        I4::store(r, h);
        for (std::size_t j = 0; j < m; ++j) {
            if (check && overflowed(s[j], r[j])) return i + j;
            dst[i + j] = r[j];
        }
    }
    return n;
}

void widen_f16c(const f16* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) F8::store(dst + i, F8::from_f16(I4::load(src + i)));
    for (; i < n; ++i) dst[i] = widen_one_f16c(src[i]);
}

// Through float32, exactly.
void widen_f16c(const f16* src, double* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 f = F8::from_f16(I4::load(src + i));
        D4::store(dst + i, D4::widen(F8::low(f)));
        D4::store(dst + i + 4, D4::widen(F8::high(f)));
    }
    for (; i < n; ++i) dst[i] = static_cast<double>(widen_one_f16c(src[i]));
}

// The F16C loop of the mode.
template <class S>
std::size_t narrow_by_mode_f16c(const S* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept {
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

}  // namespace at_f16c
TAVRIN_END_LEVEL

template <class S>
using NarrowFn = std::size_t (*)(const S*, f16*, std::size_t, RoundingMode, bool) noexcept;
template <class T>
using WidenFn = void (*)(const f16*, T*, std::size_t) noexcept;

template <class S>
constexpr dispatch::Variants<NarrowFn<S>> narrow_variants{&narrow_soft<S>, nullptr, &at_f16c::narrow_by_mode_f16c<S>,
                                                          nullptr};
template <class T>
constexpr dispatch::Variants<WidenFn<T>> widen_variants{&convert_soft<f16, T>, nullptr,
                                                        static_cast<WidenFn<T>>(&at_f16c::widen_f16c), nullptr};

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
