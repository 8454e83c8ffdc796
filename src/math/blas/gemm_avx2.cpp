// The AVX2 + FMA micro-kernels of the portable GEMM (this file alone is compiled with -mavx2 -mfma; the explicit
// _mm256_fmadd_* are the only fused operations, as -ffp-contract=off still holds). Called only through the
// kGemm*Variants tables: the micro-kernels on whole 6×16 / 6×8 tiles, the float B packing on any strip.
#include <immintrin.h>

#include "math/blas/avx2_transpose.hpp"
#include "math/blas/gemm.hpp"

namespace tavrel::detail {

namespace {

// How far ahead, in floats, packing prefetches each row of a transposed B (see gemm_avx512.cpp).
constexpr size_t kPrefetchAhead = 128;

// Lane mask of the first `n` lanes (n may exceed 8 or be 0), as maskload / maskstore take it.
inline __m256i first_lanes(size_t n) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Lane i becomes all ones when i < min(n, 8), because cmpgt yields -1 for true. For example, n
    // = 3 sets lanes 0 to 2, and n = 0 sets none. Clamping n to 8 keeps the int cast small for any
    // size_t.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n < 8 ? n : 8)), idx);
}

}  // namespace

void gemm_pack_b_avx2_f32(bool trans_b, const float* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols,
                          float* out) {
    constexpr size_t kNr = 16;
    if (!trans_b) {
        // The masks cover columns 0 to 7 and 8 to 15. For example, cols = 11 gives m0 all eight
        // lanes and m1 three lanes. Masked loads never read past the strip's last column.
        const __m256i m0 = first_lanes(cols), m1 = first_lanes(cols > 8 ? cols - 8 : 0);
        for (size_t l = 0; l < kc; ++l, out += kNr) {
            const float* src = b + (l0 + l) * ldb + j0;
            _mm256_store_ps(out, _mm256_maskload_ps(src, m0));
            // When cols <= 8 the upper half is filled with zeros without any load.
            _mm256_store_ps(out + 8, cols > 8 ? _mm256_maskload_ps(src + 8, m1) : _mm256_setzero_ps());
        }
        return;
    }
    // Transposed: 8×8 blocks transposed in registers; whole blocks take plain loads and prefetch each row ahead,
    // edges read missing rows and depths as zeros (masked loads never touch them).
    for (size_t g = 0; g < 2; ++g) {
        // This is how many columns of op(B), that is rows of b, fall into group g. For example,
        // cols = 11 gives 8 then 3, and cols = 5 gives 5 then 0.
        const size_t rows = cols > 8 * g ? (cols - 8 * g < 8 ? cols - 8 * g : 8) : 0;
        // A group with no columns still gets its eight lanes zeroed at every depth, so the strip
        // keeps its zero padding.
        if (rows == 0) {
            for (size_t l = 0; l < kc; ++l) _mm256_store_ps(out + l * kNr + 8 * g, _mm256_setzero_ps());
            continue;
        }
        // Row t of this group's block starts at src + t·ldb.
        const float* src = b + (j0 + 8 * g) * ldb + l0;
        size_t lb = 0;
        // Only full groups take the unmasked path, and only on whole 8-deep blocks.
        if (rows == 8)
            for (; lb + 8 <= kc; lb += 8) {
                __m256 r[8];
                for (size_t t = 0; t < 8; ++t) {
                    r[t] = _mm256_loadu_ps(src + t * ldb + lb);
                    // The prefetch runs on every second block, one 16-float line per row, and only
                    // while the prefetched address is still inside the slice.
                    if (lb % 16 == 0 && lb + kPrefetchAhead < kc)
                        _mm_prefetch(reinterpret_cast<const char*>(src + t * ldb + lb + kPrefetchAhead),
                                     _MM_HINT_T0);
                }
                // After the transpose, r[x] holds the group's eight columns at depth lb + x, ready
                // to be stored as one packed step.
                transpose8(r);
                for (size_t x = 0; x < 8; ++x) _mm256_store_ps(out + (lb + x) * kNr + 8 * g, r[x]);
            }
        // This loop takes what the fast path left. For example, rows = 8 and kc = 13 leaves lb = 8
        // with depth 5, while a partial group runs every depth here.
        for (; lb < kc; lb += 8) {
            const size_t depth = kc - lb < 8 ? kc - lb : 8;
            const __m256i dm = first_lanes(depth);
            __m256 r[8];
            for (size_t t = 0; t < 8; ++t)
                r[t] = t < rows ? _mm256_maskload_ps(src + t * ldb + lb, dm) : _mm256_setzero_ps();
            transpose8(r);
            // Only depth steps are stored, because the strip has kc rows and a ninth store would
            // land past its end.
            for (size_t x = 0; x < depth; ++x) _mm256_store_ps(out + (lb + x) * kNr + 8 * g, r[x]);
        }
    }
}

// The 6×16 tile stays in twelve registers, two per row. C is loaded unaligned because ldc is
// arbitrary. Every lane adds its products for l in increasing order, each with one fused
// multiply-add, which matches the reference bit for bit.
void gemm_micro_avx2_f32(size_t kc, const float* ap, const float* bp, float* c, size_t ldc) {
    __m256 c00 = _mm256_loadu_ps(c), c01 = _mm256_loadu_ps(c + 8);
    __m256 c10 = _mm256_loadu_ps(c + ldc), c11 = _mm256_loadu_ps(c + ldc + 8);
    __m256 c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    __m256 c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    __m256 c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    __m256 c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
    for (size_t l = 0; l < kc; ++l, ap += 6, bp += 16) {
        // These are aligned loads, so they rely on each packed B step being 16 floats from an
        // aligned start.
        const __m256 b0 = _mm256_load_ps(bp), b1 = _mm256_load_ps(bp + 8);
        __m256 x = _mm256_broadcast_ss(ap);
        c00 = _mm256_fmadd_ps(x, b0, c00);
        c01 = _mm256_fmadd_ps(x, b1, c01);
        x = _mm256_broadcast_ss(ap + 1);
        c10 = _mm256_fmadd_ps(x, b0, c10);
        c11 = _mm256_fmadd_ps(x, b1, c11);
        x = _mm256_broadcast_ss(ap + 2);
        c20 = _mm256_fmadd_ps(x, b0, c20);
        c21 = _mm256_fmadd_ps(x, b1, c21);
        x = _mm256_broadcast_ss(ap + 3);
        c30 = _mm256_fmadd_ps(x, b0, c30);
        c31 = _mm256_fmadd_ps(x, b1, c31);
        x = _mm256_broadcast_ss(ap + 4);
        c40 = _mm256_fmadd_ps(x, b0, c40);
        c41 = _mm256_fmadd_ps(x, b1, c41);
        x = _mm256_broadcast_ss(ap + 5);
        c50 = _mm256_fmadd_ps(x, b0, c50);
        c51 = _mm256_fmadd_ps(x, b1, c51);
    }
    // The whole tile is written back, so callers must pass only full tiles; micro_with_edges sends
    // edge tiles through a padded copy.
    _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01);
    _mm256_storeu_ps(c + ldc, c10), _mm256_storeu_ps(c + ldc + 8, c11);
    _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
    _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
    _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
    _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}

// This is the double-precision counterpart: a 6×8 tile, four lanes per register, and the same
// per-element order.
void gemm_micro_avx2_f64(size_t kc, const double* ap, const double* bp, double* c, size_t ldc) {
    __m256d c00 = _mm256_loadu_pd(c), c01 = _mm256_loadu_pd(c + 4);
    __m256d c10 = _mm256_loadu_pd(c + ldc), c11 = _mm256_loadu_pd(c + ldc + 4);
    __m256d c20 = _mm256_loadu_pd(c + 2 * ldc), c21 = _mm256_loadu_pd(c + 2 * ldc + 4);
    __m256d c30 = _mm256_loadu_pd(c + 3 * ldc), c31 = _mm256_loadu_pd(c + 3 * ldc + 4);
    __m256d c40 = _mm256_loadu_pd(c + 4 * ldc), c41 = _mm256_loadu_pd(c + 4 * ldc + 4);
    __m256d c50 = _mm256_loadu_pd(c + 5 * ldc), c51 = _mm256_loadu_pd(c + 5 * ldc + 4);
    for (size_t l = 0; l < kc; ++l, ap += 6, bp += 8) {
        const __m256d b0 = _mm256_load_pd(bp), b1 = _mm256_load_pd(bp + 4);
        __m256d x = _mm256_broadcast_sd(ap);
        c00 = _mm256_fmadd_pd(x, b0, c00);
        c01 = _mm256_fmadd_pd(x, b1, c01);
        x = _mm256_broadcast_sd(ap + 1);
        c10 = _mm256_fmadd_pd(x, b0, c10);
        c11 = _mm256_fmadd_pd(x, b1, c11);
        x = _mm256_broadcast_sd(ap + 2);
        c20 = _mm256_fmadd_pd(x, b0, c20);
        c21 = _mm256_fmadd_pd(x, b1, c21);
        x = _mm256_broadcast_sd(ap + 3);
        c30 = _mm256_fmadd_pd(x, b0, c30);
        c31 = _mm256_fmadd_pd(x, b1, c31);
        x = _mm256_broadcast_sd(ap + 4);
        c40 = _mm256_fmadd_pd(x, b0, c40);
        c41 = _mm256_fmadd_pd(x, b1, c41);
        x = _mm256_broadcast_sd(ap + 5);
        c50 = _mm256_fmadd_pd(x, b0, c50);
        c51 = _mm256_fmadd_pd(x, b1, c51);
    }
    _mm256_storeu_pd(c, c00), _mm256_storeu_pd(c + 4, c01);
    _mm256_storeu_pd(c + ldc, c10), _mm256_storeu_pd(c + ldc + 4, c11);
    _mm256_storeu_pd(c + 2 * ldc, c20), _mm256_storeu_pd(c + 2 * ldc + 4, c21);
    _mm256_storeu_pd(c + 3 * ldc, c30), _mm256_storeu_pd(c + 3 * ldc + 4, c31);
    _mm256_storeu_pd(c + 4 * ldc, c40), _mm256_storeu_pd(c + 4 * ldc + 4, c41);
    _mm256_storeu_pd(c + 5 * ldc, c50), _mm256_storeu_pd(c + 5 * ldc + 4, c51);
}

}  // namespace tavrel::detail
