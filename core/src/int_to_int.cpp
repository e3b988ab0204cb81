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

// The block loop's AVX2 instances pass vectors between functions that lack
// the AVX target; they are all inlined into the V3 entries (flatten), so no
// such call survives.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// Vector levels for the narrowing and same-width loops: blocks of kVecs
// source vectors, narrowed as static_cast<T> does (by truncation, or by
// saturating packs when the values are known to fit T).

// SSE2: the baseline, and all the 32-bit x86 build assumes.
struct Sse2 : simd::SseInt {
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

// AVX2 (the V3 level); its members only run there.
struct Avx2 : simd::AvxInt {
    template <std::size_t kS, std::size_t kT>
    static constexpr std::size_t kVecs = std::max<std::size_t>(4, kS / kT);

    // Limits v to [lo, hi] where the packs of narrow_vecs<..., Fit::Signed or
    // Unsigned> would not: they saturate a signed 16- or 32-bit source.
    template <class S, class T>
    TAVRIN_TARGET_V3 static V clamp(V v, V lo, V hi) noexcept {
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
    TAVRIN_TARGET_V3 static void widen(V, const void* src, void* dst) noexcept {
        constexpr std::size_t kParts = kT / kS;
        for (std::size_t k = 0; k < kParts; ++k) {
            store(static_cast<char*>(dst) + k * bytes, AvxInt::widen<kS, kT>(static_cast<const char*>(src) + k * bytes / kParts));
        }
    }
};

// L-byte lanes of a, then of b, as lanes of half the width (per 128-bit half).
template <class I, std::size_t L, Fit kFit>
inline typename I::V pack(typename I::V a, typename I::V b) noexcept {
    if constexpr (kFit == Fit::Any) return I::template truncate<L>(a, b);
    else return I::template narrow<L, kFit == Fit::Signed>(a, b);
}

// kS / kT source vectors of level I into one vector of T, in lane order.
template <class I, std::size_t kS, std::size_t kT, Fit kFit>
inline typename I::V narrow_vecs(const typename I::V* v) noexcept {
    using V = typename I::V;
    constexpr Fit kSmall = kFit == Fit::Signed ? Fit::Signed : Fit::Unsigned;
    if constexpr (kS == kT) {
        return v[0];
    } else if constexpr (kS == 2 || (kS == 4 && kT == 2)) {
        return I::in_order(pack<I, kS, kFit>(v[0], v[1]));
    } else if constexpr (kS == 4 && kFit == Fit::Any) {
        const V m = I::template splat<4>(0xFF);
        const V w[4] = {I::band(v[0], m), I::band(v[1], m), I::band(v[2], m), I::band(v[3], m)};
        return narrow_vecs<I, 4, 1, Fit::Unsigned>(w);
    } else if constexpr (kS == 4) {
        return I::template narrow4<kSmall == Fit::Signed>(v[0], v[1], v[2], v[3]);
    } else if constexpr (kT == 4) {
        return I::in_order(I::low32(v[0], v[1]));
    } else if constexpr (kT == 2) {
        return I::in_order4(pack<I, 4, kFit>(I::low32(v[0], v[1]), I::low32(v[2], v[3])));
    } else {
        V x[4] = {I::low32(v[0], v[1]), I::low32(v[2], v[3]), I::low32(v[4], v[5]), I::low32(v[6], v[7])};
        if constexpr (kFit == Fit::Any) {
            for (V& e : x) e = I::band(e, I::template splat<4>(0xFF));
        }
        // Bytes a0-3 b0-3 e0-3 f0-3 | c0-3 d0-3 g0-3 h0-3 (AVX2).
        return I::in_order(pack<I, 2, kSmall>(I::in_order4(I::template narrow<4, true>(x[0], x[1])),
                                              I::in_order4(I::template narrow<4, true>(x[2], x[3]))));
    }
}

enum class Op { Check, Wrap, Clamp };

// Checked narrowing by 4 or more, whose packing is long, from sources of at
// least kStreamBytes (beyond the caches) checks a chunk ahead.
template <class S, class T>
constexpr bool kStreamAhead = sizeof(S) >= 4 * sizeof(T);
inline constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

// Converts block after block of kVecs vectors and returns the elements done.
// Check: a block with an element beyond T's range stops the loop before it
// is stored (the element loop then stops at that element). Clamp: narrowing
// only (and from 64-bit sources only at the V3 level).
template <class L, Op kOp, class S, class T>
inline std::size_t blocks(const S* s, T* d, std::size_t n) noexcept {
    using V = typename L::V;
    using R = RangeTest<S, T>;
    constexpr std::size_t kVecs = L::template kVecs<sizeof(S), sizeof(T)>;
    constexpr std::size_t kBlock = kVecs * L::bytes / sizeof(S);
    constexpr std::size_t kGroup = sizeof(S) / sizeof(T) > 1 ? sizeof(S) / sizeof(T) : 1;
    // Stored blocks hold values in T's range, except when wrapping.
    constexpr Fit kFit = kOp == Op::Wrap ? Fit::Any : std::is_signed_v<T> ? Fit::Signed : Fit::Unsigned;
    using U = typename R::U;
    [[maybe_unused]] const V lo = L::template splat<sizeof(S)>(kOp == Op::Check ? R::kLo : U(Overlap<S, T>::lo));
    [[maybe_unused]] const V limit = L::template splat<sizeof(S)>(kOp == Op::Check ? R::kOutside : U(Overlap<S, T>::hi));
    std::size_t i = 0;
    if constexpr (kOp == Op::Check && kStreamAhead<S, T>) {
        // A source far beyond the caches streams faster when a pass of loads
        // alone checks each chunk before the packing pass reads it from L1.
        constexpr std::size_t kChunk = 2048 / sizeof(S) / kBlock * kBlock;
        if (n >= kStreamBytes / sizeof(S)) {
            for (; n - i >= kChunk; i += kChunk) {
                V acc0 = L::zero(), acc1 = acc0;
                for (std::size_t j = 0; j < kChunk; j += 2 * L::bytes / sizeof(S)) {
                    acc0 = L::bor(acc0, L::template sub<sizeof(S)>(L::load(s + i + j), lo));
                    acc1 = L::bor(acc1, L::template sub<sizeof(S)>(L::load(s + i + j + L::bytes / sizeof(S)), lo));
                }
                if (!L::none(L::bor(acc0, acc1), limit)) break;
                for (std::size_t j = i; j < i + kChunk; j += kBlock) {
                    V v[kVecs];
                    for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + j + k * (L::bytes / sizeof(S)));
                    for (std::size_t k = 0; k < kVecs / kGroup; ++k) {
                        L::store(d + j + k * (L::bytes / sizeof(T)),
                                 narrow_vecs<L, sizeof(S), sizeof(T), kFit>(v + k * kGroup));
                    }
                }
            }
        }
    }
    for (; n - i >= kBlock; i += kBlock) {
        V v[kVecs];
        for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + i + k * (L::bytes / sizeof(S)));
        if constexpr (kOp == Op::Check) {
            V acc = R::kLo != 0 ? L::template sub<sizeof(S)>(v[0], lo) : v[0];
            for (std::size_t k = 1; k < kVecs; ++k) {
                acc = L::bor(acc, R::kLo != 0 ? L::template sub<sizeof(S)>(v[k], lo) : v[k]);
            }
            if (!L::none(acc, limit)) break;
        } else if constexpr (kOp == Op::Clamp) {
            for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::template clamp<S, T>(v[k], lo, limit);
        }
        for (std::size_t k = 0; k < kVecs / kGroup; ++k) {
            L::store(d + i + k * (L::bytes / sizeof(T)), narrow_vecs<L, sizeof(S), sizeof(T), kFit>(v + k * kGroup));
        }
    }
    return i;
}

template <class L, class S, class T>
inline CastResult checked_blocks(const S* s, T* d, std::size_t n) noexcept {
    const std::size_t i = blocks<L, Op::Check>(s, d, n);
    return checked_elements<S, T>(s + i, d + i, n - i);
}

// Widening (only from a signed source into a wider unsigned type): a block
// of non-negative values zero-extends.
template <class L, class S, class T>
inline CastResult checked_widening(const S* s, T* d, std::size_t n) noexcept {
    using V = typename L::V;
    constexpr std::size_t kVecs = 2;
    constexpr std::size_t kLanes = L::bytes / sizeof(S);
    const V sign = L::template splat<sizeof(S)>(RangeTest<S, T>::kOutside);
    std::size_t i = 0;
    for (; n - i >= kVecs * kLanes; i += kVecs * kLanes) {
        V v[kVecs];
        for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + i + k * kLanes);
        if (!L::none(L::bor(v[0], v[1]), sign)) break;
        for (std::size_t k = 0; k < kVecs; ++k) {
            L::template widen<sizeof(S), sizeof(T)>(v[k], s + i + k * kLanes, d + i + k * kLanes);
        }
    }
    return checked_elements<S, T>(s + i, d + i, n - i);
}

template <class S, class T>
CastResult checked_baseline(const S* s, T* d, std::size_t n) noexcept {
    if constexpr (sizeof(S) >= sizeof(T)) return checked_blocks<Sse2, S, T>(s, d, n);
    else return checked_widening<Sse2, S, T>(s, d, n);
}
template <class S, class T>
TAVRIN_TARGET_V3 __attribute__((flatten)) CastResult checked_v3(const S* s, T* d, std::size_t n) noexcept {
    if constexpr (sizeof(S) >= sizeof(T)) return checked_blocks<Avx2, S, T>(s, d, n);
    else return checked_widening<Avx2, S, T>(s, d, n);
}

// Narrowing clamps in blocks where the level has the compares: SSE2 lacks
// the 64-bit one and the unsigned 32-bit minimum.
template <class S, class T>
constexpr bool kSse2ClampBlocks = sizeof(S) > sizeof(T) && (sizeof(S) == 2 || (sizeof(S) == 4 && std::is_signed_v<S>));

template <class S, class T>
void clamp_baseline(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (kSse2ClampBlocks<S, T>) i = blocks<Sse2, Op::Clamp>(s, d, n);
    clamp_body<S, T>(s + i, d + i, n - i);
}
template <class S, class T>
TAVRIN_TARGET_SSE41 void clamp_sse41(const S* s, T* d, std::size_t n) noexcept { clamp_body<S, T>(s, d, n); }
template <class S, class T>
TAVRIN_TARGET_V3 __attribute__((flatten)) void clamp_v3(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = blocks<Avx2, Op::Clamp>(s, d, n);
    clamp_body<S, T>(s + i, d + i, n - i);
}
// Wrapping narrows by truncation: the block loops where they pack.
template <class S, class T>
void wrap_baseline(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = blocks<Sse2, Op::Wrap>(s, d, n);
    wrap_body<S, T>(s + i, d + i, n - i);
}
template <class S, class T>
TAVRIN_TARGET_V3 __attribute__((flatten)) void wrap_v3(const S* s, T* d, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (sizeof(S) > sizeof(T)) i = blocks<Avx2, Op::Wrap>(s, d, n);
    wrap_body<S, T>(s + i, d + i, n - i);
}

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
