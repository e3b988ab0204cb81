#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "reference.hpp"
#include "support.hpp"
#include "tavrin_core/cast_float.hpp"
#include "tavrin_core/convert.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

constexpr RoundingMode kModes[] = {RoundingMode::NearestEven, RoundingMode::TowardsZero,
                                   RoundingMode::TowardsPositive, RoundingMode::TowardsNegative,
                                   RoundingMode::NearestAway};
constexpr auto kAway = RoundingMode::NearestAway;
constexpr ref::Range kRanges[] = {ref::Range::None, ref::Range::Clamp, ref::Range::Wrap};

std::optional<OutOfRangeMode> to_mode(ref::Range r) {
    if (r == ref::Range::Clamp) return OutOfRangeMode::Clamp;
    if (r == ref::Range::Wrap) return OutOfRangeMode::Wrap;
    return std::nullopt;
}

// The neighbours of v in S, one step towards each infinity.
// std::numeric_limits has no float16 specialisation here: special values are
// made from float64.
template <class S>
S nan_of() {
    return static_cast<S>(std::numeric_limits<double>::quiet_NaN());
}
template <class S>
S inf_of() {
    return static_cast<S>(std::numeric_limits<double>::infinity());
}
template <class S>
S max_of() {
    if constexpr (std::is_same_v<S, f16>) return f16_from_bits(0x7BFF);
    else return std::numeric_limits<S>::max();
}

template <class S>
S step(S v, bool up) {
    if constexpr (std::is_same_v<S, f16>) {
        std::uint16_t b = f16_bits(v);
        if ((b & 0x7FFF) == 0) return f16_from_bits(up ? 0x0001 : 0x8001);
        const bool neg = (b & 0x8000) != 0;
        b = static_cast<std::uint16_t>(up != neg ? b + 1 : b - 1);
        return f16_from_bits(b);
    } else {
        return std::nextafter(v, up ? inf_of<S>() : -inf_of<S>());
    }
}

// Source values that matter for the pair: limits and their neighbours, ties,
// signed zeros, the wrap modulus, the float type's extremes, NaN, infinities.
template <class S, class T>
std::vector<S> interesting() {
    const double tmin = static_cast<double>(std::numeric_limits<T>::min());
    const double tmax = static_cast<double>(std::numeric_limits<T>::max());
    const double modulus = std::ldexp(1.0, std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0));
    const double seeds[] = {0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 0.7, -0.7, 1.5, -1.5, 2.5, -2.5, 3.0, -3.0,
                            0.49999999999999994, -0.49999999999999994, 0.4999999701976776, 0.499755859375,
                            tmin, tmax, tmin - 0.5, tmin - 1, tmin + 0.5, tmax + 0.5, tmax + 1, tmax - 0.5,
                            modulus, -modulus, modulus + 3, 300, -129, 1921, 32800, -32800, 65504, -65504,
                            8388609, 4503599627370497.0, 2147483904.0, 9223372036854777856.0,
                            -9223372036854777856.0, 1e10, -1e10, -1e16, 1e300, -1e300,
                            // where the int32-lane loops split ranges: 2^31
                            2147483647.5, 2147483648.5, -2147483648.5, 4294967295.5,
                            // where the residue loops split ranges: 2^51 and 2^52, and the
                            // 64-bit bounds (residues that cross the sign bit among them)
                            0x1p50, -0x1p50, 0x1p51 - 0.5, -0x1p51, 0x1p52, 0x1p53, 0x1p63 - 1024, 0x1p63,
                            -0x1p63, 0x1p64 - 2048, 0x1p64, 0x1p64 + 4096, 0x1p115, 0x1p116,
                            // from where every float32 is a multiple of 2^16, 2^32, every
                            // float64 of 2^32, 2^64 (their neighbours below hold residues of
                            // 2^15, 2^31, 2^63)
                            0x1p39, -0x1p39, 0x1p55, -0x1p55, 0x1p84, -0x1p84, -0x1p116,
                            // odd multiples of 2^31 (2^15) where a float64 (float32) residue's
                            // quotient by 2^32 (2^16) has a half
                            0x1.2p83 + 0x1p31, -0x1.2p83 - 0x1p31, 0x1.2p38 + 0x1p15, -0x1.2p38 - 0x1p15};
    std::vector<S> out;
    for (double d : seeds) {
        const S v = static_cast<S>(d);
        out.push_back(v);
        out.push_back(step(v, true));
        out.push_back(step(v, false));
    }
    out.push_back(max_of<S>());
    out.push_back(-max_of<S>());
    out.push_back(inf_of<S>());
    out.push_back(-inf_of<S>());
    out.push_back(nan_of<S>());
    out.push_back(-nan_of<S>());
    return out;
}

void expect_same_error(const CastError& got, const CastError& want) {
    EXPECT_EQ(got.kind, want.kind);
    if (std::isnan(want.value)) {
        EXPECT_TRUE(std::isnan(got.value));
    } else {
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(std::signbit(got.value), std::signbit(want.value));
    }
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
}

template <class P>
class FloatToIntPairs : public ::testing::Test {};
TYPED_TEST_SUITE(FloatToIntPairs, FloatToIntPairList, PairNames);

// Every value that matters, alone and inside a long slice, in every rounding
// mode and out-of-range mode, against exact arithmetic.
TYPED_TEST(FloatToIntPairs, EveryModeAgainstExactArithmetic) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        for (const S v : interesting<S, T>()) {
            const double x = static_cast<double>(v);
            for (const RoundingMode mode : kModes) {
                for (const ref::Range range : kRanges) {
                    SCOPED_TRACE(testing::Message() << "x=" << number_text(x) << " mode=" << int(mode)
                                                    << " range=" << int(range));
                    const auto want = ref::expected<T>(x, mode, range);
                    const T sentinel = 42;
                    T out = sentinel;
                    const CastOptions<S, T> options{{}, to_mode(range), mode};
                    const CastResult got = convert_slice_float_to_int<S, T>(std::span<const S>(&v, 1),
                                                                            std::span<T>(&out, 1), options);
                    if (want.error) {
                        ASSERT_TRUE(got.has_value());
                        expect_same_error(*got, *want.error);
                        EXPECT_EQ(out, sentinel);
                    } else {
                        ASSERT_FALSE(got.has_value()) << got->to_string();
                        EXPECT_EQ(out, *want.stored);
                    }
                    // The same inside a slice the chunk loops take, nothing
                    // written from a failing value on (what precedes it is
                    // FailurePositions' matter: the clamping kernels may
                    // leave its chunk unwritten).
                    constexpr std::size_t kAt = 137;
                    std::vector<S> long_src(300, static_cast<S>(1.0));
                    long_src[kAt] = v;
                    std::vector<T> long_out(long_src.size(), sentinel);
                    const CastResult in_long = convert_slice_float_to_int<S, T>(long_src, long_out, options);
                    ASSERT_EQ(in_long.has_value(), want.error.has_value());
                    if (want.error) expect_same_error(*in_long, *want.error);
                    for (std::size_t i = want.error ? kAt : 0; i < long_out.size(); ++i) {
                        const T at = want.error ? sentinel : *want.stored;
                        ASSERT_EQ(long_out[i], i == kAt ? at : want.error ? sentinel : T{1}) << i;
                    }
                }
            }
        }
    });
}

// A map entry wins before the NaN test, the rounding and the range test;
// other elements follow the rules; -0.0 matches 0.0.
TYPED_TEST(FloatToIntPairs, ScalarMapComesFirst) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        const MapEntry<S, T> entries[] = {{nan_of<S>(), T{7}},
                                          {inf_of<S>(), T{9}},
                                          {static_cast<S>(-0.0), T{5}}};
        const S src[] = {nan_of<S>(), static_cast<S>(0.0),
                         inf_of<S>(), static_cast<S>(2.5)};
        for (const auto range : kRanges) {
            T out[4] = {};
            const CastOptions<S, T> options{entries, to_mode(range), RoundingMode::NearestAway};
            ASSERT_FALSE((convert_slice_float_to_int<S, T>(src, out, options).has_value()));
            EXPECT_EQ(out[0], T{7});
            EXPECT_EQ(out[1], T{5});
            EXPECT_EQ(out[2], T{9});
            EXPECT_EQ(out[3], T{3});
        }
        // Clamp without NearestAway is the vectorised path for some pairs; a map
        // keeps the element loop.
        T out[4] = {};
        const CastOptions<S, T> clamp{entries, OutOfRangeMode::Clamp, RoundingMode::NearestEven};
        ASSERT_FALSE((convert_slice_float_to_int<S, T>(src, out, clamp).has_value()));
        EXPECT_EQ(out[0], T{7});
        EXPECT_EQ(out[3], T{2});
    });
}

// The first failure ends the call: earlier elements written, the failing one
// and the rest untouched; only min(len) elements are converted. Long enough
// to cross the float16 widening blocks.
TYPED_TEST(FloatToIntPairs, FailureStopsAtItsIndex) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        constexpr std::size_t n = 700, bad = 608;  // a chunk start: same at every level
        std::vector<S> src(n);
        for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<S>(static_cast<double>(i % 100));
        src[bad] = nan_of<S>();
        for (const auto range : kRanges) {
            std::vector<T> out(n, T{1});
            const CastOptions<S, T> options{{}, to_mode(range), RoundingMode::TowardsZero};
            const CastResult got = convert_slice_float_to_int<S, T>(src, out, options);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->kind, CastError::Kind::NonFinite);
            for (std::size_t i = 0; i < n; ++i) {
                const T want = i < bad ? static_cast<T>(i % 100) : T{1};
                ASSERT_EQ(out[i], want) << i;
            }
            // A shorter destination bounds the work.
            std::vector<T> short_out(bad - 1, T{1});
            EXPECT_FALSE((convert_slice_float_to_int<S, T>(src, short_out, options).has_value()));
            EXPECT_EQ(short_out.back(), static_cast<T>((bad - 2) % 100));
        }
    });
}

// The values that convert, many to a call, so the bulk loops see each of
// them at every position of a vector and across chunk boundaries.
TYPED_TEST(FloatToIntPairs, LongSlicesAgainstExactArithmetic) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        const std::vector<S> values = interesting<S, T>();
        for (const RoundingMode mode : kModes) {
            for (const ref::Range range : kRanges) {
                SCOPED_TRACE(testing::Message() << "mode=" << int(mode) << " range=" << int(range));
                std::vector<S> src;
                std::vector<T> want;
                for (std::size_t rep = 0; rep < 9; ++rep) {
                    for (const S v : values) {
                        const auto w = ref::expected<T>(static_cast<double>(v), mode, range);
                        if (w.error) continue;
                        src.push_back(v);
                        want.push_back(*w.stored);
                    }
                    src.push_back(static_cast<S>(1.0));  // shifts the next round by one position
                    want.push_back(T{1});
                }
                std::vector<T> out(src.size(), T{42});
                const CastOptions<S, T> options{{}, to_mode(range), mode};
                const CastResult got = convert_slice_float_to_int<S, T>(src, out, options);
                ASSERT_FALSE(got.has_value()) << got->to_string();
                for (std::size_t i = 0; i < src.size(); ++i) {
                    ASSERT_EQ(out[i], want[i]) << "i=" << i << " x=" << number_text(static_cast<double>(src[i]));
                }
            }
        }
    });
}

// Failures at and next to chunk boundaries (the bulk loops work 256 elements
// at a time, after a few taken alone so that their vectors meet 32-byte
// boundaries), after values the out-of-range mode lets through: the error is
// the first failing element's, everything before it is written and nothing
// from it on. The source and the destination each start at such a boundary
// or one element before one.
template <class P>
class FailurePositions : public ::testing::Test {};
// Pairs whose clamping takes no vectorised kernel (those leave a NaN's whole
// vector unwritten).
using PositionPairs = ::testing::Types<Pair<f16, std::int16_t>, Pair<float, std::int32_t>, Pair<double, std::int8_t>,
                                       Pair<double, std::int64_t>>;
TYPED_TEST_SUITE(FailurePositions, PositionPairs, PairNames);

TYPED_TEST(FailurePositions, ChunkEdges) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    at_every_level([&](Level) {
        constexpr std::size_t n = 700, kAlign = 32;
        constexpr std::size_t positions[] = {0, 1, 255, 256, 257, 511, 512, n - 1};
        // n elements from a 32-byte boundary, or from one element before one.
        const auto place = [](auto& storage, bool before) {
            using E = std::remove_reference_t<decltype(storage[0])>;
            const std::size_t first = (-reinterpret_cast<std::uintptr_t>(storage.data()) % kAlign) / sizeof(E);
            return std::span<E>(storage.data() + first + (before ? kAlign / sizeof(E) - 1 : 0), n);
        };
        std::vector<S> src_storage(n + 2 * kAlign);
        std::vector<T> out_storage(n + 2 * kAlign);
        // What fails: NaN always, an infinity unless clamping, a finite value
        // out of T's range only without a mode. Before it: an infinity (clamped)
        // or a finite value out of range (clamped or wrapped) where the mode
        // lets them through.
        const S big = static_cast<S>(static_cast<double>(std::numeric_limits<T>::max()) + 6);
        const S failing[] = {nan_of<S>(), -inf_of<S>(), big};
        for (const RoundingMode mode : {RoundingMode::NearestEven, RoundingMode::TowardsZero, kAway}) {
            for (const ref::Range range : kRanges) {
                for (const std::size_t p : positions) {
                    for (const int shifts : {0, 1, 2, 3}) {
                        for (const S bad : failing) {
                            const auto bad_out = ref::expected<T>(static_cast<double>(bad), mode, range);
                            if (!bad_out.error) continue;
                            SCOPED_TRACE(testing::Message()
                                         << "mode=" << int(mode) << " range=" << int(range) << " p=" << p
                                         << " shifts=" << shifts << " bad=" << number_text(static_cast<double>(bad)));
                            const std::span<S> src = place(src_storage, shifts & 1);
                            for (std::size_t i = 0; i < n; ++i) {
                                src[i] = static_cast<S>(static_cast<double>(i % 50) + 0.5);
                            }
                            if (p > 0 && range == ref::Range::Clamp) src[p - 1] = inf_of<S>();
                            if (p > 0 && range == ref::Range::Wrap) src[p - 1] = big;
                            src[p] = bad;
                            const std::span<T> out = place(out_storage, shifts & 2);
                            std::fill(out.begin(), out.end(), T{7});
                            const CastOptions<S, T> options{{}, to_mode(range), mode};
                            const CastResult got = convert_slice_float_to_int<S, T>(src, out, options);
                            ASSERT_TRUE(got.has_value());
                            expect_same_error(*got, *bad_out.error);
                            for (std::size_t i = 0; i < n; ++i) {
                                const auto want = ref::expected<T>(static_cast<double>(src[i]), mode, range).stored;
                                ASSERT_EQ(out[i], i < p ? *want : T{7}) << "i=" << i;
                            }
                        }
                    }
                }
            }
        }
    });
}

// round_with_mode on the worked values, signs of zeros included, in all three
// types (float16 through its float32 widening).
template <class S>
double round_as(double x, RoundingMode mode) {
    using CF = CastFloat<S>;
    const typename CF::Work w = static_cast<S>(x);
    switch (mode) {
        case RoundingMode::NearestEven: return CF::template round_with_mode<RoundingMode::NearestEven>(w);
        case RoundingMode::TowardsZero: return CF::template round_with_mode<RoundingMode::TowardsZero>(w);
        case RoundingMode::TowardsPositive: return CF::template round_with_mode<RoundingMode::TowardsPositive>(w);
        case RoundingMode::TowardsNegative: return CF::template round_with_mode<RoundingMode::TowardsNegative>(w);
        case RoundingMode::NearestAway: break;
    }
    return CF::template round_with_mode<RoundingMode::NearestAway>(w);
}

TEST(RoundWithMode, WorkedValuesKeepSigns) {
    struct Row {
        double x;
        double want[5];  // in the order of kModes
    };
    const Row rows[] = {
        {0.5, {0, 0, 1, 0, 1}},           {1.5, {2, 1, 2, 1, 2}},
        {2.5, {2, 2, 3, 2, 3}},           {-0.5, {-0.0, -0.0, -0.0, -1, -1}},
        {-1.5, {-2, -1, -1, -2, -2}},     {-2.5, {-2, -2, -2, -3, -3}},
        {-0.3, {-0.0, -0.0, -0.0, -1, -0.0}}, {-0.0, {-0.0, -0.0, -0.0, -0.0, -0.0}},
        {1023.5, {1024, 1023, 1024, 1023, 1024}}, {65504, {65504, 65504, 65504, 65504, 65504}},
        {INFINITY, {INFINITY, INFINITY, INFINITY, INFINITY, INFINITY}},
        {-INFINITY, {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY}},
    };
    for (const Row& row : rows) {
        for (int m = 0; m < 5; ++m) {
            SCOPED_TRACE(testing::Message() << "x=" << row.x << " mode=" << m);
            for (const double got : {round_as<f16>(row.x, kModes[m]), round_as<float>(row.x, kModes[m]),
                                     round_as<double>(row.x, kModes[m])}) {
                EXPECT_EQ(got, row.want[m]);
                EXPECT_EQ(std::signbit(got), std::signbit(row.want[m]));
            }
        }
    }
    // Exact half-away-from-zero just below one half and at odd integers
    // where the spacing is one.
    EXPECT_EQ(round_as<double>(0.49999999999999994, kAway), 0.0);
    EXPECT_TRUE(std::signbit(round_as<double>(-0.49999999999999994, kAway)));
    EXPECT_EQ(round_as<double>(4503599627370497.0, kAway), 4503599627370497.0);
    EXPECT_EQ(round_as<float>(0.4999999701976776, kAway), 0.0);
    EXPECT_EQ(round_as<float>(8388609.0, kAway), 8388609.0);
    EXPECT_EQ(round_as<f16>(0.499755859375, kAway), 0.0);
}

template <class S, class T>
CastResult one(double x, RoundingMode mode, std::optional<OutOfRangeMode> range, T& out) {
    const S v = static_cast<S>(x);
    return convert_slice_float_to_int<S, T>(std::span<const S>(&v, 1), std::span<T>(&out, 1),
                                            CastOptions<S, T>{{}, range, mode});
}

template <class S, class T>
std::string message(double x, RoundingMode mode = RoundingMode::NearestEven) {
    T out{};
    const CastResult r = one<S, T>(x, mode, std::nullopt, out);
    return r ? r->to_string() : "stored " + std::to_string(out);
}

template <class S, class T>
T stored(double x, std::optional<OutOfRangeMode> range, RoundingMode mode = RoundingMode::NearestEven) {
    T out{};
    const CastResult r = one<S, T>(x, mode, range, out);
    EXPECT_FALSE(r.has_value()) << r->to_string();
    return out;
}

constexpr auto kWrap = OutOfRangeMode::Wrap;
constexpr auto kClamp = OutOfRangeMode::Clamp;
const std::string kTail = ". Set out_of_range='clamp' or out_of_range='wrap' to handle this.";

// Range test against the target's exact limits; infinities never in range.
TEST(FloatToIntEdges, ExactRangeTest) {
    EXPECT_EQ((message<float, std::int32_t>(2147483648.0)),
              "Value 2147483648 out of range [-2147483648, 2147483647]" + kTail);
    EXPECT_EQ((message<f16, std::uint16_t>(-1.0)), "Value -1 out of range [0, 65535]" + kTail);
    EXPECT_EQ((message<f16, std::int32_t>(INFINITY)), "Value inf out of range [-2147483648, 2147483647]" + kTail);
    EXPECT_EQ((message<f16, std::int16_t>(32768.0)), "Value 32768 out of range [-32768, 32767]" + kTail);
    EXPECT_EQ((message<double, std::int64_t>(9223372036854775808.0)),
              "Value 9223372036854776000 out of range [-9223372036854776000, 9223372036854776000]" + kTail);
    EXPECT_EQ((message<double, std::int8_t>(127.5)), "Value 128 out of range [-128, 127]" + kTail);
    EXPECT_EQ((message<double, std::int8_t>(-128.6)), "Value -129 out of range [-128, 127]" + kTail);
    EXPECT_EQ((message<double, std::int8_t>(-128.5)), "stored -128");
    EXPECT_EQ((message<float, std::uint8_t>(255.5, kAway)), "Value 256 out of range [0, 255]" + kTail);
    EXPECT_EQ((message<double, std::int8_t>(NAN)), "Cannot cast NaN to integer type without scalar_map");
    EXPECT_EQ((stored<double, std::int64_t>(9223372036854775808.0, kClamp)), INT64_MAX);
    EXPECT_EQ((stored<float, std::uint64_t>(18446744073709551616.0, kClamp)), UINT64_MAX);
    EXPECT_EQ((stored<f16, std::int32_t>(-INFINITY, kClamp)), INT32_MIN);
    EXPECT_EQ((stored<float, std::uint8_t>(255.5, kClamp, kAway)), 255);
}

// Wrap is exact reduction modulo 2^bits; an infinity is NonFinite.
TEST(FloatToIntEdges, ExactWrap) {
    EXPECT_EQ((stored<float, std::uint32_t>(-3.0, kWrap)), 4294967293u);
    EXPECT_EQ((stored<double, std::int64_t>(9223372036854777856.0, kWrap)), -9223372036854773760);
    EXPECT_EQ((stored<double, std::int64_t>(-9223372036854777856.0, kWrap)), 9223372036854773760);
    EXPECT_EQ((stored<f16, std::int8_t>(1921.0, kWrap)), -127);
    EXPECT_EQ((stored<f16, std::int16_t>(32800.0, kWrap)), -32736);
    EXPECT_EQ((stored<f16, std::uint16_t>(-2.0, kWrap)), 65534);
    EXPECT_EQ((stored<f16, std::int8_t>(65504.0, kWrap)), -32);
    EXPECT_EQ((stored<f16, std::uint8_t>(65504.0, kWrap)), 224);
    EXPECT_EQ((stored<double, std::uint64_t>(-1.0, kWrap)), UINT64_MAX);
    EXPECT_EQ((stored<float, std::int32_t>(2147483904.0, kWrap)), -2147483392);
    EXPECT_EQ((stored<float, std::int8_t>(16777215.0, kWrap)), -1);
    EXPECT_EQ((stored<double, std::int8_t>(-129.0, kWrap)), 127);
    EXPECT_EQ((stored<double, std::uint8_t>(-256.0, kWrap)), 0);
    EXPECT_EQ((stored<double, std::uint32_t>(1e300, kWrap)), 0u);
    std::int8_t out = 0;
    const CastResult inf = one<double, std::int8_t>(-INFINITY, RoundingMode::NearestEven, kWrap, out);
    ASSERT_TRUE(inf.has_value());
    EXPECT_EQ(inf->to_string(), "Cannot cast -inf to integer type without scalar_map");
}

// Inputs on which the chunk loop once computed undefined results (a signed
// overflow for magnitudes in [1.5 * 2^52, 3 * 2^52), a NaN converted to an
// integer): found by the undefined-behaviour sanitizer, and right here at
// every level, alone and inside chunks.
TEST(FloatToIntEdges, ChunkLoopOutliers) {
    at_every_level([](Level) {
        EXPECT_EQ((stored<double, std::int64_t>(-1e16, kClamp)), -10000000000000000);
        EXPECT_EQ((stored<double, std::int64_t>(-1e16, kWrap)), -10000000000000000);
        EXPECT_EQ((stored<double, std::uint64_t>(-1e16, kClamp)), 0u);
        EXPECT_EQ((stored<float, std::int64_t>(-1e16f, kClamp)), static_cast<std::int64_t>(-1e16f));
        EXPECT_EQ((message<double, std::int64_t>(-1e16)), "stored -10000000000000000");
        std::int8_t out = 5;
        const CastResult nan = one<f16, std::int8_t>(NAN, RoundingMode::NearestEven, kClamp, out);
        ASSERT_TRUE(nan.has_value());
        EXPECT_EQ(nan->to_string(), "Cannot cast NaN to integer type without scalar_map");
        EXPECT_EQ(out, 5);

        std::vector<double> wide(300, -1e16);
        wide[7] = -6755399441055745.0;  // just below -1.5 * 2^52
        wide[8] = -13510798882111486.0;  // just above -3 * 2^52
        std::vector<std::int64_t> got(wide.size());
        ASSERT_FALSE((convert_slice_float_to_int<double, std::int64_t>(
                          wide, got, CastOptions<double, std::int64_t>{{}, kClamp, RoundingMode::NearestEven}))
                         .has_value());
        for (std::size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(wide[i])) << i;
    });
}

// Nearest-away is exact rounding half away from zero.
TEST(FloatToIntEdges, NearestAwayIsExact) {
    EXPECT_EQ((stored<double, std::int8_t>(0.49999999999999994, std::nullopt, kAway)), 0);
    EXPECT_EQ((stored<double, std::int8_t>(-0.49999999999999994, std::nullopt, kAway)), 0);
    EXPECT_EQ((stored<double, std::int64_t>(4503599627370497.0, std::nullopt, kAway)), 4503599627370497);
    EXPECT_EQ((stored<float, std::int32_t>(8388609.0, std::nullopt, kAway)), 8388609);
    EXPECT_EQ((stored<float, std::int8_t>(0.4999999701976776, std::nullopt, kAway)), 0);
    EXPECT_EQ((stored<f16, std::int16_t>(1023.5, std::nullopt, kAway)), 1024);
    EXPECT_EQ((stored<f16, std::int8_t>(-2.5, std::nullopt, kAway)), -3);
}

}  // namespace
