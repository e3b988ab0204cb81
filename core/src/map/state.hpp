// What a call keeps of its map across converter calls, and the builder that
// answers the plan's questions. Included by scan.cpp only.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "kernels.hpp"
#include "plan.hpp"
#include "tavrin_core/dispatch.hpp"

namespace tavrin_core::map {

namespace {

template <class S>
using Mapless = FunctionRef<CastResult(const S*, void*, std::size_t, bool)>;

// The values of an 8- or 16-bit source; 0 for wider ones.
template <class S>
inline constexpr std::size_t domain_of = sizeof(S) <= 2 ? std::size_t{1} << (8 * sizeof(S) % 32) : 0;

// Whether the keys are every value of an 8- or 16-bit source (float16's
// NaNs as the NaN key).
template <class S>
bool covers_domain(const MapIndex<S>& index) noexcept {
    // float16's NaNs: both signs, every mantissa but zero.
    constexpr std::size_t nans = std::is_same_v<S, f16> ? 2 * (1024 - 1) : 0;
    return domain_of<S> > 0 && index.items() + (index.has_nan ? nans : 0) == domain_of<S>;
}

// The index, the plan's facts and counters, and what the routes read, each
// built when the plan first asks (an empty optional: not asked yet).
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

    [[gnu::cold]] ~MapState() override = default;

    MapIndex<S> index;
    MapFacts facts;
    Policy<S> policy;
    std::optional<bool> stand_ins, selectable, small_ok, table_ok;
    std::optional<std::optional<U>> free_value;
    // The source tests' data; the small hash's values are the stand-ins.
    Filter filter;
    std::uint64_t key_rows[4] = {};
    bool key_rows_built = false;
    SmallHash small;
    // The keys' outputs, as words or as a byte set.
    std::uint64_t outputs[8] = {}, output_rows[4] = {};
    std::size_t output_count = 0;
    BlockTest output_test{};
    std::vector<S> stand_in;
    HashTable<U, U, false> slots;
    Substitution<S> substitution;
    SubstituteFn<S> substitute = nullptr;
    // Select's keys: bits (a float zero's both; none: the NaN key), target.
    struct Selected {
        std::uint64_t keys[2], target;
        std::size_t count;
    };
    std::vector<Selected> selected;
    FillFn fill = nullptr;
    Table table;
};

// Answers the plan's questions once a call (MapState keeps the answers),
// and prepares the substitution it chose.
template <class S>
class Builder {
public:
    using U = KeyBits<S>;
    using P = Policy<S>;

    Builder(MapState<S>& state, const ErasedMap& map, Mapless<S> mapless, FunctionRef<bool(std::size_t, S&)> stand_in)
        : st_(state), index_(state.index), targets_(static_cast<const unsigned char*>(map.targets)),
          stride_(map.stride), size_(map.target_size), mapless_(mapless), stand_in_(stand_in) {}

    [[gnu::always_inline]] bool stand_ins() { return once(st_.stand_ins, [&] { return make_stand_ins(); }); }
    [[gnu::always_inline]] bool selectable() { return once(st_.selectable, [&] { return make_selected(); }); }
    [[gnu::always_inline]] bool small_hash() { return once(st_.small_ok, [&] { return make_small_hash(); }); }
    [[gnu::always_inline]] bool table() { return once(st_.table_ok, [&] { return make_table(); }); }
    bool free_value() {
        if (!st_.free_value) {
            if (!index_.hashed()) index_.build_hash();  // asked before any block's lookup
            st_.free_value = no_key();
        }
        return st_.free_value->has_value();
    }
    // What runs once a call is built for size (cold), but the table's
    // loops over the domain and the free value's search.
    [[gnu::cold]] std::size_t outputs();
    [[gnu::cold]] void prepare_substitution(Substitute how);

    // The keys' targets, by key id.
    struct Targets {
        const unsigned char* at;
        const std::uint32_t* entry;
        std::size_t stride;
        [[gnu::always_inline]] const unsigned char* operator()(std::uint32_t id) const noexcept {
            return at + entry[id] * stride;
        }
    };
    [[gnu::always_inline]] Targets targets() const noexcept { return {targets_, index_.entry.data(), stride_}; }
    // Key id's target.
    [[gnu::always_inline]] const unsigned char* target(std::uint32_t id) const noexcept { return targets()(id); }

private:
    MapState<S>& st_;
    MapIndex<S>& index_;
    const unsigned char* targets_;
    std::size_t stride_, size_;
    Mapless<S> mapless_;
    FunctionRef<bool(std::size_t, S&)> stand_in_;

    template <class Make>
    [[gnu::always_inline]] static bool once(std::optional<bool>& answer, Make make) {
        if (!answer) answer = make();
        return *answer;
    }
    [[gnu::cold]] bool make_small_hash();
    [[gnu::cold]] bool make_stand_ins();
    [[gnu::cold]] bool make_selected();
    std::optional<U> no_key() const;
    template <class BitsAt>
    [[gnu::cold]] std::pair<std::size_t, std::size_t> converting(BitsAt bits_at);
    bool make_table();
};

// The keys' map-less outputs (a float zero as both), kept if few, and for
// one-byte outputs as a set: a block whose output holds none has no hit. A
// key that fails is left out (its element fails the block). Returns their
// count, or output_keys + 1 past it. The keys convert in one call (a call
// costs tens of ns), one by one only where some fails.
template <class S>
std::size_t Builder<S>::outputs() {
    const std::size_t most = P::output_keys(size_);
    const std::uint64_t sign = std::uint64_t{1} << (8 * size_ - 1);
    auto* rows = reinterpret_cast<std::uint8_t*>(st_.output_rows);
    std::size_t& count = st_.output_count;
    bool fits = true;
    std::vector<S> keys(index_.items());
    std::size_t n = 0;
    index_.for_each_item([&](U b, std::uint32_t) { keys[n++] = from_bits<S>(b); });
    std::vector<unsigned char> all(keys.size() * size_ + 8);  // the last key's read 8 bytes wide
    const bool one_by_one = mapless_(keys.data(), all.data(), keys.size(), true).has_value();
    const std::uint64_t low = ~std::uint64_t{0} >> (64 - 8 * size_);  // the low bytes: x86 is little-endian
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::uint64_t o = 0;
        if (one_by_one) {
            if (mapless_(&keys[i], &o, 1, true)) continue;
        } else {
            std::memcpy(&o, &all[i * size_], 8);
            o &= low;
        }
        for (const std::uint64_t v : {o, o ^ sign}) {  // a float zero output stands for both zeros
            if (size_ == 1) add_to_rows(rows, static_cast<std::uint8_t>(v));
            if (fits && std::find(st_.outputs, st_.outputs + count, v) == st_.outputs + count) {
                fits = count < most;
                if (fits) st_.outputs[count++] = v;
            }
            if (!st_.facts.float_target || (o & ~sign) != 0) break;
        }
    }
    return fits ? count : most + 1;
}

template <class S>
bool Builder<S>::make_small_hash() {
    std::uint64_t bits[SmallHash::kMost];
    std::size_t n = 0;
    if (index_.items() > SmallHash::kMost) return false;
    index_.for_each_item([&](U b, std::uint32_t) { bits[n++] = b; });
    return st_.small.build(bits, n);
}

// Select's keys; whether every key converts (else each block would fail).
template <class S>
bool Builder<S>::make_selected() {
    auto& all = st_.selected;
    all.assign(index_.key_count(), {});
    index_.for_each_item([&](U b, std::uint32_t id) { all[id].keys[all[id].count++] = b; });
    bool converts = true;
    for (std::uint32_t id = 0; id < all.size(); ++id) {
        S key{};  // the NaN key's id follows the others (a float source's only)
        if constexpr (is_float_element_v<S>) key = static_cast<S>(std::numeric_limits<float>::quiet_NaN());
        const bool nan = id == index_.keys.size();
        if (!nan) key = index_.keys[id];
        std::uint64_t scratch = 0;
        converts = converts && !mapless_(&key, &scratch, 1, nan);  // a NaN as its blocks convert
        std::memcpy(&all[id].target, target(id), size_);
    }
    return converts;
}

// Each key's stand-in, checked by converting them all; false if some key
// has none.
template <class S>
bool Builder<S>::make_stand_ins() {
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
void Builder<S>::prepare_substitution(Substitute how) {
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
        const U free = **st_.free_value;
        const auto subs = [&](auto&& f) { all([&](U b, std::uint32_t id) { f(b, sub_of(id)); }); };
        st_.slots.build(subs, index_.items(), P::kSubstituteSlotsPerKey, P::kSubstituteMinSlots,
                        index_.kFixedTableBytes, {free, free});
        d.slots = &st_.slots;
        d.next_on_demand = st_.slots.slots.size() >= P::kOnDemandSlots * index_.items();
    }
    st_.substitute = substitute_fn<S>(how, d.count, st_.small.bits);
}

// A value that is no key, if any: one of the first items() + 1 values that
// are no NaN (the search also ends at the last value).
template <class S>
std::optional<KeyBits<S>> Builder<S>::no_key() const {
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

// The places in value order (bits_at giving the bits) of the first and last
// of the values around zero that convert, taken as an interval: two binary
// searches. First past last if zero fails.
template <class S>
template <class BitsAt>
std::pair<std::size_t, std::size_t> Builder<S>::converting(BitsAt bits_at) {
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

// The table: the interval of values that convert, as two runs of bits each
// converted in one call (values it misses count as failing, which only
// sends their blocks the exact way), then the keys' targets. A map of every
// value needs no conversion.
template <class S>
bool Builder<S>::make_table() {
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
        if (!st_.facts.whole_domain) {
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

}  // namespace

}  // namespace tavrin_core::map
