// A block's least and greatest order key, baseline and AVX2.
#include <limits>
#include <tuple>
#include <utility>

#include "../simd/vec.hpp"
#include "../variants.hpp"
#include "kernels.hpp"

namespace tavrin_core::map {

namespace {

// In plain loops the compiler vectorises: 128 bytes a step, as many chains.
template <class K, bool kChains, class S, class Key>
[[gnu::always_inline]] inline std::pair<K, K> min_max(const S* __restrict s, std::size_t m, Key key) noexcept {
    // Without chains, or for 8-byte keys, one running pair; otherwise one pair per key in 128
    // bytes, e.g. 4-byte keys give 32 independent pairs.
    constexpr std::size_t step = !kChains || sizeof(K) == 8 ? 1 : 128 / sizeof(K);
    K los[step], his[step];
    // Each pair starts at the type's extremes so any key replaces it; an empty block thus returns
    // lo greater than hi.
    for (std::size_t i = 0; i < step; ++i) los[i] = std::numeric_limits<K>::max(), his[i] = std::numeric_limits<K>::min();
    std::size_t j = 0;
    // Only whole groups of step elements go here; the remainder waits for the tail loop.
    for (; j + step <= m; j += step) {
        for (std::size_t i = 0; i < step; ++i) {
            const K k = key(s + j + i);
            los[i] = k < los[i] ? k : los[i];
            his[i] = k > his[i] ? k : his[i];
        }
    }
    // The chains fold into one pair before the tail, which cannot fill a group.
    K lo = std::numeric_limits<K>::max(), hi = std::numeric_limits<K>::min();
    for (std::size_t i = 0; i < step; ++i) {
        lo = los[i] < lo ? los[i] : lo;
        hi = his[i] > hi ? his[i] : hi;
    }
    for (; j < m; ++j) {
        const K k = key(s + j);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    return {lo, hi};
}

template <class S, bool kChains>
[[gnu::always_inline]] inline BlockRange<S> int_range(const S* __restrict s, std::size_t m) noexcept {
    using K = Order<S>;
    // float16 needs two passes when its sign bits are involved.
    if constexpr (std::is_same_v<S, f16>) {
        // Blocks without a negative sign ranged on their encodings (their
        // images there), the others on the images.
        using Bits = std::int16_t;
        using AliasingBits [[gnu::may_alias]] = Bits;
        // The first pass treats the raw bits as signed 16-bit integers; may_alias lets the f16
        // storage be read through that type.
        auto [lo, hi] = min_max<K, kChains>(reinterpret_cast<const AliasingBits*>(s), m,
                                            [](const AliasingBits* p) { return *p; });
        // A negative bit pattern means some element has its sign bit set, so the whole block is
        // ranged again on the order keys.
        if (lo < 0) std::tie(lo, hi) = min_max<K, kChains>(s, m, [](const S* p) { return OrderKey<S>::of(p); });
        // NaN images lie beyond the infinities'.
        return {lo, hi, lo < OrderKey<f16>::image(0xFC00u) || hi > OrderKey<f16>::image(0x7C00u)};
    } else {
        // Other integer sources are ranged on their own values and never report NaN.
        const auto [lo, hi] = min_max<K, kChains>(s, m, [](const S* p) { return *p; });
        return {lo, hi, false};
    }
}

namespace at_baseline {

#include "range-inl.hpp"

// Only float and double take the vector kernel; every other element type takes the integer loop,
// here with a single chain.
template <class S>
BlockRange<S> range(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::baseline::Sse<S>>(s, m, want_nan);
    } else {
        return int_range<S, false>(s, m);
    }
}

}  // namespace at_baseline

}  // namespace

TAVRIN_BEGIN_V3
namespace {
namespace at_v3 {

#include "range-inl.hpp"

template <class S>
BlockRange<S> range(const S* s, std::size_t m, bool want_nan) noexcept {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
        return float_range<simd::v3::Avx<S>>(s, m, want_nan);
    } else {
        // The integer loop here runs with chains.
        return int_range<S, true>(s, m);
    }
}

}  // namespace at_v3
}  // namespace
TAVRIN_END_LEVEL

template <class S>
BlockRange<S> block_range(const S* s, std::size_t m, bool want_nan) noexcept {
    using RangeFn = BlockRange<S> (*)(const S*, std::size_t, bool) noexcept;
    // Only the first and fourth slots hold kernels.
    static constexpr dispatch::Variants<RangeFn> variants{&at_baseline::range<S>, nullptr, nullptr, &at_v3::range<S>};
    return variants.get()(s, m, want_nan);
}

// One instantiation per element type that TAVRIN_ELEMENT_TYPES lists.
#define TAVRIN_ROW_(T, ...) template BlockRange<T> block_range<T>(const T*, std::size_t, bool) noexcept;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core::map
