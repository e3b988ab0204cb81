#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "tavrin_core/convert.hpp"
#include "tavrin_core/pairs.hpp"

namespace tavrin_core {

namespace {

// The overlap of the two ranges, held in S: a value fits T exactly when it
// lies in [lo, hi].
template <class S, class T>
struct Overlap {
    static constexpr S lo = std::cmp_less(std::numeric_limits<S>::min(), std::numeric_limits<T>::min())
                                ? static_cast<S>(std::numeric_limits<T>::min())
                                : std::numeric_limits<S>::min();
    static constexpr S hi = std::cmp_greater(std::numeric_limits<S>::max(), std::numeric_limits<T>::max())
                                ? static_cast<S>(std::numeric_limits<T>::max())
                                : std::numeric_limits<S>::max();
};

// Branch-free saturation to T's range (values of S beyond the overlap are
// exactly the ones beyond T's range).
template <class S, class T>
inline T saturate(S v) noexcept {
    constexpr S lo = Overlap<S, T>::lo;
    constexpr S hi = Overlap<S, T>::hi;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return static_cast<T>(v);
}

// 64-bit lanes need AVX2's compares to vectorise; the loader picks the clone.
#if defined(__x86_64__) || defined(__i386__)
#define TAVRIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVRIN_VECTOR_CLONES
#endif

template <class S, class T>
TAVRIN_VECTOR_CLONES void clamp_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = saturate<S, T>(s[i]);
}

// Integer conversion keeps the low bits: congruent modulo 2^N(T).
template <class S, class T>
TAVRIN_VECTOR_CLONES void wrap_loop(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    if constexpr (sizeof(S) == sizeof(T)) {
        if (n != 0) std::memcpy(d, s, n * sizeof(T));
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(s[i]);
    }
}

template <class S, class T>
CastError out_of_range_error(S v) noexcept {
    return CastError::out_of_range(to_f64(v), to_f64(Overlap<S, T>::lo), to_f64(Overlap<S, T>::hi));
}

}  // namespace

template <IntElement S, IntElement T>
CastResult convert_slice_int_to_int(std::span<const S> src, std::span<T> dst,
                                    const CastOptions<S, T>& options) {
    const std::size_t n = std::min(src.size(), dst.size());
    const S* s = src.data();
    T* d = dst.data();
    constexpr S lo = Overlap<S, T>::lo;
    constexpr S hi = Overlap<S, T>::hi;

    if (options.scalar_map.empty()) {
        if (!options.out_of_range) {
            for (std::size_t i = 0; i < n; ++i) {
                const S v = s[i];
                if (v < lo || v > hi) return out_of_range_error<S, T>(v);
                d[i] = static_cast<T>(v);
            }
        } else if (*options.out_of_range == OutOfRangeMode::Clamp) {
            clamp_loop<S, T>(s, d, n);
        } else {
            wrap_loop<S, T>(s, d, n);
        }
        return std::nullopt;
    }

    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        if (const T* hit = map_lookup<S, T>(options.scalar_map, v)) {
            d[i] = *hit;
        } else if (!options.out_of_range) {
            if (v < lo || v > hi) return out_of_range_error<S, T>(v);
            d[i] = static_cast<T>(v);
        } else if (*options.out_of_range == OutOfRangeMode::Clamp) {
            d[i] = saturate<S, T>(v);
        } else {
            d[i] = static_cast<T>(v);
        }
    }
    return std::nullopt;
}

#define TAVRIN_INSTANTIATE(S, T)                                                       \
    template CastResult convert_slice_int_to_int<S, T>(std::span<const S>, std::span<T>, \
                                                       const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_INT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
