// The residue loops of the float-to-integer conversions, read by
// float_to_int_impl.hpp once per level inside that level's region and
// namespace, where F<W> is the level's lanes of float type W, I its integer
// lanes of the same width and SI its 128-bit integer lanes. Includes nothing.
//
// They convert any finite value, rounded by the mode, to its residue modulo
// 2^32 or 2^64, which is the value itself wherever it lies in the target's
// range: the wrapped value, and the converted one of 64-bit and uint32
// targets. A chunk of kChunk values a call, written straight into its place
// a step of four vectors at a time. A value that needs the element loop (it
// fails there: a NaN; under wrap an infinity; without a mode a value beyond
// the target's range) stops the loop before its step is written: what was
// written precedes it, as the element loop, which redoes the chunk, writes
// it too.

// x rounded by the rounding control, lanes of any magnitude: x plus 2^52
// (float32: 2^23) with x's sign rounds to an integer, and taking it away is
// exact; larger magnitudes are integral already.
template <class W>
[[gnu::always_inline]] inline typename F<W>::V round_by_control(typename F<W>::V x) noexcept {
    using A = F<W>;
    constexpr W kIntegral = std::is_same_v<W, float> ? W(0x1p23) : W(0x1p52);
    const typename A::V c = A::with_sign_of(A::splat(kIntegral), x);
    const typename A::V t = A::sub(A::add(x, c), c);
    return A::select(A::lt(A::andnot(A::splat(W(-0.0)), x), A::splat(kIntegral)), t, x);
}

// Modes whose rounding is the floor of the magnitude (plus a half for
// nearest-away) under the floor control, with the sign put back.
template <RoundingMode M>
inline constexpr bool kByMagnitude =
    kByControl<M> && (M == RoundingMode::TowardsZero || M == RoundingMode::NearestAway);

// x's magnitude, plus a half for nearest-away (floored, a sum rounded down
// gives the floor of the exact sum).
template <RoundingMode M, class W>
[[gnu::always_inline]] inline typename F<W>::V magnitude(typename F<W>::V x) noexcept {
    using A = F<W>;
    const typename A::V a = A::andnot(A::splat(W(-0.0)), x);
    return M == RoundingMode::NearestAway ? A::add(a, A::splat(W(0.5))) : a;
}

// x rounded by M; nearest-away (under the floor control, kResidueDirected)
// by flooring x plus floor_half. Under clamp and wrap the values' magnitudes
// are mixed: the level rounds them alike (see Sse::round_any).
template <RoundingMode M, class W, Range R = Range::Report>
[[gnu::always_inline]] inline typename F<W>::V rounded(typename F<W>::V x) noexcept {
    using A = F<W>;
    constexpr RoundingMode kBy = M == RoundingMode::NearestAway ? RoundingMode::TowardsNegative : M;
    if constexpr (kByMagnitude<M>) {
        return A::bor(round_by_control<W>(magnitude<M, W>(x)), A::band(x, A::splat(W(-0.0))));
    }
    // (By the control below SSE4.1, where no instruction rounds.)
    if constexpr (kByControl<M> && kReduceBySums) return round_by_control<W>(x);
    if constexpr (M == RoundingMode::NearestAway) x = A::add(x, A::floor_half(x));
    if constexpr (R == Range::Report) return A::template round<kBy>(x);
    else return A::template round_any<kBy>(x);
}

// Modes that a conversion or an addition rounds alone, by the rounding
// control: nearest-even, and under their own control (kByControl) the floor
// and the ceiling.
template <RoundingMode M>
inline constexpr bool kRoundsAlone =
    M == RoundingMode::NearestEven ||
    (kByControl<M> && (M == RoundingMode::TowardsNegative || M == RoundingMode::TowardsPositive));

// True unless every lane of `ok` is set.
template <class A>
[[gnu::always_inline]] inline bool not_all(typename A::V ok) noexcept {
    return A::mask(ok) != (1u << A::lanes) - 1;
}

// What a first pass over a chunk found (uint32 targets without a mode):
// whether one of its values needs the element loop, and whether every one
// rounds into int32's range.
struct ChunkScan {
    bool failing;
    bool within_int32;
};

// That pass. The range is tested on the least and the greatest value,
// rounded once at the end: rounding is monotonic.
template <class W, RoundingMode M>
[[gnu::always_inline]] inline ChunkScan scan_chunk(const W* w) noexcept {
    using A = F<W>;
    using V = typename A::V;
    constexpr std::size_t L = A::lanes;
    V bad = A::zero();
    V smallest = A::splat(std::numeric_limits<W>::infinity()), largest = A::splat(-std::numeric_limits<W>::infinity());
    for (std::size_t j = 0; j < kChunk; j += 2 * L) {
        const V a = A::load(w + j), b = A::load(w + j + L);
        // (min and max pass a NaN by; the unordered test catches it.)
        smallest = A::min(smallest, A::min(a, b));
        largest = A::max(largest, A::max(a, b));
        bad = A::bor(bad, A::unord(a, b));
    }
    smallest = rounded<M, W>(smallest), largest = rounded<M, W>(largest);
    bad = A::bor(bad, A::bor(A::lt(smallest, A::zero()), A::ge(largest, A::splat(W(0x1p32)))));
    const V within = A::lt(largest, A::splat(W(0x1p31)));
    return {A::any(bad), !not_all<A>(within)};
}

// r clamped to `big` in magnitude, from where every value is a multiple of
// the modulus: its residue stays. (A magnitude, kByMagnitude, is not
// negative.)
template <class W, RoundingMode M>
[[gnu::always_inline]] inline typename F<W>::V clamp_to(typename F<W>::V r, W big) noexcept {
    if constexpr (!kByMagnitude<M>) r = F<W>::max(r, F<W>::splat(-big));
    return F<W>::min(r, F<W>::splat(big));
}

// float32 r less a multiple of 2^32 that leaves it in [-2^31, 2^31], by
// sums alone (kReduceBySums: below SSE4.1, where no instruction rounds).
// Under wrap r is first clamped to 2^55; then r + 2^55 with r's sign rounds
// to a multiple of 2^32 (its unit in the last place) and taking 2^55 away is
// exact. Other ranges hold r below 2^32, where adding 1.5 * 2^55 does the
// same. Under the floor and ceiling controls the rounding is of r plus or
// less 2^31 (the sum, rounded the same way first, floors or ceils alike).
template <RoundingMode M, Range R>
[[gnu::always_inline]] inline typename F<float>::V reduce_by_sums(typename F<float>::V r) noexcept {
    using A = F<float>;
    using V = typename A::V;
    constexpr float kBig = 0x1p55f;
    constexpr bool kSigned = R == Range::Wrap && !kByMagnitude<M>;
    if constexpr (R == Range::Wrap) r = clamp_to<float, M>(r, kBig);
    V z = r;
    if constexpr (M == RoundingMode::TowardsPositive) z = A::sub(r, A::splat(0x1p31f));
    else if constexpr (kByControl<M>) z = A::add(r, A::splat(0x1p31f));
    const V c = kSigned ? A::with_sign_of(A::splat(kBig), z) : A::splat(R == Range::Wrap ? kBig : 1.5f * kBig);
    return A::sub(r, A::sub(A::add(z, c), c));
}

// r less a multiple of 2^32, plus 1.5 * 2^52, rounded once by the control:
// the low 32 bits of its encoding are r's residue modulo 2^32, rounded, for
// every r (the reduction and the sum of kLow32BySums and
// int32_residues_by_sums in one step). For float32 lanes the same modulo
// 2^16 (kLow16ByResidueSum), plus 1.5 * 2^23, in their encoding's low 16 bits.
// Below with float64's figures, float32's in brackets. Below 2^84 [2^39]
// in magnitude, u = r + 1.5 * (2^53 - 2^20) * 2^32 [r + 1.5 * (2^24 - 2^7) *
// 2^16] rounded lies in [2^84, 2^86) [[2^39, 2^41)], a multiple of 2^32
// [2^16] within 2^33 [2^17] of the sum; t = u - 1.5 * 2^85 [2^40] is exact,
// and r - t is 1.5 * 2^52 [2^23] plus a value congruent to r within 2^33
// [2^17]. From there up r and t are multiples of 2^32 [2^16] and r - t is
// exact, fewer than 21 of r's units in the last place, whose encoding's low
// 32 [16] bits are 0, as r's residue; or, where u overflows (the greatest
// finite value under the ceiling control), an infinity, whose are 0 too. An
// infinity or a NaN gives a NaN. Three sums; where products fold into sums
// (A::fused) the same scaled by 2^-32 [2^-16], the first two on r / 2^32
// and the last taking t * 2^32 away, which measured faster there (scaling
// by a power of two is exact, and what a tiny r / 2^32 loses leaves u
// within the bound). (A template: only the levels that use it compile it.)
template <class W, class A = F<W>>
[[gnu::always_inline]] inline typename A::V residue_sum(typename A::V r) noexcept {
    constexpr bool kDouble = std::is_same_v<W, double>;
    constexpr W kModulus = kDouble ? W(0x1p32) : W(0x1p16);
    constexpr W kShift = kDouble ? W(0x1.8p53) : W(0x1.8p24);  // 1.5 * 2^85 [2^40] / kModulus
    constexpr W kUnits = (kDouble ? W(0x1.8p52) : W(0x1.8p23)) / kModulus;
    if constexpr (A::fused) {
        const typename A::V t =
            A::sub(A::add_product(A::splat(kShift - kUnits), r, A::splat(W(1) / kModulus)), A::splat(kShift));
        return A::sub_product(r, t, A::splat(kModulus));
    } else {
        const typename A::V t =
            A::sub(A::add(r, A::splat((kShift - kUnits) * kModulus)), A::splat(kShift * kModulus));
        return A::sub(r, t);
    }
}

// The same for float64 lanes, into int32 lanes: r + 1.5 * 2^52 holds r
// rounded by the addition (by the rounding control) in its low bits while r
// lies below 2^51 in magnitude, and the low 32 bits are the residue; under
// wrap residue_sum reduces r and adds in one step. Nearest-away adds
// floor_half first (under the floor control), towards zero takes the
// magnitude. (A template: only the level that uses it compiles it.)
template <RoundingMode M, Range R, class A = F<double>, class X = I>
[[gnu::always_inline]] inline typename X::V int32_residues_by_sums(const double* p, typename A::V* tests) noexcept {
    using V = typename A::V;
    const auto one = [&](V x, V& test) {
        V r = x;
        if constexpr (R == Range::Clamp) {
            test = r;
            r = A::min(A::max(r, A::zero()), A::splat(4294967295.0));
        }
        if constexpr (M == RoundingMode::NearestAway) r = A::add(r, A::floor_half(r));
        else if constexpr (kByMagnitude<M>) r = magnitude<M, double>(r);
        if constexpr (R == Range::Wrap) {
            test = residue_sum<double>(r);
            return A::bits(test);
        }
        return A::bits(A::add(r, A::splat(0x1.8p52)));
    };
    const V x0 = A::load(p), x1 = A::load(p + A::lanes);
    typename X::V i = X::low32(one(x0, tests[0]), one(x1, tests[1]));
    // The sign put back (clamped values are not negative).
    if constexpr (M == RoundingMode::TowardsZero && R != Range::Clamp) {
        const typename X::V neg = A::signs32(x0, x1);
        i = X::template sub<4>(X::bxor(i, neg), neg);
    }
    return i;
}

// Whether float64 values convert by the bits of their sum with 1.5 * 2^52
// instead (as int32_residues_by_sums does below SSE4.1), rounded by that
// sum where the conversion would round alone (kRoundsAlone), else first:
// exact for what lies within 2^51 (uint32's range unreduced; under wrap
// reduced in the same step, see residue_sum), the low halves of its 64-bit
// lanes their int32 lanes. At AVX2 an addition (none once reduced) and a
// shuffle a vector against a conversion of two operations; at SSE4.1, whose
// conversion is one, no reduction before it. At AVX2 the lanes come per
// 128-bit half, pairs of two vectors (I::low32: a0 a1 b0 b1 | a2 a3 b2 b3),
// put in order as they are stored.
template <class W>
inline constexpr bool kLow32BySums = std::is_same_v<W, double> && !kReduceBySums;

// Residues modulo 2^32 of one vector of int32 lanes' worth of W values (two
// float64 vectors): r - rint(r / 2^32) * 2^32 is exact (a multiple of r's
// unit in the last place, at most 2^31 in magnitude) and converts to the
// int32 congruent to it (2^31 to the least value). Wrap: for every target of
// 32 bits or fewer, whose residue is the low bits. Report and Clamp: uint32
// only. Where the conversion rounds alone (kRoundsAlone, kByMagnitude: the
// magnitude floored, its residue negated where x is negative) the unrounded
// value is reduced, and the conversion rounds the residue (the rounding
// commutes with taking away a multiple of 2^32, and with clamping to
// integral bounds). Into kBytes-byte targets of 16 bits or fewer, whose
// residues modulo 2^31 are alike, towards zero (kTruncates) reduces the
// unrounded value by its truncated quotient by 2^31 instead: what is left
// keeps the value's sign, lies within int32's range, and truncates to the
// value's truncation less that multiple of 2^31. Values within int32's
// range need no reduction (!kReduce). Under clamp a NaN, under wrap a NaN or an infinity makes its
// lanes of `tests` (one per W vector) a NaN: the values themselves under
// clamp, under wrap the reduced ones (an infinity's is a NaN) or, where
// reduce_by_sums clamps them, the values times zero. float64 values
// (kLow32BySums) convert by sums instead (rounded first where the
// conversion would not round alone, but nearest-away plus floor_half, under
// the floor control), under wrap reduced by residue_sum.
template <class W, RoundingMode M, Range R, std::size_t kBytes, bool kReduce>
[[gnu::always_inline]] inline typename I::V int32_residues_rounded(const W* p, typename F<W>::V* tests) noexcept {
    using A = F<W>;
    using V = typename A::V;
    [[maybe_unused]] constexpr W kModulus = W(0x1p32);
    [[maybe_unused]] constexpr W kHi = clamp_hi<W, std::uint32_t>;  // float32 holds no value just below 2^32
    constexpr bool kNear = kRoundsAlone<M> || kByMagnitude<M>;
    constexpr bool kBySum = kLow32BySums<W>;
    constexpr bool kTruncates = M == RoundingMode::TowardsZero && kBytes <= 2 && kReduce && !kReduceBySums && !kBySum;
    [[maybe_unused]] constexpr W kReduceBy = kTruncates ? W(0x1p31) : kModulus;
    // (By sums uint32's range needs no reduction.)
    constexpr bool kReduces = kReduce && !(kBySum && R != Range::Wrap);
    const auto one = [&](V x, V& test) {
        V r = kNear || kTruncates                        ? x
              : kBySum && M == RoundingMode::NearestAway ? A::add(x, A::floor_half(x))
                                                         : rounded<M, W, R>(x);
        [[maybe_unused]] V above = A::zero();
        if constexpr (R == Range::Clamp) {
            test = r;
            if constexpr (kHi != W(4294967295.0)) above = A::ge(r, A::splat(kModulus));
            r = A::min(A::max(r, A::zero()), A::splat(kHi));
        }
        if constexpr (kByMagnitude<M>) r = magnitude<M, W>(r);
        if constexpr (kReduces && kReduceBySums) {
            if constexpr (R == Range::Wrap) test = A::mul(x, A::zero());
            r = reduce_by_sums<M, R>(r);
        } else if constexpr (kReduces && kBySum) {
            // (Under wrap.) The reduction and the sum in one step.
            test = residue_sum<double>(r);
            return A::bits(test);
        } else if constexpr (kReduces) {
            constexpr RoundingMode kQuotient = kTruncates ? RoundingMode::TowardsZero : RoundingMode::NearestEven;
            const V q = A::template round_any<kQuotient>(A::mul(r, A::splat(W(1) / kReduceBy)));
            r = A::sub_product(r, q, A::splat(kReduceBy));
            if constexpr (R == Range::Wrap) test = r;
        }
        if constexpr (kBySum) {
            return A::bits(A::add(r, A::splat(W(0x1.8p52))));
        } else {
            auto i = kNear ? A::to_int(r) : A::trunc_int(r);
            if constexpr (R == Range::Clamp && kHi != W(4294967295.0)) i = I::bor(i, A::bits(above));  // all ones
            return i;
        }
    };
    const V x0 = A::load(p);
    typename I::V i, neg;
    if constexpr (std::is_same_v<W, float>) {
        i = one(x0, tests[0]);
        if constexpr (kByMagnitude<M>) neg = A::signs32(x0);
    } else {
        static_assert(kBySum);
        const V x1 = A::load(p + A::lanes);
        i = I::low32(one(x0, tests[0]), one(x1, tests[1]));
        if constexpr (kByMagnitude<M>) neg = A::signs32(x0, x1);
    }
    // The sign put back (clamped values are not negative).
    if constexpr (kByMagnitude<M> && R != Range::Clamp) i = I::template sub<4>(I::bxor(i, neg), neg);
    return i;
}

// Whether float32 values wrapped into kBytes-byte targets take residue_sum
// modulo 2^16 (where the conversion rounds alone, and nearest-away plus
// floor_half under the floor control: no conversion, and no rounding step).
template <class W, RoundingMode M, Range R, std::size_t kBytes>
inline constexpr bool kLow16ByResidueSum = std::is_same_v<W, float> && R == Range::Wrap && kBytes <= 2 &&
                                           (kRoundsAlone<M> || M == RoundingMode::NearestAway);

// Whether values wrapped into kBytes-byte targets take low16_by_sums:
// towards zero (the other modes take residue_sum, float64 values modulo 2^32
// and float32 ones kLow16ByResidueSum).
template <RoundingMode M, Range R, std::size_t kBytes>
inline constexpr bool kLow16BySums =
    kReduceBySums && R == Range::Wrap && kBytes <= 2 && M == RoundingMode::TowardsZero;

// Residues modulo 2^16 by sums alone (kReduceBySums), for targets of 16 bits
// or fewer under wrap, in the low bits of int32 lanes. Adding and taking
// away 1.5 * 2^39 (float64: 2^68) with x's sign rounds x to a multiple of
// 2^16 (the sum's unit in the last place, or more); what is left of x is
// exact within 2^17, or a multiple of 2^16 (as x is from 2^39, 2^68 up), and
// converts by the control to an int32 whose low 16 bits are the residue (a
// multiple of 2^16 beyond int32's range converts to its least value, whose
// are 0). Towards zero, under the truncating control, where the sum rounds
// towards zero, so what is left keeps x's sign. A NaN or an infinity leaves
// a NaN in `tests`. (A template: only the level that uses it compiles it.)
template <class W, class X = I>
[[gnu::always_inline]] inline typename X::V low16_by_sums(const W* p, typename F<W>::V* tests) noexcept {
    using A = F<W>;
    using V = typename A::V;
    constexpr W kBig = std::is_same_v<W, float> ? W(0x1.8p39) : W(0x1.8p68);
    const auto one = [&](V x, V& test) {
        const V c = A::with_sign_of(A::splat(kBig), x);
        test = A::sub(x, A::sub(A::add(x, c), c));
        return A::trunc_int(test);
    };
    if constexpr (std::is_same_v<W, float>) return one(A::load(p), tests[0]);
    else return X::low64(one(A::load(p), tests[0]), one(A::load(p + A::lanes), tests[1]));
}

// One vector of int32 lanes' worth of W values' residues for kBytes-byte
// targets (their low bits): float32 ones wrapped into 16 bits or fewer by
// residue_sum, else by sums below SSE4.1 (into 16 bits or fewer under wrap,
// or float64) or as above, with their tests.
template <class W, RoundingMode M, Range R, std::size_t kBytes, bool kReduce>
[[gnu::always_inline]] inline typename I::V int32_residues(const W* p, typename F<W>::V* tests) noexcept {
    if constexpr (kLow16ByResidueSum<W, M, R, kBytes>) {
        typename F<float>::V x = F<float>::load(p);
        if constexpr (M == RoundingMode::NearestAway) x = F<float>::add(x, F<float>::floor_half(x));
        tests[0] = residue_sum<float>(x);
        return F<float>::bits(tests[0]);
    } else if constexpr (kLow16BySums<M, R, kBytes>) {
        return low16_by_sums<W>(p, tests);
    } else if constexpr (kReduceBySums && std::is_same_v<W, double>) {
        return int32_residues_by_sums<M, R>(p, tests);
    } else {
        return int32_residues_rounded<W, M, R, kBytes, kReduce>(p, tests);
    }
}

// kChunk residues modulo 2^32 stored as kBytes-byte lanes (their low bits),
// until a step holds a value that needs the element loop (true then).
template <class W, RoundingMode M, Range R, std::size_t kBytes, bool kReduce>
[[gnu::always_inline]] inline bool store_residues(const W* __restrict w, unsigned char* __restrict o) noexcept {
    using X = typename I::V;
    constexpr std::size_t kLanes = sizeof(X) / 4;
    using A = F<W>;
    constexpr std::size_t kTests = sizeof(W) / 4;  // W vectors an int32 vector takes
    // The lanes in pair order (kLow32BySums).
    constexpr bool kPairs = kLow32BySums<W> && sizeof(X) == 32;
    for (std::size_t j = 0; j < kChunk; j += 4 * kLanes) {
        X v[4];
        typename A::V tests[4 * kTests] = {};
        for (std::size_t k = 0; k < 4; ++k) {
            v[k] = int32_residues<W, M, R, kBytes, kReduce>(w + j + k * kLanes, tests + k * kTests);
        }
        if constexpr (R != Range::Report) {
            // (An unordered comparison tests two vectors.)
            typename A::V bad = A::zero();
            for (std::size_t t = 0; t < 4 * kTests; t += 2) bad = A::bor(bad, A::unord(tests[t], tests[t + 1]));
            if (A::any(bad)) return true;
        }
        unsigned char* p = o + j * kBytes;
        if constexpr (kBytes == 4) {
            for (std::size_t k = 0; k < 4; ++k) I::store(p + k * sizeof(X), kPairs ? I::in_order(v[k]) : v[k]);
        } else if constexpr (kBytes == 2) {
            // (Packed per half, pairs' lanes come 0 4 1 5 2 6 3 7.)
            for (std::size_t k = 0; k < 2; ++k) {
                const X t = I::template truncate<4>(v[2 * k], v[2 * k + 1]);
                I::store(p + k * sizeof(X), kPairs ? I::in_order4(t) : I::in_order(t));
            }
        } else {
            if constexpr (kPairs) {
                for (std::size_t k = 0; k < 4; ++k) v[k] = I::in_order(v[k]);
            }
            const X m = I::template splat<4>(0xFF);
            I::store(p, I::template narrow4<false>(I::band(v[0], m), I::band(v[1], m), I::band(v[2], m),
                                                    I::band(v[3], m)));
        }
    }
    return false;
}

// The same for every range; without a mode (uint32 only) a first pass tests
// the range, so that nothing of a failing chunk is written and a chunk within
// int32's range skips the reduction.
template <class W, RoundingMode M, Range R, std::size_t kBytes>
[[gnu::noinline]] bool residue32(const W* __restrict w, void* __restrict out) noexcept {
    auto* o = static_cast<unsigned char*>(out);
    if constexpr (R == Range::Report) {
        const ChunkScan scan = scan_chunk<W, M>(w);
        if (scan.failing) return true;
        // (By sums, kLow32BySums, no value of the range needs the reduction.)
        if (kLow32BySums<W> || scan.within_int32) return store_residues<W, M, R, kBytes, false>(w, o);
    }
    return store_residues<W, M, R, kBytes, true>(w, o);
}

// Residues modulo 2^64 of integral float64 lanes, as int64 lanes: a value is
// its significand m times 2^(e - 1075), so its magnitude's residue is m
// shifted left or (exactly, the value being integral) right; a shift of 64
// or more leaves 0 (of zero, and from 2^116 up). The sign is put back by two's
// complement.
[[gnu::always_inline]] inline typename I::V int64_residues(typename F<double>::V r) noexcept {
    using A = F<double>;
    using X = typename I::V;
    const X bits = A::bits(r);
    const X e = I::band(I::template srli64<52>(bits), I::template splat<8>(0x7FF));
    const X m = I::bor(I::band(bits, I::template splat<8>((std::uint64_t{1} << 52) - 1)),
                       I::template splat<8>(std::uint64_t{1} << 52));
    const X bias = I::template splat<8>(1075);
    const X v = I::bor(I::sllv64(m, I::template sub<8>(e, bias)), I::srlv64(m, I::template sub<8>(bias, e)));
    return A::negate_where(v, r);
}

// 1.5 * 2^52's encoding: that sum with an integer below 2^51 in magnitude
// holds the integer in its low bits, this added.
inline constexpr std::uint64_t kMagic52Bits = 0x4338000000000000u;

// The same by sums alone (kBySums64), of x rounded by the rounding control
// where it rounds alone (kByMagnitude: its magnitude's floor, the sign put
// back), else of x integral already. Under wrap x first loses a multiple of
// 2^64, and `test` is a NaN for an infinity or a NaN. With a rounding
// instruction (SSE4.1), 2^64 times x / 2^64 rounded to nearest: what is left
// is exact and within 2^63. Without (kReduceBySums), the multiple of 2^65
// that adding and taking away 3 * 2^116 rounds x to, once clamped to 2^116;
// under the ceiling and floor controls, that of x less or plus 2^64, so that
// what is left is exact (a magnitude's floor is). Then
// s = x + c, c about 1.5 * 2^84, rounds x to a multiple of 2^32 (exact below
// 2^82 in magnitude), q = s - c, and s's low bits hold q / 2^32 less the
// high half of kMagic52Bits; x - q lies below 2^51 in magnitude, so
// x - q + 1.5 * 2^52 holds its integer (x - q rounded by the addition) in
// its low bits, kMagic52Bits added. The high one shifted onto the low one
// gives the residue, the two magics cancelling. (A template: only the
// levels that use it compile it.)
template <RoundingMode M, Range R, class A = F<double>, class X = I>
[[gnu::always_inline]] inline typename X::V int64_by_sums(typename A::V x, [[maybe_unused]] typename A::V& test) noexcept {
    using V = typename A::V;
    V r = kByMagnitude<M> ? magnitude<M, double>(x) : x;
    if constexpr (R == Range::Wrap && !kReduceBySums) {
        const V q = A::template round<RoundingMode::NearestEven>(A::mul(r, A::splat(0x1p-64)));
        test = r = A::sub_product(r, q, A::splat(0x1p64));
    } else if constexpr (R == Range::Wrap) {
        test = A::mul(x, A::zero());
        r = clamp_to<double, M>(r, 0x1p116);
        V z = r;
        if constexpr (M == RoundingMode::TowardsPositive) z = A::sub(r, A::splat(0x1p64));
        else if constexpr (M == RoundingMode::TowardsNegative) z = A::add(r, A::splat(0x1p64));
        const V c = A::splat(0x1.8p117);
        r = A::sub(r, A::sub(A::add(z, c), c));
    }
    const V c = A::splat(0x1.8p84 - double(kMagic52Bits >> 32) * 0x1p32);
    const V s = A::add(r, c);
    const typename X::V lo = A::bits(A::add(A::sub(r, A::sub(s, c)), A::splat(0x1.8p52)));
    // (Shifted by 32, s's encoding keeps its low half alone.)
    const typename X::V v = X::template add<8>(X::template slli64<32>(A::bits(s)), lo);
    return kByMagnitude<M> ? A::negate_where(v, x) : v;
}

// W lanes (float32 widened) as float64 lanes.
template <class W>
[[gnu::always_inline]] inline typename F<double>::V load_f64(const W* p) noexcept {
    using A = F<double>;
    if constexpr (std::is_same_v<W, double>) {
        return A::load(p);
    } else {
        return A::widen(_mm_castsi128_ps(SI::template load_low<4 * A::lanes>(p)));
    }
}

// Where x, rounded by M, is at least a 64-bit target's least value lo. By
// sums x may be unrounded: for uint64 targets it must lie beyond the least
// value that rounds to 0 (int64's least value and its neighbours are
// integral).
template <RoundingMode M, bool kUnsigned>
[[gnu::always_inline]] inline typename F<double>::V at_least_lo(typename F<double>::V x,
                                                             typename F<double>::V lo) noexcept {
    using A = F<double>;
    if constexpr (kBySums64 && kUnsigned) {
        if constexpr (M == RoundingMode::NearestEven) return A::ge(x, A::splat(-0.5));
        else if constexpr (M == RoundingMode::NearestAway) return A::gt(x, A::splat(-0.5));
        else if constexpr (M == RoundingMode::TowardsNegative) return A::ge(x, A::zero());
        else return A::gt(x, A::splat(-1.0));
    } else {
        return A::ge(x, lo);
    }
}

// int64 and uint64 targets (their bounds in b) under every mode, four
// vectors a step. While a step's values all lie in the target's range below
// 2^51 in magnitude (the usual case), they convert by the bits of
// r + 1.5 * 2^52 alone (r rounded by that addition where kRoundsAlone, by
// the floor of its magnitude's where kByMagnitude): the steps stored so,
// up to the first that holds another value (kChunk if none).
template <class W, RoundingMode M, Range R>
[[gnu::always_inline]] inline std::size_t store_small64(const W* __restrict w, unsigned char* __restrict o,
                                                        const Bounds64& b) noexcept {
    using A = F<double>;
    using V = typename A::V;
    constexpr std::size_t L = A::lanes;
    const V fast_lo = A::splat(b.lo > -0x1p51 ? b.lo : -0x1p51), fast_hi = A::splat(0x1p51);
    std::size_t j = 0;
    for (; j < kChunk; j += 4 * L) {
        V r[4];
        V fast = A::eq(A::zero(), A::zero());
        for (std::size_t k = 0; k < 4; ++k) {
            const V x = load_f64(w + j + k * L);
            // (Rounded by the addition below.)
            r[k] = kRoundsAlone<M> || kByMagnitude<M> ? x : rounded<M, double, R>(x);
            fast = A::band(fast, A::band(A::ge(r[k], fast_lo), A::lt(r[k], fast_hi)));
        }
        if (not_all<A>(fast)) break;
        for (std::size_t k = 0; k < 4; ++k) {
            const V a = kByMagnitude<M> ? magnitude<M, double>(r[k]) : r[k];
            typename I::V v = I::template sub<8>(A::bits(A::add(a, A::splat(0x1.8p52))),
                                                 I::template splat<8>(kMagic52Bits));
            if constexpr (kByMagnitude<M>) v = A::negate_where(v, r[k]);
            I::store(o + (j + k * L) * 8, v);
        }
    }
    return j;
}

// The rest of the chunk, from j, by the residues, until a step holds a value
// that needs the element loop (true then).
template <class W, RoundingMode M, Range R, bool kUnsigned>
[[gnu::always_inline]] inline bool store_residues64(const W* __restrict w, unsigned char* __restrict o,
                                                    std::size_t j, const Bounds64& b) noexcept {
    using A = F<double>;
    using V = typename A::V;
    using X = typename I::V;
    constexpr std::size_t L = A::lanes;
    const V lo = A::splat(b.lo), hi_excl = A::splat(b.hi_excl), hi = A::splat(b.hi);
    const X greatest = I::template splat<8>(b.greatest);
    for (; j < kChunk; j += 4 * L) {
        X v[4];
        // The lanes that may be converted: without a mode those in the
        // range (`ok`), else those whose `tests` are not NaNs: the values
        // under clamp; under wrap the values times zero, or by sums
        // int64_by_sums's test (an infinity's is a NaN).
        [[maybe_unused]] V ok = A::eq(A::zero(), A::zero());
        [[maybe_unused]] V tests[4];
        for (std::size_t k = 0; k < 4; ++k) {
            // (By sums, rounded in int64_by_sums where that rounds alone; the
            // rounding commutes with clamping to integral bounds.)
            const V x = load_f64(w + j + k * L);
            V r = kBySums64 && (kRoundsAlone<M> || kByMagnitude<M>) ? x : rounded<M, double, R>(x);
            [[maybe_unused]] V above = A::zero();
            if constexpr (R == Range::Report) {
                ok = A::band(ok, A::band(at_least_lo<M, kUnsigned>(r, lo), A::lt(r, hi_excl)));
            } else if constexpr (R == Range::Clamp) {
                tests[k] = r;
                above = A::ge(r, hi_excl);
                r = A::min(A::max(r, lo), hi);
            } else if constexpr (!kBySums64) {
                tests[k] = A::mul(r, A::zero());
            }
            if constexpr (kBySums64) v[k] = int64_by_sums<M, R>(r, tests[k]);
            else v[k] = int64_residues(r);
            if constexpr (R == Range::Clamp) v[k] = I::select(A::bits(above), greatest, v[k]);
        }
        if constexpr (R == Range::Report) {
            if (not_all<A>(ok)) return true;
        } else {
            // (An unordered comparison tests two vectors.)
            if (A::any(A::bor(A::unord(tests[0], tests[1]), A::unord(tests[2], tests[3])))) return true;
        }
        for (std::size_t k = 0; k < 4; ++k) I::store(o + (j + k * L) * 8, v[k]);
    }
    return false;
}

// A chunk into an int64 or uint64 target: its small steps, then residues.
template <class W, RoundingMode M, Range R, bool kUnsigned>
[[gnu::noinline]] bool residue64(const W* __restrict w, void* __restrict out, const Bounds64& b) noexcept {
    auto* o = static_cast<unsigned char*>(out);
    return store_residues64<W, M, R, kUnsigned>(w, o, store_small64<W, M, R>(w, o, b), b);
}

// One chunk converted into d by the residue loops.
template <class W, class T, RoundingMode M, Range R>
bool chunk_residue(const W* w, T* d) noexcept {
    if constexpr (sizeof(T) == 8) {
        return residue64<W, M, R, std::is_unsigned_v<T>>(w, d, bounds64<T>);
    } else {
        return residue32<W, M, R, sizeof(T)>(w, d);
    }
}
