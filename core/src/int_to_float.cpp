#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tavrin_core/convert.hpp"
#include "tavrin_core/directed.hpp"
#include "tavrin_core/pairs.hpp"

namespace tavrin_core {

namespace {

#if defined(__i386__)
// 32-bit x86 has no SSE2 conversion from 64-bit integers, and the compiler's
// x87 sequence for uint64 rounds an intermediate sum at the x87 precision.
// These round the exact value once with SSE2 arithmetic only.

// hi * 2^32 and lo are exact; their sum is rounded once.
inline double u64_to_f64(std::uint64_t x) noexcept {
    return static_cast<double>(static_cast<std::uint32_t>(x >> 32)) * 4294967296.0 +
           static_cast<double>(static_cast<std::uint32_t>(x));
}

inline float u64_to_f32(std::uint64_t x) noexcept {
    if (x < (std::uint64_t{1} << 53)) return static_cast<float>(u64_to_f64(x));
    // Fold the low 11 bits into a sticky bit: they lie far below float32's
    // rounding position, and what is left converts to float64 exactly.
    const std::uint64_t y = (x >> 11) | ((x & 0x7FFu) != 0);
    return static_cast<float>(u64_to_f64(y) * 2048.0);
}

// The magnitude converted, then the sign put back (nearest-even is symmetric).
template <class F, class U>
inline F signed_via(std::int64_t v, U convert) noexcept {
    const std::uint64_t mag = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v)
                                    : static_cast<std::uint64_t>(v);
    const F r = convert(mag);
    return v < 0 ? -r : r;
}

// The source as a float64, rounded to nearest-even (exact up to 2^53).
template <IntElement S>
inline double to_f64(S v) noexcept {
    if constexpr (std::is_same_v<S, std::uint64_t>) {
        return u64_to_f64(v);
    } else if constexpr (std::is_same_v<S, std::int64_t>) {
        return signed_via<double>(v, u64_to_f64);
    } else {
        return static_cast<double>(v);
    }
}

// One rounding of the exact integer to float32.
template <IntElement S>
inline float to_f32(S v) noexcept {
    if constexpr (std::is_same_v<S, std::uint64_t>) {
        return u64_to_f32(v);
    } else if constexpr (std::is_same_v<S, std::int64_t>) {
        return signed_via<float>(v, u64_to_f32);
    } else {
        return static_cast<float>(v);
    }
}
#else
// The source as a float64, rounded to nearest-even (exact up to 2^53).
template <IntElement S>
inline double to_f64(S v) noexcept {
    return static_cast<double>(v);
}

// One rounding of the exact integer to float32.
template <IntElement S>
inline float to_f32(S v) noexcept {
    return static_cast<float>(v);
}
#endif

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
void nearest_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = nearest<S, T>(s[i]);
}

}  // namespace

template <IntElement S, FloatElement T>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options) {
    const std::size_t n = std::min(src.size(), dst.size());
    const S* s = src.data();
    T* d = dst.data();
    const ScalarMap<S, T> map = options.scalar_map;
    const RoundingMode mode = options.rounding;

    if (mode == RoundingMode::NearestEven) {
        if (map.empty()) {
            nearest_loop<S, T>(s, d, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const T* hit = map_lookup<S, T>(map, s[i]);
                d[i] = hit ? *hit : nearest<S, T>(s[i]);
            }
        }
        return std::nullopt;
    }

    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        if (const T* hit = map_lookup<S, T>(map, v)) {
            d[i] = *hit;
        } else {
            d[i] = directed_correct<T>(to_f64(v), nearest<S, T>(v), mode);
        }
    }
    return std::nullopt;
}

#define TAVRIN_INSTANTIATE(S, T)                                                         \
    template CastResult convert_slice_int_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
