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

// A level's conversion of one chunk of kChunk values (see chunk_body).
template <class W, class T>
using ChunkFn = bool (*)(const W*, T*) noexcept;

namespace at_baseline {

using I = simd::baseline::SseInt;
template <class W>
using Sse = simd::baseline::Sse<W>;

#include "float_to_int_sse-inl.hpp"

template <class W, class T, RoundingMode M, bool Clamp>
bool chunk_sse2(const W* w, T* buf) noexcept {
    return chunk_sse<W, T, M, Clamp, false>(w, buf);
}

}  // namespace at_baseline

}  // namespace
}  // namespace tavrin_core

TAVRIN_BEGIN_SSE41
namespace tavrin_core {
namespace {
namespace at_sse41 {

using I = simd::sse41::SseInt;
template <class W>
using Sse = simd::sse41::Sse<W>;

#include "float_to_int_sse-inl.hpp"

template <class W, class T, RoundingMode M, bool Clamp>
bool chunk_sse41(const W* w, T* buf) noexcept {
    return chunk_sse<W, T, M, Clamp, true>(w, buf);
}

}  // namespace at_sse41
}  // namespace
}  // namespace tavrin_core
TAVRIN_END_LEVEL

TAVRIN_BEGIN_V3
namespace tavrin_core {
namespace {
namespace at_v3 {

using I = simd::v3::AvxInt;
template <class W>
using Avx = simd::v3::Avx<W>;

// AVX2 chunk loop of the targets converted through int32 lanes (all but
// convert_by_bits ones): each value is rounded, clamped to T's range by max
// and min (which turn a NaN into the least value), converted to int32 and
// packed down to T. A value needs the element loop when clamping changed it
// (or, under clamp, when it is a NaN).
// The values at p as a vector whose truncation is each rounded by M (int32
// conversion truncates): towards zero and nearest-away need no rounding
// instruction. For nearest-away, adding the value just below a half, away
// from zero (blendv picks by x's sign bit), carries x past the next integer
// exactly when its fraction is a half or more.
template <RoundingMode M, class W>
[[gnu::always_inline]] inline typename Avx<W>::V load_rounded(const W* p) noexcept {
    using A = Avx<W>;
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
[[gnu::always_inline]] inline __m256i lanes8(const float* p, __m256& bad) noexcept {
    using A = Avx<float>;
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
[[gnu::always_inline]] inline __m128i lanes4(const double* p) noexcept {
    using A = Avx<double>;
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
[[gnu::always_inline]] inline __m256i lanes8(const double* p, __m256d&) noexcept {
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

    Seen() noexcept : least(I::splat<L>(lo)), greatest(I::splat<L>(hi)), high(I::zero()) {}
    // Two vectors of L-byte lanes.
    void add(__m256i a, __m256i b) noexcept {
        if constexpr (or_test) {
            high = I::bor(high, I::bor(a, b));
        } else {
            least = I::min<L>(least, I::min<L>(a, b));
            // (int32's greatest value is in range.)
            if constexpr (sizeof(T) != 4) greatest = I::max<L>(greatest, I::max<L>(a, b));
        }
    }
    bool dirty() const noexcept {
        if constexpr (or_test) return !I::none(high, I::splat<L>(sizeof(T) == 1 ? -0x100 : -0x10000));
        else return I::any(I::bor(I::gt<L>(I::splat<L>(lo), least), I::gt<L>(greatest, I::splat<L>(hi))));
    }
};

// Stores 32 int32 lanes as T, in lane order. For 8-bit targets the range
// test (unless clamping) is on the lanes saturated to int16, where
// out-of-range lanes stay out of range.
template <class T, bool Clamp>
[[gnu::always_inline]] inline void store32(T* out, __m256i a, __m256i b, __m256i c, __m256i d,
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
[[gnu::always_inline]] inline std::size_t chunk(const W* w, T* buf, std::size_t m,
                                                                  bool& dirty) noexcept {
    using A = Avx<W>;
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


template <class W, class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline bool chunk_v3(const W* w, T* buf, std::size_t m) noexcept {
    // float32 to uint32 has its own lanes; float64 to uint32 converts
    // through bits as fast.
    if constexpr (convert_by_bits<T> && !(std::is_same_v<W, float> && std::is_same_v<T, std::uint32_t>)) {
        return chunk_body<W, T, M, Clamp>(w, buf, m);
    } else {
        bool dirty;
        const std::size_t j = chunk<W, T, M, Clamp>(w, buf, m, dirty);
        if (j == m) return dirty;
        // The last values of a slice, padded with zeros (in every range).
        W pad[32] = {};
        T out[32];
        std::memcpy(pad, w + j, (m - j) * sizeof(W));
        bool tail_dirty;
        chunk<W, T, M, Clamp>(pad, out, 32, tail_dirty);
        std::memcpy(buf + j, out, (m - j) * sizeof(T));
        return dirty || tail_dirty;
    }
}

template <class W, class T, RoundingMode M, bool Clamp>
std::size_t prefix_v3(ChunkFn<W, T>, const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [&](const W* a, T* b, std::size_t m) { return chunk_v3<W, T, M, Clamp>(a, b, m); },
        [&](T* to, const T* from) { I::copy(to, from, kChunk * sizeof(T)); });
}

}  // namespace at_v3
}  // namespace
}  // namespace tavrin_core
TAVRIN_END_LEVEL

namespace tavrin_core {
namespace {

// clean_prefix below the AVX2 level, with the mode's chunk loop passed in:
// one copy per pair.
template <class W, class T>
std::size_t prefix_by_chunks(ChunkFn<W, T> chunk, const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [chunk](const W* a, T* b, std::size_t) { return chunk(a, b); },
        [](T* to, const T* from) { simd::baseline::SseInt::copy(to, from, kChunk * sizeof(T)); });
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
        return &at_sse41::chunk_sse41<W, T, M, Clamp>;
    } else {
        return nullptr;
    }
}

// Reported and wrapped values share a chunk loop: both leave every value out
// of range to the element loop.
template <class W, class T, RoundingMode M, bool Clamp>
constexpr dispatch::Variants<ChunkFn<W, T>> chunk_variants{&at_baseline::chunk_sse2<W, T, M, Clamp>,
                                                           chunk_sse41_variant<W, T, M, Clamp>(), nullptr, nullptr};
template <class W, class T, RoundingMode M, bool Clamp>
constexpr dispatch::Variants<PrefixFn<W, T>> prefix_variants{&prefix_by_chunks<W, T>, nullptr, nullptr,
                                                             &at_v3::prefix_v3<W, T, M, Clamp>};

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
