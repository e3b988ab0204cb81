// The one place that picks a loop's implementation for the active level, and
// the regions its level variants are compiled in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin_core/dispatch.hpp"

// Level regions. Every function defined between TAVRIN_BEGIN_<LEVEL> and
// TAVRIN_END_LEVEL (members, template instances and lambdas included) is
// compiled for that level's instructions, so what a level runs never depends
// on inlining. A level's code, the vector operations it uses included
// (simd/vec.hpp), lives in its region; code shared by several levels is an
// -inl.hpp fragment read into each level's region and namespace. Outside
// the regions stay only scalar functions that every level may call alike
// (element loops, always-inline scalar bodies).
// A function outside every region that takes or returns a 256-bit vector
// gets GCC's -Wpsabi warning, an error under TAVRIN_WERROR; clang refuses
// it outright. Regions sit at namespace scope, and headers are included
// before one opens (a header first read inside it would be compiled for its
// level). Their lambdas capture: GCC gives a captureless lambda's conversion
// thunk no target.
#define TAVRIN_PRAGMA_(x) _Pragma(#x)
#if defined(__clang__)
#define TAVRIN_BEGIN_TARGET_(features) \
    TAVRIN_PRAGMA_(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TAVRIN_END_LEVEL TAVRIN_PRAGMA_(clang attribute pop)
#else
#define TAVRIN_BEGIN_TARGET_(features) TAVRIN_PRAGMA_(GCC push_options) TAVRIN_PRAGMA_(GCC target(features))
#define TAVRIN_END_LEVEL TAVRIN_PRAGMA_(GCC pop_options)
#endif
#define TAVRIN_BEGIN_SSE41 TAVRIN_BEGIN_TARGET_("sse3,ssse3,sse4.1,sse4.2,popcnt")
#define TAVRIN_BEGIN_F16C TAVRIN_BEGIN_TARGET_("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,f16c")
#define TAVRIN_BEGIN_V3 TAVRIN_BEGIN_TARGET_("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi,bmi2,fma,lzcnt,f16c")

namespace tavrin_core::dispatch {

namespace detail {

inline constexpr std::uint8_t kUnknown = 0xFF;

// The active level, kUnknown until first asked.
extern std::atomic<std::uint8_t> active;

// Detects the level and makes it the active one unless a level was forced
// meanwhile; returns the active level.
Level first_active() noexcept;

inline unsigned active_index() noexcept {
    const std::uint8_t a = active.load(std::memory_order_relaxed);
    return a != kUnknown ? a : static_cast<unsigned>(first_active());
}

}  // namespace detail

// A loop's implementations, one per level (nullptr where it has none; a
// null Fn value stands for "no variant from this level up to the next
// given one"). get() gives the one of the highest level at or below the
// active level, or null if there is none; the gaps are filled when the table
// is built, so a call costs one relaxed load and an index.
template <class Fn>
class Variants {
public:
    template <class Baseline, class SSE41, class F16C, class V3>
    constexpr Variants(Baseline baseline, SSE41 sse41, F16C f16c, V3 v3) noexcept : table_{} {
        put(0, baseline);
        put(1, sse41);
        put(2, f16c);
        put(3, v3);
    }

    Fn get() const noexcept { return table_[detail::active_index()]; }

private:
    // Decided on the argument's type, never on comparing addresses (not a
    // constant expression under every compiler option).
    constexpr void put(int level, std::nullptr_t) noexcept { table_[level] = level == 0 ? Fn{} : table_[level - 1]; }
    constexpr void put(int level, Fn fn) noexcept { table_[level] = fn; }

    Fn table_[kLevelCount];
};

// A loop body (an always-inline function) compiled for the baseline and,
// vectorised by the compiler, for the V3 level.
template <auto Body>
struct BaselineLoop;
template <class... A, void (*Body)(A...) noexcept>
struct BaselineLoop<Body> {
    static void run(A... a) noexcept { Body(a...); }
};
TAVRIN_BEGIN_V3
template <auto Body>
struct V3Loop;
template <class... A, void (*Body)(A...) noexcept>
struct V3Loop<Body> {
    static void run(A... a) noexcept { Body(a...); }
};
TAVRIN_END_LEVEL

template <auto Body>
struct BodyLoops {
    static constexpr auto baseline = &BaselineLoop<Body>::run;
    static constexpr auto v3 = &V3Loop<Body>::run;
    static constexpr Variants<decltype(&BaselineLoop<Body>::run)> variants{baseline, nullptr, nullptr, v3};
};

}  // namespace tavrin_core::dispatch
