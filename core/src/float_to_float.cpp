#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "map_scan.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/directed.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/pairs.hpp"

namespace tavrin_core {

namespace {

// The largest finite value of T, as a float64.
template <FloatElement T>
inline constexpr double max_finite = std::is_same_v<T, f16> ? 65504.0
                                                            : static_cast<double>(std::numeric_limits<T>::max());

// A finite source that became an infinity.
template <FloatElement S, FloatElement T>
inline bool overflowed(S v, T r) noexcept {
    return is_infinite(r) && !is_infinite(v);
}

template <FloatElement S, FloatElement T>
CastError overflow_error(S v) noexcept {
    return CastError::out_of_range(static_cast<double>(v), -max_finite<T>, max_finite<T>);
}

// Widenings are exact and cannot fail; the float16 identity copies the bits.
template <FloatElement S, FloatElement T>
void exact_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    if constexpr (std::is_same_v<S, T>) {
        if (n != 0) std::memcpy(d, s, n * sizeof(T));
    } else if constexpr (std::is_same_v<S, f16>) {
        widen_from_f16(s, d, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(s[i]);
    }
}

// float64 -> float32 with the overflow test, a chunk at a time: each chunk
// is converted into a buffer (a loop the compiler vectorises) and stored only
// when none of it overflowed; a chunk that did is redone element by element,
// so the elements from the failing one on stay untouched.
CastResult narrow_checked_f64_f32(const double* __restrict s, float* __restrict d, std::size_t n) noexcept {
    constexpr std::size_t kChunk = 256;
    float buf[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        unsigned bad = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const double v = s[i + j];
            const float r = static_cast<float>(v);
            buf[j] = r;
            // Finite source, infinite result.
            const unsigned finite = std::fabs(v) <= max_finite<double>;
            const unsigned infinite = std::fabs(r) > max_finite<float>;
            bad |= finite & infinite;
        }
        if (bad != 0) {
            for (std::size_t j = 0; j < m; ++j) {
                if (overflowed(s[i + j], buf[j])) return overflow_error<double, float>(s[i + j]);
                d[i + j] = buf[j];
            }
        }
        std::memcpy(d + i, buf, m * sizeof(float));
    }
    return std::nullopt;
}

template <class S, class T>
CastResult convert_mapless(const S* s, T* d, std::size_t n, const CastOptions<S, T>& options) noexcept {
    if constexpr (sizeof(T) >= sizeof(S)) {
        exact_loop<S, T>(s, d, n);
        return std::nullopt;
    } else {
        // Narrowing: one rounding to nearest-even (float64 to float16
        // included), then the mode's correction, then the overflow test.
        const RoundingMode mode = options.rounding;
        // Only "clamp" lets an overflow through; "wrap" tests like no mode.
        const bool check = options.out_of_range != OutOfRangeMode::Clamp;

        if (mode == RoundingMode::NearestEven) {
            // float32 -> float16 in bulk. float64 -> float16 stays below:
            // F16C narrows only from float32, which would round twice.
            if constexpr (std::is_same_v<S, float>) {
                if (!check) {
                    narrow_to_f16(s, d, n);
                    return std::nullopt;
                }
                const std::size_t k = narrow_to_f16_until_overflow(s, d, n);
                if (k < n) return overflow_error<float, f16>(s[k]);
                return std::nullopt;
            }
            if (!check) {
                for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(s[i]);
                return std::nullopt;
            }
            if constexpr (std::is_same_v<S, double> && std::is_same_v<T, float>) {
                return narrow_checked_f64_f32(s, d, n);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const S v = s[i];
                const T r = static_cast<T>(v);
                if (overflowed(v, r)) return overflow_error<S, T>(v);
                d[i] = r;
            }
            return std::nullopt;
        }

        for (std::size_t i = 0; i < n; ++i) {
            const S v = s[i];
            T r = static_cast<T>(v);
            if (!is_nan(v)) r = directed_correct<T>(static_cast<double>(v), r, mode);
            if (check && overflowed(v, r)) return overflow_error<S, T>(v);
            d[i] = r;
        }
        return std::nullopt;
    }
}

}  // namespace

template <FloatElement S, FloatElement T>
CastResult convert_slice_float_to_float(std::span<const S> src, std::span<T> dst,
                                        const CastOptions<S, T>& options) {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto mapless = [&](const S* s, T* d, std::size_t k, bool) {
        return convert_mapless<S, T>(s, d, k, options);
    };
    if (options.scalar_map.empty()) return mapless(src.data(), dst.data(), n, true);
    return convert_with_map<S, T>(src.data(), dst.data(), n, options.scalar_map, mapless);
}

#define TAVRIN_INSTANTIATE(S, T)                                                           \
    template CastResult convert_slice_float_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                           const CastOptions<S, T>&);
TAVRIN_FOR_EACH_FLOAT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
