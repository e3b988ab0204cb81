// The map scan's plan: for each block, from what the call knows of its map,
// of the level's kernels and of the blocks before, the route the block takes
// and the steps on it. Every choice the scan makes is made here; the scan
// carries the plan out.
//
// Routes:
// - the pipeline: the block converted map-less; then, unless its output
//   holds none of the keys' outputs, its candidates marked (by the keys
//   within its range compared one by one, or a test of many keys) and looked
//   up one by one, their targets written over the output. A map of one key
//   writes its target over its marks, with no lookup (as Select does).
//   It costs little where few elements hit.
// - fused paths, once blocks hit densely (or from the start), each costing
//   the same at every share of hits:
//   - Substitute: each hit replaced by its key's stand-in (a source value
//     that converts exactly to the key's target), then the block converted;
//   - Select: the block converted map-less, then each key's hits marked and
//     its target written over them by vectors (keys without stand-ins);
//   - Table: an 8- or 16-bit source converted by a table of every value's
//     result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels.hpp"

namespace tavrin_core::map {

enum class Path : std::uint8_t { Pipeline, Substitute, Select, Table };
// The test that marks a block's candidates among its sources.
enum class SourceTest : std::uint8_t { None, Keys, ByteSet, SmallHash, Filter };
// The test of a block's output against the keys' outputs: compared one by
// one, or (one-byte outputs) as a set of the 256 values.
enum class OutputTest : std::uint8_t { None, Keys, ByteSet };

// What the plan knows of a call's map and of the level, fixed for the call.
struct MapFacts {
    std::size_t items = 0;      // the hashed keys (a float zero as both zeros)
    std::size_t keys = 0;       // the distinct keys, the NaN key among them
    bool nan = false;           // a NaN key
    std::size_t domain = 0;     // the values of an 8- or 16-bit source; 0 for wider ones
    bool whole_domain = false;  // the keys are every value of the domain
    std::size_t source_size = 0, target_size = 0;
    bool float_target = false;  // NaN elements convert
    // What the level's kernels do.
    bool vectors = false;     // the pipeline's tests run vectors (AVX2)
    bool fill = false;        // a kernel writes a target over marked elements
    bool small_marks = false;  // the small hash marks (32- and 64-bit sources)
    bool small_subs = false;   // the small hash substitutes (32-bit sources)
};

// A block's plan.
struct Plan {
    Path path = Path::Pipeline;
    Substitute substitute = Substitute::Keys;  // Path::Substitute: how the hits are found
    // The pipeline's steps.
    OutputTest output = OutputTest::None;  // the output test, where due
    bool fill = false;          // a map of one key: its marks written over, as Select
    bool range = false;         // the keys within the block's range found first
    SourceTest many = SourceTest::None;  // the source test of many keys (or of the one key)
    bool nan = false;           // NaN elements marked too
    bool output_marks = false;  // the elements whose output is a key's tried as the candidates
    bool dense = false;         // many words marked: every word's masks taken at once
};

// The plan's thresholds, each with its reason.
template <class S>
struct PlanLimits {
    using U = KeyBits<S>;

    // Blocks of 8 KiB of source: the block, its copy and its output stay
    // in the first-level cache between the steps of a path.
    static constexpr std::size_t kBlock = 8192 / sizeof(S);
    // A call's first block is short: where most elements hit, it looks
    // them up one by one before the call knows to take a fused path.
    static constexpr std::size_t kFirstBlock = 256;
    // Calls of at most this many element-key pairs scan the map element by
    // element: indexing it would cost more than the scan.
    static constexpr std::size_t kScanWork = 4096;
    // Whether a call of n elements under `count` entries (at least one)
    // scans the map element by element (n * count may overflow a 32-bit size).
    static constexpr bool scans_entries(std::size_t n, std::size_t count) noexcept {
        return count <= kScanWork && n <= kScanWork / count;
    }
    // Keys compared one by one (to mark a block or substitute its hits), by
    // element width: a key costs a comparison a vector, and wider vectors of
    // narrow elements hold more of them, so up to these counts the keys
    // cost less than a hash.
    static constexpr std::size_t kDirectKeys = sizeof(U) == 1 ? 16 : sizeof(U) == 2 ? 8 : sizeof(U) == 4 ? 4 : 3;
    // Keys compared one by one to substitute their hits: as many, but 8 for
    // 64-bit sources, whose other way gathers (float64 into int32: 4 keys
    // 0.6 ns an element, 8 keys 0.9, the gathers 1.5).
    static constexpr std::size_t kSubstituteKeys = sizeof(U) == 8 ? 8 : kDirectKeys;
    static_assert(kSubstituteKeys <= Substitution<S>::kMostKeys);
    // Keys whose hits are written over the converted block where they have
    // no stand-ins, a mark and a fill pass a key (0.1 to 0.3 ns an element):
    // up to kSelectKeys where a table is the other way (about 0.3 ns), up to
    // kSelectAlone where only the pipeline is (4 to 8 ns a hit).
    static constexpr std::size_t kSelectKeys = 2, kSelectAlone = 16;
    // Where the targets are written over the converted block, it goes by
    // parts of at most this many bytes of source or output: the output the
    // fill passes rewrite stays in the first-level cache.
    static constexpr std::size_t kFillBytes = 8192;
    // A block where at least 1 element in kDenseShare hits sends the next
    // one down a fused path: a fused path costs at most about 1 ns an
    // element, looking up a marked element 5 to 10.
    // A map of one key takes it at 1 element in kDenseShareOne where its
    // marks are filled by vectors: its fused path then costs about what the
    // pipeline's mark and fill passes do.
    static constexpr std::size_t kDenseShare = 16, kDenseShareOne = 256;
    // A table of a 16-bit source's 65536 results is built only where at
    // least 1 element in kTableUses of that count is left to convert: each
    // result costs about a conversion.
    static constexpr std::size_t kTableUses = 4;
    // The substitution's slots: 64 a key (and at least 4096) where they fit
    // the fixed table size, so that an element's home slot mostly decides
    // it; with fewer than two a key they leave the keys to the index.
    static constexpr std::size_t kSubstituteSlotsPerKey = 64, kSubstituteMinSlots = 4096;
    // 32-bit slots gather an element's next slot only where its home holds
    // another key while the table holds at least kOnDemandSlots slots a key:
    // then few vectors need them. Fuller tables (10^4 keys in the fixed
    // size) gather both at once, as a branch taken by chance costs more.
    static constexpr std::size_t kOnDemandSlots = 32;
    // A test that failed to exclude a block is left out for this many
    // blocks: the range test where blocks hold many keys within their
    // range, the output test and the output marks where the data give a
    // key's output.
    static constexpr unsigned kSkipBlocks = 15;
    // Elements whose output is a key's replace a source filter as the
    // candidates if at most 1 in kOutputShare (a lookup costs more than the
    // filter's test).
    static constexpr std::size_t kOutputShare = 64;
    // A block whose marks fill 1 word in kDenseWords has the next block's
    // masks taken word by word, without testing for any first.
    static constexpr std::size_t kDenseWords = 4;
    // The output test holds the keys' outputs for maps of at most
    // kOutputItems keys (kOutputRowItems for one-byte outputs: each output
    // costs a conversion when the test is made).
    static constexpr std::size_t kOutputItems = 64, kOutputRowItems = 1024;
    // Outputs compared one by one, by output width: each costs a comparison
    // a vector, and up to these counts the test costs at most about half a
    // comparison an element (24 bytes of 8-byte outputs: 3 still beat no
    // test); one-byte outputs beyond 4 take the set, whose two shuffles a
    // vector cost as much.
    static constexpr std::size_t output_keys(std::size_t size) noexcept {
        return size == 1 ? 4 : size == 2 ? 8 : size == 4 ? 4 : 3;
    }
};

// The plan itself, and the counters of the blocks so far.
template <class S>
struct Policy : PlanLimits<S> {
    using L = PlanLimits<S>;
    using U = KeyBits<S>;

    // What the blocks so far have shown.
    bool dense = false;        // the last block's hits were many
    bool dense_words = false;  // the last block's marks filled many words
    unsigned skip_range = 0, skip_output = 0, skip_output_marks = 0;
    bool started = false;
    // This call's fused path, chosen once, and the form of its output test.
    bool fused_chosen = false;
    Path fused = Path::Pipeline;
    Substitute substitute = Substitute::Keys;
    bool output_chosen = false;
    OutputTest output = OutputTest::None;

    std::size_t next_block() noexcept { return std::exchange(started, true) ? L::kBlock : L::kFirstBlock; }

    // The next block's plan, `left` elements being left. `ask` answers what
    // costs work to learn, each when first asked:
    // - stand_ins(): every key has a stand-in;
    // - selectable(): every key converts (the select path's blocks would
    //   fail otherwise);
    // - small_hash(): the keys' tags fit the small hash;
    // - table(): the table of every value's result is built;
    // - free_value(): some value is no key (for the slots' empty ones);
    // - outputs(): the count of the keys' distinct outputs (past
    //   output_keys, any count beyond).
    template <class Ask>
    Plan plan(const MapFacts& f, Ask& ask, std::size_t left) {
        if (!fused_chosen && (dense || table_at_start(f, left))) {
            dense = true;
            choose_fused(f, ask, left);
        }
        Plan p;
        p.path = dense ? fused : Path::Pipeline;
        p.substitute = substitute;
        if (p.path != Path::Pipeline) return p;
        if (!output_chosen) choose_output(f, ask);
        p.output = output_test_due() ? output : OutputTest::None;
        p.fill = f.keys == 1 && f.fill && ask.selectable();
        p.nan = f.nan && f.float_target;
        if (p.fill) return p;
        p.dense = dense_words;
        if (f.items <= 1) {  // one key compared (none: a NaN key's only)
            p.many = f.items == 1 ? SourceTest::Keys : SourceTest::None;
            return p;
        }
        p.range = range_test_due();
        p.many = many_test(f, ask);
        p.output_marks = output != OutputTest::None && !p.nan &&
                         (p.many == SourceTest::SmallHash || p.many == SourceTest::Filter) && output_marks_due();
        return p;
    }

    // A failing block's plan: marked by the pipeline's tests (NaNs too: they
    // may be what failed), each candidate looked up.
    template <class Ask>
    Plan failing(const MapFacts& f, Ask& ask) {
        Plan p;
        p.nan = f.nan;
        p.dense = dense_words;
        if (f.items <= 1) {
            p.many = f.items == 1 ? SourceTest::Keys : SourceTest::None;
        } else {
            p.range = range_test_due();
            p.many = many_test(f, ask);
        }
        return p;
    }

    // The source test once the range test has found `in_range` keys within
    // the block's range (more than kDirectKeys counting as many); many keys
    // within blocks' ranges leave the range test out for a while.
    SourceTest in_range(const Plan& p, std::size_t in_range) noexcept {
        if (in_range == 0) return SourceTest::None;
        if (in_range <= L::kDirectKeys) return SourceTest::Keys;
        skip_range = L::kSkipBlocks;
        return p.many;
    }
    // After a block's output test found a key's output.
    void output_test_missed() noexcept { skip_output = L::kSkipBlocks; }
    // Whether the output marks (`marked` of m elements) are taken as the
    // candidates.
    bool output_marks_taken(std::size_t marked, std::size_t m) noexcept {
        if (marked * L::kOutputShare <= m) return true;
        skip_output_marks = L::kSkipBlocks;
        return false;
    }
    // A filter whose candidates are at least 1 element in kOutputShare and
    // mostly misses is rebuilt by the key hash: its tag hash has put keys on
    // the data's own bits.
    static bool filter_misses(std::size_t candidates, std::size_t hits, std::size_t m) noexcept {
        return candidates * L::kOutputShare >= m && 2 * hits < candidates;
    }
    void after_block(const MapFacts& f, std::size_t hits, std::size_t m) noexcept {
        dense = hits * (f.keys == 1 && f.fill ? L::kDenseShareOne : L::kDenseShare) >= m;
    }
    void after_marks(std::size_t marked_words, std::size_t words) noexcept {
        dense_words = marked_words * L::kDenseWords >= words;
    }

private:
    // Whether a call of an 8- or 16-bit source takes the table from its
    // first block: a map of every value, at any length; below AVX2, where
    // the pipeline's tests run element by element, wherever enough elements
    // are left, at any share of hits.
    static bool table_at_start(const MapFacts& f, std::size_t left) noexcept {
        return f.domain > 0 && (f.whole_domain || (!f.vectors && left >= f.domain / L::kTableUses));
    }
    // The fused path: the table where table_at_start; stand-ins compared key
    // by key where the keys are few; a table for 8- and 16-bit sources where
    // enough elements are left (the targets written over the converted block
    // where the keys are fewer still and have no stand-ins); else stand-ins
    // by a hash; else, without stand-ins, the targets written for few keys.
    // A table that cannot be built (no value around zero converts) leaves
    // the choice to the rest.
    template <class Ask>
    void choose_fused(const MapFacts& f, Ask& ask, std::size_t left) {
        fused_chosen = true;
        const auto select = [&](std::size_t most) { return f.keys <= most && f.fill && ask.selectable(); };
        const bool stand_ins = !f.whole_domain && ask.stand_ins();
        const bool tables = f.domain > 0 && left >= f.domain / L::kTableUses;
        if (table_at_start(f, left) && ask.table()) fused = Path::Table;
        else if (stand_ins && f.items <= L::kSubstituteKeys) fused = Path::Substitute;
        else if (tables && select(L::kSelectKeys)) fused = Path::Select;
        else if (tables && ask.table()) fused = Path::Table;
        else if (stand_ins) fused = Path::Substitute;
        else fused = select(L::kSelectAlone) ? Path::Select : Path::Pipeline;
        if (fused == Path::Substitute) substitute = choose_substitute(f, ask);
    }
    // How a substitution finds the hits: keys compared; the small hash in
    // registers (32-bit sources, where its kernel runs); the slots, where
    // they fit the fixed table size at two a key and some value is free to
    // mark empty ones; else element by element through the index.
    template <class Ask>
    static Substitute choose_substitute(const MapFacts& f, Ask& ask) {
        if (f.items <= L::kSubstituteKeys) return Substitute::Keys;
        if (f.small_subs && f.items <= SmallHash::kMost && ask.small_hash()) return Substitute::SmallHash;
        if (2 * f.items * 2 * sizeof(U) <= MapIndex<S>::kFixedTableBytes && ask.free_value()) return Substitute::Slots;
        return Substitute::Elements;
    }
    // The output test: none where a NaN key converts (its output is any
    // NaN's) or where the keys are too many; the outputs compared one by one
    // if few, else a set where they are single bytes.
    template <class Ask>
    void choose_output(const MapFacts& f, Ask& ask) {
        output_chosen = true;
        if ((f.nan && f.float_target) || f.items > (f.target_size == 1 ? L::kOutputRowItems : L::kOutputItems)) return;
        const std::size_t count = ask.outputs();
        output = count <= L::output_keys(f.target_size) ? OutputTest::Keys
                 : f.target_size == 1                ? OutputTest::ByteSet
                                                     : OutputTest::None;
    }
    // The test of a block with many keys in range: one-byte sources by the
    // keys as a set of the 256 values (two shuffles a vector); else the
    // small hash in registers where its kernel runs and the keys fit it (no
    // gather: on some processors a gather costs as much as a dozen vector
    // operations); else the filter.
    template <class Ask>
    static SourceTest many_test(const MapFacts& f, Ask& ask) {
        if (sizeof(U) == 1) return SourceTest::ByteSet;
        if (f.small_marks && f.items <= SmallHash::kMost && ask.small_hash()) return SourceTest::SmallHash;
        return SourceTest::Filter;
    }
    bool output_test_due() noexcept { return skip_output == 0 || (--skip_output, false); }
    bool range_test_due() noexcept { return skip_range == 0 || (--skip_range, false); }
    bool output_marks_due() noexcept { return skip_output_marks == 0 || (--skip_output_marks, false); }
};

}  // namespace tavrin_core::map
