// The float-to-integer converter without a map, for pairs and modes that do
// not take the clamping kernels, at 1e3, 1e6 and 1e7 elements. Sources stay
// in range of the target (wrap and clamp are given values they do not alter
// most of the time, so every mode does the same work).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bench_data.hpp"
#include "tavrin_core/convert.hpp"

using namespace tavrin_core;
using tavrin_bench::source;

namespace {

template <class S, class T>
void convert(benchmark::State& state, RoundingMode mode, std::optional<OutOfRangeMode> oor, double lo,
             double hi) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<S> src = source<S>(n, lo, hi);
    std::vector<T> dst(n);
    const CastOptions<S, T> options{{}, oor, mode};
    for (auto _ : state) {
        CastResult r = convert_slice_float_to_int<S, T>(src, dst, options);
        if (r) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (sizeof(S) + sizeof(T))));
}

constexpr auto kEven = RoundingMode::NearestEven;
constexpr auto kZero = RoundingMode::TowardsZero;
constexpr std::optional<OutOfRangeMode> kNone;
constexpr std::optional<OutOfRangeMode> kClamp = OutOfRangeMode::Clamp;
constexpr std::optional<OutOfRangeMode> kWrap = OutOfRangeMode::Wrap;

void f64_i64(benchmark::State& s, RoundingMode m, std::optional<OutOfRangeMode> r) {
    convert<double, std::int64_t>(s, m, r, -1e15, 1e15);
}
void f32_i32(benchmark::State& s, RoundingMode m, std::optional<OutOfRangeMode> r) {
    convert<float, std::int32_t>(s, m, r, -1e9, 1e9);
}
void f64_u8(benchmark::State& s, RoundingMode m, std::optional<OutOfRangeMode> r) {
    convert<double, std::uint8_t>(s, m, r, 0, 255);
}
void f16_i16(benchmark::State& s, RoundingMode m, std::optional<OutOfRangeMode> r) {
    convert<f16, std::int16_t>(s, m, r, -3e4, 3e4);
}

}  // namespace

#define TAVRIN_SIZES ->Arg(1000)->Arg(1000000)->Arg(10000000)->UseRealTime()
#define TAVRIN_BENCH_MODES(fn, mode)                          \
    BENCHMARK_CAPTURE(fn, mode##_none, mode, kNone) TAVRIN_SIZES; \
    BENCHMARK_CAPTURE(fn, mode##_clamp, mode, kClamp) TAVRIN_SIZES; \
    BENCHMARK_CAPTURE(fn, mode##_wrap, mode, kWrap) TAVRIN_SIZES;
#define TAVRIN_BENCH(fn)            \
    TAVRIN_BENCH_MODES(fn, kEven) \
    TAVRIN_BENCH_MODES(fn, kZero)
TAVRIN_BENCH(f64_i64)
TAVRIN_BENCH(f32_i32)
BENCHMARK_CAPTURE(f64_u8, kEven_none, kEven, kNone) TAVRIN_SIZES;
BENCHMARK_CAPTURE(f64_u8, kZero_none, kZero, kNone) TAVRIN_SIZES;
TAVRIN_BENCH(f16_i16)
