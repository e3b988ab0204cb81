/*
 * Checks slice conversion between the eight fixed-width integer types against an independent
 * model: Exact holds any value as sign and magnitude, and fits, make, wrapped and the clamp
 * expressions derive every expected output from it. Each test builds source slices, runs
 * convert_slice or convert_slice_int_to_int with a CastOptions, and compares the destination and
 * the CastResult with the model. The cases cover the three out-of-range behaviours, map entries,
 * mismatched lengths, failures at chunk and block edges, and sources of 16 MiB and more. Most of
 * them repeat under at_every_level. Two further tests check the lane order of the vector narrowing
 * packs and the rounding of 64-bit integers to double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "simd/vec.hpp"
#include "support.hpp"
#include "tavrin_core/convert.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

// An exact integer of any of the eight types, as sign and magnitude.
struct Exact {
    // A set neg with a zero magnitude still means zero; operator< and operator== both treat it as
    // equal to +0.
    bool neg;
    std::uint64_t mag;

    // Negative signed values are widened to int64 and negated in unsigned arithmetic, so INT64_MIN
    // yields magnitude 2^63 with no signed overflow; int8 -128 gives {true, 128}.
    template <class X>
    static Exact of(X v) {
        if constexpr (std::is_signed_v<X>) {
            if (v < 0) return {true, 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))};
        }
        return {false, static_cast<std::uint64_t>(v)};
    }
    bool operator<(const Exact& o) const {
        // With differing signs the negative side is smaller, unless both magnitudes are zero, so
        // {true,0} < {false,0} is false.
        if (neg != o.neg) return neg && !(mag == 0 && o.mag == 0);
        // Among negatives a larger magnitude is smaller: -5 < -3 because 5 > 3.
        return neg ? mag > o.mag : mag < o.mag;
    }
    bool operator==(const Exact& o) const { return mag == o.mag && (neg == o.neg || mag == 0); }
    // Magnitudes above 2^53 do not convert to double exactly, which is why the expected messages
    // show INT64_MAX as 9223372036854776000.
    double to_double() const {
        const double m = static_cast<double>(mag);
        return neg ? -m : m;
    }
};

template <class X>
Exact min_of() { return Exact::of(std::numeric_limits<X>::min()); }
template <class X>
Exact max_of() { return Exact::of(std::numeric_limits<X>::max()); }

template <class X>
bool fits(const Exact& e) {
    // Means min <= e <= max, written with operator< alone.
    return !(e < min_of<X>()) && !(max_of<X>() < e);
}

// The value of X that equals e (which must fit).
template <class X>
X make(const Exact& e) {
    // Building -(mag-1)-1 keeps magnitude 2^63 inside int64 (INT64_MIN). With mag 128 this gives
    // -127-1 = -128. A negative zero also comes out as 0, because mag-1 wraps to all ones and
    // reads as -1 in int64.
    if (e.neg) return static_cast<X>(-static_cast<std::int64_t>(e.mag - 1) - 1);
    return static_cast<X>(e.mag);
}

// e reduced modulo 2^bits(T), read as T.
template <class T>
T wrapped(const Exact& e) {
    constexpr int bits = 8 * sizeof(T);
    // A shift by 64 would be undefined, so the 64-bit mask is written out as all ones.
    const std::uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    // Negative values become their two's complement before masking. For int16 and -129: 0-129
    // masked to 16 bits is 0xFF7F.
    std::uint64_t r = (e.neg ? (0 - e.mag) : e.mag) & mask;
    // A set top bit in a signed target means the wrapped value is negative.
    if (std::is_signed_v<T> && (r >> (bits - 1)) & 1) {
        // r - 2^bits, a negative value.
        const std::uint64_t magnitude = ((~r) & mask) + 1;
        return make<T>(Exact{true, magnitude});
    }
    return make<T>(Exact{false, r});
}

template <class X>
void add_edges(std::vector<Exact>& out) {
    // For int8 this appends -128, 127, -129 and 128. For an unsigned type the value below MIN is
    // -1.
    const Exact lo = min_of<X>(), hi = max_of<X>();
    out.push_back(lo);
    out.push_back(hi);
    if (lo.neg) out.push_back({true, lo.mag + 1});  // one below MIN
    else out.push_back({true, 1});
    // Nothing is one above UINT64_MAX in a uint64_t magnitude, so that edge is skipped.
    if (hi.mag != ~0ull) out.push_back({false, hi.mag + 1});  // one above MAX
}

// Edge values of every integer type that S can hold, plus the small ones.
template <class S>
std::vector<S> edge_values() {
    // Duplicates are kept (0 also arrives as every unsigned MIN), so some values are checked more
    // than once.
    std::vector<Exact> all{{false, 0}, {false, 1}, {true, 1}, {false, 2}, {true, 2}};
    add_edges<std::int8_t>(all);
    add_edges<std::int16_t>(all);
    add_edges<std::int32_t>(all);
    add_edges<std::int64_t>(all);
    add_edges<std::uint8_t>(all);
    add_edges<std::uint16_t>(all);
    add_edges<std::uint32_t>(all);
    add_edges<std::uint64_t>(all);
    std::vector<S> out;
    for (const Exact& e : all) {
        // Values S cannot hold are dropped; make requires a value that fits.
        if (fits<S>(e)) out.push_back(make<S>(e));
    }
    return out;
}

template <class S, class T>
void check_pair() {
    SCOPED_TRACE(std::string(element_name<S>()) + " -> " + element_name<T>());
    // The bounds an out-of-range error reports are the overlap of both ranges: T's limit where S
    // can hold it, otherwise S's. For int8 -> uint16 that is [0, 127].
    const Exact lo = fits<S>(min_of<T>()) ? min_of<T>() : min_of<S>();
    const Exact hi = fits<S>(max_of<T>()) ? max_of<T>() : max_of<S>();

    for (const S v : edge_values<S>()) {
        const Exact e = Exact::of(v);
        SCOPED_TRACE("value " + std::to_string(e.neg ? -1 : 1) + "*" + std::to_string(e.mag));
        const S src[1] = {v};
        // Decides whether the default call must succeed or report OutOfRange.
        const bool in_range = fits<T>(e);

        // No mode: exact or OutOfRange with the overlap of the two ranges.
        T dst[1] = {T(7)};
        CastResult r = convert_slice<S, T>(src, dst, CastOptions<S, T>{});
        if (in_range) {
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(dst[0], make<T>(e));
        } else {
            ASSERT_TRUE(r.has_value());
            // The error carries the value and both overlap bounds as doubles.
            EXPECT_EQ(*r, CastError::out_of_range(e.to_double(), lo.to_double(), hi.to_double()));
            EXPECT_EQ(dst[0], T(7));
        }

        // Clamp: the target's full range.
        CastOptions<S, T> clamp;
        clamp.out_of_range = OutOfRangeMode::Clamp;
        r = convert_slice<S, T>(src, dst, clamp);
        EXPECT_FALSE(r.has_value());
        // Clamp never fails: values below T's range give T's MIN, values above give its MAX, all
        // others convert exactly.
        const T clamped = e < min_of<T>()   ? std::numeric_limits<T>::min()
                          : max_of<T>() < e ? std::numeric_limits<T>::max()
                                            : make<T>(e);
        EXPECT_EQ(dst[0], clamped);

        // Wrap: congruent modulo 2^bits(T).
        CastOptions<S, T> wrap;
        wrap.out_of_range = OutOfRangeMode::Wrap;
        r = convert_slice<S, T>(src, dst, wrap);
        EXPECT_FALSE(r.has_value());
        // Wrap never fails and must equal the model's reduction modulo 2^bits(T).
        EXPECT_EQ(dst[0], wrapped<T>(e));
    }
}

// Fold expression: one check_pair per target type in Ts.
template <class S, class... Ts>
void check_from() {
    (check_pair<S, Ts>(), ...);
}

// Expands to 8 sources times 8 targets, 64 pairs, identity pairs included.
template <class... Ss>
void check_all() {
    (check_from<Ss, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                std::uint16_t, std::uint32_t, std::uint64_t>(),
     ...);
}

TEST(IntToInt, EveryPairEveryModeAtTheEdges) {
    at_every_level([&](Level) {
        check_all<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                  std::uint32_t, std::uint64_t>();
    });
}

TEST(IntToInt, ConverterPairsAreThe38LossyOnes) {
    int count = 0;
    // A templated lambda, called through operator()<S, T> because its type parameters cannot be
    // deduced.
    auto one = [&]<class S, class T>() { count += has_int_to_int_converter_v<S, T>; };
    auto from = [&]<class S>() {
        one.operator()<S, std::int8_t>();
        one.operator()<S, std::int16_t>();
        one.operator()<S, std::int32_t>();
        one.operator()<S, std::int64_t>();
        one.operator()<S, std::uint8_t>();
        one.operator()<S, std::uint16_t>();
        one.operator()<S, std::uint32_t>();
        one.operator()<S, std::uint64_t>();
    };
    from.operator()<std::int8_t>();
    from.operator()<std::int16_t>();
    from.operator()<std::int32_t>();
    from.operator()<std::int64_t>();
    from.operator()<std::uint8_t>();
    from.operator()<std::uint16_t>();
    from.operator()<std::uint32_t>();
    from.operator()<std::uint64_t>();
    // 64 pairs minus 8 identities and 18 lossless widenings (6 signed, 6 unsigned, 6 unsigned into
    // a wider signed type) leave 38.
    EXPECT_EQ(count, 38);
    // int8 -> uint64 is lossy because negative values have no uint64 counterpart.
    EXPECT_TRUE((has_int_to_int_converter_v<std::int8_t, std::uint64_t>));
    // Every uint32 value fits int64, so this pair has no converter.
    EXPECT_FALSE((has_int_to_int_converter_v<std::uint32_t, std::int64_t>));
}

TEST(IntToInt, MessagesOfTheDocumentedCases) {
    auto message = []<class S, class T>(S v) {
        const S src[1] = {v};
        T dst[1] = {};
        CastResult r = convert_slice_int_to_int<S, T>(src, dst, CastOptions<S, T>{});
        // Yields "ok" when the call succeeds, otherwise the error's text.
        return r ? r->to_string() : std::string("ok");
    };
    const std::string tail = ". Set out_of_range='clamp' or out_of_range='wrap' to handle this.";
    // The overlap of int8 and uint8 is [0, 127], so the bounds differ from both types' ranges.
    EXPECT_EQ((message.operator()<std::int8_t, std::uint8_t>(-1)),
              "Value -1 out of range [0, 127]" + tail);
    EXPECT_EQ((message.operator()<std::uint8_t, std::int8_t>(200)),
              "Value 200 out of range [0, 127]" + tail);
    EXPECT_EQ((message.operator()<std::int64_t, std::uint32_t>(INT64_MAX)),
              "Value 9223372036854776000 out of range [0, 4294967295]" + tail);
    EXPECT_EQ((message.operator()<std::int64_t, std::int32_t>(INT64_MAX)),
              "Value 9223372036854776000 out of range [-2147483648, 2147483647]" + tail);
    EXPECT_EQ((message.operator()<std::uint64_t, std::int64_t>(9223372036854775808ull)),
              "Value 9223372036854776000 out of range [0, 9223372036854776000]" + tail);
    EXPECT_EQ((message.operator()<std::int64_t, std::uint64_t>(INT64_MIN)),
              "Value -9223372036854776000 out of range [0, 9223372036854776000]" + tail);
    EXPECT_EQ((message.operator()<std::uint64_t, std::uint32_t>(UINT64_MAX)),
              "Value 18446744073709552000 out of range [0, 4294967295]" + tail);
    // The upper bound is int32's MAX, because uint64's MAX does not fit the source.
    EXPECT_EQ((message.operator()<std::int32_t, std::uint64_t>(-1)),
              "Value -1 out of range [0, 2147483647]" + tail);
}

// A failure at index k: 0..k-1 written, k.. untouched; with and without a map.
TEST(IntToInt, FailureLeavesEarlierElementsWritten) {
    // 300 at index 3 is the first value outside int8.
    const std::vector<std::int16_t> src{1, -2, 3, 300, 4, 5};
    for (bool with_map : {false, true}) {
        SCOPED_TRACE(with_map ? "map without hits" : "empty map");
        // Key 999 never occurs in src, so the map is present but never hit.
        const std::vector<MapEntry<std::int16_t, std::int8_t>> map{{999, 1}};
        CastOptions<std::int16_t, std::int8_t> opt;
        if (with_map) opt.scalar_map = map;
        std::vector<std::int8_t> dst(6, 99);
        CastResult r = convert_slice_int_to_int<std::int16_t, std::int8_t>(src, dst, opt);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->value, 300.0);
        // Indices 0 to 2 were written; index 3 and later keep the seeded 99.
        EXPECT_EQ(dst, (std::vector<std::int8_t>{1, -2, 3, 99, 99, 99}));
    }
}

// The checked loop works in chunks: a failure deep in a later chunk (and at a
// chunk's first and last element) still leaves exactly the earlier elements
// written, at every level.
template <class S, class T>
void check_failure_positions() {
    SCOPED_TRACE(std::string(element_name<S>()) + " -> " + element_name<T>());
    // For these lossy pairs, if S's MAX fits T then S's MIN cannot, so one of the two always
    // fails. For int8 -> uint8, 127 fits and -128 is used.
    const S bad = std::in_range<T>(std::numeric_limits<S>::max()) ? std::numeric_limits<S>::min()
                                                                   : std::numeric_limits<S>::max();
    // With 8192-byte chunks, int32 gives 2048 elements; the positions test the first element, both
    // sides of the first chunk boundary, and deep in the third chunk.
    const std::size_t chunk = 8192 / sizeof(S);
    for (std::size_t k : {std::size_t{0}, chunk - 1, chunk, 2 * chunk + 77}) {
        std::vector<S> src(2 * chunk + 100);
        // Values 0..99 fit every target, so only the planted elements fail.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<S>(i % 100);
        src[k] = bad;
        // A second bad element at the end checks that the first failure, at k, is the one
        // reported.
        src.back() = bad;
        std::vector<T> dst(src.size(), T(101));
        const CastResult r = convert_slice_int_to_int<S, T>(src, dst, CastOptions<S, T>{});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->value, to_f64(bad));
        // Elements before k must hold their converted value; k and everything after must still be
        // 101.
        for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], i < k ? T(i % 100) : T(101)) << k << " " << i;
    }
}

TEST(IntToInt, FailureInsideALaterChunk) {
    at_every_level([](Level) {
        check_failure_positions<std::int8_t, std::uint8_t>();
        check_failure_positions<std::uint16_t, std::int8_t>();
        check_failure_positions<std::int32_t, std::uint16_t>();
        check_failure_positions<std::uint32_t, std::int32_t>();
        check_failure_positions<std::int64_t, std::int8_t>();
        check_failure_positions<std::uint64_t, std::int64_t>();
    });
}

TEST(IntToInt, MapEntriesWinOverEveryMode) {
    const std::vector<std::int16_t> src{300, 1, 2, -129};
    // Key 300 appears twice, and the expected output 5 shows that the first entry is used.
    const std::vector<MapEntry<std::int16_t, std::int8_t>> map{{300, 5}, {1, 100}, {300, 6}};
    struct Case {
        std::optional<OutOfRangeMode> mode;
        std::vector<std::int8_t> expected;
    };
    // -129 is unmapped: Clamp gives -128, and Wrap gives 127 because -129 + 256 = 127.
    for (const Case& c : {Case{OutOfRangeMode::Clamp, {5, 100, 2, -128}},
                          Case{OutOfRangeMode::Wrap, {5, 100, 2, 127}}}) {
        CastOptions<std::int16_t, std::int8_t> opt{map, c.mode};
        std::vector<std::int8_t> dst(4, 0);
        EXPECT_FALSE((convert_slice_int_to_int<std::int16_t, std::int8_t>(src, dst, opt)));
        EXPECT_EQ(dst, c.expected);
    }
    CastOptions<std::int16_t, std::int8_t> none{map, std::nullopt};
    std::vector<std::int8_t> dst(4, 0);
    CastResult r = convert_slice_int_to_int<std::int16_t, std::int8_t>(src, dst, none);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, -129.0);
    // With no mode, the unmapped -129 fails at index 3; the mapped and in-range elements before it
    // are written, and index 3 keeps its 0.
    EXPECT_EQ(dst, (std::vector<std::int8_t>{5, 100, 2, 0}));
}

TEST(IntToInt, LosslessPairsApplyTheMapThenCopy) {
    const std::vector<std::uint8_t> src{0, 7, 255};
    // uint8 -> int64 is lossless, yet the map still applies, with the first of the duplicate 7
    // keys winning.
    const std::vector<MapEntry<std::uint8_t, std::int64_t>> map{{7, -1}, {7, -2}};
    std::vector<std::int64_t> dst(3, 0);
    EXPECT_FALSE((convert_slice<std::uint8_t, std::int64_t>(
        src, dst, CastOptions<std::uint8_t, std::int64_t>{map})));
    EXPECT_EQ(dst, (std::vector<std::int64_t>{0, -1, 255}));
}

TEST(IntToInt, LengthsOtherThanEqual) {
    const std::vector<std::int32_t> src{1, 2, 300, -5};
    for (auto mode : {std::optional<OutOfRangeMode>{}, std::optional{OutOfRangeMode::Clamp},
                      std::optional{OutOfRangeMode::Wrap}}) {
        // An empty map with each of the three modes; 300 would fail under no mode.
        CastOptions<std::int32_t, std::uint8_t> opt{{}, mode};
        // Shorter destination: only its elements are converted (300 is never seen).
        std::vector<std::uint8_t> shorter(2, 9);
        EXPECT_FALSE((convert_slice_int_to_int<std::int32_t, std::uint8_t>(src, shorter, opt)));
        EXPECT_EQ(shorter, (std::vector<std::uint8_t>{1, 2}));
        // Longer destination: the tail keeps its contents.
        std::vector<std::uint8_t> longer(6, 9);
        EXPECT_FALSE((convert_slice_int_to_int<std::int32_t, std::uint8_t>(
            std::span<const std::int32_t>(src).first(2), longer, opt)));
        EXPECT_EQ(longer, (std::vector<std::uint8_t>{1, 2, 9, 9, 9, 9}));
        // Empty slices.
        std::vector<std::uint8_t> none;
        EXPECT_FALSE((convert_slice_int_to_int<std::int32_t, std::uint8_t>(src, none, opt)));
        // An empty source or an empty destination converts nothing and reports no error.
        EXPECT_FALSE((convert_slice_int_to_int<std::int32_t, std::uint8_t>({}, longer, opt)));
    }
}

// Long slices exercise the vector loops past their unrolled bodies.
template <class S, class T>
void check_long_slice() {
    // Lossless pairs have no converter and are skipped.
    if constexpr (has_int_to_int_converter_v<S, T>) {
        SCOPED_TRACE(std::string(element_name<S>()) + " -> " + element_name<T>());
        // 1037 elements leave a remainder after any power-of-two block.
        std::vector<S> src(1037);
        for (std::size_t i = 0; i < src.size(); ++i) {
            const std::int64_t v = static_cast<std::int64_t>(i * 2654435761u) - (1ll << 31) +
                                   static_cast<std::int64_t>(i) * 1000003;
            // Spread over S's whole range, edges included.
            src[i] = i % 5 == 0 ? std::numeric_limits<S>::max()
                     : i % 7 == 0 ? std::numeric_limits<S>::min()
                                  : static_cast<S>(static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15ull >> (i % 64));
        }
        std::vector<T> c(src.size()), w(src.size());
        EXPECT_FALSE((convert_slice_int_to_int<S, T>(src, c, CastOptions<S, T>{{}, OutOfRangeMode::Clamp})));
        EXPECT_FALSE((convert_slice_int_to_int<S, T>(src, w, CastOptions<S, T>{{}, OutOfRangeMode::Wrap})));
        for (std::size_t i = 0; i < src.size(); ++i) {
            const Exact e = Exact::of(src[i]);
            const T clamped = e < min_of<T>()   ? std::numeric_limits<T>::min()
                              : max_of<T>() < e ? std::numeric_limits<T>::max()
                                                : make<T>(e);
            ASSERT_EQ(c[i], clamped) << i;
            ASSERT_EQ(w[i], wrapped<T>(e)) << i;
        }
    }
}

template <class S, class... Ts>
void check_long_from() {
    (check_long_slice<S, Ts>(), ...);
}

template <class... Ss>
void check_long_all() {
    (check_long_from<Ss, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                     std::uint32_t, std::uint64_t>(),
     ...);
}

TEST(IntToInt, LongSlicesMatchElementRule) {
    at_every_level([](Level) {
        std::vector<std::int64_t> src(1037);
        for (std::size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<std::int64_t>(i * 2654435761u) - (1ll << 31) + static_cast<std::int64_t>(i) * 1000003;
        }
        std::vector<std::int16_t> c(src.size()), w(src.size());
        CastOptions<std::int64_t, std::int16_t> clamp{{}, OutOfRangeMode::Clamp};
        CastOptions<std::int64_t, std::int16_t> wrap{{}, OutOfRangeMode::Wrap};
        EXPECT_FALSE((convert_slice_int_to_int<std::int64_t, std::int16_t>(src, c, clamp)));
        EXPECT_FALSE((convert_slice_int_to_int<std::int64_t, std::int16_t>(src, w, wrap)));
        for (std::size_t i = 0; i < src.size(); ++i) {
            const std::int64_t v = src[i];
            // The clamp rule for int16 is written out directly as an independent check.
            ASSERT_EQ(c[i], v < -32768 ? -32768 : v > 32767 ? 32767 : v) << i;
            ASSERT_EQ(w[i], wrapped<std::int16_t>(Exact::of(v))) << i;
        }
        // Every pair with a converter.
        check_long_all<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                       std::uint32_t, std::uint64_t>();
    });
}

// The pairs of Ps with a converter, appended to Acc (a ::testing::Types).
template <class Acc, class... Ps>
struct ConverterPairs {
    using type = Acc;
};
template <class... As, class P, class... Ps>
struct ConverterPairs<::testing::Types<As...>, P, Ps...> {
    using type = typename ConverterPairs<std::conditional_t<has_int_to_int_converter_v<typename P::S, typename P::T>,
                                                            ::testing::Types<As..., P>, ::testing::Types<As...>>,
                                         Ps...>::type;
};
// Each pair expands to ", Pair<S, T>", so the for-each list becomes the trailing arguments after
// ::testing::Types<>.
#define TAVRIN_TEST_PAIR(S, T) , Pair<S, T>
using IntToIntPairList = ConverterPairs<::testing::Types<> TAVRIN_FOR_EACH_INT_INT(TAVRIN_TEST_PAIR)>::type;
#undef TAVRIN_TEST_PAIR

template <class P>
class IntToIntChecked : public ::testing::Test {};
TYPED_TEST_SUITE(IntToIntChecked, IntToIntPairList, PairNames);

// Checked conversion of slices longer than the vector blocks: values over
// the whole overlap of the two ranges convert exactly, and a bad element at
// any position of the first blocks or the tail stops the conversion there:
// the elements before it written, it and the later ones untouched.
TYPED_TEST(IntToIntChecked, StopsAtTheFirstBadElementAnywhere) {
    using S = typename TypeParam::S;
    using T = typename TypeParam::T;
    using U = std::make_unsigned_t<S>;
    constexpr S kSMin = std::numeric_limits<S>::min(), kSMax = std::numeric_limits<S>::max();
    // lo and hi are the overlap of the two ranges expressed in S; every value between them
    // converts exactly.
    const S lo = std::in_range<S>(std::numeric_limits<T>::min()) ? static_cast<S>(std::numeric_limits<T>::min()) : kSMin;
    const S hi = std::in_range<S>(std::numeric_limits<T>::max()) ? static_cast<S>(std::numeric_limits<T>::max()) : kSMax;
    // (Pushed one by one: inserting a list draws a false stringop-overflow
    // warning from GCC 12 at -O2 with debug information.)
    std::vector<S> bad;
    // Values just below lo and S's MIN are out of range whenever lo is above S's MIN; the comma
    // operator pushes both.
    if (lo != kSMin) bad.push_back(static_cast<S>(static_cast<U>(lo) - 1)), bad.push_back(kSMin);
    if (hi != kSMax) bad.push_back(static_cast<S>(static_cast<U>(hi) + 1)), bad.push_back(kSMax);
    // A lossy pair always has a value outside the overlap, so at least one bad value exists.
    ASSERT_FALSE(bad.empty());

    constexpr std::size_t kN = 600;
    std::vector<S> src(kN);
    // The width of the overlap in unsigned arithmetic; when it is the whole of U, span + 1 would
    // wrap to 0, so r is used unreduced.
    const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < kN; ++i) {
        // A fixed pseudo-random sequence, so each run sees the same values.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const U r = static_cast<U>(x >> (i % 17));
        // Lanes cycle through lo, hi and two values lo + r % (span + 1), all inside [lo, hi].
        src[i] = i % 4 == 0 ? lo : i % 4 == 1 ? hi : static_cast<S>(static_cast<U>(lo) + (span == static_cast<U>(-1) ? r : r % (span + 1)));
    }
    std::vector<T> want(kN);
    // A plain cast is exact here, because every source value lies in the overlap.
    for (std::size_t i = 0; i < kN; ++i) want[i] = static_cast<T>(src[i]);

    at_every_level([&](Level) {
        std::vector<T> dst(kN);
        ASSERT_FALSE((convert_slice_int_to_int<S, T>(src, dst, CastOptions<S, T>{})));
        ASSERT_EQ(dst, want);
        for (std::size_t k = 0; k < kN; ++k) {
            std::vector<S> s = src;
            // Each of the 600 positions is tried in turn, cycling through the bad values.
            s[k] = bad[k % bad.size()];
            std::vector<T> d(kN, T(42));
            const CastResult r = convert_slice_int_to_int<S, T>(s, d, CastOptions<S, T>{});
            ASSERT_TRUE(r.has_value()) << k;
            ASSERT_EQ(r->value, to_f64(s[k])) << k;
            // The failure must stop exactly at k: the prefix matches want, the rest keeps 42.
            for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(d[i], i < k ? want[i] : T(42)) << k << " " << i;
        }
    });
}

// Sources of 16 MiB and more take a path of their own (a chunk checked ahead
// of its packing): a clean one converts whole, and a bad element in it or in
// the tail after its chunks stops the conversion there.
template <class S, class T>
void check_streamed_source() {
    SCOPED_TRACE(std::string(element_name<S>()) + " -> " + element_name<T>());
    // For int64 this is 2097152 + 777 = 2097929 elements, so a tail remains after the whole
    // chunks.
    const std::size_t n = (std::size_t{16} << 20) / sizeof(S) + 777;
    std::vector<S> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<S>(i % 100);
    std::vector<T> dst(n);
    ASSERT_FALSE((convert_slice_int_to_int<S, T>(src, dst, CastOptions<S, T>{})));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], T(i % 100)) << i;
    const S bad = std::numeric_limits<S>::max();
    // Positions in the middle, near the end and at the last element.
    for (const std::size_t k : {n / 2 + 13, n - 700, n - 1}) {
        src[k] = bad;
        std::fill(dst.begin(), dst.end(), T(101));
        const CastResult r = convert_slice_int_to_int<S, T>(src, dst, CastOptions<S, T>{});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->value, to_f64(bad));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], i < k ? T(i % 100) : T(101)) << k << " " << i;
        // Restores the element so that only one position is bad in each round.
        src[k] = static_cast<S>(k % 100);
    }
}

// The vector levels' packs and the lane-order permutes after them: int32
// lanes 0, 1, 2, ... come out in that order, as bytes or as 16-bit lanes.
using LaneRow = std::vector<int> (*)(const std::int32_t*);
TAVRIN_BEGIN_V3
std::vector<int> avx_bytes(const std::int32_t* p) {
    using I = simd::v3::AvxInt;
    std::uint8_t out[32];
    // Four loads of eight int32 lanes narrow into 32 bytes that must hold lanes 0..31 in order.
    I::store(out, I::narrow4<false>(I::load(p), I::load(p + 8), I::load(p + 16), I::load(p + 24)));
    return {out, out + 32};
}
std::vector<int> avx_halves(const std::int32_t* p) {
    using I = simd::v3::AvxInt;
    std::int16_t out[16];
    // Two loads of eight lanes narrow into sixteen int16 values.
    I::store(out, I::narrow_in_order<4, true>(I::load(p), I::load(p + 8)));
    return {out, out + 16};
}
TAVRIN_END_LEVEL
std::vector<int> sse_bytes(const std::int32_t* p) {
    using I = simd::baseline::SseInt;
    std::uint8_t out[16];
    // Four loads of four lanes narrow into sixteen bytes.
    I::store(out, I::narrow4<false>(I::load(p), I::load(p + 4), I::load(p + 8), I::load(p + 12)));
    return {out, out + 16};
}
std::vector<int> sse_halves(const std::int32_t* p) {
    using I = simd::baseline::SseInt;
    std::uint16_t out[8];
    // Two loads of four lanes narrow into eight uint16 values.
    I::store(out, I::narrow<4, false>(I::load(p), I::load(p + 4)));
    return {out, out + 8};
}

TEST(IntToInt, VectorPacksKeepLaneOrder) {
    std::int32_t in[32];
    // Values 0..31 fit every narrow type, so only lane order can make the output differ from its
    // index.
    for (int i = 0; i < 32; ++i) in[i] = i;
    const struct {
        const char* name;
        LaneRow row;
        Level level;
    } rows[] = {{"SseInt::narrow4", sse_bytes, Level::Baseline},
                {"SseInt::narrow<4, false>", sse_halves, Level::Baseline},
                {"AvxInt::narrow4 (in_order4)", avx_bytes, Level::V3},
                {"AvxInt::narrow_in_order (in_order)", avx_halves, Level::V3}};
    for (const auto& r : rows) {
        // Rows for a level above the detected one are skipped, so AVX code never runs where it is
        // unavailable.
        if (r.level > dispatch::detected_level()) continue;
        const std::vector<int> got = r.row(in);
        std::vector<int> want(got.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
        EXPECT_EQ(got, want) << r.name;
    }
}

TEST(IntToInt, SourcesBeyondTheCaches) {
    at_every_level([](Level) {
        check_streamed_source<std::int64_t, std::int8_t>();
        check_streamed_source<std::uint64_t, std::int16_t>();
        check_streamed_source<std::uint32_t, std::uint8_t>();
    });
}

}  // namespace

// 64-bit integers into float64 round the exact value once (nearest-even).
TEST(IntToFloat64, SixtyFourBitSourcesRoundOnce) {
    // Near 2^63 doubles are 2048 apart: +1025 rounds up to 2^63+2048, +1024 is a tie that goes to
    // the even 2^63, and +3072 is a tie that goes to 2^63+4096. 2^53+1 ties down to 2^53, and
    // UINT64_MAX rounds to 2^64.
    const std::vector<std::uint64_t> u{UINT64_MAX, (1ull << 63) + 1025, (1ull << 63) + 1024,
                                       (1ull << 63) + 3072, (1ull << 53) + 1, 12345};
    std::vector<double> du(u.size());
    EXPECT_FALSE((convert_slice<std::uint64_t, double>(u, du, {})));
    EXPECT_EQ(du, (std::vector<double>{18446744073709551616.0, 9223372036854777856.0,
                                       9223372036854775808.0, 9223372036854779904.0,
                                       9007199254740992.0, 12345.0}));
    // Just beyond 2^53 doubles are 2 apart: -2^53-1 ties to -2^53, and -2^53-3 ties to the even
    // -2^53-4. Near 2^62 the spacing is 1024, so +513 rounds up to 2^62+1024.
    const std::vector<std::int64_t> s{INT64_MIN, -(1ll << 53) - 1, -(1ll << 53) - 3,
                                      (1ll << 62) + 513, -7};
    std::vector<double> ds(s.size());
    EXPECT_FALSE((convert_slice<std::int64_t, double>(s, ds, {})));
    EXPECT_EQ(ds, (std::vector<double>{-9223372036854775808.0, -9007199254740992.0,
                                       -9007199254740996.0, 4611686018427388928.0, -7.0}));
}
