#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "map/convert.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/float16_impls.hpp"
#include "tavrin_core/int_float.hpp"
#include "tavrin_core/pairs.hpp"
#include "rounding_control.hpp"
#include "simd/vec.hpp"
#include "variants.hpp"

namespace tavrin_core {

namespace {

// The nearest value of T, ties to even. float16 goes through float32, which
// is exact up to 2^24; beyond that both give the infinity. A uint32's high
// and low halves convert exactly and their sum rounds once, under any
// rounding control (a compiler's own sequence need not: clang's subtracts
// equal values, which gives -0 for 0 when rounding down).
template <IntElement S, FloatElement T>
inline T nearest(S v) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        return to_f64(v);
    } else if constexpr (std::is_same_v<S, std::uint32_t>) {
        const float hi = static_cast<float>(static_cast<std::int32_t>(v >> 16)) * 65536.0f;
        return static_cast<T>(hi + static_cast<float>(static_cast<std::int32_t>(v & 0xFFFFu)));
    } else {
        return static_cast<T>(to_f32(v));
    }
}

template <IntElement S, FloatElement T>
[[gnu::always_inline]] inline void nearest_body(const S* __restrict s, T* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = nearest<S, T>(s[i]);
}

template <IntElement S, FloatElement T>
constexpr auto& nearest_variants = dispatch::BodyLoops<&nearest_body<S, T>>::variants;

// Elements per chunk of the loops that check a chunk before keeping it.
constexpr std::size_t kChunk = 256;

// Into float32 by way of float64, with integer arithmetic on encodings only
// (no conversion from a 64-bit integer, which SSE2 and AVX2 lack).
constexpr std::uint64_t kBits2p52 = 0x4330000000000000u;  // 2^52
constexpr std::uint64_t kBits2p84 = 0x4530000000000000u;  // 2^84
// The float64 significand bits below float32's.
constexpr std::uint64_t kLow29 = (std::uint64_t{1} << 29) - 1;

// The exact float64 value of a 64-bit source in [-2^51, 2^51) (int64) or
// [0, 2^52) (uint64), put in the significand of 2^52 (+ 2^51) and taken out
// with an exact subtraction; `large` gets a nonzero bit for any other source.
template <IntElement S>
[[gnu::always_inline]] inline double small_f64(S v, std::uint64_t& large) noexcept {
    static_assert(sizeof(S) == 8);
    if constexpr (std::is_signed_v<S>) {
        const std::uint64_t t = static_cast<std::uint64_t>(v) + (std::uint64_t{1} << 51);
        large |= t >> 52;
        return std::bit_cast<double>(t + kBits2p52) - 0x1.8p52;
    } else {
        large |= v >> 52;
        return std::bit_cast<double>(v | kBits2p52) - 0x1p52;
    }
}

// Nonzero for the sources small_f64 does not take.
template <IntElement S>
[[gnu::always_inline]] inline std::uint64_t large_bits(S v) noexcept {
    std::uint64_t large = 0;
    static_cast<void>(small_f64(v, large));
    return large;
}

// The float64 value of any source, rounded once (nearest-even, so with the
// rounding control as it is by default): a 64-bit source biased to unsigned,
// its high half in the significand of 2^84 and its low half in that of 2^52;
// both parts and the high one's unbiasing are exact, their sum rounds.
template <IntElement S>
[[gnu::always_inline]] inline double value_f64(S v) noexcept {
    if constexpr (sizeof(S) == 4 && std::is_signed_v<S>) {
        return static_cast<double>(v);
    } else if constexpr (sizeof(S) == 4) {
        return std::bit_cast<double>(kBits2p52 | v) - 0x1p52;
    } else {
        constexpr bool kSigned = std::is_signed_v<S>;
        const std::uint64_t u = static_cast<std::uint64_t>(v) ^ (kSigned ? std::uint64_t{1} << 63 : 0);
        const double hi = std::bit_cast<double>(kBits2p84 | (u >> 32)) - (0x1p84 + 0x1p52 + (kSigned ? 0x1p63 : 0.0));
        return hi + std::bit_cast<double>(kBits2p52 | (u & 0xFFFFFFFFu));
    }
}

// Nearest-even of 64-bit sources, a chunk at a time: the exact float64 value
// narrowed, for chunks whose sources all have one; the others element by
// element. After such a chunk the next one is looked at before it is
// converted, so that runs of large sources are converted once.
template <IntElement S>
[[gnu::always_inline]] inline void nearest_f32_wide_body(const S* __restrict s, float* __restrict d,
                                                         std::size_t n) noexcept {
    std::uint64_t large = 0;
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        if (large != 0) {
            large = 0;
            for (std::size_t j = 0; j < m; ++j) large |= large_bits(s[i + j]);
        }
        if (large == 0) {
            for (std::size_t j = 0; j < m; ++j) d[i + j] = static_cast<float>(small_f64(s[i + j], large));
            if (large == 0) continue;
        }
#if defined(__x86_64__)
        // One conversion instruction each: unrolled, they keep up with a
        // plain loop's.
#pragma GCC unroll 8
#endif
        for (std::size_t j = 0; j < m; ++j) d[i + j] = nearest<S, float>(s[i + j]);
    }
}

template <IntElement S>
constexpr auto& nearest_f32_wide_variants = dispatch::BodyLoops<&nearest_f32_wide_body<S>>::variants;

// The nearest-even float32 loop of S.
template <IntElement S>
auto to_f32_loop() noexcept {
    if constexpr (sizeof(S) == 8) {
        return nearest_f32_wide_variants<S>.get();
    } else {
        return nearest_variants<S, float>.get();
    }
}

// The directed modes for float16: nearest-even first, then at most one step
// on the encoding, decided on magnitudes: ax the source's, aw the nearest
// result's. The result is never zero or beyond the largest finite value
// unless aw is, so a step stays within the encodings (from an infinity only
// down).
template <RoundingMode M, class X, class B>
[[gnu::always_inline]] inline B corrected(X ax, X aw, B neg, B bits) noexcept {
    const B away = ax > aw;
    const B toward = ax < aw;
    if constexpr (M == RoundingMode::TowardsZero) {
        return B(bits - toward);
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        return B(bits + B(away & (neg ^ 1)) - B(toward & neg));
    } else {
        static_assert(M == RoundingMode::TowardsNegative);
        return B(bits + B(away & neg) - B(toward & (neg ^ 1)));
    }
}

// Moves the float16 results d (nearest-even) of float32 values f to the
// mode's.
template <RoundingMode M>
[[gnu::always_inline]] inline void correct_f16_body(const float* __restrict f, f16* __restrict d, std::size_t n) noexcept {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t b = f16_bits(d[i]);
        const std::uint32_t m = b & 0x7FFFu;
        // float32 encoding of a normal float16 magnitude (nonzero results
        // of integers are normal).
        const float w = std::bit_cast<float>((m << 13) + (112u << 23));
        const float aw = m == 0 ? 0.0f : m >= 0x7C00u ? kInf : w;
        const float ax = std::fabs(f[i]);
        d[i] = f16_from_bits(corrected<M>(ax, aw, std::uint16_t(b >> 15), b));
    }
}

// The float32 values of integers (or beyond float16's range), one step away
// from zero on their encodings: nearest-even of that is nearest-away of the
// value. Below 2^11 every integer is a float16 value; from 2^11 the float16
// midpoints are integers and lie on float32's grid, so the step crosses none
// and lands on one only from one.
inline float step_away(float x) noexcept { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) + 1u); }

// Float32 values of integers as float16 under M; f is the caller's scratch.
// Below F16C by the compiler's conversion (nearest-even) and a correction.
template <RoundingMode M>
void narrow_ints_baseline(float* f, f16* d, std::size_t n) noexcept {
    if constexpr (M == RoundingMode::NearestAway) {
        for (std::size_t i = 0; i < n; ++i) f[i] = step_away(f[i]);
    }
    narrow_to_f16(f, d, n);
    if constexpr (M != RoundingMode::NearestEven && M != RoundingMode::NearestAway) correct_f16_body<M>(f, d, n);
}

// Four vectors a step (the loop of one is short enough for where it lies in
// memory to change its speed), by `eight` (eight values as float16, stored
// by I); the rest below F16C.
template <RoundingMode M, class I, class Eight>
[[gnu::always_inline]] inline void narrow_ints_by8(float* f, f16* d, std::size_t n, Eight eight) noexcept {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (std::size_t j = 0; j < 32; j += 8) I::store(d + i + j, eight(f + i + j));
    }
    for (; i + 8 <= n; i += 8) I::store(d + i, eight(f + i));
    narrow_ints_baseline<M>(f + i, d + i, n - i);
}

TAVRIN_BEGIN_F16C
namespace at_f16c {

using I = simd::f16c::SseInt;
using F8 = simd::f16c::Avx<float>;

// Eight float32 values as float16 under M (nearest-away from the values one
// step away from zero, as in narrow_ints_baseline).
template <RoundingMode M>
inline __m128i narrow8(const float* f) noexcept {
    if constexpr (M == RoundingMode::NearestAway) {
        // No 256-bit integer addition below AVX2: four at a time.
        const __m128i lo = I::add<4>(I::load(f), I::splat<4>(1));
        const __m128i hi = I::add<4>(I::load(f + 4), I::splat<4>(1));
        return I::low64(F8::to_f16<RoundingMode::NearestEven>(_mm_castsi128_ps(lo)),
                        F8::to_f16<RoundingMode::NearestEven>(_mm_castsi128_ps(hi)));
    } else {
        return F8::to_f16<M>(F8::load(f));
    }
}

template <RoundingMode M>
void narrow_ints(float* f, f16* d, std::size_t n) noexcept {
    narrow_ints_by8<M, I>(f, d, n, [&](const float* p) { return narrow8<M>(p); });
}

}  // namespace at_f16c
TAVRIN_END_LEVEL

TAVRIN_BEGIN_V3
namespace at_v3 {

using I = simd::v3::AvxInt;
using F8 = simd::v3::Avx<float>;

// Nearest-away with AVX2's integer addition.
inline __m128i away8(const float* f) noexcept {
    const __m256i x = I::add<4>(I::load(f), I::splat<4>(1));
    return F8::to_f16<RoundingMode::NearestEven>(F8::from_bits(x));
}

void narrow_away(float* f, f16* d, std::size_t n) noexcept {
    narrow_ints_by8<RoundingMode::NearestAway, simd::v3::SseInt>(f, d, n, [&](const float* p) { return away8(p); });
}

}  // namespace at_v3
TAVRIN_END_LEVEL

template <RoundingMode M>
constexpr auto narrow_ints_variants = [] {
    using Fn = void (*)(float*, f16*, std::size_t) noexcept;
    if constexpr (M == RoundingMode::NearestAway) {
        return dispatch::Variants<Fn>{&narrow_ints_baseline<M>, nullptr, &at_f16c::narrow_ints<M>, &at_v3::narrow_away};
    } else {
        return dispatch::Variants<Fn>{&narrow_ints_baseline<M>, nullptr, &at_f16c::narrow_ints<M>, nullptr};
    }
}();

// The sources as float32 (exact up to 2^24; beyond, source and float32 value
// are both far beyond float16's range, so every mode rounds them alike), then
// narrowed under M.
template <IntElement S, RoundingMode M>
void loop_f16(const S* s, f16* d, std::size_t n) noexcept {
    const auto to_float = to_f32_loop<S>();
    const auto narrow = narrow_ints_variants<M>.get();
    float f[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t k = std::min(kChunk, n - i);
        to_float(s + i, f, k);
        narrow(f, d + i, k);
    }
}

// What a directed mode adds to the encoding of a nonnegative and of a
// negative float64 value before the low 29 bits are cleared: nothing
// truncates; all 29 ones reach the next float32 magnitude unless the value is
// one; 2^28 rounds a half away.
struct Directed {
    std::uint64_t pos;
    std::uint64_t neg;
};

constexpr Directed directed_of(RoundingMode mode) noexcept {
    switch (mode) {
        case RoundingMode::TowardsPositive:
            return {kLow29, 0};
        case RoundingMode::TowardsNegative:
            return {0, kLow29};
        case RoundingMode::NearestAway:
            return {(kLow29 + 1) / 2, (kLow29 + 1) / 2};
        default:
            return {0, 0};
    }
}

// float32 under a directed mode or nearest-away, from the float64 value x:
// x rounded on its encoding to one that float32 holds, then narrowed exactly.
// Valid since x is zero or 1 <= |x| <= 2^64, where float32 results are normal
// and finite. For 32-bit sources x is the integer, so they round once.
template <IntElement S>
[[gnu::always_inline]] inline void directed_f32_body(const S* __restrict s, float* __restrict d, std::size_t n,
                                                     Directed dir) noexcept {
    const std::uint64_t flip = dir.pos ^ dir.neg;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t u = std::bit_cast<std::uint64_t>(value_f64(s[i]));
        const std::uint64_t add = dir.pos ^ (flip & (0 - (u >> 63)));
        d[i] = static_cast<float>(std::bit_cast<double>((u + add) & ~kLow29));
    }
}

template <IntElement S>
using DirectedLoops = dispatch::BodyLoops<&directed_f32_body<S>>;

// 32-bit sources under nearest-away, in 32-bit lanes: r is nearest-even and
// diff = x - r exactly; r moves one step away from zero at a tie it took
// towards zero, where diff has x's sign (r's) and half the unit in the last
// place of r. int32: the difference in int32, r taken below 2^31 first (where
// it never rounds towards zero). uint32: x = hi + lo with hi = its high 16
// bits in place, both exact in float32, and the error of their sum exact
// (|hi| >= |lo| unless hi is zero).
template <IntElement S>
[[gnu::always_inline]] inline void away_f32_body(const S* __restrict s, float* __restrict d, std::size_t n) noexcept {
    static_assert(sizeof(S) == 4);
    for (std::size_t i = 0; i < n; ++i) {
        const S x = s[i];
        float r;
        float diff;
        if constexpr (std::is_signed_v<S>) {
            r = static_cast<float>(x);
            diff = static_cast<float>(x - static_cast<std::int32_t>(std::min(r, 0x1.fffffep30f)));
        } else {
            const float hi = static_cast<float>(static_cast<std::int32_t>(x >> 16)) * 65536.0f;
            const float lo = static_cast<float>(static_cast<std::int32_t>(x & 0xFFFFu));
            r = hi + lo;
            diff = lo - (r - hi);
        }
        const std::uint32_t b = std::bit_cast<std::uint32_t>(r);
        // Signed; for |r| < 2^25 no difference reaches it (for zero negative).
        const float half = std::bit_cast<float>((b & 0xFF800000u) - (24u << 23));
        d[i] = std::bit_cast<float>(b + (diff == half ? 1u : 0u));
    }
}

template <IntElement S>
constexpr auto& away_f32_variants = dispatch::BodyLoops<&away_f32_body<S>>::variants;

#if defined(__x86_64__)
// Below AVX2 a 64-bit source under a directed mode converts faster alone, with
// the rounding control set: the conversion rounds the exact integer, which is
// the float64 value for the sources small_f64 takes. The others' chunks go
// to directed_f32_body, with the rounding control as it was. Returns where
// the first such chunk starts, or n.
template <IntElement S>
std::size_t rounded_small_chunks(const S* __restrict s, float* __restrict d, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        std::uint64_t large = 0;
        for (std::size_t j = 0; j < m; ++j) large |= large_bits(s[i + j]);
        if (large != 0) return i;
        // Every source is below 2^52 in magnitude here: signed conversions.
#pragma GCC unroll 8
        for (std::size_t j = 0; j < m; ++j) d[i + j] = static_cast<float>(static_cast<std::int64_t>(s[i + j]));
    }
    return n;
}

template <IntElement S>
constexpr dispatch::Variants<void (*)(const S*, float*, std::size_t, Directed) noexcept> wide_vector_variants{
    nullptr, nullptr, nullptr, DirectedLoops<S>::v3};

template <IntElement S>
void directed_wide_scalar(const S* s, float* d, std::size_t n, RoundingMode mode) noexcept {
    // Through a pointer, as in rounded_f32.
    auto chunks = &rounded_small_chunks<S>;
    asm("" : "+r"(chunks));
    const auto rest = DirectedLoops<S>::variants.get();
    for (std::size_t i = 0; i < n;) {
        std::size_t k;
        {
            const RoundingScope directed(mode);
            k = i + chunks(s + i, d + i, n - i);
        }
        if (k == n) break;
        const std::size_t m = std::min(kChunk, n - k);
        rest(s + k, d + k, m, directed_of(mode));
        i = k + m;
    }
}
#endif

// float32 under a mode other than nearest-even. 32-bit sources under the
// directed modes take the nearest-even loop with the rounding control set
// (called through a pointer the compiler cannot follow, so that no conversion
// moves across the switch; MXCSR is restored as it was, its flags included):
// every operation in it is exact but the last, which rounds once.
template <IntElement S>
void rounded_f32(const S* s, float* d, std::size_t n, RoundingMode mode) noexcept {
    if constexpr (sizeof(S) == 4) {
        if (mode != RoundingMode::NearestAway) {
            auto loop = nearest_variants<S, float>.get();
            asm("" : "+r"(loop));
            const RoundingScope directed(mode);
            loop(s, d, n);
            return;
        }
        return away_f32_variants<S>.get()(s, d, n);
    }
#if defined(__x86_64__)
    if constexpr (sizeof(S) == 8) {
        if (mode != RoundingMode::NearestAway && !wide_vector_variants<S>.get()) {
            return directed_wide_scalar<S>(s, d, n, mode);
        }
    }
#endif
    DirectedLoops<S>::variants.get()(s, d, n, directed_of(mode));
}

template <class S, class T>
void convert_mapless(const S* s, T* d, std::size_t n, RoundingMode mode) noexcept {
    if constexpr (std::is_same_v<T, f16>) {
        switch (mode) {
            case RoundingMode::NearestEven:
                return loop_f16<S, RoundingMode::NearestEven>(s, d, n);
            case RoundingMode::TowardsZero:
                return loop_f16<S, RoundingMode::TowardsZero>(s, d, n);
            case RoundingMode::TowardsPositive:
                return loop_f16<S, RoundingMode::TowardsPositive>(s, d, n);
            case RoundingMode::TowardsNegative:
                return loop_f16<S, RoundingMode::TowardsNegative>(s, d, n);
            case RoundingMode::NearestAway:
                return loop_f16<S, RoundingMode::NearestAway>(s, d, n);
        }
    } else if (mode != RoundingMode::NearestEven) {
        rounded_f32<S>(s, d, n, mode);
    } else {
        to_f32_loop<S>()(s, d, n);
    }
}

}  // namespace

template <IntElement S, FloatElement T>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<T> dst,
                                      const CastOptions<S, T>& options) {
    if constexpr (!has_int_to_float_converter_v<S, T>) {
        // Never called for the lossless pairs (convert_slice takes them).
        convert_slice_plain<S, T>(src, dst, options.scalar_map);
        return std::nullopt;
    } else {
        return convert_mapped<S, T>(src, dst, options.scalar_map,
                                    [&](const S* s, T* d, std::size_t k, bool) -> CastResult {
                                        convert_mapless<S, T>(s, d, k, options.rounding);
                                        return std::nullopt;
                                    });
    }
}

#define TAVRIN_INSTANTIATE(S, T)                                                         \
    template CastResult convert_slice_int_to_float<S, T>(std::span<const S>, std::span<T>, \
                                                         const CastOptions<S, T>&);
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_INSTANTIATE)
#undef TAVRIN_INSTANTIATE

}  // namespace tavrin_core
