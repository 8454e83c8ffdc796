// The raw-dosage cross-product M'M of chosen samples: Σ_r x_r x_r' over the packed rows, x_r the raw dosages of
// row r at the selected samples (raw_decode.hpp), accumulated in double precision by blocks of rows with a
// symmetric rank-k update.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr const char* kMtmStageTimingEnv = "TQ_MLM_PACKED_MTM_STAGE_TIMING";
inline constexpr const char* kGrmPackedCblasBeta0Env = "TQ_GRM_PACKED_CBLAS_BETA0";

// packed_mtm_f64's arguments (row_flip and row_maf contiguous: the frame copies strided ones).
struct PackedMtmF64Args : PackedMatrixArgs {
    uint64_t block_rows = 2048;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};

// Everything the kernel reads, resolved by run_packed_mtm_f64.
struct MtmKernelInput {
    PackedGenotypeMatrix matrix;  // rows = m
    std::vector<uint64_t> samples;
    uint64_t threads = 0;
    size_t block = 1;
    PoolRef pool;  // null: the default pool
    uint64_t report_every = 1;
    bool full_sample = false;
    bool beta0 = true;
    bool stage_timing = false;
};

// Rows per block: grm_block_size's memory rule (4 bytes counted per value) on max(block_rows, 1), max(m, 1), the
// selection size and the per-thread reserve of n_samples values on a subset (none when every sample is selected).
uint64_t packed_mtm_block_rows(uint64_t block_rows, uint64_t m, uint64_t n_sel, uint64_t n_reserved,
                               uint64_t threads);

// The n_sel² values of M'M, row-major and symmetric. Runs on the calling thread without the interpreter lock;
// before each block (spaced by time) and at each progress mark Ctrl+C is checked (KeyboardInterrupt), and the
// callback is called with (rows done, m); an exception it raises ends the call unchanged.
Result<std::vector<double>> packed_mtm_kernel(const MtmKernelInput& in, Interaction& inter);

// Checks (n_samples, rows, width, row_flip and row_maf lengths, sample_indices), pool, block size and settings,
// then the kernel.
Result<std::vector<double>> run_packed_mtm_f64(const PackedMtmF64Args& args, Interaction& inter);

}  // namespace tavrel
