// The SSE chunk loops of the targets converted through int32 lanes, read by
// float_to_int_impl.hpp once per level (the baseline and SSE4.1) inside that
// level's region and namespace, where I is the level's SseInt and F<W> its
// float lanes. Includes nothing.
//
// Four values at a time are rounded and converted to int32 lanes, which are
// range-tested as integers and packed down to T. SSE4.1 (`V2`) adds the
// directed rounding instructions.

// x plus the value just below a half, away from zero: its truncation is x
// rounded to nearest, ties away (see below_half).
template <class W>
[[gnu::always_inline]] inline typename F<W>::V plus_below_half(typename F<W>::V x) noexcept {
    using V = F<W>;
    return V::add(x, V::bor(V::band(x, V::splat(W(-0.0))), V::splat(below_half<W>)));
}

// x's lanes rounded by M as int32 lanes (float64: the low two). Below
// SSE4.1 the modes other than nearest-even round by the rounding control
// (kByControl, kLaneControl); without it the directed modes give the
// truncation and set `moved` where it moved a value the wrong way (one up or
// down to go). A NaN or a value out of int32's
// range gives int32's least value.
template <RoundingMode M, bool V2, class W, class X = typename F<W>::V>
[[gnu::always_inline]] inline __m128i round_lanes(X x, X& moved) noexcept {
    using F = F<W>;
    if constexpr (M == RoundingMode::NearestEven) {
        return F::to_int(x);  // rint
    } else if constexpr (M == RoundingMode::TowardsZero) {
        return F::trunc_int(x);
    } else if constexpr (M == RoundingMode::NearestAway && kByControl<M>) {
        // Under the truncating control x plus a half rounds no further than
        // its truncation.
        return F::trunc_int(F::add(x, F::with_sign_of(F::splat(W(0.5)), x)));
    } else if constexpr (M == RoundingMode::NearestAway) {
        return F::trunc_int(plus_below_half<W>(x));
    } else if constexpr (V2) {
        return F::trunc_int(F::template round<M>(x));
    } else if constexpr (kByControl<M>) {
        return F::to_int(x);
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
    constexpr bool kAdjust = !V2 && !kByControl<M> &&
                             (M == RoundingMode::TowardsNegative || M == RoundingMode::TowardsPositive);
    if constexpr (!kAdjust) return i;
    else return M == RoundingMode::TowardsNegative ? I::add<4>(i, m) : I::sub<4>(i, m);
}

// Four values rounded by M as int32 lanes; i0 is the truncation the SSE2
// directed modes adjust (else the result). A NaN or a value out of int32's
// range gives int32's least value, in i0 at least, and for the other
// targets a lane far outside their range.
template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128 x, __m128i& i0) noexcept {
    __m128 moved = F<float>::zero();
    i0 = round_lanes<M, V2, float>(x, moved);
    return adjusted<M, V2>(i0, F<float>::bits(moved));
}

template <RoundingMode M, bool V2>
[[gnu::always_inline]] inline __m128i round4(__m128d a, __m128d b, __m128i& i0) noexcept {
    using D = F<double>;
    __m128d ma = D::zero(), mb = ma;
    i0 = I::low64(round_lanes<M, V2, double>(a, ma), round_lanes<M, V2, double>(b, mb));
    return adjusted<M, V2>(i0, I::low32(D::bits(ma), D::bits(mb)));
}

// Four values from p as int32 lanes. Under clamp they are clamped to T's
// range first (rounding commutes with clamping to integral bounds; max turns
// a NaN into the least value, the caller tests for NaNs), and int32's values
// of 2^31 and up (float32 only: clamped to the float below) become its
// greatest value.
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline __m128i lanes4(const W* p, __m128i& i0) noexcept {
    using V = F<W>;
    if constexpr (!Clamp) {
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
    if constexpr (sizeof(T) == 4) {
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
// element loop: a NaN under clamp; otherwise a lane that sets a bit of acc
// above T's (or any bit, for int32).
template <class W, class T, RoundingMode M, bool Clamp, bool V2>
[[gnu::always_inline]] inline bool chunk(const W* __restrict w, T* __restrict buf) noexcept {
    using V = F<W>;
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
    } else if constexpr (sizeof(T) == 4) {
        return I::any(acc);
    } else {
        return !I::none(acc, I::splat<sizeof(T) == 1 ? 2 : 4>(sizeof(T) == 1 ? -0x100 : -0x10000));
    }
}

template <class W, class T, RoundingMode M, bool Clamp>
bool chunk_int32(const W* w, T* buf) noexcept {
    return chunk<W, T, M, Clamp, kSse41>(w, buf);
}
