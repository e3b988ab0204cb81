// The SSE rounding control (MXCSR bits 13-14), set around loops whose
// conversions round under a directed mode.
#pragma once

#include <immintrin.h>

#include <optional>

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

// The control the loops that convert by it run the floor and the ceiling
// under, from SSE4.1 up: their own (nearest-even's is the default; the
// other modes round by instruction).
constexpr std::optional<RoundingMode> directed_control(RoundingMode mode) noexcept {
    if (mode == RoundingMode::TowardsPositive || mode == RoundingMode::TowardsNegative) return mode;
    return std::nullopt;
}

// MXCSR csr with its rounding control set to mode's.
constexpr unsigned with_rounding_control(unsigned csr, RoundingMode mode) noexcept {
    return (csr & ~0x6000u) | rounding_control(mode);
}

// The rounding control set to mode's while it lives; MXCSR is then restored
// as it was, its exception flags included.
class RoundingScope {
public:
    explicit RoundingScope(RoundingMode mode) noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(with_rounding_control(saved_, mode));
    }
    ~RoundingScope() { _mm_setcsr(saved_); }
    RoundingScope(const RoundingScope&) = delete;
    RoundingScope& operator=(const RoundingScope&) = delete;

private:
    unsigned saved_;
};

}  // namespace tavrin_core
