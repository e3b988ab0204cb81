#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "map_scan.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/directed.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/pairs.hpp"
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

// Element by element: the nearest-even conversion, then the mode's
// correction and the overflow test.
template <class S, class T>
CastResult narrow_elements(const S* s, T* d, std::size_t n, RoundingMode mode, bool check) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        T r = static_cast<T>(v);
        if (mode != RoundingMode::NearestEven && !is_nan(v)) r = directed_correct<T>(static_cast<double>(v), r, mode);
        if (check && overflowed(v, r)) return overflow_error<S, T>(v);
        d[i] = r;
    }
    return std::nullopt;
}

// float64 -> float32 under M into out, without branches: the nearest
// result, then at most one step on its encoding (the magnitude is the
// encoding without the sign, so +1 moves away from zero, -1 toward it).
// True if a finite value became an infinity.
template <RoundingMode M>
[[gnu::always_inline]] inline bool f64_f32_body(const double* __restrict s, float* __restrict out,
                                                std::size_t m) noexcept {
    unsigned bad = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const double v = s[j];
        std::uint32_t b = std::bit_cast<std::uint32_t>(static_cast<float>(v));
        const double av = std::fabs(v);
        if constexpr (M != RoundingMode::NearestEven) {
            // NaNs compare false and stay as converted.
            const double aw = std::fabs(static_cast<double>(std::bit_cast<float>(b)));
            const std::uint32_t away = av > aw;
            const std::uint32_t toward = aw > av;
            const std::uint32_t negative = b >> 31;
            if constexpr (M == RoundingMode::TowardsZero) {
                b -= toward;
            } else if constexpr (M == RoundingMode::TowardsPositive) {
                b += negative ? 0u - toward : away;
            } else if constexpr (M == RoundingMode::TowardsNegative) {
                b += negative ? away : 0u - toward;
            } else {
                // A tie: exactly halfway to the encoding above (the sums
                // are exact in float64; an infinite result is never below).
                const double an = std::fabs(static_cast<double>(std::bit_cast<float>(b + 1)));
                b += away & static_cast<std::uint32_t>(av + av == aw + an);
            }
        }
        out[j] = std::bit_cast<float>(b);
        bad |= static_cast<unsigned>(av <= max_finite<double>) & static_cast<unsigned>((b & 0x7FFFFFFFu) == 0x7F800000u);
    }
    return bad != 0;
}

template <RoundingMode M>
bool f64_f32_baseline(const double* s, float* out, std::size_t m) noexcept {
    return f64_f32_body<M>(s, out, m);
}

template <RoundingMode M>
TAVRIN_TARGET_V3 bool f64_f32_v3(const double* s, float* out, std::size_t m) noexcept {
    return f64_f32_body<M>(s, out, m);
}

using F64F32Fn = bool (*)(const double*, float*, std::size_t) noexcept;

template <RoundingMode M>
constexpr dispatch::Variants<F64F32Fn> f64_f32_variants{&f64_f32_baseline<M>, nullptr, nullptr, &f64_f32_v3<M>};

F64F32Fn f64_f32_chunk(RoundingMode mode) noexcept {
    switch (mode) {
        case RoundingMode::NearestEven:
            return f64_f32_variants<RoundingMode::NearestEven>.get();
        case RoundingMode::TowardsZero:
            return f64_f32_variants<RoundingMode::TowardsZero>.get();
        case RoundingMode::TowardsPositive:
            return f64_f32_variants<RoundingMode::TowardsPositive>.get();
        case RoundingMode::TowardsNegative:
            return f64_f32_variants<RoundingMode::TowardsNegative>.get();
        case RoundingMode::NearestAway:
            break;
    }
    return f64_f32_variants<RoundingMode::NearestAway>.get();
}

// float64 -> float32 a chunk at a time. With the overflow test a chunk goes
// through a buffer and is stored only when none of it overflowed; one that
// did is redone element by element, so the elements from the failing one on
// stay untouched.
CastResult narrow_f64_f32(const double* s, float* d, std::size_t n, RoundingMode mode, bool check) noexcept {
    constexpr std::size_t kChunk = 256;
    const F64F32Fn chunk = f64_f32_chunk(mode);
    float buf[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        if (!check) {
            chunk(s + i, d + i, m);
        } else if (chunk(s + i, buf, m)) {
            if (CastResult e = narrow_elements<double, float>(s + i, d + i, m, mode, true)) return e;
        } else {
            std::memcpy(d + i, buf, m * sizeof(float));
        }
    }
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
    const std::size_t n = std::min(src.size(), dst.size());
    const auto mapless = [&](const S* s, T* d, std::size_t k) { return convert_mapless<S, T>(s, d, k, options); };
    if (options.scalar_map.empty()) return mapless(src.data(), dst.data(), n);
    return convert_with_map<S, T>(src.data(), dst.data(), n, options.scalar_map, mapless);
}

#define TAVRIN_INSTANTIATE(S, T)                                                           \
    template CastResult convert_slice_float_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                           const CastOptions<S, T>&);
TAVRIN_FOR_EACH_FLOAT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
