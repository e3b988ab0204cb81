// The rounding and out-of-range modes and their parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin_core {

enum class RoundingMode : std::uint8_t {
    NearestEven,
    TowardsZero,
    TowardsPositive,
    TowardsNegative,
    NearestAway,
};

enum class OutOfRangeMode : std::uint8_t {
    Clamp,
    Wrap,
};

// A parsed mode, or the failure message.
template <class Mode>
using ParseResult = std::variant<Mode, std::string>;

ParseResult<RoundingMode> rounding_mode_from_str(std::string_view text);
ParseResult<OutOfRangeMode> out_of_range_mode_from_str(std::string_view text);

}  // namespace tavrin_core
