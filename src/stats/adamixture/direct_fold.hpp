// The direct product out = A·Ω for an m × n matrix A whose rows are produced on demand (same RowSource as the
// tiled transposed fold) and a row-major n × k matrix Ω; out is row-major m × k.
//
// Blocks of rows are decoded into a float buffer and multiplied through the portable GEMM (per element: samples in
// increasing order, one fused multiply-add each); each block is one task writing its own rows of out, so the result
// has the same bits for every pool size. The fold runs on the pool it is called in (run_in_pool chooses it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/pool.hpp"
#include "math/blas/gemm.hpp"

namespace tavrel {

template <class RowSource>
void direct_fold(size_t m, size_t n, size_t k, const float* omega, const RowSource& rows, float* out) {
    if (m == 0 || k == 0) return;
    if (n == 0) {
        std::fill(out, out + m * k, 0.0f);
        return;
    }
    // About 512 KiB of decoded rows per task, in whole strips of the vector GEMM kernels.
    const size_t fit = (size_t{1} << 17) / n;
    const size_t block = fit >= 48 ? std::min<size_t>(fit / 48 * 48, 480) : std::max<size_t>(fit, 8);
    // Buffers per worker slot, reused by every block the worker takes.
    const size_t slots = static_cast<size_t>(std::max(1, current_pool_concurrency()));
    std::vector<std::vector<float>> as(slots), cts(slots);
    parallel_tasks((m + block - 1) / block, [&](size_t t) {
        const size_t lo = t * block, hi = std::min(m, lo + block);
        const size_t rb = hi - lo;
        const size_t slot = static_cast<size_t>(std::max(0, current_worker_slot()));
        std::vector<float>& a = as[slot];
        std::vector<float>& ct = cts[slot];
        a.resize(block * n);
        ct.resize(k * block);
        for (size_t r = lo; r < hi; ++r) rows(r, 0, n, a.data() + (r - lo) * n);
        // (A·Ω)ᵀ = Ωᵀ·Aᵀ: GEMM's micro-tiles then run along the block's rows, not along Ω's few columns.
        gemm_f32(true, true, k, rb, n, omega, k, a.data(), n, 0.0f, ct.data(), rb);
        for (size_t r = 0; r < rb; ++r)
            for (size_t j = 0; j < k; ++j) out[(lo + r) * k + j] = ct[j * rb + r];
    });
}

}  // namespace tavrel
