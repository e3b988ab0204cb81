// Vectorised clamping conversions: float32 -> uint8, float64 -> uint8 and
// float64 -> int32 under "clamp".
//
// Each converts the whole source (the destination must be at least as long)
// and gives the element loop's values and error: a NaN is NonFinite, every
// other element is rounded by the mode, clamped to the target's range and
// stored. At the vector level a NaN leaves its whole chunk (8 float32 or
// 4 float64 lanes) unwritten. NearestAway or a short destination is a broken
// precondition and throws std::logic_error; nothing outside the destination
// is ever written.
#pragma once

#include <cstdint>
#include <span>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core::simd {

namespace generic {

// One kernel body each, run at the scalar level (one element per step) or at
// the V3 level (256-bit vectors; only where cpu::has_v3()).
struct F32ToU8ClampKernel {
    std::span<const float> src;
    std::span<std::uint8_t> dst;
    RoundingMode rounding;

    CastResult run_scalar() const;
    CastResult run_v3() const;
};

struct F64ToU8ClampKernel {
    std::span<const double> src;
    std::span<std::uint8_t> dst;
    RoundingMode rounding;

    CastResult run_scalar() const;
    CastResult run_v3() const;
};

struct F64ToI32ClampKernel {
    std::span<const double> src;
    std::span<std::int32_t> dst;
    RoundingMode rounding;

    CastResult run_scalar() const;
    CastResult run_v3() const;
};

}  // namespace generic

// Runs the pair's kernel at the V3 level when the processor has it, else at
// the scalar level.
CastResult try_f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding);
CastResult try_f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding);
CastResult try_f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst,
                                RoundingMode rounding);

}  // namespace tavrin_core::simd
