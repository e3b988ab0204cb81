// Reproducible benchmark inputs.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace tavrin_bench {

// n values spread uniformly over [lo, hi), the same on every run.
template <class S>
std::vector<S> source(std::size_t n, double lo, double hi) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<S> v(n);
    for (auto& x : v) x = static_cast<S>(dist(rng));
    return v;
}

}  // namespace tavrin_bench
