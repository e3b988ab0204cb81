/*
 * Turns mode names into enum values: each parser checks the text's length before comparing it with
 * the names of that length, and any other text, empty included, yields an error message that
 * repeats the text.
 */
#include "tavrin_core/modes.hpp"

namespace tavrin_core {

ParseResult<RoundingMode> rounding_mode_from_str(std::string_view text) {
    // All three names tested here are 12 characters long, and both directional names below are 16.
    if (text.size() == 12) {
        if (text == "nearest-even") return RoundingMode::NearestEven;
        if (text == "towards-zero") return RoundingMode::TowardsZero;
        if (text == "nearest-away") return RoundingMode::NearestAway;
    } else if (text.size() == 16) {
        if (text == "towards-positive") return RoundingMode::TowardsPositive;
        if (text == "towards-negative") return RoundingMode::TowardsNegative;
    }
    std::string message = "Unknown rounding mode: ";
    message.append(text);
    return message;
}

ParseResult<OutOfRangeMode> out_of_range_mode_from_str(std::string_view text) {
    if (text.size() == 4 && text == "wrap") return OutOfRangeMode::Wrap;
    if (text.size() == 5 && text == "clamp") return OutOfRangeMode::Clamp;
    std::string message = "Unknown out_of_range mode: ";
    message.append(text);
    return message;
}

}  // namespace tavrin_core
