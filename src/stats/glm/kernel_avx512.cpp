// The per-variant accumulation of eight variants in the lanes of AVX-512 vectors (this file alone is compiled with
// -mavx512f). Lane v computes exactly the scalar sums of variant v, as in kernel_avx2.cpp. Called only through
// kLmAccumulateRowsVariants.
#include <immintrin.h>

#include "math/blas/avx2_transpose.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

namespace {

// One sample of eight variants (gv, lane v = variant v) is added into the sums. Each term is one
// multiplication and one addition, rounded separately, so each lane keeps the scalar order.
template <size_t Q>
__attribute__((always_inline)) inline void add_sample8(__m512d* acc, __m512d& gg, __m512d& gy,
                                                       const double* xr, double yi, __m512d gv) {
    for (size_t j = 0; j < Q; ++j) acc[j] = _mm512_add_pd(acc[j], _mm512_mul_pd(_mm512_set1_pd(xr[j]), gv));
    gg = _mm512_add_pd(gg, _mm512_mul_pd(gv, gv));
    gy = _mm512_add_pd(gy, _mm512_mul_pd(_mm512_set1_pd(yi), gv));
}

// Forms X'g, g'g and g'y for eight variants at once. Q equals f.q0 because the switch below picks
// it, so Q is both X's row stride and the length of each variant's block in xtg.
template <size_t Q>
void accumulate8(const LmFixed& f, const float* const* rows, double* xtg,
                                                   LmSums* sums) {
    // The array has at least one element so that Q = 0 still compiles. In that case only gg and gy
    // are formed.
    __m512d acc[Q > 0 ? Q : 1];
    for (size_t j = 0; j < Q; ++j) acc[j] = _mm512_setzero_pd();
    __m512d gg = _mm512_setzero_pd(), gy = _mm512_setzero_pd();
    const double* x = f.x;
    const double* y = f.y;
    const size_t n = f.n;
    size_t i = 0;
    // Works in blocks of eight samples. After the transpose, r[k] holds sample i + k of all eight
    // variants, widened to double on conversion.
    for (; i + 8 <= n; i += 8) {
        __m256 r[8];
        for (size_t v = 0; v < 8; ++v) r[v] = _mm256_loadu_ps(rows[v] + i);
        detail::transpose8(r);
        for (size_t k = 0; k < 8; ++k) add_sample8<Q>(acc, gg, gy, x + (i + k) * Q, y[i + k], _mm512_maskz_cvtps_pd(0xFF, r[k]));
    }
    // Leftover samples are gathered one at a time into an aligned lane array. For example, with n
    // = 21, samples 16 to 20 go this way.
    for (; i < n; ++i) {
        alignas(64) double lane[8];
        for (size_t v = 0; v < 8; ++v) lane[v] = rows[v][i];
        add_sample8<Q>(acc, gg, gy, x + i * Q, y[i], _mm512_load_pd(lane));
    }
    // Lane v of accumulator j becomes xtg[v·Q + j], the j-th entry of variant v's block.
    alignas(64) double lanes[8];
    for (size_t j = 0; j < Q; ++j) {
        _mm512_store_pd(lanes, acc[j]);
        for (size_t v = 0; v < 8; ++v) xtg[v * Q + j] = lanes[v];
    }
    alignas(64) double lg[8], ly[8];
    _mm512_store_pd(lg, gg);
    _mm512_store_pd(ly, gy);
    for (size_t v = 0; v < 8; ++v) sums[v] = LmSums{lg[v], ly[v]};
}

}  // namespace

void lm_accumulate8_f32_avx512_upto8(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums) {
    // Q is made a template constant so the accumulators stay fixed-size and the inner loops can
    // unroll.
    switch (f.q0) {
        case 0: return accumulate8<0>(f, rows, xtg, sums);
        case 1: return accumulate8<1>(f, rows, xtg, sums);
        case 2: return accumulate8<2>(f, rows, xtg, sums);
        case 3: return accumulate8<3>(f, rows, xtg, sums);
        case 4: return accumulate8<4>(f, rows, xtg, sums);
        case 5: return accumulate8<5>(f, rows, xtg, sums);
        case 6: return accumulate8<6>(f, rows, xtg, sums);
        case 7: return accumulate8<7>(f, rows, xtg, sums);
        case 8: return accumulate8<8>(f, rows, xtg, sums);
        default: return;  // the caller has checked q0 <= 8
    }
}

}  // namespace tavrel
