// Lane tests of the float64 -> float32 loops over a level's vectors, read by
// float_to_float.cpp once per level inside that level's region and
// namespace. Includes nothing.

// True if any lane lies below 2^-126 and is not a zero.
template <class D>
[[gnu::always_inline]] inline bool any_tiny(typename D::V v) noexcept {
    const typename D::V av = D::andnot(D::splat(-0.0), v);
    return D::any(D::band(D::lt(av, D::splat(0x1p-126)), D::gt(av, D::zero())));
}

// Lanes whose float32 result is at most 2^-126 (zero included) or not finite:
// one signed compare after a bias that takes the rest to the bottom.
template <class I>
[[gnu::always_inline]] inline typename I::V not_normal(typename I::V r) noexcept {
    const typename I::V magnitude = I::template splat<4>(0x7FFFFFFF);
    const typename I::V bias = I::template splat<4>(0x7F7FFFFF);  // 2^31 - (2^-126's encoding + 1)
    const typename I::V top = I::template splat<4>(static_cast<int>(0xFEFFFFFEu));
    return I::template gt<4>(I::template add<4>(I::band(r, magnitude), bias), top);
}
