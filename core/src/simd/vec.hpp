// Thin wrappers of the SSE (16-byte) and AVX (32-byte) vector operations the
// loops share: `Sse<F>` and `Avx<F>` over float or double lanes, `SseInt`
// and `AvxInt` over integer lanes (vec-inl.hpp). Each level has its own copy,
// compiled for it, in its namespace: simd::baseline (SSE2), simd::sse41
// (adds rounding by mode and the unsigned 32-to-16-bit pack), simd::f16c
// (adds Avx<F>) and simd::v3 (adds AvxInt and AvxLookup). A level's code
// uses only its own namespace's.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../variants.hpp"
#include "tavrin_core/modes.hpp"

namespace tavrin_core::simd {

// The rounding immediate of a mode other than nearest-away, for SSE4.1's
// round and F16C's conversion to float16: each its own, whatever the
// rounding control (AVX2 loops that convert under a directed control round
// to nearest too).
template <RoundingMode M>
inline constexpr int round_imm = M == RoundingMode::NearestEven       ? _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC
                                 : M == RoundingMode::TowardsZero     ? _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC
                                 : M == RoundingMode::TowardsPositive ? _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC
                                                                      : _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

namespace baseline {
#define TAVRIN_VEC_LEVEL 0
#include "vec-inl.hpp"
#undef TAVRIN_VEC_LEVEL
}  // namespace baseline

TAVRIN_BEGIN_SSE41
namespace sse41 {
#define TAVRIN_VEC_LEVEL 1
#include "vec-inl.hpp"
#undef TAVRIN_VEC_LEVEL
}  // namespace sse41
TAVRIN_END_LEVEL

TAVRIN_BEGIN_F16C
namespace f16c {
#define TAVRIN_VEC_LEVEL 2
#include "vec-inl.hpp"
#undef TAVRIN_VEC_LEVEL
}  // namespace f16c
TAVRIN_END_LEVEL

TAVRIN_BEGIN_V3
namespace v3 {
#define TAVRIN_VEC_LEVEL 3
#include "vec-inl.hpp"
#undef TAVRIN_VEC_LEVEL
}  // namespace v3
TAVRIN_END_LEVEL

}  // namespace tavrin_core::simd
