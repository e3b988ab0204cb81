// Conversion under a scalar map: each block down the route its plan gives.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "tavrin_core/dispatch.hpp"
#include "kernels.hpp"
#include "plan.hpp"
#include "state.hpp"

namespace tavrin_core {

namespace map {

namespace {

// A hit: its position in the block and its key.
struct Hit {
    std::uint32_t at, id;
};

// The hits among a block's marked elements, in order; returns their count.
// Out of line: the lookup's constants stay in registers (`out` aliases
// none of them).
template <class S>
[[gnu::noinline]] std::size_t collect_hits(const S* bs, std::size_t m, const std::uint64_t* bits,
                                           const MapIndex<S>& index, Hit* __restrict out) noexcept {
    std::size_t count = 0;
    for (std::size_t w = 0; w * 64 < m; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t j = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            const std::uint32_t id = index.find(bs[j]);
            if (id != npos) out[count++] = {static_cast<std::uint32_t>(j), id};
        }
    }
    return count;
}

// One converter call's scan, carrying out the plan block by block.
template <class S>
class Scan {
public:
    using U = KeyBits<S>;
    using P = Policy<S>;

    Scan(MapState<S>& state, unsigned char* out, const ErasedMap& map, Mapless<S> mapless,
         FunctionRef<bool(std::size_t, S&)> stand_in)
        : st_(state), index_(state.index), policy_(state.policy), facts_(state.facts), build_(state, map, mapless, stand_in),
          out_(out), size_(map.target_size), mapless_(mapless) {}

    CastResult run(const S* s, std::size_t n) {
        for (std::size_t base = 0, m = 0; base < n; base += m) {  // m >= 1: blocks are never empty
            const Plan plan = policy_.plan(facts_, build_, n - base);
            m = std::min(policy_.next_block(), n - base);
            if (CastResult e = block(plan, s + base, base, m)) return e;
        }
        return std::nullopt;
    }

private:
    MapState<S>& st_;
    MapIndex<S>& index_;
    Policy<S>& policy_;
    const MapFacts& facts_;
    Builder<S> build_;
    unsigned char* out_;
    std::size_t size_;
    Mapless<S> mapless_;
    std::uint64_t bits_[P::kBlock / 64];
    std::size_t tag_candidates_ = 0;  // the last block's candidates by the tag-hash filter
    // The keys the range test compares: past kDirectKeys, a key and a zero's
    // other sign.
    static constexpr std::size_t kProbeKeys = P::kDirectKeys + 2;
    std::uint64_t probe_keys_[kProbeKeys];
    // Block buffers, made when first needed (uninitialised).
    std::unique_ptr<S[]> sub_;
    std::unique_ptr<Hit[]> hits_;
    std::vector<unsigned char> scratch_;

    unsigned char* at(std::size_t i) const noexcept { return out_ + i * size_; }
    [[gnu::always_inline]] const unsigned char* target(std::uint32_t id) const noexcept { return build_.target(id); }
    template <std::size_t kSize>
    void put_all(unsigned char* out, std::span<const Hit> found) const noexcept {
        const auto targets = build_.targets();  // in registers: the stores may alias the builder
        for (const auto& [j, id] : found) std::memcpy(out + j * kSize, targets(id), kSize);
    }
    void put_hits(std::size_t base, std::span<const Hit> found) const noexcept {
        if (size_ == 1) put_all<1>(at(base), found);
        else if (size_ == 2) put_all<2>(at(base), found);
        else if (size_ == 4) put_all<4>(at(base), found);
        else put_all<8>(at(base), found);
    }
    [[gnu::always_inline]] S* sub() {
        if (!sub_) sub_.reset(new S[P::kBlock]);
        return sub_.get();
    }
    [[gnu::always_inline]] std::span<const Hit> find_hits(const S* bs, std::size_t m) {
        if (!index_.hashed()) index_.build_hash();
        if (!hits_) hits_.reset(new Hit[P::kBlock]);
        return {hits_.get(), collect_hits(bs, m, bits_, index_, hits_.get())};
    }
    // The output test of the form the plan chose, found once a call.
    [[gnu::always_inline]] const BlockTest& output_test() noexcept {
        if (st_.output_test.any == nullptr) {
            st_.output_test = policy_.output == OutputTest::ByteSet ? rows_test()
                              : size_ == 1                          ? keys_test<std::uint8_t>()
                              : size_ == 2                          ? keys_test<std::uint16_t>()
                              : size_ == 4                          ? keys_test<std::uint32_t>()
                                                                    : keys_test<std::uint64_t>();
        }
        return st_.output_test;
    }
    [[gnu::always_inline]] Marks output_marks(bool dense) const noexcept {
        if (policy_.output == OutputTest::ByteSet) return Marks{.keys = st_.output_rows, .dense = dense};
        return Marks{.keys = st_.outputs, .count = st_.output_count, .dense = dense};
    }

    CastResult block(const Plan& plan, const S* bs, std::size_t base, std::size_t m);
    CastResult pipeline(const Plan& plan, const S* bs, std::size_t base, std::size_t m);
    [[gnu::cold]] CastResult with_hits(const S* bs, std::size_t base, std::size_t m);
    std::size_t select(const U* u, unsigned char* out, std::size_t m, bool dense);
    bool mark(const Plan& plan, const S* bs, const unsigned char* out, std::size_t m);
    SourceTest in_range(const Plan& plan, const S* bs, std::size_t m, bool& nan, std::size_t& count);
};

// A block down its route. The table writes into a scratch block where some
// values fail (the output past a failing element stays as it was); a block
// whose conversion fails is redone by with_hits.
template <class S>
CastResult Scan<S>::block(const Plan& plan, const S* bs, std::size_t base, std::size_t m) {
    if constexpr (sizeof(S) <= 2) {
        if (plan.path == Path::Table) {
            bool failed = false;
            if (st_.table.fails) scratch_.resize(P::kBlock * size_);
            table_convert(bs, st_.table.fails ? scratch_.data() : at(base), m, st_.table, failed);
            if (failed) return with_hits(bs, base, m);
            if (st_.table.fails) std::memcpy(at(base), scratch_.data(), m * size_);
            return std::nullopt;
        }
    }
    if (plan.path == Path::Select) {
        const std::size_t step = P::kFillBytes / std::max(sizeof(S), size_);
        for (std::size_t j = 0, k = 0; j < m; j += k) {
            k = std::min(step, m - j);
            if (mapless_(bs + j, at(base + j), k, false)) return with_hits(bs, base, m);
            select(reinterpret_cast<const U*>(bs + j), at(base + j), k, true);
        }
        return std::nullopt;
    }
    if (plan.path == Path::Substitute) {
        if (st_.substitute == nullptr) build_.prepare_substitution(plan.substitute);
        const std::size_t hits = st_.substitute(bs, sub(), m, st_.substitution);
        if (mapless_(sub_.get(), at(base), m, false)) return with_hits(bs, base, m);
        policy_.after_block(facts_, hits, m);
        return std::nullopt;
    }
    return pipeline(plan, bs, base, m);
}

template <class S>
CastResult Scan<S>::pipeline(const Plan& plan, const S* bs, std::size_t base, std::size_t m) {
    std::size_t hits = 0;
    if (mapless_(bs, at(base), m, false)) return with_hits(bs, base, m);
    if (plan.output != OutputTest::None) {
        if (!output_test().any(at(base), m, output_marks(false))) {
            policy_.after_block(facts_, 0, m);
            return std::nullopt;
        }
        policy_.output_test_missed();  // an output the data give too
    }
    if (plan.fill) {
        hits = select(reinterpret_cast<const U*>(bs), at(base), m, false);
    } else if (mark(plan, bs, at(base), m)) {
        // Found first, then written: the stores keep out of the lookups' way.
        const std::span<const Hit> found = find_hits(bs, m);
        put_hits(base, found);
        hits = found.size();
        if (tag_candidates_ > 0 && P::filter_misses(tag_candidates_, hits, m)) st_.filter.build(index_, true);
    }
    policy_.after_block(facts_, hits, m);
    return std::nullopt;
}

// Fills each selected key's hits with its target; returns their count.
template <class S>
std::size_t Scan<S>::select(const U* u, unsigned char* out, std::size_t m, bool dense) {
    std::size_t hits = 0;
    for (const auto& k : st_.selected) {
        if constexpr (is_float_element_v<S>) {
            if (k.count == 0) nan_test<S>()(u, m, Marks{}, bits_);
        }
        if (k.count > 0) keys_test<U>().mark(u, m, Marks{.keys = k.keys, .count = k.count, .dense = dense}, bits_);
        hits += st_.fill(out, m, bits_, &k.target);
    }
    return hits;
}

// A block whose conversion failed: converted from a copy whose hits are
// zero (which converts under every rule), the hits then written; or, if
// that fails too, the runs between hits one by one up to the failing one.
template <class S>
CastResult Scan<S>::with_hits(const S* bs, std::size_t base, std::size_t m) {
    const Plan plan = policy_.failing(facts_, build_);
    const auto found = mark(plan, bs, nullptr, m) ? find_hits(bs, m) : std::span<const Hit>();
    policy_.after_block(facts_, found.size(), m);
    if (found.empty()) return mapless_(bs, at(base), m, true);
    std::copy(bs, bs + m, sub());
    for (const auto& [j, id] : found) sub_[j] = S(0);
    if (!mapless_(sub_.get(), at(base), m, false)) {
        put_hits(base, found);
        return std::nullopt;
    }
    std::size_t start = 0;
    for (const auto& [j, id] : found) {
        if (j > start) {
            if (CastResult err = mapless_(bs + start, at(base + start), j - start, true)) return err;
        }
        std::memcpy(at(base + j), target(id), size_);
        start = j + 1;
    }
    return start < m ? mapless_(bs + start, at(base + start), m - start, true) : std::nullopt;
}

// Marks a block's candidates in bits_ (its output at `out`, null where it
// failed); false when there are none.
template <class S>
bool Scan<S>::mark(const Plan& plan, const S* bs, const unsigned char* out, std::size_t m) {
    bool nan = plan.nan;
    tag_candidates_ = 0;
    Marks marks{.keys = probe_keys_, .dense = plan.dense};
    SourceTest test = plan.many;
    if (plan.range) {
        test = in_range(plan, bs, m, nan, marks.count);
    } else if (test == SourceTest::Keys) {  // the map's one key
        index_.for_each_item([&](U b, std::uint32_t) { probe_keys_[marks.count++] = b; });
    }
    if (test == SourceTest::None && !nan) return false;
    const std::size_t words = (m + 63) / 64;
    std::size_t marked = 0, marked_words = 0;
    const auto count = [&](bool ones) {
        const MarkCount c = count_marks(bits_, words, ones);
        marked = c.marked, marked_words = c.words;
    };
    if (out != nullptr && plan.output_marks && (test == SourceTest::SmallHash || test == SourceTest::Filter)) {
        // The elements whose output is a key's, if few, for the filter's.
        output_test().mark(out, m, output_marks(plan.dense), bits_);
        count(true);
        if (policy_.output_marks_taken(marked, m)) return policy_.after_marks(marked_words, words), marked != 0;
    }
    const U* u = reinterpret_cast<const U*>(bs);
    if (test == SourceTest::Keys) {
        keys_test<U>().mark(u, m, marks, bits_);
    } else if (test == SourceTest::None) {
        std::fill(bits_, bits_ + words, std::uint64_t{0});
    } else if constexpr (sizeof(U) == 1) {  // one-byte sources' test of many keys: the byte set
        if (!std::exchange(st_.key_rows_built, true)) {
            auto* rows = reinterpret_cast<std::uint8_t*>(st_.key_rows);
            index_.for_each_item([&](U b, std::uint32_t) { add_to_rows(rows, static_cast<std::uint8_t>(b)); });
        }
        rows_test().mark(u, m, Marks{.keys = st_.key_rows, .dense = plan.dense}, bits_);
    } else if (test == SourceTest::SmallHash) {
        small_hash_test<U>(st_.small.bits)(u, m, Marks{.dense = plan.dense, .small = &st_.small}, bits_);
    } else {
        if (st_.filter.words.empty()) st_.filter.build(index_, false);
        filter_test<U>(st_.filter.mixed)(u, m, Marks{.filter = &st_.filter, .dense = plan.dense}, bits_);
    }
    if constexpr (is_float_element_v<S>) {
        if (nan) nan_test<S>()(u, m, Marks{.merge = true, .dense = plan.dense}, bits_);
    }
    const bool tag_filter = test == SourceTest::Filter && !st_.filter.mixed;
    count(tag_filter);
    tag_candidates_ = tag_filter ? marked : 0;
    policy_.after_marks(marked_words, words);
    return marked_words != 0;
}

// The range test: the keys in the block's range into probe_keys_, if few;
// NaNs marked only where the block holds some.
template <class S>
SourceTest Scan<S>::in_range(const Plan& plan, const S* bs, std::size_t m, bool& nan, std::size_t& count) {
    const BlockRange<S> r = block_range(bs, m, nan);
    nan = nan && r.nan;
    if (!(r.lo <= r.hi)) return SourceTest::None;
    const S* end = index_.keys.data() + index_.keys.size();
    for (const S* it = index_.first_from(r.lo); it != end && order_of(*it) <= r.hi && count <= P::kDirectKeys; ++it) {
        probe_keys_[count++] = key_bits(*it);
        if constexpr (is_float_element_v<S>) {
            if (*it == S(0)) probe_keys_[count++] = key_bits(static_cast<S>(-*it));
        }
    }
    return policy_.in_range(plan, count);
}

// A small call: each element looked up by a scan of the map.
template <class S>
[[gnu::cold]] CastResult by_elements(const S* s, std::size_t n, const ErasedMap& map, unsigned char* out, Mapless<S> mapless) {
    const auto* sources = static_cast<const unsigned char*>(map.sources);
    const auto* targets = static_cast<const unsigned char*>(map.targets);
    const std::size_t size = map.target_size;
    std::size_t start = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t e = 0;
        for (S key; e < map.count; ++e) {
            std::memcpy(&key, sources + e * map.stride, sizeof key);
            if (map_source_matches<S>(key, s[j])) break;
        }
        if (e == map.count) continue;
        if (j > start) {
            if (CastResult err = mapless(s + start, out + start * size, j - start, true)) return err;
        }
        std::memcpy(out + j * size, targets + e * map.stride, size);
        start = j + 1;
    }
    return start < n ? mapless(s + start, out + start * size, n - start, true) : std::nullopt;
}

}  // namespace

}  // namespace map

template <class S>
CastResult convert_with_map_erased(const S* s, void* d, std::size_t n, const ErasedMap& map,
                                   FunctionRef<CastResult(const S*, void*, std::size_t, bool)> mapless,
                                   FunctionRef<bool(std::size_t, S&)> stand_in) {
    using namespace map;
    auto* out = static_cast<unsigned char*>(d);
    auto* state = map.cache != nullptr ? dynamic_cast<MapState<S>*>(map.cache->state.get()) : nullptr;
    if (state == nullptr && Policy<S>::scans_entries(n, map.count)) return by_elements<S>(s, n, map, out, mapless);
    std::unique_ptr<MapState<S>> owned;
    if (state == nullptr) {
        owned = std::make_unique<MapState<S>>(map);
        state = owned.get();
        if (map.cache != nullptr) map.cache->state = std::move(owned);
    }
    return Scan<S>(*state, out, map, mapless, stand_in).run(s, n);
}

#define TAVRIN_ROW_(T, ...)                                                                                  \
    template CastResult convert_with_map_erased<T>(const T*, void*, std::size_t, const ErasedMap&,           \
                                                   FunctionRef<CastResult(const T*, void*, std::size_t, bool)>, \
                                                   FunctionRef<bool(std::size_t, T&)>);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_core
