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
#include <type_traits>

#include "map/convert.hpp"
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

// The value of T congruent to the finite integral r modulo 2^bits(T).
template <class W, class T>
T wrap_to(W r) noexcept {
    constexpr W modulus = BinaryCastFloat<W>::template int_max_plus_one<std::make_unsigned_t<T>>;
    // fmod is exact: |g| < 2^bits(T) and g has r's sign.
    const W g = std::fmod(r, modulus);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(g < 0 ? -g : g);
    const std::uint64_t u = g < 0 ? std::uint64_t{0} - magnitude : magnitude;
    return static_cast<T>(u);  // keeps the low bits: congruent modulo 2^bits(T)
}

// Converts n elements; `w` holds the source values in the working type (the
// source itself, or its float32 widening for float16).
template <class S, class T, RoundingMode M, Range R>
CastResult convert_elements(const typename CastFloat<S>::Work* w, T* d, std::size_t n) noexcept {
    using CF = CastFloat<S>;
    using W = typename CF::Work;
    constexpr W lo = CF::template int_min<T>;
    constexpr W hi_excl = CF::template int_max_plus_one<T>;
    constexpr T t_min = std::numeric_limits<T>::min();
    constexpr T t_max = std::numeric_limits<T>::max();

    for (std::size_t i = 0; i < n; ++i) {
        const W v = w[i];
        if (CF::is_nan(v)) return CastError::non_finite(CF::to_f64(v));
        const W r = CF::template round_with_mode<M>(v);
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

// Rounds and converts m <= kChunk source values into buf without branching,
// and tells whether any of them needs the element loop: a NaN, a value out of
// T's range or (under clamp) an infinity it could not turn away. buf is only
// valid when none does.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kFewElements = 32;

// The value just below a half (see round_lanes).
template <class W>
inline constexpr W below_half = W(0.5) - std::numeric_limits<W>::epsilon() / 4;

// The integer value of round_with_mode<M>(x) (the sign of a zero may differ),
// in the form the compiler vectorises (at the AVX2 level): one rounding
// instruction each. For nearest-away, adding the value just below a half,
// away from zero, carries x past the next integer exactly when its fraction
// is a half or more (and leaves integral magnitudes of 2^digits-1 and up).
template <RoundingMode M, class W>
[[gnu::always_inline]] inline W round_lanes(W x) noexcept {
    if constexpr (M == RoundingMode::TowardsZero) {
        return std::trunc(x);
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        return std::ceil(x);
    } else if constexpr (M == RoundingMode::TowardsNegative) {
        return std::floor(x);
    } else if constexpr (M == RoundingMode::NearestEven) {
        return std::rint(x);
    } else {
        return std::trunc(x + std::copysign(below_half<W>, x));
    }
}

// Targets without a vector conversion before AVX-512; they are converted
// through float64 bits instead.
template <class T>
inline constexpr bool convert_by_bits = sizeof(T) == 8 || std::is_same_v<T, std::uint32_t>;

// An integral r with |r| < 2^51 as T: r + 1.5 * 2^52 is exact and holds r in
// its low bits. Larger magnitudes (and NaN) set `bad`; their (unused) result
// is computed without overflow, modulo 2^64.
template <class T, class W, class Flag>
[[gnu::always_inline]] inline T int_by_bits(W r, Flag& bad) noexcept {
    constexpr double shift = 0x1.8p52;
    const double x = static_cast<double>(r);
    bad |= static_cast<Flag>(!(std::fabs(x) < 0x1p51));
    return static_cast<T>(std::bit_cast<std::uint64_t>(x + shift) - std::bit_cast<std::uint64_t>(shift));
}

// T's greatest value, or the greatest W below T's greatest value plus one
// when that value is not exact in W (float32 and int32): the upper bound a
// rounded value is clamped to before its conversion.
template <class W, class T>
inline constexpr W clamp_hi = std::numeric_limits<T>::digits <= std::numeric_limits<W>::digits
                                  ? static_cast<W>(std::numeric_limits<T>::max())
                                  : BinaryCastFloat<W>::template int_max_plus_one<T> *
                                        (W(1) - std::numeric_limits<W>::epsilon() / 2);

// Rounds and converts m <= kChunk values into buf and tells whether any of
// them needs the element loop: a NaN, or (unless `clamp`) a value out of T's
// range. buf is only valid when none does. Clamped to T's range first (max
// and min, which turn a NaN into the least value), every value converts in
// range, and a value needs the element loop exactly when clamping changed it.
template <class W, class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline bool chunk_body(const W* __restrict w, T* __restrict buf, std::size_t m) noexcept {
    using CF = BinaryCastFloat<W>;
    constexpr W lo = CF::template int_min<T>;
    constexpr W hi_excl = CF::template int_max_plus_one<T>;
    constexpr T t_min = std::numeric_limits<T>::min();
    constexpr T t_max = std::numeric_limits<T>::max();
    // As wide as the comparisons' lanes, so the flag needs no narrowing.
    using Flag = std::conditional_t<convert_by_bits<T> || sizeof(W) == 8, std::uint64_t, std::uint32_t>;
    Flag bad = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const W r = round_lanes<M>(w[j]);
        if constexpr (convert_by_bits<T>) {
            if constexpr (Clamp) {
                const Flag below = r < lo;
                const Flag above = r >= hi_excl;
                // A NaN fails both tests below and above, and the range test.
                bad |= static_cast<Flag>(!(r == r));
                // Clamped values of 2^51 or more take the element loop.
                const T t = int_by_bits<T>(r, bad);
                buf[j] = below ? t_min : above ? t_max : t;
            } else {
                // NaN, infinities, finite values out of range and those
                // beyond 2^51 all fail; the others convert through the bits
                // of r + 1.5 * 2^52 (exact up to 2^51 in magnitude).
                constexpr W lo2 = lo > W(-0x1p51) ? lo : W(-0x1p51);
                constexpr W hi2 = hi_excl < W(0x1p51) ? hi_excl : W(0x1p51);
                bad |= static_cast<Flag>(!((r >= lo2) & (r < hi2)));
                constexpr double shift = 0x1.8p52;
                const double x = static_cast<double>(r);
                buf[j] = static_cast<T>(std::bit_cast<std::uint64_t>(x + shift) - std::bit_cast<std::uint64_t>(shift));
            }
        } else {
            constexpr W hi = clamp_hi<W, T>;
            const W a = r > lo ? r : lo;
            const W c = a < hi ? a : hi;
            if constexpr (Clamp) {
                bad |= static_cast<Flag>(r != r);
                const T t = static_cast<T>(c);
                if constexpr (hi == static_cast<W>(t_max)) {
                    buf[j] = t;
                } else {
                    buf[j] = r >= hi_excl ? t_max : t;
                }
            } else {
                bad |= static_cast<Flag>(c != r);
                buf[j] = static_cast<T>(c);
            }
        }
    }
    return bad != 0;
}

// Converts whole clean chunks of w[0, n) into d, a chunk's values staged in
// buf and stored together; returns the start of the first dirty chunk (n if
// none). `chunk` is the level's chunk loop.
template <class W, class T, class Chunk, class Copy>
[[gnu::always_inline]] inline std::size_t clean_prefix(const W* w, T* d, std::size_t n, Chunk chunk,
                                                       Copy copy) noexcept {
    alignas(32) T buf[kChunk];
    // One call site, of a whole chunk, so the chunk loop is inlined once and
    // for that length: the last values are padded with zeros (in every range).
    alignas(32) W pad[kChunk];
    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t m = std::min(kChunk, n - base);
        const W* src = w + base;
        if (m < kChunk) {
            std::memcpy(pad, src, m * sizeof(W));
            std::fill(pad + m, pad + kChunk, W(0));
            src = pad;
        }
        if (chunk(src, buf, kChunk)) return base;
        if (m == kChunk) {
            copy(d + base, buf);
        } else {
            std::memcpy(d + base, buf, m * sizeof(T));
        }
    }
    return n;
}

// SSE2 and SSE4.1 chunk loops of the targets converted through int32 lanes:
// four values at a time are rounded and converted to int32 lanes, which are
// range-tested as integers and packed down to T. SSE4.1 (`V2`) adds the
// directed rounding instructions and the unsigned 32-to-16-bit pack.
namespace sse {

using I = simd::SseInt;

// x plus the value just below a half, away from zero: its truncation is x
// rounded to nearest, ties away (see round_lanes).
template <class W>
[[gnu::always_inline]] inline typename simd::Sse<W>::V plus_below_half(typename simd::Sse<W>::V x) noexcept {
    using V = simd::Sse<W>;
    return V::add(x, V::bor(V::band(x, V::splat(W(-0.0))), V::splat(below_half<W>)));
}

// x's lanes rounded by M as int32 lanes (float64: the low two). The SSE2
// directed modes give the truncation and set `moved` where it moved a value
// the wrong way (one up or down to go). A NaN or a value out of int32's
// range gives int32's least value.
template <RoundingMode M, bool V2, class W, class X = typename simd::Sse<W>::V>
[[gnu::always_inline]] inline __m128i round_lanes(X x, X& moved) noexcept {
    using F = simd::Sse<W>;
    if constexpr (M == RoundingMode::NearestEven) {
        return F::to_int(x);  // rint
    } else if constexpr (M == RoundingMode::TowardsZero) {
        return F::trunc_int(x);
    } else if constexpr (M == RoundingMode::NearestAway) {
        return F::trunc_int(plus_below_half<W>(x));
    } else if constexpr (V2) {
        return F::trunc_int(F::template round<M>(x));
    } else {
        const __m128i i = F::trunc_int(x);
        const X t = F::from_int(i);
        moved = M == RoundingMode::TowardsNegative ? F::lt(x, t) : F::lt(t, x);
        return i;
    }
}

// The SSE2 directed modes' truncation i one down (floor) or up (ceil) where
// m is set.
template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i adjusted(__m128i i, __m128i m) noexcept {
    if constexpr (V2 || (M != RoundingMode::TowardsNegative && M != RoundingMode::TowardsPositive)) return i;
    else return M == RoundingMode::TowardsNegative ? I::add<4>(i, m) : I::sub<4>(i, m);
}

// Four values rounded by M as int32 lanes; i0 is the truncation the SSE2
// directed modes adjust (else the result). A NaN or a value out of int32's
// range gives int32's least value, in i0 at least, and for the other
// targets a lane far outside their range.
template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128 x, __m128i& i0) noexcept {
    __m128 moved = simd::Sse<float>::zero();
    i0 = round_lanes<M, V2, float>(x, moved);
    return adjusted<M, V2>(i0, simd::Sse<float>::bits(moved));
}

template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128d a, __m128d b, __m128i& i0) noexcept {
    using D = simd::Sse<double>;
    __m128d ma = D::zero(), mb = ma;
    i0 = I::low64(round_lanes<M, V2, double>(a, ma), round_lanes<M, V2, double>(b, mb));
    return adjusted<M, V2>(i0, I::low32(D::bits(ma), D::bits(mb)));
}

// uint32 lanes: values below 2^31 convert as int32, larger ones less 2^31
// (exact there) with the top bit set. Unless clamping, `flag` has the sign
// bit set where a value needs the element loop: a NaN, a rounded value below
// zero or of 2^32 and up (or, float64 only, one below 2^31 rounded up to it).
template <class W, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i lanes4_u32(const W* p, __m128i& flag) noexcept {
    using V = simd::Sse<W>;
    const auto two31 = V::splat(W(0x1p31));
    const auto clamp = [](auto x) { return V::min(V::max(x, V::splat(W(0))), V::splat(clamp_hi<W, std::uint32_t>)); };
    __m128i big, lo, lo0, hi, hi0, above = I::zero();
    if constexpr (std::is_same_v<W, float>) {
        __m128 x = V::load(p);
        if constexpr (Clamp) {
            // 2^32 and up: all bits set, the greatest value.
            above = V::bits(V::ge(x, V::splat(0x1p32f)));
            x = clamp(x);
        }
        big = V::bits(V::ge(x, two31));
        lo = round4<M, V2>(x, lo0);
        hi = hi0 = V::trunc_int(V::sub(x, two31));  // integral from 2^23 up
    } else {
        __m128d a = V::load(p), b = V::load(p + 2);
        if constexpr (Clamp) {
            a = clamp(a);
            b = clamp(b);
        }
        big = I::low32(V::bits(V::ge(a, two31)), V::bits(V::ge(b, two31)));
        lo = round4<M, V2>(a, b, lo0);
        hi = round4<M, V2>(V::sub(a, two31), V::sub(b, two31), hi0);
    }
    const __m128i s = I::select(big, hi, lo);
    if constexpr (!Clamp) {
        // (For float32 hi0 is hi, already in s.)
        flag = I::bor(s, std::is_same_v<W, float> ? I::andnot(big, lo0) : I::select(big, hi0, lo0));
    }
    return I::bor(I::bxor(s, I::band(big, I::splat<4>(std::numeric_limits<std::int32_t>::min()))), above);
}

// Four values from p as int32 lanes. Under clamp they are clamped to T's
// range first (rounding commutes with clamping to integral bounds; max turns
// a NaN into the least value, the caller tests for NaNs), and int32's values
// of 2^31 and up (float32 only: clamped to the float below) become its
// greatest value.
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i lanes4(const W* p, __m128i& i0) noexcept {
    using V = simd::Sse<W>;
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return lanes4_u32<W, M, Clamp, V2>(p, i0);
    } else if constexpr (!Clamp) {
        if constexpr (std::is_same_v<W, float>) {
            return round4<M, V2>(V::load(p), i0);
        } else {
            return round4<M, V2>(V::load(p), V::load(p + 2), i0);
        }
    } else {
        constexpr W lo = BinaryCastFloat<W>::template int_min<T>;
        constexpr W hi = clamp_hi<W, T>;
        const auto clamp = [](auto x) { return V::min(V::max(x, V::splat(lo)), V::splat(hi)); };
        if constexpr (std::is_same_v<W, float>) {
            const __m128 x = V::load(p);
            const __m128i i = round4<M, V2>(clamp(x), i0);
            if constexpr (hi != static_cast<W>(std::numeric_limits<T>::max())) {
                const __m128 above = V::ge(x, V::splat(BinaryCastFloat<W>::template int_max_plus_one<T>));
                return I::bor(i, I::srli32<1>(V::bits(above)));
            } else {
                return i;
            }
        } else {
            return round4<M, V2>(clamp(V::load(p)), clamp(V::load(p + 2)), i0);
        }
    }
}

// The lanes less T's least value: in T's range, they set no bit above T's.
template <class T, std::size_t L>
[[gnu::always_inline]] inline __m128i from_least(__m128i x) noexcept {
    constexpr auto lo = static_cast<std::int32_t>(std::numeric_limits<T>::min());
    return lo == 0 ? x : I::sub<L>(x, I::splat<L>(lo));
}

// ORs into acc the int32 lanes' part of the range test of reported and
// wrapped values (see chunk).
template <class T>
[[gnu::always_inline]] inline void test4(__m128i& acc, const __m128i (&i)[4], const __m128i (&i0)[4]) noexcept {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, i0[k]);
    } else if constexpr (sizeof(T) == 4) {
        // int32's least value stands for every value out of its range
        // (and for a NaN), so it takes the element loop too.
        const __m128i least = I::splat<4>(std::numeric_limits<std::int32_t>::min());
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, I::bor(I::eq<4>(i[k], least), I::eq<4>(i0[k], least)));
    } else if constexpr (sizeof(T) == 2) {
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, from_least<T, 4>(i[k]));
    }
}

// Stores 16 int32 lanes as T. For 8-bit targets the range test (unless
// clamping) is on the lanes saturated to int16, where out-of-range lanes
// stay out of range.
template <class T, bool Clamp, bool V2>
[[gnu::always_inline]] inline void store16(T* out, const __m128i (&i)[4], __m128i& acc) noexcept {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 4) {
        for (int k = 0; k < 4; ++k) I::store(out + 4 * k, i[k]);
    } else if constexpr (sizeof(T) == 2) {
        for (int k = 0; k < 2; ++k) {
            if constexpr (V2 && !s) I::store(out + 8 * k, I::narrow_unsigned41(i[2 * k], i[2 * k + 1]));
            else I::store(out + 8 * k, I::narrow<4, s>(i[2 * k], i[2 * k + 1]));
        }
    } else {
        const __m128i ab = I::narrow<4, true>(i[0], i[1]);
        const __m128i cd = I::narrow<4, true>(i[2], i[3]);
        if constexpr (!Clamp) acc = I::bor(acc, I::bor(from_least<T, 2>(ab), from_least<T, 2>(cd)));
        I::store(out, I::narrow<2, s>(ab, cd));
    }
}

// Converts kChunk values from w into buf; true when one of them needs the
// element loop (see chunk_body): a NaN under clamp; otherwise a lane that
// sets a bit of acc above T's (or any bit, for int32, or the sign bit, for
// uint32).
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk(const W* __restrict w, T* __restrict buf) noexcept {
    using V = simd::Sse<W>;
    __m128i acc = I::zero();
    typename V::V nan = V::zero();
    for (std::size_t j = 0; j < kChunk; j += 16) {
        __m128i i0[4], i[4];
        for (int k = 0; k < 4; ++k) i[k] = lanes4<W, T, M, Clamp, V2>(w + j + 4 * k, i0[k]);
        if constexpr (Clamp) {
            // An unordered comparison tests two vectors for a NaN.
            constexpr std::size_t step = 16 / sizeof(W);
            for (std::size_t k = 0; k < 16; k += 2 * step) {
                nan = V::bor(nan, V::unord(V::load(w + j + k), V::load(w + j + k + step)));
            }
        } else {
            test4<T>(acc, i, i0);
        }
        store16<T, Clamp, V2>(buf + j, i, acc);
    }
    if constexpr (Clamp) {
        return V::any(nan);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return simd::Sse<float>::any(simd::Sse<float>::from_bits(acc));
    } else if constexpr (sizeof(T) == 4) {
        return I::any(acc);
    } else {
        return !I::none(acc, I::splat<sizeof(T) == 1 ? 2 : 4>(sizeof(T) == 1 ? -0x100 : -0x10000));
    }
}

// The 64-bit targets (and float64 to uint32 under the directed modes),
// converted through float64 bits: two values a step as float64. Below 2^52
// in magnitude, y = x + 1.5 * 2^52 is x rounded to nearest-even, held in y's
// low bits; d = x - (y - 1.5 * 2^52) (exact) tells how the other modes
// adjust that integer by one. The range test keeps magnitudes at most 2^50,
// where the trick is exact; larger ones take the element loop.
template <class T>
inline constexpr double bits_lo = std::max(BinaryCastFloat<double>::int_min<T>, -0x1p50);
template <class T>
inline constexpr double bits_hi = std::min(BinaryCastFloat<double>::int_max_plus_one<T>, 0x1p50);

// x's rounding by M as int64 lanes, and in `ok` whether it lies in
// [bits_lo, bits_hi) (all bits set) or needs the element loop. Under clamp x
// is clamped first and only a NaN or a magnitude beyond 2^50 fails.
template <class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i bits2(__m128d x, __m128d& ok) noexcept {
    if constexpr (V2 && M != RoundingMode::NearestEven) {
        // Rounded by M first (nearest-away as in round_lanes), then nearest-even
        // is the identity.
        if constexpr (M == RoundingMode::NearestAway) {
            x = simd::Sse<double>::round<RoundingMode::TowardsZero>(plus_below_half<double>(x));
        } else {
            x = simd::Sse<double>::round<M>(x);
        }
        return bits2<T, RoundingMode::NearestEven, Clamp, false>(x, ok);
    }
    using D = simd::Sse<double>;
    const __m128d shift = D::splat(0x1.8p52);
    constexpr double lo = bits_lo<T>, hi = bits_hi<T>;
    if constexpr (Clamp) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        constexpr double t_max = static_cast<double>(std::numeric_limits<T>::max());
        ok = D::band(D::ge(x, D::splat(lo == -0x1p50 ? lo : -inf)), D::le(x, D::splat(hi == 0x1p50 ? hi : inf)));
        x = D::min(D::max(x, D::splat(lo)), D::splat(std::min(t_max, hi)));
    }
    const __m128d y = D::add(x, shift);
    const __m128d r = D::sub(y, shift);
    __m128i i = I::sub<8>(D::bits(y), D::bits(shift));
    const __m128d d = D::sub(x, r);
    const __m128d zero = D::zero();
    if constexpr (M == RoundingMode::TowardsNegative) {
        i = I::add<8>(i, D::bits(D::lt(d, zero)));
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        i = I::sub<8>(i, D::bits(D::gt(d, zero)));
    } else if constexpr (M == RoundingMode::TowardsZero) {
        i = I::add<8>(i, D::bits(D::band(D::lt(d, zero), D::gt(x, zero))));
        i = I::sub<8>(i, D::bits(D::band(D::gt(d, zero), D::lt(x, zero))));
    } else if constexpr (M == RoundingMode::NearestAway) {
        // Ties rounded towards zero go one further.
        i = I::sub<8>(i, D::bits(D::band(D::eq(d, D::splat(0.5)), D::gt(x, zero))));
        i = I::add<8>(i, D::bits(D::band(D::eq(d, D::splat(-0.5)), D::lt(x, zero))));
    }
    if constexpr (!Clamp) {
        // The rounded value in [lo, hi), tested on x (lo <= 0 < hi are integral).
        const auto in = [&](__m128d a, __m128d b) { ok = D::band(a, b); };
        const __m128d l = D::splat(lo), h = D::splat(hi);
        if constexpr (M == RoundingMode::NearestEven) {
            in(D::ge(r, l), D::lt(r, h));
        } else if constexpr (M == RoundingMode::TowardsNegative) {
            in(D::ge(x, l), D::lt(x, h));
        } else if constexpr (M == RoundingMode::TowardsPositive) {
            in(D::gt(x, D::splat(lo - 1)), D::le(x, D::splat(hi - 1)));
        } else if constexpr (M == RoundingMode::TowardsZero) {
            in(D::gt(x, D::splat(lo - 1)), D::lt(x, h));
        } else {
            in(D::gt(x, D::splat(lo - 0.5)), D::lt(x, D::splat(hi - 0.5)));
        }
    }
    return i;
}

template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk_bits(const W* __restrict w, T* __restrict buf) noexcept {
    using D = simd::Sse<double>;
    __m128d all = D::from_bits(I::splat<4>(-1));
    for (std::size_t j = 0; j < kChunk; j += 4) {
        __m128d x0, x1;
        if constexpr (std::is_same_v<W, float>) {
            const __m128 f = simd::Sse<float>::load(w + j);
            x0 = D::widen(f);
            x1 = D::widen(simd::Sse<float>::high_pair(f));
        } else {
            x0 = D::load(w + j);
            x1 = D::load(w + j + 2);
        }
        __m128d ok0, ok1;
        const __m128i i0 = bits2<T, M, Clamp, V2>(x0, ok0);
        const __m128i i1 = bits2<T, M, Clamp, V2>(x1, ok1);
        all = D::band(all, D::band(ok0, ok1));
        if constexpr (sizeof(T) == 4) {
            I::store(buf + j, I::low32(i0, i1));
        } else {
            I::store(buf + j, i0);
            I::store(buf + j + 2, i1);
        }
    }
    return D::mask(all) != 3;
}

}  // namespace sse

// A level's conversion of one chunk of kChunk values (see chunk_body).
template <class W, class T>
using ChunkFn = bool (*)(const W*, T*) noexcept;

// clean_prefix below the AVX2 level, with the mode's chunk loop passed in:
// one copy per pair.
template <class W, class T>
std::size_t prefix_by_chunks(ChunkFn<W, T> chunk, const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [chunk](const W* a, T* b, std::size_t) { return chunk(a, b); },
        [](T* to, const T* from) { simd::SseInt::copy(to, from, kChunk * sizeof(T)); });
}

// The SSE chunk loop of the pair: float64 to uint32 under the SSE2 directed
// modes takes the bits (the int32 lanes would round twice).
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk_sse(const W* w, T* buf) noexcept {
    constexpr bool directed = M == RoundingMode::TowardsPositive || M == RoundingMode::TowardsNegative;
    if constexpr (sizeof(T) == 8 || (std::is_same_v<T, std::uint32_t> && std::is_same_v<W, double> && directed && !V2)) {
        return sse::chunk_bits<W, T, M, Clamp, V2>(w, buf);
    } else {
        return sse::chunk<W, T, M, Clamp, V2>(w, buf);
    }
}

template <class W, class T, RoundingMode M, bool Clamp>
bool chunk_sse2(const W* w, T* buf) noexcept {
    return chunk_sse<W, T, M, Clamp, false>(w, buf);
}

template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_SSE41 [[gnu::flatten]] bool chunk_sse41(const W* w, T* buf) noexcept {
    return chunk_sse<W, T, M, Clamp, true>(w, buf);
}

// AVX2 chunk loop of the targets converted through int32 lanes (all but
// convert_by_bits ones): each value is rounded, clamped to T's range by max
// and min (which turn a NaN into the least value), converted to int32 and
// packed down to T. A value needs the element loop when clamping changed it
// (or, under clamp, when it is a NaN).
namespace v3 {

using I = simd::AvxInt;

// The values at p as a vector whose truncation is each rounded by M (int32
// conversion truncates): towards zero and nearest-away need no rounding
// instruction. For nearest-away, adding the value just below a half, away
// from zero (blendv picks by x's sign bit), carries x past the next integer
// exactly when its fraction is a half or more.
template <RoundingMode M, class W>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline typename simd::Avx<W>::V load_rounded(const W* p) noexcept {
    using A = simd::Avx<W>;
    const typename A::V x = A::load(p);
    if constexpr (M == RoundingMode::TowardsZero) {
        return x;
    } else if constexpr (M == RoundingMode::NearestAway) {
        return A::add(x, A::select(x, A::splat(-below_half<W>), A::splat(below_half<W>)));
    } else {
        return A::template round<M>(x);
    }
}

// Eight values from p rounded and converted to int32 lanes. Under clamp
// they are clamped first (max and min turn a NaN into the least value) and a
// NaN is ORed into bad; otherwise a value out of int32's range (or a NaN)
// converts to int32's least value, which the caller's range test rejects.
template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256i lanes8(const float* p, __m256& bad) noexcept {
    using A = simd::Avx<float>;
    if constexpr (!Clamp && !std::is_same_v<T, std::uint32_t> && M == RoundingMode::NearestEven) {
        return A::to_int(A::load(p));  // rint
    } else if constexpr (!Clamp && !std::is_same_v<T, std::uint32_t>) {
        return A::trunc_int(load_rounded<M>(p));
    }
    // Truncated by the conversion, so every test below holds for it as for
    // the rounded value (uint32's least value: truncated, r > -1 is 0 or more).
    const __m256 r = load_rounded<M>(p);
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        // uint32 (its range tested here): values below 2^31 convert as they
        // are, larger ones less 2^31 (exact there) with the top bit set.
        const __m256 two31 = A::splat(0x1p31f);
        __m256 c = r;
        if constexpr (Clamp) {
            bad = A::bor(bad, A::unord(r));
            c = A::min(A::max(r, A::zero()), A::splat(clamp_hi<float, T>));
        } else {
            bad = A::bor(bad, A::not_gt(r, A::splat(-1.0f)));
            bad = A::bor(bad, A::ge(r, A::splat(0x1p32f)));
        }
        const __m256i low = A::trunc_int(c);
        const __m256i high = I::bxor(A::trunc_int(A::sub(c, two31)), I::splat<4>(INT32_MIN));
        __m256 u = A::select(A::ge(c, two31), A::from_bits(high), A::from_bits(low));
        if constexpr (Clamp) {
            // 2^32 and up: all bits set, the greatest value.
            u = A::bor(u, A::ge(r, A::splat(0x1p32f)));
        }
        return A::bits(u);
    } else {
        // (NaNs are tested for a whole step by the caller.)
        constexpr float lo = BinaryCastFloat<float>::int_min<T>;
        constexpr float hi = clamp_hi<float, T>;
        const __m256 a = A::max(r, A::splat(lo));
        if constexpr (hi != static_cast<float>(std::numeric_limits<T>::max())) {
            // int32: values of 2^31 and up convert to the least value, whose
            // bits flipped are the greatest.
            const __m256 above = A::ge(r, A::splat(BinaryCastFloat<float>::int_max_plus_one<T>));
            return I::bxor(A::trunc_int(a), A::bits(above));
        } else {
            return A::trunc_int(A::min(a, A::splat(hi)));
        }
    }
}

template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m128i lanes4(const double* p) noexcept {
    using A = simd::Avx<double>;
    if constexpr (!Clamp && M == RoundingMode::NearestEven) {
        return A::to_int(A::load(p));  // rint
    } else if constexpr (!Clamp) {
        return A::trunc_int(load_rounded<M>(p));
    } else {
        // (NaNs are tested for a whole step by the caller.)
        constexpr double lo = BinaryCastFloat<double>::int_min<T>;
        constexpr double hi = clamp_hi<double, T>;
        return A::trunc_int(A::min(A::max(load_rounded<M>(p), A::splat(lo)), A::splat(hi)));
    }
}

template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256i lanes8(const double* p, __m256d&) noexcept {
    return I::combine(lanes4<T, M, Clamp>(p), lanes4<T, M, Clamp>(p + 4));
}

// Range test of reported and wrapped values (int32 lanes, or int16 lanes
// once packed for 8-bit targets): the least and greatest lanes seen, or for
// unsigned targets the lanes ORed (in range, none has a bit above T's).
// int32's least value also stands for every value out of its range, so an
// int32 target sends it to the element loop too.
template <class T>
struct Seen {
    static constexpr std::size_t L = sizeof(T) == 1 ? 2 : 4;
    static constexpr std::int32_t lo = sizeof(T) == 4 ? std::numeric_limits<std::int32_t>::min() + 1
                                                      : static_cast<std::int32_t>(std::numeric_limits<T>::min());
    static constexpr std::int32_t hi = static_cast<std::int32_t>(std::numeric_limits<T>::max());
    static constexpr bool or_test = std::is_unsigned_v<T> && sizeof(T) < 4;
    __m256i least, greatest, high;

    TAVRIN_TARGET_V3 Seen() noexcept : least(I::splat<L>(lo)), greatest(I::splat<L>(hi)), high(I::zero()) {}
    // Two vectors of L-byte lanes.
    TAVRIN_TARGET_V3 void add(__m256i a, __m256i b) noexcept {
        if constexpr (or_test) {
            high = I::bor(high, I::bor(a, b));
        } else {
            least = I::min<L>(least, I::min<L>(a, b));
            // (int32's greatest value is in range.)
            if constexpr (sizeof(T) != 4) greatest = I::max<L>(greatest, I::max<L>(a, b));
        }
    }
    TAVRIN_TARGET_V3 bool dirty() const noexcept {
        if constexpr (or_test) return !I::none(high, I::splat<L>(sizeof(T) == 1 ? -0x100 : -0x10000));
        else return I::any(I::bor(I::gt<L>(I::splat<L>(lo), least), I::gt<L>(greatest, I::splat<L>(hi))));
    }
};

// Stores 32 int32 lanes as T, in lane order. For 8-bit targets the range
// test (unless clamping) is on the lanes saturated to int16, where
// out-of-range lanes stay out of range.
template <class T, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline void store32(T* out, __m256i a, __m256i b, __m256i c, __m256i d,
                                                            Seen<T>& seen) noexcept {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 4) {
        I::store(out, a);
        I::store(out + 8, b);
        I::store(out + 16, c);
        I::store(out + 24, d);
    } else if constexpr (sizeof(T) == 2) {
        I::store(out, I::narrow_in_order<4, s>(a, b));
        I::store(out + 16, I::narrow_in_order<4, s>(c, d));
    } else {
        const __m256i ab = I::narrow<4, true>(a, b);
        const __m256i cd = I::narrow<4, true>(c, d);
        if constexpr (!Clamp) seen.add(ab, cd);
        I::store(out, I::in_order4(I::narrow<2, s>(ab, cd)));
    }
}

// Converts the first m / 32 * 32 values; returns how many.
template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::size_t chunk(const W* w, T* buf, std::size_t m,
                                                                  bool& dirty) noexcept {
    using A = simd::Avx<W>;
    constexpr bool u32 = std::is_same_v<T, std::uint32_t>;
    typename A::V bad = A::zero();
    Seen<T> seen;
    std::size_t j = 0;
    // Not unrolled: whole, the chunk spills lanes to the stack and doubles the code.
#pragma GCC unroll 1
    for (; j + 32 <= m; j += 32) {
        const __m256i a = lanes8<T, M, Clamp>(w + j, bad);
        const __m256i b = lanes8<T, M, Clamp>(w + j + 8, bad);
        const __m256i c = lanes8<T, M, Clamp>(w + j + 16, bad);
        const __m256i d = lanes8<T, M, Clamp>(w + j + 24, bad);
        if constexpr (Clamp && !u32) {
            // An unordered comparison tests two vectors for a NaN.
            for (std::size_t k = 0; k < 32; k += 2 * A::lanes) {
                bad = A::bor(bad, A::unord(A::load(w + j + k), A::load(w + j + k + A::lanes)));
            }
        }
        if constexpr (!Clamp && !u32 && sizeof(T) != 1) seen.add(a, b), seen.add(c, d);
        store32<T, Clamp>(buf + j, a, b, c, d, seen);
    }
    if constexpr (Clamp || u32) {
        dirty = A::any(bad);
    } else {
        dirty = seen.dirty();
    }
    return j;
}

}  // namespace v3

template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline bool chunk_v3(const W* w, T* buf, std::size_t m) noexcept {
    // float32 to uint32 has its own lanes; float64 to uint32 converts
    // through bits as fast.
    if constexpr (convert_by_bits<T> && !(std::is_same_v<W, float> && std::is_same_v<T, std::uint32_t>)) {
        return chunk_body<W, T, M, Clamp>(w, buf, m);
    } else {
        bool dirty;
        const std::size_t j = v3::chunk<W, T, M, Clamp>(w, buf, m, dirty);
        if (j == m) return dirty;
        // The last values of a slice, padded with zeros (in every range).
        W pad[32] = {};
        T out[32];
        std::memcpy(pad, w + j, (m - j) * sizeof(W));
        bool tail_dirty;
        v3::chunk<W, T, M, Clamp>(pad, out, 32, tail_dirty);
        std::memcpy(buf + j, out, (m - j) * sizeof(T));
        return dirty || tail_dirty;
    }
}

template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 std::size_t prefix_v3(ChunkFn<W, T>, const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [](const W* a, T* b, std::size_t m) TAVRIN_TARGET_V3 { return chunk_v3<W, T, M, Clamp>(a, b, m); },
        [](T* to, const T* from) TAVRIN_TARGET_V3 { simd::AvxInt::copy(to, from, kChunk * sizeof(T)); });
}

template <class W, class T>
using PrefixFn = std::size_t (*)(ChunkFn<W, T>, const W*, T*, std::size_t) noexcept;

// Below the AVX2 level: the SSE chunk loops (int32 lanes, or float64 bits
// for the 64-bit targets) through one driver per pair, prefix_by_chunks;
// SSE4.1 only where its rounding instruction pays: the directed modes, and
// every mode but nearest-even of the 64-bit targets.
template <class W, class T, RoundingMode M, bool Clamp>
constexpr auto chunk_sse41_variant() noexcept {
    constexpr bool directed = M == RoundingMode::TowardsPositive || M == RoundingMode::TowardsNegative;
    if constexpr (directed || (sizeof(T) == 8 && M != RoundingMode::NearestEven)) {
        return &chunk_sse41<W, T, M, Clamp>;
    } else {
        return nullptr;
    }
}

// Reported and wrapped values share a chunk loop: both leave every value out
// of range to the element loop.
template <class W, class T, RoundingMode M, bool Clamp>
constexpr dispatch::Variants<ChunkFn<W, T>> chunk_variants{&chunk_sse2<W, T, M, Clamp>,
                                                           chunk_sse41_variant<W, T, M, Clamp>(), nullptr, nullptr};
template <class W, class T, RoundingMode M, bool Clamp>
constexpr dispatch::Variants<PrefixFn<W, T>> prefix_variants{&prefix_by_chunks<W, T>, nullptr, nullptr,
                                                             &prefix_v3<W, T, M, Clamp>};

// Map-less conversion with `prefix`, the active level's variant: clean
// chunks are stored whole, a dirty one is redone element by element, so
// errors, and the elements written before one, are those of the element
// loop. float16 is widened a block at a time.
template <class S, class T, RoundingMode M, Range R>
CastResult convert_chunks(PrefixFn<typename CastFloat<S>::Work, T> prefix, ChunkFn<typename CastFloat<S>::Work, T> chunk,
                          const S* s, T* d, std::size_t n) noexcept {
    using W = typename CastFloat<S>::Work;
    constexpr std::size_t block = std::is_same_v<S, f16> ? 4 * kChunk : ~std::size_t{0};
    [[maybe_unused]] W wide[std::is_same_v<S, f16> ? block : 1];
    for (std::size_t base = 0; base < n; base += std::min(block, n - base)) {
        const std::size_t m = std::min(block, n - base);
        const W* w;
        if constexpr (std::is_same_v<S, f16>) {
            CastFloat<f16>::widen_block(s + base, wide, m);
            w = wide;
        } else {
            w = s + base;
        }
        // A chunk loop pads a short slice to a whole chunk: a few elements
        // cost less one at a time.
        if (m < kFewElements) return convert_elements<S, T, M, R>(w, d + base, m);
        for (std::size_t i = prefix(chunk, w, d + base, m); i < m; i += prefix(chunk, w + i, d + base + i, m - i)) {
            const std::size_t k = std::min(kChunk, m - i);
            if (CastResult e = convert_elements<S, T, M, R>(w + i, d + base + i, k)) return e;
            i += k;
            if (i == m) break;
        }
    }
    return std::nullopt;
}

// Every level has a chunk loop for every pair.
template <class S, class T, RoundingMode M, Range R>
CastResult convert_all(const S* s, T* d, std::size_t n) noexcept {
    using W = typename CastFloat<S>::Work;
    constexpr bool clamp = R == Range::Clamp;
    return convert_chunks<S, T, M, R>(prefix_variants<W, T, M, clamp>.get(), chunk_variants<W, T, M, clamp>.get(), s, d,
                                      n);
}

template <class S, class T, RoundingMode M>
CastResult convert_by_range(const S* s, T* d, std::size_t n, std::optional<OutOfRangeMode> range) {
    if (!range) return convert_all<S, T, M, Range::Report>(s, d, n);
    if (*range == OutOfRangeMode::Clamp) return convert_all<S, T, M, Range::Clamp>(s, d, n);
    return convert_all<S, T, M, Range::Wrap>(s, d, n);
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
    switch (options.rounding) {
        case RoundingMode::NearestEven:
            return convert_by_range<S, T, RoundingMode::NearestEven>(s, d, n, options.out_of_range);
        case RoundingMode::TowardsZero:
            return convert_by_range<S, T, RoundingMode::TowardsZero>(s, d, n, options.out_of_range);
        case RoundingMode::TowardsPositive:
            return convert_by_range<S, T, RoundingMode::TowardsPositive>(s, d, n, options.out_of_range);
        case RoundingMode::TowardsNegative:
            return convert_by_range<S, T, RoundingMode::TowardsNegative>(s, d, n, options.out_of_range);
        case RoundingMode::NearestAway:
            break;
    }
    return convert_by_range<S, T, RoundingMode::NearestAway>(s, d, n, options.out_of_range);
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
