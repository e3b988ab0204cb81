/*
 * Checks convert_slice's integer-to-float conversions under every rounding mode, for signed and
 * unsigned 8- to 64-bit sources into f16 and float. Each result is compared with expected(), which
 * builds the reference from the round_exact and round_double helpers. Typed tests run each
 * source/target pair over chosen boundary values, long slices and mixed magnitudes, with and
 * without a scalar map. Plain tests cover every 16-bit value into f16, fixed per-mode results, the
 * handling of slices of unequal length, and how matched map entries override rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "exact_rounding.hpp"
#include "support.hpp"
#include "tavrin_core/convert.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Signed 2^k; the values below use k up to 62, since shifting into bit 63 of int64 would overflow.
constexpr std::int64_t P2(int k) { return std::int64_t{1} << k; }
constexpr std::uint64_t U2(int k) { return std::uint64_t{1} << k; }

// The expected result: the exact integer rounded once, except that a 64-bit
// source beyond 2^53 is judged on its float64 value x for exactness, for the
// directed modes and for the nearest-away tie.
template <IntElement S, FloatElement T>
double expected(S v, RoundingMode mode) {
    const bool neg = v < 0;
    // Magnitude as uint64: the unsigned subtraction also covers int64 min, whose magnitude 2^63
    // has no int64 form.
    const std::uint64_t m = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const Format f = format_of<T>();
    // f16 targets, and magnitudes up to 2^53 (which float64 holds exactly), take a single rounding
    // of the exact integer.
    if (std::is_same_v<T, f16> || m <= U2(53)) return round_exact(neg, m, 0, f, mode);
    const double x = round_exact(neg, m, 0, kDouble, RoundingMode::NearestEven);
    // If x already fits the target, every mode returns it. For example 2^53 + 1 gives x = 2^53, a
    // float32 value, so even towards-positive yields 2^53.
    if (round_double(x, f, RoundingMode::NearestEven) == x) return x;
    switch (mode) {
        case RoundingMode::NearestEven:
            return round_exact(neg, m, 0, f, mode);
        case RoundingMode::NearestAway: {
            const double lo = round_double(x, f, RoundingMode::TowardsZero);
            const double hi = round_double(x, f, neg ? RoundingMode::TowardsNegative : RoundingMode::TowardsPositive);
            // x lies exactly halfway between the two neighbours. For 2^62 + 2^38 - 1, x is 2^62 +
            // 2^38, the midpoint of 2^62 and 2^62 + 2^39, so the result is hi.
            if ((lo + hi) * 0.5 == x) return hi;
            // When x is not a tie, nearest-away agrees with nearest-even on the exact value.
            return round_exact(neg, m, 0, f, RoundingMode::NearestEven);
        }
        default:
            // Directed modes round x itself, not the exact integer.
            return round_double(x, f, mode);
    }
}

// Values that matter to some pair; each pair takes those in its range.
const std::vector<std::int64_t> kSigned = {
    0, 1, -1, 5, 127, -128, 2049, -2049, 2051, -2051, 4097, -4097, 32767, -32768,
    -65504, -65505, -65519, -65520, 100000, -100000, 16777217, -16777217, 16777219,
    2147483647, -2147483647 - 1, 2147483583, 2147483584, -2147483584, 33554435, -33554435,
    P2(51) - 1, P2(51), P2(51) + 1, -P2(51), -P2(51) - 1, P2(52) - 1, P2(52) + 1, P2(53) - 1,
    P2(53) + 1, -(P2(53) + 1), P2(53) + 3,
    P2(60) + P2(36) + 1, -(P2(60) + P2(36) + 1), P2(62) + 1, P2(62) + P2(38) - 1,
    -(P2(62) + P2(38) - 1), P2(62) + P2(38) + 1, P2(62) - P2(38),
    std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
};
// Unsigned values beyond int64's range, plus f16 overflow boundaries. The known results below show
// 65519 rounding to 65504 and 65520 to infinity under nearest-even. 2^63 + 2^39 is the float32
// midpoint after 2^63, with neighbours one on each side.
const std::vector<std::uint64_t> kUnsigned = {
    255, 2047, 2048, 2050, 65504, 65505, 65519, 65520, 65535, 65536, 4294967295u,
    U2(63) + U2(39), U2(63) + U2(39) + 1, U2(63) + U2(39) - 1, U2(63) + U2(40) + U2(39),
    std::numeric_limits<std::uint64_t>::max() - U2(40) + 1, std::numeric_limits<std::uint64_t>::max() - U2(39) + 1,
    std::numeric_limits<std::uint64_t>::max(),
};

// Picks, in list order, the signed values and then the unsigned ones that std::in_range says S can
// hold.
template <IntElement S>
std::vector<S> values_for() {
    std::vector<S> out;
    for (auto v : kSigned)
        if (std::in_range<S>(v)) out.push_back(static_cast<S>(v));
    for (auto v : kUnsigned)
        if (std::in_range<S>(v)) out.push_back(static_cast<S>(v));
    return out;
}

// Empty typed fixture; the parameter supplies the source type S and target type T.
template <class P>
class IntToFloat : public ::testing::Test {};

using IntToFloatPairs =
    ::testing::Types<Pair<std::int8_t, f16>, Pair<std::uint8_t, f16>, Pair<std::int16_t, f16>,
                     Pair<std::uint16_t, f16>, Pair<std::int32_t, f16>, Pair<std::uint32_t, f16>,
                     Pair<std::int64_t, f16>, Pair<std::uint64_t, f16>, Pair<std::int32_t, float>,
                     Pair<std::uint32_t, float>, Pair<std::int64_t, float>, Pair<std::uint64_t, float>>;
// Twelve pairs: each integer width into f16, and the 32- and 64-bit widths into float.
TYPED_TEST_SUITE(IntToFloat, IntToFloatPairs);

// Every value under every mode, with an empty map and with a map that
// matches nothing (the two loops of each mode).
TYPED_TEST(IntToFloat, RoundsEveryValueUnderEveryMode) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    // The lambda ignores its Level argument, so each pass repeats the same checks.
    at_every_level([&](Level) {
        const std::vector<S> src = values_for<S>();
        // Key 3 is in neither value list, so this map never matches. Its 0.5 target would show up
        // if it were wrongly applied.
        const MapEntry<S, T> unmatched[] = {{S{3}, static_cast<T>(0.5f)}};
        for (RoundingMode mode : kAllModes) {
            for (bool with_map : {false, true}) {
                CastOptions<S, T> opt;
                opt.rounding = mode;
                if (with_map) opt.scalar_map = unmatched;
                // Prefilled with -7, which no value converts to, so any element left unwritten
                // fails the bit comparison.
                std::vector<T> dst(src.size(), static_cast<T>(-7.0f));
                ASSERT_EQ((convert_slice<S, T>(src, dst, opt)), std::nullopt);
                for (std::size_t i = 0; i < src.size(); ++i) {
                    const T want = static_cast<T>(expected<S, T>(src[i], mode));
                    // Comparing bits also separates +0 from -0 and checks the exact encoding. The
                    // unary + makes 8-bit values print as numbers.
                    EXPECT_EQ(bits_of(dst[i]), bits_of(want))
                        << "value " << +src[i] << " mode " << static_cast<int>(mode) << " map " << with_map
                        << " got " << static_cast<double>(dst[i]) << " want " << static_cast<double>(want);
                }
            }
        }
    });
}

// Map-less conversions of src under every mode, each element against the
// element rule.
template <class S, class T>
void expect_every_mode(const std::vector<S>& src) {
    for (RoundingMode mode : kAllModes) {
        CastOptions<S, T> opt;
        opt.rounding = mode;
        std::vector<T> dst(src.size());
        ASSERT_EQ((convert_slice<S, T>(src, dst, opt)), std::nullopt);
        for (std::size_t i = 0; i < src.size(); ++i) {
            const T want = static_cast<T>(expected<S, T>(src[i], mode));
            // ASSERT returns from this helper at the first wrong element, ending the remaining
            // modes too.
            ASSERT_EQ(bits_of(dst[i]), bits_of(want)) << i << " value " << +src[i] << " mode " << static_cast<int>(mode);
        }
    }
}

// Map-less, every mode, over a slice longer than the converters' chunks,
// ending in a partial one.
TYPED_TEST(IntToFloat, LongSliceEveryMode) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        const std::vector<S> values = values_for<S>();
        // 777 elements, filled by stepping through the value list seven entries at a time.
        std::vector<S> src(777);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = values[(i * 7) % values.size()];
        expect_every_mode<S, T>(src);
    });
}

// Chunks of values below 2^51 (which the float32 loops of 64-bit sources
// convert by way of float64) around one that holds a larger one.
TYPED_TEST(IntToFloat, LargeValueAmongSmallOnes) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    // large always starts with S's maximum, so narrow types whose values all fall below 2^51 still
    // get one large case.
    std::vector<S> small, large = {std::numeric_limits<S>::max()};
    for (S v : values_for<S>()) (std::fabs(static_cast<double>(v)) < 0x1p51 ? small : large).push_back(v);
    at_every_level([&](Level) {
        for (S big : large) {
            std::vector<S> src(1000);
            for (std::size_t i = 0; i < src.size(); ++i) src[i] = small[(i * 7) % small.size()];
            // Exactly one large value is placed among the small ones, at index 700 of 1000.
            src[700] = big;
            expect_every_mode<S, T>(src);
        }
    });
}

// float16 holds every integer below 2^11 and rounds the others: every 16-bit
// value, and the int32 ones around float16's overflow, under every mode.
TEST(IntToFloat16, EverySmallInteger) {
    at_every_level([&](Level) {
        std::vector<std::int16_t> i16(65536);
        std::vector<std::uint16_t> u16(65536);
        std::vector<std::int32_t> i32(140001);
        for (std::size_t i = 0; i < i16.size(); ++i) {
            // Casting every index from 0 to 65535 covers every bit pattern, with the upper half
            // wrapping to the negative int16 values.
            i16[i] = static_cast<std::int16_t>(i);
            u16[i] = static_cast<std::uint16_t>(i);
        }
        // Covers -70000 to 70000, both ends included, spanning the f16 overflow thresholds near
        // ±65520 in both signs.
        for (std::size_t i = 0; i < i32.size(); ++i) i32[i] = static_cast<std::int32_t>(i) - 70000;
        expect_every_mode<std::int16_t, f16>(i16);
        expect_every_mode<std::uint16_t, f16>(u16);
        expect_every_mode<std::int32_t, f16>(i32);
    });
}

// Only min(source length, destination length) elements are written. Extra destination slots keep
// their old contents, and an empty source is accepted.
TYPED_TEST(IntToFloat, ConvertsOnlyTheShorterLength) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    const S src[] = {1, 2, 3};
    for (RoundingMode mode : {RoundingMode::NearestEven, RoundingMode::TowardsZero}) {
        CastOptions<S, T> opt;
        opt.rounding = mode;
        T dst[3];
        std::fill(dst, dst + 3, static_cast<T>(-1.0f));
        EXPECT_EQ((convert_slice<S, T>(std::span<const S>(src, 3), std::span<T>(dst, 2), opt)), std::nullopt);
        EXPECT_EQ(static_cast<double>(dst[0]), 1.0);
        EXPECT_EQ(static_cast<double>(dst[1]), 2.0);
        // The destination had two slots, so the third element keeps its -1 fill.
        EXPECT_EQ(static_cast<double>(dst[2]), -1.0);
        EXPECT_EQ((convert_slice<S, T>(std::span<const S>(src, 1), std::span<T>(dst, 3), opt)), std::nullopt);
        // With one source element only dst[0] is rewritten, and dst[1] still holds 2.
        EXPECT_EQ(static_cast<double>(dst[1]), 2.0);
        EXPECT_EQ((convert_slice<S, T>(std::span<const S>(), std::span<T>(dst, 3), opt)), std::nullopt);
    }
}

// Known results, one per mode in the order nearest-even, towards-zero,
// towards-positive, towards-negative, nearest-away.
template <IntElement S, FloatElement T>
void expect_modes(S v, std::array<double, 5> want) {
    for (int k = 0; k < 5; ++k) {
        CastOptions<S, T> opt;
        // Relies on kAllModes listing the five modes in the order given above.
        opt.rounding = kAllModes[k];
        T out{};
        ASSERT_EQ((convert_slice<S, T>(std::span<const S>(&v, 1), std::span<T>(&out, 1), opt)), std::nullopt);
        // Compared as double, so this check does not tell +0 from -0.
        EXPECT_EQ(static_cast<double>(out), want[k]) << +v << " mode " << k;
    }
}

TEST(IntToFloatKnown, Float16) {
    expect_modes<std::int32_t, f16>(100000, {kInf, 65504, kInf, 65504, kInf});
    expect_modes<std::int32_t, f16>(-100000, {-kInf, -65504, -65504, -kInf, -kInf});
    expect_modes<std::int32_t, f16>(65505, {65504, 65504, kInf, 65504, 65504});
    expect_modes<std::int32_t, f16>(65519, {65504, 65504, kInf, 65504, 65504});
    expect_modes<std::int32_t, f16>(65520, {kInf, 65504, kInf, 65504, kInf});
    expect_modes<std::uint16_t, f16>(65535, {kInf, 65504, kInf, 65504, kInf});
    // The f16 spacing is 2 between 2048 and 4096. 2049 is a tie, so nearest-even gives 2048 and
    // nearest-away gives 2050.
    expect_modes<std::int16_t, f16>(2049, {2048, 2048, 2050, 2048, 2050});
    expect_modes<std::int16_t, f16>(-2049, {-2048, -2048, -2048, -2050, -2050});
    expect_modes<std::int16_t, f16>(2051, {2052, 2050, 2052, 2050, 2052});
    // The spacing is 4 from 4096 on, so 4097 is not a tie. Both nearest modes give 4096, and
    // towards-positive gives 4100.
    expect_modes<std::int16_t, f16>(4097, {4096, 4096, 4100, 4096, 4096});
    // The spacing is 16 below 32768: truncation gives 32752, and rounding to nearest goes up to
    // 32768.
    expect_modes<std::int16_t, f16>(32767, {32768, 32752, 32768, 32752, 32768});
    expect_modes<std::int8_t, f16>(-128, {-128, -128, -128, -128, -128});
    expect_modes<std::uint64_t, f16>(std::numeric_limits<std::uint64_t>::max(), {kInf, 65504, kInf, 65504, kInf});
}

TEST(IntToFloatKnown, Float32) {
    // 2^24 + 1 sits halfway between two float32 values, so nearest-even and nearest-away differ.
    expect_modes<std::int32_t, float>(16777217, {16777216, 16777216, 16777218, 16777216, 16777218});
    expect_modes<std::int32_t, float>(2147483647, {2147483648.0, 2147483520, 2147483648.0, 2147483520, 2147483648.0});
    expect_modes<std::uint32_t, float>(4294967295u, {4294967296.0, 4294967040.0, 4294967296.0, 4294967040.0, 4294967296.0});
    // 64-bit sources are judged on their float64 value.
    const double two63 = 9223372036854775808.0;
    expect_modes<std::int64_t, float>(std::numeric_limits<std::int64_t>::max(), {two63, two63, two63, two63, two63});
    const double two64 = 18446744073709551616.0;
    expect_modes<std::uint64_t, float>(std::numeric_limits<std::uint64_t>::max(), {two64, two64, two64, two64, two64});
    expect_modes<std::int64_t, float>(P2(62) + 1, {4611686018427387904.0, 4611686018427387904.0, 4611686018427387904.0,
                                                  4611686018427387904.0, 4611686018427387904.0});
    expect_modes<std::int64_t, float>(P2(53) + 1, {9007199254740992.0, 9007199254740992.0, 9007199254740992.0,
                                                  9007199254740992.0, 9007199254740992.0});
    // float64 value 2^62 + 2^38 is the float32 midpoint: nearest-away takes it as a tie.
    expect_modes<std::int64_t, float>(P2(62) + P2(38) - 1,
                                      {4611686018427387904.0, 4611686018427387904.0, 4611686568183201792.0,
                                       4611686018427387904.0, 4611686568183201792.0});
    // One rounding of the exact value: rounding through float64 first would
    // land on the float32 tie 2^60 + 2^36 and give 2^60.
    expect_modes<std::int64_t, float>(P2(60) + P2(36) + 1,
                                      {1152921642045800448.0, 1152921504606846976.0, 1152921642045800448.0,
                                       1152921504606846976.0, 1152921642045800448.0});
    // x is the float32 tie 2^63 + 2^39, while the exact value lies above it. Nearest-even rounds
    // up to 2^63 + 2^40, and towards-zero truncates x to 2^63.
    expect_modes<std::uint64_t, float>(U2(63) + U2(39) + 1,
                                       {9223373136366403584.0, two63, 9223373136366403584.0, two63,
                                        9223373136366403584.0});
}

TEST(IntToFloatMap, MatchedElementsTakeTheTargetUnderEveryMode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Key 5 appears twice. The NaN expected for dst[0] shows that the first entry for a key wins.
    const MapEntry<std::int32_t, float> map[] = {{5, nan}, {7, std::numeric_limits<float>::infinity()}, {5, 1.0f}};
    const std::int32_t src[] = {5, 7, 16777217, 0, -5};
    for (RoundingMode mode : kAllModes) {
        CastOptions<std::int32_t, float> opt;
        opt.rounding = mode;
        opt.scalar_map = map;
        float dst[5] = {};
        ASSERT_EQ((convert_slice<std::int32_t, float>(src, dst, opt)), std::nullopt);
        EXPECT_TRUE(std::isnan(dst[0]));
        EXPECT_EQ(dst[1], std::numeric_limits<float>::infinity());
        // 16777217 has no entry, so it is still rounded by the mode. Only towards-positive and
        // nearest-away move it up.
        const bool up = mode == RoundingMode::TowardsPositive || mode == RoundingMode::NearestAway;
        EXPECT_EQ(dst[2], up ? 16777218.0f : 16777216.0f);
        // Zero has no entry and must convert to +0, all bits clear.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dst[3]), 0u);
        // Map keys match exact source values, so -5 does not take the entry for 5.
        EXPECT_EQ(dst[4], -5.0f);
    }
}

}  // namespace
