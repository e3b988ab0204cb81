/*
 * Checks the three clamping float-to-integer kernels against the exact reference rounding with
 * Range::Clamp, each at every dispatch level it can be forced to. The typed suite pairs each
 * kernel with a level. SetUp skips levels the processor lacks and holds a ScopedLevel until
 * TearDown. Sources sit in a GuardedSource, so a read past the last element faults, and
 * destinations carry sentinels past what may be written. The tests cover every tail length and
 * mode, a NaN ending the run with chunk-sized writes, broken preconditions throwing
 * std::logic_error, and the dispatching entries called directly.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "reference.hpp"
#include "simd/kernels.hpp"
#include "support.hpp"

using namespace tavrin_core;
using tavrin_core::dispatch::Level;

namespace {

// NearestAway is left out: the kernels reject it with std::logic_error, as
// BrokenPreconditionsThrow checks.
constexpr RoundingMode kKernelModes[] = {RoundingMode::NearestEven, RoundingMode::TowardsZero,
                                         RoundingMode::TowardsPositive, RoundingMode::TowardsNegative};

// `count` values of S placed so that the byte after the last one is on an
// inaccessible page: reading past the end faults.
template <class S>
class GuardedSource {
public:
    // Maps two pages and makes the second inaccessible; the values are copied to end exactly at
    // its start, so they must fit in one page. With no values, data_ points at the guard page and
    // the span is empty.
    explicit GuardedSource(const std::vector<S>& values) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
        mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
        data_ = reinterpret_cast<S*>(static_cast<char*>(base_) + page_) - values.size();
        if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(S));
        size_ = values.size();
    }
    // Unmaps both pages; copying is deleted so only one object ever unmaps the mapping.
    ~GuardedSource() { munmap(base_, 2 * page_); }
    GuardedSource(const GuardedSource&) = delete;
    GuardedSource& operator=(const GuardedSource&) = delete;
    std::span<const S> span() const { return {data_, size_}; }

private:
    std::size_t page_ = 0;
    void* base_ = nullptr;
    S* data_ = nullptr;
    std::size_t size_ = 0;
};

// The kernels, each reached through its dispatching entry.
struct F32ToU8 {
    using S = float;
    using T = std::uint8_t;
    static CastResult run(std::span<const S> src, std::span<T> dst, RoundingMode mode) {
        return simd::try_f32_to_u8_clamp(src, dst, mode);
    }
};
struct F64ToU8 {
    using S = double;
    using T = std::uint8_t;
    static CastResult run(std::span<const S> src, std::span<T> dst, RoundingMode mode) {
        return simd::try_f64_to_u8_clamp(src, dst, mode);
    }
};
struct F64ToI32 {
    using S = double;
    using T = std::int32_t;
    static CastResult run(std::span<const S> src, std::span<T> dst, RoundingMode mode) {
        return simd::try_f64_to_i32_clamp(src, dst, mode);
    }
};

// A kernel run at one level, forced.
template <class K, Level L>
struct AtLevel {
    using Kernel = K;
    static constexpr Level level = L;
};

template <class P>
class ClampKernels : public ::testing::Test {
protected:
    using K = typename P::Kernel;
    using S = typename K::S;
    using T = typename K::T;
    // Lanes of the widest level; elements per chunk at this level.
    static constexpr std::size_t lanes = simd::clamp_chunk_lanes<S>(Level::V3);
    static constexpr std::size_t chunk = simd::clamp_chunk_lanes<S>(P::level);

    // A level above the detected one is skipped rather than capped, so no test runs at a level
    // other than the one it names.
    void SetUp() override {
        if (P::level > dispatch::detected_level()) {
            GTEST_SKIP() << "processor (or build) lacks the " << dispatch::level_name(P::level) << " level";
        }
        forced_.emplace(P::level);
    }
    void TearDown() override { forced_.reset(); }

    static CastResult run(std::span<const S> src, std::span<T> dst, RoundingMode mode) {
        return K::run(src, dst, mode);
    }

    // Round by the mode, clamp to T's range: exact arithmetic.
    static T expected(S v, RoundingMode mode) {
        // Float and double widen exactly to double; under Clamp only a NaN yields no stored value,
        // and the callers pass none here.
        return *ref::expected<T>(static_cast<double>(v), mode, ref::Range::Clamp).stored;
    }

private:
    std::optional<dispatch::ScopedLevel> forced_;
};

template <class... Ks>
struct AtEveryLevel {
    using type = ::testing::Types<AtLevel<Ks, Level::Baseline>..., AtLevel<Ks, Level::SSE41>...,
                                  AtLevel<Ks, Level::F16C>..., AtLevel<Ks, Level::V3>...>;
};
using KernelsAtLevels = AtEveryLevel<F32ToU8, F64ToU8, F64ToI32>::type;

class KernelNames {
public:
    template <class P>
    static std::string GetName(int) {
        const char* k = std::is_same_v<typename P::Kernel, F32ToU8>   ? "F32ToU8"
                        : std::is_same_v<typename P::Kernel, F64ToU8> ? "F64ToU8"
                                                                      : "F64ToI32";
        return std::string(k) + "_" + tavrin_test::level_id(P::level);
    }
};
TYPED_TEST_SUITE(ClampKernels, KernelsAtLevels, KernelNames);

// Every tail length, values around the bounds and the ties; nothing is read
// past the source, nothing written past its length.
TYPED_TEST(ClampKernels, EveryLengthAtEveryLevel) {
    using S = typename TestFixture::S;
    using T = typename TestFixture::T;
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    // The bounds plus or minus 0.5 give ties and just-out values at T's ends: for uint8 they are
    // 254.5, 255.5, -0.5 and 0.5.
    const double pool[] = {254.5, 255.5, 2.5, 0.5, -0.5, -0.7, 300, -0.4, -0.0, 1.5, hi - 0.5, hi + 0.5,
                           lo - 0.5, lo + 0.5, 1e10, -1e10, INFINITY, -INFINITY, 3.7, -3.7};
    constexpr std::size_t pool_size = std::size(pool);
    // No pool entry rounds or clamps to 77 for these targets, so a stray write past n shows.
    constexpr T sentinel = 77;
    // Lengths up to five widest-level chunks plus one cover every tail length at each level, with
    // several full chunks before the tail.
    for (std::size_t n = 0; n <= 5 * TestFixture::lanes + 1; ++n) {
        for (std::size_t shift = 0; shift < pool_size; shift += 7) {
            std::vector<S> values(n);
            for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<S>(pool[(i + shift) % pool_size]);
            const GuardedSource<S> src(values);
            for (const RoundingMode mode : kKernelModes) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " mode=" << int(mode));
                // Three sentinels past n catch writes beyond the source length; a destination
                // longer than the source is accepted.
                std::vector<T> dst(n + 3, sentinel);
                ASSERT_FALSE(TestFixture::run(src.span(), dst, mode).has_value());
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_EQ(dst[i], TestFixture::expected(values[i], mode)) << "x=" << values[i];
                }
                for (std::size_t i = n; i < n + 3; ++i) EXPECT_EQ(dst[i], sentinel);
            }
        }
    }
}

// A NaN is NonFinite; at the vector level the elements of its chunk before
// it stay unwritten, at the one-element levels every element before it is written.
// The slice spans the vector level's steps of four chunks, and a tail.
TYPED_TEST(ClampKernels, NanLeavesItsChunkUnwritten) {
    using S = typename TestFixture::S;
    using T = typename TestFixture::T;
    constexpr T sentinel = 77;
    // Nine chunks and half of one at the widest level, so the NaN falls in a first four-chunk
    // step, a second one, a lone chunk and the tail.
    const std::size_t n = 9 * TestFixture::lanes + TestFixture::lanes / 2;
    for (std::size_t bad = 0; bad < n; ++bad) {
        SCOPED_TRACE(testing::Message() << "bad=" << bad);
        std::vector<S> values(n, S(3));
        values[bad] = static_cast<S>(NAN);
        const GuardedSource<S> src(values);
        std::vector<T> dst(n, sentinel);
        const CastResult got = TestFixture::run(src.span(), dst, RoundingMode::NearestEven);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind, CastError::Kind::NonFinite);
        EXPECT_TRUE(std::isnan(got->value));
        // The written prefix ends at the start of the NaN's chunk: with a chunk of 8 and the NaN
        // at 21, elements 0 to 15 hold 3; with a chunk of 1 every element before the NaN is
        // written.
        const std::size_t written = bad - bad % TestFixture::chunk;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(dst[i], i < written ? T{3} : sentinel) << i;
    }
}

// Broken preconditions throw and never write outside the destination.
TYPED_TEST(ClampKernels, BrokenPreconditionsThrow) {
    using S = typename TestFixture::S;
    using T = typename TestFixture::T;
    constexpr T sentinel = 77;
    const std::size_t n = 2 * TestFixture::lanes + 1;
    const std::vector<S> values(n, S(5));
    std::vector<T> dst(n, sentinel);
    EXPECT_THROW(TestFixture::run(values, dst, RoundingMode::NearestAway), std::logic_error);
    EXPECT_EQ(dst[0], sentinel);
    // A NaN met first is still reported; an empty source rounds nothing.
    std::vector<S> nan_first = values;
    nan_first[0] = static_cast<S>(NAN);
    EXPECT_TRUE(TestFixture::run(nan_first, dst, RoundingMode::NearestAway).has_value());
    EXPECT_FALSE(TestFixture::run({}, dst, RoundingMode::NearestAway).has_value());

    // A short destination: the elements before its end are written, nothing
    // after it.
    for (std::size_t len = 0; len < n; ++len) {
        std::vector<T> buffer(n, sentinel);
        EXPECT_THROW(TestFixture::run(values, std::span<T>(buffer).first(len), RoundingMode::TowardsZero),
                     std::logic_error);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], i < len ? T{5} : sentinel) << len << " " << i;
    }
}

// The dispatching entries give the kernels' results.
TEST(ClampEntries, DispatchConverts) {
    const float f32[] = {254.5f, -1.0f, 1e9f, 2.5f};
    std::uint8_t u8[4] = {};
    // Under TowardsPositive, 254.5 goes to 255, -1 clamps to 0, 1e9 clamps to 255 and 2.5 goes to
    // 3.
    ASSERT_FALSE(simd::try_f32_to_u8_clamp(f32, u8, RoundingMode::TowardsPositive).has_value());
    EXPECT_EQ(std::vector<int>(u8, u8 + 4), (std::vector<int>{255, 0, 255, 3}));

    // Under NearestEven, 2147483647.5 is a tie whose even neighbour 2147483648 exceeds the maximum
    // and clamps back; -2147483648.5 ties to the even -2147483648, which is in range; -0.4 gives
    // 0.
    const double f64[] = {2147483647.5, -2147483648.5, -2147483648.5, -0.4, 1e10};
    std::int32_t i32[5] = {};
    ASSERT_FALSE(simd::try_f64_to_i32_clamp(f64, i32, RoundingMode::NearestEven).has_value());
    EXPECT_EQ(std::vector<std::int32_t>(i32, i32 + 5),
              (std::vector<std::int32_t>{2147483647, -2147483648, -2147483648, 0, 2147483647}));
    // The first four values under TowardsNegative: the large one clamps to 255, and both negatives
    // clamp to 0, -0.4 included since it floors to -1.
    ASSERT_FALSE(simd::try_f64_to_u8_clamp(std::span(f64).first(4), u8, RoundingMode::TowardsNegative).has_value());
    EXPECT_EQ(std::vector<int>(u8, u8 + 4), (std::vector<int>{255, 0, 0, 0}));
}

}  // namespace
