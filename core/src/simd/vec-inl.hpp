// The vector operations of one level, read by vec.hpp once per level inside
// that level's region and namespace, with TAVRIN_VEC_LEVEL the level's index
// (0 baseline, 1 SSE4.1, 2 F16C, 3 V3): a level has the operations of the
// levels below it and its own. Includes nothing (see vec.hpp).

template <class F>
struct Sse;

#if TAVRIN_VEC_LEVEL == 0
// Rounding by mode without SSE4.1's instruction. With kSmallFirst, where
// every lane lies below 2^30 in magnitude, through the int32 conversion (whose
// rounding to nearest takes a value to 2^31 beyond it from 2^31 - 0.5): the
// truncation, one step where a directed mode needs it (the sign of a zero
// result may differ). Otherwise the magnitude to nearest by adding and taking
// away 2^(digits - 1) (exact below it; larger values are integral and kept),
// then one step where a directed mode needs it.
template <class A, RoundingMode M, bool kSmallFirst>
inline typename A::V round_by_adding(typename A::V x) noexcept {
    using F = typename A::F;
    using V = typename A::V;
    constexpr F kIntegral = std::is_same_v<F, float> ? F(0x1p23) : F(0x1p52);
    const V a = A::andnot(A::splat(F(-0.0)), x);
    const V one = A::splat(F(1));
    if (kSmallFirst && A::mask(A::lt(a, A::splat(F(0x1p30)))) == (1u << A::lanes) - 1) {
        if constexpr (M == RoundingMode::NearestEven) return A::from_int(A::to_int(x));
        const V t = A::from_int(A::trunc_int(x));
        if constexpr (M == RoundingMode::TowardsNegative) return A::sub(t, A::band(A::gt(t, x), one));
        else if constexpr (M == RoundingMode::TowardsPositive) return A::add(t, A::band(A::lt(t, x), one));
        else return t;
    }
    const V sign = A::band(x, A::splat(F(-0.0)));
    V t = A::sub(A::add(a, A::splat(kIntegral)), A::splat(kIntegral));
    if constexpr (M == RoundingMode::TowardsZero) {
        t = A::sub(t, A::band(A::gt(t, a), one));
    } else if constexpr (M == RoundingMode::TowardsPositive || M == RoundingMode::TowardsNegative) {
        // Away from zero where the mode points away for x's sign.
        const V away = M == RoundingMode::TowardsPositive ? A::ge(x, A::zero()) : A::lt(x, A::zero());
        t = A::add(t, A::band(A::band(A::lt(t, a), away), one));
        t = A::sub(t, A::band(A::andnot(away, A::gt(t, a)), one));
    } else {
        static_assert(M == RoundingMode::NearestEven);
    }
    return A::bor(A::select(A::lt(a, A::splat(kIntegral)), t, a), sign);
}
#endif

template <>
struct Sse<float> {
    using F = float;
    using V = __m128;
    static constexpr std::size_t lanes = 4;
    static V splat(F x) noexcept { return _mm_set1_ps(x); }
    static V zero() noexcept { return _mm_setzero_ps(); }
    static V load(const F* p) noexcept { return _mm_loadu_ps(p); }
    static void store(F* p, V a) noexcept { _mm_storeu_ps(p, a); }
    static V add(V a, V b) noexcept { return _mm_add_ps(a, b); }
    static V sub(V a, V b) noexcept { return _mm_sub_ps(a, b); }
    static V min(V a, V b) noexcept { return _mm_min_ps(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_ps(a, b); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_ps(a, b); }
    static V lt(V a, V b) noexcept { return _mm_cmplt_ps(a, b); }
    static V ge(V a, V b) noexcept { return _mm_cmpge_ps(a, b); }
    static V gt(V a, V b) noexcept { return _mm_cmpgt_ps(a, b); }
    static V le(V a, V b) noexcept { return _mm_cmple_ps(a, b); }
    static V unord(V a, V b) noexcept { return _mm_cmpunord_ps(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_ps(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_ps(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_ps(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_ps(a, b); }
    // a where m is set, b elsewhere.
    static V select(V m, V a, V b) noexcept { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    // The magnitude m (a positive splat) with x's sign.
    static V with_sign_of(V m, V x) noexcept { return _mm_or_ps(m, _mm_and_ps(x, splat(F(-0.0)))); }
    // A half, or where x's sign is set the value just below it (whose
    // encoding is a half's less one): x plus it, rounded down, floors to x
    // rounded to nearest, ties away from zero.
    static V floor_half(V x) noexcept {
        return _mm_castsi128_ps(_mm_add_epi32(_mm_set1_epi32(0x3F000000), _mm_srai_epi32(_mm_castps_si128(x), 31)));
    }
    // int32 lanes of all ones where a's sign is set.
    static __m128i signs32(V a) noexcept { return _mm_srai_epi32(_mm_castps_si128(a), 31); }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_ps(a)); }
    static bool any(V a) noexcept { return _mm_movemask_ps(a) != 0; }

    // Conversions: to int32 lanes by the rounding control or by truncation,
    // from them, and the lanes' bits.
    static __m128i to_int(V a) noexcept { return _mm_cvtps_epi32(a); }
    static __m128i trunc_int(V a) noexcept { return _mm_cvttps_epi32(a); }
    static V from_int(__m128i a) noexcept { return _mm_cvtepi32_ps(a); }
    static __m128i bits(V a) noexcept { return _mm_castps_si128(a); }
    static V from_bits(__m128i a) noexcept { return _mm_castsi128_ps(a); }
    // Lanes 2 and 3 in lanes 0 and 1.
    static V high_pair(V a) noexcept { return _mm_movehl_ps(a, a); }
    // Rounded by mode (not nearest-away).
#if TAVRIN_VEC_LEVEL >= 1
    template <RoundingMode M>
    static V round(V a) noexcept { return _mm_round_ps(a, round_imm<M>); }
#else
    template <RoundingMode M>
    static V round(V a) noexcept { return round_by_adding<Sse<float>, M, true>(a); }
#endif
    // The same for lanes of any magnitude, mixed: below SSE4.1 without a
    // branch on them.
    template <RoundingMode M>
    static V round_any(V a) noexcept {
#if TAVRIN_VEC_LEVEL >= 1
        return round<M>(a);
#else
        return round_by_adding<Sse<float>, M, false>(a);
#endif
    }
    // c - a * b (exact in the callers' uses, so whether fused never shows).
    static V sub_product(V c, V a, V b) noexcept { return sub(c, _mm_mul_ps(a, b)); }
    // Whether products fold into sums (fused multiply-adds).
    static constexpr bool fused = false;
    static V mul(V a, V b) noexcept { return _mm_mul_ps(a, b); }
};

template <>
struct Sse<double> {
    using F = double;
    using V = __m128d;
    static constexpr std::size_t lanes = 2;
    static V splat(F x) noexcept { return _mm_set1_pd(x); }
    static V zero() noexcept { return _mm_setzero_pd(); }
    static V load(const F* p) noexcept { return _mm_loadu_pd(p); }
    static void store(F* p, V a) noexcept { _mm_storeu_pd(p, a); }
    static V add(V a, V b) noexcept { return _mm_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm_sub_pd(a, b); }
    static V min(V a, V b) noexcept { return _mm_min_pd(a, b); }
    static V max(V a, V b) noexcept { return _mm_max_pd(a, b); }
    static V eq(V a, V b) noexcept { return _mm_cmpeq_pd(a, b); }
    static V lt(V a, V b) noexcept { return _mm_cmplt_pd(a, b); }
    static V ge(V a, V b) noexcept { return _mm_cmpge_pd(a, b); }
    static V gt(V a, V b) noexcept { return _mm_cmpgt_pd(a, b); }
    static V le(V a, V b) noexcept { return _mm_cmple_pd(a, b); }
    static V unord(V a, V b) noexcept { return _mm_cmpunord_pd(a, b); }
    static V unord(V a) noexcept { return _mm_cmpunord_pd(a, a); }
    static V bor(V a, V b) noexcept { return _mm_or_pd(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_pd(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_pd(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    // The magnitude m (a positive splat) with x's sign.
    static V with_sign_of(V m, V x) noexcept { return _mm_or_pd(m, _mm_and_pd(x, splat(F(-0.0)))); }
    // A half, or where x's sign is set the value just below it (whose
    // encoding is a half's less one): x plus it, rounded down, floors to x
    // rounded to nearest, ties away from zero.
    static V floor_half(V x) noexcept {
        return _mm_castsi128_pd(
            _mm_sub_epi64(_mm_set1_epi64x(0x3FE0000000000000), _mm_srli_epi64(_mm_castpd_si128(x), 63)));
    }
    // int32 lanes of all ones where a's, then b's, sign is set.
    static __m128i signs32(V a, V b) noexcept {
        const __m128 high = _mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
        return _mm_srai_epi32(_mm_castps_si128(high), 31);
    }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_pd(a)); }
    static bool any(V a) noexcept { return _mm_movemask_pd(a) != 0; }

    // Conversions: to int32 lanes (the low two; the others zero) by the
    // rounding control or by truncation, from the low two, from and to
    // float32 lanes (the low two), and the lanes' bits.
    static __m128i to_int(V a) noexcept { return _mm_cvtpd_epi32(a); }
    static __m128i trunc_int(V a) noexcept { return _mm_cvttpd_epi32(a); }
    static V from_int(__m128i a) noexcept { return _mm_cvtepi32_pd(a); }
    static V widen(__m128 a) noexcept { return _mm_cvtps_pd(a); }
    static __m128 narrow(V a) noexcept { return _mm_cvtpd_ps(a); }
    static __m128i bits(V a) noexcept { return _mm_castpd_si128(a); }
    static V from_bits(__m128i a) noexcept { return _mm_castsi128_pd(a); }
#if TAVRIN_VEC_LEVEL >= 1
    template <RoundingMode M>
    static V round(V a) noexcept { return _mm_round_pd(a, round_imm<M>); }
#else
    template <RoundingMode M>
    static V round(V a) noexcept { return round_by_adding<Sse<double>, M, true>(a); }
#endif
    // The same for lanes of any magnitude, mixed: below SSE4.1 without a
    // branch on them.
    template <RoundingMode M>
    static V round_any(V a) noexcept {
#if TAVRIN_VEC_LEVEL >= 1
        return round<M>(a);
#else
        return round_by_adding<Sse<double>, M, false>(a);
#endif
    }
    // c - a * b (exact in the callers' uses, so whether fused never shows).
    static V sub_product(V c, V a, V b) noexcept { return sub(c, _mm_mul_pd(a, b)); }
    // Whether products fold into sums (fused multiply-adds).
    static constexpr bool fused = false;
    // The int64 lanes v negated where x (float64 lanes) is negative.
    static __m128i negate_where(__m128i v, V x) noexcept {
#if TAVRIN_VEC_LEVEL >= 1
        const __m128i neg = _mm_sub_epi64(_mm_setzero_si128(), v);
        return _mm_castpd_si128(_mm_blendv_pd(_mm_castsi128_pd(v), _mm_castsi128_pd(neg), x));
#else
        // (v ^ m) - m, with m all ones where x is negative.
        const __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(_mm_castpd_si128(x), 31), _MM_SHUFFLE(3, 3, 1, 1));
        return _mm_sub_epi64(_mm_xor_si128(v, m), m);
#endif
    }
    static V mul(V a, V b) noexcept { return _mm_mul_pd(a, b); }
};

#if TAVRIN_VEC_LEVEL >= 2
template <class F>
struct Avx;

template <>
struct Avx<float> {
    using F = float;
    using V = __m256;
    static constexpr std::size_t lanes = 8;
    static V splat(F x) noexcept { return _mm256_set1_ps(x); }
    static V zero() noexcept { return _mm256_setzero_ps(); }
    static V load(const F* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(F* p, V a) noexcept { _mm256_storeu_ps(p, a); }
    static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) noexcept { return _mm256_sub_ps(a, b); }
    static V min(V a, V b) noexcept { return _mm256_min_ps(a, b); }
    static V max(V a, V b) noexcept { return _mm256_max_ps(a, b); }
    static V eq(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static V lt(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static V ge(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static V gt(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static V le(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static V unord(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    static V unord(V a) noexcept { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    static V bor(V a, V b) noexcept { return _mm256_or_ps(a, b); }
    static V band(V a, V b) noexcept { return _mm256_and_ps(a, b); }
    static V andnot(V a, V b) noexcept { return _mm256_andnot_ps(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm256_blendv_ps(b, a, m); }
    // The magnitude m (a positive splat) with x's sign (picked by x's sign bit).
    static V with_sign_of(V m, V x) noexcept { return _mm256_blendv_ps(m, _mm256_xor_ps(m, splat(F(-0.0))), x); }
    // A half, or where x's sign is set the value just below it (whose
    // encoding is a half's less one): x plus it, rounded down, floors to x
    // rounded to nearest, ties away from zero.
    static V floor_half(V x) noexcept { return _mm256_blendv_ps(splat(0.5f), splat(0x1.fffffep-2f), x); }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_ps(a)); }
    static bool any(V a) noexcept { return !_mm256_testz_ps(a, a); }

    // a > b false (a NaN included).
    static V not_gt(V a, V b) noexcept { return _mm256_cmp_ps(a, b, _CMP_NGT_UQ); }
    static V mul(V a, V b) noexcept { return _mm256_mul_ps(a, b); }
#if TAVRIN_VEC_LEVEL >= 3
    static V sub_product(V c, V a, V b) noexcept { return _mm256_fnmadd_ps(a, b, c); }
    static V add_product(V c, V a, V b) noexcept { return _mm256_fmadd_ps(a, b, c); }
    static constexpr bool fused = true;
#else
    static V sub_product(V c, V a, V b) noexcept { return sub(c, mul(a, b)); }
    static constexpr bool fused = false;
#endif
    template <RoundingMode M>
    static V round(V a) noexcept { return _mm256_round_ps(a, round_imm<M>); }
    template <RoundingMode M>
    static V round_any(V a) noexcept { return round<M>(a); }
    static __m256i to_int(V a) noexcept { return _mm256_cvtps_epi32(a); }
    static __m256i trunc_int(V a) noexcept { return _mm256_cvttps_epi32(a); }
    static __m256i bits(V a) noexcept { return _mm256_castps_si256(a); }
    static V from_bits(__m256i a) noexcept { return _mm256_castsi256_ps(a); }
    // To float16 by mode (four lanes into the low 64 bits); from float16.
    template <RoundingMode M>
    static __m128i to_f16(V a) noexcept { return _mm256_cvtps_ph(a, round_imm<M>); }
    template <RoundingMode M>
    static __m128i to_f16(__m128 a) noexcept { return _mm_cvtps_ph(a, round_imm<M>); }
    static V from_f16(__m128i h) noexcept { return _mm256_cvtph_ps(h); }
    // The 128-bit halves, and a vector of two.
    static __m128 low(V a) noexcept { return _mm256_castps256_ps128(a); }
    static __m128 high(V a) noexcept { return _mm256_extractf128_ps(a, 1); }
    static V combine(__m128 lo, __m128 hi) noexcept { return _mm256_set_m128(hi, lo); }
    // Lane masks as 16-bit ones.
    static __m128i mask16(V m) noexcept {
        return _mm_packs_epi32(_mm_castps_si128(low(m)), _mm_castps_si128(high(m)));
    }
};

template <>
struct Avx<double> {
    using F = double;
    using V = __m256d;
    static constexpr std::size_t lanes = 4;
    static V splat(F x) noexcept { return _mm256_set1_pd(x); }
    static V zero() noexcept { return _mm256_setzero_pd(); }
    static V load(const F* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(F* p, V a) noexcept { _mm256_storeu_pd(p, a); }
    static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    static V min(V a, V b) noexcept { return _mm256_min_pd(a, b); }
    static V max(V a, V b) noexcept { return _mm256_max_pd(a, b); }
    static V eq(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static V lt(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static V ge(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static V gt(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static V le(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static V unord(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    static V unord(V a) noexcept { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static V bor(V a, V b) noexcept { return _mm256_or_pd(a, b); }
    static V band(V a, V b) noexcept { return _mm256_and_pd(a, b); }
    static V andnot(V a, V b) noexcept { return _mm256_andnot_pd(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm256_blendv_pd(b, a, m); }
    // The magnitude m (a positive splat) with x's sign (picked by x's sign bit).
    static V with_sign_of(V m, V x) noexcept { return _mm256_blendv_pd(m, _mm256_xor_pd(m, splat(F(-0.0))), x); }
    // A half, or where x's sign is set the value just below it (whose
    // encoding is a half's less one): x plus it, rounded down, floors to x
    // rounded to nearest, ties away from zero.
    static V floor_half(V x) noexcept { return _mm256_blendv_pd(splat(0.5), splat(0x1.fffffffffffffp-2), x); }
    static unsigned mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_pd(a)); }
    static bool any(V a) noexcept { return !_mm256_testz_pd(a, a); }

    static V ne(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_NEQ_OQ); }
    static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
#if TAVRIN_VEC_LEVEL >= 3
    static V sub_product(V c, V a, V b) noexcept { return _mm256_fnmadd_pd(a, b, c); }
    static V add_product(V c, V a, V b) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static constexpr bool fused = true;
#else
    static V sub_product(V c, V a, V b) noexcept { return sub(c, mul(a, b)); }
    static constexpr bool fused = false;
#endif
    template <RoundingMode M>
    static V round(V a) noexcept { return _mm256_round_pd(a, round_imm<M>); }
    template <RoundingMode M>
    static V round_any(V a) noexcept { return round<M>(a); }
    // To and from int32 and float32 lanes (one 128-bit vector), and the bits.
    static __m128i to_int(V a) noexcept { return _mm256_cvtpd_epi32(a); }
    static __m128i trunc_int(V a) noexcept { return _mm256_cvttpd_epi32(a); }
    static __m128 narrow(V a) noexcept { return _mm256_cvtpd_ps(a); }
    static V widen(__m128 a) noexcept { return _mm256_cvtps_pd(a); }
    static __m256i bits(V a) noexcept { return _mm256_castpd_si256(a); }
#if TAVRIN_VEC_LEVEL >= 3
    // The int64 lanes v negated where x is negative.
    static __m256i negate_where(__m256i v, V x) noexcept {
        const __m256i neg = _mm256_sub_epi64(_mm256_setzero_si256(), v);
        return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(v), _mm256_castsi256_pd(neg), x));
    }
#endif
    static V from_bits(__m256i a) noexcept { return _mm256_castsi256_pd(a); }
    // Lane masks as 32-bit ones.
    static __m128i mask32(V m) noexcept {
        const __m256 f = _mm256_castpd_ps(m);
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm256_castps256_ps128(f), _mm256_extractf128_ps(f, 1), _MM_SHUFFLE(2, 0, 2, 0)));
    }
};

#endif

// Integer lanes; the lane width, where it matters, is the template argument
// in bytes.
struct SseInt {
    using V = __m128i;
    static constexpr std::size_t bytes = 16;
    static V zero() noexcept { return _mm_setzero_si128(); }
    static V load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const V*>(p)); }
    static void store(void* p, V a) noexcept { _mm_storeu_si128(static_cast<V*>(p), a); }
    static V bor(V a, V b) noexcept { return _mm_or_si128(a, b); }
    static V band(V a, V b) noexcept { return _mm_and_si128(a, b); }
    static V andnot(V a, V b) noexcept { return _mm_andnot_si128(a, b); }
    static V bxor(V a, V b) noexcept { return _mm_xor_si128(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
    template <std::size_t L, class U>
    static V splat(U x) noexcept {
        if constexpr (L == 1) return _mm_set1_epi8(static_cast<char>(x));
        else if constexpr (L == 2) return _mm_set1_epi16(static_cast<short>(x));
        else if constexpr (L == 4) return _mm_set1_epi32(static_cast<int>(x));
        else return _mm_set1_epi64x(static_cast<long long>(x));
    }
    // Lane equality (64-bit lanes need SSE4.1; not offered).
    template <std::size_t L>
    static V eq(V a, V b) noexcept {
        static_assert(L <= 4);
        if constexpr (L == 1) return _mm_cmpeq_epi8(a, b);
        else if constexpr (L == 2) return _mm_cmpeq_epi16(a, b);
        else return _mm_cmpeq_epi32(a, b);
    }
    // Signed lanes (64-bit lanes need SSE4.2; not offered).
    template <std::size_t L>
    static V gt(V a, V b) noexcept {
        static_assert(L <= 4);
        if constexpr (L == 1) return _mm_cmpgt_epi8(a, b);
        else if constexpr (L == 2) return _mm_cmpgt_epi16(a, b);
        else return _mm_cmpgt_epi32(a, b);
    }
    template <int N>
    static V srli64(V a) noexcept { return _mm_srli_epi64(a, N); }
    template <int N>
    static V slli64(V a) noexcept { return _mm_slli_epi64(a, N); }
    // Each 64-bit lane shifted left or right by its own count (0 from a
    // count of 64 up).
    static V sllv64(V a, V n) noexcept {
#if TAVRIN_VEC_LEVEL >= 3
        return _mm_sllv_epi64(a, n);
#else
        const V lo = _mm_sll_epi64(a, n), hi = _mm_sll_epi64(a, _mm_unpackhi_epi64(n, n));
        return _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(hi), _mm_castsi128_pd(lo)));
#endif
    }
    static V srlv64(V a, V n) noexcept {
#if TAVRIN_VEC_LEVEL >= 3
        return _mm_srlv_epi64(a, n);
#else
        const V lo = _mm_srl_epi64(a, n), hi = _mm_srl_epi64(a, _mm_unpackhi_epi64(n, n));
        return _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(hi), _mm_castsi128_pd(lo)));
#endif
    }
    template <std::size_t L>
    static V add(V a, V b) noexcept {
        if constexpr (L == 1) return _mm_add_epi8(a, b);
        else if constexpr (L == 2) return _mm_add_epi16(a, b);
        else if constexpr (L == 4) return _mm_add_epi32(a, b);
        else return _mm_add_epi64(a, b);
    }
    template <std::size_t L>
    static V sub(V a, V b) noexcept {
        if constexpr (L == 1) return _mm_sub_epi8(a, b);
        else if constexpr (L == 2) return _mm_sub_epi16(a, b);
        else if constexpr (L == 4) return _mm_sub_epi32(a, b);
        else return _mm_sub_epi64(a, b);
    }
    // The low halves of the 64-bit lanes of a, then of b.
    static V low32(V a, V b) noexcept {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    // One bit per byte.
    static unsigned byte_mask(V a) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(a)); }
    static bool any(V a) noexcept { return _mm_movemask_epi8(a) != 0; }
    // No bit of m set in a.
    static bool none(V a, V m) noexcept { return byte_mask(eq<1>(band(a, m), zero())) == 0xFFFF; }

    // Shifts of 32-bit lanes by a constant.
    template <int N>
    static V srli32(V a) noexcept { return _mm_srli_epi32(a, N); }
    template <int N>
    static V srai32(V a) noexcept { return _mm_srai_epi32(a, N); }
    template <int N>
    static V slli32(V a) noexcept { return _mm_slli_epi32(a, N); }
    // Unsigned minimum of 16-bit lanes: a less its excess over b.
    static V min_u16(V a, V b) noexcept { return sub<2>(a, _mm_subs_epu16(a, b)); }
    // The low 64 bits of a, then of b.
    static V low64(V a, V b) noexcept { return _mm_unpacklo_epi64(a, b); }
    // The low two 32-bit lanes of a and b, interleaved: 64-bit lanes of a's
    // low halves and b's high ones.
    static V zip_low32(V a, V b) noexcept { return _mm_unpacklo_epi32(a, b); }
    // The low or the high half of the lanes of L bytes, zero-extended.
    template <std::size_t L>
    static V widen_low(V a) noexcept {
        return L == 1 ? _mm_unpacklo_epi8(a, zero()) : L == 2 ? _mm_unpacklo_epi16(a, zero())
                                                      : _mm_unpacklo_epi32(a, zero());
    }
    template <std::size_t L>
    static V widen_high(V a) noexcept {
        return L == 1 ? _mm_unpackhi_epi8(a, zero()) : L == 2 ? _mm_unpackhi_epi16(a, zero())
                                                      : _mm_unpackhi_epi32(a, zero());
    }
    // Lanes of L bytes (4 or 2) of a, then of b, as lanes of half the width,
    // saturated to the signed or the unsigned range of that width (unsigned
    // from 32 bits below SSE4.1: from -2^31 + 2^15 up).
    template <std::size_t L, bool Signed>
    static V narrow(V a, V b) noexcept {
        if constexpr (L == 2) return Signed ? _mm_packs_epi16(a, b) : _mm_packus_epi16(a, b);
        else if constexpr (Signed) return _mm_packs_epi32(a, b);
#if TAVRIN_VEC_LEVEL >= 1
        else return _mm_packus_epi32(a, b);
#else
        else return bxor(narrow<4, true>(sub<4>(a, splat<4>(0x8000)), sub<4>(b, splat<4>(0x8000))), splat<2>(-0x8000));
#endif
    }
    // The same keeping the low bits.
    template <std::size_t L>
    static V truncate(V a, V b) noexcept {
        if constexpr (L == 2) return narrow<2, false>(band(a, splat<2>(0xFF)), band(b, splat<2>(0xFF)));
        else return narrow<4, true>(srai32<16>(slli32<16>(a)), srai32<16>(slli32<16>(b)));
    }
    // Four vectors of int32 lanes as bytes, saturated (through int16).
    template <bool Signed>
    static V narrow4(V a, V b, V c, V d) noexcept {
        return narrow<2, Signed>(narrow<4, true>(a, b), narrow<4, true>(c, d));
    }
    // AvxInt's lane order after per-half operations; one half here.
    static V in_order(V a) noexcept { return a; }
    static V in_order4(V a) noexcept { return a; }
    // N bytes (16, 8 or 4) at p in the low bytes, the others zero; the low
    // 8 or 4 bytes of a at p.
    template <std::size_t N>
    static V load_low(const void* p) noexcept {
        if constexpr (N == 16) return load(p);
        if constexpr (N == 8) return _mm_loadl_epi64(static_cast<const V*>(p));
        std::int32_t x;
        std::memcpy(&x, p, 4);
        return _mm_cvtsi32_si128(x);
    }
    template <std::size_t N>
    static void store_low(void* p, V a) noexcept {
        if constexpr (N == 8) return _mm_storel_epi64(static_cast<V*>(p), a);
        const std::int32_t x = _mm_cvtsi128_si32(a);
        std::memcpy(p, &x, 4);
    }
    // Lanes of L bytes (2 or 4) holding an infinity of that IEEE type.
    template <std::size_t L>
    static V inf_lanes(V x) noexcept {
        return eq<L>(band(x, splat<L>(L == 2 ? 0x7FFF : 0x7FFFFFFF)), splat<L>(L == 2 ? 0x7C00 : 0x7F800000));
    }
};

#if TAVRIN_VEC_LEVEL >= 3
struct AvxInt {
    using V = __m256i;
    static constexpr std::size_t bytes = 32;
    static V zero() noexcept { return _mm256_setzero_si256(); }
    static V load(const void* p) noexcept { return _mm256_loadu_si256(static_cast<const V*>(p)); }
    static void store(void* p, V a) noexcept { _mm256_storeu_si256(static_cast<V*>(p), a); }
    static V bor(V a, V b) noexcept { return _mm256_or_si256(a, b); }
    static V band(V a, V b) noexcept { return _mm256_and_si256(a, b); }
    static V andnot(V a, V b) noexcept { return _mm256_andnot_si256(a, b); }
    static V bxor(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
    static V select(V m, V a, V b) noexcept { return _mm256_blendv_epi8(b, a, m); }
    template <std::size_t L, class U>
    static V splat(U x) noexcept {
        if constexpr (L == 1) return _mm256_set1_epi8(static_cast<char>(x));
        else if constexpr (L == 2) return _mm256_set1_epi16(static_cast<short>(x));
        else if constexpr (L == 4) return _mm256_set1_epi32(static_cast<int>(x));
        else return _mm256_set1_epi64x(static_cast<long long>(x));
    }
    template <std::size_t L>
    static V eq(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_cmpeq_epi8(a, b);
        else if constexpr (L == 2) return _mm256_cmpeq_epi16(a, b);
        else if constexpr (L == 4) return _mm256_cmpeq_epi32(a, b);
        else return _mm256_cmpeq_epi64(a, b);
    }
    template <std::size_t L>
    static V gt(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_cmpgt_epi8(a, b);
        else if constexpr (L == 2) return _mm256_cmpgt_epi16(a, b);
        else if constexpr (L == 4) return _mm256_cmpgt_epi32(a, b);
        else return _mm256_cmpgt_epi64(a, b);
    }
    template <std::size_t L>
    static V add(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_add_epi8(a, b);
        else if constexpr (L == 2) return _mm256_add_epi16(a, b);
        else if constexpr (L == 4) return _mm256_add_epi32(a, b);
        else return _mm256_add_epi64(a, b);
    }
    template <std::size_t L>
    static V sub(V a, V b) noexcept {
        if constexpr (L == 1) return _mm256_sub_epi8(a, b);
        else if constexpr (L == 2) return _mm256_sub_epi16(a, b);
        else if constexpr (L == 4) return _mm256_sub_epi32(a, b);
        else return _mm256_sub_epi64(a, b);
    }

    template <int N>
    static V srli64(V a) noexcept { return _mm256_srli_epi64(a, N); }
    static V sllv64(V a, V n) noexcept { return _mm256_sllv_epi64(a, n); }
    static V srlv64(V a, V n) noexcept { return _mm256_srlv_epi64(a, n); }

    // The conversion families' operations: minima and maxima, narrowing
    // (per 128-bit half, and in lane order), widening.
    template <std::size_t L>
    static V min(V a, V b) noexcept {
        return L == 2 ? _mm256_min_epi16(a, b) : _mm256_min_epi32(a, b);
    }
    template <std::size_t L>
    static V max(V a, V b) noexcept {
        return L == 2 ? _mm256_max_epi16(a, b) : _mm256_max_epi32(a, b);
    }
    template <std::size_t L>
    static V min_u(V a, V b) noexcept {
        return L == 2 ? _mm256_min_epu16(a, b) : _mm256_min_epu32(a, b);
    }
    // The 32-bit lanes in order again after two rounds of per-half packs on
    // four vectors: lanes 0 4 1 5 2 6 3 7 (in_order is the one for two).
    static V in_order4(V a) noexcept {
        return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    // Lanes of L bytes (4 or 2) as lanes of half the width, saturated to the
    // signed or the unsigned range of that width, per 128-bit half: a's half,
    // then b's.
    template <std::size_t L, bool Signed>
    static V narrow(V a, V b) noexcept {
        return L == 2 ? (Signed ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b))
                      : (Signed ? _mm256_packs_epi32(a, b) : _mm256_packus_epi32(a, b));
    }
    // The same keeping the low bits.
    template <std::size_t L>
    static V truncate(V a, V b) noexcept {
        if constexpr (L == 2) return narrow<2, false>(band(a, splat<2>(0xFF)), band(b, splat<2>(0xFF)));
        else return narrow<4, false>(_mm256_blend_epi16(a, zero(), 0xAA), _mm256_blend_epi16(b, zero(), 0xAA));
    }
    // narrow in lane order: a's lanes, then b's.
    template <std::size_t L, bool Signed>
    static V narrow_in_order(V a, V b) noexcept { return in_order(narrow<L, Signed>(a, b)); }
    // Four vectors of int32 lanes as bytes in lane order, saturated (through int16).
    template <bool Signed>
    static V narrow4(V a, V b, V c, V d) noexcept {
        return in_order4(narrow<2, Signed>(narrow<4, true>(a, b), narrow<4, true>(c, d)));
    }
    // Elements of L bytes at p zero-extended to lanes of W bytes (a vector's worth).
    template <std::size_t L, std::size_t W>
    static V widen(const void* p) noexcept {
        if constexpr (L == W) {
            return load(p);
        } else {
            const __m128i x = SseInt::load_low<32 * L / W>(p);
            if constexpr (L == 1 && W == 2) return _mm256_cvtepu8_epi16(x);
            else if constexpr (L == 1 && W == 4) return _mm256_cvtepu8_epi32(x);
            else if constexpr (L == 1) return _mm256_cvtepu8_epi64(x);
            else if constexpr (L == 2 && W == 4) return _mm256_cvtepu16_epi32(x);
            else if constexpr (L == 2) return _mm256_cvtepu16_epi64(x);
            else return _mm256_cvtepu32_epi64(x);
        }
    }
    // A vector of two halves.
    static V combine(__m128i lo, __m128i hi) noexcept { return _mm256_set_m128i(hi, lo); }
    template <std::size_t L>
    static V inf_lanes(V x) noexcept {
        return eq<L>(band(x, splat<L>(L == 2 ? 0x7FFF : 0x7FFFFFFF)), splat<L>(L == 2 ? 0x7C00 : 0x7F800000));
    }

    // Per 128-bit half: a0 a1 b0 b1 | a2 a3 b2 b3 of the 64-bit lanes' low halves.
    static V low32(V a, V b) noexcept {
        return _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static unsigned byte_mask(V a) noexcept { return static_cast<unsigned>(_mm256_movemask_epi8(a)); }
    static bool any(V a) noexcept { return !_mm256_testz_si256(a, a); }
    static bool none(V a, V m) noexcept { return _mm256_testz_si256(a, m); }

    static __m128i low128(V a) noexcept { return _mm256_castsi256_si128(a); }
    static __m128i high128(V a) noexcept { return _mm256_extracti128_si256(a, 1); }
    // The 64-bit lanes in order again after a per-half operation (packs,
    // unpacks, shuffles) on two vectors: lanes 0 2 1 3.
    static V in_order(V a) noexcept { return _mm256_permute4x64_epi64(a, 0xD8); }
};

// The map kernels' operations besides AvxInt's: lane masks and their
// inverse, 32-bit products, shifts, permutes and blends, gathers, byte
// shuffles, NaN lanes.
struct AvxLookup : AvxInt {
    // One bit per lane of L bytes, from its top bit.
    template <std::size_t L>
    static std::uint32_t lane_mask(V a) noexcept {
        if constexpr (L == 1) return byte_mask(a);
        else if constexpr (L == 2) return _pext_u32(byte_mask(a), 0x55555555u);
        else if constexpr (L == 4) return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(a)));
        else return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(a)));
    }
    // The inverse: lane i all ones where bit i is set (the low 32 / L bits).
    template <std::size_t L>
    static V lanes_from_bits(std::uint32_t bits) noexcept {
        V x = splat<L == 1 ? 4 : L>(bits), bit;
        if constexpr (L == 1) {  // byte i takes byte i / 8 of the bits
            x = _mm256_shuffle_epi8(x, _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
            bit = splat<8>(0x8040201008040201u);
        } else if constexpr (L == 2) {
            bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, -32768);
        } else if constexpr (L == 4) {
            bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        } else {
            bit = _mm256_setr_epi64x(1, 2, 4, 8);
        }
        return eq<L>(band(x, bit), bit);
    }
    // 32-bit lanes: products, shifts (by a count, a constant or per lane).
    static V mullo32(V a, V b) noexcept { return _mm256_mullo_epi32(a, b); }
    static __m128i count(unsigned n) noexcept { return _mm_cvtsi32_si128(static_cast<int>(n)); }
    static V srl32(V a, __m128i n) noexcept { return _mm256_srl_epi32(a, n); }
    template <int N>
    static V srli32(V a) noexcept { return _mm256_srli_epi32(a, N); }
    template <int N>
    static V slli32(V a) noexcept { return _mm256_slli_epi32(a, N); }
    template <int N>
    static V srli16(V a) noexcept { return _mm256_srli_epi16(a, N); }
    static V sllv32(V a, V n) noexcept { return _mm256_sllv_epi32(a, n); }
    // Lane i of `table` for each lane's index i (its low 3 bits).
    static V permute32(V table, V index) noexcept { return _mm256_permutevar8x32_epi32(table, index); }
    // Where m's top bit is set per 32-bit lane, b; else a.
    static V blend32(V a, V b, V m) noexcept {
        return _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(m)));
    }
    // 32-bit elements of `base` at 8 indices; 64-bit ones at 4.
    static V gather32(const void* base, V index) noexcept {
        return _mm256_i32gather_epi32(static_cast<const int*>(base), index, 4);
    }
    static V gather64(const void* base, __m128i index) noexcept {
        return _mm256_i32gather_epi64(static_cast<const long long*>(base), index, 8);
    }
    // 8 elements of L bytes (1, 2 or 4) zero-extended to 32-bit lanes.
    template <std::size_t L>
    static V widen32(const void* p) noexcept { return widen<L, 4>(p); }
    // The low and the high halves of the 64-bit lanes of a, then of b, in order.
    static V low_halves(V a, V b) noexcept {
        return in_order(_mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88)));
    }
    static V high_halves(V a, V b) noexcept {
        return in_order(_mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD)));
    }
    // 16 bytes at p in both halves; bytes of `table` picked per half by the low nibbles of `index`.
    static V broadcast128(const void* p) noexcept {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    static V shuffle_bytes(V table, V index) noexcept { return _mm256_shuffle_epi8(table, index); }
    // Lanes holding a NaN encoding of the L-byte IEEE type: magnitude bits
    // above the infinity's.
    template <std::size_t L>
    static V nan_lanes(V x) noexcept {
        constexpr std::uint64_t sign = std::uint64_t{1} << (8 * L - 1);
        constexpr std::uint64_t inf = L == 2 ? 0x7C00u : L == 4 ? 0x7F800000u : 0x7FF0000000000000u;
        return gt<L>(band(x, splat<L>(sign - 1)), splat<L>(inf));
    }
};
#endif
