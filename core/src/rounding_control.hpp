// The SSE rounding control (MXCSR bits 13-14), set around loops whose
// conversions round under a directed mode.
#pragma once

#include "tavrin_core/modes.hpp"

namespace tavrin_core {

// The rounding control of a mode other than nearest-away (nearest-even's is
// zero).
constexpr unsigned rounding_control(RoundingMode mode) noexcept {
    switch (mode) {
        case RoundingMode::TowardsNegative:
            return 0x2000;
        case RoundingMode::TowardsPositive:
            return 0x4000;
        case RoundingMode::TowardsZero:
            return 0x6000;
        default:
            return 0;
    }
}

// MXCSR csr with its rounding control set to mode's.
constexpr unsigned with_rounding_control(unsigned csr, RoundingMode mode) noexcept {
    return (csr & ~0x6000u) | rounding_control(mode);
}

}  // namespace tavrin_core
