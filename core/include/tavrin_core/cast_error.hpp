// The failure of one element and its message, with the number text the
// messages use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin_core {

struct CastError {
    enum class Kind : std::uint8_t { NonFinite, OutOfRange };

    Kind kind;
    double value;
    double min = 0.0;
    double max = 0.0;

    static constexpr CastError non_finite(double value) {
        return CastError{Kind::NonFinite, value, 0.0, 0.0};
    }
    static constexpr CastError out_of_range(double value, double min, double max) {
        return CastError{Kind::OutOfRange, value, min, max};
    }

    // Appends the display text to `sink`; false if the sink refused it.
    bool fmt(std::string& sink) const noexcept;
    std::string to_string() const;

    friend bool operator==(const CastError&, const CastError&) = default;
};

// Empty on success, else the first failing element's error.
using CastResult = std::optional<CastError>;

// Writes a float64 as the shortest round-trip decimal in positional notation.
void append_number(std::string& out, double value);
std::string number_text(double value);

}  // namespace tavrin_core
