// Run-time selection of the instruction-set level that the dispatched loops
// (clamping kernels, float-to-integer chunks, float16 bulk conversions, the
// integer widening and narrowing loops) run at. The processor is asked once;
// every later call reads a cached answer.
#pragma once

#include <cstdint>

namespace tavrin_core::dispatch {

// Ordered: each level includes the ones before it.
enum class Level : std::uint8_t {
    Baseline,  // SSE2 (x86-64's baseline; 32-bit x86 builds use -msse2)
    SSE41,     // x86-64-v2: SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT
    F16C,      // SSE41 with AVX and F16C, the AVX register state enabled by the OS
    V3,        // x86-64-v3: F16C with AVX2, BMI1, BMI2, FMA and LZCNT
};

inline constexpr int kLevelCount = 4;

// The highest level the processor (and the OS) supports, capped by the
// build's TAVRIN_MAX_LEVEL.
Level detected_level() noexcept;

// The level the loops run at: the detected one, or the forced one.
Level active_level() noexcept;

// For tests and benchmarks: runs every loop at `level`, capped at the detected
// level (so it can never reach an instruction the processor lacks). Returns
// the previous active level. Process-wide; not meant for concurrent use
// with conversions on other threads.
Level force_level(Level level) noexcept;

// Back to the detected level.
void unforce_level() noexcept;

// "baseline", "sse4.1", "f16c" or "avx2".
const char* level_name(Level level) noexcept;

// Forces a level for its lifetime, then restores the previous one.
class ScopedLevel {
public:
    explicit ScopedLevel(Level level) noexcept : previous_(force_level(level)) {}
    ~ScopedLevel() { force_level(previous_); }
    ScopedLevel(const ScopedLevel&) = delete;
    ScopedLevel& operator=(const ScopedLevel&) = delete;

private:
    Level previous_;
};

}  // namespace tavrin_core::dispatch
