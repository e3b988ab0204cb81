// Conversion with a scalar map, shared by every family: results, errors and
// the elements written before a failure are those of the element rule (map
// lookup first, then conversion).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

// A callable passed by reference, for the per-source-type driver below.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef>)
    FunctionRef(F& f) noexcept  // NOLINT: converts from any callable lvalue
        : object_(static_cast<void*>(&f)), call_([](void* o, Args... args) -> R {
              return (*static_cast<F*>(o))(static_cast<Args>(args)...);
          }) {}
    [[gnu::always_inline]] R operator()(Args... args) const { return call_(object_, static_cast<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// `count` entries, the i-th source at sources + i * stride, its target (of
// target_size bytes) at targets + i * stride; `float_target`: NaNs convert.
struct ErasedMap {
    const void* sources;
    const void* targets;
    std::size_t stride, count, target_size;
    bool float_target;
    MapCache* cache;
};

// Converts s[0..n) under the map. `mapless(src, dst, k, exact)` converts
// map-less; unless `exact`, a failing call may leave elements before the
// failing one unwritten. `stand_in(e, v)` gives a source value v that may
// convert to entry e's target exactly.
template <class S>
CastResult convert_with_map_erased(const S* s, void* d, std::size_t n, const ErasedMap& map,
                                   FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless,
                                   FunctionRef<bool(std::size_t, S&)> stand_in);

// A value of S that may convert back to t exactly (checked by converting
// it); false where no value of S comes near.
template <class S, class T>
bool near_source(const T& t, S& v) noexcept {
    if constexpr (is_float_element_v<T> && !is_float_element_v<S>) {
        const double x = static_cast<double>(t);
        if (!(x >= static_cast<double>(std::numeric_limits<S>::lowest()) &&
              x <= static_cast<double>(std::numeric_limits<S>::max()))) {
            return false;
        }
        v = static_cast<S>(x);
    } else {
        v = static_cast<S>(t);
    }
    return true;
}

// Converts n elements under a non-empty map. `nan_as(s, d, k, v)`, if
// given, converts like mapless(s, d, k, false) but each NaN as v: where v
// converts exactly to the NaN key's target, blocks convert so and need no
// NaN test.
template <class S, class T, class Mapless, class NanAs = void>
CastResult convert_with_map(const S* s, T* d, std::size_t n, ScalarMap<S, T> map, Mapless&& mapless,
                            NanAs* nan_as = nullptr) {
    S nan_stand_in{};
    bool use_nan_as = false;
    if constexpr (!std::is_void_v<NanAs>) {
        const auto nan = std::find_if(map.begin(), map.end(), [](const MapEntry<S, T>& e) { return is_nan(e.source); });
        if (nan_as != nullptr && nan != map.end()) {
            T back{};
            use_nan_as = near_source(nan->target, nan_stand_in) && !is_nan(nan_stand_in) &&
                         !mapless(&nan_stand_in, &back, 1, true) && back == nan->target;
        }
    }
    auto convert = [&](const S* src, void* dst, std::size_t k, bool exact) -> CastResult {
        if constexpr (!std::is_void_v<NanAs>) {
            if (use_nan_as && !exact) return (*nan_as)(src, static_cast<T*>(dst), k, nan_stand_in);
        }
        return mapless(src, static_cast<T*>(dst), k, exact);
    };
    auto stand_in = [&](std::size_t e, S& v) { return near_source(map[e].target, v); };
    const ErasedMap erased{&map[0].source, &map[0].target, sizeof(MapEntry<S, T>), map.size(), sizeof(T),
                           is_float_element_v<T>, map.cache};
    return convert_with_map_erased<S>(s, d, n, erased, convert, stand_in);
}

// A family's whole conversion, map-less or under the map.
template <class S, class T, class Mapless, class NanAs = void>
CastResult convert_mapped(std::span<const S> src, std::span<T> dst, ScalarMap<S, T> map, Mapless&& mapless,
                          NanAs* nan_as = nullptr) {
    const std::size_t n = std::min(src.size(), dst.size());
    if (map.empty()) return mapless(src.data(), dst.data(), n, false);
    return convert_with_map<S, T>(src.data(), dst.data(), n, map, mapless, nan_as);
}

}  // namespace tavrin_core
