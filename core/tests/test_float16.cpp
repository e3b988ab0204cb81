// Bulk float16 narrowing and widening at every level, against exact
// references, and the float32 -> float16 converter's overflow handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "exact_rounding.hpp"
#include "support.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/float16_impls.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

class Float16Levels : public AtLevel {};
TAVRIN_AT_EVERY_LEVEL(Float16Levels);

float f32(std::uint32_t b) { return std::bit_cast<float>(b); }

// A NaN converted between formats: the sign, all exponent bits, the quiet
// bit, and the payload's leading bits.
std::uint32_t nan_f32_to_f16(std::uint32_t b) {
    return ((b >> 16) & 0x8000) | 0x7E00 | ((b & 0x7FFFFF) >> 13);
}
std::uint32_t nan_f16_to_f32(std::uint32_t b) {
    return ((b & 0x8000) << 16) | 0x7FC00000 | ((b & 0x3FF) << 13);
}
std::uint64_t nan_f16_to_f64(std::uint32_t b) {
    return (std::uint64_t{b & 0x8000} << 48) | 0x7FF8000000000000ull | (std::uint64_t{b & 0x3FF} << 42);
}

// float32 inputs that matter to the narrowing.
std::vector<float> narrowing_inputs() {
    std::vector<float> v;
    // Every finite float16 value, the midpoints between neighbours (65520
    // past the largest), and one float32 step either side of both.
    for (std::uint32_t b = 0; b < 0x7C00; ++b) {
        for (const float sign : {1.0f, -1.0f}) {
            const double lo = decode_half(static_cast<std::uint16_t>(b));
            const double hi = b + 1 == 0x7C00 ? 65536.0 : decode_half(static_cast<std::uint16_t>(b + 1));
            for (const double x : {lo, (lo + hi) / 2}) {
                const float f = sign * static_cast<float>(x);
                v.insert(v.end(), {f, std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY)});
            }
        }
    }
    // Every float32 exponent, subnormals included, with random fractions.
    std::mt19937 rng(20261212);
    for (std::uint32_t e = 0; e < 255; ++e)
        for (int k = 0; k < 64; ++k) v.push_back(f32((rng() & 0x807FFFFFu) | (e << 23)));
    // NaNs: signalling and quiet, payload bits at and around the ones kept.
    for (const std::uint32_t sign : {0u, 0x80000000u}) {
        for (const std::uint32_t quiet : {0u, 0x400000u}) {
            std::vector<std::uint32_t> payloads = {0, 0x3FFFFF, 0x1FFF, 0x2000, 0x3FE000, 0x155555, 0x2AAAAA};
            for (int k = 0; k < 22; ++k) payloads.push_back(1u << k);
            for (const std::uint32_t p : payloads) {
                if (quiet == 0 && p == 0) continue;
                v.push_back(f32(sign | 0x7F800000u | quiet | p));
            }
        }
    }
    for (const float x : {0.0f, -0.0f, INFINITY, -INFINITY, 65504.0f, 65519.996f, 65520.0f, 65536.0f,
                          std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min()}) {
        v.insert(v.end(), {x, -x});
    }
    return v;
}

std::uint32_t expected_half(float x) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    if (std::isnan(x)) return nan_f32_to_f16(b);
    return f16_bits(static_cast<f16>(round_double(x, kHalf, RoundingMode::NearestEven)));
}

// Blocks of every length 0..17 in turn, so that every input also goes
// through the element-wise tail.
template <class F>
void in_blocks(std::size_t n, F convert) {
    for (std::size_t start = 0, len = 0; start < n; start += len, len = (len + 1) % 18) {
        convert(start, std::min(len, n - start));
    }
}

TEST_P(Float16Levels, NarrowsOnceToNearestEven) {
    const std::vector<float> src = narrowing_inputs();
    std::vector<f16> dst(src.size());
    in_blocks(src.size(), [&](std::size_t i, std::size_t n) { narrow_to_f16(src.data() + i, dst.data() + i, n); });
    for (std::size_t i = 0; i < src.size(); ++i) {
        ASSERT_EQ(f16_bits(dst[i]), expected_half(src[i])) << std::hex << std::bit_cast<std::uint32_t>(src[i]);
    }
}

TEST_P(Float16Levels, WidensEveryEncodingExactly) {
    std::vector<f16> src(65536);
    for (std::uint32_t b = 0; b < 65536; ++b) src[b] = f16_from_bits(static_cast<std::uint16_t>(b));
    std::vector<float> d32(65536);
    std::vector<double> d64(65536);
    in_blocks(src.size(), [&](std::size_t i, std::size_t n) {
        widen_from_f16(src.data() + i, d32.data() + i, n);
        widen_from_f16(src.data() + i, d64.data() + i, n);
    });
    for (std::uint32_t b = 0; b < 65536; ++b) {
        if ((b & 0x7FFF) > 0x7C00) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(d32[b]), nan_f16_to_f32(b)) << std::hex << b;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(d64[b]), nan_f16_to_f64(b)) << std::hex << b;
        } else {
            const double want = decode_half(static_cast<std::uint16_t>(b));
            ASSERT_EQ(std::bit_cast<std::uint64_t>(d64[b]), std::bit_cast<std::uint64_t>(want)) << std::hex << b;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(d32[b]), std::bit_cast<std::uint32_t>(static_cast<float>(want)))
                << std::hex << b;
        }
    }
}

// float64 inputs that matter to the narrowing: every float16 value and
// midpoint (as in narrowing_inputs), one float64 step either side, values a
// little either side that round to them in float32 (where rounding twice
// goes wrong), float32 values' neighbours, and NaNs.
std::vector<double> narrowing_inputs_f64() {
    std::vector<double> v;
    for (std::uint32_t b = 0; b < 0x7C00; ++b) {
        for (const double sign : {1.0, -1.0}) {
            const double lo = decode_half(static_cast<std::uint16_t>(b));
            const double hi = b + 1 == 0x7C00 ? 65536.0 : decode_half(static_cast<std::uint16_t>(b + 1));
            for (const double x : {lo, (lo + hi) / 2}) {
                const double f = sign * x;
                const double step = std::ldexp(std::max(std::fabs(f), 0x1p-24), -40);
                v.insert(v.end(), {f, std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY), f - step, f + step});
            }
        }
    }
    for (const float x : narrowing_inputs()) {
        if (std::isnan(x)) continue;
        const double d = x;
        v.insert(v.end(), {d, std::nextafter(d, -INFINITY), std::nextafter(d, INFINITY)});
    }
    for (const std::uint64_t b : {0x7FF0000000000001ull, 0xFFF4000000000000ull, 0x7FFABCDE12345678ull,
                                  0xFFF8000000000000ull, 0x7FF0000010000000ull, 0x7FFFFFFFFFFFFFFFull}) {
        v.push_back(std::bit_cast<double>(b));
    }
    for (const double x : {1e300, std::numeric_limits<double>::denorm_min(), 0x1p-25, 0x1p-26 * 3, 1e-30}) {
        v.insert(v.end(), {x, -x});
    }
    return v;
}

template <class S>
std::uint32_t expected_half(S x, RoundingMode mode) {
    if (std::isnan(x)) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(static_cast<double>(x));
        return static_cast<std::uint32_t>(((b >> 48) & 0x8000) | 0x7E00 | ((b & 0xFFFFFFFFFFFFFull) >> 42));
    }
    return f16_bits(static_cast<f16>(round_double(x, kHalf, mode)));
}

// Both sources under every mode, rounded once, in blocks of every length;
// the results stay in range-unchecked (overflows become infinities or the
// largest value, as the mode says).
template <class S>
void expect_every_mode(const std::vector<S>& src) {
    for (const RoundingMode mode : kAllModes) {
        std::vector<f16> dst(src.size());
        in_blocks(src.size(), [&](std::size_t i, std::size_t n) {
            ASSERT_EQ(narrow_to_f16(src.data() + i, dst.data() + i, n, mode, false), n);
        });
        for (std::size_t i = 0; i < src.size(); ++i) {
            ASSERT_EQ(f16_bits(dst[i]), expected_half(src[i], mode))
                << "mode " << static_cast<int>(mode) << " value " << std::hexfloat << static_cast<double>(src[i]);
        }
    }
}

TEST_P(Float16Levels, NarrowsOnceUnderEveryMode) {
    expect_every_mode(narrowing_inputs());
    expect_every_mode(narrowing_inputs_f64());
}

// Short blocks at every offset modulo the vector width write exactly their
// own elements.
TEST_P(Float16Levels, ShortBlocksWriteOnlyTheirElements) {
    std::vector<float> src(40);
    std::vector<f16> half(40);
    for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<float>(i) + 0.25f;  // exact in float16
        half[i] = static_cast<f16>(src[i]);
    }
    const f16 mark16 = static_cast<f16>(-9.0f);
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t n = 0; n <= 17; ++n) {
            std::vector<f16> d16(src.size(), mark16);
            std::vector<float> d32(src.size(), -9.0f);
            std::vector<double> d64(src.size(), -9.0);
            narrow_to_f16(src.data() + start, d16.data() + start, n);
            widen_from_f16(half.data() + start, d32.data() + start, n);
            widen_from_f16(half.data() + start, d64.data() + start, n);
            for (std::size_t i = 0; i < src.size(); ++i) {
                const bool inside = i >= start && i < start + n;
                const double want = inside ? static_cast<double>(src[i]) : -9.0;
                ASSERT_EQ(static_cast<double>(d16[i]), want) << start << " " << n << " " << i;
                ASSERT_EQ(static_cast<double>(d32[i]), want) << start << " " << n << " " << i;
                ASSERT_EQ(d64[i], want) << start << " " << n << " " << i;
            }
        }
    }
}

// Source values in [0, 48], exact in float16, with an overflow at k (none
// when k is past the end) and, if `others`, infinities and a NaN around k
// that are not overflows.
std::vector<float> with_overflow_at(std::size_t len, std::size_t k, bool others) {
    std::vector<float> src(len);
    for (std::size_t i = 0; i < len; ++i) src[i] = static_cast<float>(i % 97) * 0.5f;
    if (others) {
        for (const std::size_t j : {std::size_t{3}, k / 2, k - 1, k + 1}) {
            if (j < len && j != k) src[j] = j % 2 ? -INFINITY : INFINITY;
        }
        if (k >= 2 && k - 2 < len) src[k - 2] = std::numeric_limits<float>::quiet_NaN();
    }
    const float overflows[] = {65520.0f, -70000.0f, std::numeric_limits<float>::max()};
    if (k < len) src[k] = overflows[k % 3];
    return src;
}

// An overflow at every position of the vector lanes and the tail.
TEST_P(Float16Levels, NarrowingStopsAtTheFirstOverflow) {
    constexpr std::size_t kLen = 43;
    const f16 mark = static_cast<f16>(-9.0f);
    for (std::size_t k = 0; k <= kLen; ++k) {
        for (const bool others : {false, true}) {
            const std::vector<float> src = with_overflow_at(kLen, k, others);
            std::vector<f16> dst(kLen, mark);
            ASSERT_EQ(narrow_to_f16_until_overflow(src.data(), dst.data(), kLen), k) << others;
            for (std::size_t i = 0; i < kLen; ++i) {
                const std::uint32_t want = i < k ? expected_half(src[i]) : f16_bits(mark);
                ASSERT_EQ(f16_bits(dst[i]), want) << "k " << k << " others " << others << " i " << i;
            }
        }
    }
}

// float32 -> float16 through the converter, nearest-even and map-less: the
// error and the elements written under each out-of-range mode.
TEST_P(Float16Levels, ConverterReportsTheFirstOverflowUnlessClamped) {
    constexpr std::size_t kLen = 800;
    const f16 mark = static_cast<f16>(-9.0f);
    for (const std::size_t k : {0, 9, 256, 799}) {
        const std::vector<float> src = with_overflow_at(kLen, k, true);
        for (const auto oor : {std::optional<OutOfRangeMode>{}, std::optional{OutOfRangeMode::Wrap},
                               std::optional{OutOfRangeMode::Clamp}}) {
            const CastOptions<float, f16> opt{{}, oor, RoundingMode::NearestEven};
            std::vector<f16> dst(kLen, mark);
            const CastResult r = convert_slice<float, f16>(src, dst, opt);
            const bool clamp = oor == OutOfRangeMode::Clamp;
            if (clamp) {
                EXPECT_EQ(r, std::nullopt) << k;
            } else {
                EXPECT_EQ(r, CastError::out_of_range(src[k], -65504.0, 65504.0)) << k;
            }
            const std::size_t written = clamp ? kLen : k;
            for (std::size_t i = 0; i < kLen; ++i) {
                const std::uint32_t want = i < written ? expected_half(src[i]) : f16_bits(mark);
                ASSERT_EQ(f16_bits(dst[i]), want) << "k " << k << " i " << i;
            }
        }
    }
}

}  // namespace
