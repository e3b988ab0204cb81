// Conversion of a pair known only at run time: the pair's converter is
// looked up once and then called on untyped element pointers.
#pragma once

#include <cstddef>
#include <optional>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/modes.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

struct RawOptions {
    // map_size entries of the pair's MapEntry<S, T>, laid out as the pair's
    // entry_size and target_offset say, at an address aligned to entry_align.
    const void* map_entries = nullptr;
    std::size_t map_size = 0;
    std::optional<OutOfRangeMode> out_of_range;
    RoundingMode rounding = RoundingMode::NearestEven;
    // Kept by a caller that converts one array in several calls with the
    // same map and modes, so that the map is indexed once.
    MapCache* map_cache = nullptr;
};

struct PairConverter {
    // Converts n elements of src (S) into dst (T), as convert_slice<S, T>
    // does. src and dst are distinct memory, except that an identity pair may
    // convert in place (only the map then changes elements).
    CastResult (*convert)(const void* src, void* dst, std::size_t n, const RawOptions& options);
    std::size_t entry_size;
    std::size_t entry_align;
    std::size_t target_offset;
};

const PairConverter& pair_converter(ElementType source, ElementType target) noexcept;

}  // namespace tavrin_core
