// The per-call settings handed to a converter.
#pragma once

#include <optional>

#include "tavrin_core/modes.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

// Each family reads only the fields it uses.
template <class S, class T>
struct CastOptions {
    ScalarMap<S, T> scalar_map{};
    std::optional<OutOfRangeMode> out_of_range{};
    RoundingMode rounding = RoundingMode::NearestEven;
};

}  // namespace tavrin_core
