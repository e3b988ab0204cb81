// Conversion with a scalar map, shared by every family. The map is indexed
// once per call, with the map-less conversion of each source. A block is
// converted map-less first and its output's value range tested against the
// converted sources: a block whose range holds none needs nothing more, and
// the other blocks write their hits over the output. A block whose map-less
// conversion fails is redone from its source: tested by its value range,
// converted from a copy in which the hits are replaced by zero (the hits then
// written from the map) or, for float sources, by values that convert to
// their targets; blocks whose only hits are NaNs may instead be converted in
// place by a conversion that takes each NaN as such a value. Results, errors and the elements written before a failure
// are those of the element-by-element rule (map lookup first, then
// conversion).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_core {

// How elements are compared with map sources. Integers and float32/float64
// compare as themselves (IEEE: -0 equals +0, a NaN equals nothing; NaN
// sources are kept apart); float16 compares through an integer image of its
// encoding that orders like the value, both zeros on +0's image.
template <class S>
struct MapKey {
    using type = S;
    static type of(const S* p) noexcept { return *p; }
};

template <>
struct MapKey<f16> {
    using type = std::int16_t;
    using AliasingBits [[gnu::may_alias]] = std::uint16_t;
    static type of(const f16* p) noexcept {
        // An integer load, which the vectoriser takes.
        return image(*reinterpret_cast<const AliasingBits*>(p));
    }
    static constexpr type image(std::uint16_t b) noexcept {
        // Negative values: magnitude bits flipped, so larger magnitudes order lower.
        const std::uint16_t flip = (b & 0x8000u) ? 0x7FFFu : 0u;
        const std::uint16_t zero_fix = b == 0x8000u ? 1u : 0u;  // -0 lands on +0
        return static_cast<type>(static_cast<std::uint16_t>((b ^ flip) + zero_fix));
    }
};

// A callable passed by reference, for the per-source-type driver below.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
    FunctionRef(F& f) noexcept  // NOLINT: converts from any callable lvalue
        : object_(static_cast<void*>(&f)), call_([](void* o, Args... args) -> R {
              return (*static_cast<F*>(o))(static_cast<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, static_cast<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// The destination element type, as the map scan needs it (map_scan.cpp).
struct OutputType;
template <class T>
const OutputType& output_type() noexcept;

// Converts s[0..n) under a map of `count` entries (map_scan.cpp): the
// i-th source at sources + i * stride, its target at targets + i * stride.
// `mapless(src, dst, k, exact)` converts src[0..k) map-less into dst and
// returns its CastResult; unless `exact`, a failing call may leave elements
// before the failing one unwritten (the clamping kernels leave its vector
// chunk), and such a block is then redone exactly. `nan_as(src, dst, k, v)`,
// if given, converts like mapless(src, dst, k, false) but each NaN as v (a
// value that converts).
template <class S>
CastResult convert_with_map_erased(const S* s, void* d, std::size_t n, const void* sources, const void* targets,
                                   std::size_t stride, std::size_t count, const OutputType& type,
                                   FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless,
                                   const FunctionRef<CastResult(const S*, void*, std::size_t, S)>* nan_as);

// Converts n elements under a non-empty map; `mapless(s, d, k, exact)`
// converts k elements without one, `*nan_as` (if not null) with NaNs taken
// as a value (see convert_with_map_erased).
template <class S, class T, class Mapless, class NanAs = void>
CastResult convert_with_map(const S* s, T* d, std::size_t n, ScalarMap<S, T> map, Mapless&& mapless,
                            NanAs* nan_as = nullptr) {
    auto convert = [&](const S* src, void* dst, std::size_t k, bool exact) -> CastResult {
        return mapless(src, static_cast<T*>(dst), k, exact);
    };
    if constexpr (std::is_void_v<NanAs>) {
        return convert_with_map_erased<S>(s, d, n, &map[0].source, &map[0].target, sizeof(MapEntry<S, T>),
                                          map.size(), output_type<T>(), convert, nullptr);
    } else {
        auto convert_nan_as = [&](const S* src, void* dst, std::size_t k, S v) -> CastResult {
            return (*nan_as)(src, static_cast<T*>(dst), k, v);
        };
        const FunctionRef<CastResult(const S*, void*, std::size_t, S)> nan_as_ref(convert_nan_as);
        return convert_with_map_erased<S>(s, d, n, &map[0].source, &map[0].target, sizeof(MapEntry<S, T>),
                                          map.size(), output_type<T>(), convert,
                                          nan_as != nullptr ? &nan_as_ref : nullptr);
    }
}

// A family's whole conversion: map-less (where the clamping kernels may
// leave a failing element's chunk unwritten), or under the map.
template <class S, class T, class Mapless, class NanAs = void>
CastResult convert_mapped(std::span<const S> src, std::span<T> dst, ScalarMap<S, T> map, Mapless&& mapless,
                          NanAs* nan_as = nullptr) {
    const std::size_t n = std::min(src.size(), dst.size());
    if (map.empty()) return mapless(src.data(), dst.data(), n, false);
    return convert_with_map<S, T>(src.data(), dst.data(), n, map, mapless, nan_as);
}

}  // namespace tavrin_core
