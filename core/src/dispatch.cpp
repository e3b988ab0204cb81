/*
 * Chooses the instruction level code runs at. read_level ranks the processor as Baseline, SSE41,
 * F16C or V3, each level needing every feature of the one below, and detected_level caps that at
 * TAVRIN_MAX_LEVEL once per process. The active level lives in detail::active, which starts at
 * kUnknown. first_active swaps in the detected level, or returns whatever another thread or
 * force_level stored first. force_level stores a level no higher than the detected one and returns
 * the previous level; unforce_level restores the detected level.
 */
#include "tavrin_core/dispatch.hpp"

#include <atomic>
#include <cstdint>

#include "variants.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Compile-time cap on the detected level (0 baseline .. 3 avx2).
#ifndef TAVRIN_MAX_LEVEL
#define TAVRIN_MAX_LEVEL 3
#endif

namespace tavrin_core::dispatch {

namespace detail {
std::atomic<std::uint8_t> active{kUnknown};
}  // namespace detail

namespace {

#if defined(__x86_64__) || defined(__i386__)
// XCR0, the register state the OS saves; only valid when OSXSAVE is set.
std::uint64_t read_xcr0() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Level read_level() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return Level::Baseline;
    const unsigned ecx1 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        ebx7 = b;
    }
    unsigned ecx_ext1 = 0;
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u) {
        __cpuid(0x80000001u, a, b, c, d);
        ecx_ext1 = c;
    }
    const auto has = [](unsigned reg, unsigned bits) { return (reg & bits) == bits; };

    // All five SSE-era bits must be present, or the level is Baseline.
    if (!has(ecx1, bit_SSE3 | bit_SSSE3 | bit_SSE4_1 | bit_SSE4_2 | bit_POPCNT)) return Level::Baseline;
    // XMM and YMM state both enabled.
    const bool os_avx = has(ecx1, bit_OSXSAVE) && (read_xcr0() & 0x6) == 0x6;
    // F16C is grouped with AVX because both need the OS to save YMM state.
    if (!os_avx || !has(ecx1, bit_AVX | bit_F16C)) return Level::SSE41;
    if (!has(ebx7, bit_AVX2 | bit_BMI | bit_BMI2) || !has(ecx1, bit_FMA) || !has(ecx_ext1, bit_LZCNT)) {
        return Level::F16C;
    }
    return Level::V3;
}
#else
Level read_level() noexcept { return Level::Baseline; }
#endif

Level capped(Level level, Level cap) noexcept { return level < cap ? level : cap; }

}  // namespace

Level detected_level() noexcept {
    // Asked once per process (thread-safe static initialisation).
    static const Level level = capped(read_level(), static_cast<Level>(TAVRIN_MAX_LEVEL));
    return level;
}

Level detail::first_active() noexcept {
    std::uint8_t expected = kUnknown;
    const auto level = static_cast<std::uint8_t>(detected_level());
    // On failure compare_exchange_strong writes the stored level into expected, and that level is
    // returned.
    if (active.compare_exchange_strong(expected, level, std::memory_order_relaxed)) return static_cast<Level>(level);
    return static_cast<Level>(expected);
}

Level active_level() noexcept { return static_cast<Level>(detail::active_index()); }

Level force_level(Level level) noexcept {
    // For example, forcing V3 on a processor detected at F16C stores F16C.
    const Level target = capped(level, detected_level());
    const std::uint8_t previous = detail::active.exchange(static_cast<std::uint8_t>(target), std::memory_order_relaxed);
    // An unset level counts as the detected one, since that is what would have become active.
    return previous == detail::kUnknown ? detected_level() : static_cast<Level>(previous);
}

void unforce_level() noexcept { force_level(detected_level()); }

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Baseline: return "baseline";
        case Level::SSE41: return "sse4.1";
        case Level::F16C: return "f16c";
        case Level::V3: return "avx2";
    }
    // Reached only for a value outside the four named levels.
    return "baseline";
}

}  // namespace tavrin_core::dispatch
