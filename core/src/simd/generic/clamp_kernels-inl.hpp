// The clamping kernels' body over a level L, read by clamp_kernels.cpp once
// per level inside that level's region and namespace. Includes nothing.

// x rounded by M (unless the stores' conversion rounds), at level L.
template <class L, RoundingMode M, class V>
inline V round_for_store(V x) noexcept {
    if constexpr (L::template converts_by<M>) return x;
    else return L::template round<M>(x);
}

// x (of S lanes) rounded so and clamped to T's range.
template <class L, RoundingMode M, class S, class T>
inline typename L::template Vec<S> fit(typename L::template Vec<S> x) noexcept {
    const auto lo = L::splat(static_cast<S>(std::numeric_limits<T>::min()));
    const auto hi = L::splat(static_cast<S>(std::numeric_limits<T>::max()));
    return L::min(L::max(round_for_store<L, M>(x), lo), hi);
}

// The V3 level's steps of four chunks from the start of s, while no NaN is
// among them (with `nan_as`, every whole step, its NaNs replaced): where they
// end. d holds at least n elements. For a byte target they are stored by
// saturating packs: a value is only taken below int32's greatest value (the
// conversion turns what lies below int32's range into its least value).
template <class L, RoundingMode M, class S, class T>
inline std::size_t clamp_steps4(const S* s, T* d, std::size_t n, const S* nan_as) {
    using V = typename L::template Vec<S>;
    constexpr std::size_t W = L::template lanes<S>;
    const V below = L::splat(std::is_same_v<S, float> ? S(0x1.fffffep30) : S(2147483647.0));
    const auto fit4 = [&](V x) {
        return sizeof(T) == 1 ? L::min(round_for_store<L, M>(x), below) : fit<L, M, S, T>(x);
    };
    std::size_t c = 0;
    if (nan_as != nullptr) {
        const V put = L::splat(*nan_as);
        for (; c + 4 * W <= n; c += 4 * W) {
            const V x0 = L::nan_to(L::load(s + c, W), put), x1 = L::nan_to(L::load(s + c + W, W), put);
            const V x2 = L::nan_to(L::load(s + c + 2 * W, W), put);
            const V x3 = L::nan_to(L::load(s + c + 3 * W, W), put);
            L::template store4<M>(d + c, fit4(x0), fit4(x1), fit4(x2), fit4(x3));
        }
    } else {
        for (; c + 4 * W <= n; c += 4 * W) {
            const V x0 = L::load(s + c, W), x1 = L::load(s + c + W, W);
            const V x2 = L::load(s + c + 2 * W, W), x3 = L::load(s + c + 3 * W, W);
            if (!L::no_nan4(x0, x1, x2, x3)) break;
            L::template store4<M>(d + c, fit4(x0), fit4(x1), fit4(x2), fit4(x3));
        }
    }
    return c;
}

// With `nan_as`, NaNs are converted as *nan_as (not a NaN) instead of failing.
// At the V3 level whole steps of four chunks go first; the step holding a NaN
// is left to the chunk loop below, which stops at it.
template <class L, RoundingMode M, class S, class T>
inline CastResult clamp_chunks(std::span<const S> src, std::span<T> dst, const S* nan_as) {
    using V = typename L::template Vec<S>;
    constexpr std::size_t W = L::template lanes<S>;
    const S* s = src.data();
    const std::size_t n = src.size();
    T* d = dst.data();
    const std::size_t dn = dst.size();

    std::size_t c = 0;
    if constexpr (std::is_same_v<L, V3Level> && M != RoundingMode::NearestAway) {
        if (n <= dn) c = clamp_steps4<L, M>(s, d, n, nan_as);
    }
    for (; c < n; c += W) {
        const std::size_t k = n - c < W ? n - c : W;
        V x = L::load(s + c, k);
        if (!L::no_nan(x)) {
            if (nan_as == nullptr) return first_nan(s + c, k);
            x = L::nan_to(x, L::splat(*nan_as));
        }
        if constexpr (M == RoundingMode::NearestAway) {
            throw std::logic_error("clamping kernel called with nearest-away rounding");
        } else {
            const V y = fit<L, M, S, T>(x);
            if (c + k > dn) {
                if (dn > c) L::template store<M>(d + c, y, dn - c);
                throw std::logic_error("clamping kernel destination shorter than its source");
            }
            L::template store<M>(d + c, y, k);
        }
    }
    return std::nullopt;
}

template <class L, class S, class T>
inline CastResult clamp_body(std::span<const S> src, std::span<T> dst, RoundingMode rounding, const S* nan_as) {
    switch (rounding) {
        case RoundingMode::NearestEven:
            return clamp_chunks<L, RoundingMode::NearestEven>(src, dst, nan_as);
        case RoundingMode::TowardsZero:
            return clamp_chunks<L, RoundingMode::TowardsZero>(src, dst, nan_as);
        case RoundingMode::TowardsPositive:
            return clamp_chunks<L, RoundingMode::TowardsPositive>(src, dst, nan_as);
        case RoundingMode::TowardsNegative:
            return clamp_chunks<L, RoundingMode::TowardsNegative>(src, dst, nan_as);
        case RoundingMode::NearestAway:
            break;
    }
    return clamp_chunks<L, RoundingMode::NearestAway>(src, dst, nan_as);
}
