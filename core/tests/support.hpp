// Shared by the core tests: float16 encodings decoded by hand, the element
// pairs as GoogleTest type lists, and running a test at every dispatch level
// the processor has.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_core/dispatch.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/pairs.hpp"

namespace tavrin_test {

// std::numeric_limits with float16 filled in: g++ 12 leaves it unspecialized
// for _Float16, where every value it gives is zero.
template <class T>
struct Limits : std::numeric_limits<T> {};
template <>
struct Limits<tavrin_core::f16> {
    static constexpr tavrin_core::f16 max() noexcept { return tavrin_core::f16_from_bits(0x7BFF); }
    static constexpr tavrin_core::f16 lowest() noexcept { return tavrin_core::f16_from_bits(0xFBFF); }
    static constexpr tavrin_core::f16 infinity() noexcept { return tavrin_core::f16_from_bits(0x7C00); }
    static constexpr tavrin_core::f16 quiet_NaN() noexcept { return tavrin_core::f16_from_bits(0x7E00); }
};

// The value of a float16 encoding that is not a NaN, infinities included.
inline double decode_half(std::uint16_t b) {
    const int e = (b >> 10) & 0x1F;
    const int m = b & 0x3FF;
    const double mag = e == 31 ? std::numeric_limits<double>::infinity()
                       : e == 0 ? std::ldexp(m, -24)
                                : std::ldexp(m + 1024, e - 25);
    return (b & 0x8000) ? -mag : mag;
}

template <class S_, class T_>
struct Pair {
    using S = S_;
    using T = T_;
};

// Names typed tests by their pair: "float16_to_int8".
class PairNames {
public:
    template <class P>
    static std::string GetName(int) {
        return std::string(tavrin_core::element_name<typename P::S>()) + "_to_" +
               tavrin_core::element_name<typename P::T>();
    }
};

namespace detail {
template <class First, class... Rest>
struct DropFirst {
    using type = ::testing::Types<Rest...>;
};
}  // namespace detail

#define TAVRIN_TEST_PAIR(S, T) , ::tavrin_test::Pair<S, T>
// Every float -> integer pair.
using FloatToIntPairList = detail::DropFirst<void TAVRIN_FOR_EACH_FLOAT_INT(TAVRIN_TEST_PAIR)>::type;
#undef TAVRIN_TEST_PAIR

using tavrin_core::dispatch::Level;

inline constexpr Level kAllLevels[] = {Level::Baseline, Level::SSE41, Level::F16C, Level::V3};

// The levels up to the detected one.
inline std::vector<Level> levels_present() {
    std::vector<Level> out;
    for (const Level l : kAllLevels) {
        if (l <= tavrin_core::dispatch::detected_level()) out.push_back(l);
    }
    return out;
}

// Runs `body` once at each level the processor has, the level forced.
template <class F>
void at_every_level(F body) {
    for (const Level l : levels_present()) {
        SCOPED_TRACE(testing::Message() << "level " << tavrin_core::dispatch::level_name(l));
        const tavrin_core::dispatch::ScopedLevel forced(l);
        body(l);
    }
}

// A fixture over the four levels: a level the processor lacks is skipped,
// the others run forced to it.
class AtLevel : public ::testing::TestWithParam<Level> {
protected:
    void SetUp() override {
        if (GetParam() > tavrin_core::dispatch::detected_level()) {
            GTEST_SKIP() << "processor (or build) lacks the " << tavrin_core::dispatch::level_name(GetParam())
                         << " level";
        }
        forced_.emplace(GetParam());
    }
    void TearDown() override { forced_.reset(); }

private:
    std::optional<tavrin_core::dispatch::ScopedLevel> forced_;
};

// A level as a test-name part.
inline std::string level_id(Level level) {
    switch (level) {
        case Level::Baseline: return "Baseline";
        case Level::SSE41: return "SSE41";
        case Level::F16C: return "F16C";
        case Level::V3: return "V3";
    }
    return "Unknown";
}

inline std::string level_param_name(const ::testing::TestParamInfo<Level>& info) { return level_id(info.param); }

#define TAVRIN_AT_EVERY_LEVEL(Suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::ValuesIn(::tavrin_test::kAllLevels), \
                             ::tavrin_test::level_param_name)

}  // namespace tavrin_test
