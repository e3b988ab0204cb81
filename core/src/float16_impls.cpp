#include "tavrin_core/float16_impls.hpp"

#include <immintrin.h>

#include "tavrin_core/cpu.hpp"

namespace tavrin_core {

namespace {

TAVRIN_TARGET_F16C void widen_block_f16c(const f16* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

void widen_block_soft(const f16* src, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

}  // namespace

void CastFloat<f16>::widen_block(const f16* src, float* dst, std::size_t n) noexcept {
    if (cpu::has_f16c()) {
        widen_block_f16c(src, dst, n);
    } else {
        widen_block_soft(src, dst, n);
    }
}

}  // namespace tavrin_core
