#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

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

// float32 results d (nearest-even) of sources whose float64 values are x.
template <RoundingMode M>
[[gnu::always_inline]] inline void correct_f32_body(const double* __restrict x, float* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(d[i]);
        const std::uint32_t m = b & 0x7FFFFFFFu;
        const double aw = static_cast<double>(std::bit_cast<float>(m));
        const double up = static_cast<double>(std::bit_cast<float>(m + 1));
        const double ax = std::fabs(x[i]);
        d[i] = std::bit_cast<float>(corrected<M>(ax, aw, up, b >> 31, b));
    }
}

// float16 results d (nearest-even) of float32 values f: exact sources up to
// 2^24; beyond, the source and f are both far beyond float16's range, so
// every mode gives the same result for either.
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

// The same in one pass, for sources that convert in vectors (32-bit ones).
// The same in one pass, for 32-bit sources, in float32 only: v - r is
// exact as (hi - r) + lo with hi = v with its low 8 bits cleared and lo = those
// bits (hi, lo and every partial result are exact in float32).
template <IntElement S, RoundingMode M>
[[gnu::always_inline]] inline void directed_f32_body(const S* __restrict s, float* __restrict d, std::size_t n) noexcept {
    static_assert(sizeof(S) == 4);
    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        const float r = static_cast<float>(v);
        const float diff = (static_cast<float>(S(v & S(~S(255)))) - r) + static_cast<float>(v & S(255));
        const std::uint32_t b = std::bit_cast<std::uint32_t>(r);
        // v - r with r's sign taken off: positive when v lies beyond r.
        const float sd = std::bit_cast<float>(std::bit_cast<std::uint32_t>(diff) ^ (b & 0x80000000u));
        const std::uint32_t away = sd > 0.0f;
        const std::uint32_t toward = sd < 0.0f;
        const std::uint32_t neg = b >> 31;
        std::uint32_t out;
        if constexpr (M == RoundingMode::TowardsZero) {
            out = b - toward;
        } else if constexpr (M == RoundingMode::TowardsPositive) {
            out = b + (away & (neg ^ 1)) - (toward & neg);
        } else if constexpr (M == RoundingMode::TowardsNegative) {
            out = b + (away & neg) - (toward & (neg ^ 1));
        } else {
            // Half the unit in the last place of r (for |r| >= 2^24, the only
            // results that can be inexact).
            const float half = std::bit_cast<float>((b & 0x7F800000u) - (24u << 23));
            out = b + (away & std::uint32_t(sd == half));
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
void correct_f32_baseline(const double* x, float* d, std::size_t n) noexcept { correct_f32_body<M>(x, d, n); }
template <RoundingMode M>
TAVRIN_TARGET_V3 void correct_f32_v3(const double* x, float* d, std::size_t n) noexcept { correct_f32_body<M>(x, d, n); }
template <RoundingMode M>
void correct_f16_baseline(const float* f, f16* d, std::size_t n) noexcept { correct_f16_body<M>(f, d, n); }
template <RoundingMode M>
TAVRIN_TARGET_V3 void correct_f16_v3(const float* f, f16* d, std::size_t n) noexcept { correct_f16_body<M>(f, d, n); }

template <RoundingMode M>
constexpr dispatch::Variants<void (*)(const double*, float*, std::size_t) noexcept> correct_f32_variants{
    &correct_f32_baseline<M>, nullptr, nullptr, &correct_f32_v3<M>};
template <RoundingMode M>
constexpr dispatch::Variants<void (*)(const float*, f16*, std::size_t) noexcept> correct_f16_variants{
    &correct_f16_baseline<M>, nullptr, nullptr, &correct_f16_v3<M>};

template <IntElement S>
[[gnu::always_inline]] inline void to_f64_body(const S* __restrict s, double* __restrict x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = to_f64(s[i]);
}
template <IntElement S>
void to_f64_baseline(const S* s, double* x, std::size_t n) noexcept { to_f64_body<S>(s, x, n); }
template <IntElement S>
TAVRIN_TARGET_V3 void to_f64_v3(const S* s, double* x, std::size_t n) noexcept { to_f64_body<S>(s, x, n); }

// 64-bit sources convert one at a time at every level.
template <IntElement S>
constexpr dispatch::Variants<void (*)(const S*, double*, std::size_t) noexcept> to_f64_variants{
    &to_f64_baseline<S>, nullptr, nullptr, [] {
        if constexpr (sizeof(S) == 8) return nullptr;
        else return &to_f64_v3<S>;
    }()};

// A directed mode, a chunk at a time: nearest-even into d, then corrected.
template <IntElement S, RoundingMode M>
void directed_f32(const S* s, float* d, std::size_t n) noexcept {
    if constexpr (sizeof(S) == 4) {
        directed_f32_variants<S, M>.get()(s, d, n);
        return;
    }
    constexpr std::size_t kChunk = 256;
    const auto to_float = nearest_variants<S, float>.get();
    const auto to_double = to_f64_variants<S>.get();
    const auto correct = correct_f32_variants<M>.get();
    double x[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t k = std::min(kChunk, n - i);
        to_float(s + i, d + i, k);
        to_double(s + i, x, k);
        correct(x, d + i, k);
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
        const std::size_t n = std::min(src.size(), dst.size());
        const auto mapless = [&](const S* s, T* d, std::size_t k) -> CastResult {
            convert_mapless<S, T>(s, d, k, options.rounding);
            return std::nullopt;
        };
        if (options.scalar_map.empty()) return mapless(src.data(), dst.data(), n);
        return convert_with_map<S, T>(src.data(), dst.data(), n, options.scalar_map, mapless);
    }
}

#define TAVRIN_INSTANTIATE(S, T)                                                         \
    template CastResult convert_slice_int_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
