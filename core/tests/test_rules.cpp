/*
 * Unit tests for the core rules the Python bindings rely on: exact-text parsing of the two mode
 * enums with their error messages, the positional number text used in cast errors, the CastError
 * message templates, and map_lookup over ScalarMap. Parameterised suites pair each input with its
 * expected output and print each case by its text, so a failure names its input. The float lookup
 * checks run once per float type through one template, and the float16 checks build values from
 * raw bit patterns with f16_from_bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/modes.hpp"
#include "tavrin_core/scalar_map.hpp"

using namespace tavrin_core;

namespace {

// One parse case: the text handed to a from_str function and the enum's integer value it should
// yield.
struct ModeCase {
    const char* text;
    int expected;  // variant index, or -1 for a failure
};

// Lets gtest label each case by its quoted text, and the quotes make leading or trailing blanks
// visible.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class RoundingModeParse : public ::testing::TestWithParam<ModeCase> {};

// A success must hold the enum alternative with the expected underlying value; a failure must hold
// the string alternative, whose message is a fixed prefix followed by the input unchanged.
TEST_P(RoundingModeParse, ParsesExactTextOnly) {
    const ModeCase c = GetParam();
    auto r = rounding_mode_from_str(c.text);
    if (c.expected >= 0) {
        ASSERT_TRUE(std::holds_alternative<RoundingMode>(r)) << c.text;
        EXPECT_EQ(static_cast<int>(std::get<RoundingMode>(r)), c.expected);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
        EXPECT_EQ(std::get<std::string>(r), std::string("Unknown rounding mode: ") + c.text);
    }
}

// Only the five lowercase, hyphenated spellings parse, to values 0 to 4 in this order; a change of
// case, underscores, surrounding blanks, the empty text, a truncation or a bare prefix must all
// fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, RoundingModeParse,
    ::testing::Values(ModeCase{"nearest-even", 0}, ModeCase{"towards-zero", 1},
                      ModeCase{"towards-positive", 2}, ModeCase{"towards-negative", 3},
                      ModeCase{"nearest-away", 4}, ModeCase{"Nearest-even", -1},
                      ModeCase{"NEAREST-EVEN", -1}, ModeCase{"nearest_even", -1},
                      ModeCase{"towards_zero", -1}, ModeCase{" nearest-even", -1},
                      ModeCase{"nearest-even ", -1}, ModeCase{"", -1}, ModeCase{"nearest", -1},
                      ModeCase{"towards-positiv", -1}, ModeCase{"Towards-Negative", -1}));

class OutOfRangeModeParse : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OutOfRangeModeParse, ParsesExactTextOnly) {
    const ModeCase c = GetParam();
    auto r = out_of_range_mode_from_str(c.text);
    if (c.expected >= 0) {
        ASSERT_TRUE(std::holds_alternative<OutOfRangeMode>(r)) << c.text;
        EXPECT_EQ(static_cast<int>(std::get<OutOfRangeMode>(r)), c.expected);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
        EXPECT_EQ(std::get<std::string>(r), std::string("Unknown out_of_range mode: ") + c.text);
    }
}

// Only 'clamp' (0) and 'wrap' (1) parse; capitalised, extended, blank-padded and empty texts fail,
// and so does 'none' in either case, so no third mode is accepted.
INSTANTIATE_TEST_SUITE_P(Texts, OutOfRangeModeParse,
                         ::testing::Values(ModeCase{"clamp", 0}, ModeCase{"wrap", 1},
                                           ModeCase{"Clamp", -1}, ModeCase{"WRAP", -1},
                                           ModeCase{"clamped", -1}, ModeCase{"wrapping", -1},
                                           ModeCase{"none", -1}, ModeCase{"None", -1},
                                           ModeCase{" clamp", -1}, ModeCase{"", -1}));

// With empty input the message is the prefix alone, ending in a colon and a space.
TEST(ModeParse, EmptyTextMessageEndsWithColonAndBlank) {
    EXPECT_EQ(std::get<std::string>(rounding_mode_from_str("")), "Unknown rounding mode: ");
    EXPECT_EQ(std::get<std::string>(out_of_range_mode_from_str("")), "Unknown out_of_range mode: ");
}

struct NumberCase {
    double value;
    std::string text;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

std::string zeros(std::size_t n) { return std::string(n, '0'); }

class NumberText : public ::testing::TestWithParam<NumberCase> {};

// number_text writes the shortest digits that round-trip to the same double, always positionally
// with no exponent, padding with zeros when those digits end before the decimal point.
TEST_P(NumberText, ShortestPositionalDigits) {
    EXPECT_EQ(number_text(GetParam().value), GetParam().text);
}

// Worked cases: 9007199254740993 is not a double and casts to 9007199254740992; 2^63 has the
// shortest digits 9223372036854776, padded to 9223372036854776000; denorm_min becomes 0., 323
// zeros and 5; both NaNs print as NaN with no sign, while -0.0 keeps its sign as -0.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, NumberText,
    ::testing::Values(
        NumberCase{1.0, "1"}, NumberCase{-1.5, "-1.5"}, NumberCase{0.1, "0.1"},
        NumberCase{0.30000000000000004, "0.30000000000000004"}, NumberCase{-0.0, "-0"},
        NumberCase{0.0, "0"}, NumberCase{127, "127"}, NumberCase{-128, "-128"},
        NumberCase{255, "255"}, NumberCase{2147483648.0, "2147483648"},
        NumberCase{4294967295.0, "4294967295"},
        NumberCase{static_cast<double>(9007199254740993LL), "9007199254740992"},
        NumberCase{9223372036854775808.0, "9223372036854776000"},
        NumberCase{-9223372036854775808.0, "-9223372036854776000"},
        NumberCase{18446744073709551616.0, "18446744073709552000"},
        NumberCase{static_cast<double>(std::numeric_limits<float>::max()),
                   "340282346638528860000000000000000000000"},
        NumberCase{-static_cast<double>(std::numeric_limits<float>::max()),
                   "-340282346638528860000000000000000000000"},
        NumberCase{65504, "65504"}, NumberCase{1e16, "10000000000000000"},
        NumberCase{562949953421312.25, "562949953421312.3"},
        NumberCase{-562949953421312.25, "-562949953421312.3"},
        NumberCase{1125899906842624.25, "1125899906842624.3"},
        NumberCase{1125899906842624.75, "1125899906842624.8"},
        NumberCase{1e300, "1" + zeros(300)}, NumberCase{1e-7, "0.0000001"},
        NumberCase{1e-5, "0.00001"},
        NumberCase{std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
        NumberCase{-std::numeric_limits<double>::denorm_min(), "-0." + zeros(323) + "5"},
        NumberCase{std::numeric_limits<double>::infinity(), "inf"},
        NumberCase{-std::numeric_limits<double>::infinity(), "-inf"},
        NumberCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        NumberCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        // float32 and float16 values show their exact float64 value.
        NumberCase{static_cast<double>(0.1f), "0.10000000149011612"},
        NumberCase{static_cast<double>(std::numeric_limits<float>::denorm_min()),
                   "0." + zeros(44) + "1401298464324817"},
        NumberCase{5.960464477539063e-08, "0.00000005960464477539063"},  // smallest float16 subnormal
        NumberCase{-2.5, "-2.5"}, NumberCase{123.456, "123.456"}, NumberCase{-0.001, "-0.001"},
        NumberCase{1.7976931348623157e308, "17976931348623157" + zeros(292)},
        NumberCase{2.2250738585072014e-308, "0." + zeros(307) + "22250738585072014"},
        // Exactly representable halves need every digit.
        NumberCase{2251799813685248.5, "2251799813685248.5"},
        NumberCase{9.5, "9.5"}, NumberCase{999999999999999.9, "999999999999999.9"}));

// non_finite names its value with the same number text, so NaN and -inf appear by name;
// out_of_range prints the value and both bounds that way, which is why 2^63 shows as
// 9223372036854776000.
TEST(CastErrorText, Templates) {
    EXPECT_EQ(CastError::non_finite(std::nan("")).to_string(),
              "Cannot cast NaN to integer type without scalar_map");
    EXPECT_EQ(CastError::non_finite(-std::numeric_limits<double>::infinity()).to_string(),
              "Cannot cast -inf to integer type without scalar_map");
    EXPECT_EQ(CastError::out_of_range(9223372036854775808.0, 0, 4294967295.0).to_string(),
              "Value 9223372036854776000 out of range [0, 4294967295]. Set out_of_range='clamp' "
              "or out_of_range='wrap' to handle this.");
    EXPECT_EQ(CastError::out_of_range(-5, 0, 127).to_string(),
              "Value -5 out of range [0, 127]. Set out_of_range='clamp' or out_of_range='wrap' to "
              "handle this.");
    // fmt appends to the text already in the sink instead of replacing it and returns true here;
    // the finite 1.5 shows that non_finite formats whatever value it is given.
    std::string sink = "prefix: ";
    EXPECT_TRUE(CastError::non_finite(1.5).fmt(sink));
    EXPECT_EQ(sink, "prefix: Cannot cast 1.5 to integer type without scalar_map");
}

// Entries are scanned in order and the first whose source equals the key wins, so the later {300,
// 7} is kept but never reached; a missing key and an empty map both give a null pointer.
TEST(MapLookup, FirstMatchWinsAndDuplicatesAreKept) {
    const std::vector<MapEntry<std::int16_t, std::int8_t>> map{{300, 5}, {1, 100}, {300, 7}};
    ScalarMap<std::int16_t, std::int8_t> m{map};
    ASSERT_NE(map_lookup(m, std::int16_t{300}), nullptr);
    EXPECT_EQ(*map_lookup(m, std::int16_t{300}), 5);
    EXPECT_EQ(*map_lookup(m, std::int16_t{1}), 100);
    EXPECT_EQ(map_lookup(m, std::int16_t{2}), nullptr);
    EXPECT_EQ(map_lookup(ScalarMap<std::int16_t, std::int8_t>{}, std::int16_t{300}), nullptr);
}

// Shared by float and double: -0.0 and 0.0 compare equal, so the -0.0 entry serves both zeros, and
// a NaN key finds the first NaN entry whatever its sign, here neg_nan with 3, although NaN never
// equals NaN under plain comparison.
template <class F>
void check_float_matching() {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    const F neg_nan = -nan;
    const std::vector<MapEntry<F, std::int32_t>> map{{F(-0.0), 1}, {F(2.5), 2}, {neg_nan, 3},
                                                     {nan, 4}};
    ScalarMap<F, std::int32_t> m{map};
    EXPECT_EQ(*map_lookup(m, F(0.0)), 1);
    EXPECT_EQ(*map_lookup(m, F(-0.0)), 1);
    EXPECT_EQ(*map_lookup(m, F(2.5)), 2);
    EXPECT_EQ(*map_lookup(m, nan), 3);  // any NaN matches the first NaN source
    EXPECT_EQ(*map_lookup(m, neg_nan), 3);
    EXPECT_EQ(map_lookup(m, F(1.0)), nullptr);
    // A NaN source never matches a number.
    const std::vector<MapEntry<F, std::int32_t>> only_nan{{nan, 9}};
    // With only a NaN entry, neither zero nor infinity may find it.
    EXPECT_EQ(map_lookup(ScalarMap<F, std::int32_t>{only_nan}, F(0.0)), nullptr);
    EXPECT_EQ(map_lookup(ScalarMap<F, std::int32_t>{only_nan},
                         std::numeric_limits<F>::infinity()),
              nullptr);
}

TEST(MapLookup, FloatSourcesUseIeeeEqualityAndNanMatchesNan) {
    check_float_matching<float>();
    check_float_matching<double>();
}

// The same rules for f16 values built from bit patterns: both zero encodings find the
// negative-zero entry, a NaN key finds a NaN entry with a different encoding, and infinity and the
// smallest subnormal stay unmatched.
TEST(MapLookup, Float16SourcesMatchOnEncodings) {
    const f16 pos_zero = f16_from_bits(0x0000), neg_zero = f16_from_bits(0x8000);
    const f16 nan_payload = f16_from_bits(0x7C01), neg_qnan = f16_from_bits(0xFE00);
    const std::vector<MapEntry<f16, std::uint8_t>> map{
        {neg_zero, 1}, {f16_from_bits(0x3C00), 2}, {nan_payload, 3}};
    ScalarMap<f16, std::uint8_t> m{map};
    EXPECT_EQ(*map_lookup(m, pos_zero), 1);
    EXPECT_EQ(*map_lookup(m, neg_zero), 1);
    EXPECT_EQ(*map_lookup(m, f16_from_bits(0x3C00)), 2);   // 1.0
    EXPECT_EQ(map_lookup(m, f16_from_bits(0xBC00)), nullptr);  // -1.0
    EXPECT_EQ(map_lookup(m, f16_from_bits(0x7C00)), nullptr);  // inf is not a NaN
    EXPECT_EQ(*map_lookup(m, neg_qnan), 3);
    EXPECT_EQ(map_lookup(m, f16_from_bits(0x0001)), nullptr);  // smallest subnormal is no zero
}

}  // namespace
