// float16 conversions through the converters (map-less, nearest-even), and
// the bulk narrowing and widening at the F16C and the baseline level, at 1e6
// and 1e7 elements.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "bench_data.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/dispatch.hpp"
#include "tavrin_core/float16_impls.hpp"

using namespace tavrin_core;
using tavrin_bench::source;

namespace {

// Passes an empty scalar map and nearest-even, so convert_slice picks the pair's converter and the
// cost of map lookup is left out; oor is nullopt for the checked mode.
template <class S, class T>
void convert(benchmark::State& state, std::optional<OutOfRangeMode> oor, double lo, double hi) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<S> src = source<S>(n, lo, hi);
    std::vector<T> dst(n);
    const CastOptions<S, T> options{{}, oor, RoundingMode::NearestEven};
    for (auto _ : state) {
        // The result is only kept alive, not tested, so a failing element does not stop the
        // benchmark.
        CastResult r = convert_slice<S, T>(src, dst, options);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (sizeof(S) + sizeof(T))));
}

using dispatch::Level;

template <class S, class T>
void bulk(benchmark::State& state, Level level) {
    // force_level would cap an unsupported level at the detected one, so the F16C case is skipped
    // rather than timed at the software level under the wrong name.
    if (level > dispatch::detected_level()) {
        state.SkipWithError("no F16C");
        return;
    }
    // Holds the level for the whole timing loop and restores the previous one on return.
    const dispatch::ScopedLevel forced(level);
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<S> src = source<S>(n, -1e3, 1e3);
    std::vector<T> dst(n);
    for (auto _ : state) {
        // The choice is made at compile time from the target: an f16 target narrows float32, and
        // any other target widens f16 to float or double.
        if constexpr (std::is_same_v<T, f16>) {
            narrow_to_f16(src.data(), dst.data(), n);
        } else {
            widen_from_f16(src.data(), dst.data(), n);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (sizeof(S) + sizeof(T))));
}

void narrow(benchmark::State& s, Level l) { bulk<float, f16>(s, l); }
void widen_f32(benchmark::State& s, Level l) { bulk<f16, float>(s, l); }
void widen_f64(benchmark::State& s, Level l) { bulk<f16, double>(s, l); }

void f32_to_f16_checked(benchmark::State& s) { convert<float, f16>(s, std::nullopt, -1e3, 1e3); }
// Same inputs as the checked case, so any difference comes from the out-of-range mode alone.
void f32_to_f16_clamp(benchmark::State& s) { convert<float, f16>(s, OutOfRangeMode::Clamp, -1e3, 1e3); }
void f16_to_f32(benchmark::State& s) { convert<f16, float>(s, std::nullopt, -1e3, 1e3); }
void f16_to_f64(benchmark::State& s) { convert<f16, double>(s, std::nullopt, -1e3, 1e3); }
void i16_to_f16(benchmark::State& s) { convert<std::int16_t, f16>(s, std::nullopt, -3e4, 3e4); }
void i32_to_f16(benchmark::State& s) { convert<std::int32_t, f16>(s, std::nullopt, -7e4, 7e4); }
void u64_to_f16(benchmark::State& s) { convert<std::uint64_t, f16>(s, std::nullopt, 0, 7e4); }

}  // namespace

// Each converter case runs at 1e6 and 1e7 elements, timed by wall clock.
#define TAVRIN_BENCH(fn) BENCHMARK(fn)->Arg(1000000)->Arg(10000000)->UseRealTime();
TAVRIN_BENCH(f32_to_f16_checked)
TAVRIN_BENCH(f32_to_f16_clamp)
TAVRIN_BENCH(f16_to_f32)
TAVRIN_BENCH(f16_to_f64)
TAVRIN_BENCH(i16_to_f16)
TAVRIN_BENCH(i32_to_f16)
TAVRIN_BENCH(u64_to_f16)

#define TAVRIN_BENCH_LEVELS(fn)                                                                         \
    BENCHMARK_CAPTURE(fn, f16c, Level::F16C)->Arg(1000000)->Arg(10000000)->UseRealTime();         \
    BENCHMARK_CAPTURE(fn, software, Level::Baseline)->Arg(1000000)->Arg(10000000)->UseRealTime();
TAVRIN_BENCH_LEVELS(narrow)
TAVRIN_BENCH_LEVELS(widen_f32)
TAVRIN_BENCH_LEVELS(widen_f64)
