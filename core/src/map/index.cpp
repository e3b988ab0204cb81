// The index of a scalar map, and the small hash.
#include "index.hpp"

namespace tavrin_core::map {

void sort_pairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& v) {
    // Below this many pairs a comparison sort beats up to eight counting passes.
    constexpr std::size_t kRadixMin = 256;
    if (std::is_sorted(v.begin(), v.end())) return;
    if (v.size() <= kRadixMin) return std::sort(v.begin(), v.end());
    // By distance from the least: narrow keys of both signs take a pass a
    // byte of their range.
    std::uint64_t least = v[0].first, differ = 0;
    for (const auto& p : v) least = std::min(least, p.first);
    for (const auto& p : v) differ |= p.first - least;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> other(v.size());
    // A stable pass a byte that differs.
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xFF) == 0) continue;
        const auto digit = [&](const std::pair<std::uint64_t, std::uint32_t>& p) {
            return static_cast<std::size_t>(((p.first - least) >> shift) & 0xFF);
        };
        std::size_t at[257] = {};
        for (const auto& p : v) ++at[digit(p) + 1];
        for (std::size_t d = 0; d < 256; ++d) at[d + 1] += at[d];
        for (const auto& p : v) other[at[digit(p)]++] = p;
        v.swap(other);
    }
}

template <class S>
MapIndex<S>::MapIndex(const void* sources, std::size_t stride, std::size_t n) {
    const auto source = [&](std::size_t i) {
        S key;
        std::memcpy(&key, static_cast<const unsigned char*>(sources) + i * stride, sizeof key);
        return key;
    };
    // (order on an unsigned scale, entry): one sort for every type.
    using K = Order<S>;
    std::uint32_t nan_entry = npos;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted;
    sorted.reserve(n);
    keys.reserve(n);
    entry.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const S key = source(i);
        if constexpr (is_float_element_v<S>) {
            if (is_nan(key)) {
                if (nan_entry == npos) nan_entry = static_cast<std::uint32_t>(i);
                continue;
            }
        }
        const K k = order_of(key);
        std::uint64_t u;
        if constexpr (std::is_floating_point_v<K>) {
            using B = KeyBits<K>;
            constexpr B sign = B(1) << (8 * sizeof(B) - 1);
            const B b = key_bits(k == K(0) ? K(0) : k);  // both zeros as one
            u = (b & sign) ? B(~b) : B(b | sign);
        } else if constexpr (std::is_signed_v<K>) {
            u = static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) ^ (std::uint64_t{1} << 63);
        } else {
            u = k;
        }
        sorted.emplace_back(u, static_cast<std::uint32_t>(i));
    }
    sort_pairs(sorted);
    // The first entry of each value: equal values sort by entry.
    for (std::size_t j = 0; j < sorted.size(); ++j) {
        if (j > 0 && sorted[j - 1].first == sorted[j].first) continue;
        keys.push_back(source(sorted[j].second));
        entry.push_back(sorted[j].second);
    }
    has_nan = nan_entry != npos;
    table.empty = {U(0), npos};  // no key's index is npos
    if (has_nan) entry.push_back(nan_entry);
    for_each_item([&](U, std::uint32_t) { ++item_count; });
}

template <class S>
void MapIndex<S>::build_hash() {
    const auto all = [this](auto&& f) { this->for_each_item(f); };
    table.build(all, items(), kLookupSlotsPerKey, kLookupMinSlots, kFixedTableBytes, table.empty);
}

bool SmallHash::build(const std::uint64_t* items, std::size_t n) {
    // Tries a size: 17 items fill 32 slots without a collision about once
    // in 150.
    constexpr unsigned kTrials = 1u << 12;
    if (n == 0 || n > kMost) return false;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (tag_of(items[i]) == tag_of(items[j])) return false;
        }
    }
    for (bits = n <= kMostIn8 ? kLeastBits : n <= kMostIn16 ? kFewBits : kMostBits; bits <= kMostBits; ++bits) {
        for (unsigned trial = 0; trial < kTrials; ++trial) {
            hash = KeyHash::make(trial, bits);
            std::uint32_t used = 0;
            std::size_t i = 0;
            for (; i < n && !((used >> hash.tag(items[i])) & 1); ++i) used |= 1u << hash.tag(items[i]);
            if (i < n) continue;
            std::fill(std::begin(tag), std::end(tag), tag_of(items[0]));  // goes elsewhere
            std::fill(std::begin(value), std::end(value), 0u);
            for (i = 0; i < n; ++i) tag[hash.tag(items[i])] = tag_of(items[i]);
            return true;
        }
    }
    return false;
}

#define TAVRIN_ROW_(T, ...) template struct MapIndex<T>;
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core::map
