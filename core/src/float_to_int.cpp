#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "map_scan.hpp"
#include "simd/kernels.hpp"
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

// Targets without a vector conversion before AVX-512; they are converted
// through float64 bits instead.
template <class T>
inline constexpr bool convert_by_bits = sizeof(T) == 8 || std::is_same_v<T, std::uint32_t>;

// An integral r with |r| < 2^51 as T: r + 1.5 * 2^52 is exact and holds r in
// its low bits. Larger magnitudes (and NaN) set `bad`; their (unused) result
// is computed without overflow, modulo 2^64.
template <class T, class W>
[[gnu::always_inline]] inline T int_by_bits(W r, unsigned& bad) noexcept {
    constexpr double shift = 0x1.8p52;
    const double x = static_cast<double>(r);
    bad |= static_cast<unsigned>(!(std::fabs(x) < 0x1p51));
    return static_cast<T>(std::bit_cast<std::uint64_t>(x + shift) - std::bit_cast<std::uint64_t>(shift));
}

template <class W, class T, RoundingMode M, Range R, bool Native>
[[gnu::always_inline]] inline bool chunk_body(const W* __restrict w, T* __restrict buf, std::size_t m) noexcept {
    using CF = BinaryCastFloat<W>;
    constexpr W lo = CF::template int_min<T>;
    constexpr W hi_excl = CF::template int_max_plus_one<T>;
    constexpr T t_min = std::numeric_limits<T>::min();
    constexpr T t_max = std::numeric_limits<T>::max();
    unsigned bad = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const W r = round_by_rint<M, Native>(w[j]);
        if constexpr (R == Range::Clamp) {
            const unsigned below = r < lo;
            const unsigned above = r >= hi_excl;
            // A NaN fails both tests below and above, and the range test.
            bad |= static_cast<unsigned>(!(r == r));
            T t;
            if constexpr (convert_by_bits<T>) {
                // Clamped values of 2^51 or more take the element loop.
                t = int_by_bits<T>(r, bad);
            } else {
                const unsigned in = (r >= lo) & (r < hi_excl);
                t = static_cast<T>(in ? r : W(0));
            }
            buf[j] = below ? t_min : above ? t_max : t;
        } else {
            // NaN, infinities and finite values out of range all fail.
            const unsigned in = (r >= lo) & (r < hi_excl);
            bad |= in ^ 1u;
            if constexpr (convert_by_bits<T>) {
                buf[j] = int_by_bits<T>(r, bad);
            } else {
                buf[j] = static_cast<T>(in ? r : W(0));
            }
        }
    }
    return bad != 0;
}

template <class W, class T, RoundingMode M, Range R>
bool chunk_baseline(const W* w, T* buf, std::size_t m) noexcept {
    return chunk_body<W, T, M, R, false>(w, buf, m);
}

template <class W, class T, RoundingMode M, Range R>
TAVRIN_TARGET_V3 bool chunk_v3(const W* w, T* buf, std::size_t m) noexcept {
    return chunk_body<W, T, M, R, true>(w, buf, m);
}

template <class W, class T>
using ChunkFn = bool (*)(const W*, T*, std::size_t) noexcept;

// Below the AVX2 level only float32 work vectorises (SSE2 has no vector
// conversion between float64 and integers that the loop could use): float64
// has no chunk variant there and keeps the element loop, which is faster
// than a scalar chunk pass.
template <class W, class T, RoundingMode M, Range R>
constexpr ChunkFn<W, T> chunk_below_v3() noexcept {
    if constexpr (std::is_same_v<W, float>) {
        return &chunk_baseline<W, T, M, R>;
    } else {
        return nullptr;
    }
}

template <class W, class T, RoundingMode M, Range R>
constexpr dispatch::Variants<ChunkFn<W, T>> chunk_variants{chunk_below_v3<W, T, M, R>(), nullptr, nullptr,
                                                           &chunk_v3<W, T, M, R>};

// Map-less conversion a chunk at a time with `chunk`, the active level's
// variant: a chunk is stored only when it is clean, else it is redone
// element by element, so errors, and the elements written before one, are
// those of the element loop.
template <class S, class T, RoundingMode M, Range R>
CastResult convert_chunks(ChunkFn<typename CastFloat<S>::Work, T> chunk, const S* s, T* d, std::size_t n) noexcept {
    using W = typename CastFloat<S>::Work;
    T buf[kChunk];
    [[maybe_unused]] W wide[kChunk];
    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t m = std::min(kChunk, n - base);
        const W* w;
        if constexpr (std::is_same_v<S, f16>) {
            CastFloat<f16>::widen_block(s + base, wide, m);
            w = wide;
        } else {
            w = s + base;
        }
        if (chunk(w, buf, m)) {
            if (CastResult e = convert_elements<S, T, M, R>(w, d + base, m)) return e;
        } else {
            std::memcpy(d + base, buf, m * sizeof(T));
        }
    }
    return std::nullopt;
}

template <class S, class T, RoundingMode M, Range R>
CastResult convert_all(const S* s, T* d, std::size_t n) noexcept {
    if (const auto chunk = chunk_variants<typename CastFloat<S>::Work, T, M, R>.get()) {
        return convert_chunks<S, T, M, R>(chunk, s, d, n);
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

template <class S, class T>
CastResult clamp_kernel(std::span<const S> src, std::span<T> dst, RoundingMode rounding) {
    if constexpr (std::is_same_v<S, float>) {
        return simd::try_f32_to_u8_clamp(src, dst, rounding);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return simd::try_f64_to_u8_clamp(src, dst, rounding);
    } else {
        return simd::try_f64_to_i32_clamp(src, dst, rounding);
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
    const std::size_t n = std::min(src.size(), dst.size());
    if (options.scalar_map.empty()) return convert_mapless<S, T>(src.data(), dst.data(), n, options, true);
    return convert_with_map<S, T>(src.data(), dst.data(), n, options.scalar_map,
                                  [&](const S* s, T* d, std::size_t k, bool exact) {
                                      return convert_mapless<S, T>(s, d, k, options, !exact);
                                  });
}

#define TAVRIN_INSTANTIATE(S, T)                                                             \
    template CastResult convert_slice_float_to_int<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_FLOAT_INT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
