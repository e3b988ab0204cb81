// float16 operations of the float-to-integer conversions.
//
// float16 has no arithmetic of its own here: a value is widened to float32
// (exact) and handled there. Rounding a widened float16 gives an integral
// float32 that is itself a float16 value, so the float32 result is the exact
// float16 result and nothing needs narrowing back.
#pragma once

#include <cstddef>

#include "tavrin_core/cast_float.hpp"

namespace tavrin_core {

template <>
struct CastFloat<f16> : BinaryCastFloat<float> {
    // Widens n values exactly; uses F16C where the processor has it, with the same
    // results as without.
    static void widen_block(const f16* src, float* dst, std::size_t n) noexcept;
};

}  // namespace tavrin_core
