// The tiled transposed fold: out = Aᵀ·Ω for an m × n matrix A whose rows are produced on demand (hard calls
// centred by their frequency, packed 2-bit rows, ...) and a row-major m × k matrix Ω. out is row-major n × k.
//
// The samples (columns of A) are cut into tiles of w; for each tile the rows are cut at fixed chunk boundaries that
// depend on m, w and k only, never on the pool. Each chunk decodes blocks of its rows into a float buffer and adds
// (block)ᵀ·Ω(block) into its own accumulator through the portable GEMM (fixed order: per element, rows in increasing
// order, one fused multiply-add each); the chunks' accumulators are then added in chunk order. The result has the
// same bits for every pool size and every run. The accumulators hold the tile transposed (k × w): GEMM's micro-tiles
// are then filled along the tile's samples instead of along Ω's few columns.
//
// RowSource: `void operator()(size_t row, size_t c0, size_t cols, float* dst) const` writes A[row, c0 + s] for
// s < cols into dst[s]. It is called concurrently from several workers. The fold runs on the pool it is called in
// (run_in_pool chooses it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"
#include "base/uninit.hpp"
#include "math/blas/gemm.hpp"

namespace tavrel {

struct TransposedFoldLayout {
    size_t tile = 0;        // samples per tile (w)
    size_t chunk_rows = 0;  // rows per chunk (the last may be shorter)
    size_t chunks = 0;      // chunks per tile
    size_t block_rows = 0;  // rows decoded at a time inside a chunk
};

// The fixed cut of a fold: at most 64 chunks of at least 256 rows, and at most 64 MiB of chunk accumulators.
inline TransposedFoldLayout transposed_fold_layout(size_t m, size_t n, size_t k, size_t tile) {
    constexpr size_t kMaxChunks = 64, kMinChunkRows = 256, kAccumulatorBudget = size_t{64} << 20;
    TransposedFoldLayout l;
    l.tile = std::min(n, std::max<size_t>(tile, 1));
    const size_t acc_bytes = std::max<size_t>(1, saturating_mul(saturating_mul(l.tile, k), sizeof(float)));
    const size_t by_budget = std::max<size_t>(1, kAccumulatorBudget / acc_bytes);
    const size_t by_rows = std::max<size_t>(1, m / kMinChunkRows);
    const size_t want = std::min({kMaxChunks, by_budget, by_rows});
    l.chunk_rows = std::max<size_t>(1, (m + want - 1) / std::max<size_t>(want, 1));
    l.chunks = m == 0 ? 0 : (m + l.chunk_rows - 1) / l.chunk_rows;
    // A decoded block of about 1 MiB.
    l.block_rows = std::clamp<size_t>((size_t{1} << 18) / std::max<size_t>(l.tile, 1), 1, 1024);
    return l;
}

// out (n·k) = Aᵀ·Ω; Ω row-major m × k. MemoryError when the accumulators cannot be allocated (out untouched then).
template <class RowSource>
Status tiled_transposed_fold(size_t m, size_t n, size_t k, const float* omega, size_t tile, const RowSource& rows,
                             float* out) {
    if (n == 0 || k == 0) return {};
    const TransposedFoldLayout l = transposed_fold_layout(m, n, k, tile);
    const size_t acc_elems = l.tile * k;  // bounded by the layout's budget
    auto all = checked_mul(acc_elems, std::max<size_t>(l.chunks, 1));
    if (!all) return memory_error("transposed product accumulators: buffer size overflows");
    TV_ASSIGN(UninitVector<float> acc, try_alloc_uninit<float>(*all, "transposed product accumulators"));
    std::fill(out, out + n * k, 0.0f);
    if (m == 0) return {};
    {
        // One decode buffer per worker slot, reused by every chunk the worker takes (no page faults per chunk).
        std::vector<std::vector<float>> blocks(static_cast<size_t>(std::max(1, current_pool_concurrency())));
        for (size_t s0 = 0; s0 < n; s0 += l.tile) {
            const size_t wt = std::min(l.tile, n - s0);
            const size_t used = wt * k;
            parallel_tasks(l.chunks, [&](size_t c) {
                float* mine = acc.data() + c * acc_elems;
                std::fill(mine, mine + used, 0.0f);
                const size_t r_lo = c * l.chunk_rows, r_hi = std::min(m, r_lo + l.chunk_rows);
                std::vector<float>& block = blocks[static_cast<size_t>(std::max(0, current_worker_slot()))];
                block.resize(l.block_rows * l.tile);
                for (size_t r0 = r_lo; r0 < r_hi; r0 += l.block_rows) {
                    const size_t rb = std::min(l.block_rows, r_hi - r0);
                    for (size_t r = 0; r < rb; ++r) rows(r0 + r, s0, wt, block.data() + r * wt);
                    gemm_f32(true, false, k, wt, rb, omega + r0 * k, k, block.data(), wt, 1.0f, mine, wt);
                }
            });
            // Chunk c's accumulator is added into chunk 0's, in chunk order, then chunk 0's (k × wt) is transposed
            // into the tile's rows of out.
            parallel_ranges(0, used, [&](size_t lo, size_t hi) {
                float* sum = acc.data();
                for (size_t c = 1; c < l.chunks; ++c) {
                    const float* add = acc.data() + c * acc_elems;
                    for (size_t e = lo; e < hi; ++e) sum[e] = sum[e] + add[e];
                }
            }, 4096);
            float* dst = out + s0 * k;
            for (size_t s = 0; s < wt; ++s)
                for (size_t j = 0; j < k; ++j) dst[s * k + j] = acc[j * wt + s];
        }
    }
    return {};
}

}  // namespace tavrel
