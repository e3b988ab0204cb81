// The run-time pair table against the typed converters, element by element:
// every pair, with maps of several sizes whose sources hit the data (NaNs and
// both zeros included), under every mode.
#include <gtest/gtest.h>

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "support.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/pair_converter.hpp"
#include "map/index.hpp"

using namespace tavrin_core;
using namespace tavrin_test;

namespace {

template <class S>
std::vector<S> sample(std::mt19937_64& rng, std::size_t n) {
    std::vector<S> v(n);
    if constexpr (IntElement<S>) {
        std::uniform_int_distribution<int> small(-3, 130);
        for (auto& x : v) {
            x = rng() % 8 == 0 ? static_cast<S>(rng()) : static_cast<S>(small(rng));
        }
    } else {
        const double specials[] = {0.0, -0.0, 1.5, -2.5, 1e30, -1e300, 70000.0,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::quiet_NaN()};
        std::uniform_real_distribution<double> u(-200.0, 300.0);
        for (auto& x : v) {
            x = rng() % 6 == 0 ? static_cast<S>(specials[rng() % std::size(specials)]) : static_cast<S>(u(rng));
        }
    }
    return v;
}

template <class S>
std::uint64_t key_bits_of(S v) {
    if constexpr (sizeof(S) == 8) {
        return std::bit_cast<std::uint64_t>(v);
    } else if constexpr (sizeof(S) == 4) {
        return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (sizeof(S) == 2) {
        return std::bit_cast<std::uint16_t>(v);
    } else {
        return std::bit_cast<std::uint8_t>(v);
    }
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Each element's map target (null for none) by the element rule: a scan of
// the map, or for large maps a tree of the first entry of each value.
template <class S, class T>
std::vector<const T*> reference_hits(const std::vector<S>& src, const std::vector<MapEntry<S, T>>& map) {
    std::vector<const T*> hits(src.size());
    if (map.size() <= 256) {
        for (std::size_t i = 0; i < src.size(); ++i) hits[i] = map_lookup<S, T>(map, src[i]);
        return hits;
    }
    const auto value = [](S v) {
        if constexpr (FloatElement<S>) {
            if (is_nan(v)) return ~std::uint64_t{0};
        }
        return key_bits_of(v == S(0) ? S(0) : v);
    };
    if constexpr (sizeof(S) <= 2) {  // a slot a value (the NaN's the all-ones one)
        std::vector<const T*> first(std::size_t{1} << (8 * sizeof(S)));
        const auto slot = [&](S v) { return static_cast<std::size_t>(value(v)) & (first.size() - 1); };
        for (const auto& e : map) {
            if (first[slot(e.source)] == nullptr) first[slot(e.source)] = &e.target;
        }
        for (std::size_t i = 0; i < src.size(); ++i) hits[i] = first[slot(src[i])];
        return hits;
    }
    std::map<std::uint64_t, const T*> first;
    for (const auto& e : map) first.emplace(value(e.source), &e.target);
    for (std::size_t i = 0; i < src.size(); ++i) {
        const auto it = first.find(value(src[i]));
        hits[i] = it != first.end() ? it->second : nullptr;
    }
    return hits;
}

// The pair's run-time converter against the element rule (map lookup, then
// the typed conversion of the element alone) under every out-of-range mode
// and every rounding mode (or only nearest-even and nearest-away).
template <class S, class T>
void check_against_elements(const std::vector<S>& src, const std::vector<MapEntry<S, T>>& map,
                            const std::string& what, bool every_rounding = true) {
    const std::size_t n = src.size();
    const std::vector<const T*> hits = reference_hits(src, map);
    for (int mode = 0; mode < 5; mode += every_rounding ? 1 : 4) {
        for (int range = 0; range < 3; ++range) {
            CastOptions<S, T> typed;
            typed.rounding = static_cast<RoundingMode>(mode);
            if (range > 0) typed.out_of_range = static_cast<OutOfRangeMode>(range - 1);
            RawOptions raw;
            raw.map_entries = map.data();
            raw.map_size = map.size();
            raw.rounding = typed.rounding;
            raw.out_of_range = typed.out_of_range;

            std::vector<T> want(n, static_cast<T>(7)), got(n, static_cast<T>(7));
            CastResult want_error;
            for (std::size_t i = 0; i < n && !want_error; ++i) {
                if (const T* hit = hits[i]) {
                    want[i] = *hit;
                } else {
                    want_error =
                        convert_slice<S, T>(std::span<const S>(&src[i], 1), std::span<T>(&want[i], 1), typed);
                }
            }
            const CastResult got_error =
                pair_converter(element_type_v<S>, element_type_v<T>).convert(src.data(), got.data(), n, raw);
            // Compared as text: a NaN value never equals itself.
            ASSERT_EQ(got_error ? got_error->to_string() : "", want_error ? want_error->to_string() : "")
                << element_name<S>() << " -> " << element_name<T>() << " " << what << " mode " << mode << " range "
                << range;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i]))
                    << element_name<S>() << " -> " << element_name<T>() << " at " << i << " " << what << " mode "
                    << mode << " range " << range;
            }
        }
    }
}

// A value of S near v: v itself where S holds it, else S's nearest bound.
template <class S>
S near_value(double v) {
    const double lo = static_cast<double>(Limits<S>::lowest());
    const double hi = static_cast<double>(Limits<S>::max());
    if (!(v > lo)) return IntElement<S> ? Limits<S>::lowest() : -Limits<S>::infinity();
    if (!(v < hi)) return IntElement<S> ? Limits<S>::max() : Limits<S>::infinity();
    return static_cast<S>(v);
}

// Map keys placed against the data of `sample` (mostly in [-3, 130) or
// [-200, 300)): from the data; far from it; beyond the target's range on
// both sides; between its values; many within its range; a NaN with keys
// beyond the range. The targets cycle through small values.
template <class S, class T>
std::vector<std::pair<std::string, std::vector<S>>> placements(const std::vector<S>& src, std::mt19937_64& rng) {
    std::vector<std::pair<std::string, std::vector<S>>> rows;
    for (std::size_t size : {1u, 3u, 20u, 200u}) {
        std::vector<S> keys;
        // Mostly values from the data (hits), the rest fresh ones.
        for (std::size_t i = 0; i < size; ++i) keys.push_back(rng() % 4 != 0 ? src[rng() % src.size()] : sample<S>(rng, 1)[0]);
        rows.push_back({"from the data, " + std::to_string(size), keys});
    }
    auto row = [&](const char* what, std::size_t count, auto key) {
        std::vector<S> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(key(static_cast<double>(i)));
        rows.push_back({what, keys});
    };
    const double lo = static_cast<double>(Limits<T>::lowest());
    const double hi = static_cast<double>(Limits<T>::max());
    row("far", 12, [](double i) { return near_value<S>(-1e6 - i); });
    row("beyond the target's range", 12, [&](double i) { return near_value<S>(i < 6 ? hi + 1 + i : lo - i); });
    row("between the values", 12, [](double i) { return near_value<S>(i * 9 + 0.25); });
    row("many within the range", 40, [](double i) { return near_value<S>(i * 3 + 0.5); });
    if constexpr (FloatElement<S>) {
        row("NaN and beyond the range", 8, [&](double i) {
            return i == 0 ? Limits<S>::quiet_NaN() : near_value<S>(lo - i * 1000);
        });
    }
    return rows;
}

template <class S, class T>
std::vector<MapEntry<S, T>> with_targets(const std::vector<S>& keys) {
    std::vector<MapEntry<S, T>> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.push_back({keys[i], static_cast<T>(static_cast<int>(i % 100))});
    return map;
}

// Maps of every value of an 8- or 16-bit source (float16's NaNs and both
// zeros included), listed from the top bits down (-0 and negative NaNs
// first), 8-bit ones twice, the first pair winning: every element hits, at
// lengths around the first block and the tables' thresholds. And maps of
// all values but one (the last in bit order, or 1.0 for float16), or of
// every float16 value but the NaNs: no value is free, or only the last.
template <class S, class T>
void check_whole_domain(std::mt19937_64& rng) {
    if constexpr (sizeof(S) <= 2) {
        using U = map::KeyBits<S>;
        constexpr std::size_t domain = std::size_t{1} << (8 * sizeof(S));
        const auto value = [](std::size_t b) { return map::from_bits<S>(static_cast<U>(b)); };
        const auto check = [&](const std::vector<MapEntry<S, T>>& entries, const std::string& what,
                               std::initializer_list<std::size_t> lengths) {
            for (const std::size_t n : lengths) {
                std::vector<S> src(n);
                for (auto& x : src) x = value(static_cast<std::size_t>(rng()) % domain);
                check_against_elements<S, T>(src, entries, what + ", " + std::to_string(n), false);
            }
        };
        std::vector<MapEntry<S, T>> every, but_one, no_nan;
        for (std::size_t listing = 0; listing < (sizeof(S) == 1 ? 2 : 1); ++listing) {
            for (std::size_t b = domain; b-- > 0;) {
                every.push_back({value(b), static_cast<T>(static_cast<int>((b + 37 * listing) % 100))});
            }
        }
        const std::size_t left_out = std::is_same_v<S, f16> ? 0x3C00 : domain - 1;
        for (const auto& e : every) {
            const std::uint64_t b = key_bits_of(e.source);
            if (b != left_out) but_one.push_back(e);
            if constexpr (FloatElement<S>) {
                if (!is_nan(e.source)) no_nan.push_back(e);
            }
        }
        check(every, "every value", {1, 16, 17, 64, 257, 319, 320, 4096, 20000});
        check(but_one, "all values but one", {17, 20000});
        if (!no_nan.empty()) check(no_nan, "every value but the NaNs", {17, 20000});
    }
}

template <class S, class T>
void check_pair(std::mt19937_64& rng) {
    const std::size_t n = 3000;  // several blocks, the last one partial
    const std::vector<S> src = sample<S>(rng, n);
    for (const auto& [what, keys] : placements<S, T>(src, rng)) {
        check_against_elements<S, T>(src, with_targets<S, T>(keys), what);
    }
    // Every element hits: data drawn from 3 and from 20 keys.
    for (std::size_t count : {3u, 20u}) {
        const std::vector<S> keys = sample<S>(rng, count);
        std::vector<S> dense(n);
        for (auto& x : dense) x = keys[rng() % count];
        check_against_elements<S, T>(dense, with_targets<S, T>(keys), "every element hits, " + std::to_string(count));
    }
    check_whole_domain<S, T>(rng);
}

// Long sources in which hits are sparse: blocks without any, blocks whose
// only hits are NaNs or keys, keys that convert like non-keys or not at all,
// and at the end a failing element after hits in its block. `t` is the
// main target.
template <class S, class T>
void check_sparse_hits(T t = static_cast<T>(5)) {
    const std::size_t n = 20000;
    const S key = static_cast<S>(42);
    const S fails = [] {
        if constexpr (FloatElement<S>) {
            return static_cast<S>(Limits<S>::infinity());
        } else {
            return Limits<S>::max();
        }
    }();
    std::vector<S> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<S>(static_cast<int>(5 + i % 97));  // 42 too
    for (std::size_t i = 0; i < n; ++i) {
        if (src[i] == key && i > n / 3) src[i] = static_cast<S>(41);  // the middle has no key
    }
    if constexpr (FloatElement<S>) {
        for (std::size_t i = 2 * n / 3; i < n; i += 1499) src[i] = Limits<S>::quiet_NaN();
        for (std::size_t i = 5; i < n / 3; i += 2003) src[i] = static_cast<S>(-0.0);
        for (std::size_t i = 7; i < n; i += 3001) src[i] = static_cast<S>(42.25);  // converts like the key
    }
    // Keys below and above every other element, each met in one late block.
    const S low = static_cast<S>(2), high = static_cast<S>(120);
    src[n / 2] = low;
    src[n / 2 + 1] = high;
    src[n - 150] = key;
    if constexpr (FloatElement<S>) src[n - 120] = Limits<S>::quiet_NaN();
    src[n - 100] = fails;
    std::vector<std::pair<std::string, std::vector<MapEntry<S, T>>>> maps;
    maps.push_back({"one key", {{key, t}}});
    maps.push_back({"absent key", {{static_cast<S>(-7), t}}});
    maps.push_back({"failing element", {{fails, t}}});
    maps.push_back({"low key", {{low, t}}});
    maps.push_back({"high keys", {{high, t}, {static_cast<S>(121), t}}});
    std::vector<MapEntry<S, T>> several{{static_cast<S>(-3), t}, {key, static_cast<T>(9)}, {fails, t},
                                        {static_cast<S>(0), static_cast<T>(3)}};
    std::vector<MapEntry<S, T>> large;
    for (int i = 0; i < 100; ++i) large.push_back({static_cast<S>(-100 - i), t});
    large.push_back({key, static_cast<T>(1)});
    large.push_back({fails, static_cast<T>(2)});
    if constexpr (FloatElement<S>) {
        maps.push_back({"NaN", {{Limits<S>::quiet_NaN(), static_cast<T>(0)}}});
        maps.push_back({"NaN to a non-zero", {{-Limits<S>::quiet_NaN(), t}}});
        maps.push_back({"-0", {{static_cast<S>(-0.0), t}}});
        several.push_back({Limits<S>::quiet_NaN(), static_cast<T>(1)});
        large.push_back({Limits<S>::quiet_NaN(), static_cast<T>(0)});
        large.push_back({static_cast<S>(1e30), static_cast<T>(0)});
    }
    maps.push_back({"several", several});
    maps.push_back({"large", large});
    for (const auto& [what, map] : maps) check_against_elements<S, T>(src, map, what, false);
}

// NaN maps on the clamping pairs, with NaNs in every block, in full and
// partial vector chunks: NaN to the target's extremes and zero, alone, after
// a key that no block holds, and two NaN entries (the first wins).
template <class S, class T>
void check_nan_maps() {
    const std::size_t n = 5003;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-4e9, 4e9), narrow(-60.0, 310.0);
    std::vector<S> src(n);
    for (auto& x : src) x = static_cast<S>(rng() % 3 == 0 ? wide(rng) : narrow(rng));
    for (std::size_t i = 3; i < n; i += 37) src[i] = Limits<S>::quiet_NaN();
    for (std::size_t i = 11; i < n; i += 101) src[i] = -Limits<S>::quiet_NaN();
    for (std::size_t i = n - 5; i < n; ++i) src[i] = Limits<S>::quiet_NaN();
    src[20] = Limits<S>::infinity();
    src[21] = -Limits<S>::infinity();
    src[22] = static_cast<S>(-0.0);
    const S nan = Limits<S>::quiet_NaN();
    const T lo = Limits<T>::min(), hi = Limits<T>::max();
    const std::vector<std::pair<std::string, std::vector<MapEntry<S, T>>>> maps{
        {"NaN to min", {{nan, lo}}},
        {"NaN to max", {{-nan, hi}}},
        {"NaN to 0 after a key", {{static_cast<S>(1e30), hi}, {nan, static_cast<T>(0)}}},
        {"two NaNs", {{nan, static_cast<T>(9)}, {-nan, lo}, {static_cast<S>(-1e30), lo}}},
    };
    for (const auto& [what, map] : maps) check_against_elements<S, T>(src, map, what);
}

// Maps that could trip the map's index: keys sharing a hash fold (the
// halves of 64-bit keys XOR to the same value), zeros of both signs, NaNs
// of both signs and other payloads, float16 encodings, duplicate keys (the
// first wins), keys whose own conversion fails, and 10^5 keys. Each runs
// alone and among 10 and 40 more keys within the data's range, so that
// blocks are tested key by key, by the hash in registers and element by
// element.
template <class S>
S from_bits(std::uint64_t b) {
    if constexpr (sizeof(S) == 8) {
        return std::bit_cast<S>(b);
    } else if constexpr (sizeof(S) == 4) {
        return std::bit_cast<S>(static_cast<std::uint32_t>(b));
    } else if constexpr (sizeof(S) == 2) {
        return std::bit_cast<S>(static_cast<std::uint16_t>(b));
    } else {
        return std::bit_cast<S>(static_cast<std::uint8_t>(b));
    }
}

template <class S>
std::vector<std::pair<std::string, std::vector<S>>> index_cases() {
    std::vector<std::pair<std::string, std::vector<S>>> cases;
    std::vector<S> folds;  // 64-bit: (x << 32) | x all fold to 0
    for (std::uint64_t x = 1; x <= 8; ++x) folds.push_back(from_bits<S>(sizeof(S) == 8 ? (x << 32) | x : x * 0x10001u));
    cases.push_back({"shared folds", folds});
    cases.push_back({"duplicates", {near_value<S>(5), near_value<S>(7), near_value<S>(5)}});
    cases.push_back({"failing keys", {near_value<S>(1e10), near_value<S>(-1e10), near_value<S>(1000)}});
    if constexpr (FloatElement<S>) {
        const S nan = Limits<S>::quiet_NaN();
        cases.push_back({"zeros", {static_cast<S>(-0.0), static_cast<S>(0.0), static_cast<S>(1)}});
        cases.push_back({"NaNs", {from_bits<S>(sizeof(S) == 2 ? 0xFE01u : sizeof(S) == 4 ? 0xFFC00001u : 0xFFF8000000000001u),
                                  nan, -nan, Limits<S>::infinity()}});
    }
    if constexpr (std::is_same_v<S, f16>) {
        std::vector<S> encodings;
        for (std::uint16_t b : {0x8000u, 0x0001u, 0x83FFu, 0x7BFFu, 0xFC00u, 0x3C01u, 0x7E01u}) encodings.push_back(from_bits<S>(b));
        cases.push_back({"float16 encodings", encodings});
    }
    if constexpr (sizeof(S) >= 4) {
        std::vector<S> large;
        for (int i = 0; i < 100000; ++i) large.push_back(static_cast<S>(3 * i));
        cases.push_back({"10^5 keys", large});
    }
    return cases;
}

template <class S, class T>
void check_index_cases() {
    std::mt19937_64 rng(99);
    std::vector<S> src = sample<S>(rng, 6000);
    for (const auto& [what, keys] : index_cases<S>()) {
        // The keys and their neighbours in the bits, spread over the data.
        for (std::size_t i = 0; i < src.size(); i += 7) {
            const S k = keys[rng() % keys.size()];
            src[i] = rng() % 2 ? k : from_bits<S>(static_cast<std::uint64_t>(key_bits_of(k)) ^ (rng() % 4));
        }
        const bool large = keys.size() > 1000;
        for (std::size_t more : {0u, 10u, 40u}) {
            if (large && more > 0) break;
            std::vector<S> all = keys;
            for (std::size_t i = 0; i < more; ++i) all.push_back(near_value<S>(static_cast<double>(i * 3 + 1)));
            check_against_elements<S, T>(src, with_targets<S, T>(all), what + " and " + std::to_string(more), !large);
        }
    }
}

TEST(PairConverter, IndexCasesMatchTheElementRule) {
    at_every_level([](Level) {
        check_index_cases<double, std::int32_t>();
        check_index_cases<double, std::int8_t>();
        check_index_cases<double, double>();
        check_index_cases<float, f16>();
        check_index_cases<f16, std::uint8_t>();
        check_index_cases<f16, f16>();
        check_index_cases<std::int64_t, float>();
        check_index_cases<std::uint64_t, std::int32_t>();
        check_index_cases<std::int32_t, std::int8_t>();
        check_index_cases<std::uint16_t, f16>();
        check_index_cases<std::int8_t, std::uint8_t>();
    });
}

TEST(PairConverter, NanMapsOnClampingPairsMatchTheElementRule) {
    at_every_level([](Level) {
        check_nan_maps<float, std::uint8_t>();
        check_nan_maps<double, std::uint8_t>();
        check_nan_maps<double, std::int32_t>();
    });
}

// A level a test: the longest of them, run at every level in one, took most
// of the time limit in an unoptimised build.
class MapsOnEveryPair : public tavrin_test::AtLevel {};
TAVRIN_AT_EVERY_LEVEL(MapsOnEveryPair);

TEST_P(MapsOnEveryPair, MatchTheElementRule) {
    std::mt19937_64 rng(12345);
    for (std::size_t s = 0; s < element_type_count; ++s) {
        for (std::size_t t = 0; t < element_type_count; ++t) {
            with_element_type(static_cast<ElementType>(s), [&]<class S>(std::type_identity<S>) {
                with_element_type(static_cast<ElementType>(t),
                                  [&]<class T>(std::type_identity<T>) { check_pair<S, T>(rng); });
            });
        }
    }
}

TEST(PairConverter, SparseHitsOverManyBlocksMatchTheElementRule) {
    at_every_level([](Level) {
        check_sparse_hits<double, std::int32_t>();
        check_sparse_hits<double, float>();
        check_sparse_hits<float, f16>();
        check_sparse_hits<float, std::uint8_t>();
        check_sparse_hits<f16, std::uint8_t>();
        check_sparse_hits<std::int32_t, std::int8_t>();
        check_sparse_hits<std::uint16_t, f16>();
        check_sparse_hits<std::int64_t, float>();
        // Targets that the source type cannot hold exactly.
        check_sparse_hits<float, double>(0.1);
        check_sparse_hits<double, std::int64_t>((std::int64_t{1} << 53) + 1);
    });
}

// Keys spread over the data's range and, if `beyond`, past the target's
// (keys whose own conversion fails, which sends a block that holds one the
// exact way if a faster one goes wrong), distinct; for float sources with a
// NaN and -0 among them.
template <class S, class T>
std::vector<S> spread_keys(std::size_t count, bool beyond) {
    std::vector<S> keys;
    const double past = static_cast<double>(Limits<T>::max()) + 2;
    for (std::size_t i = 0; keys.size() < count && i < 4 * count; ++i) {
        const S k = near_value<S>(beyond && i % 3 == 2 ? past + 7.0 * i : 3.0 * i - 20);
        if (std::find_if(keys.begin(), keys.end(), [&](S x) { return same_bits(x, k); }) == keys.end()) keys.push_back(k);
    }
    if constexpr (FloatElement<S>) {
        if (keys.size() >= 3) {
            keys[1] = Limits<S>::quiet_NaN();
            keys[2] = static_cast<S>(-0.0);
        }
    }
    return keys;
}

// Targets i % 100, plus a quarter for float targets where `fraction` (no
// source value converts to them exactly).
template <class S, class T>
std::vector<MapEntry<S, T>> with_targets(const std::vector<S>& keys, bool fraction) {
    std::vector<MapEntry<S, T>> map = with_targets<S, T>(keys);
    if constexpr (FloatElement<T>) {
        if (fraction) {
            for (auto& e : map) e.target = static_cast<T>(static_cast<double>(e.target) + 0.25);
        }
    }
    return map;
}

// n elements: in each third, a key with probability share[third] (a random
// one), else a value of `sample`.
template <class S>
std::vector<S> with_shares(const std::vector<S>& keys, std::size_t n, const double (&share)[3],
                           std::mt19937_64& rng) {
    std::vector<S> src = sample<S>(rng, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<double>(rng() % 1000) < 1000 * share[3 * i / n]) src[i] = keys[rng() % keys.size()];
    }
    return src;
}

// Shares of hits over many blocks (none, 1 %, half, all; and blocks whose
// phase changes: dense hits, then none, then scattered), with key counts
// that take each path of a block: keys compared one by one, the small hash
// in registers (8, 16 or 32 slots), the gathered slots, element by element,
// the table of an 8- or 16-bit source's results.
template <class S, class T>
void check_shares() {
    std::mt19937_64 rng(2024);
    const std::size_t n = 30000;  // several blocks at every width
    const double shares[][3] = {{0, 0, 0}, {0.01, 0.01, 0.01}, {0.5, 0.5, 0.5}, {1, 1, 1}, {1, 0, 0.05}};
    for (const auto& [count, beyond] :
         {std::pair{1u, true}, {16u, true}, {40u, true}, {5u, false}, {8u, false}, {16u, false}, {40u, false}}) {
        const std::vector<S> keys = spread_keys<S, T>(count, beyond);
        for (const auto& share : shares) {
            const std::vector<S> src = with_shares(keys, n, share, rng);
            const std::string what = std::to_string(count) + (beyond ? " keys, some failing, shares " : " keys, shares ") + std::to_string(share[0]) + " " +
                                     std::to_string(share[1]) + " " + std::to_string(share[2]);
            for (bool fraction : {false, true}) {
                if (fraction && !FloatElement<T>) continue;
                check_against_elements<S, T>(src, with_targets<S, T>(keys, fraction), what, false);
            }
        }
    }
}

TEST(PairConverter, SharesOfHitsOverManyBlocksMatchTheElementRule) {
    at_every_level([](Level) {
        check_shares<std::int8_t, float>();
        check_shares<std::uint8_t, std::int8_t>();
        check_shares<std::int16_t, std::uint8_t>();
        check_shares<f16, std::int32_t>();
        check_shares<std::uint16_t, f16>();
        check_shares<std::int32_t, std::int8_t>();
        check_shares<float, f16>();
        check_shares<std::uint32_t, float>();
        check_shares<std::int64_t, std::int32_t>();
        check_shares<double, std::int32_t>();
        check_shares<double, float>();
        check_shares<std::uint64_t, double>();
    });
}

// Targets that no source value converts to (no stand-ins): half or all of
// the elements hit, a float source's NaN and zero keys among the keys, and
// after the hits of the last block a failing element where the pair has one.
template <class S, class T>
void check_targets_without_stand_ins(std::vector<MapEntry<S, T>> map, std::optional<S> failing = std::nullopt) {
    std::mt19937_64 rng(5);
    const std::size_t n = 20000;
    for (const std::size_t percent : {50, 100}) {
        std::vector<S> src(n);
        for (auto& x : src) {
            const MapEntry<S, T>& e = map[rng() % map.size()];
            x = rng() % 100 < percent ? e.source : static_cast<S>(rng() % 50);
            if constexpr (FloatElement<S>) {
                if (x == S(0) && rng() % 2 == 0) x = static_cast<S>(-x);
            }
        }
        if (failing) src[n - 50] = *failing;
        check_against_elements<S, T>(src, map, std::to_string(percent) + " % hits", false);
    }
}

TEST(PairConverter, TargetsWithoutStandInsMatchTheElementRule) {
    at_every_level([](Level) {
        const f16 half_nan = Limits<f16>::quiet_NaN();
        check_targets_without_stand_ins<f16, float>({{half_nan, 0.1f}});
        check_targets_without_stand_ins<float, double>(
            {{3.0f, 0.1}, {std::numeric_limits<float>::quiet_NaN(), 0.1}, {0.0f, -0.1}, {-7.0f, 0.3}});
        check_targets_without_stand_ins<std::uint8_t, double>({{200, 0.1}});
        check_targets_without_stand_ins<std::int64_t, float>({{-1, 0.5f}, {70, 0.25f}});
        check_targets_without_stand_ins<std::int32_t, f16>({{-1, half_nan}});
        check_targets_without_stand_ins<std::int16_t, float>({{-1, std::numeric_limits<float>::quiet_NaN()}});
        check_targets_without_stand_ins<std::int8_t, std::uint8_t>({{5, 200}}, -5);
        check_targets_without_stand_ins<float, std::int32_t>({{0.5f, 2147483647}}, 1e10f);
    });
}

// Keys that once made the index slow, checked for their results: 64-bit
// keys whose halves XOR to one value, 32-bit keys that all fall on the
// first slots of the index's first hash (found by inverting it), and
// float keys a quarter past whole data, which share the whole numbers'
// bits in the filter's tag hash (so that it is rebuilt by the key hash).
TEST(PairConverter, KeysThatCollideMatchTheElementRule) {
    std::mt19937_64 rng(77);
    const std::size_t count = 3000;
    std::vector<std::int64_t> folded;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t h = (rng() >> 34) + 1;
        folded.push_back(static_cast<std::int64_t>((h << 32) | (h ^ 12345u)));
    }
    std::vector<std::int32_t> random_keys(count);
    for (auto& k : random_keys) k = static_cast<std::int32_t>(rng());
    map::MapIndex<std::int32_t> first(random_keys.data(), sizeof(std::int32_t), count);
    first.build_hash();
    const map::KeyHash h = map::KeyHash::make(0, 32 - first.table.hash.shift);
    const auto inverse = [](std::uint32_t m) {
        std::uint32_t x = m;  // Newton's iteration for m^-1 mod 2^32
        for (int i = 0; i < 5; ++i) x *= 2 - m * x;
        return x;
    };
    std::vector<std::int32_t> colliding;
    for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint32_t z = y * inverse(h.mix);
        colliding.push_back(static_cast<std::int32_t>((z ^ (z >> 16)) * inverse(h.m_lo)));
    }
    map::MapIndex<std::int32_t> index(colliding.data(), sizeof(std::int32_t), count);
    EXPECT_GT(index.table.place([&](auto&& f) { index.for_each_item(f); }, 32 - h.shift, h), 0u)
        << "the keys do not collide";
    at_every_level([&](Level) {
        for (const double share : {0.5, 1.0}) {
            const double shares[3] = {share, share, share};
            const auto a = with_shares(folded, 20000, shares, rng);
            check_against_elements<std::int64_t, std::int32_t>(a, with_targets<std::int64_t, std::int32_t>(folded),
                                                               "folded keys", false);
            const auto b = with_shares(colliding, 20000, shares, rng);
            check_against_elements<std::int32_t, std::int8_t>(b, with_targets<std::int32_t, std::int8_t>(colliding),
                                                              "colliding keys", false);
        }
        std::vector<float> quarters(30000), c(20000);
        for (std::size_t i = 0; i < quarters.size(); ++i) quarters[i] = static_cast<float>(i) + 0.25f;
        for (auto& x : c) x = rng() % 100 == 0 ? quarters[rng() % 200] : static_cast<float>(rng() % 100);
        check_against_elements<float, f16>(c, with_targets<float, f16>(quarters), "keys a quarter past the data", false);
    });
}

// A table whose keys overflow their chains (every key on one home slot):
// those found by the ordered search, non-keys found nowhere.
TEST(MapIndex, KeysBeyondTheirChainsAreFoundInOrder) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t i = 0; i < 100; ++i) keys.push_back(i * 7919u + 3);
    map::MapIndex<std::uint32_t> index(keys.data(), sizeof(std::uint32_t), keys.size());
    const auto all = [&](auto&& f) { index.for_each_item(f); };
    EXPECT_EQ(index.table.place(all, 10, map::KeyHash{0, 0, 1, 22}),
              keys.size() - decltype(index.table)::kMaxProbe);
    EXPECT_TRUE(index.table.overflow);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t id = index.find(keys[i]);
        ASSERT_NE(id, map::npos) << i;
        EXPECT_EQ(index.keys[id], keys[i]);
        EXPECT_EQ(index.entry[id], i);
        EXPECT_EQ(index.find(keys[i] + 1), map::npos) << i;
    }
}

// One-byte targets test a block's output against every value a key
// converts to: a key of each byte value, hit in some blocks only.
template <class S, class T>
void check_every_byte_output() {
    std::vector<S> src(9000);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<S>((i * 37 / 2000 * 61 + i % 7) % 256);
    for (int v = 0; v < 256; ++v) {
        const S key = static_cast<S>(std::is_signed_v<T> ? v - 128 : v);
        const std::vector<MapEntry<S, T>> map{{key, static_cast<T>(key + 1)}, {static_cast<S>(300), T(0)}};
        check_against_elements<S, T>(src, map, "byte " + std::to_string(v), false);
    }
}

TEST(PairConverter, OneByteOutputsOfEveryValue) {
    at_every_level([](Level) {
        check_every_byte_output<std::int16_t, std::uint8_t>();
        check_every_byte_output<std::int16_t, std::int8_t>();
    });
}

TEST(PairConverter, IdentityInPlaceAppliesOnlyTheMap) {
    std::vector<std::int16_t> data{1, 2, 3, 2, -1};
    const MapEntry<std::int16_t, std::int16_t> map[] = {{2, 20}, {2, 30}, {-1, 5}};
    RawOptions raw;
    raw.map_entries = map;
    raw.map_size = std::size(map);
    const auto& c = pair_converter(ElementType::Int16, ElementType::Int16);
    ASSERT_EQ(c.convert(data.data(), data.data(), data.size(), raw), std::nullopt);
    EXPECT_EQ(data, (std::vector<std::int16_t>{1, 20, 3, 20, 5}));
    EXPECT_EQ(c.entry_size, sizeof(MapEntry<std::int16_t, std::int16_t>));
    using Entry = MapEntry<std::uint8_t, double>;
    EXPECT_EQ((pair_converter(ElementType::UInt8, ElementType::Float64).target_offset), offsetof(Entry, target));
}

}  // namespace
