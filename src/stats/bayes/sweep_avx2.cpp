// The fused sweep pass with AVX2 and FMA: four accumulators of four lanes hold the sixteen partial sums (value i in
// accumulator (i mod 16) / 4, lane i mod 4). Called only through the variant table of sweep.hpp.
#include <immintrin.h>

#include "stats/bayes/sweep.hpp"

namespace tavrel {
namespace {

template <bool Prev, bool Cur, bool Dot>
double pass(const SweepPass& p, double* e, size_t n) {
    const size_t n16 = n & ~size_t{15};
    const double* xp = p.x_prev;
    const double* xc = p.x_cur;
    const __m256d ap = _mm256_set1_pd(p.a_prev), ac = _mm256_set1_pd(p.a_cur);
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    const char* ahead = static_cast<const char*>(p.ahead);
    const size_t stride = ahead != nullptr ? p.ahead_stride : 0;
    size_t fetched = 0;  // bytes of the row ahead already asked for
    for (size_t i = 0; i < n16; i += 16) {
        for (const size_t end = (i + 16) * stride; fetched < end; fetched += 64)
            _mm_prefetch(ahead + fetched, _MM_HINT_T0);
        for (size_t k = 0; k < 4; ++k) {
            const size_t at = i + 4 * k;
            __m256d ev = _mm256_loadu_pd(e + at);
            if constexpr (Prev) ev = _mm256_fmadd_pd(ap, _mm256_loadu_pd(xp + at), ev);
            if constexpr (Cur) ev = _mm256_fmadd_pd(ac, _mm256_loadu_pd(xc + at), ev);
            if constexpr (Prev || Cur) _mm256_storeu_pd(e + at, ev);
            if constexpr (Dot) acc[k] = _mm256_fmadd_pd(_mm256_loadu_pd(xc + at), ev, acc[k]);
        }
    }
    double dot = 0.0;
    if constexpr (Dot) {
        if (n16 > 0) {
            // Lanes l and l + 2 of each accumulator first, then the accumulators pairwise, then the two lanes.
            __m128d h[4];
            for (size_t k = 0; k < 4; ++k)
                h[k] = _mm_add_pd(_mm256_castpd256_pd128(acc[k]), _mm256_extractf128_pd(acc[k], 1));
            const __m128d t = _mm_add_pd(_mm_add_pd(h[0], h[1]), _mm_add_pd(h[2], h[3]));
            dot = _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
        }
    }
    for (size_t i = n16; i < n; ++i) {
        double v = e[i];
        if constexpr (Prev) v = v + p.a_prev * xp[i];
        if constexpr (Cur) v = v + p.a_cur * xc[i];
        if constexpr (Prev || Cur) e[i] = v;
        if constexpr (Dot) dot = dot + xc[i] * v;
    }
    return dot;
}

}  // namespace

double sweep_pass_avx2(const SweepPass& p, double* e, size_t n) {
    const bool prev = p.x_prev != nullptr && p.a_prev != 0.0;
    const bool dot = p.x_cur != nullptr;
    const bool cur = dot && p.a_cur != 0.0;
    if (prev) {
        if (cur) return pass<true, true, true>(p, e, n);
        return dot ? pass<true, false, true>(p, e, n) : pass<true, false, false>(p, e, n);
    }
    if (cur) return pass<false, true, true>(p, e, n);
    return dot ? pass<false, false, true>(p, e, n) : 0.0;
}

}  // namespace tavrel
