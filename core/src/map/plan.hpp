// The map scan's plan: for each block, the route it takes and the steps on
// it, from the map's facts, the level's kernels and the blocks before. The
// scan carries it out. Routes:
// - the pipeline: the block converted map-less; unless its output holds
//   none of the keys' outputs, its candidates marked and looked up one by
//   one (a map of one key: its marks filled with the target). Cheap where
//   few elements hit.
// - fused paths, for blocks where many hit, at one cost whatever the share:
//   Substitute (hits replaced by stand-ins, source values that convert to
//   their targets, then the block converted); Select (the block converted,
//   then each key's hits filled with its target); Table (8- and 16-bit
//   sources, by a table of every value's result).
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
    bool small_marks = false;  // the small hash marks (wider than a byte; 16-bit at AVX2 only)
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

    // 8 KiB of source a block: it, its copy and its output stay in L1.
    static constexpr std::size_t kBlock = 8192 / sizeof(S);
    // A short first block: where most elements hit, it looks them up one by
    // one before the call knows to take a fused path.
    static constexpr std::size_t kFirstBlock = 256;
    // Calls of at most this many element-key pairs scan the map element by
    // element: indexing it would cost more.
    static constexpr std::size_t kScanWork = 4096;
    // (n * count may overflow a 32-bit size.)
    static constexpr bool scans_entries(std::size_t n, std::size_t count) noexcept {
        return count <= kScanWork && n <= kScanWork / count;
    }
    // Keys compared one by one cost a comparison a vector each; a vector
    // holds more narrow lanes, so up to these counts they beat a hash.
    static constexpr std::size_t kDirectKeys = sizeof(U) == 1 ? 16 : sizeof(U) == 2 ? 8 : sizeof(U) == 4 ? 4 : 3;
    // Keys compared to substitute: 8 for 64-bit sources, whose other way
    // gathers (float64 into int32: 4 keys 0.6 ns an element, 8 keys 0.9,
    // the gathers 1.5).
    static constexpr std::size_t kSubstituteKeys = sizeof(U) == 8 ? 8 : kDirectKeys;
    static_assert(kSubstituteKeys <= Substitution<S>::kMostKeys);
    // Select costs a mark and a fill pass a key (0.1 to 0.3 ns an element):
    // up to kSelectKeys against a table (about 0.3 ns), up to kSelectAlone
    // against the pipeline (4 to 8 ns a hit).
    static constexpr std::size_t kSelectKeys = 2, kSelectAlone = 16;
    // Select fills by parts of this many bytes: the output stays in L1.
    static constexpr std::size_t kFillBytes = 8192;
    // The share of a block's elements that hit (out of kDenseOf) from which
    // the next block takes the fused path, where it starts to cost less
    // than a lookup a hit (5 to 10 ns): at most about 1 ns an element by
    // keys, small hash, Select or table; the slots 1.2 to 2.5 ns at AVX2, 2.5
    // to 3.5 below; the element-by-element lookup, a lookup an element. A
    // map of one key whose marks are filled costs as little on the pipeline.
    static constexpr std::size_t kDenseOf = 256;
    static constexpr std::size_t kDense = 16, kDenseOne = 1, kDenseSlots = 43, kDenseSlotsBaseline = 85,
                                 kDenseElements = 224;
    // A 16-bit table is built where 1 element in kTableUses of its 65536
    // rows is left to convert: each row costs about a conversion.
    static constexpr std::size_t kTableUses = 4;
    // Substitution slots: 64 a key (at least 4096), so that an element's
    // home slot mostly decides it.
    static constexpr std::size_t kSubstituteSlotsPerKey = 64, kSubstituteMinSlots = 4096;
    // 32-bit slots gather the next slot only where a home holds another key,
    // while the table holds kOnDemandSlots slots a key (few vectors need
    // them); fuller tables gather both, as the branch would mispredict.
    static constexpr std::size_t kOnDemandSlots = 32;
    // A test that failed to exclude a block (the range test with many keys
    // in range, the output test, the output marks) rests this many blocks.
    static constexpr unsigned kSkipBlocks = 15;
    // Output marks replace a source filter if at most 1 element in
    // kOutputShare: a lookup costs more than the filter's test.
    static constexpr std::size_t kOutputShare = 64;
    // Marks in 1 word in kDenseWords: the next block's masks taken word by
    // word without testing for any first.
    static constexpr std::size_t kDenseWords = 4;
    // The output test holds the outputs of at most kOutputItems keys
    // (kOutputRowItems for one-byte outputs): each costs a conversion.
    static constexpr std::size_t kOutputItems = 64, kOutputRowItems = 1024;
    // Outputs compared one by one, by width: up to these counts the test
    // costs about half a comparison an element or less; one-byte outputs
    // past 4 take the byte set, whose two shuffles cost as much.
    static constexpr std::size_t output_keys(std::size_t size) noexcept {
        return size == 1 ? 4 : size == 2 ? 8 : size == 4 ? 4 : 3;
    }
};

// The plan, and the counters of the blocks so far.
template <class S>
struct Policy : PlanLimits<S> {
    using L = PlanLimits<S>;
    using U = KeyBits<S>;

    bool dense = false;        // the last block's hits were many
    bool dense_words = false;  // the last block's marks filled many words
    unsigned skip_range = 0, skip_output = 0, skip_output_marks = 0;
    bool started = false;
    // The call's fused path and output test, each chosen once.
    bool fused_chosen = false;
    Path fused = Path::Pipeline;
    Substitute substitute = Substitute::Keys;
    bool output_chosen = false;
    OutputTest output = OutputTest::None;

    [[gnu::always_inline]] std::size_t next_block() noexcept { return std::exchange(started, true) ? L::kBlock : L::kFirstBlock; }

    // The next block's plan, `left` elements being left. `ask` answers what
    // costs work to learn, each once: stand_ins() (every key has one),
    // selectable() (every key converts), small_hash() (the keys fit it),
    // table() (it was built), free_value() (some value is no key),
    // outputs() (the keys' distinct outputs, counted up to output_keys + 1).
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
        source_tests(p, f, ask);
        p.output_marks = output != OutputTest::None && !p.nan &&
                         (p.many == SourceTest::SmallHash || p.many == SourceTest::Filter) && output_marks_due();
        return p;
    }
    // A failing block's plan: marked (NaNs too: they may be what failed),
    // each candidate looked up.
    template <class Ask>
    Plan failing(const MapFacts& f, Ask& ask) {
        Plan p;
        p.nan = f.nan;
        source_tests(p, f, ask);
        return p;
    }

    // The source test once the range test found `in_range` keys in the
    // block's range; many keys there rest the range test.
    [[gnu::always_inline]] SourceTest in_range(const Plan& p, std::size_t in_range) noexcept {
        if (in_range == 0) return SourceTest::None;
        if (in_range <= L::kDirectKeys) return SourceTest::Keys;
        skip_range = L::kSkipBlocks;
        return p.many;
    }
    // The block's output held a key's output.
    [[gnu::always_inline]] void output_test_missed() noexcept { skip_output = L::kSkipBlocks; }
    // Whether `marked` output marks of m elements are taken as the candidates.
    [[gnu::always_inline]] bool output_marks_taken(std::size_t marked, std::size_t m) noexcept {
        if (marked * L::kOutputShare <= m) return true;
        skip_output_marks = L::kSkipBlocks;
        return false;
    }
    // A filter whose many candidates mostly miss is rebuilt by the key hash:
    // its tag hash has put keys on the data's own bits.
    static bool filter_misses(std::size_t candidates, std::size_t hits, std::size_t m) noexcept {
        return candidates * L::kOutputShare >= m && 2 * hits < candidates;
    }
    [[gnu::always_inline]] void after_block(const MapFacts& f, std::size_t hits, std::size_t m) noexcept {
        dense = hits * L::kDenseOf >= m * dense_share(f);
    }
    [[gnu::always_inline]] void after_marks(std::size_t marked_words, std::size_t words) noexcept {
        dense_words = marked_words * L::kDenseWords >= words;
    }

private:
    // The share of hits (out of kDenseOf) from which the call's fused path
    // (once chosen) pays.
    [[gnu::always_inline]] std::size_t dense_share(const MapFacts& f) const noexcept {
        if (f.keys == 1 && f.fill) return L::kDenseOne;
        if (fused != Path::Substitute) return L::kDense;
        if (substitute == Substitute::Slots) return f.vectors ? L::kDenseSlots : L::kDenseSlotsBaseline;
        return substitute == Substitute::Elements ? L::kDenseElements : L::kDense;
    }
    // An 8- or 16-bit source takes the table from its first block for a map
    // of every value; below AVX2, where the tests run element by element,
    // wherever enough elements are left.
    [[gnu::always_inline]] static bool table_at_start(const MapFacts& f, std::size_t left) noexcept {
        return f.domain > 0 && (f.whole_domain || (!f.vectors && left >= f.domain / L::kTableUses));
    }
    // In order: the table from the start; few keys' stand-ins compared; for
    // 8- and 16-bit sources with enough left, Select for fewer keys without
    // stand-ins, else the table; stand-ins by a hash; Select for few keys.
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
    // Keys compared; the small hash (32-bit sources: one slot an element, in
    // registers at AVX2); the slots where they fit the fixed size at two a
    // key and a value is free to mark empty ones; else element by element.
    template <class Ask>
    static Substitute choose_substitute(const MapFacts& f, Ask& ask) {
        if (f.items <= L::kSubstituteKeys) return Substitute::Keys;
        if (f.small_subs && f.items <= SmallHash::kMost && ask.small_hash()) return Substitute::SmallHash;
        if (2 * f.items * 2 * sizeof(U) <= MapIndex<S>::kFixedTableBytes && ask.free_value()) return Substitute::Slots;
        return Substitute::Elements;
    }
    // None where a NaN key converts (its output is any NaN's) or the keys
    // are many; the outputs compared if few, else a byte set for one-byte ones.
    template <class Ask>
    void choose_output(const MapFacts& f, Ask& ask) {
        output_chosen = true;
        if ((f.nan && f.float_target) || f.items > (f.target_size == 1 ? L::kOutputRowItems : L::kOutputItems)) return;
        const std::size_t count = ask.outputs();
        output = count <= L::output_keys(f.target_size) ? OutputTest::Keys
                 : f.target_size == 1                ? OutputTest::ByteSet
                                                     : OutputTest::None;
    }
    // The source tests: the one key compared (none: a NaN key's only); else
    // the range test where due, and for many keys the byte set (one-byte
    // sources), the small hash (no gather) where its kernel runs and the
    // keys fit, else the filter.
    template <class Ask>
    void source_tests(Plan& p, const MapFacts& f, Ask& ask) {
        p.dense = dense_words;
        if (f.items <= 1) {
            p.many = f.items == 1 ? SourceTest::Keys : SourceTest::None;
            return;
        }
        p.range = range_test_due();
        if (sizeof(U) == 1) p.many = SourceTest::ByteSet;
        else if (f.small_marks && f.items <= SmallHash::kMost && ask.small_hash()) p.many = SourceTest::SmallHash;
        else p.many = SourceTest::Filter;
    }
    [[gnu::always_inline]] bool output_test_due() noexcept { return skip_output == 0 || (--skip_output, false); }
    [[gnu::always_inline]] bool range_test_due() noexcept { return skip_range == 0 || (--skip_range, false); }
    [[gnu::always_inline]] bool output_marks_due() noexcept { return skip_output_marks == 0 || (--skip_output_marks, false); }
};

}  // namespace tavrin_core::map
