#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "map/convert.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/directed.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/pairs.hpp"
#include "rounding_control.hpp"
#include "simd/vec.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// The largest finite value of T, as a float64.
template <FloatElement T>
inline constexpr double max_finite = std::is_same_v<T, f16> ? 65504.0
                                                            : static_cast<double>(std::numeric_limits<T>::max());

// A finite source that became an infinity.
template <FloatElement S, FloatElement T>
inline bool overflowed(S v, T r) noexcept {
    return is_infinite(r) && !is_infinite(v);
}

template <FloatElement S, FloatElement T>
CastError overflow_error(S v) noexcept {
    return CastError::out_of_range(static_cast<double>(v), -max_finite<T>, max_finite<T>);
}

// Widenings are exact and cannot fail; the float16 identity copies the bits.
template <FloatElement S, FloatElement T>
void exact_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    if constexpr (std::is_same_v<S, T>) {
        if (n != 0) std::memcpy(d, s, n * sizeof(T));
    } else if constexpr (std::is_same_v<S, f16>) {
        widen_from_f16(s, d, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(s[i]);
    }
}

// float64 -> float32 element by element: the conversion (to nearest-even
// unless the rounding control says otherwise), nearest-away's correction and,
// with `check`, the overflow test. Returns the index of the first overflow,
// or n.
template <RoundingMode M>
std::size_t f64_f32_elements(const double* s, float* d, std::size_t n, bool check) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = s[i];
        float r = static_cast<float>(v);
        if (M == RoundingMode::NearestAway && !is_nan(v)) r = directed_correct<float>(v, r, M);
        if (check && overflowed(v, r)) return i;
        d[i] = r;
    }
    return n;
}

// The conversion into out (to nearest-even unless the rounding control says
// otherwise), without branches. True if a finite value became an infinity.
template <RoundingMode M>
[[gnu::always_inline]] inline bool f64_f32_body(const double* __restrict s, float* __restrict out,
                                                std::size_t m) noexcept {
    static_assert(M != RoundingMode::NearestAway);
    unsigned bad = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const double v = s[j];
        const std::uint32_t b = std::bit_cast<std::uint32_t>(static_cast<float>(v));
        const double av = std::fabs(v);
        out[j] = std::bit_cast<float>(b);
        bad |= static_cast<unsigned>(av <= max_finite<double>) & static_cast<unsigned>((b & 0x7FFFFFFFu) == 0x7F800000u);
    }
    return bad != 0;
}

// Nearest-away on the float64 encoding, for sources whose result is a normal
// float32 (2^-126 <= |v| <= the largest float32, which rounds to no
// infinity) or zero. Float32 drops the low 29 bits; at a tie (they are
// exactly half a step) setting them all puts the value just below the
// encoding away from zero, where the conversion rounds. Never a NaN's
// result: the bits it keeps stay.
constexpr std::uint64_t kLow29 = (std::uint64_t{1} << 29) - 1;

// A chunk at a time. With the overflow test a chunk goes through a buffer and
// is stored only when none of it overflowed; one that did is redone element
// by element, so the elements from the failing one on stay untouched.
template <RoundingMode M>
std::size_t f64_f32_chunks(const double* s, float* d, std::size_t n, bool check) noexcept {
    constexpr std::size_t kChunk = 256;
    float buf[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        float* out = check ? buf : d + i;
        const bool bad = f64_f32_body<M>(s + i, out, m);
        if (!check) continue;
        if (bad) {
            const std::size_t k = f64_f32_elements<M>(s + i, d + i, m, true);
            if (k < m) return i + k;
        } else {
            std::memcpy(d + i, buf, m * sizeof(float));
        }
    }
    return n;
}

namespace at_baseline {

using D = simd::baseline::Sse<double>;
using F4 = simd::baseline::Sse<float>;
using I4 = simd::baseline::SseInt;

#include "float_to_float-inl.hpp"

// f64_f32_away_fast's conversion on two lanes, in the float64 domain (the
// low bits and half a step compare as float64 subnormals); SSE2 only.
inline __m128 f64_f32_away2(__m128d v) noexcept {
    const __m128d low = D::from_bits(I4::splat<8>(kLow29));
    const __m128d half = D::from_bits(I4::splat<8>((kLow29 + 1) / 2));
    const __m128d tie = D::eq(D::band(v, low), half);
    return D::narrow(D::bor(v, D::band(tie, low)));
}

// Nearest-away eight lanes at a time with SSE2, stored directly. Eight with a
// result that is not a normal float32 are looked at again: a source below
// 2^-126 other than zero, or (with `check`) an infinite result, sends them
// element by element.
std::size_t f64_f32_away_sse2(const double* src, float* dst, std::size_t n, bool check) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128d v[4];
        for (int k = 0; k < 4; ++k) v[k] = D::load(src + i + 2 * k);
        const __m128i lo = I4::low64(F4::bits(f64_f32_away2(v[0])), F4::bits(f64_f32_away2(v[1])));
        const __m128i hi = I4::low64(F4::bits(f64_f32_away2(v[2])), F4::bits(f64_f32_away2(v[3])));
        if (I4::any(I4::bor(not_normal<I4>(lo), not_normal<I4>(hi)))) {
            const __m128i inf = I4::bor(I4::inf_lanes<4>(lo), I4::inf_lanes<4>(hi));
            if (any_tiny<D>(v[0]) || any_tiny<D>(v[1]) || any_tiny<D>(v[2]) || any_tiny<D>(v[3]) ||
                (check && I4::any(inf))) {
                const std::size_t k = f64_f32_elements<RoundingMode::NearestAway>(src + i, dst + i, 8, check);
                if (k < 8) return i + k;
                continue;
            }
        }
        I4::store(dst + i, lo);
        I4::store(dst + i + 4, hi);
    }
    const std::size_t k = f64_f32_elements<RoundingMode::NearestAway>(src + i, dst + i, n - i, check);
    return i + k;
}

}  // namespace at_baseline

TAVRIN_BEGIN_F16C
namespace at_f16c {

using D = simd::f16c::Avx<double>;
using F4 = simd::f16c::Sse<float>;
using I4 = simd::f16c::SseInt;

// Eight at a time, stored directly; with `check`, eight that hold an
// infinity are stored one by one up to the first finite source among them
// that overflowed.
std::size_t f64_f32_f16c(const double* src, float* dst, std::size_t n, bool check) noexcept {
    double tail[8] = {};
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t m = n - i < 8 ? n - i : 8;
        const double* s = src + i;
        if (m < 8) {
            std::memcpy(tail, s, m * sizeof(double));
            s = tail;
        }
        const __m128i lo = F4::bits(D::narrow(D::load(s)));
        const __m128i hi = F4::bits(D::narrow(D::load(s + 4)));
        if (m == 8 && (!check || !I4::any(I4::bor(I4::inf_lanes<4>(lo), I4::inf_lanes<4>(hi))))) {
            I4::store(dst + i, lo);
            I4::store(dst + i + 4, hi);
            continue;
        }
        float r[8];
        I4::store(r, lo);
        I4::store(r + 4, hi);
        for (std::size_t j = 0; j < m; ++j) {
            if (check && overflowed(s[j], r[j])) return i + j;
            dst[i + j] = r[j];
        }
    }
    return n;
}

}  // namespace at_f16c
TAVRIN_END_LEVEL

TAVRIN_BEGIN_V3
namespace at_v3 {

using D = simd::v3::Avx<double>;
using F8 = simd::v3::Avx<float>;
using I = simd::v3::AvxInt;

#include "float_to_float-inl.hpp"

// The same with AVX2's 64-bit integer lanes: at a tie one float64 step up
// (away from zero, past the midpoint) instead of setting the low bits.
std::size_t f64_f32_away_v3(const double* src, float* dst, std::size_t n, bool check) noexcept {
    const auto convert4 = [&](const double* p) {
        const __m256i u = I::load(p);
        const __m256i tie = I::eq<8>(I::band(u, I::splat<8>(kLow29)), I::splat<8>((kLow29 + 1) / 2));
        return D::narrow(D::from_bits(I::sub<8>(u, tie)));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i r = F8::bits(F8::combine(convert4(src + i), convert4(src + i + 4)));
        if (I::any(not_normal<I>(r))) {
            if (any_tiny<D>(D::load(src + i)) || any_tiny<D>(D::load(src + i + 4)) ||
                (check && I::any(I::inf_lanes<4>(r)))) {
                const std::size_t k = f64_f32_elements<RoundingMode::NearestAway>(src + i, dst + i, 8, check);
                if (k < 8) return i + k;
                continue;
            }
        }
        I::store(dst + i, r);
    }
    const std::size_t k = f64_f32_elements<RoundingMode::NearestAway>(src + i, dst + i, n - i, check);
    return i + k;
}

}  // namespace at_v3
TAVRIN_END_LEVEL

using F64F32Fn = std::size_t (*)(const double*, float*, std::size_t, bool) noexcept;

// The conversion under the rounding control: eight lanes at a time from the
// F16C level. Nearest-away (no rounding control has it) likewise.
constexpr dispatch::Variants<F64F32Fn> f64_f32_controlled{&f64_f32_chunks<RoundingMode::NearestEven>, nullptr,
                                                          &at_f16c::f64_f32_f16c, nullptr};
constexpr dispatch::Variants<F64F32Fn> f64_f32_away{&at_baseline::f64_f32_away_sse2, nullptr, nullptr,
                                                    &at_v3::f64_f32_away_v3};


// float64 -> float32 under `mode`. The directed modes are the hardware's:
// the loop, called through a pointer so that no conversion moves across the
// switch, runs with the rounding control set, and MXCSR is restored as it
// was (its exception flags included).
CastResult narrow_f64_f32(const double* s, float* d, std::size_t n, RoundingMode mode, bool check) noexcept {
    std::size_t k;
    if (mode == RoundingMode::NearestAway) {
        k = f64_f32_away.get()(s, d, n, check);
    } else if (mode == RoundingMode::NearestEven) {
        k = f64_f32_controlled.get()(s, d, n, check);
    } else {
        const F64F32Fn loop = f64_f32_controlled.get();
        const RoundingScope directed(mode);
        k = loop(s, d, n, check);
    }
    if (k < n) return overflow_error<double, float>(s[k]);
    return std::nullopt;
}

template <class S, class T>
CastResult convert_mapless(const S* s, T* d, std::size_t n, const CastOptions<S, T>& options) noexcept {
    if constexpr (sizeof(T) >= sizeof(S)) {
        exact_loop<S, T>(s, d, n);
        return std::nullopt;
    } else {
        // Only "clamp" lets an overflow through; "wrap" tests like no mode.
        const bool check = options.out_of_range != OutOfRangeMode::Clamp;
        if constexpr (std::is_same_v<T, f16>) {
            const std::size_t k = narrow_to_f16(s, d, n, options.rounding, check);
            if (k < n) return overflow_error<S, T>(s[k]);
            return std::nullopt;
        } else {
            return narrow_f64_f32(s, d, n, options.rounding, check);
        }
    }
}

}  // namespace

template <FloatElement S, FloatElement T>
CastResult convert_slice_float_to_float(std::span<const S> src, std::span<T> dst,
                                        const CastOptions<S, T>& options) {
    return convert_mapped<S, T>(src, dst, options.scalar_map, [&](const S* s, T* d, std::size_t k, bool) {
        return convert_mapless<S, T>(s, d, k, options);
    });
}

#define TAVRIN_INSTANTIATE(S, T)                                                           \
    template CastResult convert_slice_float_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                           const CastOptions<S, T>&);
TAVRIN_FOR_EACH_FLOAT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
