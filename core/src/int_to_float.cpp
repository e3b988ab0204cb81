#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "map_scan.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/directed.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/int_float.hpp"
#include "tavrin_core/pairs.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// The nearest value of T, ties to even. float16 goes through float32, which
// is exact up to 2^24; beyond that both give the infinity.
template <IntElement S, FloatElement T>
inline T nearest(S v) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        return to_f64(v);
    } else {
        return static_cast<T>(to_f32(v));
    }
}

template <IntElement S, FloatElement T>
[[gnu::always_inline]] inline void nearest_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = nearest<S, T>(s[i]);
}

template <IntElement S, FloatElement T>
void nearest_baseline(const S* s, T* d, std::size_t n) noexcept { nearest_body<S, T>(s, d, n); }
template <IntElement S, FloatElement T>
TAVRIN_TARGET_V3 void nearest_v3(const S* s, T* d, std::size_t n) noexcept { nearest_body<S, T>(s, d, n); }

template <IntElement S, FloatElement T>
constexpr dispatch::Variants<void (*)(const S*, T*, std::size_t) noexcept> nearest_variants{
    &nearest_baseline<S, T>, nullptr, nullptr, &nearest_v3<S, T>};

// float16 as nearest<S, f16> gives it: to float32 a chunk at a time, then
// narrowed in bulk.
template <IntElement S>
void nearest_loop_f16(const S* s, f16* d, std::size_t n) noexcept {
    constexpr std::size_t kChunk = 256;
    const auto to_float = nearest_variants<S, float>.get();
    float buf[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t k = std::min(kChunk, n - i);
        to_float(s + i, buf, k);
        narrow_to_f16(buf, d + i, k);
    }
}

template <class S, class T>
void convert_mapless(const S* s, T* d, std::size_t n, RoundingMode mode) noexcept {
    if (mode == RoundingMode::NearestEven) {
        if constexpr (std::is_same_v<T, f16>) {
            nearest_loop_f16<S>(s, d, n);
        } else {
            nearest_variants<S, T>.get()(s, d, n);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) d[i] = directed_correct<T>(to_f64(s[i]), nearest<S, T>(s[i]), mode);
}

}  // namespace

template <IntElement S, FloatElement T>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options) {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto mapless = [&](const S* s, T* d, std::size_t k, bool) -> CastResult {
        convert_mapless<S, T>(s, d, k, options.rounding);
        return std::nullopt;
    };
    if (options.scalar_map.empty()) return mapless(src.data(), dst.data(), n, true);
    return convert_with_map<S, T>(src.data(), dst.data(), n, options.scalar_map, mapless);
}

#define TAVRIN_INSTANTIATE(S, T)                                                         \
    template CastResult convert_slice_int_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
