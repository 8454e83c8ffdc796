/*
 * Rotates a block of raw rows by Uᵀ, either as one gemm_f32 product or as parallel row chunks
 * whose height rotation_chunk_rows picks from the block height and the worker count.
 */
#include "stats/lmm_scan/rotate_rows.hpp"

#include "math/blas/gemm.hpp"

namespace tavrel {

size_t rotation_chunk_rows(size_t h, size_t threads) {
    if (h <= 1) return 1;
    if (threads < 2 || h < 33) return h;
    // This is the ceiling of h/(2·threads), which is then clamped: h = 1000 with threads = 4 gives
    // 125.
    const size_t per_two = h / (2 * threads) + (h % (2 * threads) != 0);
    return std::min<size_t>({128, h, std::max<size_t>(16, per_two)});
}

namespace {
// rows × n of dst = rows of raw times u_tᵀ (alpha 1, beta 0).
void rotate_rows_product(const float* raw, size_t rows, size_t n, const float* u_t, float* dst) {
    gemm_f32(false, true, rows, n, n, raw, n, u_t, n, 0.0f, dst, n);
}
}  // namespace

void rotate_rows_by_ut(const float* raw, size_t h, size_t n, const float* u_t, size_t t, float* dst) {
    if (n == 0 || h == 0) return;
    if (t == 0) t = 1;
    if (t >= h) {
        rotate_rows_product(raw, h, n, u_t, dst);
        return;
    }
    // Ceiling division: h = 100 with t = 16 gives 7 chunks, and the last one covers rows 96 to 99.
    const size_t chunks = h / t + (h % t != 0);
    parallel_for_each_index(0, chunks, [&](size_t c) {
        const size_t lo = c * t;
        const size_t rows = std::min(h - lo, t);
        rotate_rows_product(raw + lo * n, rows, n, u_t, dst + lo * n);
    });
}

}  // namespace tavrel
