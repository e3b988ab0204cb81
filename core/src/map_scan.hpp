// Conversion with a scalar map, shared by every family. The map is indexed
// once per call; each block of the source is first tested as a whole
// (blocks whose value range holds no map source take the map-less
// conversion unchanged), and a block with hits is converted map-less from a
// copy in which the hits are replaced by zero, the hits then written from
// the map. Results, errors and the elements written before a failure are
// those of the element-by-element rule (map lookup first, then conversion).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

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

// The distinct non-NaN map sources of one source type in ascending order,
// each with the position of its first entry, and the first NaN source's
// position.
template <class S>
struct MapIndex {
    using K = typename MapKey<S>::type;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::vector<K> keys;
    std::vector<std::size_t> first;
    std::size_t first_nan = npos;

    // n sources, the i-th at sources + i * stride (bytes).
    MapIndex(const void* sources, std::size_t stride, std::size_t n);
};

// Converts s[0..n) under a map whose sources `index` holds, for one source
// type (map_scan.cpp):
// - `mapless(src, at, k, exact)` converts src[0..k) map-less into the
//   destination's elements from `at` on and returns its CastResult; unless
//   `exact`, a failing call may leave elements before the failing one
//   unwritten (the clamping kernels leave its vector chunk), and such a
//   block is then redone exactly;
// - `put(at, slot)` writes the target of key slot `slot` (an index into
//   index.keys, or index.keys.size() for the NaN source) to element `at`.
template <class S>
CastResult convert_with_map_index(const S* s, std::size_t n, const MapIndex<S>& index,
                                  FunctionRef<CastResult(const S*, std::size_t, std::size_t, bool)> mapless,
                                  FunctionRef<void(std::size_t, std::size_t)> put);

// Converts n elements under a non-empty map; `mapless(s, d, k, exact)`
// converts k elements without one (see convert_with_map_index).
template <class S, class T, class Mapless>
CastResult convert_with_map(const S* s, T* d, std::size_t n, ScalarMap<S, T> map, Mapless&& mapless) {
    const MapIndex<S> index(&map[0].source, sizeof(MapEntry<S, T>), map.size());
    std::vector<T> targets;
    targets.reserve(index.first.size() + 1);
    for (const std::size_t i : index.first) targets.push_back(map[i].target);
    if (index.first_nan != MapIndex<S>::npos) targets.push_back(map[index.first_nan].target);
    auto convert = [&](const S* src, std::size_t at, std::size_t k, bool exact) -> CastResult {
        return mapless(src, d + at, k, exact);
    };
    auto write = [&](std::size_t at, std::size_t slot) { d[at] = targets[slot]; };
    return convert_with_map_index<S>(s, n, index, convert, write);
}

// A family's whole conversion: map-less (where the clamping kernels may
// leave a failing element's chunk unwritten), or under the map.
template <class S, class T, class Mapless>
CastResult convert_mapped(std::span<const S> src, std::span<T> dst, ScalarMap<S, T> map, Mapless&& mapless) {
    const std::size_t n = std::min(src.size(), dst.size());
    if (map.empty()) return mapless(src.data(), dst.data(), n, false);
    return convert_with_map<S, T>(src.data(), dst.data(), n, map, mapless);
}

}  // namespace tavrin_core
