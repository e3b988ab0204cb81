// Conversion rules shared by every converter: modes, the conversion error,
// scalar-map entries and the per-call options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tavrin_core/elements.hpp"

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

// The failure of one element.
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

template <class S, class T>
struct MapEntry {
    S source;
    T target;
};

template <class S, class T>
using ScalarMap = std::span<const MapEntry<S, T>>;

// True when map source `key` matches element `v`: integer equality; for
// floats IEEE equality, with any NaN matching any NaN.
template <class S>
constexpr bool map_source_matches(S key, S v) noexcept {
    if constexpr (is_float_element_v<S>) {
        if (is_nan(v)) return is_nan(key);
        if constexpr (std::is_same_v<S, f16>) {
            // Decided on the encodings: equal bits, or two zeros.
            const std::uint16_t a = f16_bits(key), b = f16_bits(v);
            if (is_nan(key)) return false;
            return a == b || ((a | b) & 0x7FFFu) == 0;
        } else {
            return key == v;
        }
    } else {
        return key == v;
    }
}

// The target of the first entry whose source matches `v`, or null.
template <class S, class T>
constexpr const T* map_lookup(ScalarMap<S, T> map, S v) noexcept {
    for (const auto& e : map) {
        if (map_source_matches<S>(e.source, v)) return &e.target;
    }
    return nullptr;
}

// Per-call settings; each family reads only the fields it uses.
template <class S, class T>
struct CastOptions {
    ScalarMap<S, T> scalar_map{};
    std::optional<OutOfRangeMode> out_of_range{};
    RoundingMode rounding = RoundingMode::NearestEven;
};

}  // namespace tavrin_core
