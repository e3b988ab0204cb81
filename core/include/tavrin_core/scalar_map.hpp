// Scalar-map entries and the lookup of an element.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "tavrin_core/elements.hpp"

namespace tavrin_core {

template <class S, class T>
struct MapEntry {
    S source;
    T target;
};

// What a call keeps of its map across the converter calls it makes (the
// blocks of an unaligned array, the search for a failing element): the
// map's index and what its tests read, built by the first call. One call,
// one map, one pair and one set of modes.
struct MapCache {
    struct State {
        virtual ~State() = default;
    };
    std::unique_ptr<State> state;
};

// A map's entries, and the call's cache if it has one.
template <class S, class T>
struct ScalarMap : std::span<const MapEntry<S, T>> {
    using std::span<const MapEntry<S, T>>::span;
    ScalarMap(std::span<const MapEntry<S, T>> entries, MapCache* c = nullptr) noexcept
        : std::span<const MapEntry<S, T>>(entries), cache(c) {}
    MapCache* cache = nullptr;
};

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

}  // namespace tavrin_core
