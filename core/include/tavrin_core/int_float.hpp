// Integer to float conversions that round the exact value once, on every
// target (32-bit x86 included).
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "tavrin_core/elements.hpp"

namespace tavrin_core {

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
// One rounding of the exact integer to float32.
template <IntElement S>
inline float to_f32(S v) noexcept {
    return static_cast<float>(v);
}
#endif

// The source as a float64, rounded to nearest-even (exact up to 2^53). A
// 64-bit source is biased to unsigned, its high half put in the significand
// of 2^84 and its low half in that of 2^52: both parts and the high one's
// unbiasing are exact and their sum rounds once; a uint32 is exact in the
// significand of 2^52. Unlike the conversion instructions (scalar only, none
// from 64-bit integers on 32-bit x86, a branch for unsigned sources) these
// vectorise.
template <IntElement S>
inline double to_f64(S v) noexcept {
    if constexpr (sizeof(S) == 8) {
        constexpr bool kSigned = std::is_signed_v<S>;
        const std::uint64_t u = static_cast<std::uint64_t>(v) ^ (kSigned ? std::uint64_t{1} << 63 : 0);
        const double hi = std::bit_cast<double>(0x4530000000000000u | (u >> 32)) -
                          (0x1p84 + 0x1p52 + (kSigned ? 0x1p63 : 0.0));
        return hi + std::bit_cast<double>(0x4330000000000000u | (u & 0xFFFFFFFFu));
    } else if constexpr (std::is_same_v<S, std::uint32_t>) {
        return std::bit_cast<double>(0x4330000000000000u | v) - 0x1p52;
    } else {
        return static_cast<double>(v);
    }
}

}  // namespace tavrin_core
