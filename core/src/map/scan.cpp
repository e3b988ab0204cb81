// Conversion under a scalar map: the block loop, each block down the route
// its plan gives (map/plan.hpp), and what the routes read, built when first
// needed.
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

namespace tavrin_core {

namespace map {

namespace {

template <class S>
using Mapless = FunctionRef<CastResult(const S*, void*, std::size_t, bool)>;

// A hit: its position in the block and its key.
struct Hit {
    std::uint32_t at, id;
};

// The values of an 8- or 16-bit source (a table's rows); 0 for wider ones.
template <class S>
inline constexpr std::size_t domain_of = sizeof(S) <= 2 ? std::size_t{1} << (8 * sizeof(S) % 32) : 0;

// Whether the keys are every value of an 8- or 16-bit source (float16:
// every value but the NaNs, and the NaN key).
template <class S>
bool covers_domain(const MapIndex<S>& index) noexcept {
    // float16's NaNs: both signs, every mantissa but zero.
    constexpr std::size_t nans = std::is_same_v<S, f16> ? 2 * (1024 - 1) : 0;
    return domain_of<S> > 0 && index.items() + (index.has_nan ? nans : 0) == domain_of<S>;
}

// What a call keeps of its map across its converter calls: the index, the
// plan's facts and counters, and what the routes read, each built when the
// plan first asks for it (an empty optional: not yet asked).
template <class S>
struct MapState final : MapCache::State {
    using U = KeyBits<S>;
    explicit MapState(const ErasedMap& map) : index(map.sources, map.stride, map.count) {
        facts.items = index.items();
        facts.keys = index.key_count();
        facts.nan = index.has_nan;
        facts.domain = domain_of<S>;
        facts.whole_domain = covers_domain(index);
        facts.source_size = sizeof(S);
        facts.target_size = map.target_size;
        facts.float_target = map.float_target;
        facts.vectors = dispatch::active_level() == dispatch::Level::V3;
        fill = fill_fn(map.target_size);
        facts.fill = fill != nullptr;
        facts.small_marks = small_hash_test<U>(SmallHash::kFewBits) != nullptr;
        facts.small_subs = substitute_fn<S>(Substitute::SmallHash, 0, SmallHash::kFewBits) != nullptr;
    }

    MapIndex<S> index;
    MapFacts facts;
    Policy<S> policy;
    std::optional<bool> stand_ins, selectable, small_ok, table_ok;
    std::optional<std::optional<U>> free_value;
    // The pipeline's tests: the filter, the keys as a set of byte values
    // (rows_test's rows), the small hash of the keys (its tags mark; for
    // 32-bit sources its values are the stand-ins).
    Filter filter;
    std::uint64_t key_rows[4] = {};
    bool key_rows_built = false;
    SmallHash small;
    // The keys' outputs, compared (as words) or as a byte set's rows.
    std::uint64_t outputs[8] = {}, output_rows[4] = {};
    std::size_t output_count = 0;
    // The fused paths' data: each key's stand-in, the substitution's slots.
    std::vector<S> stand_in;
    std::vector<U> slots;
    Substitution<S> substitution;
    SubstituteFn<S> substitute = nullptr;
    // Each key's bits (a float zero's both), or the NaN key, and its target.
    struct Selected {
        std::uint64_t keys[2], target;
        std::size_t count;
    };
    std::vector<Selected> selected;
    FillFn fill = nullptr;
    Table table;
};

// The set bits of x, without the popcount instruction (the baseline lacks
// it, and the library call costs more than this).
[[gnu::always_inline]] inline std::size_t bit_count(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

// The hits among a block's marked elements, as (position, key) in order;
// returns their count. Out of line, so that the lookup's constants stay in
// registers.
template <class S>
[[gnu::noinline]] std::size_t collect_hits(const S* bs, std::size_t m, const std::uint64_t* bits,
                                           const MapIndex<S>& index, Hit* out) noexcept {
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

// One converter call's scan: it carries out the plan (map/plan.hpp) block
// by block, and answers the plan's questions about the map.
template <class S>
class Scan {
public:
    using U = KeyBits<S>;
    using P = Policy<S>;

    Scan(MapState<S>& state, unsigned char* out, const ErasedMap& map, Mapless<S> mapless,
         FunctionRef<bool(std::size_t, S&)> stand_in)
        : st_(state), index_(state.index), policy_(state.policy), facts_(state.facts), out_(out),
          targets_(static_cast<const unsigned char*>(map.targets)), stride_(map.stride), size_(map.target_size),
          mapless_(mapless), stand_in_(stand_in) {}

    CastResult run(const S* s, std::size_t n) {
        for (std::size_t base = 0, m = 0; base < n; base += m) {  // m >= 1: blocks are never empty
            const Plan plan = policy_.plan(facts_, *this, n - base);
            m = std::min(policy_.next_block(), n - base);
            if (CastResult e = block(plan, s + base, base, m)) return e;
        }
        return std::nullopt;
    }

    // The plan's questions, each answered once a call.
    bool stand_ins() { return once(st_.stand_ins, [&] { return make_stand_ins(); }); }
    bool selectable() { return once(st_.selectable, [&] { return make_selected(); }); }
    bool small_hash() { return once(st_.small_ok, [&] { return make_small_hash(); }); }
    bool table() { return once(st_.table_ok, [&] { return make_table(); }); }
    bool free_value() {
        if (!st_.free_value) st_.free_value = no_key();
        return st_.free_value->has_value();
    }
    std::size_t outputs();

private:
    MapState<S>& st_;
    MapIndex<S>& index_;
    Policy<S>& policy_;
    const MapFacts& facts_;
    unsigned char* out_;
    const unsigned char* targets_;
    std::size_t stride_, size_;
    Mapless<S> mapless_;
    FunctionRef<bool(std::size_t, S&)> stand_in_;
    std::uint64_t bits_[P::kBlock / 64];
    std::size_t tag_candidates_ = 0;  // the last block's candidates by the tag-hash filter
    // The keys the range test compares: it stops once past kDirectKeys,
    // after a key and a float zero's other sign.
    static constexpr std::size_t kProbeKeys = P::kDirectKeys + 2;
    std::uint64_t probe_keys_[kProbeKeys];
    // Block buffers, made when first needed (uninitialised).
    std::unique_ptr<S[]> sub_;
    std::unique_ptr<Hit[]> hits_;
    std::vector<unsigned char> scratch_;

    template <class Make>
    static bool once(std::optional<bool>& answer, Make make) {
        if (!answer) answer = make();
        return *answer;
    }
    unsigned char* at(std::size_t i) const noexcept { return out_ + i * size_; }
    const unsigned char* target(std::uint32_t id) const noexcept { return targets_ + index_.entry[id] * stride_; }
    template <std::size_t kSize>
    void put_all(unsigned char* out, std::span<const Hit> found) const noexcept {
        for (const auto& [j, id] : found) std::memcpy(out + j * kSize, target(id), kSize);
    }
    void put_hits(std::size_t base, std::span<const Hit> found) const noexcept {
        if (size_ == 1) put_all<1>(at(base), found);
        else if (size_ == 2) put_all<2>(at(base), found);
        else if (size_ == 4) put_all<4>(at(base), found);
        else put_all<8>(at(base), found);
    }
    S* sub() {
        if (!sub_) sub_.reset(new S[P::kBlock]);
        return sub_.get();
    }
    std::span<const Hit> find_hits(const S* bs, std::size_t m) {
        if (!index_.hashed()) index_.build_hash();
        if (!hits_) hits_.reset(new Hit[P::kBlock]);
        return {hits_.get(), collect_hits(bs, m, bits_, index_, hits_.get())};
    }
    BlockTest output_test() const noexcept {
        if (policy_.output == OutputTest::ByteSet) return rows_test();
        return size_ == 1 ? keys_test<std::uint8_t>()
               : size_ == 2 ? keys_test<std::uint16_t>()
               : size_ == 4 ? keys_test<std::uint32_t>()
                            : keys_test<std::uint64_t>();
    }
    Marks output_marks(bool dense) const noexcept {
        if (policy_.output == OutputTest::ByteSet) return Marks{.keys = st_.output_rows, .dense = dense};
        return Marks{.keys = st_.outputs, .count = st_.output_count, .dense = dense};
    }

    CastResult block(const Plan& plan, const S* bs, std::size_t base, std::size_t m);
    CastResult pipeline(const Plan& plan, const S* bs, std::size_t base, std::size_t m);
    CastResult with_hits(const S* bs, std::size_t base, std::size_t m);
    std::size_t select(const U* u, unsigned char* out, std::size_t m, bool dense);
    bool mark(const Plan& plan, const S* bs, const unsigned char* out, std::size_t m);
    SourceTest in_range(const Plan& plan, const S* bs, std::size_t m, bool& nan, std::size_t& count);
    bool make_small_hash();
    bool make_stand_ins();
    bool make_selected();
    std::optional<U> no_key() const;
    void prepare_substitution(Substitute how);
    template <class BitsAt>
    std::pair<std::size_t, std::size_t> converting(BitsAt bits_at);
    bool make_table();
};

// A fused path's block: converted by the table, into a scratch block where
// some values fail (a failing block leaves the output past its failing
// element alone); or converted, then the selected keys' targets written
// over their hits; or its hits replaced by stand-ins, then converted. A
// block whose conversion fails is redone by with_hits.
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
        if (st_.substitute == nullptr) prepare_substitution(plan.substitute);
        const std::size_t hits = st_.substitute(bs, sub(), m, st_.substitution);
        if (mapless_(sub_.get(), at(base), m, false)) return with_hits(bs, base, m);
        policy_.after_block(facts_, hits, m);
        return std::nullopt;
    }
    return pipeline(plan, bs, base, m);
}

// The pipeline's block: converted map-less; then, unless the output test
// excludes every hit, the candidates marked and looked up, the hits
// written over the output (a map of one key: its marks filled).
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
        // The hits found first, then written: the stores keep out of the lookups' way.
        const std::span<const Hit> found = find_hits(bs, m);
        put_hits(base, found);
        hits = found.size();
        if (tag_candidates_ > 0 && P::filter_misses(tag_candidates_, hits, m)) st_.filter.build(index_, true);
    }
    policy_.after_block(facts_, hits, m);
    return std::nullopt;
}

// Writes each selected key's target over the converted elements that hit
// it; returns their count.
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

// Converts a block whose conversion failed: from a copy in which the hits
// are zero (which converts under every rule), the hits then written; or,
// when that fails too, the runs between hits one by one, up to the failing
// element.
template <class S>
CastResult Scan<S>::with_hits(const S* bs, std::size_t base, std::size_t m) {
    const Plan plan = policy_.failing(facts_, *this);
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

// Marks the candidates of a block in bits_ by the plan's tests (its output
// at `out`, or null where it failed); false when there are none.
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
        marked = marked_words = 0;
        for (std::size_t w = 0; w < words; ++w) marked_words += bits_[w] != 0;
        for (std::size_t w = 0; ones && w < words; ++w) marked += bit_count(bits_[w]);
    };
    if (out != nullptr && plan.output_marks && (test == SourceTest::SmallHash || test == SourceTest::Filter)) {
        // Rather than the sources by the filter, the elements whose output
        // is a key's, if few.
        output_test().mark(out, m, output_marks(plan.dense), bits_);
        count(true);
        if (policy_.output_marks_taken(marked, m)) return policy_.after_marks(marked_words, words), marked != 0;
    }
    const U* u = reinterpret_cast<const U*>(bs);
    if (test == SourceTest::Keys) {
        keys_test<U>().mark(u, m, marks, bits_);
    } else if (test == SourceTest::ByteSet) {
        if (!std::exchange(st_.key_rows_built, true)) {
            auto* rows = reinterpret_cast<std::uint8_t*>(st_.key_rows);
            index_.for_each_item([&](U b, std::uint32_t) { add_to_rows(rows, static_cast<std::uint8_t>(b)); });
        }
        rows_test().mark(u, m, Marks{.keys = st_.key_rows, .dense = plan.dense}, bits_);
    } else if (test == SourceTest::SmallHash) {
        small_hash_test<U>(st_.small.bits)(u, m, Marks{.dense = plan.dense, .small = &st_.small}, bits_);
    } else if (test == SourceTest::Filter) {
        if (st_.filter.words.empty()) st_.filter.build(index_, false);
        filter_test<U>(st_.filter.mixed)(u, m, Marks{.filter = &st_.filter, .dense = plan.dense}, bits_);
    } else {
        std::fill(bits_, bits_ + words, std::uint64_t{0});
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

// The range test: the keys within the block's range, compared one by one
// if few (gathered into probe_keys_), else the plan's test of many keys.
// NaNs are marked only where the block holds some.
template <class S>
SourceTest Scan<S>::in_range(const Plan& plan, const S* bs, std::size_t m, bool& nan, std::size_t& count) {
    const BlockRange<S> r = block_range(bs, m, nan);
    nan = nan && r.nan;
    if (!(r.lo <= r.hi)) return SourceTest::None;
    const auto& all = index_.keys;
    auto it = std::lower_bound(all.begin(), all.end(), r.lo, [](const S& a, const Order<S>& x) { return order_of(a) < x; });
    for (; it != all.end() && order_of(*it) <= r.hi && count <= P::kDirectKeys; ++it) {
        probe_keys_[count++] = key_bits(*it);
        if constexpr (is_float_element_v<S>) {
            if (*it == S(0)) probe_keys_[count++] = key_bits(static_cast<S>(-*it));
        }
    }
    return policy_.in_range(plan, count);
}

// The map-less conversions of the keys (a float zero as both zeros), kept
// if few, and for one-byte outputs as a set: a hit's output is one of them,
// so a block whose output holds none has no hit. A key whose conversion
// fails is left out (an element equal to it fails the block). Returns their
// count, or output_keys + 1 where they are more.
template <class S>
std::size_t Scan<S>::outputs() {
    const std::size_t most = P::output_keys(size_);
    const std::uint64_t sign = std::uint64_t{1} << (8 * size_ - 1);
    auto* rows = reinterpret_cast<std::uint8_t*>(st_.output_rows);
    std::size_t& count = st_.output_count;
    bool fits = true;
    index_.for_each_item([&](U b, std::uint32_t) {
        const S key = from_bits<S>(b);
        std::uint64_t o = 0;  // the low bytes: x86 is little-endian
        if (mapless_(&key, &o, 1, true)) return;
        for (const std::uint64_t v : {o, o ^ sign}) {  // a float zero output stands for both zeros
            if (size_ == 1) add_to_rows(rows, static_cast<std::uint8_t>(v));
            if (fits && std::find(st_.outputs, st_.outputs + count, v) == st_.outputs + count) {
                fits = count < most;
                if (fits) st_.outputs[count++] = v;
            }
            if (!facts_.float_target || (o & ~sign) != 0) break;
        }
    });
    return fits ? count : most + 1;
}

// The small hash of the keys (32- and 64-bit), if their tags fit it.
template <class S>
bool Scan<S>::make_small_hash() {
    std::uint64_t bits[SmallHash::kMost];
    std::size_t n = 0;
    if (index_.items() > SmallHash::kMost) return false;
    index_.for_each_item([&](U b, std::uint32_t) { bits[n++] = b; });
    return st_.small.build(bits, n);
}

// The keys as the fill passes take them: whether every key converts (else
// each block would fail and be redone).
template <class S>
bool Scan<S>::make_selected() {
    auto& all = st_.selected;
    bool converts = true;
    const auto add = [&](const S& key, std::uint32_t id, std::size_t count) {
        std::uint64_t scratch = 0;
        converts = converts && !mapless_(&key, &scratch, 1, count == 0);  // a NaN as its blocks convert
        all.push_back({{key_bits(key)}, 0, count});
        std::memcpy(&all.back().target, target(id), size_);
    };
    index_.for_each_item([&](U b, std::uint32_t id) {
        if (!all.empty() && id + 1 == all.size()) all.back().keys[all.back().count++] = b;  // a zero's other sign
        else add(from_bits<S>(b), id, 1);
    });
    if constexpr (is_float_element_v<S>) {
        const S nan = static_cast<S>(std::numeric_limits<float>::quiet_NaN());
        if (index_.has_nan) add(nan, static_cast<std::uint32_t>(index_.nan_index()), 0);
    }
    return converts;
}

// Each key's stand-in, a source value that converts exactly to its target
// (checked by converting them all); false if some key has none.
template <class S>
bool Scan<S>::make_stand_ins() {
    const std::size_t count = index_.key_count();
    std::vector<S> stand_in(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!stand_in_(index_.entry[i], stand_in[i])) return false;
    }
    std::vector<unsigned char> got(count * size_);
    if (mapless_(stand_in.data(), got.data(), count, true)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::memcmp(got.data() + i * size_, target(static_cast<std::uint32_t>(i)), size_) != 0) return false;
    }
    st_.stand_in = std::move(stand_in);
    return true;
}

// The substitution the plan chose, and its kernel.
template <class S>
void Scan<S>::prepare_substitution(Substitute how) {
    Substitution<S>& d = st_.substitution;
    d.index = &index_;
    d.stand_in = st_.stand_in.data();
    d.nan = index_.has_nan;
    if (d.nan) d.nan_sub = key_bits(st_.stand_in[index_.nan_index()]);
    if (!index_.hashed()) index_.build_hash();
    const auto all = [this](auto&& f) { index_.for_each_item(f); };
    const auto sub_of = [&](std::uint32_t id) { return key_bits(st_.stand_in[id]); };
    if (how == Substitute::Keys) {
        all([&](U b, std::uint32_t id) { d.keys[d.count] = b, d.subs[d.count++] = sub_of(id); });
    } else if (how == Substitute::SmallHash) {
        all([&](U b, std::uint32_t id) { st_.small.set_value(b, static_cast<std::uint32_t>(sub_of(id))); });
        d.small = &st_.small;
    } else if (how == Substitute::Slots) {
        const U empty = **st_.free_value;  // what empty slots hold: they stand for themselves
        HashTable<U> wide;
        wide.build(all, index_.items(), P::kSubstituteSlotsPerKey, P::kSubstituteMinSlots, 2 * sizeof(U),
                   index_.kFixedTableBytes);
        st_.slots.resize(2 * wide.id.size());
        for (std::size_t i = 0; i < wide.id.size(); ++i) {
            st_.slots[2 * i] = wide.id[i] == npos ? empty : wide.key[i];
            st_.slots[2 * i + 1] = wide.id[i] == npos ? empty : sub_of(wide.id[i]);
        }
        d.slots = st_.slots.data();
        d.hash = wide.hash;
        d.overflow = wide.overflow;
        d.next_on_demand = wide.id.size() >= P::kOnDemandSlots * index_.items();
        d.empty = empty;
    }
    st_.substitute = substitute_fn<S>(how, d.count, st_.small.bits);
}

// A value that is no key, if any. The keys but the NaN one are items()
// distinct values, so one of the first items() + 1 values that are no NaN
// is none; the search ends at the last value too (a map of every value).
template <class S>
std::optional<KeyBits<S>> Scan<S>::no_key() const {
    std::size_t tried = 0;
    for (U b = 0; tried <= index_.items(); ++b) {
        const S v = from_bits<S>(b);
        bool nan = false;
        if constexpr (is_float_element_v<S>) nan = is_nan(v);
        if (!nan) {
            if (index_.find(v) == npos) return b;
            ++tried;
        }
        if (b == std::numeric_limits<U>::max()) break;
    }
    return std::nullopt;
}

// The first and the last value (by their place in value order, bits_at
// giving their bits) of the values around zero that convert, if they are an
// interval: two searches by one-element conversions. First past last if zero
// fails.
template <class S>
template <class BitsAt>
std::pair<std::size_t, std::size_t> Scan<S>::converting(BitsAt bits_at) {
    constexpr std::size_t domain = domain_of<S>;
    std::uint64_t scratch = 0;
    const auto converts = [&](std::size_t i) {
        const S v = from_bits<S>(bits_at(i));
        return !mapless_(&v, &scratch, 1, true);
    };
    const std::size_t zero = std::is_unsigned_v<S> ? 0 : domain / 2;
    if (!converts(zero)) return {1, 0};
    std::size_t lo = 0, top = domain - 1;
    for (std::size_t hi = zero; lo < hi;) {
        const std::size_t mid = lo + (hi - lo) / 2;
        converts(mid) ? (hi = mid) : (lo = mid + 1);
    }
    for (std::size_t l = zero; l < top;) {
        const std::size_t mid = l + (top - l + 1) / 2;
        converts(mid) ? (l = mid) : (top = mid - 1);
    }
    return {lo, top};
}

// The table of an 8- or 16-bit source's results: the values that convert
// (an interval of the values in value order, around zero, its ends found
// by two searches: two runs of the values' bits, each converted in one
// call; should the interval miss some, they count as failing, which only
// sends their blocks the exact way), and the keys' targets. A map of every
// value needs no conversion.
template <class S>
bool Scan<S>::make_table() {
    if constexpr (sizeof(S) <= 2) {
        constexpr std::size_t domain = domain_of<S>, half = domain / 2;
        constexpr bool is_f16 = std::is_same_v<S, f16>;
        const std::size_t zero = std::is_unsigned_v<S> ? 0 : half;
        // The bits of the i-th value in value order (float16: NaNs at both ends).
        const auto bits_at = [](std::size_t i) -> U {
            if constexpr (is_f16) return static_cast<U>(i < half ? domain - 1 - i : i - half);
            else return static_cast<U>(std::is_signed_v<S> ? i ^ half : i);
        };
        std::vector<S> all(domain);
        for (std::size_t b = 0; b < domain; ++b) all[b] = from_bits<S>(static_cast<U>(b));
        Table& t = st_.table;
        t.size = size_;
        t.values.assign(domain * size_, 0);
        t.flags.assign(domain, Table::kFails);
        t.fails = false;
        if (!facts_.whole_domain) {
            const auto [lo, top] = converting(bits_at);
            if (lo > top) return false;
            // The runs of bits: those of zero and above, and those below zero.
            const std::pair<std::size_t, std::size_t> runs[] = {
                {0, top - zero + 1}, {is_f16 ? half : lo ^ half, lo < zero ? zero - lo : 0}};
            for (const auto& [first, count] : runs) {
                if (count == 0) continue;
                if (mapless_(&all[first], &t.values[first * size_], count, true)) return false;
                std::fill_n(t.flags.begin() + static_cast<std::ptrdiff_t>(first), count, std::uint8_t{0});
            }
            t.fails = lo > 0 || top < domain - 1;
        }
        const auto put = [&](std::size_t b, std::uint32_t id) {
            std::memcpy(&t.values[b * size_], target(id), size_);
            t.flags[b] = 0;
        };
        index_.for_each_item(put);
        if constexpr (is_f16) {
            for (std::size_t b = 0; b < domain && index_.has_nan; ++b) {
                if (is_nan(all[b])) put(b, static_cast<std::uint32_t>(index_.nan_index()));
            }
        }
        return true;
    }
    return false;
}

// Few elements under a small map: each looked up by a scan of the map, the
// runs between hits converted one by one.
template <class S>
CastResult by_elements(const S* s, std::size_t n, const ErasedMap& map, unsigned char* out, Mapless<S> mapless) {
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
    constexpr std::size_t kWork = Policy<S>::kScanWork;  // count >= 1; n * count may overflow a 32-bit size
    if (state == nullptr && map.count <= kWork && n <= kWork / map.count) return by_elements<S>(s, n, map, out, mapless);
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
