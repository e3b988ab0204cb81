// The run-time pair table against the typed converters, element by element:
// every pair, with maps of several sizes whose sources hit the data (NaNs and
// both zeros included), under every mode.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "support.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/pair_converter.hpp"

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

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class S, class T>
void check_pair(std::mt19937_64& rng) {
    const std::size_t n = 3000;  // several blocks, the last one partial
    const std::vector<S> src = sample<S>(rng, n);
    for (std::size_t map_size : {1u, 3u, 20u, 200u}) {
        std::vector<MapEntry<S, T>> map;
        for (std::size_t i = 0; i < map_size; ++i) {
            // Mostly values from the data (hits), the rest fresh ones.
            const S key = rng() % 4 != 0 ? src[rng() % n] : sample<S>(rng, 1)[0];
            map.push_back({key, static_cast<T>(static_cast<int>(i % 100))});
        }
        for (int mode = 0; mode < 5; ++mode) {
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
                    if (const T* hit = map_lookup<S, T>(map, src[i])) {
                        want[i] = *hit;
                    } else {
                        want_error = convert_slice<S, T>(std::span<const S>(&src[i], 1),
                                                         std::span<T>(&want[i], 1), typed);
                    }
                }
                const CastResult got_error =
                    pair_converter(element_type_v<S>, element_type_v<T>).convert(src.data(), got.data(), n, raw);
                // Compared as text: a NaN value never equals itself.
                ASSERT_EQ(got_error ? got_error->to_string() : "", want_error ? want_error->to_string() : "") << element_name<S>() << " -> " << element_name<T>()
                                                 << " map " << map_size << " mode " << mode << " range " << range;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits(got[i], want[i]))
                        << element_name<S>() << " -> " << element_name<T>() << " at " << i << " map " << map_size
                        << " mode " << mode << " range " << range;
                }
            }
        }
    }
}

TEST(PairConverter, MapsMatchTheElementRuleOnEveryPair) {
    at_every_level([](Level) {
        std::mt19937_64 rng(12345);
        for (std::size_t s = 0; s < element_type_count; ++s) {
            for (std::size_t t = 0; t < element_type_count; ++t) {
                with_element_type(static_cast<ElementType>(s), [&]<class S>(std::type_identity<S>) {
                    with_element_type(static_cast<ElementType>(t),
                                      [&]<class T>(std::type_identity<T>) { check_pair<S, T>(rng); });
                });
            }
        }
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
