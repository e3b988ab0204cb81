// The level detection, forcing, and the picking of level variants.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support.hpp"
#include "tavrin_core/dispatch.hpp"
#include "variants.hpp"

using namespace tavrin_core::dispatch;

namespace {

// ScopedLevel never raises the active level above the detected one, nests, and restores whatever
// was active when it was made.
TEST(Dispatch, ForcingIsCappedAtTheDetectedLevelAndRestored) {
    const Level detected = detected_level();
    ASSERT_EQ(active_level(), detected);
    for (const Level want : tavrin_test::kAllLevels) {
        SCOPED_TRACE(level_name(want));
        {
            const ScopedLevel forced(want);
            EXPECT_EQ(active_level(), want <= detected ? want : detected);
            EXPECT_EQ(detected_level(), detected);
            // Nested: returns the previous level, restores it on leaving.
            {
                const ScopedLevel baseline(Level::Baseline);
                EXPECT_EQ(active_level(), Level::Baseline);
            }
            EXPECT_EQ(active_level(), want <= detected ? want : detected);
        }
        EXPECT_EQ(active_level(), detected);
    }
    // force_level returns the level active before the call: the detected one first, then the
    // Baseline just forced. Forcing V3 is capped, so the active level is the detected one again.
    EXPECT_EQ(force_level(Level::Baseline), detected);
    EXPECT_EQ(force_level(Level::V3), Level::Baseline);
    EXPECT_EQ(active_level(), detected);
    force_level(Level::Baseline);
    unforce_level();
    EXPECT_EQ(active_level(), detected);
}

TEST(Dispatch, LevelNames) {
    EXPECT_STREQ(level_name(Level::Baseline), "baseline");
    EXPECT_STREQ(level_name(Level::SSE41), "sse4.1");
    EXPECT_STREQ(level_name(Level::F16C), "f16c");
    EXPECT_STREQ(level_name(Level::V3), "avx2");
}

// The level detection agrees with the compiler's own reading of the
// processor (within the build's cap).
TEST(Dispatch, DetectionAgreesWithTheCompiler) {
    // Fills in the processor data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    // The levels are cumulative: SSE41 needs the whole feature set listed here, F16C adds AVX and
    // F16C, and V3 adds AVX2, FMA, BMI1 and BMI2.
    const bool v2 = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt") &&
                    __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    // (clang 16 does not know "f16c" there: CPUID leaf 1, ECX bit 29.)
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool has_f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    const bool f16c = v2 && __builtin_cpu_supports("avx") && has_f16c;
    const bool v3 = f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    const Level cpu = v3 ? Level::V3 : f16c ? Level::F16C : v2 ? Level::SSE41 : Level::Baseline;
    Level cap = Level::V3;
    for (const Level l : tavrin_test::kAllLevels) {
        // The build's cap is given as a level name; when no name matches, cap stays V3.
        if (std::strcmp(level_name(l), TAVRIN_TEST_MAX_LEVEL) == 0) cap = l;
    }
    // std::min relies on Level ordering the levels from Baseline to V3.
    EXPECT_EQ(detected_level(), std::min(cpu, cap)) << "build cap " << TAVRIN_TEST_MAX_LEVEL;
}

using Fn = int (*)();
int at_baseline() { return 0; }
int at_f16c() { return 2; }
int at_v3() { return 3; }

// The highest variant at or below the active level; null below the first.
TEST(Dispatch, VariantsPickTheHighestAtOrBelowTheActiveLevel) {
    // Variants holds one entry per level. full lacks an SSE41 entry, so at SSE41 the baseline
    // entry is picked, as want_full shows; v3_only yields null at every level below V3.
    constexpr Variants<Fn> full{&at_baseline, nullptr, &at_f16c, &at_v3};
    constexpr Variants<Fn> v3_only{nullptr, nullptr, nullptr, &at_v3};
    const int want_full[] = {0, 0, 2, 3};
    tavrin_test::at_every_level([&](Level l) {
        // Indexing by the level's integer value assumes Baseline to V3 are 0 to 3, in kAllLevels
        // order.
        EXPECT_EQ(full.get()(), want_full[static_cast<int>(l)]);
        EXPECT_EQ(v3_only.get() != nullptr, l == Level::V3);
    });
}

}  // namespace
