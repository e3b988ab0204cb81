// X-macros over the element pairs of each family, for explicit instantiation.
// Each expands M(S, T) once per (source, target) pair.
#pragma once

#include <cstdint>

#include "tavrin_core/elements.hpp"

#define TAVRIN_TO_INTS(M, S)                                                           \
    M(S, std::int8_t) M(S, std::int16_t) M(S, std::int32_t) M(S, std::int64_t)         \
    M(S, std::uint8_t) M(S, std::uint16_t) M(S, std::uint32_t) M(S, std::uint64_t)
#define TAVRIN_TO_FLOATS(M, S) M(S, ::tavrin_core::f16) M(S, float) M(S, double)

#define TAVRIN_FROM_INTS(TO, M)                                                        \
    TO(M, std::int8_t) TO(M, std::int16_t) TO(M, std::int32_t) TO(M, std::int64_t)     \
    TO(M, std::uint8_t) TO(M, std::uint16_t) TO(M, std::uint32_t) TO(M, std::uint64_t)
#define TAVRIN_FROM_FLOATS(TO, M) TO(M, ::tavrin_core::f16) TO(M, float) TO(M, double)

#define TAVRIN_FOR_EACH_INT_INT(M) TAVRIN_FROM_INTS(TAVRIN_TO_INTS, M)
#define TAVRIN_FOR_EACH_FLOAT_INT(M) TAVRIN_FROM_FLOATS(TAVRIN_TO_INTS, M)
#define TAVRIN_FOR_EACH_INT_FLOAT(M) TAVRIN_FROM_INTS(TAVRIN_TO_FLOATS, M)
#define TAVRIN_FOR_EACH_FLOAT_FLOAT(M) TAVRIN_FROM_FLOATS(TAVRIN_TO_FLOATS, M)
