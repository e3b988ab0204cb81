// The one place that picks a loop's implementation for the active level, and
// the target attributes its level variants are compiled with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin_core/dispatch.hpp"

// For code that runs only at or above the named level.
#define TAVRIN_TARGET_SSE41 __attribute__((target("sse3,ssse3,sse4.1,sse4.2,popcnt")))
#define TAVRIN_TARGET_F16C __attribute__((target("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,f16c")))
#define TAVRIN_TARGET_V3 \
    __attribute__((target("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi,bmi2,fma,lzcnt,f16c")))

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
    constexpr void put(int level, std::nullptr_t) noexcept { table_[level] = level == 0 ? nullptr : table_[level - 1]; }
    constexpr void put(int level, Fn fn) noexcept { table_[level] = fn; }

    Fn table_[kLevelCount];
};

// A loop body (an always-inline function) compiled for the baseline and,
// vectorised by the compiler, for the V3 level.
template <auto Body>
struct BodyLoops;
template <class... A, void (*Body)(A...) noexcept>
struct BodyLoops<Body> {
    static void baseline(A... a) noexcept { Body(a...); }
    TAVRIN_TARGET_V3 static void v3(A... a) noexcept { Body(a...); }
    static constexpr Variants<void (*)(A...) noexcept> variants{&baseline, nullptr, nullptr, &v3};
};

}  // namespace tavrin_core::dispatch
