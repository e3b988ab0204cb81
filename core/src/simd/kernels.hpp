// Vectorised clamping conversions: float32 -> uint8, float64 -> uint8 and
// float64 -> int32 under "clamp".
//
// Each converts the whole source (the destination must be at least as long)
// and gives the element loop's values and error: a NaN is NonFinite, every
// other element is rounded by the mode, clamped to the target's range and
// stored. At the V3 level a NaN leaves its whole chunk (8 float32 or
// 4 float64 lanes) unwritten; below it the kernels go one element at a time.
// NearestAway or a short destination is a broken precondition and throws
// std::logic_error; nothing outside the destination is ever written.
// Given `nan_as` (not a NaN), a NaN is converted as nan_as instead, and
// nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrin_core/dispatch.hpp"
#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core::simd {

// Elements per chunk of a clamping kernel over S at `level`.
template <class S>
constexpr std::size_t clamp_chunk_lanes(dispatch::Level level) noexcept {
    return level >= dispatch::Level::V3 ? 32 / sizeof(S) : 1;
}

// Each runs its kernel at the active level.
CastResult try_f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding);
CastResult try_f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding);
CastResult try_f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst,
                                RoundingMode rounding);
CastResult try_f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst, RoundingMode rounding,
                               float nan_as);
CastResult try_f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst, RoundingMode rounding,
                               double nan_as);
CastResult try_f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst, RoundingMode rounding,
                                double nan_as);

}  // namespace tavrin_core::simd
