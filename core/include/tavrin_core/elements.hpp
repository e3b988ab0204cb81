// The eleven element types and their compile-time properties.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace tavrin_core {

// IEEE 754 binary16.
using f16 = _Float16;
static_assert(sizeof(f16) == 2);

constexpr std::uint16_t f16_bits(f16 v) noexcept { return std::bit_cast<std::uint16_t>(v); }
constexpr f16 f16_from_bits(std::uint16_t b) noexcept { return std::bit_cast<f16>(b); }

// The element types, one row each: the C++ type, NumPy's name, the key, NumPy's
// (sized) type number and the kind, Int or Float. Every list of element types
// or pairs in the project is generated from this table; the type-number column
// is only read where NumPy's headers are included.
#define TAVRIN_ELEMENT_TYPES(X, ...)                                                  \
    X(std::int8_t, "int8", Int8, NPY_INT8, Int, __VA_ARGS__)                          \
    X(std::int16_t, "int16", Int16, NPY_INT16, Int, __VA_ARGS__)                      \
    X(std::int32_t, "int32", Int32, NPY_INT32, Int, __VA_ARGS__)                      \
    X(std::int64_t, "int64", Int64, NPY_INT64, Int, __VA_ARGS__)                      \
    X(std::uint8_t, "uint8", UInt8, NPY_UINT8, Int, __VA_ARGS__)                      \
    X(std::uint16_t, "uint16", UInt16, NPY_UINT16, Int, __VA_ARGS__)                  \
    X(std::uint32_t, "uint32", UInt32, NPY_UINT32, Int, __VA_ARGS__)                  \
    X(std::uint64_t, "uint64", UInt64, NPY_UINT64, Int, __VA_ARGS__)                  \
    X(::tavrin_core::f16, "float16", Float16, NPY_FLOAT16, Float, __VA_ARGS__)        \
    X(float, "float32", Float32, NPY_FLOAT32, Float, __VA_ARGS__)                     \
    X(double, "float64", Float64, NPY_FLOAT64, Float, __VA_ARGS__)

enum class ElementKind : std::uint8_t { Int, Float };

// Run-time name of an element type.
enum class ElementType : std::uint8_t {
#define TAVRIN_ROW_(T, name, key, ...) key,
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
};

#define TAVRIN_ROW_(...) +1
inline constexpr std::size_t element_type_count = 0 TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_);
#undef TAVRIN_ROW_

// The compile-time properties of an element type; defined only for the rows.
template <class T>
struct ElementTraits;

#define TAVRIN_ROW_(T, name_, key_, npy, kind_, ...)                   \
    template <>                                                        \
    struct ElementTraits<T> {                                          \
        static constexpr const char* name = name_;                     \
        static constexpr ElementType type = ElementType::key_;         \
        static constexpr ElementKind kind = ElementKind::kind_;        \
    };
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

template <class T>
inline constexpr bool is_element_v = requires { ElementTraits<T>::type; };

template <class T>
inline constexpr bool is_int_element_v = [] {
    if constexpr (is_element_v<T>) return ElementTraits<T>::kind == ElementKind::Int;
    else return false;
}();

template <class T>
inline constexpr bool is_float_element_v = [] {
    if constexpr (is_element_v<T>) return ElementTraits<T>::kind == ElementKind::Float;
    else return false;
}();

template <class T>
concept Element = is_element_v<T>;
template <class T>
concept IntElement = is_int_element_v<T>;
template <class T>
concept FloatElement = is_float_element_v<T>;

// NumPy's name of each element type.
template <Element T>
constexpr const char* element_name() noexcept {
    return ElementTraits<T>::name;
}

template <Element T>
inline constexpr ElementType element_type_v = ElementTraits<T>::type;

// The types in the table's order.
template <class... Ts>
struct TypeList {};
#define TAVRIN_ROW_(T, ...) , T
template <class Void, class... Ts>
struct DropVoid_ {
    using type = TypeList<Ts...>;
};
using ElementTypes = DropVoid_<void TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)>::type;
#undef TAVRIN_ROW_

inline constexpr const char* element_type_names[] = {
#define TAVRIN_ROW_(T, name, ...) name,
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
};

constexpr const char* element_name(ElementType type) noexcept {
    return element_type_names[static_cast<std::size_t>(type)];
}

// Exact, case-sensitive match of a whole text against the names.
constexpr std::optional<ElementType> element_type_from_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < element_type_count; ++i) {
        if (text == element_type_names[i]) return static_cast<ElementType>(i);
    }
    return std::nullopt;
}

// Calls f(std::type_identity<T>{}) with the element type named by `type`.
template <class F>
decltype(auto) with_element_type(ElementType type, F&& f) {
    switch (type) {
#define TAVRIN_ROW_(T, name, key, ...) \
    case ElementType::key:             \
        return f(std::type_identity<T>{});
        TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
    }
    throw std::logic_error("element type out of range");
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
