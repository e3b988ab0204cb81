/*
 * Converts raw buffers between any pair of element types. A constexpr table holds one
 * PairConverter per source and target pair. Each entry points to convert_raw for its pair and
 * records that pair's map-entry size, alignment and target offset. convert_raw rebuilds the typed
 * pointers and ScalarMap from RawOptions and then takes the first path that applies: same-type in
 * place, a plain mapped loop for pairs without a converter, or convert_slice.
 */
#include "tavrin_core/pair_converter.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "map/convert.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/pairs.hpp"

namespace tavrin_core {

namespace {

template <Element S, Element T>
CastResult convert_raw(const void* src, void* dst, std::size_t n, const RawOptions& raw) {
    const auto* s = static_cast<const S*>(src);
    auto* d = static_cast<T*>(dst);
    const ScalarMap<S, T> map(
        std::span<const MapEntry<S, T>>(static_cast<const MapEntry<S, T>*>(raw.map_entries), raw.map_size),
        raw.map_cache);
    if constexpr (std::is_same_v<S, T>) {
        // When source and destination coincide, the map-less conversion is the identity. The copy
        // is skipped whenever the two blocks are the same memory.
        if (static_cast<const void*>(s) == d) {
            // In place: only the map changes elements (each read before it is written).
            if (map.empty()) return std::nullopt;
            return convert_with_map<S, T>(s, d, n, map, [](const S* a, T* b, std::size_t k, bool) -> CastResult {
                if (static_cast<const void*>(a) != b) std::memcpy(b, a, k * sizeof(T));
                return std::nullopt;
            });
        }
    }
    // With an empty map, a pair without a converter falls through to convert_slice below.
    if constexpr (!has_converter_v<S, T>) {
        if (!map.empty()) {
            convert_plain_mapped<S, T>(s, d, n, map);
            return std::nullopt;
        }
    }
    CastOptions<S, T> options;
    options.scalar_map = map;
    options.out_of_range = raw.out_of_range;
    options.rounding = raw.rounding;
    return convert_slice<S, T>(std::span<const S>(s, n), std::span<T>(d, n), options);
}

template <class S, class T>
constexpr PairConverter entry() noexcept {
    using Entry = MapEntry<S, T>;
    // The size, alignment and target offset let callers lay out raw map entries for this pair.
    return {&convert_raw<S, T>, sizeof(Entry), alignof(Entry), offsetof(Entry, target)};
}

template <class S, class... Ts>
constexpr std::array<PairConverter, element_type_count> row(TypeList<Ts...>) noexcept {
    return {entry<S, Ts>()...};
}

template <class... Ss>
constexpr std::array<std::array<PairConverter, element_type_count>, element_type_count> table(
    TypeList<Ss...>) noexcept {
    // Rows follow the source type and columns the target type, which is the order pair_converter
    // indexes them in.
    return {row<Ss>(ElementTypes{})...};
}

constexpr auto kConverters = table(ElementTypes{});

}  // namespace

template <Element S, Element T>
void convert_plain_mapped(const S* s, T* d, std::size_t n, ScalarMap<S, T> map) {
    if constexpr (!has_converter_v<S, T>) {
        // With no map, the plain loop runs directly and the map scan is skipped.
        if (map.empty()) return plain_loop<S, T>(s, d, n);
        convert_with_map<S, T>(s, d, n, map, [](const S* a, T* b, std::size_t k, bool) -> CastResult {
            plain_loop<S, T>(a, b, k);
            return std::nullopt;
        });
    }
}

// This is instantiated for every pair, and the body is empty for pairs that have a converter.
#define TAVRIN_PLAIN_(S, T) template void convert_plain_mapped<S, T>(const S*, T*, std::size_t, ScalarMap<S, T>);
TAVRIN_FOR_EACH_PAIR(TAVRIN_PLAIN_)
#undef TAVRIN_PLAIN_

const PairConverter& pair_converter(ElementType source, ElementType target) noexcept {
    return kConverters[static_cast<std::size_t>(source)][static_cast<std::size_t>(target)];
}

}  // namespace tavrin_core
