/*
 * Finds out once per process, through CPUID and XCR0, whether the processor and OS support the V3
 * feature set (SSE3 through AVX2, BMI1/2, FMA, LZCNT) and F16C. read_features fills Features,
 * features caches it in a function-local static, and has_v3 also caches the combined answer in an
 * atomic byte.
 */
#include "tavrin_core/cpu.hpp"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace tavrin_core::cpu {

namespace {

struct Features {
    bool sse3 = false, ssse3 = false, sse41 = false, sse42 = false, popcnt = false;
    bool avx = false, avx2 = false, bmi1 = false, bmi2 = false, fma = false, lzcnt = false;
    bool f16c = false;
};

// XCR0, the register state the OS saves; only valid when OSXSAVE is set.
std::uint64_t read_xcr0() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Features read_features() noexcept {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Without CPUID leaf 1, every feature stays false.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const unsigned ecx1 = c;
    // XMM and YMM state both enabled.
    const bool os_avx = (ecx1 & bit_OSXSAVE) != 0 && (read_xcr0() & 0x6) == 0x6;

    // Leaf 7 is queried only when the processor reports it; otherwise ebx7 stays 0, so AVX2 and
    // BMI read as absent.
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

    f.sse3 = (ecx1 & bit_SSE3) != 0;
    f.ssse3 = (ecx1 & bit_SSSE3) != 0;
    f.sse41 = (ecx1 & bit_SSE4_1) != 0;
    f.sse42 = (ecx1 & bit_SSE4_2) != 0;
    f.popcnt = (ecx1 & bit_POPCNT) != 0;
    // AVX, AVX2, FMA and F16C use YMM registers, so they also need os_avx; BMI, POPCNT and LZCNT
    // do not.
    f.avx = os_avx && (ecx1 & bit_AVX) != 0;
    f.avx2 = os_avx && (ebx7 & bit_AVX2) != 0;
    f.bmi1 = (ebx7 & bit_BMI) != 0;
    f.bmi2 = (ebx7 & bit_BMI2) != 0;
    f.fma = os_avx && (ecx1 & bit_FMA) != 0;
    f.lzcnt = (ecx_ext1 & bit_LZCNT) != 0;
    f.f16c = os_avx && (ecx1 & bit_F16C) != 0;
    return f;
}

const Features& features() noexcept {
    static const Features f = read_features();
    return f;
}

bool v3_present(const Features& f) noexcept {
    return f.sse3 && f.ssse3 && f.sse41 && f.sse42 && f.popcnt && f.avx && f.avx2 && f.bmi1 &&
           f.bmi2 && f.fma && f.lzcnt;
}

// 255: not yet known; 1: present; 0: absent. Racing first calls store the
// same answer.
std::atomic<std::uint8_t> v3_level{255};

}  // namespace

bool has_v3() noexcept {
    std::uint8_t level = v3_level.load(std::memory_order_relaxed);
    // Only the first calls pay for the feature check; later calls read the cached byte.
    if (level == 255) {
        level = v3_present(features()) ? 1 : 0;
        v3_level.store(level, std::memory_order_relaxed);
    }
    return level == 1;
}

bool has_f16c() noexcept { return features().f16c; }

}  // namespace tavrin_core::cpu
