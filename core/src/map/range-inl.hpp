// A float block's range over a level's vectors P, read by range.cpp once per
// level inside that level's region and namespace. Includes nothing.

// minp/maxp return their second operand on a NaN: it leaves them as they were.
template <class P>
[[gnu::always_inline]] inline BlockRange<typename P::F> float_range(const typename P::F* s, std::size_t m,
                                                                    bool want_nan) noexcept {
    using F = typename P::F;
    using W = typename P::V;
    constexpr F inf = std::numeric_limits<F>::infinity();
    // Four running values: one chain would wait on itself.
    W lo[4], hi[4], nan[4];
    for (int k = 0; k < 4; ++k) lo[k] = P::splat(inf), hi[k] = P::splat(-inf), nan[k] = P::zero();
    constexpr std::size_t step = 4 * P::lanes;
    std::size_t j = 0;
    for (; j + step <= m; j += step) {
        for (int k = 0; k < 4; ++k) {
            const W x = P::load(s + j + k * P::lanes);
            lo[k] = P::min(x, lo[k]);
            hi[k] = P::max(x, hi[k]);
            if (want_nan) nan[k] = P::bor(nan[k], P::unord(x));
        }
    }
    for (int k = 1; k < 4; ++k) {
        lo[0] = P::min(lo[k], lo[0]);
        hi[0] = P::max(hi[k], hi[0]);
        nan[0] = P::bor(nan[k], nan[0]);
    }
    F l[P::lanes], h[P::lanes];
    P::store(l, lo[0]);
    P::store(h, hi[0]);
    BlockRange<F> r{inf, -inf, P::any(nan[0])};
    for (std::size_t k = 0; k < P::lanes; ++k) {
        r.lo = l[k] < r.lo ? l[k] : r.lo;
        r.hi = h[k] > r.hi ? h[k] : r.hi;
    }
    for (; j < m; ++j) {
        const F x = s[j];
        r.nan |= x != x;
        r.lo = x < r.lo ? x : r.lo;
        r.hi = x > r.hi ? x : r.hi;
    }
    return r;
}
