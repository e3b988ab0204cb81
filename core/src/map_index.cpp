// The index of a scalar map: its perfect hash of the sources' folds, the
// order of its sources, the small hash a block test keeps in registers.
#include "map_index.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrin_core {

namespace {

// The items of each bucket with distinct folds (`heads`, bucket b's at
// heads[start[b] .. start[b + 1])), equal folds chained in `next` (first
// item first); and the buckets by their count of heads, largest first.
struct Buckets {
    std::vector<std::uint32_t> start, heads, order;
};

Buckets sort_into_buckets(const FoldHash& h, const std::uint32_t* folds, std::size_t n,
                          std::vector<std::uint32_t>& next) {
    const std::size_t count = h.buckets();
    const auto bucket = [&](std::size_t i) { return (folds[i] * h.m1) >> h.bucket_shift; };
    Buckets r;
    r.start.assign(count + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++r.start[bucket(i) + 1];
    for (std::size_t b = 0; b < count; ++b) r.start[b + 1] += r.start[b];
    r.heads.resize(n);
    std::vector<std::uint32_t> fill(r.start.begin(), r.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) r.heads[fill[bucket(i)]++] = static_cast<std::uint32_t>(i);
    // Within a bucket (a few items): equal folds into chains, in item order.
    next.assign(n, FoldHash::npos);
    std::size_t kept = 0;
    std::vector<std::uint32_t> sizes(count);
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t first = kept;
        for (std::size_t k = r.start[b]; k < r.start[b + 1]; ++k) {
            const std::uint32_t i = r.heads[k];
            std::size_t h = first;
            while (h < kept && folds[r.heads[h]] != folds[i]) ++h;
            if (h == kept) {
                r.heads[kept++] = i;
            } else {
                std::uint32_t last = r.heads[h];
                while (next[last] != FoldHash::npos) last = next[last];
                next[last] = i;
            }
        }
        r.start[b] = static_cast<std::uint32_t>(first);
        sizes[b] = static_cast<std::uint32_t>(kept - first);
    }
    r.start[count] = static_cast<std::uint32_t>(kept);
    r.heads.resize(kept);
    // Buckets by size, largest first (a counting sort).
    const std::uint32_t largest = count > 0 ? *std::max_element(sizes.begin(), sizes.end()) : 0;
    std::vector<std::uint32_t> at(largest + 2, 0);
    for (const std::uint32_t z : sizes) ++at[largest - z + 1];
    for (std::size_t z = 0; z <= largest; ++z) at[z + 1] += at[z];
    r.order.resize(count);
    for (std::size_t b = 0; b < count; ++b) r.order[at[largest - sizes[b]]++] = static_cast<std::uint32_t>(b);
    return r;
}

// Finds a pilot that puts the folds of heads[0..k) on free, distinct slots
// (`taken`: a bit a slot).
bool place_bucket(FoldHash& h, const std::uint32_t* folds, const std::uint32_t* heads, std::size_t k,
                  std::uint32_t b, std::vector<std::uint64_t>& taken) {
    constexpr std::uint32_t kTrials = 1u << 14;
    std::uint32_t slots[64];
    if (k > std::size(slots)) return false;
    const auto flip = [&](std::uint32_t s) { taken[s / 64] ^= std::uint64_t{1} << (s % 64); };
    for (std::uint32_t trial = 0; trial < kTrials; ++trial) {
        const std::uint32_t p = trial * 0x9E3779B1u;
        std::size_t i = 0;
        for (; i < k; ++i) {
            const std::uint32_t s = ((folds[heads[i]] ^ p) * h.m2) >> h.slot_shift;
            if ((taken[s / 64] >> (s % 64)) & 1) break;
            flip(s);
            slots[i] = s;
        }
        if (i == k) {
            h.pilot[b] = p;
            for (std::size_t j = 0; j < k; ++j) h.slot[slots[j]] = {folds[heads[j]], heads[j]};
            return true;
        }
        for (std::size_t j = 0; j < i; ++j) flip(slots[j]);
    }
    return false;
}

}  // namespace

bool FoldHash::build(const std::uint32_t* folds, std::size_t n, unsigned slot_bits, std::uint32_t seed,
                     std::vector<std::uint32_t>& next) {
    const std::size_t slot_count = std::size_t{1} << slot_bits;
    const unsigned bucket_bits = slot_bits - 2;  // two folds a bucket, on average at most
    m1 = (seed * 0x85EBCA6Bu) | 1u;
    m2 = ((seed ^ 0x5BD1E995u) * 0xC2B2AE35u) | 1u;
    bucket_shift = 32 - bucket_bits;
    slot_shift = 32 - slot_bits;
    pilot.assign(std::size_t{1} << bucket_bits, 0);
    // An empty slot holds a fold that goes elsewhere: any placed one.
    slot.assign(slot_count, Slot{folds[0], npos});
    const Buckets buckets = sort_into_buckets(*this, folds, n, next);
    std::vector<std::uint64_t> taken((slot_count + 63) / 64, 0);
    for (const std::uint32_t b : buckets.order) {
        const std::size_t k = buckets.start[b + 1] - buckets.start[b];
        if (k == 0) break;
        if (!place_bucket(*this, folds, buckets.heads.data() + buckets.start[b], k, b, taken)) return false;
    }
    return true;
}

void sort_pairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& v) {
    if (std::is_sorted(v.begin(), v.end())) return;
    if (v.size() <= 256) return std::sort(v.begin(), v.end());
    std::uint64_t differ = 0;
    for (const auto& p : v) differ |= p.first ^ v[0].first;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> other(v.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xFF) == 0) continue;
        std::size_t at[257] = {};
        for (const auto& p : v) ++at[((p.first >> shift) & 0xFF) + 1];
        for (std::size_t d = 0; d < 256; ++d) at[d + 1] += at[d];
        for (const auto& p : v) other[at[(p.first >> shift) & 0xFF]++] = p;
        v.swap(other);
    }
}

bool SmallHash::build(const std::uint32_t* folds, std::size_t n) {
    if (n == 0 || n > kMost) return false;
    for (bits = std::clamp(static_cast<unsigned>(std::bit_width(2 * n - 1)), 3u, 5u); bits <= 5; ++bits) {
        for (std::uint32_t trial = 1; trial <= (1u << 14); ++trial) {
            mul = ((trial * 0x9E3779B9u) ^ (trial >> 3)) | 1u;
            std::uint32_t used = 0;
            std::size_t i = 0;
            for (; i < n && !((used >> slot(folds[i])) & 1); ++i) used |= 1u << slot(folds[i]);
            if (i < n) continue;
            std::fill(std::begin(fold), std::end(fold), folds[0]);
            for (i = 0; i < n; ++i) fold[slot(folds[i])] = folds[i];
            return true;
        }
    }
    return false;
}

}  // namespace tavrin_core
