// Processor features that select code paths at run time. Each answer is
// worked out once per process and then only read.
#pragma once

namespace tavrin_core::cpu {

// The x86 AVX2 level ("V3"): SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, AVX, AVX2,
// BMI1, BMI2, FMA and LZCNT, with the AVX register state enabled by the OS.
bool has_v3() noexcept;

// The F16C conversion instructions (with the AVX register state enabled).
bool has_f16c() noexcept;

}  // namespace tavrin_core::cpu

// Target attribute for code that runs only where has_v3() is true.
#define TAVRIN_TARGET_V3 \
    __attribute__((target("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi,bmi2,fma,lzcnt")))

// Target attribute for code that runs only where has_f16c() is true.
#define TAVRIN_TARGET_F16C __attribute__((target("avx,f16c")))
