/*
 * Tests float-to-float conversion through convert_slice and convert_slice_float_to_float.
 * Narrowings (double to float, double to float16, float to float16) are checked against one exact
 * rounding from round_double, under every rounding mode and every out-of-range mode. Widenings and
 * the float16 identity are checked bit for bit, along with NaN sign, quieting and payload,
 * scalar-map precedence and the length bound. An overflow must return CastError::out_of_range with
 * the target's ±max bounds, keep the elements before it written and leave the rest untouched; with
 * Clamp it instead stores a signed infinity and succeeds.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "exact_rounding.hpp"
#include "support.hpp"
#include "tavrin_core/convert.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest finite float32 value, written out as a double so it can serve both as an error bound
// and as a source value.
constexpr double kMax32 = 340282346638528859811704183484516925440.0;

// Gives the largest finite value of the narrowing targets (65504 for float16, kMax32 for float),
// which is what the expected out_of_range errors carry as their bounds.
template <FloatElement T>
double max_of() {
    return std::is_same_v<T, f16> ? 65504.0 : kMax32;
}

// nullopt means no out-of-range handling, so any overflow is reported as an error. Clamp and Wrap
// are tried alongside it.
const std::optional<OutOfRangeMode> kOutOfRangeModes[] = {std::nullopt, OutOfRangeMode::Clamp, OutOfRangeMode::Wrap};

// Values that matter to some narrowing; each source type takes those it holds exactly.
const std::vector<double> kValues = {
    0.0, -0.0, 1.0, 0.1, -0.1, 0.30000000000000004, 2049.0, 2049.0001, -2049.0001, 2051.0,
    65504.0, 65505.0, -65505.0, 65519.0, 65519.998, 65519.998046875, -65519.998046875, 65519.999,
    65520.0, -65520.0, 65535.0, 70000.0, -70000.0, 1e-8, -1e-8,
    std::ldexp(1.0, -24), std::ldexp(1.0, -25), -std::ldexp(1.0, -25), std::ldexp(3.0, -25),
    std::ldexp(1.0, -25) + std::ldexp(1.0, -40), std::ldexp(5.0, -26), -std::ldexp(3.0, -26), std::ldexp(1.0, -14),
    std::ldexp(1.0, -14) - std::ldexp(1.0, -25), 16777217.0, 16777219.0, kMax32, -kMax32,
    std::ldexp(1.0, 128) - std::ldexp(1.0, 103), -(std::ldexp(1.0, 128) - std::ldexp(1.0, 103)),
    std::ldexp(1.0, 128) - std::ldexp(1.0, 103) - std::ldexp(1.0, 75), 1e39, -1e39,
    std::ldexp(1.0, -149), std::ldexp(1.0, -150), std::ldexp(3.0, -150), -std::ldexp(3.0, -150),
    std::ldexp(1.0, -150) + std::ldexp(1.0, -170), std::ldexp(1.0, -126) - std::ldexp(1.0, -150),
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), kInf, -kInf,
};

// Keeps only the values that survive a round trip through S, so each source element equals its
// listed double exactly. For example, 0.1 stays for double but is dropped for float and float16,
// whose casts change it. Both zeros compare equal to their casts and are kept for every type.
template <FloatElement S>
std::vector<S> values_for() {
    std::vector<S> out;
    for (double d : kValues) {
        const S s = static_cast<S>(d);
        if (static_cast<double>(s) == d) out.push_back(s);
    }
    return out;
}

template <class P>
class FloatNarrowing : public ::testing::Test {};
using NarrowingPairs = ::testing::Types<Pair<double, float>, Pair<double, f16>, Pair<float, f16>>;
// The three narrowing pairs. Widening pairs cannot overflow and are tested separately below.
TYPED_TEST_SUITE(FloatNarrowing, NarrowingPairs);

// Every value under every rounding mode, out-of-range mode and map loop,
// against one exact rounding of the value. A failure at index k ends the
// call with 0..k-1 written; the walk then resumes after k.
TYPED_TEST(FloatNarrowing, RoundsEveryValueOnceAndReportsOverflow) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        const std::vector<S> src = values_for<S>();
        // -3.0 is not among the rounded outputs of kValues, so a sentinel left in dst can only
        // mean that the element was not written.
        const T sentinel = static_cast<T>(-3.0f);
        // The key 3.0 is not in kValues, so the with_map pass goes through the map path without
        // any match and must give the same results as the pass without a map.
        const MapEntry<S, T> unmatched[] = {{static_cast<S>(3.0f), static_cast<T>(0.5f)}};
        for (RoundingMode mode : kAllModes) {
            for (auto oor : kOutOfRangeModes) {
                for (bool with_map : {false, true}) {
                    CastOptions<S, T> opt;
                    opt.rounding = mode;
                    opt.out_of_range = oor;
                    if (with_map) opt.scalar_map = unmatched;
                    std::size_t start = 0;
                    while (start < src.size()) {
                        // A fresh dst on each resumed call. Only indices from start on are
                        // checked, so earlier sentinels do not matter.
                        std::vector<T> dst(src.size(), sentinel);
                        const CastResult r = convert_slice<S, T>(std::span<const S>(src).subspan(start),
                                                                 std::span<T>(dst).subspan(start), opt);
                        std::size_t stop = src.size();
                        for (std::size_t i = start; i < src.size(); ++i) {
                            const double v = static_cast<double>(src[i]);
                            // If the exact rounding of a finite v is infinite, the value overflows
                            // in this mode. For example, 65520 to float16 gives infinity at
                            // nearest-even but 65504 towards zero.
                            const double want = round_double(v, format_of<T>(), mode);
                            // A source infinity is not an overflow and passes through. A finite
                            // overflow fails under both nullopt and Wrap; only Clamp lets it
                            // through as an infinity, which is what want then holds.
                            if (std::isinf(want) && !std::isinf(v) && oor != OutOfRangeMode::Clamp) {
                                stop = i;
                                break;
                            }
                            // Comparing bits tells -0.0 from 0.0 and checks the sign of stored
                            // infinities.
                            EXPECT_EQ(bits_of(dst[i]), bits_of(static_cast<T>(want)))
                                << "value " << v << " mode " << static_cast<int>(mode) << " got "
                                << static_cast<double>(dst[i]) << " want " << want;
                        }
                        // With no overflow from start to the end, the call must succeed and the
                        // walk is done.
                        if (stop == src.size()) {
                            EXPECT_EQ(r, std::nullopt);
                            break;
                        }
                        const double v = static_cast<double>(src[stop]);
                        // The error carries the source value itself, not its rounding, and the
                        // target's symmetric finite bounds.
                        EXPECT_EQ(r, CastError::out_of_range(v, -max_of<T>(), max_of<T>())) << "value " << v;
                        // Nothing from the failing index on may be written, including the failing
                        // element itself.
                        for (std::size_t i = stop; i < src.size(); ++i) EXPECT_EQ(bits_of(dst[i]), bits_of(sentinel));
                        start = stop + 1;
                    }
                }
            }
        }
    });
}

// Known results, one per mode in the order nearest-even, towards-zero,
// towards-positive, towards-negative, nearest-away; kFail marks an overflow.
constexpr double kFail = std::numeric_limits<double>::quiet_NaN();

// Checks each of the five modes against want[k]. A kFail entry means the value overflows in that
// mode: Clamp must succeed with an infinity of the value's sign, while the other modes must fail
// and leave out at its -3 sentinel.
template <FloatElement S, FloatElement T>
void expect_modes(S v, std::array<double, 5> want) {
    for (int k = 0; k < 5; ++k) {
        for (auto oor : kOutOfRangeModes) {
            CastOptions<S, T> opt;
            opt.rounding = kAllModes[k];
            opt.out_of_range = oor;
            T out = static_cast<T>(-3.0f);
            const CastResult r = convert_slice<S, T>(std::span<const S>(&v, 1), std::span<T>(&out, 1), opt);
            const double vd = static_cast<double>(v);
            if (!std::isnan(want[k])) {
                EXPECT_EQ(r, std::nullopt) << vd << " mode " << k;
                EXPECT_EQ(bits_of(out), bits_of(static_cast<T>(want[k]))) << vd << " mode " << k;
            } else if (oor == OutOfRangeMode::Clamp) {
                EXPECT_EQ(r, std::nullopt) << vd << " mode " << k;
                EXPECT_EQ(static_cast<double>(out), vd < 0 ? -kInf : kInf) << vd << " mode " << k;
            } else {
                EXPECT_EQ(r, CastError::out_of_range(vd, -max_of<T>(), max_of<T>())) << vd << " mode " << k;
                EXPECT_EQ(static_cast<double>(out), -3.0);
            }
        }
    }
}

// Above 2048 the float16 spacing is 2, so 2049 is an exact tie: nearest-even goes to 2048 and
// nearest-away to 2050. 65520 is the midpoint between 65504 and 2^16, so the nearest modes
// overflow there. 65519.999 rounded to float first would become 65520 and then overflow; its
// expected 65504 therefore shows a single rounding.
TEST(FloatNarrowingKnown, Float64ToFloat16RoundsOnce) {
    expect_modes<double, f16>(2049.0001, {2050, 2048, 2050, 2048, 2050});
    expect_modes<double, f16>(2049.0, {2048, 2048, 2050, 2048, 2050});
    expect_modes<double, f16>(65519.998046875, {65504, 65504, kFail, 65504, 65504});
    expect_modes<double, f16>(65519.999, {65504, 65504, kFail, 65504, 65504});
    expect_modes<double, f16>(65520.0, {kFail, 65504, kFail, 65504, kFail});
    expect_modes<double, f16>(65505.0, {65504, 65504, kFail, 65504, 65504});
}

// 1e-8 is below half of the smallest float16 subnormal 2^-24, so it becomes zero except when
// rounding away in its own direction. Negative inputs keep a negative zero.
TEST(FloatNarrowingKnown, EdgeValues) {
    expect_modes<float, f16>(70000.0f, {kFail, 65504, kFail, 65504, kFail});
    expect_modes<float, f16>(-70000.0f, {kFail, -65504, -65504, kFail, kFail});
    const double tiny = std::ldexp(1.0, -24);
    expect_modes<float, f16>(1e-8f, {0.0, 0.0, tiny, 0.0, 0.0});
    expect_modes<float, f16>(-1e-8f, {-0.0, -0.0, -0.0, -tiny, -0.0});
    expect_modes<double, float>(1e39, {kFail, kMax32, kFail, kMax32, kFail});
    expect_modes<double, float>(0.1, {0.10000000149011612, 0.09999999403953552, 0.10000000149011612,
                                      0.09999999403953552, 0.10000000149011612});
    expect_modes<double, float>(-0.0, {-0.0, -0.0, -0.0, -0.0, -0.0});
    // Infinities convert to infinities in every mode and never fail, even with no out-of-range
    // mode.
    expect_modes<double, f16>(kInf, {kInf, kInf, kInf, kInf, kInf});
    expect_modes<double, f16>(-kInf, {-kInf, -kInf, -kInf, -kInf, -kInf});
}

// Default options have no out-of-range mode, so 1e39 must fail. The message gives the value and
// the float bounds and names both modes that would accept it.
TEST(FloatNarrowingKnown, ErrorText) {
    CastOptions<double, float> opt;
    const double v = 1e39;
    float out;
    const CastResult r = convert_slice<double, float>(std::span<const double>(&v, 1), std::span<float>(&out, 1), opt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->to_string(),
              "Value 1000000000000000000000000000000000000000 out of range [-340282346638528860000000000000000000000, "
              "340282346638528860000000000000000000000]. Set out_of_range='clamp' or out_of_range='wrap' to handle "
              "this.");
}

// The number of stored fraction bits, chosen by byte width: 2, 4 or 8.
template <FloatElement F>
constexpr int frac_bits() {
    return sizeof(F) == 2 ? 10 : sizeof(F) == 4 ? 23 : 52;
}

// NaN results keep the sign, are quiet and carry the leading payload bits.
template <FloatElement S, FloatElement T>
void expect_nan(std::uint64_t src_bits) {
    // Builds the expected NaN bits: the source sign moved to the target's top bit, an all-ones
    // exponent plus the quiet bit, and the fraction shifted left when widening or right when
    // narrowing. For float16, exp_quiet is ((1<<6)-1)<<9 = 0x7E00. So float 0x7F800001 narrows to
    // 0x7E00: its one payload bit is shifted out, yet the result is still quiet.
    constexpr int sf = frac_bits<S>();
    constexpr int tf = frac_bits<T>();
    constexpr int sw = sizeof(S) * 8, tw = sizeof(T) * 8;
    const std::uint64_t sign = src_bits >> (sw - 1);
    const std::uint64_t payload = src_bits & ((std::uint64_t{1} << sf) - 1);
    const std::uint64_t kept = tf >= sf ? payload << (tf - sf) : payload >> (sf - tf);
    const std::uint64_t exp_quiet = ((std::uint64_t{1} << (tw - tf)) - 1) << (tf - 1);  // exponent ones + quiet bit
    const std::uint64_t want = (sign << (tw - 1)) | exp_quiet | kept;
    using SB = decltype(bits_of(S{}));
    // Reinterprets the low bits of src_bits as S through S's unsigned bit type; every pattern
    // passed in fits S's width.
    const S v = std::bit_cast<S>(static_cast<SB>(src_bits));
    for (RoundingMode mode : kAllModes) {
        for (auto oor : kOutOfRangeModes) {
            CastOptions<S, T> opt;
            opt.rounding = mode;
            opt.out_of_range = oor;
            T out{};
            // A NaN source never fails, whatever the out-of-range mode, and the result is the same
            // in every rounding mode.
            EXPECT_EQ((convert_slice<S, T>(std::span<const S>(&v, 1), std::span<T>(&out, 1), opt)), std::nullopt);
            EXPECT_EQ(static_cast<std::uint64_t>(bits_of(out)), want) << std::hex << src_bits;
        }
    }
}

TEST(FloatToFloatNaN, KeepsSignQuietsAndKeepsLeadingPayload) {
    // The patterns mix both signs, signalling and quiet NaNs, and payloads in low and high
    // fraction bits, so both truncation and shifting are exercised.
    for (std::uint64_t b : {0x7FF0000000000001ull, 0xFFF4000000000000ull, 0x7FFABCDE00000000ull, 0xFFF8000000000000ull}) {
        expect_nan<double, float>(b);
        expect_nan<double, f16>(b);
    }
    for (std::uint64_t b : {0x7F800001ull, 0xFFA12345ull, 0x7FC00000ull, 0xFFFFFFFFull}) {
        expect_nan<float, f16>(b);
        expect_nan<float, double>(b);
    }
    for (std::uint64_t b : {0x7C01ull, 0xFD55ull, 0x7E00ull}) {
        expect_nan<f16, float>(b);
        expect_nan<f16, double>(b);
    }
}

// The float16 identity and widenings under every mode, for every encoding
// that is not a NaN (the identity: for every encoding, bit for bit).
TEST(FloatToFloatExact, Float16EncodingsUnderEveryMode) {
    // Converts all 65536 float16 encodings in one slice per target, under each mode pair.
    at_every_level([&](Level) {
        std::vector<f16> src(65536);
        for (std::uint32_t b = 0; b < 65536; ++b) src[b] = f16_from_bits(static_cast<std::uint16_t>(b));
        for (RoundingMode mode : kAllModes) {
            for (auto oor : kOutOfRangeModes) {
                CastOptions<f16, f16> o16;
                CastOptions<f16, float> o32;
                CastOptions<f16, double> o64;
                o16.rounding = o32.rounding = o64.rounding = mode;
                o16.out_of_range = o32.out_of_range = o64.out_of_range = oor;
                std::vector<f16> d16(65536);
                std::vector<float> d32(65536);
                std::vector<double> d64(65536);
                ASSERT_EQ((convert_slice<f16, f16>(src, d16, o16)), std::nullopt);
                ASSERT_EQ((convert_slice<f16, float>(src, d32, o32)), std::nullopt);
                ASSERT_EQ((convert_slice<f16, double>(src, d64, o64)), std::nullopt);
                for (std::uint32_t b = 0; b < 65536; ++b) {
                    // The identity must reproduce every encoding exactly, NaNs included.
                    ASSERT_EQ(f16_bits(d16[b]), b);
                    // Magnitudes above 0x7C00 have an all-ones exponent and a nonzero fraction, so
                    // they are NaNs, which are checked by the NaN test. 0x7C00 itself is infinity
                    // and is kept.
                    if ((b & 0x7FFF) > 0x7C00) continue;
                    const double want = decode_half(static_cast<std::uint16_t>(b));
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(d64[b]), std::bit_cast<std::uint64_t>(want)) << std::hex << b;
                    // Every float16 value is exact in float, so casting the decoded double gives
                    // the only correct float result.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(d32[b]), std::bit_cast<std::uint32_t>(static_cast<float>(want)))
                        << std::hex << b;
                }
            }
        }
    });
}

// Widening is exact, so the rounding mode cannot matter and even nullopt must succeed.
TEST(FloatToFloatExact, Float32ToFloat64UnderEveryMode) {
    const std::vector<float> src = values_for<float>();
    for (RoundingMode mode : kAllModes) {
        for (auto oor : kOutOfRangeModes) {
            CastOptions<float, double> opt;
            opt.rounding = mode;
            opt.out_of_range = oor;
            std::vector<double> dst(src.size());
            ASSERT_EQ((convert_slice<float, double>(src, dst, opt)), std::nullopt);
            for (std::size_t i = 0; i < src.size(); ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(dst[i]),
                          std::bit_cast<std::uint64_t>(static_cast<double>(src[i])));
        }
    }
}

TEST(FloatToFloatMap, MatchesBeforeRoundingAndOverflow) {
    // A negative NaN must still match the map's positive NaN key.
    const float nan = -std::numeric_limits<float>::quiet_NaN();
    const MapEntry<float, f16> map[] = {
        {std::numeric_limits<float>::quiet_NaN(), static_cast<f16>(1.0f)},
        {0.0f, static_cast<f16>(7.0f)},
        {70000.0f, static_cast<f16>(std::numeric_limits<float>::infinity())},
        {70000.0f, static_cast<f16>(2.0f)},
    };
    // Expected results: the NaN maps to 1, -0.0 matches the 0.0 key and gives 7, and 70000 takes
    // the first of its two entries, infinity, without any overflow error even under nullopt. The
    // unmatched 2049 is a float16 tie and rounds up only in the upward and nearest-away modes.
    const float src[] = {nan, -0.0f, 70000.0f, 2049.0f};
    for (RoundingMode mode : kAllModes) {
        for (auto oor : kOutOfRangeModes) {
            CastOptions<float, f16> opt;
            opt.rounding = mode;
            opt.out_of_range = oor;
            opt.scalar_map = map;
            f16 dst[4] = {};
            ASSERT_EQ((convert_slice<float, f16>(src, dst, opt)), std::nullopt);
            EXPECT_EQ(static_cast<float>(dst[0]), 1.0f);
            EXPECT_EQ(static_cast<float>(dst[1]), 7.0f);
            EXPECT_EQ(f16_bits(dst[2]), 0x7C00u);
            const bool up = mode == RoundingMode::TowardsPositive || mode == RoundingMode::NearestAway;
            EXPECT_EQ(static_cast<float>(dst[3]), up ? 2050.0f : 2048.0f);
        }
    }
    // The float16 identity: a map match replaces the element, the rest is copied.
    const MapEntry<f16, f16> map16[] = {{f16_from_bits(0x0000), static_cast<f16>(5.0f)}};
    // -0.0 matches the 0.0 key and gives 5. The signalling NaN 0x7D01 and the smallest subnormal
    // 0x0001 must be copied unchanged, not quieted or rounded.
    const f16 src16[] = {f16_from_bits(0x8000), f16_from_bits(0x7D01), f16_from_bits(0x0001)};
    CastOptions<f16, f16> opt16;
    opt16.rounding = RoundingMode::TowardsZero;
    opt16.scalar_map = map16;
    f16 dst16[3] = {};
    ASSERT_EQ((convert_slice<f16, f16>(src16, dst16, opt16)), std::nullopt);
    EXPECT_EQ(static_cast<float>(dst16[0]), 5.0f);
    EXPECT_EQ(f16_bits(dst16[1]), 0x7D01u);
    EXPECT_EQ(f16_bits(dst16[2]), 0x0001u);
}

// Only the shorter length is converted. With a one-element destination, 1e300 at index 1 (which
// would overflow float16 under the default options) is never reached, so the call succeeds and
// dst[1] keeps -1. An empty source writes nothing.
TEST(FloatToFloatLength, ConvertsOnlyTheShorterLength) {
    const double src[] = {1.0, 1e300, 2.0};
    f16 dst[3];
    std::fill(dst, dst + 3, static_cast<f16>(-1.0f));
    CastOptions<double, f16> opt;
    EXPECT_EQ((convert_slice<double, f16>(std::span<const double>(src, 3), std::span<f16>(dst, 1), opt)), std::nullopt);
    EXPECT_EQ(static_cast<float>(dst[0]), 1.0f);
    EXPECT_EQ(static_cast<float>(dst[1]), -1.0f);
    EXPECT_EQ((convert_slice<double, f16>(std::span<const double>(), std::span<f16>(dst, 3), opt)), std::nullopt);
    EXPECT_EQ(static_cast<float>(dst[0]), 1.0f);
}

}  // namespace

namespace {

// Returns kFail for a NaN so that the caller compares NaN results only by their NaN-ness.
template <FloatElement S, FloatElement T>
double nan_or_rounded(S v, RoundingMode mode) {
    return std::isnan(static_cast<double>(v)) ? kFail : round_double(static_cast<double>(v), format_of<T>(), mode);
}

// Narrowing without "clamp" runs in vector lanes and chunks: an overflow at
// any index, lane and chunk edges included, leaves exactly the elements
// before it written, under every mode; around it, values that take other
// paths (infinities, NaNs, zeros, ties, values below the normal range, the
// largest finite value). The rounding control is left as it was.
TYPED_TEST(FloatNarrowing, OverflowAtAnyIndexStopsThere) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    // big overflows the target in every mode except towards zero: 70000 for float sources (float16
    // target), 1e39 for double sources.
    const double big = std::is_same_v<S, float> ? 70000.0 : 1e39;
    // Exact ties in the target: 2049 between the float16 values 2048 and 2050, and 1 + 2^-24
    // halfway between 1 and the next float.
    const double tie = std::is_same_v<T, f16> ? 2049.0 : 1.0 + std::ldexp(1.0, -24);
    // Values below the normal range: 2^-25 is halfway between 0 and the smallest float16
    // subnormal, and 3 * 2^-150 is halfway between float's 2^-149 and 2^-148.
    const double tiny = std::is_same_v<T, f16> ? std::ldexp(1.0, -25) : std::ldexp(3.0, -150);
    at_every_level([&](Level) {
        constexpr std::size_t n = 700;
        for (RoundingMode mode : kAllModes) {
            // Towards zero keeps every finite value finite.
            const double over = mode == RoundingMode::TowardsNegative ? -big : big;
            const bool fails = mode != RoundingMode::TowardsZero;
            // Indices at vector-lane and 256-element chunk edges, plus the last element.
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                                  std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{511},
                                  std::size_t{512}, std::size_t{699}}) {
                for (auto oor : kOutOfRangeModes) {
                    SCOPED_TRACE(testing::Message() << "k " << k << " mode " << static_cast<int>(mode));
                    std::vector<S> src(n);
                    // Base values i % 97 + 0.1 stay finite and in range for every target.
                    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<S>(static_cast<double>(i % 97) + 0.1);
                    // Offsets are taken mod n, so for k = 699 these special values wrap to the
                    // front and are converted before the failure.
                    src[(k + 3) % n] = static_cast<S>(kInf);
                    src[(k + 5) % n] = Limits<S>::quiet_NaN();
                    src[(k + 7) % n] = static_cast<S>(max_of<T>());
                    src[(k + 2) % n] = static_cast<S>(tie);
                    src[(k + 40) % n] = static_cast<S>(-tie);
                    src[(k + 4) % n] = static_cast<S>(-tiny);
                    src[(k + 6) % n] = static_cast<S>(0.0);
                    // -inf and tiny sit just before k so that they are written right before the
                    // stop.
                    if (k > 0) src[k - 1] = static_cast<S>(-kInf);
                    if (k > 1) src[k - 2] = static_cast<S>(tiny);
                    src[k] = static_cast<S>(over);
                    std::vector<T> dst(n, static_cast<T>(42.0f));
                    CastOptions<S, T> opt{{}, oor, mode};
                    // The control bits; the exception flags may be raised.
                    const unsigned control = _mm_getcsr() & ~0x3Fu;
                    const CastResult r = convert_slice_float_to_float<S, T>(src, dst, opt);
                    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, control);
                    // Only an overflowing mode without Clamp stops the call; Wrap does not rescue
                    // a float target.
                    const bool stops = fails && oor != OutOfRangeMode::Clamp;
                    if (stops) {
                        EXPECT_EQ(r, CastError::out_of_range(over, -max_of<T>(), max_of<T>()));
                    } else {
                        EXPECT_EQ(r, std::nullopt);
                    }
                    for (std::size_t i = 0; i < n; ++i) {
                        // From k on, the 42 sentinel must survive; before k, every element,
                        // special values included, must match the reference rounding.
                        if (stops && i >= k) {
                            EXPECT_EQ(static_cast<double>(dst[i]), 42.0) << i;
                            continue;
                        }
                        const double want = nan_or_rounded<S, T>(src[i], mode);
                        if (std::isnan(want)) {
                            EXPECT_TRUE(std::isnan(static_cast<double>(dst[i]))) << i;
                        } else {
                            EXPECT_EQ(bits_of(dst[i]), bits_of(static_cast<T>(want))) << i;
                        }
                    }
                }
            }
        }
    });
}

}  // namespace
