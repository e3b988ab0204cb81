// The eleven element types and their compile-time properties.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tavrin_core {

// IEEE 754 binary16.
using f16 = _Float16;
static_assert(sizeof(f16) == 2);

constexpr std::uint16_t f16_bits(f16 v) noexcept { return std::bit_cast<std::uint16_t>(v); }
constexpr f16 f16_from_bits(std::uint16_t b) noexcept { return std::bit_cast<f16>(b); }

template <class T>
inline constexpr bool is_int_element_v =
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <class T>
inline constexpr bool is_float_element_v =
    std::is_same_v<T, f16> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
inline constexpr bool is_element_v = is_int_element_v<T> || is_float_element_v<T>;

template <class T>
concept Element = is_element_v<T>;
template <class T>
concept IntElement = is_int_element_v<T>;
template <class T>
concept FloatElement = is_float_element_v<T>;

// NumPy's name of each element type.
template <Element T>
constexpr const char* element_name() noexcept {
    if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, f16>) return "float16";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else return "float64";
}

// NaN test that never depends on compiler float flags.
template <FloatElement F>
constexpr bool is_nan(F v) noexcept {
    if constexpr (std::is_same_v<F, f16>) {
        return (f16_bits(v) & 0x7FFFu) > 0x7C00u;
    } else if constexpr (std::is_same_v<F, float>) {
        return (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) > 0x7F800000u;
    } else {
        return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
    }
}

template <FloatElement F>
constexpr bool is_infinite(F v) noexcept {
    if constexpr (std::is_same_v<F, f16>) {
        return (f16_bits(v) & 0x7FFFu) == 0x7C00u;
    } else if constexpr (std::is_same_v<F, float>) {
        return (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) == 0x7F800000u;
    } else {
        return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) == 0x7FF0000000000000ull;
    }
}

}  // namespace tavrin_core
