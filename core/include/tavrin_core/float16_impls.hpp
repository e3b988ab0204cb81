// float16 operations: bulk narrowing from float32 and widening, and the
// float16 arithmetic of the float-to-integer conversions.
//
// float16 has no arithmetic of its own here: a value is widened to float32
// (exact) and handled there. Rounding a widened float16 gives an integral
// float32 that is itself a float16 value, so the float32 result is the exact
// float16 result and nothing needs narrowing back.
#pragma once

#include <cstddef>

#include "tavrin_core/cast_float.hpp"

namespace tavrin_core {

// How the bulk conversions run: the compiler's software conversion, or the
// F16C instructions (only where cpu::has_f16c()). Both give the same bits,
// NaNs included.
enum class F16Level { Software, F16C };

// F16C where the processor has it, else Software.
F16Level best_f16_level() noexcept;

// Narrows n float32 values to float16, each rounded once to nearest-even.
void narrow_to_f16(const float* src, f16* dst, std::size_t n, F16Level level = best_f16_level()) noexcept;

// The same, stopping at the first finite value that becomes an infinity:
// returns its index (n if there is none); it and later ones are not written.
std::size_t narrow_to_f16_until_overflow(const float* src, f16* dst, std::size_t n,
                                         F16Level level = best_f16_level()) noexcept;

// Widens n float16 values, exactly.
void widen_from_f16(const f16* src, float* dst, std::size_t n, F16Level level = best_f16_level()) noexcept;
void widen_from_f16(const f16* src, double* dst, std::size_t n, F16Level level = best_f16_level()) noexcept;

template <>
struct CastFloat<f16> : BinaryCastFloat<float> {
    static void widen_block(const f16* src, float* dst, std::size_t n) noexcept { widen_from_f16(src, dst, n); }
};

}  // namespace tavrin_core
