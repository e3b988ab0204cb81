#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "map/convert.hpp"
#include "simd/vec.hpp"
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
[[gnu::noinline]] CastResult checked_elements(const S* s, T* d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const S v = s[i];
        if (v < Overlap<S, T>::lo || v > Overlap<S, T>::hi) return out_of_range_error<S, T>(v);
        d[i] = static_cast<T>(v);
    }
    return std::nullopt;
}

// The overlap holds a power of two of values, so v lies in it exactly when
// v - kLo has no bit of kOutside set.
template <class S, class T>
struct RangeTest {
    using U = std::make_unsigned_t<S>;
    static constexpr U kLo = U(Overlap<S, T>::lo);
    static constexpr U kSpan = U(U(Overlap<S, T>::hi) - kLo);
    static_assert((kSpan & (kSpan + 1)) == 0);
    static constexpr U kOutside = U(~kSpan);
};

template <class X>
inline X load_bits(const void* p) noexcept {
    X x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// What narrowing may assume of the values: nothing (it truncates), or that
// they fit T, signed or unsigned (saturating packs then keep them).
enum class Fit { Any, Signed, Unsigned };

enum class Op { Check, Wrap, Clamp };

// Checked narrowing by 4 or more, whose packing is long, from sources of at
// least kStreamBytes (beyond the caches) checks a chunk ahead.
template <class S, class T>
constexpr bool kStreamAhead = sizeof(S) >= 4 * sizeof(T);
inline constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

// Vector levels for the narrowing and same-width loops: blocks of kVecs
// source vectors, narrowed as static_cast<T> does (by truncation, or by
// saturating packs when the values are known to fit T). Each level's block
// loops (int_to_int-inl.hpp) are compiled in its namespace.

namespace at_baseline {

// SSE2: the baseline, and all the 32-bit x86 build assumes.
struct Sse2 : simd::baseline::SseInt {
    template <std::size_t kS, std::size_t kT>
    static constexpr std::size_t kVecs = std::max<std::size_t>(8, kS / kT);

    // Limits v (16-bit lanes, or signed 32-bit ones) to [lo, hi] where the
    // packs of narrow_vecs<..., Fit::Signed or Unsigned> would not: they
    // saturate a signed source.
    template <class S, class T>
    static V clamp(V v, V, V hi) noexcept {
        if constexpr (std::is_signed_v<S>) {
            // Only the biased pack of 32 into unsigned 16 bits needs v >= 0.
            if constexpr (sizeof(S) == 4 && sizeof(T) == 2 && !std::is_signed_v<T>) {
                return andnot(srai32<31>(v), v);
            } else {
                return v;
            }
        } else {
            static_assert(sizeof(S) == 2);
            return min_u16(v, hi);
        }
    }
    // Zero-extends v (at src) from kS-byte lanes into kT-byte lanes at dst.
    template <std::size_t kS, std::size_t kT>
    static void widen(V v, const void*, void* dst) noexcept {
        if constexpr (kS == kT) {
            store(dst, v);
        } else {
            widen<2 * kS, kT>(widen_low<kS>(v), nullptr, dst);
            widen<2 * kS, kT>(widen_high<kS>(v), nullptr, static_cast<char*>(dst) + bytes * kT / (2 * kS));
        }
    }
};

#include "int_to_int-inl.hpp"

}  // namespace at_baseline

TAVRIN_BEGIN_V3
namespace at_v3 {

// AVX2 (the V3 level).
struct Avx2 : simd::v3::AvxInt {
    template <std::size_t kS, std::size_t kT>
    static constexpr std::size_t kVecs = std::max<std::size_t>(4, kS / kT);

    // Limits v to [lo, hi] where the packs of narrow_vecs<..., Fit::Signed or
    // Unsigned> would not: they saturate a signed 16- or 32-bit source.
    template <class S, class T>
    static V clamp(V v, V lo, V hi) noexcept {
        if constexpr (sizeof(S) == 8 && std::is_signed_v<S>) {
            v = select(gt<8>(lo, v), lo, v);
            return select(gt<8>(v, hi), hi, v);
        } else if constexpr (sizeof(S) == 8) {
            // An unsigned source has no lower limit; the compare is signed.
            const V bias = splat<8>(std::numeric_limits<long long>::min());
            return select(gt<8>(bxor(v, bias), bxor(hi, bias)), hi, v);
        } else if constexpr (std::is_signed_v<S>) {
            return v;
        } else {
            return min_u<sizeof(S)>(v, hi);
        }
    }
    // Zero-extends the kS-byte lanes at src (v) into kT-byte lanes at dst.
    template <std::size_t kS, std::size_t kT>
    static void widen(V, const void* src, void* dst) noexcept {
        constexpr std::size_t kParts = kT / kS;
        for (std::size_t k = 0; k < kParts; ++k) {
            store(static_cast<char*>(dst) + k * bytes, AvxInt::widen<kS, kT>(static_cast<const char*>(src) + k * bytes / kParts));
        }
    }
};

#include "int_to_int-inl.hpp"

}  // namespace at_v3
TAVRIN_END_LEVEL

template <class S, class T>
CastResult checked_baseline(const S* s, T* d, std::size_t n) noexcept {
    using namespace at_baseline;
    if constexpr (sizeof(S) >= sizeof(T)) return checked_blocks<Sse2, S, T>(s, d, n);
    else return checked_widening<Sse2, S, T>(s, d, n);
}
// The V3 entries are flattened: left to itself, GCC calls the block loops
// of a few narrowing pairs out of line.
TAVRIN_BEGIN_V3
template <class S, class T>
[[gnu::flatten]] CastResult checked_v3(const S* s, T* d, std::size_t n) noexcept {
    using namespace at_v3;
    if constexpr (sizeof(S) >= sizeof(T)) return checked_blocks<Avx2, S, T>(s, d, n);
    else return checked_widening<Avx2, S, T>(s, d, n);
}
TAVRIN_END_LEVEL

// Narrowing clamps in blocks where the level has the compares: SSE2 lacks
// the 64-bit one and the unsigned 32-bit minimum.
template <class S, class T>
constexpr bool kSse2ClampBlocks = sizeof(S) > sizeof(T) && (sizeof(S) == 2 || (sizeof(S) == 4 && std::is_signed_v<S>));

template <class S, class T>
void clamp_baseline(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (kSse2ClampBlocks<S, T>) i = at_baseline::blocks<at_baseline::Sse2, Op::Clamp>(s, d, n);
    clamp_body<S, T>(s + i, d + i, n - i);
}
TAVRIN_BEGIN_SSE41
template <class S, class T>
void clamp_sse41(const S* s, T* d, std::size_t n) noexcept { clamp_body<S, T>(s, d, n); }
TAVRIN_END_LEVEL
TAVRIN_BEGIN_V3
template <class S, class T>
[[gnu::flatten]] void clamp_v3(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = at_v3::blocks<at_v3::Avx2, Op::Clamp>(s, d, n);
    clamp_body<S, T>(s + i, d + i, n - i);
}
TAVRIN_END_LEVEL
// Wrapping narrows by truncation: the block loops where they pack.
template <class S, class T>
void wrap_baseline(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = at_baseline::blocks<at_baseline::Sse2, Op::Wrap>(s, d, n);
    wrap_body<S, T>(s + i, d + i, n - i);
}
TAVRIN_BEGIN_V3
template <class S, class T>
[[gnu::flatten]] void wrap_v3(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = at_v3::blocks<at_v3::Avx2, Op::Wrap>(s, d, n);
    wrap_body<S, T>(s + i, d + i, n - i);
}
TAVRIN_END_LEVEL

template <class S, class T>
using LoopFn = void (*)(const S*, T*, std::size_t) noexcept;
template <class S, class T>
using CheckedFn = CastResult (*)(const S*, T*, std::size_t) noexcept;

// SSE4.1 brings the 64-bit compare (SSE4.2's pcmpgtq comes with our SSE41
// level) and 32-bit min/max, for the clamps the SSE2 blocks leave.
template <class S, class T>
constexpr bool kSse41Pays = sizeof(S) >= 4 && !kSse2ClampBlocks<S, T>;

template <class S, class T>
constexpr dispatch::Variants<LoopFn<S, T>> clamp_variants{
    &clamp_baseline<S, T>, [] {
        if constexpr (kSse41Pays<S, T>) return &clamp_sse41<S, T>;
        else return nullptr;
    }(),
    nullptr, &clamp_v3<S, T>};
template <class S, class T>
constexpr dispatch::Variants<LoopFn<S, T>> wrap_variants{&wrap_baseline<S, T>, nullptr, nullptr, &wrap_v3<S, T>};
// The checked loops need no compare (SSE2 serves until AVX2).
template <class S, class T>
constexpr dispatch::Variants<CheckedFn<S, T>> checked_variants{&checked_baseline<S, T>, nullptr, nullptr,
                                                               &checked_v3<S, T>};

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
