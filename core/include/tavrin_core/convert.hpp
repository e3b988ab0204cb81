// The slice converters and the one entry that picks the right one per pair.
//
// Every converter converts min(src.size(), dst.size()) elements in index
// order; the first failing element ends the call, with the elements before
// it written and it and the rest untouched.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/int_float.hpp"
#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/options.hpp"

namespace tavrin_core {

// Integer pairs in which some source value lies outside the target's range.
template <class S, class T>
inline constexpr bool has_int_to_int_converter_v = [] {
    if constexpr (IntElement<S> && IntElement<T>) {
        return !(std::in_range<T>(std::numeric_limits<S>::min()) &&
                 std::in_range<T>(std::numeric_limits<S>::max()));
    } else {
        return false;
    }
}();

template <class S, class T>
inline constexpr bool has_float_to_int_converter_v = FloatElement<S> && IntElement<T>;

// Integers into float16, and 32/64-bit integers into float32.
template <class S, class T>
inline constexpr bool has_int_to_float_converter_v =
    IntElement<S> && (std::is_same_v<T, f16> || (std::is_same_v<T, float> && sizeof(S) >= 4));

// Every float pair but the float32 and float64 identities.
template <class S, class T>
inline constexpr bool has_float_to_float_converter_v =
    FloatElement<S> && FloatElement<T> && !(std::is_same_v<S, T> && !std::is_same_v<S, f16>);

template <class S, class T>
inline constexpr bool has_converter_v =
    has_int_to_int_converter_v<S, T> || has_float_to_int_converter_v<S, T> ||
    has_int_to_float_converter_v<S, T> || has_float_to_float_converter_v<S, T>;

// The families; each is instantiated for exactly its pairs.
template <IntElement S, IntElement T>
CastResult convert_slice_int_to_int(std::span<const S> src, std::span<T> dst,
                                    const CastOptions<S, T>& options);

template <FloatElement S, IntElement T>
CastResult convert_slice_float_to_int(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options);

template <IntElement S, FloatElement T>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options);

template <FloatElement S, FloatElement T>
CastResult convert_slice_float_to_float(std::span<const S> src, std::span<T> dst,
                                        const CastOptions<S, T>& options);

// The exact (or, for 64-bit integers into float64, once-rounded) value.
template <Element S, Element T>
inline T plain_cast(S v) noexcept {
    if constexpr (IntElement<S> && std::is_same_v<T, double>) {
        return to_f64(v);
    } else {
        return static_cast<T>(v);
    }
}

// The plain conversion of n elements. The pointers are restricted: 8-bit
// elements may alias anything, which would keep the loop scalar.
template <Element S, Element T>
void plain_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = plain_cast<S, T>(s[i]);
}

// n elements of a pair without a converter under a map (pair_converter.cpp;
// a no-op for the other pairs).
template <Element S, Element T>
void convert_plain_mapped(const S* s, T* d, std::size_t n, ScalarMap<S, T> map);

// The pairs without a converter: map lookup, then the plain (exact or
// nearest-even) conversion. Never fails.
template <Element S, Element T>
    requires(!has_converter_v<S, T>)
void convert_slice_plain(std::span<const S> src, std::span<T> dst, ScalarMap<S, T> map) {
    const std::size_t n = src.size() < dst.size() ? src.size() : dst.size();
    if (map.empty()) {
        plain_loop<S, T>(src.data(), dst.data(), n);
    } else {
        convert_plain_mapped<S, T>(src.data(), dst.data(), n, map);
    }
}

// Converts one slice of any of the 121 pairs.
template <Element S, Element T>
CastResult convert_slice(std::span<const S> src, std::span<T> dst, const CastOptions<S, T>& options) {
    if constexpr (has_int_to_int_converter_v<S, T>) {
        return convert_slice_int_to_int<S, T>(src, dst, options);
    } else if constexpr (has_float_to_int_converter_v<S, T>) {
        return convert_slice_float_to_int<S, T>(src, dst, options);
    } else if constexpr (has_int_to_float_converter_v<S, T>) {
        return convert_slice_int_to_float<S, T>(src, dst, options);
    } else if constexpr (has_float_to_float_converter_v<S, T>) {
        return convert_slice_float_to_float<S, T>(src, dst, options);
    } else {
        convert_slice_plain<S, T>(src, dst, options.scalar_map);
        return std::nullopt;
    }
}

}  // namespace tavrin_core
