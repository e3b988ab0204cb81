/*
 * Three clamping conversions (float32 or float64 to uint8, and float64 to int32), each wrapping
 * its spans and rounding mode in a generic kernel object and passing it to run.
 */
#include "tavrin_core/cpu.hpp"
#include "tavrin_core/simd.hpp"

namespace tavrin_core::simd {

namespace {

// Chooses the path on every call: the kernel's V3 method when cpu::has_v3() reports support, and
// its scalar method otherwise; both give the same CastResult type.
template <class Kernel>
CastResult run(const Kernel& kernel) {
    return cpu::has_v3() ? kernel.run_v3() : kernel.run_scalar();
}

}  // namespace

CastResult try_f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding) {
    return run(generic::F32ToU8ClampKernel{src, dst, rounding});
}

CastResult try_f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst,
                               RoundingMode rounding) {
    return run(generic::F64ToU8ClampKernel{src, dst, rounding});
}

CastResult try_f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst,
                                RoundingMode rounding) {
    return run(generic::F64ToI32ClampKernel{src, dst, rounding});
}

}  // namespace tavrin_core::simd
