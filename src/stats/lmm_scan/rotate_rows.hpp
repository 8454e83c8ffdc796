// Rotation of raw variant rows into the kinship eigenbasis, one block of rows at a time, and the block loop of the
// scans that test rows they rotate themselves.
//
// A raw row g (n float32 values, samples in the row order of U) becomes r = Uᵀg: r_j = Σ_k u_t[j][k]·g_k, with
// `u_t` = Uᵀ row-major n × n. Every product is the portable gemm_f32 (never the BLAS back end), and a block is
// split only by rows: each rotated element is computed by one call in the kernel's fixed summation order, so the
// result does not depend on the thread count, on how a block is cut into chunks, or on the block size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel {

// Rows per parallel rotation chunk for a block of h rows with `threads` workers: one product for small blocks or
// a single worker, otherwise about two chunks per worker of 16 to 128 rows.
size_t rotation_chunk_rows(size_t h, size_t threads);

// Rotates h raw rows (row-major, n values each) into dst (h × n, overwritten): one product when t >= h, else
// chunks of t rows rotated in parallel on the pool the caller runs in.
void rotate_rows_by_ut(const float* raw, size_t h, size_t n, const float* u_t, size_t t, float* dst);

// The raw rows of a scan and the rotation to apply, all row-major and borrowed.
struct RawRowBlocks {
    const float* rows = nullptr;  // m × n
    size_t m = 0;
    size_t n = 0;
    const float* u_t = nullptr;  // n × n
    uint64_t block_rows = 0;     // B; 0 is read as 1
};

// Rows of the block buffer: min(B, m), at least 1. Only as many rows as one block can hold are ever allocated, so
// a block size far above m costs nothing.
inline size_t rotation_buffer_rows(uint64_t block_rows, size_t m) {
    const uint64_t b = std::max<uint64_t>(block_rows, 1);
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(b, m)));
}

// The block loop: rotates the rows block by block into one reused buffer and hands each block to the tests. For
// every block of h rows starting at raw row f, it enters the pool once (the default pool for a null reference),
// rotates the block there and then calls task(block, f, lo, hi) for sub-ranges [lo, hi) of [0, h) chosen by the
// pool's adaptive splitting: rotated row i of the block is block + i·n and belongs to raw row f + i. A task makes
// its own scratch. Blocks run strictly one after another. MemoryError when the buffer cannot be sized or obtained.
template <class Task>
Status scan_rotated_blocks(const RawRowBlocks& in, const PoolRef& pool, Task&& task) {
    const size_t buffer_rows = rotation_buffer_rows(in.block_rows, in.m);
    TV_ASSIGN(const size_t elems, buffer_elems(buffer_rows, in.n, "rotated block"));
    TV_ASSIGN(std::vector<float> buffer, try_alloc_vector<float>(elems, "rotated block"));
    const size_t workers = pool_workers(pool);
    for (size_t f = 0; f < in.m;) {
        const size_t h = std::min(buffer_rows, in.m - f);
        const size_t t = rotation_chunk_rows(h, workers);
        run_in_pool(pool, [&] {
            rotate_rows_by_ut(in.rows + f * in.n, h, in.n, in.u_t, t, buffer.data());
            parallel_ranges(0, h, [&](size_t lo, size_t hi) { task(static_cast<const float*>(buffer.data()), f, lo, hi); });
        });
        f += h;
    }
    return ok_status();
}

}  // namespace tavrel
