// Every choice the map scan makes, the thresholds it makes them by, and the
// counters that adapt them to the data as blocks go by.
//
// A block takes one of two kinds of path:
// - fused: its hits replaced by stand-ins (source values that convert
//   exactly to their keys' targets) before it is converted; or converted
//   map-less, then each key's hits marked and its target written over them
//   by vectors (the select path, for keys without stand-ins); or converted
//   by a table of every source value's result;
// - the pipeline: converted map-less, then its candidates (found by an
//   output test, a range test and a source test) looked up one by one and
//   their targets written over the output (a map of one key: its marks are
//   its hits, written by vectors).
// The pipeline costs little where few elements hit; a fused path costs the
// same at every share of hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels.hpp"

namespace tavrin_core::map {

enum class Path : std::uint8_t { Pipeline, Substitute, Select, Table };
// The test that marks a block's candidates among its sources.
enum class SourceTest : std::uint8_t { None, Keys, ByteSet, SmallHash, Filter };

template <class S>
struct Policy {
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
    // Keys compared one by one (to mark a block or substitute its hits), by
    // element width: a key costs a comparison a vector, and wider vectors of
    // narrow elements hold more of them, so up to these counts the keys
    // cost less than a hash.
    static constexpr std::size_t kDirectKeys = sizeof(U) == 1 ? 16 : sizeof(U) == 2 ? 8 : sizeof(U) == 4 ? 4 : 3;
    // Keys compared one by one to substitute their hits: as many, but 8 for
    // 64-bit sources, whose other way gathers (float64 into int32: 4 keys
    // 0.6 ns an element, 8 keys 0.9, the gathers 1.5).
    static constexpr std::size_t kSubstituteKeys = sizeof(U) == 8 ? 8 : kDirectKeys;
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
    // A map of one item takes it at 1 element in kDenseShareOne where the
    // fused paths run vector kernels (AVX2): its fused path then costs about
    // what the pipeline's mark and fill passes do.
    static constexpr std::size_t kDenseShare = 16, kDenseShareOne = 256;
    // A table of a 16-bit source's 65536 results is built only where at
    // least 1 element in kTableUses of that count is left to convert: each
    // result costs about a conversion.
    static constexpr std::size_t kTableUses = 4;
    // The substitution's slots: 64 a key (and at least 4096) where they fit
    // the fixed table size, so that an element's home slot mostly decides
    // it; with fewer than two a key they leave the keys to the index.
    static constexpr std::size_t kSubstituteSlotsPerKey = 64, kSubstituteMinSlots = 4096;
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
    // The output test holds the keys' outputs compared one by one (for maps
    // of at most kOutputItems, up to output_keys of them) or, for one-byte
    // outputs, as a set of the 256 values (for maps of at most
    // kOutputRowItems: each output costs a conversion when the test is made).
    static constexpr std::size_t kOutputItems = 64, kOutputRowItems = 1024;
    static constexpr std::size_t output_keys(std::size_t size) noexcept {
        return size == 1 ? 4 : size == 2 ? 8 : size == 4 ? 4 : 3;
    }

    bool vectors = false;      // the map's kernels run vectors (AVX2)
    bool one_item = false;     // the map has one item (key or NaN)
    // The map lists every value of an 8- or 16-bit source: every element
    // hits, so the call takes the table from its first block, at any length.
    bool whole_domain = false;
    bool dense = false;        // the last block's hits were many
    bool dense_words = false;  // the last block's marks filled many words
    unsigned skip_range = 0, skip_output = 0, skip_output_marks = 0;
    Path fused = Path::Pipeline;  // this call's fused path, once chosen
    bool fused_chosen = false;
    bool started = false;

    std::size_t next_block() noexcept { return std::exchange(started, true) ? kBlock : kFirstBlock; }

    Path path() const noexcept { return dense ? fused : Path::Pipeline; }
    // Whether a call of an 8- or 16-bit source (`domain` values) with `left`
    // elements takes the table from its first block: a map of every value at
    // any length; below AVX2, where the pipeline's tests run element by
    // element, wherever enough elements are left, at any share of hits.
    bool table_at_start(std::size_t left, std::size_t domain) const noexcept {
        return domain > 0 && (whole_domain || (!vectors && left >= domain / kTableUses));
    }
    void after_block(std::size_t hits, std::size_t m) noexcept {
        dense = hits * (one_item && vectors ? kDenseShareOne : kDenseShare) >= m;
    }

    // The fused path of a call once its blocks hit densely (or from its
    // start): the table where table_at_start; stand-ins compared key by key where the keys
    // are few; a table for 8- and 16-bit sources where enough elements are
    // left (the targets written over the converted block where the keys are
    // fewer still and have no stand-ins); else stand-ins by a hash; else,
    // without stand-ins, the targets written for few keys. `select(k)`:
    // whether the targets can be written for up to k keys; `domain`: the
    // values of an 8- or 16-bit source, 0 for wider ones.
    template <class CanSelect>
    Path choose_fused(bool stand_ins, CanSelect select, std::size_t items, std::size_t left,
                      std::size_t domain) const {
        if (table_at_start(left, domain)) return Path::Table;
        if (stand_ins && items <= kSubstituteKeys) return Path::Substitute;
        if (domain > 0 && left >= domain / kTableUses) return select(kSelectKeys) ? Path::Select : Path::Table;
        if (stand_ins) return Path::Substitute;
        return select(kSelectAlone) ? Path::Select : Path::Pipeline;
    }
    // How a substitution finds the hits: keys compared, the small hash in
    // registers (32-bit sources at AVX2, up to 16 keys), the slots where
    // they fit, or else element by element through the index.
    static Substitute choose_substitute(std::size_t items, bool small_hash, bool slots) noexcept {
        if (items <= kSubstituteKeys) return Substitute::Keys;
        if (small_hash) return Substitute::SmallHash;
        return slots ? Substitute::Slots : Substitute::Elements;
    }
    static bool slots_fit(std::size_t items, std::size_t fixed_bytes) noexcept {
        return 2 * items * 2 * sizeof(U) <= fixed_bytes;
    }
    // 32-bit slots gather an element's next slot only where its home holds
    // another key while the table holds at least kOnDemandSlots slots a key:
    // then few vectors need them. Fuller tables (10^4 keys in the fixed
    // size) gather both at once, as a branch taken by chance costs more.
    static constexpr std::size_t kOnDemandSlots = 32;
    static bool next_on_demand(std::size_t items, std::size_t slots) noexcept {
        return slots >= kOnDemandSlots * items;
    }

    // Whether a block's marks, where the fill kernel runs, are taken as its
    // hits, their target written with no lookup: for a map of one item (one
    // key, not a float zero, whose marks are of both signs; no NaN).
    static bool fill_marks(std::size_t items, bool nan) noexcept { return items == 1 && !nan; }
    // Whether this block takes the output test (its output against the
    // keys' outputs), and its miss.
    bool output_test_due() noexcept { return skip_output == 0 || (--skip_output, false); }
    void output_test_missed() noexcept { skip_output = kSkipBlocks; }
    bool range_test_due() noexcept { return skip_range == 0 || (--skip_range, false); }
    // The test of a block with many keys in range: for one-byte sources at
    // AVX2 the keys as a set of the 256 values (two shuffles a vector); else
    // the small hash in registers where the map has one (no gather: on some
    // processors a gather costs as much as a dozen vector operations), else
    // the filter (one-byte sources below AVX2: a bit a value, read directly).
    SourceTest many_test(bool small_hash) const noexcept {
        if (sizeof(U) == 1 && vectors) return SourceTest::ByteSet;
        return small_hash ? SourceTest::SmallHash : SourceTest::Filter;
    }
    // The source test of a block with `in_range` keys within its range
    // (more than kDirectKeys counting as many). Many keys within blocks'
    // ranges leave the range test out for a while.
    SourceTest source_test(std::size_t in_range, bool small_hash) noexcept {
        if (in_range == 0) return SourceTest::None;
        if (in_range <= kDirectKeys) return SourceTest::Keys;
        skip_range = kSkipBlocks;
        return many_test(small_hash);
    }
    // Whether the elements whose output is a key's are tried as the
    // candidates in place of the small hash or the filter (never with NaNs
    // to mark), and whether they are taken.
    bool output_marks_due(SourceTest test, bool nan) noexcept {
        if (nan || (test != SourceTest::SmallHash && test != SourceTest::Filter)) return false;
        return skip_output_marks == 0 || (--skip_output_marks, false);
    }
    bool output_marks_taken(std::size_t marked, std::size_t m) noexcept {
        if (marked * kOutputShare <= m) return true;
        skip_output_marks = kSkipBlocks;
        return false;
    }
    // A filter whose candidates are at least 1 element in kOutputShare and
    // mostly misses is rebuilt by the key hash: its tag hash has put keys on
    // the data's own bits.
    static bool filter_misses(std::size_t candidates, std::size_t hits, std::size_t m) noexcept {
        return candidates * kOutputShare >= m && 2 * hits < candidates;
    }
    void after_marks(std::size_t marked_words, std::size_t words) noexcept {
        dense_words = marked_words * kDenseWords >= words;
    }
};

}  // namespace tavrin_core::map
