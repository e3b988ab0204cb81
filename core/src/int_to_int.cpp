#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "map_scan.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/pairs.hpp"
#include "variants.hpp"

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

template <class S, class T>
[[gnu::always_inline]] inline void clamp_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = saturate<S, T>(s[i]);
}

// Integer conversion keeps the low bits: congruent modulo 2^N(T).
template <class S, class T>
[[gnu::always_inline]] inline void wrap_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<T>(s[i]);
}

template <class S, class T>
CastError out_of_range_error(S v) noexcept {
    return CastError::out_of_range(to_f64(v), to_f64(Overlap<S, T>::lo), to_f64(Overlap<S, T>::hi));
}

// Elements until the first one beyond T's range.
template <class S, class T>
CastResult checked_elements(const S* s, T* d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        if (v < Overlap<S, T>::lo || v > Overlap<S, T>::hi) return out_of_range_error<S, T>(v);
        d[i] = static_cast<T>(v);
    }
    return std::nullopt;
}

// Chunks of 8 KiB of source: a chunk is checked branch-free (an OR over
// its elements), a chunk in range is stored whole, and one that is not
// is redone element by element, which stops at its first bad element.
template <class S, class T>
[[gnu::always_inline]] inline CastResult checked_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    using U = std::make_unsigned_t<S>;
    // The overlap holds a power of two of values, so v lies in it exactly
    // when v - lo has no bit of kOutside set.
    constexpr U kLo = U(Overlap<S, T>::lo);
    constexpr U kSpan = U(U(Overlap<S, T>::hi) - kLo);
    static_assert((kSpan & (kSpan + 1)) == 0);
    constexpr U kOutside = U(~kSpan);
    constexpr std::size_t kChunk = 8192 / sizeof(S);
    if constexpr (sizeof(T) < sizeof(S)) {
        // Narrowing: checked and converted in one pass into a buffer, so the
        // loads overlap the packing; the smaller result is then copied out.
        T buf[kChunk];
        for (std::size_t i = 0; i < n; i += kChunk) {
            const std::size_t m = std::min(kChunk, n - i);
            U bad = 0;
            for (std::size_t j = 0; j < m; ++j) {
                const S v = s[i + j];
                bad |= U(U(v) - kLo) & kOutside;
                buf[j] = static_cast<T>(v);
            }
            if (bad) return checked_elements<S, T>(s + i, d + i, m);
            std::memcpy(d + i, buf, m * sizeof(T));
        }
    } else {
        // Checked first, then stored (copied when of the same width).
        for (std::size_t i = 0; i < n; i += kChunk) {
            const std::size_t m = std::min(kChunk, n - i);
            U bad = 0;
            for (std::size_t j = 0; j < m; ++j) bad |= U(U(s[i + j]) - kLo) & kOutside;
            if (bad) return checked_elements<S, T>(s + i, d + i, m);
            if constexpr (sizeof(S) == sizeof(T)) {
                std::memcpy(d + i, s + i, m * sizeof(T));
            } else {
                wrap_body<S, T>(s + i, d + i, m);
            }
        }
    }
    return std::nullopt;
}

template <class S, class T>
void clamp_baseline(const S* s, T* d, std::size_t n) noexcept { clamp_body<S, T>(s, d, n); }
template <class S, class T>
TAVRIN_TARGET_SSE41 void clamp_sse41(const S* s, T* d, std::size_t n) noexcept { clamp_body<S, T>(s, d, n); }
template <class S, class T>
TAVRIN_TARGET_V3 void clamp_v3(const S* s, T* d, std::size_t n) noexcept { clamp_body<S, T>(s, d, n); }
template <class S, class T>
void wrap_baseline(const S* s, T* d, std::size_t n) noexcept { wrap_body<S, T>(s, d, n); }
template <class S, class T>
TAVRIN_TARGET_V3 void wrap_v3(const S* s, T* d, std::size_t n) noexcept { wrap_body<S, T>(s, d, n); }
template <class S, class T>
CastResult checked_baseline(const S* s, T* d, std::size_t n) noexcept { return checked_body<S, T>(s, d, n); }
template <class S, class T>
TAVRIN_TARGET_SSE41 CastResult checked_sse41(const S* s, T* d, std::size_t n) noexcept {
    return checked_body<S, T>(s, d, n);
}
template <class S, class T>
TAVRIN_TARGET_V3 CastResult checked_v3(const S* s, T* d, std::size_t n) noexcept { return checked_body<S, T>(s, d, n); }

template <class S, class T>
using LoopFn = void (*)(const S*, T*, std::size_t) noexcept;
template <class S, class T>
using CheckedFn = CastResult (*)(const S*, T*, std::size_t) noexcept;

// SSE2 has no 64-bit compare (SSE4.2's pcmpgtq comes with our SSE41 level)
// and no 32-bit min/max; 64-bit lanes gain most from AVX2.
template <class S, class T>
constexpr bool kSse41Pays = sizeof(S) >= 4;

template <class S, class T>
constexpr dispatch::Variants<LoopFn<S, T>> clamp_variants{
    &clamp_baseline<S, T>, [] {
        if constexpr (kSse41Pays<S, T>) return &clamp_sse41<S, T>;
        else return nullptr;
    }(),
    nullptr, &clamp_v3<S, T>};
template <class S, class T>
constexpr dispatch::Variants<LoopFn<S, T>> wrap_variants{&wrap_baseline<S, T>, nullptr, nullptr, &wrap_v3<S, T>};
template <class S, class T>
constexpr dispatch::Variants<CheckedFn<S, T>> checked_variants{
    &checked_baseline<S, T>, [] {
        if constexpr (kSse41Pays<S, T>) return &checked_sse41<S, T>;
        else return nullptr;
    }(),
    nullptr, &checked_v3<S, T>};

template <class S, class T>
CastResult convert_mapless(const S* s, T* d, std::size_t n, std::optional<OutOfRangeMode> range) noexcept {
    if (!range) return checked_variants<S, T>.get()(s, d, n);
    if (*range == OutOfRangeMode::Clamp) {
        clamp_variants<S, T>.get()(s, d, n);
    } else if constexpr (sizeof(S) == sizeof(T)) {
        if (n != 0) std::memcpy(d, s, n * sizeof(T));
    } else {
        wrap_variants<S, T>.get()(s, d, n);
    }
    return std::nullopt;
}

}  // namespace

template <IntElement S, IntElement T>
CastResult convert_slice_int_to_int(std::span<const S> src, std::span<T> dst,
                                    const CastOptions<S, T>& options) {
    if constexpr (!has_int_to_int_converter_v<S, T>) {
        // Never called for the lossless pairs (convert_slice takes them).
        convert_slice_plain<S, T>(src, dst, options.scalar_map);
        return std::nullopt;
    } else {
        return convert_mapped<S, T>(src, dst, options.scalar_map, [&](const S* s, T* d, std::size_t k, bool) {
            return convert_mapless<S, T>(s, d, k, options.out_of_range);
        });
    }
}

#define TAVRIN_INSTANTIATE(S, T)                                                       \
    template CastResult convert_slice_int_to_int<S, T>(std::span<const S>, std::span<T>, \
                                                       const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_INT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
