// Conversion with a scalar map, shared by every family. The map is indexed
// once per call, with the map-less conversion of each source. A block is
// converted map-less first and its output's value range tested against the
// converted sources: a block whose range holds none needs nothing more, and
// the other blocks write their hits over the output. A block whose map-less
// conversion fails is redone from its source: tested by its value range,
// converted from a copy in which the hits are replaced by zero, the hits
// then written from the map. Results, errors and the elements written before
// a failure are those of the element-by-element rule (map lookup first, then
// conversion).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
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

// A map key's place on one unsigned scale that orders like the key (both
// zeros on +0's place).
template <class K>
constexpr std::uint64_t key_order(K k) noexcept {
    if constexpr (std::is_floating_point_v<K>) {
        using U = std::conditional_t<sizeof(K) == 4, std::uint32_t, std::uint64_t>;
        constexpr U sign = U(1) << (8 * sizeof(K) - 1);
        const U b = std::bit_cast<U>(k == K(0) ? K(0) : k);
        return (b & sign) ? U(~b) : U(b | sign);
    } else if constexpr (std::is_signed_v<K>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) ^ (std::uint64_t(1) << 63);
    } else {
        return k;
    }
}

// The value range of a block of output elements as key orders, and whether
// it may hold a NaN.
struct OutputRange {
    std::uint64_t lo, hi;
    bool nan;
};
using OutputRangeFn = OutputRange (*)(const void*, std::size_t, bool) noexcept;

// The loop of the active level for outputs of type T (map_scan.cpp).
template <class T>
OutputRangeFn output_range() noexcept;

// Whether a block of output elements of `Bytes` bytes holds the encoding
// `bits`, by the loop of the active level (map_scan.cpp).
using AnyEqualFn = bool (*)(const void*, std::size_t, std::uint64_t) noexcept;
template <std::size_t Bytes>
AnyEqualFn any_equal() noexcept;

// The map sources by the key order of their map-less conversions, for the
// test of a converted block: (order, key slot) sorted. Sources whose
// conversion fails are left out (an element equal to one fails the block);
// `nan` when the NaN source's elements convert to NaNs.
struct OutputKeys {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    bool nan = false;
    bool usable = true;
    // Set when every source converts to one encoding, the only one that a
    // block's output must hold to have hits.
    bool single = false;
    std::uint64_t single_bits = 0;
    AnyEqualFn any_equal = nullptr;
    OutputRangeFn range = nullptr;
    unsigned char* out = nullptr;  // the destination
    std::size_t size = 0;          // of one destination element
};

// Per key slot (the NaN source's last), a float source value whose map-less
// conversion gives exactly the slot's target, where one was found (`ok`): a
// block's hits can then be replaced by these in the copy that is converted,
// with nothing to write afterwards.
template <class S>
struct StandIns {
    std::vector<S> value;
    std::vector<unsigned char> ok;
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
//   index.keys, or index.keys.size() for the NaN source) to element `at`;
// - `out`, when not null, the converted sources;
// - `standins`, when not null, stand-ins for the hits (float32 and float64).
template <class S>
CastResult convert_with_map_index(const S* s, std::size_t n, const MapIndex<S>& index,
                                  FunctionRef<CastResult(const S*, std::size_t, std::size_t, bool)> mapless,
                                  FunctionRef<void(std::size_t, std::size_t)> put, const OutputKeys* out,
                                  const StandIns<S>* standins);

// Maps of more sources are converted in one call, and tested by their
// outputs only if every source converts.
inline constexpr std::size_t kKeysOneByOne = 64;

// The map-less conversions of the map sources (see OutputKeys).
template <class S, class T, class Mapless>
OutputKeys output_keys(const MapIndex<S>& index, ScalarMap<S, T> map, T* d, Mapless& mapless) {
    OutputKeys out;
    out.range = output_range<T>();
    out.out = reinterpret_cast<unsigned char*>(d);
    out.size = sizeof(T);
    const std::size_t k = index.first.size();
    std::vector<S> src;
    src.reserve(k + 1);
    for (const std::size_t i : index.first) src.push_back(map[i].source);
    std::vector<T> converted(k);
    const bool one_by_one = k <= kKeysOneByOne;
    if (!one_by_one && mapless(src.data(), converted.data(), k, true)) {
        out.usable = false;
        return out;
    }
    auto add = [&](const S& v, std::size_t slot, T* t) {
        if (one_by_one && mapless(&v, t, 1, true)) return;
        if constexpr (FloatElement<T>) {
            if (is_nan(*t)) {
                out.usable = false;
                return;
            }
        }
        out.order.emplace_back(key_order(MapKey<T>::of(t)), slot);
    };
    out.order.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        add(src[i], i, &converted[i]);
        if constexpr (FloatElement<S>) {
            // Either zero matches a zero source; both are converted.
            if (src[i] == S(0)) {
                const S other = -src[i];
                T t;
                if (!mapless(&other, &t, 1, true)) {
                    out.order.emplace_back(key_order(MapKey<T>::of(&t)), i);
                }
            }
        }
    }
    if (index.first_nan != MapIndex<S>::npos) {
        const S v = map[index.first_nan].source;
        T t;
        if (!mapless(&v, &t, 1, true)) {
            // Every NaN converts alike: to a NaN, or (into integers) fails.
            if constexpr (FloatElement<T>) {
                out.nan = is_nan(t);
            }
            if (!out.nan) out.usable = false;
        }
    }
    std::sort(out.order.begin(), out.order.end());
    if (!out.order.empty() && !out.nan && out.order.front().first == out.order.back().first) {
        // One value, so one encoding unless a zero (zeros come in two).
        const std::size_t slot = out.order.front().second;
        T t{};
        if (one_by_one) {
            if (mapless(&src[slot], &t, 1, true)) return out;
        } else {
            t = converted[slot];
        }
        if (!(FloatElement<T> && t == T(0))) {
            using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                         std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                            std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                                               std::uint64_t>>>;
            out.single = true;
            out.single_bits = std::bit_cast<U>(t);
            out.any_equal = any_equal<sizeof(T)>();
        }
    }
    return out;
}

// The stand-ins of a float32 or float64 source: each target read back as
// the source type, kept where it converts to exactly that target.
template <class S, class T, class Mapless>
StandIns<S> stand_ins(const MapIndex<S>& index, ScalarMap<S, T> map, Mapless& mapless) {
    StandIns<S> r;
    std::vector<std::size_t> slots(index.first);
    if (index.first_nan != MapIndex<S>::npos) slots.push_back(index.first_nan);
    r.value.reserve(slots.size());
    r.ok.reserve(slots.size());
    for (const std::size_t i : slots) {
        const T t = map[i].target;
        const S v = static_cast<S>(t);
        T back;
        const bool same = !mapless(&v, &back, 1, true) && std::bit_cast<std::array<unsigned char, sizeof(T)>>(back) ==
                                                             std::bit_cast<std::array<unsigned char, sizeof(T)>>(t);
        r.value.push_back(v);
        r.ok.push_back(same ? 1 : 0);
    }
    return r;
}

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
    const OutputKeys out = output_keys<S, T>(index, map, d, mapless);
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        const StandIns<S> standins = stand_ins<S, T>(index, map, mapless);
        return convert_with_map_index<S>(s, n, index, convert, write, &out, &standins);
    } else {
        return convert_with_map_index<S>(s, n, index, convert, write, &out, nullptr);
    }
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
