// float16 bulk conversions: narrowing from float32 and float64 and widening, at the
// active dispatch level (F16C instructions from the F16C level up, the
// compiler's software conversion below it; both give the same bits, NaNs
// included).
#pragma once

#include <cstddef>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core {

// Narrows n float32 values to float16, each rounded once to nearest-even.
void narrow_to_f16(const float* src, f16* dst, std::size_t n) noexcept;

// The same, stopping at the first finite value that becomes an infinity:
// returns its index (n if there is none); it and later ones are not written.
std::size_t narrow_to_f16_until_overflow(const float* src, f16* dst, std::size_t n) noexcept;

// Narrows n values to float16, each rounded once under `mode`. With `check`,
// stops at the first finite value that becomes an infinity and returns its
// index (it and later ones are not written); returns n otherwise.
std::size_t narrow_to_f16(const float* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept;
std::size_t narrow_to_f16(const double* src, f16* dst, std::size_t n, RoundingMode mode, bool check) noexcept;

// Widens n float16 values, exactly.
void widen_from_f16(const f16* src, float* dst, std::size_t n) noexcept;
void widen_from_f16(const f16* src, double* dst, std::size_t n) noexcept;

}  // namespace tavrin_core
