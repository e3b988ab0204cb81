// The map plan's routes for what a call knows, with the answers that cost
// work given by a stand-in: which route a block takes, and which questions
// are asked to get there (an answer not needed is never built).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "map/convert.hpp"
#include "map/plan.hpp"
#include "tavrin_core/dispatch.hpp"

namespace tavrin_core {
namespace {

using map::MapFacts;
using map::OutputTest;
using map::Path;
using map::Plan;
using map::SourceTest;
using map::Substitute;

// The answers, and which were asked for.
struct Answers {
    bool stand_ins_ = true, selectable_ = true, small_ = true, table_ = true, free_ = true;
    std::size_t outputs_ = 1;
    std::string asked;
    bool stand_ins() { return asked += 's', stand_ins_; }
    bool selectable() { return asked += 'k', selectable_; }
    bool small_hash() { return asked += 'h', small_; }
    bool table() { return asked += 't', table_; }
    bool free_value() { return asked += 'f', free_; }
    std::size_t outputs() { return asked += 'o', outputs_; }
};

template <class S>
MapFacts facts(std::size_t items, bool vectors, std::size_t target_size = 1) {
    MapFacts f;
    f.items = f.keys = items;
    f.domain = sizeof(S) == 1 ? 256 : sizeof(S) == 2 ? 65536 : 0;
    f.source_size = sizeof(S);
    f.target_size = target_size;
    f.vectors = f.fill = vectors;
    f.small_marks = sizeof(S) >= 4 || (sizeof(S) == 2 && vectors);
    f.small_subs = sizeof(S) == 4;
    return f;
}

// The plan of the block after one that hit densely, `left` elements left.
template <class S>
Plan after_dense(const MapFacts& f, Answers& a, std::size_t left = 1 << 20) {
    map::Policy<S> policy;
    policy.after_block(f, 1, 1);
    return policy.plan(f, a, left);
}

TEST(MapPlan, FusedRoutes) {
    {  // every value of a one-byte source: the table from the first block, no stand-ins asked
        Answers a;
        MapFacts f = facts<std::uint8_t>(256, true);
        f.whole_domain = true;
        EXPECT_EQ(map::Policy<std::uint8_t>().plan(f, a, 1).path, Path::Table);
        EXPECT_EQ(a.asked, "t");
    }
    {  // below AVX2 a 16-bit source with enough left takes the table at once...
        Answers a;
        EXPECT_EQ(map::Policy<std::uint16_t>().plan(facts<std::uint16_t>(1, false), a, 1 << 14).path, Path::Table);
        // ...and where it cannot be built, the route the rest of the choice gives
        Answers b;
        b.table_ = false;
        const Plan p = map::Policy<std::uint16_t>().plan(facts<std::uint16_t>(1, false), b, 1 << 14);
        EXPECT_EQ(p.path, Path::Substitute);
        EXPECT_EQ(p.substitute, Substitute::Keys);
        // with too few elements left, the pipeline until blocks hit densely
        Answers c;
        EXPECT_EQ(map::Policy<std::uint16_t>().plan(facts<std::uint16_t>(1, false), c, 100).path, Path::Pipeline);
    }
    struct Case {
        std::size_t items;
        bool vectors, stand_ins, small, free;
        Path path;
        Substitute substitute;
    };
    // 32-bit sources: keys compared while few; then the small hash (at
    // every level), the slots (a free value to mark empty ones), the index; keys without
    // stand-ins written over the converted block while few.
    for (const Case& c : {Case{4, true, true, true, true, Path::Substitute, Substitute::Keys},
                          Case{10, true, true, true, true, Path::Substitute, Substitute::SmallHash},
                          Case{10, true, true, false, true, Path::Substitute, Substitute::Slots},
                          Case{10, false, true, true, true, Path::Substitute, Substitute::SmallHash},
                          Case{1000, true, true, true, false, Path::Substitute, Substitute::Elements},
                          Case{16, true, false, true, true, Path::Select, Substitute::Keys},
                          Case{17, true, false, true, true, Path::Pipeline, Substitute::Keys},
                          Case{2, false, false, true, true, Path::Pipeline, Substitute::Keys}}) {
        Answers a;
        a.stand_ins_ = c.stand_ins, a.small_ = c.small, a.free_ = c.free;
        const Plan p = after_dense<std::int32_t>(facts<std::int32_t>(c.items, c.vectors), a);
        EXPECT_EQ(p.path, c.path) << c.items << " keys, vectors " << c.vectors << ", asked " << a.asked;
        if (p.path == Path::Substitute) {
            EXPECT_EQ(p.substitute, c.substitute) << c.items << " keys, asked " << a.asked;
        }
    }
}

// Once the fused path is chosen, a block's share of hits sends the next one
// down it only where it pays: from 1 in 16 for compared keys, about 1 in 6
// for the slots at AVX2 (1 in 3 below), nearly all for the lookup an element.
TEST(MapPlan, DenseShareByFusedPath) {
    struct Case {
        std::size_t items;
        bool vectors, free;
        std::size_t hits;  // of 256
        Path path;
        Substitute substitute;
    };
    for (const Case& c : {Case{4, true, true, 20, Path::Substitute, Substitute::Keys},
                          Case{1000, true, true, 20, Path::Pipeline, Substitute::Slots},
                          Case{1000, true, true, 50, Path::Substitute, Substitute::Slots},
                          Case{1000, false, true, 50, Path::Pipeline, Substitute::Slots},
                          Case{1000, false, true, 90, Path::Substitute, Substitute::Slots},
                          Case{1000, true, false, 200, Path::Pipeline, Substitute::Elements},
                          Case{1000, true, false, 240, Path::Substitute, Substitute::Elements}}) {
        Answers a;
        a.free_ = c.free;
        const MapFacts f = facts<std::int32_t>(c.items, c.vectors);
        map::Policy<std::int32_t> policy;
        policy.after_block(f, 1, 1);
        EXPECT_EQ(policy.plan(f, a, 1 << 20).substitute, c.substitute) << c.items << " keys, asked " << a.asked;
        policy.after_block(f, c.hits, 256);
        EXPECT_EQ(policy.plan(f, a, 1 << 20).path, c.path) << c.items << " keys, " << c.hits << " hits of 256";
    }
}

TEST(MapPlan, PipelineSteps) {
    {  // one key where the fill kernel runs: its marks written over, no source test
        Answers a;
        const Plan p = map::Policy<std::int32_t>().plan(facts<std::int32_t>(1, true), a, 1 << 20);
        EXPECT_TRUE(p.fill);
        EXPECT_EQ(p.output, OutputTest::Keys);
    }
    {  // many keys: the range test first; a one-byte source's test of many keys is the byte set
        Answers a;
        a.outputs_ = 9;
        const Plan p = map::Policy<std::uint8_t>().plan(facts<std::uint8_t>(100, false), a, 10);
        EXPECT_TRUE(p.range);
        EXPECT_EQ(p.many, SourceTest::ByteSet);
        EXPECT_EQ(p.output, OutputTest::ByteSet);
    }
    {  // a NaN key under a float target: NaNs marked, no output test (a NaN's output is any NaN's)
        Answers a;
        MapFacts f = facts<double>(3, true, 4);
        f.nan = f.float_target = true;
        const Plan p = map::Policy<double>().plan(f, a, 100);
        EXPECT_TRUE(p.nan);
        EXPECT_EQ(p.output, OutputTest::None);
        EXPECT_EQ(p.many, SourceTest::SmallHash);
        EXPECT_EQ(a.asked.find('o'), std::string::npos);
    }
    {  // a 16-bit source's many keys: the small hash at AVX2, below it the filter (its bit the element's own)
        for (const bool vectors : {true, false}) {
            Answers a;
            const Plan p = map::Policy<std::uint16_t>().plan(facts<std::uint16_t>(12, vectors), a, 10);
            EXPECT_EQ(p.many, vectors ? SourceTest::SmallHash : SourceTest::Filter);
        }
    }
    {  // keys whose outputs are too many to compare, of wide targets: no output test
        Answers a;
        a.outputs_ = 100;
        EXPECT_EQ(map::Policy<std::int64_t>().plan(facts<std::int64_t>(50, true, 8), a, 100).output, OutputTest::None);
    }
}

// Calls of few element-key pairs scan the map, however the product would
// overflow a 32-bit size.
TEST(MapPlan, SmallCallsScanTheMap) {
    using P = map::Policy<std::uint16_t>;
    EXPECT_TRUE(P::scans_entries(4096, 1));
    EXPECT_TRUE(P::scans_entries(1, 4096));
    EXPECT_TRUE(P::scans_entries(64, 64));
    EXPECT_FALSE(P::scans_entries(4097, 1));
    EXPECT_FALSE(P::scans_entries(2, 4096));
    EXPECT_FALSE(P::scans_entries(65536, 65536));  // the product is 2^32
}

// A map-less conversion whose converting values are no interval (5 fails):
// the table cannot be built, and below AVX2 the call substitutes by slots
// from its first block, the index searched for a free value before any
// lookup.
TEST(MapPlan, TableThatCannotBeBuiltFallsBack) {
    const dispatch::ScopedLevel level(dispatch::Level::Baseline);
    using U16 = std::uint16_t;
    std::vector<MapEntry<U16, U16>> map;
    for (U16 i = 0; i < 20; ++i) map.push_back({static_cast<U16>(100 + i), static_cast<U16>(200 + i)});
    const ErasedMap erased{&map[0].source, &map[0].target, sizeof(map[0]), map.size(), sizeof(U16), false, nullptr};
    auto copy = [](const U16* s, void* d, std::size_t n, bool) -> CastResult {
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] == 5) return CastError::out_of_range(5, 0, 4);
            static_cast<U16*>(d)[i] = s[i];
        }
        return std::nullopt;
    };
    auto stand_in = [&](std::size_t e, U16& v) { return v = map[e].target, true; };
    std::vector<U16> src(1 << 15), out(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<U16>(i % 3 == 0 ? 100 + i % 20 : 6 + i % 90);
    EXPECT_FALSE(convert_with_map_erased<U16>(src.data(), out.data(), src.size(), erased, copy, stand_in));
    for (std::size_t i = 0; i < src.size(); ++i) {
        ASSERT_EQ(out[i], src[i] >= 100 && src[i] < 120 ? src[i] + 100 : src[i]) << i;
    }
}

}  // namespace
}  // namespace tavrin_core
