// The float-to-integer conversions, instantiated per target size in
// float_to_int_8.cpp, _16, _32 and _64 (float16 and float32 sources share
// their chunk loops, so a target's pairs live in one file).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "map/convert.hpp"
#include "rounding_control.hpp"
#include "simd/kernels.hpp"
#include "simd/levels.hpp"
#include "simd/vec.hpp"
#include "tavrin_core/cast_float.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/pairs.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

enum class Range : std::uint8_t { Report, Clamp, Wrap };

// The value of T congruent to the finite integral r modulo 2^bits(T): r is
// m * 2^(e - 1075) with m its significand, so its magnitude modulo 2^64 is m
// shifted (exactly, r being integral; nothing is left from 2^116 up).
template <class W, class T>
T wrap_to(W r) noexcept {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(static_cast<double>(r));
    const unsigned e = static_cast<unsigned>(b >> 52) & 0x7FFu;
    const std::uint64_t m = (b & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{e != 0} << 52);
    std::uint64_t u = 0;
    if (e >= 1075) {
        if (e - 1075 < 64) u = m << (e - 1075);
    } else if (1075 - e < 64) {
        u = m >> (1075 - e);
    }
    if (b >> 63) u = std::uint64_t{0} - u;
    return static_cast<T>(u);  // keeps the low bits: congruent modulo 2^bits(T)
}

// v rounded by `mode` (an element loop's: one branch an element costs less
// than a loop for every mode).
template <class W>
W round_by(RoundingMode mode, W v) noexcept {
    using CF = BinaryCastFloat<W>;
    switch (mode) {
        case RoundingMode::NearestEven:
            return CF::template round_with_mode<RoundingMode::NearestEven>(v);
        case RoundingMode::TowardsZero:
            return CF::template round_with_mode<RoundingMode::TowardsZero>(v);
        case RoundingMode::TowardsPositive:
            return CF::template round_with_mode<RoundingMode::TowardsPositive>(v);
        case RoundingMode::TowardsNegative:
            return CF::template round_with_mode<RoundingMode::TowardsNegative>(v);
        case RoundingMode::NearestAway:
            break;
    }
    return CF::template round_with_mode<RoundingMode::NearestAway>(v);
}

// Converts n elements; `w` holds the source values in the working type (the
// source itself, or its float32 widening for float16).
template <class S, class T, Range R>
CastResult convert_elements(const typename CastFloat<S>::Work* w, T* d, std::size_t n, RoundingMode mode) noexcept {
    using CF = CastFloat<S>;
    using W = typename CF::Work;
    constexpr W lo = CF::template int_min<T>;
    constexpr W hi_excl = CF::template int_max_plus_one<T>;
    constexpr T t_min = std::numeric_limits<T>::min();
    constexpr T t_max = std::numeric_limits<T>::max();

    for (std::size_t i = 0; i < n; ++i) {
        const W v = w[i];
        if (CF::is_nan(v)) return CastError::non_finite(CF::to_f64(v));
        const W r = round_by(mode, v);
        if constexpr (R == Range::Report) {
            if (!CF::template in_range<T>(r)) {
                return CastError::out_of_range(CF::to_f64(r), static_cast<double>(t_min),
                                               static_cast<double>(t_max));
            }
            d[i] = static_cast<T>(r);
        } else if constexpr (R == Range::Clamp) {
            d[i] = r < lo ? t_min : r >= hi_excl ? t_max : static_cast<T>(r);
        } else {
            if (CF::template in_range<T>(r)) {
                d[i] = static_cast<T>(r);
            } else if (CF::is_infinite(r)) {
                return CastError::non_finite(CF::to_f64(r));
            } else {
                d[i] = wrap_to<W, T>(r);
            }
        }
    }
    return std::nullopt;
}

// Values a chunk loop converts at a call, a step of a few vectors at a time,
// each step stored only when none of its values needs the element loop.
constexpr std::size_t kChunk = 256;
// Below this many elements the element loop goes first: a chunk loop pads a
// short slice to a whole chunk.
constexpr std::size_t kFewElements = 32;
// The widest vector loads and stores (AVX2's). Off their alignment every
// other one crosses a cache line (NumPy's large arrays start 16 bytes into a
// page): the element loop takes a few values first (head_elements).
constexpr std::size_t kVectorBytes = 32;

// The value just below a half: adding it away from zero carries x past the
// next integer exactly when its fraction is a half or more (and leaves
// integral magnitudes of 2^(digits - 1) and up), so that truncation then
// rounds to nearest, ties away.
template <class W>
inline constexpr W below_half = W(0.5) - std::numeric_limits<W>::epsilon() / 4;

// T's greatest value, or the greatest W below T's greatest value plus one
// when that value is not exact in W: the upper bound a rounded value is
// clamped to before its conversion.
template <class W, class T>
inline constexpr W clamp_hi = std::numeric_limits<T>::digits <= std::numeric_limits<W>::digits
                                  ? static_cast<W>(std::numeric_limits<T>::max())
                                  : BinaryCastFloat<W>::template int_max_plus_one<T> *
                                        (W(1) - std::numeric_limits<W>::epsilon() / 2);

// Which chunk loops convert: the residue loops (exact for every finite
// value) for 64-bit and uint32 targets, which no int32 lane holds, and for
// every wrap; the int32-lane loops, which leave values beyond int32's range
// to the element loop, for the others.
template <class T, Range R>
inline constexpr bool kByResidue = sizeof(T) == 8 || std::is_same_v<T, std::uint32_t> || R == Range::Wrap;

// Converts whole clean chunks of w[0, n) straight into d by `chunk`, which
// of a dirty chunk writes at most values before its first failing one (the
// element loop writes them alike); returns the start of the first dirty chunk
// (n if none). Only a slice's last, partial chunk is staged, padded with
// zeros (in every range).
template <class W, class T, class Chunk>
[[gnu::always_inline]] inline std::size_t in_place(const W* w, T* d, std::size_t n, Chunk chunk) noexcept {
    std::size_t base = 0;
    for (; n - base >= kChunk; base += kChunk) {
        if (chunk(w + base, d + base)) return base;
    }
    if (base == n) return n;
    alignas(32) W pad[kChunk];
    alignas(32) T buf[kChunk];
    std::memcpy(pad, w + base, (n - base) * sizeof(W));
    std::fill(pad + (n - base), pad + kChunk, W(0));
    if (chunk(pad, buf)) return base;
    std::memcpy(d + base, buf, (n - base) * sizeof(T));
    return n;
}

// The bounds of a 64-bit target for the residue loops: the least value,
// the greatest plus one, the greatest float64 below it, and the greatest
// value's bits.
struct Bounds64 {
    double lo, hi_excl, hi;
    std::uint64_t greatest;
};
template <class T>
inline constexpr Bounds64 bounds64{BinaryCastFloat<double>::int_min<T>, BinaryCastFloat<double>::int_max_plus_one<T>,
                                   clamp_hi<double, T>, static_cast<std::uint64_t>(std::numeric_limits<T>::max())};

// A level's conversion of one chunk of kChunk values: true when one of them
// needs the element loop.
template <class W, class T>
using ChunkFn = bool (*)(const W*, T*) noexcept;

// From SSE4.1 up the floor and the ceiling are converted under their own
// rounding control (directed_control), set around the chunk loops (see
// convert_chunks), as nearest-even is under its own: no rounding
// instruction where the conversion rounds alone (kRoundsAlone).
template <RoundingMode M>
inline constexpr std::optional<RoundingMode> kDirectedControl = directed_control(M);
// The residue loops run nearest-away under the floor control too: where a
// sum rounds a value, the value plus floor_half.
template <RoundingMode M>
inline constexpr std::optional<RoundingMode> kResidueDirected =
    M == RoundingMode::NearestAway ? std::optional(RoundingMode::TowardsNegative) : kDirectedControl<M>;

namespace at_baseline {

using I = simd::baseline::SseInt;
using SI = I;
template <class W>
using F = simd::baseline::Sse<W>;
inline constexpr bool kBySums64 = true;
inline constexpr bool kReduceBySums = true;
// Below SSE4.1 the chunk loops of every mode but nearest-even
// (kByControl) round by the rounding control, set around them (see
// convert_chunks): SSE2 has no directed rounding instruction, but its
// conversion and arithmetic round by the control. The controls:
// - the int32-lane loops: the directed modes their own (towards zero needs
//   none: the conversion truncates), nearest-away truncation (of the value
//   plus a half away from zero);
// - the residue loops: the ceiling its own, the others the floor (towards
//   zero of the magnitude, with the sign put back; nearest-away of the value
//   plus floor_half, or rounded first of the magnitude plus a half); but
//   towards zero wrapped into 16 bits or fewer (kLow16BySums) the
//   truncating control.
template <RoundingMode M>
inline constexpr bool kByControl = M != RoundingMode::NearestEven;
template <RoundingMode M>
inline constexpr std::optional<RoundingMode> kLaneControl =
    M == RoundingMode::NearestEven || M == RoundingMode::TowardsZero ? std::nullopt
    : M == RoundingMode::NearestAway                                 ? std::optional(RoundingMode::TowardsZero)
                                                                     : std::optional(M);

#include "float_to_int_sse-inl.hpp"
#include "float_to_int_residue-inl.hpp"

template <class T, RoundingMode M, Range R>
inline constexpr std::optional<RoundingMode> kResidueControl =
    M == RoundingMode::NearestEven       ? std::nullopt
    : M == RoundingMode::TowardsPositive ? std::optional(M)
    : kLow16BySums<M, R, sizeof(T)>
        ? std::optional(RoundingMode::TowardsZero)
        : std::optional(RoundingMode::TowardsNegative);

}  // namespace at_baseline

}  // namespace
}  // namespace tavrin_core

TAVRIN_BEGIN_SSE41
namespace tavrin_core {
namespace {
namespace at_sse41 {

using I = simd::sse41::SseInt;
using SI = I;
template <class W>
using F = simd::sse41::Sse<W>;
// 64-bit residues by sums (int64_by_sums), as below SSE4.1: fewer
// operations than the per-lane shifts below AVX2.
inline constexpr bool kBySums64 = true;
inline constexpr bool kReduceBySums = false;
template <RoundingMode M>
inline constexpr bool kByControl = kDirectedControl<M>.has_value();

#include "float_to_int_residue-inl.hpp"

}  // namespace at_sse41
}  // namespace
}  // namespace tavrin_core
TAVRIN_END_LEVEL

TAVRIN_BEGIN_V3
namespace tavrin_core {
namespace {
namespace at_v3 {

using I = simd::v3::AvxInt;
using SI = simd::v3::SseInt;
template <class W>
using Avx = simd::v3::Avx<W>;
template <class W>
using F = simd::v3::Avx<W>;
inline constexpr bool kBySums64 = false;
inline constexpr bool kReduceBySums = false;
template <RoundingMode M>
inline constexpr bool kByControl = kDirectedControl<M>.has_value();

#include "float_to_int_residue-inl.hpp"

// AVX2 chunk loop of the targets converted through int32 lanes: each value
// is converted to int32, rounded by M (under clamp clamped to T's range
// first), and packed down to T, 32 values a step written straight into
// place. A step holding a value that needs the element loop (under clamp a
// NaN, otherwise a value out of T's range) stops the loop unwritten.
// The values at p as a vector whose conversion (to_lanes) is each rounded
// by M: as they are where the conversion rounds by M (kRoundsAlone) or
// truncates (towards zero). For nearest-away, adding the value just below a
// half, away from zero (blendv picks by x's sign bit), carries x past the
// next integer exactly when its fraction is a half or more.
template <RoundingMode M, class W>
[[gnu::always_inline]] inline typename Avx<W>::V load_rounded(const W* p) noexcept {
    using A = Avx<W>;
    const typename A::V x = A::load(p);
    if constexpr (M != RoundingMode::NearestAway) {
        return x;
    } else {
        return A::add(x, A::select(x, A::splat(-below_half<W>), A::splat(below_half<W>)));
    }
}

// Their conversion to int32 lanes: by the rounding control (kRoundsAlone),
// else by truncation.
template <RoundingMode M>
[[gnu::always_inline]] inline __m256i to_lanes(__m256 x) noexcept {
    return kRoundsAlone<M> ? Avx<float>::to_int(x) : Avx<float>::trunc_int(x);
}
template <RoundingMode M>
[[gnu::always_inline]] inline __m128i to_lanes(__m256d x) noexcept {
    return kRoundsAlone<M> ? Avx<double>::to_int(x) : Avx<double>::trunc_int(x);
}

// Eight values from p rounded and converted to int32 lanes. Under clamp
// they are clamped first (max and min turn a NaN into the least value);
// otherwise a value out of int32's range (or a NaN)
// converts to int32's least value, which the caller's range test rejects.
// Clamped into a target of 8 or 16 bits, a value is only taken below int32's
// greatest value: the conversion turns what lies below int32's range into its
// least value, and the saturating packs that narrow the lanes clamp the rest.
// (The conversion rounds or truncates: it commutes with clamping to an
// integral bound, so every test below holds for the values as for their
// conversions. NaNs are tested for a whole step by the caller.)
template <class W>
inline constexpr W kBelowInt32 = clamp_hi<W, std::int32_t>;

template <class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline __m256i lanes8(const float* p) noexcept {
    using A = Avx<float>;
    const __m256 r = load_rounded<M>(p);
    if constexpr (!Clamp) {
        return to_lanes<M>(r);
    } else if constexpr (sizeof(T) < 4) {
        return to_lanes<M>(A::min(r, A::splat(kBelowInt32<float>)));
    } else {
        constexpr float lo = BinaryCastFloat<float>::int_min<T>;
        constexpr float hi = clamp_hi<float, T>;
        __m256 a = A::max(r, A::splat(lo));
        // int32: values of 2^31 and up convert to the least value, whose
        // bits flipped are the greatest. (From 2^23 up every value is
        // integral, so r's test is its rounding's.)
        constexpr bool kFlip = hi != static_cast<float>(std::numeric_limits<T>::max());
        if constexpr (!kFlip) a = A::min(a, A::splat(hi));
        const __m256i i = to_lanes<M>(a);
        if constexpr (!kFlip) return i;
        else return I::bxor(i, A::bits(A::ge(r, A::splat(BinaryCastFloat<float>::int_max_plus_one<T>))));
    }
}

template <class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline __m128i lanes4(const double* p) noexcept {
    using A = Avx<double>;
    const __m256d r = load_rounded<M>(p);
    if constexpr (!Clamp) {
        return to_lanes<M>(r);
    } else if constexpr (sizeof(T) < 4) {
        return to_lanes<M>(A::min(r, A::splat(kBelowInt32<double>)));
    } else {
        constexpr double lo = BinaryCastFloat<double>::int_min<T>;
        constexpr double hi = clamp_hi<double, T>;
        return to_lanes<M>(A::min(A::max(r, A::splat(lo)), A::splat(hi)));
    }
}

template <class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline __m256i lanes8(const double* p) noexcept {
    return I::combine(lanes4<T, M, Clamp>(p), lanes4<T, M, Clamp>(p + 4));
}

// Whether L-byte lanes (int32 lanes, or int16 lanes once packed for 8-bit
// targets) all lie in T's range: for unsigned targets of 8 or 16 bits none
// sets a bit above T's, for the others the least and the greatest lie within
// T's bounds. int32's least value also stands for every value out of its
// range (and for a NaN), so an int32 target rejects it too.
template <class T, std::size_t N>
[[gnu::always_inline]] inline bool in_range(const __m256i (&v)[N]) noexcept {
    constexpr std::size_t L = sizeof(T) == 1 ? 2 : 4;
    if constexpr (std::is_unsigned_v<T> && sizeof(T) < 4) {
        __m256i high = v[0];
        for (std::size_t k = 1; k < N; ++k) high = I::bor(high, v[k]);
        return I::none(high, I::splat<L>(sizeof(T) == 1 ? -0x100 : -0x10000));
    } else {
        constexpr std::int32_t lo = sizeof(T) == 4 ? std::numeric_limits<std::int32_t>::min() + 1
                                                   : static_cast<std::int32_t>(std::numeric_limits<T>::min());
        constexpr auto hi = static_cast<std::int32_t>(std::numeric_limits<T>::max());
        __m256i least = v[0], greatest = v[0];
        for (std::size_t k = 1; k < N; ++k) least = I::min<L>(least, v[k]), greatest = I::max<L>(greatest, v[k]);
        __m256i out = I::gt<L>(I::splat<L>(lo), least);
        // (int32's greatest value is in range.)
        if constexpr (sizeof(T) != 4) out = I::bor(out, I::gt<L>(greatest, I::splat<L>(hi)));
        return !I::any(out);
    }
}

// Stores 32 int32 lanes as T, in lane order, unless (without clamping) one
// lies out of T's range: false then, and nothing written. For 8-bit targets
// the range test is on the lanes saturated to int16, where out-of-range
// lanes stay out of range.
template <class T, bool Clamp>
[[gnu::always_inline]] inline bool store32(T* out, const __m256i (&v)[4]) noexcept {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) {
        const __m256i h[2] = {I::narrow<4, true>(v[0], v[1]), I::narrow<4, true>(v[2], v[3])};
        if (!Clamp && !in_range<T>(h)) return false;
        I::store(out, I::in_order4(I::narrow<2, s>(h[0], h[1])));
    } else {
        if (!Clamp && !in_range<T>(v)) return false;
        if constexpr (sizeof(T) == 4) {
            for (std::size_t k = 0; k < 4; ++k) I::store(out + 8 * k, v[k]);
        } else {
            I::store(out, I::narrow_in_order<4, s>(v[0], v[1]));
            I::store(out + 16, I::narrow_in_order<4, s>(v[2], v[3]));
        }
    }
    return true;
}

// Converts kChunk values from w straight into d, 32 at a time; true, before
// their step is written, when one of them needs the element loop: a NaN
// under clamp, otherwise a value out of T's range.
template <class W, class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline bool chunk(const W* __restrict w, T* __restrict d) noexcept {
    using A = Avx<W>;
    // Not unrolled: whole, the chunk spills lanes to the stack and doubles the code.
#pragma GCC unroll 1
    for (std::size_t j = 0; j < kChunk; j += 32) {
        const __m256i v[4] = {lanes8<T, M, Clamp>(w + j), lanes8<T, M, Clamp>(w + j + 8),
                              lanes8<T, M, Clamp>(w + j + 16), lanes8<T, M, Clamp>(w + j + 24)};
        if constexpr (Clamp) {
            // An unordered comparison tests two vectors for a NaN.
            typename A::V bad = A::zero();
            for (std::size_t k = 0; k < 32; k += 2 * A::lanes) {
                bad = A::bor(bad, A::unord(A::load(w + j + k), A::load(w + j + k + A::lanes)));
            }
            if (A::any(bad)) return true;
        }
        if (!store32<T, Clamp>(d + j, v)) return true;
    }
    return false;
}

// The level's whole clean chunks (see in_place) by the int32-lane loops,
// inlined.
template <class W, class T, RoundingMode M, bool Clamp>
std::size_t prefix(ChunkFn<W, T>, const W* w, T* d, std::size_t n) noexcept {
    return in_place(w, d, n, [](const W* a, T* b) { return chunk<W, T, M, Clamp>(a, b); });
}

}  // namespace at_v3
}  // namespace
}  // namespace tavrin_core
TAVRIN_END_LEVEL

namespace tavrin_core {
namespace {

// in_place with the level's chunk loop passed in: one driver per pair.
template <class W, class T>
std::size_t prefix_in_place(ChunkFn<W, T> chunk, const W* w, T* d, std::size_t n) noexcept {
    return in_place(w, d, n, chunk);
}

template <class W, class T>
using PrefixFn = std::size_t (*)(ChunkFn<W, T>, const W*, T*, std::size_t) noexcept;
template <class S, class T>
using ElementsFn = CastResult (*)(const typename CastFloat<S>::Work*, T*, std::size_t, RoundingMode) noexcept;

// A level's chunk loop and the mode whose rounding control it runs under,
// if any.
template <class W, class T>
struct ChunkLoop {
    ChunkFn<W, T> fn;
    std::optional<RoundingMode> control;
};

// A conversion's loops at the active level: its whole clean chunks (a
// driver and its chunk loop) and its element loop.
template <class S, class T>
struct Loops {
    using W = typename CastFloat<S>::Work;
    PrefixFn<W, T> prefix;
    ChunkLoop<W, T> chunk;
    ElementsFn<S, T> elements;
    RoundingMode mode;
};

// The choice of loops, at each level. Every chunk loop writes in place
// (in_place). The residue loops go through one driver per pair,
// prefix_in_place, and so do the int32-lane loops below the AVX2 level; the
// AVX2 int32-lane loops are inlined into theirs (their entry here holds only
// their rounding control). Below AVX2
// the int32-lane loops are the baseline's, under its controls (they round by
// none of SSE4.1's instructions); the residue loops take SSE4.1 (below it
// they round by adding).
template <class W, class T, RoundingMode M, Range R>
constexpr dispatch::Variants<ChunkLoop<W, T>> chunk_variants = [] {
    constexpr bool clamp = R == Range::Clamp;
    using Fns = dispatch::Variants<ChunkLoop<W, T>>;
    using C = ChunkLoop<W, T>;
    if constexpr (kByResidue<T, R>) {
        return Fns{C{&at_baseline::chunk_residue<W, T, M, R>, at_baseline::kResidueControl<T, M, R>},
                   C{&at_sse41::chunk_residue<W, T, M, R>, kResidueDirected<M>}, nullptr,
                   C{&at_v3::chunk_residue<W, T, M, R>, kResidueDirected<M>}};
    } else {
        return Fns{C{&at_baseline::chunk_int32<W, T, M, clamp>, at_baseline::kLaneControl<M>}, nullptr, nullptr,
                   C{nullptr, kDirectedControl<M>}};
    }
}();
template <class W, class T, RoundingMode M, Range R>
constexpr dispatch::Variants<PrefixFn<W, T>> prefix_variants = [] {
    using Fns = dispatch::Variants<PrefixFn<W, T>>;
    if constexpr (kByResidue<T, R>) return Fns{&prefix_in_place<W, T>, nullptr, nullptr, nullptr};
    else return Fns{&prefix_in_place<W, T>, nullptr, nullptr, &at_v3::prefix<W, T, M, R == Range::Clamp>};
}();

template <class S, class T, RoundingMode M, Range R>
Loops<S, T> loops() noexcept {
    using W = typename CastFloat<S>::Work;
    return {prefix_variants<W, T, M, R>.get(), chunk_variants<W, T, M, R>.get(), &convert_elements<S, T, R>, M};
}

// How many elements, fewer than a source vector's, the element loop takes
// before the chunks, so that their vectors meet kVectorBytes boundaries: the
// source's and the destination's where one count does both, else the wider
// side's, at equal widths the destination's (a store across a cache line
// costs more than a load, as measured). A float16 source is widened into a
// buffer at a boundary: only the destination counts.
template <class S, class T>
std::size_t head_elements(const S* s, const T* d) noexcept {
    using W = typename CastFloat<S>::Work;
    const auto at_boundary = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kVectorBytes == 0; };
    std::size_t best = 0, best_weight = 0;
    for (std::size_t h = 0; h < kVectorBytes / sizeof(W); ++h) {
        const std::size_t weight = (std::is_same_v<S, f16> || at_boundary(s + h) ? 2 * sizeof(W) : 0) +
                                   (at_boundary(d + h) ? 2 * sizeof(T) + 1 : 0);
        if (weight > best_weight) best = h, best_weight = weight;
    }
    return best;
}

// Map-less conversion by `loops`: the head (head_elements) goes element by
// element, then clean chunks are stored whole, a dirty one is redone element
// by element, so errors, and the elements written before one, are those of
// the element loop. float16 is widened a block at a time, into a buffer at a
// boundary.
template <class S, class T>
CastResult convert_chunks(const Loops<S, T>& loops, const S* s, T* d, std::size_t n) noexcept {
    using W = typename CastFloat<S>::Work;
    constexpr std::size_t block = std::is_same_v<S, f16> ? 4 * kChunk : ~std::size_t{0};
    [[maybe_unused]] alignas(kVectorBytes) W wide[std::is_same_v<S, f16> ? block : 1];
    // The driver is called through a pointer, so no arithmetic moves across
    // the rounding control's setting.
    const auto prefix = [&loops](const W* a, T* b, std::size_t k) {
        if (!loops.chunk.control) return loops.prefix(loops.chunk.fn, a, b, k);
        const RoundingScope directed(*loops.chunk.control);
        return loops.prefix(loops.chunk.fn, a, b, k);
    };
    // The head is a block of its own.
    const std::size_t head = n < kFewElements ? 0 : head_elements(s, d);
    for (std::size_t base = 0, m; base < n; base += m) {
        m = base == 0 && head != 0 ? head : std::min(block, n - base);
        const W* w;
        if constexpr (std::is_same_v<S, f16>) {
            CastFloat<f16>::widen_block(s + base, wide, m);
            w = wide;
        } else {
            w = s + base;
        }
        // A chunk loop pads a short slice to a whole chunk: a few elements
        // cost less one at a time.
        if (m < kFewElements) {
            if (CastResult e = loops.elements(w, d + base, m, loops.mode)) return e;
            continue;
        }
        for (std::size_t i = prefix(w, d + base, m); i < m; i += prefix(w + i, d + base + i, m - i)) {
            const std::size_t k = std::min(kChunk, m - i);
            if (CastResult e = loops.elements(w + i, d + base + i, k, loops.mode)) return e;
            i += k;
            if (i == m) break;
        }
    }
    return std::nullopt;
}

template <class S, class T, RoundingMode M>
Loops<S, T> loops_by_range(std::optional<OutOfRangeMode> range) noexcept {
    if (!range) return loops<S, T, M, Range::Report>();
    if (*range == OutOfRangeMode::Clamp) return loops<S, T, M, Range::Clamp>();
    return loops<S, T, M, Range::Wrap>();
}

// The clamping kernel of the pair, if it has one.
template <class S, class T>
inline constexpr bool has_clamp_kernel_v =
    (std::is_same_v<S, float> && std::is_same_v<T, std::uint8_t>) ||
    (std::is_same_v<S, double> && (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t>));

template <class S, class T, class... NanAs>
CastResult clamp_kernel(std::span<const S> src, std::span<T> dst, RoundingMode rounding, NanAs... nan_as) {
    if constexpr (std::is_same_v<S, float>) {
        return simd::try_f32_to_u8_clamp(src, dst, rounding, nan_as...);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return simd::try_f64_to_u8_clamp(src, dst, rounding, nan_as...);
    } else {
        return simd::try_f64_to_i32_clamp(src, dst, rounding, nan_as...);
    }
}

// Map-less conversion of n elements. The clamping kernels may leave a
// failing element's whole chunk unwritten, so they run only where that is
// allowed (`kernel`); the other loops write every element before a failing
// one.
template <class S, class T>
CastResult convert_mapless(const S* s, T* d, std::size_t n, const CastOptions<S, T>& options, bool kernel) {
    if constexpr (has_clamp_kernel_v<S, T>) {
        // Below AVX2 the kernels go one element at a time; the chunk loops are faster.
        if (kernel && options.out_of_range == OutOfRangeMode::Clamp && options.rounding != RoundingMode::NearestAway &&
            dispatch::active_level() >= dispatch::Level::V3) {
            return clamp_kernel<S, T>(std::span<const S>(s, n), std::span<T>(d, n), options.rounding);
        }
    }
    const auto range = options.out_of_range;
    const Loops<S, T> chosen = [range, mode = options.rounding] {
        switch (mode) {
            case RoundingMode::NearestEven:
                return loops_by_range<S, T, RoundingMode::NearestEven>(range);
            case RoundingMode::TowardsZero:
                return loops_by_range<S, T, RoundingMode::TowardsZero>(range);
            case RoundingMode::TowardsPositive:
                return loops_by_range<S, T, RoundingMode::TowardsPositive>(range);
            case RoundingMode::TowardsNegative:
                return loops_by_range<S, T, RoundingMode::TowardsNegative>(range);
            case RoundingMode::NearestAway:
                break;
        }
        return loops_by_range<S, T, RoundingMode::NearestAway>(range);
    }();
    return convert_chunks<S, T>(chosen, s, d, n);
}

}  // namespace

template <FloatElement S, IntElement T>
CastResult convert_slice_float_to_int(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options) {
    auto mapless = [&](const S* s, T* d, std::size_t k, bool exact) {
        return convert_mapless<S, T>(s, d, k, options, !exact);
    };
    if constexpr (has_clamp_kernel_v<S, T>) {
        // Under the map, blocks whose only hits are NaNs run the kernel
        // with NaNs taken as a value converting to their target (at AVX2,
        // where the kernels are vectorised).
        if (options.out_of_range == OutOfRangeMode::Clamp && options.rounding != RoundingMode::NearestAway &&
            dispatch::active_level() >= dispatch::Level::V3) {
            auto nan_as = [&](const S* s, T* d, std::size_t k, S v) {
                return clamp_kernel<S, T>(std::span<const S>(s, k), std::span<T>(d, k), options.rounding, v);
            };
            return convert_mapped<S, T>(src, dst, options.scalar_map, mapless, &nan_as);
        }
    }
    return convert_mapped<S, T>(src, dst, options.scalar_map, mapless);
}

// Instantiates the conversions from every float type to T.
#define TAVRIN_INSTANTIATE_PAIR_(S, T) \
    template CastResult convert_slice_float_to_int<S, T>(std::span<const S>, std::span<T>, const CastOptions<S, T>&);
#define TAVRIN_INSTANTIATE_FLOAT_TO(T) TAVRIN_FOR_EACH_FLOAT_SOURCE(TAVRIN_INSTANTIATE_PAIR_, T)

}  // namespace tavrin_core
