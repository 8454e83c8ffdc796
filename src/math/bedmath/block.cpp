// The standardised packed block decoder used by the marker-space solvers and the packed Bayesian samplers.
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

// Holds the block and, off the all-samples path, the sample positions that make_sample_positions
// built once for the call. Every row reads them without changing them, including rows decoded on
// pool threads.
struct BlockContext {
    const StandardizedBlock& block;
    const SamplePositions* positions;  // null on the all-samples path
};

// Logical row p = row_start + i picks flip[p], mean[p] and inv_sd[p], while the bytes come from
// packed row q. For example, row_start 10 and i 2 read packed row row_indices[12] when row_indices
// is set, else packed row 12.
void decode_standardized_row_f32(const BlockContext& ctx, size_t i, float* out) {
    const StandardizedBlock& b = ctx.block;
    const uint64_t p = b.row_start + i;
    const uint64_t q = b.row_indices ? b.row_indices[p] : p;
    const uint8_t* row = b.packed + q * b.bytes_per_row;
    const std::array<float, 4> table = standardized_value_table(b.flip[p], b.mean[p], b.inv_sd[p]);
    // The whole-row path writes b.n_samples values, which equals the slice width n because
    // all_samples means sample_indices is 0 .. n_samples - 1.
    if (!ctx.positions) {
        decode_packed_row_f32(row, b.n_samples, b.codes, table.data(), out);
        return;
    }
    decode_packed_row_subset_f32(row, *ctx.positions, table.data(), out);
}

// Every block row i into its own slice out[i·n .. i·n + n - 1], in parallel on the pool; returns when all are done.
void decode_standardized_block_parallel(const PoolRef& pool, const BlockContext& ctx, std::span<float> out,
                                        size_t n) {
    // The caller has already checked that out.size() is a multiple of n, so this division is
    // exact.
    const size_t rows = out.size() / n;
    run_in_pool(pool, [&] {
        // Each index writes only its own slice, so rows need no locking. Output matches the serial
        // loop because a row's values do not depend on the order rows run in.
        parallel_for_each_index(0, rows, [&](size_t i) { decode_standardized_row_f32(ctx, i, out.data() + i * n); });
    });
}

}  // namespace

std::array<float, 4> standardized_value_table(bool flip, float mu, float s) {
    // Missing maps to exactly 0. With mu 0.5 and s 2 the table is {-1, 0, 1, 3}, and flipped it is
    // {3, 0, 1, -1}.
    const float v0 = (0.0f - mu) * s, v1 = (1.0f - mu) * s, v2 = (2.0f - mu) * s;
    return flip ? std::array<float, 4>{v2, 0.0f, v1, v0} : std::array<float, 4>{v0, 0.0f, v1, v2};
}

Status decode_standardized_packed_block_f32(const StandardizedBlock& block, std::span<float> out,
                                            const std::optional<PoolRef>& pool) {
    const size_t n = block.sample_indices.size();
    // This returns before the modulo, which would otherwise divide by zero.
    if (n == 0) return {};
    if (out.size() % n != 0) return runtime_error(std::string(kBlockLengthMismatchText));
    // Only reached once divisibility holds, so an empty output succeeds without building any
    // positions.
    if (out.empty()) return {};

    SamplePositions positions;
    if (!block.all_samples) {
        // On failure the error goes back to the caller before anything is written to out.
        TV_ASSIGN(positions, make_sample_positions(block.sample_indices));
    }
    // ctx points at the local positions. That is sound because both the serial and the pool path
    // finish before this function returns.
    const BlockContext ctx{block, block.all_samples ? nullptr : &positions};
    if (pool) {
        decode_standardized_block_parallel(*pool, ctx, out, n);
    } else {
        const size_t rows = out.size() / n;
        for (size_t i = 0; i < rows; ++i) decode_standardized_row_f32(ctx, i, out.data() + i * n);
    }
    return {};
}

}  // namespace tavrel
