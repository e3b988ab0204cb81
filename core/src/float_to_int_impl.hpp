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

#include "map_scan.hpp"
#include "simd/kernels.hpp"
#include "simd/levels.hpp"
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

// The integer value of round_with_mode<M>(x) (the sign of a zero may differ),
// built on rint alone: the compiler vectorises rint, but neither trunc, floor,
// ceil nor round. x - rint(x) is exact, and for |x| >= 2^52 x is integral.
// rint(x) (round to nearest-even) with plain arithmetic, which SSE2 does a
// vector at a time: below 2^(digits-1) adding and removing that power rounds
// to an integer; larger magnitudes, infinities and NaN are x itself.
template <class W>
[[gnu::always_inline]] inline W rint_by_adding(W x) noexcept {
    constexpr W two_p = W(1) / std::numeric_limits<W>::epsilon();  // 2^52 or 2^23
    const W a = std::fabs(x);
    const W t = (a + two_p) - two_p;
    return std::copysign(a < two_p ? t : a, x);
}

template <RoundingMode M, bool Native, class W>
[[gnu::always_inline]] inline W round_by_rint(W x) noexcept {
    // With SSE4.1 the directed modes are one rounding instruction each.
    if constexpr (Native && M == RoundingMode::TowardsZero) {
        return std::trunc(x);
    } else if constexpr (Native && M == RoundingMode::TowardsPositive) {
        return std::ceil(x);
    } else if constexpr (Native && M == RoundingMode::TowardsNegative) {
        return std::floor(x);
    } else {
    // Corrections are selected, never computed conditionally, so the loop
    // has no branches to keep.
    const W r = Native ? std::rint(x) : rint_by_adding(x);
    if constexpr (M == RoundingMode::NearestEven) {
        return r;
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        const W up = r + W(1);
        return r < x ? up : r;
    } else if constexpr (M == RoundingMode::TowardsNegative) {
        const W down = r - W(1);
        return r > x ? down : r;
    } else if constexpr (M == RoundingMode::TowardsZero) {
        const W up = r < x ? W(1) : W(0);
        const W down = r > x ? W(-1) : W(0);
        return r + (x < W(0) ? up : down);
    } else {
        // A tie lies a half from both neighbours; x + 0.5 away from zero is
        // then exact.
        const W away = x + (x < W(0) ? W(-0.5) : W(0.5));
        return std::fabs(x - r) == W(0.5) ? away : r;
    }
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
template <class W, class T, RoundingMode M, bool Clamp, bool Native>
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
        const W r = round_by_rint<M, Native>(w[j]);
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

template <class W, class T, RoundingMode M, bool Clamp>
std::size_t prefix_baseline(const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [](const W* a, T* b, std::size_t m) { return chunk_body<W, T, M, Clamp, false>(a, b, m); },
        [](T* to, const T* from) {
            // A loop of vector moves (the compiler's copy of this size is a
            // slow string instruction).
            for (std::size_t k = 0; k < kChunk * sizeof(T); k += 16) {
                __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(
                    reinterpret_cast<const unsigned char*>(from) + k));
                __asm__("" : "+x"(v));  // not recognised as a copy (a string instruction)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(reinterpret_cast<unsigned char*>(to) + k), v);
            }
        });
}

// AVX2 chunk loop of the targets converted through int32 lanes (all but
// convert_by_bits ones): each value is rounded, clamped to T's range by max
// and min (which turn a NaN into the least value), converted to int32 and
// packed down to T. A value needs the element loop when clamping changed it
// (or, under clamp, when it is a NaN).
namespace v3 {

// A value whose truncation is x rounded by M (int32 conversion truncates):
// towards zero and nearest-away need no rounding instruction. For
// nearest-away, adding the float just below a half, away from zero (blendv
// picks by x's sign bit), carries x past the next integer exactly when its
// fraction is a half or more.
template <RoundingMode M>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256 before_truncation(__m256 x) noexcept {
    if constexpr (M == RoundingMode::TowardsZero) {
        return x;
    } else if constexpr (M == RoundingMode::NearestAway) {
        return _mm256_add_ps(x, _mm256_blendv_ps(_mm256_set1_ps(0x1.fffffep-2f), _mm256_set1_ps(-0x1.fffffep-2f), x));
    } else {
        return _mm256_round_ps(x, simd::detail::round_imm<M>);
    }
}

template <RoundingMode M>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256 round(__m256 x) noexcept {
    if constexpr (M == RoundingMode::NearestAway) {
        return _mm256_round_ps(before_truncation<M>(x), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    } else {
        return _mm256_round_ps(x, simd::detail::round_imm<M>);
    }
}

// A value whose truncation is x rounded by M (int32 conversion truncates):
// towards zero and nearest-away need no rounding instruction.
template <RoundingMode M>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256d before_truncation(__m256d x) noexcept {
    if constexpr (M == RoundingMode::TowardsZero) {
        return x;
    } else if constexpr (M == RoundingMode::NearestAway) {
        return _mm256_add_pd(x, _mm256_blendv_pd(_mm256_set1_pd(0x1.fffffffffffffp-2), _mm256_set1_pd(-0x1.fffffffffffffp-2), x));
    } else {
        return _mm256_round_pd(x, simd::detail::round_imm<M>);
    }
}

template <RoundingMode M>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256d round(__m256d x) noexcept {
    if constexpr (M == RoundingMode::NearestAway) {
        return _mm256_round_pd(before_truncation<M>(x), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    } else {
        return _mm256_round_pd(x, simd::detail::round_imm<M>);
    }
}

// Eight values from p rounded and converted to int32 lanes. Under clamp
// they are clamped first (max and min turn a NaN into the least value) and a
// NaN is ORed into bad; otherwise a value out of int32's range (or a NaN)
// converts to int32's least value, which the caller's range test rejects.
template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256i lanes8(const float* p, __m256& bad) noexcept {
    if constexpr (!Clamp && !std::is_same_v<T, std::uint32_t>) {
        return _mm256_cvttps_epi32(before_truncation<M>(_mm256_loadu_ps(p)));
    }
    // Truncated by the conversion, so every test below holds for it as for
    // the rounded value.
    const __m256 r = std::is_same_v<T, std::uint32_t> ? round<M>(_mm256_loadu_ps(p))
                                                      : before_truncation<M>(_mm256_loadu_ps(p));
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        // uint32 (its range tested here): values below 2^31 convert as they
        // are, larger ones less 2^31 (exact there) with the top bit set.
        const __m256 two31 = _mm256_set1_ps(0x1p31f);
        __m256 c = r;
        if constexpr (Clamp) {
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(r, r, _CMP_UNORD_Q));
            c = _mm256_min_ps(_mm256_max_ps(r, _mm256_setzero_ps()), _mm256_set1_ps(clamp_hi<float, T>));
        } else {
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_NGE_UQ));
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(r, _mm256_set1_ps(0x1p32f), _CMP_GE_OQ));
        }
        const __m256i low = _mm256_cvttps_epi32(c);
        const __m256i high =
            _mm256_xor_si256(_mm256_cvttps_epi32(_mm256_sub_ps(c, two31)), _mm256_set1_epi32(INT32_MIN));
        __m256 u = _mm256_blendv_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high),
                                    _mm256_cmp_ps(c, two31, _CMP_GE_OQ));
        if constexpr (Clamp) {
            // 2^32 and up: all bits set, the greatest value.
            u = _mm256_or_ps(u, _mm256_cmp_ps(r, _mm256_set1_ps(0x1p32f), _CMP_GE_OQ));
        }
        return _mm256_castps_si256(u);
    } else {
        // (NaNs are tested for a whole step by the caller.)
        constexpr float lo = BinaryCastFloat<float>::int_min<T>;
        constexpr float hi = clamp_hi<float, T>;
        const __m256 a = _mm256_max_ps(r, _mm256_set1_ps(lo));
        if constexpr (hi != static_cast<float>(std::numeric_limits<T>::max())) {
            // int32: values of 2^31 and up convert to the least value, whose
            // bits flipped are the greatest.
            const __m256 above =
                _mm256_cmp_ps(r, _mm256_set1_ps(BinaryCastFloat<float>::int_max_plus_one<T>), _CMP_GE_OQ);
            return _mm256_xor_si256(_mm256_cvttps_epi32(a), _mm256_castps_si256(above));
        } else {
            return _mm256_cvttps_epi32(_mm256_min_ps(a, _mm256_set1_ps(hi)));
        }
    }
}

template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m128i lanes4(const double* p, [[maybe_unused]] __m256d& bad) noexcept {
    if constexpr (!Clamp) {
        return _mm256_cvttpd_epi32(before_truncation<M>(_mm256_loadu_pd(p)));
    } else {
        const __m256d r = before_truncation<M>(_mm256_loadu_pd(p));
        // (NaNs are tested for a whole step by the caller.)
        constexpr double lo = BinaryCastFloat<double>::int_min<T>;
        constexpr double hi = clamp_hi<double, T>;
        return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(r, _mm256_set1_pd(lo)), _mm256_set1_pd(hi)));
    }
}

template <class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline __m256i lanes8(const double* p, __m256d& bad) noexcept {
    return _mm256_set_m128i(lanes4<T, M, Clamp>(p + 4, bad), lanes4<T, M, Clamp>(p, bad));
}

TAVRIN_TARGET_V3 [[gnu::always_inline]] inline bool any(__m256 m) noexcept { return !_mm256_testz_ps(m, m); }
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline bool any(__m256d m) noexcept { return !_mm256_testz_pd(m, m); }

// Converts the first m / 32 * 32 values; returns how many.
template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline std::size_t chunk(const W* w, T* buf, std::size_t m,
                                                                  bool& dirty) noexcept {
    typename simd::detail::V3Vec<W>::type bad{};
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // The least and greatest int32 lanes seen (reported and wrapped values
    // only). int32's least value also stands for every value out of its
    // range, so an int32 target sends it to the element loop too.
    constexpr std::int32_t lo = sizeof(T) == 4 ? std::numeric_limits<std::int32_t>::min() + 1
                                                : static_cast<std::int32_t>(std::numeric_limits<T>::min());
    constexpr std::int32_t hi = static_cast<std::int32_t>(std::numeric_limits<T>::max());
    __m256i least = _mm256_set1_epi32(lo), greatest = _mm256_set1_epi32(hi);
    std::size_t j = 0;
    for (; j + 32 <= m; j += 32) {
        const __m256i a = lanes8<T, M, Clamp>(w + j, bad);
        const __m256i b = lanes8<T, M, Clamp>(w + j + 8, bad);
        const __m256i c = lanes8<T, M, Clamp>(w + j + 16, bad);
        const __m256i d = lanes8<T, M, Clamp>(w + j + 24, bad);
        if constexpr (Clamp && !std::is_same_v<T, std::uint32_t>) {
            // An unordered comparison tests two vectors for a NaN.
            if constexpr (std::is_same_v<W, float>) {
                bad = _mm256_or_ps(bad, _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(w + j), _mm256_loadu_ps(w + j + 8),
                                                                   _CMP_UNORD_Q),
                                                     _mm256_cmp_ps(_mm256_loadu_ps(w + j + 16),
                                                                   _mm256_loadu_ps(w + j + 24), _CMP_UNORD_Q)));
            } else {
                const __m256d n0 = _mm256_cmp_pd(_mm256_loadu_pd(w + j), _mm256_loadu_pd(w + j + 4), _CMP_UNORD_Q);
                const __m256d n1 =
                    _mm256_cmp_pd(_mm256_loadu_pd(w + j + 8), _mm256_loadu_pd(w + j + 12), _CMP_UNORD_Q);
                const __m256d n2 =
                    _mm256_cmp_pd(_mm256_loadu_pd(w + j + 16), _mm256_loadu_pd(w + j + 20), _CMP_UNORD_Q);
                const __m256d n3 =
                    _mm256_cmp_pd(_mm256_loadu_pd(w + j + 24), _mm256_loadu_pd(w + j + 28), _CMP_UNORD_Q);
                bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_or_pd(n0, n1), _mm256_or_pd(n2, n3)));
            }
        }
        if constexpr (!Clamp && !std::is_same_v<T, std::uint32_t>) {
            least = _mm256_min_epi32(_mm256_min_epi32(least, a), _mm256_min_epi32(b, _mm256_min_epi32(c, d)));
            greatest =
                _mm256_max_epi32(_mm256_max_epi32(greatest, a), _mm256_max_epi32(b, _mm256_max_epi32(c, d)));
        }
        auto* out = reinterpret_cast<__m256i*>(buf + j);
        if constexpr (sizeof(T) == 4) {
            _mm256_storeu_si256(out, a);
            _mm256_storeu_si256(out + 1, b);
            _mm256_storeu_si256(out + 2, c);
            _mm256_storeu_si256(out + 3, d);
        } else if constexpr (sizeof(T) == 2) {
            // Packing works within 128-bit halves: the quarter order is fixed after.
            const __m256i ab = std::is_signed_v<T> ? _mm256_packs_epi32(a, b) : _mm256_packus_epi32(a, b);
            const __m256i cd = std::is_signed_v<T> ? _mm256_packs_epi32(c, d) : _mm256_packus_epi32(c, d);
            _mm256_storeu_si256(out, _mm256_permute4x64_epi64(ab, 0xD8));
            _mm256_storeu_si256(out + 1, _mm256_permute4x64_epi64(cd, 0xD8));
        } else {
            const __m256i ab = _mm256_packs_epi32(a, b);
            const __m256i cd = _mm256_packs_epi32(c, d);
            const __m256i x = std::is_signed_v<T> ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
            _mm256_storeu_si256(out, _mm256_permutevar8x32_epi32(x, order));
        }
    }
    if constexpr (Clamp || std::is_same_v<T, std::uint32_t>) {
        dirty = any(bad);
    } else {
        const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), least),
                                            _mm256_cmpgt_epi32(greatest, _mm256_set1_epi32(hi)));
        dirty = !_mm256_testz_si256(out, out);
    }
    return j;
}

}  // namespace v3

template <class W, class T, RoundingMode M, bool Clamp>
TAVRIN_TARGET_V3 [[gnu::always_inline]] inline bool chunk_v3(const W* w, T* buf, std::size_t m) noexcept {
    // float32 to uint32 has its own lanes; float64 to uint32 converts
    // through bits as fast.
    if constexpr (convert_by_bits<T> && !(std::is_same_v<W, float> && std::is_same_v<T, std::uint32_t>)) {
        return chunk_body<W, T, M, Clamp, true>(w, buf, m);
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
TAVRIN_TARGET_V3 std::size_t prefix_v3(const W* w, T* d, std::size_t n) noexcept {
    return clean_prefix(
        w, d, n, [](const W* a, T* b, std::size_t m) TAVRIN_TARGET_V3 { return chunk_v3<W, T, M, Clamp>(a, b, m); },
        [](T* to, const T* from) TAVRIN_TARGET_V3 {
            for (std::size_t k = 0; k < kChunk * sizeof(T); k += 32) {
                __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(
                    reinterpret_cast<const unsigned char*>(from) + k));
                __asm__("" : "+x"(v));  // not recognised as a copy (a string instruction)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(reinterpret_cast<unsigned char*>(to) + k), v);
            }
        });
}

template <class W, class T>
using PrefixFn = std::size_t (*)(const W*, T*, std::size_t) noexcept;

// Below the AVX2 level only float32 work vectorises (SSE2 has no vector
// conversion between float64 and integers that the loop could use): float64
// has no chunk variant there and keeps the element loop, which is faster
// than a scalar chunk pass.
template <class W, class T, RoundingMode M, bool Clamp>
constexpr PrefixFn<W, T> prefix_below_v3() noexcept {
    if constexpr (std::is_same_v<W, float>) {
        return &prefix_baseline<W, T, M, Clamp>;
    } else {
        return nullptr;
    }
}

// Reported and wrapped values share a chunk loop: both leave every value out
// of range to the element loop.
template <class W, class T, RoundingMode M, Range R>
constexpr dispatch::Variants<PrefixFn<W, T>> prefix_variants{prefix_below_v3<W, T, M, R == Range::Clamp>(), nullptr,
                                                             nullptr, &prefix_v3<W, T, M, R == Range::Clamp>};

// Map-less conversion with `prefix`, the active level's variant: clean
// chunks are stored whole, a dirty one is redone element by element, so
// errors, and the elements written before one, are those of the element
// loop. float16 is widened a block at a time.
template <class S, class T, RoundingMode M, Range R>
CastResult convert_chunks(PrefixFn<typename CastFloat<S>::Work, T> prefix, const S* s, T* d, std::size_t n) noexcept {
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
        for (std::size_t i = prefix(w, d + base, m); i < m; i += prefix(w + i, d + base + i, m - i)) {
            const std::size_t k = std::min(kChunk, m - i);
            if (CastResult e = convert_elements<S, T, M, R>(w + i, d + base + i, k)) return e;
            i += k;
            if (i == m) break;
        }
    }
    return std::nullopt;
}

template <class S, class T, RoundingMode M, Range R>
CastResult convert_all(const S* s, T* d, std::size_t n) noexcept {
    if (const auto prefix = prefix_variants<typename CastFloat<S>::Work, T, M, R>.get()) {
        return convert_chunks<S, T, M, R>(prefix, s, d, n);
    }
    if constexpr (std::is_same_v<S, f16>) {
        // Widened a block at a time, so bulk conversion can be used.
        constexpr std::size_t block = 256;
        float wide[block];
        for (std::size_t base = 0; base < n; base += block) {
            const std::size_t m = std::min(block, n - base);
            CastFloat<f16>::widen_block(s + base, wide, m);
            if (CastResult e = convert_elements<S, T, M, R>(wide, d + base, m)) return e;
        }
        return std::nullopt;
    } else {
        return convert_elements<S, T, M, R>(s, d, n);
    }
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
        if (kernel && options.out_of_range == OutOfRangeMode::Clamp && options.rounding != RoundingMode::NearestAway) {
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
        // with NaNs taken as a value converting to their target.
        if (options.out_of_range == OutOfRangeMode::Clamp && options.rounding != RoundingMode::NearestAway) {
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
