// The clamping kernels. One body, `clamp_body` (clamp_kernels-inl.hpp), is
// written over a level and compiled once per level variant: for ScalarLevel
// at the baseline and for V3Level in the V3 region.
#include <cstddef>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "../../rounding_control.hpp"
#include "../../variants.hpp"
#include "../kernels.hpp"
#include "../levels.hpp"

namespace tavrin_core::simd {

namespace {

// The chunk [s, s + k) holds a NaN: the error of the first one.
template <class S>
CastError first_nan(const S* s, std::size_t k) noexcept {
    std::size_t j = 0;
    while (j + 1 < k && !is_nan(s[j])) ++j;
    return CastError::non_finite(static_cast<double>(s[j]));
}

namespace at_baseline {
#include "clamp_kernels-inl.hpp"
}  // namespace at_baseline

TAVRIN_BEGIN_V3
namespace at_v3 {
#include "clamp_kernels-inl.hpp"
}  // namespace at_v3
TAVRIN_END_LEVEL

template <class S, class T>
CastResult clamp_baseline(std::span<const S> src, std::span<T> dst, RoundingMode rounding, const S* nan_as) {
    return at_baseline::clamp_body<ScalarLevel>(src, dst, rounding, nan_as);
}

TAVRIN_BEGIN_V3
template <class S, class T>
CastResult clamp_v3(std::span<const S> src, std::span<T> dst, RoundingMode rounding,
                                     const S* nan_as) {
    return at_v3::clamp_body<V3Level>(src, dst, rounding, nan_as);
}
TAVRIN_END_LEVEL

template <class S, class T>
using ClampFn = CastResult (*)(std::span<const S>, std::span<T>, RoundingMode, const S*);

// A level's kernel, and whether it converts the floor and the ceiling under
// their rounding control (the level's by_control).
template <class S, class T>
struct ClampKernel {
    ClampFn<S, T> fn;
    bool by_control;
};

template <class S, class T>
constexpr dispatch::Variants<ClampKernel<S, T>> clamp_variants{
    ClampKernel<S, T>{&clamp_baseline<S, T>, ScalarLevel::by_control}, nullptr, nullptr,
    ClampKernel<S, T>{&clamp_v3<S, T>, V3Level::by_control}};

// The active level's kernel, under the mode's rounding control where it
// converts by it. (Called through a pointer, so no arithmetic moves across
// the control's setting.)
template <class S, class T>
CastResult clamp_active(std::span<const S> src, std::span<T> dst, RoundingMode rounding, const S* nan_as) {
    const ClampKernel<S, T> kernel = clamp_variants<S, T>.get();
    if (const auto control = directed_control(rounding); kernel.by_control && control) {
        const RoundingScope directed(*control);
        return kernel.fn(src, dst, rounding, nan_as);
    }
    return kernel.fn(src, dst, rounding, nan_as);
}

}  // namespace

#define TAVRIN_CLAMP_ENTRIES_(name, S, T)                                                        \
    CastResult name(std::span<const S> src, std::span<T> dst, RoundingMode rounding) {           \
        return clamp_active<S, T>(src, dst, rounding, nullptr);                                  \
    }                                                                                            \
    CastResult name(std::span<const S> src, std::span<T> dst, RoundingMode rounding, S nan_as) { \
        return clamp_active<S, T>(src, dst, rounding, &nan_as);                                  \
    }
TAVRIN_CLAMP_ENTRIES_(try_f32_to_u8_clamp, float, std::uint8_t)
TAVRIN_CLAMP_ENTRIES_(try_f64_to_u8_clamp, double, std::uint8_t)
TAVRIN_CLAMP_ENTRIES_(try_f64_to_i32_clamp, double, std::int32_t)
#undef TAVRIN_CLAMP_ENTRIES_

}  // namespace tavrin_core::simd
