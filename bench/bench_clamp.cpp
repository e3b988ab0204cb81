// The three clamping kernels at the V3 and the baseline level against the
// converter's element loop doing the same work (a one-entry map that never
// matches keeps the converter off the kernels).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_data.hpp"
#include "simd/kernels.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/dispatch.hpp"

using namespace tavrin_core;
using tavrin_bench::source;

namespace {

// Both the kernels and the element loop round to nearest-even, so every case produces the same
// results and only the speed differs.
constexpr RoundingMode kMode = RoundingMode::NearestEven;

// V3 and Scalar call the same kernel at two forced dispatch levels; ElementLoop calls the
// converter instead, at the baseline level.
enum class Way { V3, Scalar, ElementLoop };

template <class S, class T>
using KernelFn = CastResult (*)(std::span<const S>, std::span<T>, RoundingMode);

template <class S, class T>
void run(benchmark::State& state, KernelFn<S, T> kernel, Way way, double lo, double hi) {
    // force_level caps at the detected level, so without this skip a V3 case would quietly run
    // below V3 and report misleading numbers.
    if (way == Way::V3 && dispatch::detected_level() < dispatch::Level::V3) {
        state.SkipWithError("no AVX2 level");
        return;
    }
    // Scalar and ElementLoop both run at Baseline; the previous level is restored when run
    // returns.
    const dispatch::ScopedLevel level(way == Way::V3 ? dispatch::Level::V3 : dispatch::Level::Baseline);
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<S> src = source<S>(n, lo, hi);
    std::vector<T> dst(n);
    // The sources are finite draws from [lo, hi), so a NaN key matches none of them.
    const MapEntry<S, T> never[] = {{static_cast<S>(NAN), T{0}}};
    const CastOptions<S, T> loop_options{never, OutOfRangeMode::Clamp, kMode};
    for (auto _ : state) {
        CastResult r;
        if (way == Way::ElementLoop) {
            r = convert_slice_float_to_int<S, T>(src, dst, loop_options);
        } else {
            r = kernel(src, dst, kMode);
        }
        // Keeping the result and the destination alive, and clobbering memory, stops the compiler
        // from dropping the stores as unused.
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    // Counts bytes read plus bytes written: f64 to u8 at n = 1e6 is 9e6 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (sizeof(S) + sizeof(T))));
}

// Of the range [-50, 300), about 50/350 falls below 0 and 45/350 above 255, so roughly a quarter
// of the elements are clamped.
void f32_to_u8(benchmark::State& s, Way w) { run<float, std::uint8_t>(s, &simd::try_f32_to_u8_clamp, w, -50, 300); }
void f64_to_u8(benchmark::State& s, Way w) { run<double, std::uint8_t>(s, &simd::try_f64_to_u8_clamp, w, -50, 300); }
void f64_to_i32(benchmark::State& s, Way w) {
    // int32 reaches about ±2.147e9, so about 28% of the draws from ±3e9 are clamped.
    run<double, std::int32_t>(s, &simd::try_f64_to_i32_clamp, w, -3e9, 3e9);
}

}  // namespace

// Registers each of the three ways at 1e6 and 1e7 elements, timed by wall clock.
#define TAVRIN_BENCH(fn)                                                                   \
    BENCHMARK_CAPTURE(fn, v3, Way::V3)->Arg(1000000)->Arg(10000000)->UseRealTime();         \
    BENCHMARK_CAPTURE(fn, scalar, Way::Scalar)->Arg(1000000)->Arg(10000000)->UseRealTime(); \
    BENCHMARK_CAPTURE(fn, element_loop, Way::ElementLoop)->Arg(1000000)->Arg(10000000)->UseRealTime();
TAVRIN_BENCH(f32_to_u8)
TAVRIN_BENCH(f64_to_u8)
TAVRIN_BENCH(f64_to_i32)
