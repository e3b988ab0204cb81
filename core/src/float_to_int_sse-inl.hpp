// The SSE2 chunk loops of the targets converted through int32 lanes, read
// by float_to_int_impl.hpp inside the baseline's region and namespace, where
// I is its SseInt and F<W> its float lanes (every level below AVX2 runs
// them). Includes nothing.
//
// Four values at a time are rounded and converted to int32 lanes, which are
// range-tested as integers and packed down to T, 16 values a step written
// straight into place unless one needs the element loop. Every mode but
// nearest-even rounds by the rounding control (kLaneControl), set around
// the loops.

// x's lanes rounded by M as int32 lanes (float64: the low two): the
// conversion rounds by the control (nearest-even and the directed modes) or
// truncates (towards zero; nearest-away under the truncating control, of x
// plus a half away from zero, which rounds no further than its truncation).
// A NaN or a value out of int32's range gives int32's least value.
template <RoundingMode M, class W, class X = typename F<W>::V>
[[gnu::always_inline]] inline __m128i round_lanes(X x) noexcept {
    using F = F<W>;
    if constexpr (M == RoundingMode::TowardsZero) {
        return F::trunc_int(x);
    } else if constexpr (M == RoundingMode::NearestAway) {
        return F::trunc_int(F::add(x, F::with_sign_of(F::splat(W(0.5)), x)));
    } else {
        return F::to_int(x);
    }
}

// Four values rounded by M as int32 lanes. A NaN or a value out of int32's
// range gives int32's least value, and for the other targets a lane far
// outside their range.
template <RoundingMode M>
[[gnu::always_inline]] inline __m128i round4(__m128 x) noexcept {
    return round_lanes<M, float>(x);
}

template <RoundingMode M>
[[gnu::always_inline]] inline __m128i round4(__m128d a, __m128d b) noexcept {
    return I::low64(round_lanes<M, double>(a), round_lanes<M, double>(b));
}

// Four values from p as int32 lanes. Under clamp they are clamped to T's
// range first (rounding commutes with clamping to integral bounds; max turns
// a NaN into the least value, the caller tests for NaNs), and int32's values
// of 2^31 and up (float32 only: clamped to the float below) become its
// greatest value.
template <class W, class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline __m128i lanes4(const W* p) noexcept {
    using V = F<W>;
    if constexpr (!Clamp) {
        if constexpr (std::is_same_v<W, float>) {
            return round4<M>(V::load(p));
        } else {
            return round4<M>(V::load(p), V::load(p + 2));
        }
    } else {
        constexpr W lo = BinaryCastFloat<W>::template int_min<T>;
        constexpr W hi = clamp_hi<W, T>;
        const auto clamp = [](auto x) { return V::min(V::max(x, V::splat(lo)), V::splat(hi)); };
        if constexpr (std::is_same_v<W, float>) {
            const __m128 x = V::load(p);
            const __m128i i = round4<M>(clamp(x));
            if constexpr (hi != static_cast<W>(std::numeric_limits<T>::max())) {
                const __m128 above = V::ge(x, V::splat(BinaryCastFloat<W>::template int_max_plus_one<T>));
                return I::bor(i, I::srli32<1>(V::bits(above)));
            } else {
                return i;
            }
        } else {
            return round4<M>(clamp(V::load(p)), clamp(V::load(p + 2)));
        }
    }
}

// The lanes less T's least value: in T's range, they set no bit above T's.
template <class T, std::size_t L>
[[gnu::always_inline]] inline __m128i from_least(__m128i x) noexcept {
    constexpr auto lo = static_cast<std::int32_t>(std::numeric_limits<T>::min());
    return lo == 0 ? x : I::sub<L>(x, I::splat<L>(lo));
}

// Whether 16 int32 lanes hold a value that needs the element loop, without
// clamping: for int32 its least value, which stands for every value out of
// its range (and for a NaN); for the other targets a lane less T's least
// value that sets a bit above T's (8-bit targets: tested once packed, see
// store16).
template <class T>
[[gnu::always_inline]] inline bool out_of_range(const __m128i (&i)[4]) noexcept {
    __m128i acc = I::zero();
    if constexpr (sizeof(T) == 4) {
        const __m128i least = I::splat<4>(std::numeric_limits<std::int32_t>::min());
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, I::eq<4>(i[k], least));
        return I::any(acc);
    } else {
        for (int k = 0; k < 4; ++k) acc = I::bor(acc, from_least<T, 4>(i[k]));
        return !I::none(acc, I::splat<4>(-0x10000));
    }
}

// Stores 16 int32 lanes as T, unless (without clamping) one lies out of T's
// range: false then, and nothing written. For 8-bit targets the range test is
// on the lanes saturated to int16, where out-of-range lanes stay out of range.
template <class T, bool Clamp>
[[gnu::always_inline]] inline bool store16(T* out, const __m128i (&i)[4]) noexcept {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) {
        const __m128i ab = I::narrow<4, true>(i[0], i[1]);
        const __m128i cd = I::narrow<4, true>(i[2], i[3]);
        if constexpr (!Clamp) {
            if (!I::none(I::bor(from_least<T, 2>(ab), from_least<T, 2>(cd)), I::splat<2>(-0x100))) return false;
        }
        I::store(out, I::narrow<2, s>(ab, cd));
        return true;
    } else {
        if constexpr (!Clamp) {
            if (out_of_range<T>(i)) return false;
        }
        if constexpr (sizeof(T) == 4) {
            for (int k = 0; k < 4; ++k) I::store(out + 4 * k, i[k]);
        } else {
            for (int k = 0; k < 2; ++k) I::store(out + 8 * k, I::narrow<4, s>(i[2 * k], i[2 * k + 1]));
        }
        return true;
    }
}

// Converts kChunk values from w straight into d, 16 at a time; true, before
// their step is written, when one of them needs the element loop: a NaN
// under clamp, otherwise a value out of T's range.
template <class W, class T, RoundingMode M, bool Clamp>
[[gnu::always_inline]] inline bool chunk(const W* __restrict w, T* __restrict d) noexcept {
    using V = F<W>;
    for (std::size_t j = 0; j < kChunk; j += 16) {
        __m128i i[4];
        for (int k = 0; k < 4; ++k) i[k] = lanes4<W, T, M, Clamp>(w + j + 4 * k);
        if constexpr (Clamp) {
            // An unordered comparison tests two vectors for a NaN.
            constexpr std::size_t step = 16 / sizeof(W);
            typename V::V nan = V::zero();
            for (std::size_t k = 0; k < 16; k += 2 * step) {
                nan = V::bor(nan, V::unord(V::load(w + j + k), V::load(w + j + k + step)));
            }
            if (V::any(nan)) return true;
        }
        if (!store16<T, Clamp>(d + j, i)) return true;
    }
    return false;
}

template <class W, class T, RoundingMode M, bool Clamp>
bool chunk_int32(const W* w, T* d) noexcept {
    return chunk<W, T, M, Clamp>(w, d);
}
