// The SSE chunk loops, read by float_to_int_impl.hpp once per level (the
// baseline and SSE4.1) inside that level's region and namespace, where I is
// the level's SseInt and Sse<W> its float lanes. Includes nothing.

// SSE2 and SSE4.1 chunk loops of the targets converted through int32 lanes:
// four values at a time are rounded and converted to int32 lanes, which are
// range-tested as integers and packed down to T. SSE4.1 (`V2`) adds the
// directed rounding instructions and the unsigned 32-to-16-bit pack.
// x plus the value just below a half, away from zero: its truncation is x
// rounded to nearest, ties away (see round_lanes).
template <class W>
[[gnu::always_inline]] inline typename Sse<W>::V plus_below_half(typename Sse<W>::V x) noexcept {
    using V = Sse<W>;
    return V::add(x, V::bor(V::band(x, V::splat(W(-0.0))), V::splat(below_half<W>)));
}

// x's lanes rounded by M as int32 lanes (float64: the low two). The SSE2
// directed modes give the truncation and set `moved` where it moved a value
// the wrong way (one up or down to go). A NaN or a value out of int32's
// range gives int32's least value.
template <RoundingMode M, bool V2, class W, class X = typename Sse<W>::V>
[[gnu::always_inline]] inline __m128i round_lanes(X x, X& moved) noexcept {
    using F = Sse<W>;
    if constexpr (M == RoundingMode::NearestEven) {
        return F::to_int(x);  // rint
    } else if constexpr (M == RoundingMode::TowardsZero) {
        return F::trunc_int(x);
    } else if constexpr (M == RoundingMode::NearestAway) {
        return F::trunc_int(plus_below_half<W>(x));
    } else if constexpr (V2) {
        return F::trunc_int(F::template round<M>(x));
    } else {
        const __m128i i = F::trunc_int(x);
        const X t = F::from_int(i);
        moved = M == RoundingMode::TowardsNegative ? F::lt(x, t) : F::lt(t, x);
        return i;
    }
}

// The SSE2 directed modes' truncation i one down (floor) or up (ceil) where
// m is set.
template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i adjusted(__m128i i, __m128i m) noexcept {
    if constexpr (V2 || (M != RoundingMode::TowardsNegative && M != RoundingMode::TowardsPositive)) return i;
    else return M == RoundingMode::TowardsNegative ? I::add<4>(i, m) : I::sub<4>(i, m);
}

// Four values rounded by M as int32 lanes; i0 is the truncation the SSE2
// directed modes adjust (else the result). A NaN or a value out of int32's
// range gives int32's least value, in i0 at least, and for the other
// targets a lane far outside their range.
template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128 x, __m128i& i0) noexcept {
    __m128 moved = Sse<float>::zero();
    i0 = round_lanes<M, V2, float>(x, moved);
    return adjusted<M, V2>(i0, Sse<float>::bits(moved));
}

template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128d a, __m128d b, __m128i& i0) noexcept {
    using D = Sse<double>;
    __m128d ma = D::zero(), mb = ma;
    i0 = I::low64(round_lanes<M, V2, double>(a, ma), round_lanes<M, V2, double>(b, mb));
    return adjusted<M, V2>(i0, I::low32(D::bits(ma), D::bits(mb)));
}

// uint32 lanes: values below 2^31 convert as int32, larger ones less 2^31
// (exact there) with the top bit set. Unless clamping, `flag` has the sign
// bit set where a value needs the element loop: a NaN, a rounded value below
// zero or of 2^32 and up (or, float64 only, one below 2^31 rounded up to it).
template <class W, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i lanes4_u32(const W* p, __m128i& flag) noexcept {
    using V = Sse<W>;
    const auto two31 = V::splat(W(0x1p31));
    const auto clamp = [](auto x) { return V::min(V::max(x, V::splat(W(0))), V::splat(clamp_hi<W, std::uint32_t>)); };
    __m128i big, lo, lo0, hi, hi0, above = I::zero();
    if constexpr (std::is_same_v<W, float>) {
        __m128 x = V::load(p);
        if constexpr (Clamp) {
            // 2^32 and up: all bits set, the greatest value.
            above = V::bits(V::ge(x, V::splat(0x1p32f)));
            x = clamp(x);
        }
        big = V::bits(V::ge(x, two31));
        lo = round4<M, V2>(x, lo0);
        hi = hi0 = V::trunc_int(V::sub(x, two31));  // integral from 2^23 up
    } else {
        __m128d a = V::load(p), b = V::load(p + 2);
        if constexpr (Clamp) {
            a = clamp(a);
            b = clamp(b);
        }
        big = I::low32(V::bits(V::ge(a, two31)), V::bits(V::ge(b, two31)));
        lo = round4<M, V2>(a, b, lo0);
        hi = round4<M, V2>(V::sub(a, two31), V::sub(b, two31), hi0);
    }
    const __m128i s = I::select(big, hi, lo);
    if constexpr (!Clamp) {
        // (For float32 hi0 is hi, already in s.)
        flag = I::bor(s, std::is_same_v<W, float> ? I::andnot(big, lo0) : I::select(big, hi0, lo0));
    }
    return I::bor(I::bxor(s, I::band(big, I::splat<4>(std::numeric_limits<std::int32_t>::min()))), above);
}

// Four values from p as int32 lanes. Under clamp they are clamped to T's
// range first (rounding commutes with clamping to integral bounds; max turns
// a NaN into the least value, the caller tests for NaNs), and int32's values
// of 2^31 and up (float32 only: clamped to the float below) become its
// greatest value.
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i lanes4(const W* p, __m128i& i0) noexcept {
    using V = Sse<W>;
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return lanes4_u32<W, M, Clamp, V2>(p, i0);
    } else if constexpr (!Clamp) {
        if constexpr (std::is_same_v<W, float>) {
            return round4<M, V2>(V::load(p), i0);
        } else {
            return round4<M, V2>(V::load(p), V::load(p + 2), i0);
        }
    } else {
        constexpr W lo = BinaryCastFloat<W>::template int_min<T>;
        constexpr W hi = clamp_hi<W, T>;
        const auto clamp = [](auto x) { return V::min(V::max(x, V::splat(lo)), V::splat(hi)); };
        if constexpr (std::is_same_v<W, float>) {
            const __m128 x = V::load(p);
            const __m128i i = round4<M, V2>(clamp(x), i0);
            if constexpr (hi != static_cast<W>(std::numeric_limits<T>::max())) {
                const __m128 above = V::ge(x, V::splat(BinaryCastFloat<W>::template int_max_plus_one<T>));
                return I::bor(i, I::srli32<1>(V::bits(above)));
            } else {
                return i;
            }
        } else {
            return round4<M, V2>(clamp(V::load(p)), clamp(V::load(p + 2)), i0);
        }
    }
}

// The lanes less T's least value: in T's range, they set no bit above T's.
template <class T, std::size_t L>
[[gnu::always_inline]] inline __m128i from_least(__m128i x) noexcept {
    constexpr auto lo = static_cast<std::int32_t>(std::numeric_limits<T>::min());
    return lo == 0 ? x : I::sub<L>(x, I::splat<L>(lo));
}

// ORs into acc the int32 lanes' part of the range test of reported and
// wrapped values (see chunk).
template <class T>
[[gnu::always_inline]] inline void test4(__m128i& acc, const __m128i (&i)[4], const __m128i (&i0)[4]) noexcept {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, i0[k]);
    } else if constexpr (sizeof(T) == 4) {
        // int32's least value stands for every value out of its range
        // (and for a NaN), so it takes the element loop too.
        const __m128i least = I::splat<4>(std::numeric_limits<std::int32_t>::min());
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, I::bor(I::eq<4>(i[k], least), I::eq<4>(i0[k], least)));
    } else if constexpr (sizeof(T) == 2) {
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, from_least<T, 4>(i[k]));
    }
}

// Stores 16 int32 lanes as T. For 8-bit targets the range test (unless
// clamping) is on the lanes saturated to int16, where out-of-range lanes
// stay out of range.
template <class T, bool Clamp, bool V2>
[[gnu::always_inline]] inline void store16(T* out, const __m128i (&i)[4], __m128i& acc) noexcept {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 4) {
        for (int k = 0; k < 4; ++k) I::store(out + 4 * k, i[k]);
    } else if constexpr (sizeof(T) == 2) {
        for (int k = 0; k < 2; ++k) I::store(out + 8 * k, I::narrow<4, s>(i[2 * k], i[2 * k + 1]));
    } else {
        const __m128i ab = I::narrow<4, true>(i[0], i[1]);
        const __m128i cd = I::narrow<4, true>(i[2], i[3]);
        if constexpr (!Clamp) acc = I::bor(acc, I::bor(from_least<T, 2>(ab), from_least<T, 2>(cd)));
        I::store(out, I::narrow<2, s>(ab, cd));
    }
}

// Converts kChunk values from w into buf; true when one of them needs the
// element loop (see chunk_body): a NaN under clamp; otherwise a lane that
// sets a bit of acc above T's (or any bit, for int32, or the sign bit, for
// uint32).
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk(const W* __restrict w, T* __restrict buf) noexcept {
    using V = Sse<W>;
    __m128i acc = I::zero();
    typename V::V nan = V::zero();
    for (std::size_t j = 0; j < kChunk; j += 16) {
        __m128i i0[4], i[4];
        for (int k = 0; k < 4; ++k) i[k] = lanes4<W, T, M, Clamp, V2>(w + j + 4 * k, i0[k]);
        if constexpr (Clamp) {
            // An unordered comparison tests two vectors for a NaN.
            constexpr std::size_t step = 16 / sizeof(W);
            for (std::size_t k = 0; k < 16; k += 2 * step) {
                nan = V::bor(nan, V::unord(V::load(w + j + k), V::load(w + j + k + step)));
            }
        } else {
            test4<T>(acc, i, i0);
        }
        store16<T, Clamp, V2>(buf + j, i, acc);
    }
    if constexpr (Clamp) {
        return V::any(nan);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return Sse<float>::any(Sse<float>::from_bits(acc));
    } else if constexpr (sizeof(T) == 4) {
        return I::any(acc);
    } else {
        return !I::none(acc, I::splat<sizeof(T) == 1 ? 2 : 4>(sizeof(T) == 1 ? -0x100 : -0x10000));
    }
}

// The 64-bit targets (and float64 to uint32 under the directed modes),
// converted through float64 bits: two values a step as float64. Below 2^52
// in magnitude, y = x + 1.5 * 2^52 is x rounded to nearest-even, held in y's
// low bits; d = x - (y - 1.5 * 2^52) (exact) tells how the other modes
// adjust that integer by one. The range test keeps magnitudes at most 2^50,
// where the trick is exact; larger ones take the element loop.
template <class T>
inline constexpr double bits_lo = std::max(BinaryCastFloat<double>::int_min<T>, -0x1p50);
template <class T>
inline constexpr double bits_hi = std::min(BinaryCastFloat<double>::int_max_plus_one<T>, 0x1p50);

// x's rounding by M as int64 lanes, and in `ok` whether it lies in
// [bits_lo, bits_hi) (all bits set) or needs the element loop. Under clamp x
// is clamped first and only a NaN or a magnitude beyond 2^50 fails. (F is
// double, a template argument so that the rounding instruction is looked up
// only where V2 uses it.)
template <class T, RoundingMode M, bool Clamp, bool V2, class F = double>
[[gnu::always_inline]] inline __m128i bits2(__m128d x, __m128d& ok) noexcept {
    if constexpr (V2 && M != RoundingMode::NearestEven) {
        // Rounded by M first (nearest-away as in round_lanes), then nearest-even
        // is the identity.
        if constexpr (M == RoundingMode::NearestAway) {
            x = Sse<F>::template round<RoundingMode::TowardsZero>(plus_below_half<double>(x));
        } else {
            x = Sse<F>::template round<M>(x);
        }
        return bits2<T, RoundingMode::NearestEven, Clamp, false>(x, ok);
    }
    using D = Sse<double>;
    const __m128d shift = D::splat(0x1.8p52);
    constexpr double lo = bits_lo<T>, hi = bits_hi<T>;
    if constexpr (Clamp) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        constexpr double t_max = static_cast<double>(std::numeric_limits<T>::max());
        ok = D::band(D::ge(x, D::splat(lo == -0x1p50 ? lo : -inf)), D::le(x, D::splat(hi == 0x1p50 ? hi : inf)));
        x = D::min(D::max(x, D::splat(lo)), D::splat(std::min(t_max, hi)));
    }
    const __m128d y = D::add(x, shift);
    const __m128d r = D::sub(y, shift);
    __m128i i = I::sub<8>(D::bits(y), D::bits(shift));
    const __m128d d = D::sub(x, r);
    const __m128d zero = D::zero();
    if constexpr (M == RoundingMode::TowardsNegative) {
        i = I::add<8>(i, D::bits(D::lt(d, zero)));
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        i = I::sub<8>(i, D::bits(D::gt(d, zero)));
    } else if constexpr (M == RoundingMode::TowardsZero) {
        i = I::add<8>(i, D::bits(D::band(D::lt(d, zero), D::gt(x, zero))));
        i = I::sub<8>(i, D::bits(D::band(D::gt(d, zero), D::lt(x, zero))));
    } else if constexpr (M == RoundingMode::NearestAway) {
        // Ties rounded towards zero go one further.
        i = I::sub<8>(i, D::bits(D::band(D::eq(d, D::splat(0.5)), D::gt(x, zero))));
        i = I::add<8>(i, D::bits(D::band(D::eq(d, D::splat(-0.5)), D::lt(x, zero))));
    }
    if constexpr (!Clamp) {
        // The rounded value in [lo, hi), tested on x (lo <= 0 < hi are integral).
        const auto in = [&](__m128d a, __m128d b) { ok = D::band(a, b); };
        const __m128d l = D::splat(lo), h = D::splat(hi);
        if constexpr (M == RoundingMode::NearestEven) {
            in(D::ge(r, l), D::lt(r, h));
        } else if constexpr (M == RoundingMode::TowardsNegative) {
            in(D::ge(x, l), D::lt(x, h));
        } else if constexpr (M == RoundingMode::TowardsPositive) {
            in(D::gt(x, D::splat(lo - 1)), D::le(x, D::splat(hi - 1)));
        } else if constexpr (M == RoundingMode::TowardsZero) {
            in(D::gt(x, D::splat(lo - 1)), D::lt(x, h));
        } else {
            in(D::gt(x, D::splat(lo - 0.5)), D::lt(x, D::splat(hi - 0.5)));
        }
    }
    return i;
}

template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk_bits(const W* __restrict w, T* __restrict buf) noexcept {
    using D = Sse<double>;
    __m128d all = D::from_bits(I::splat<4>(-1));
    for (std::size_t j = 0; j < kChunk; j += 4) {
        __m128d x0, x1;
        if constexpr (std::is_same_v<W, float>) {
            const __m128 f = Sse<float>::load(w + j);
            x0 = D::widen(f);
            x1 = D::widen(Sse<float>::high_pair(f));
        } else {
            x0 = D::load(w + j);
            x1 = D::load(w + j + 2);
        }
        __m128d ok0, ok1;
        const __m128i i0 = bits2<T, M, Clamp, V2>(x0, ok0);
        const __m128i i1 = bits2<T, M, Clamp, V2>(x1, ok1);
        all = D::band(all, D::band(ok0, ok1));
        if constexpr (sizeof(T) == 4) {
            I::store(buf + j, I::low32(i0, i1));
        } else {
            I::store(buf + j, i0);
            I::store(buf + j + 2, i1);
        }
    }
    return D::mask(all) != 3;
}

// The SSE chunk loop of the pair: float64 to uint32 under the SSE2 directed
// modes takes the bits (the int32 lanes would round twice).
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk_sse(const W* w, T* buf) noexcept {
    constexpr bool directed = M == RoundingMode::TowardsPositive || M == RoundingMode::TowardsNegative;
    if constexpr (sizeof(T) == 8 || (std::is_same_v<T, std::uint32_t> && std::is_same_v<W, double> && directed && !V2)) {
        return chunk_bits<W, T, M, Clamp, V2>(w, buf);
    } else {
        return chunk<W, T, M, Clamp, V2>(w, buf);
    }
}
