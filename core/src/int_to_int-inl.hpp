// The block loops over a vector level L (Sse2 or Avx2), read by
// int_to_int.cpp once per level inside that level's region and namespace.
// Includes nothing.

// L-byte lanes of a, then of b, as lanes of half the width (per 128-bit half).
template <class I, std::size_t L, Fit kFit>
inline typename I::V pack(typename I::V a, typename I::V b) noexcept {
    if constexpr (kFit == Fit::Any) return I::template truncate<L>(a, b);
    else return I::template narrow<L, kFit == Fit::Signed>(a, b);
}

// kS / kT source vectors of level I into one vector of T, in lane order.
template <class I, std::size_t kS, std::size_t kT, Fit kFit>
inline typename I::V narrow_vecs(const typename I::V* v) noexcept {
    using V = typename I::V;
    constexpr Fit kSmall = kFit == Fit::Signed ? Fit::Signed : Fit::Unsigned;
    if constexpr (kS == kT) {
        return v[0];
    } else if constexpr (kS == 2 || (kS == 4 && kT == 2)) {
        return I::in_order(pack<I, kS, kFit>(v[0], v[1]));
    } else if constexpr (kS == 4 && kFit == Fit::Any) {
        const V m = I::template splat<4>(0xFF);
        const V w[4] = {I::band(v[0], m), I::band(v[1], m), I::band(v[2], m), I::band(v[3], m)};
        return narrow_vecs<I, 4, 1, Fit::Unsigned>(w);
    } else if constexpr (kS == 4) {
        return I::template narrow4<kSmall == Fit::Signed>(v[0], v[1], v[2], v[3]);
    } else if constexpr (kT == 4) {
        return I::in_order(I::low32(v[0], v[1]));
    } else if constexpr (kT == 2) {
        return I::in_order4(pack<I, 4, kFit>(I::low32(v[0], v[1]), I::low32(v[2], v[3])));
    } else {
        V x[4] = {I::low32(v[0], v[1]), I::low32(v[2], v[3]), I::low32(v[4], v[5]), I::low32(v[6], v[7])};
        if constexpr (kFit == Fit::Any) {
            for (V& e : x) e = I::band(e, I::template splat<4>(0xFF));
        }
        // Bytes a0-3 b0-3 e0-3 f0-3 | c0-3 d0-3 g0-3 h0-3 (AVX2).
        return I::in_order(pack<I, 2, kSmall>(I::in_order4(I::template narrow<4, true>(x[0], x[1])),
                                              I::in_order4(I::template narrow<4, true>(x[2], x[3]))));
    }
}

// Converts block after block of kVecs vectors and returns the elements done.
// Check: a block with an element beyond T's range stops the loop before it
// is stored (the element loop then stops at that element). Clamp: narrowing
// only (and from 64-bit sources only at the V3 level).
template <class L, Op kOp, class S, class T>
inline std::size_t blocks(const S* s, T* d, std::size_t n) noexcept {
    using V = typename L::V;
    using R = RangeTest<S, T>;
    constexpr std::size_t kVecs = L::template kVecs<sizeof(S), sizeof(T)>;
    constexpr std::size_t kBlock = kVecs * L::bytes / sizeof(S);
    constexpr std::size_t kGroup = sizeof(S) / sizeof(T) > 1 ? sizeof(S) / sizeof(T) : 1;
    // Stored blocks hold values in T's range, except when wrapping.
    constexpr Fit kFit = kOp == Op::Wrap ? Fit::Any : std::is_signed_v<T> ? Fit::Signed : Fit::Unsigned;
    using U = typename R::U;
    [[maybe_unused]] const V lo = L::template splat<sizeof(S)>(kOp == Op::Check ? R::kLo : U(Overlap<S, T>::lo));
    [[maybe_unused]] const V limit = L::template splat<sizeof(S)>(kOp == Op::Check ? R::kOutside : U(Overlap<S, T>::hi));
    std::size_t i = 0;
    if constexpr (kOp == Op::Check && kStreamAhead<S, T>) {
        // A source far beyond the caches streams faster when a pass of loads
        // alone checks each chunk before the packing pass reads it from L1.
        constexpr std::size_t kChunk = 2048 / sizeof(S) / kBlock * kBlock;
        if (n >= kStreamBytes / sizeof(S)) {
            for (; n - i >= kChunk; i += kChunk) {
                V acc0 = L::zero(), acc1 = acc0;
                for (std::size_t j = 0; j < kChunk; j += 2 * L::bytes / sizeof(S)) {
                    acc0 = L::bor(acc0, L::template sub<sizeof(S)>(L::load(s + i + j), lo));
                    acc1 = L::bor(acc1, L::template sub<sizeof(S)>(L::load(s + i + j + L::bytes / sizeof(S)), lo));
                }
                if (!L::none(L::bor(acc0, acc1), limit)) break;
                for (std::size_t j = i; j < i + kChunk; j += kBlock) {
                    V v[kVecs];
                    for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + j + k * (L::bytes / sizeof(S)));
                    for (std::size_t k = 0; k < kVecs / kGroup; ++k) {
                        L::store(d + j + k * (L::bytes / sizeof(T)),
                                 narrow_vecs<L, sizeof(S), sizeof(T), kFit>(v + k * kGroup));
                    }
                }
            }
        }
    }
    for (; n - i >= kBlock; i += kBlock) {
        V v[kVecs];
        for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + i + k * (L::bytes / sizeof(S)));
        if constexpr (kOp == Op::Check) {
            V acc = R::kLo != 0 ? L::template sub<sizeof(S)>(v[0], lo) : v[0];
            for (std::size_t k = 1; k < kVecs; ++k) {
                acc = L::bor(acc, R::kLo != 0 ? L::template sub<sizeof(S)>(v[k], lo) : v[k]);
            }
            if (!L::none(acc, limit)) break;
        } else if constexpr (kOp == Op::Clamp) {
            for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::template clamp<S, T>(v[k], lo, limit);
        }
        for (std::size_t k = 0; k < kVecs / kGroup; ++k) {
            L::store(d + i + k * (L::bytes / sizeof(T)), narrow_vecs<L, sizeof(S), sizeof(T), kFit>(v + k * kGroup));
        }
    }
    return i;
}

template <class L, class S, class T>
inline CastResult checked_blocks(const S* s, T* d, std::size_t n) noexcept {
    const std::size_t i = blocks<L, Op::Check>(s, d, n);
    return checked_elements<S, T>(s + i, d + i, n - i);
}

// Widening (only from a signed source into a wider unsigned type): a block
// of non-negative values zero-extends.
template <class L, class S, class T>
inline CastResult checked_widening(const S* s, T* d, std::size_t n) noexcept {
    using V = typename L::V;
    constexpr std::size_t kVecs = 2;
    constexpr std::size_t kLanes = L::bytes / sizeof(S);
    const V sign = L::template splat<sizeof(S)>(RangeTest<S, T>::kOutside);
    std::size_t i = 0;
    for (; n - i >= kVecs * kLanes; i += kVecs * kLanes) {
        V v[kVecs];
        for (std::size_t k = 0; k < kVecs; ++k) v[k] = L::load(s + i + k * kLanes);
        if (!L::none(L::bor(v[0], v[1]), sign)) break;
        for (std::size_t k = 0; k < kVecs; ++k) {
            L::template widen<sizeof(S), sizeof(T)>(v[k], s + i + k * kLanes, d + i + k * kLanes);
        }
    }
    return checked_elements<S, T>(s + i, d + i, n - i);
}
