// The per-variant accumulation of four variants in the lanes of AVX2 vectors (this file alone is compiled with
// -mavx2). Lane v computes exactly the scalar sums of variant v: one multiplication and one addition per term,
// rounded separately (no FMA), in sample order. Called only through kLmAccumulateRowsVariants.
#include <immintrin.h>

#include "stats/glm/glm.hpp"

namespace tavrel {

namespace {

// One sample i of four variants (gv) added into the sums.
template <size_t Q>
__attribute__((always_inline)) inline void add_sample(__m256d* acc, __m256d& gg, __m256d& gy,
                                                      const double* xr, double yi, __m256d gv) {
    for (size_t j = 0; j < Q; ++j) acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_set1_pd(xr[j]), gv));
    gg = _mm256_add_pd(gg, _mm256_mul_pd(gv, gv));
    gy = _mm256_add_pd(gy, _mm256_mul_pd(_mm256_set1_pd(yi), gv));
}

// Columns [j0, j0 + Q) of X'g of four variants (X read with its row stride f.q0) and the sums g'g, g'y, which
// every window forms alike (the caller keeps them once).
template <size_t Q>
void accumulate4(const LmFixed& f, const float* const* rows, size_t j0, double* xtg, LmSums* sums) {
    __m256d acc[Q > 0 ? Q : 1];
    for (size_t j = 0; j < Q; ++j) acc[j] = _mm256_setzero_pd();
    __m256d gg = _mm256_setzero_pd(), gy = _mm256_setzero_pd();
    const float *g0 = rows[0], *g1 = rows[1], *g2 = rows[2], *g3 = rows[3];
    const size_t stride = f.q0;
    const double* x = f.x + j0;
    const double* y = f.y;
    const size_t n = f.n;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Four samples of four variants, transposed so that each vector holds one sample of every variant.
        __m128 r0 = _mm_loadu_ps(g0 + i), r1 = _mm_loadu_ps(g1 + i), r2 = _mm_loadu_ps(g2 + i),
               r3 = _mm_loadu_ps(g3 + i);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        add_sample<Q>(acc, gg, gy, x + i * stride, y[i], _mm256_cvtps_pd(r0));
        add_sample<Q>(acc, gg, gy, x + (i + 1) * stride, y[i + 1], _mm256_cvtps_pd(r1));
        add_sample<Q>(acc, gg, gy, x + (i + 2) * stride, y[i + 2], _mm256_cvtps_pd(r2));
        add_sample<Q>(acc, gg, gy, x + (i + 3) * stride, y[i + 3], _mm256_cvtps_pd(r3));
    }
    for (; i < n; ++i) add_sample<Q>(acc, gg, gy, x + i * stride, y[i], _mm256_set_pd(g3[i], g2[i], g1[i], g0[i]));
    alignas(32) double lanes[4];
    for (size_t j = 0; j < Q; ++j) {
        _mm256_store_pd(lanes, acc[j]);
        for (size_t v = 0; v < 4; ++v) xtg[v * stride + j0 + j] = lanes[v];
    }
    alignas(32) double lg[4], ly[4];
    _mm256_store_pd(lg, gg);
    _mm256_store_pd(ly, gy);
    for (size_t v = 0; v < 4; ++v) sums[v] = LmSums{lg[v], ly[v]};
}

// Columns [j0, j0 + width) for width <= 8.
void accumulate4_window(const LmFixed& f, const float* const* rows, size_t j0, size_t width, double* xtg,
                        LmSums* sums) {
    switch (width) {
        case 0: return accumulate4<0>(f, rows, j0, xtg, sums);
        case 1: return accumulate4<1>(f, rows, j0, xtg, sums);
        case 2: return accumulate4<2>(f, rows, j0, xtg, sums);
        case 3: return accumulate4<3>(f, rows, j0, xtg, sums);
        case 4: return accumulate4<4>(f, rows, j0, xtg, sums);
        case 5: return accumulate4<5>(f, rows, j0, xtg, sums);
        case 6: return accumulate4<6>(f, rows, j0, xtg, sums);
        case 7: return accumulate4<7>(f, rows, j0, xtg, sums);
        case 8: return accumulate4<8>(f, rows, j0, xtg, sums);
        default: return;  // the callers pass at most 8
    }
}

}  // namespace

void lm_accumulate4_f32_avx2_upto8(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums) {
    if (f.q0 <= 8) accumulate4_window(f, rows, 0, f.q0, xtg, sums);
}

void lm_accumulate4_f32_avx2_any(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums) {
    if (f.q0 == 0) return accumulate4_window(f, rows, 0, 0, xtg, sums);
    // Windows of eight covariates keep their sums in registers; the rows are read again for every window.
    LmSums window_sums[4];
    for (size_t j0 = 0; j0 < f.q0; j0 += 8)
        accumulate4_window(f, rows, j0, f.q0 - j0 < 8 ? f.q0 - j0 : 8, xtg, j0 == 0 ? sums : window_sums);
}

}  // namespace tavrel
