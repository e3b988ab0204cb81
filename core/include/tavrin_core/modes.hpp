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

// f.template operator()<M>() with M the given mode: a loop picked per mode.
template <class F>
decltype(auto) with_rounding_mode(RoundingMode mode, F&& f) {
    switch (mode) {
        case RoundingMode::NearestEven:
            return f.template operator()<RoundingMode::NearestEven>();
        case RoundingMode::TowardsZero:
            return f.template operator()<RoundingMode::TowardsZero>();
        case RoundingMode::TowardsPositive:
            return f.template operator()<RoundingMode::TowardsPositive>();
        case RoundingMode::TowardsNegative:
            return f.template operator()<RoundingMode::TowardsNegative>();
        case RoundingMode::NearestAway:
            break;
    }
    return f.template operator()<RoundingMode::NearestAway>();
}

// A parsed mode, or the failure message.
template <class Mode>
using ParseResult = std::variant<Mode, std::string>;

ParseResult<RoundingMode> rounding_mode_from_str(std::string_view text);
ParseResult<OutOfRangeMode> out_of_range_mode_from_str(std::string_view text);

}  // namespace tavrin_core
