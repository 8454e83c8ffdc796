// Analyses on the packed genotype matrix: the allele-flip mask, row decoding with imputation, decode statistics,
// products with per-sample weights (M·alpha) and cross-GRM prediction.
//
// Each operation takes the matrix as a row-major byte block (callers copy other layouts first) with its per-row
// arrays and index arrays as ArrayArg (so that a non-contiguous array is reported at its place in the check
// order), applies its checks in order (math/bedmath.hpp) and computes. Results do not depend on the pool size:
// every output entry is written by one work item, and the sums across rows run in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// ---- flip mask --------------------------------------------------------------------------------------------------

// True when the counted allele's frequency among the row's called genotypes is above one half (exactly one half is
// not flipped; a row without called genotypes is not flipped). Full bytes go through the table's counting sections,
// the partial last byte code by code.
bool row_flip_decision(const uint8_t* row, uint64_t n_samples, const BedByteLut& lut);
// Checks: sample count, then row width.
Status check_row_flip_mask_args(size_t rows, size_t cols, uint64_t n_samples);
// The decision of every row into out[0 .. rows), in parallel on the default pool.
void fill_row_flip_mask(const uint8_t* packed, size_t rows, uint64_t n_samples, bool* out);
// Checks and decisions in one call: one flag per row (1 = flip).
Result<std::vector<uint8_t>> compute_row_flip_mask(const uint8_t* packed, size_t rows, size_t cols,
                                                   uint64_t n_samples);

// ---- row decoding -------------------------------------------------------------------------------------------------

// Validated selections of a row-decoding call.
struct DecodeRowsPlan {
    std::vector<uint64_t> rows;
    std::vector<uint64_t> samples;
};
// The arguments of bed_packed_decode_rows_f32: row_flip, row_maf and the index arrays as handed in (strided ones
// stay marked not contiguous).
struct BedPackedDecodeRowsArgs : PackedMatrixArgs {
    ArrayArg<int64_t> row_indices;
};
// Checks, in order: sample count; row width; row_flip then row_maf contiguous (not copied); their lengths;
// row_indices; sample_indices when given (absent: all samples; an empty selection is allowed); the result size.
Result<DecodeRowsPlan> check_decode_rows_args(const BedPackedDecodeRowsArgs& args);
// Output row i = matrix row plan.rows[i] at the selected samples, missing calls imputed as max(2·row_maf, 0) (a
// not-a-number frequency imputes 0); out holds rows × samples values. Parallel on the default pool.
void decode_rows_f32(const PackedInput& in, const DecodeRowsPlan& plan, float* out);

// ---- decode statistics ------------------------------------------------------------------------------------------

struct DecodeStats {
    std::vector<double> matrix;  // rows × n_sel, row-major
    std::vector<double> sums;
    std::vector<double> sumsq;
};
// Checks, in order: sample count; row width; row_flip then row_maf lengths (callers pass contiguous copies of
// strided ones); sample_indices contiguous, valid and not empty; the pool. Then every row at the selected samples
// in double precision (missing = 2·row_maf, unclamped), with each row's sum and sum of squares.
Result<DecodeStats> compute_decode_stats(const PackedInput& in, const ArrayArg<int64_t>& sample_indices,
                                         uint64_t threads);
// The same for the arguments of bed_packed_decode_stats_f64 (sample_indices required).
struct BedPackedDecodeStatsArgs : PackedMatrixArgs {
    uint64_t threads = 0;
};
Result<DecodeStats> run_bed_packed_decode_stats_f64(const BedPackedDecodeStatsArgs& args);

// ---- M·alpha products -------------------------------------------------------------------------------------------

enum class MalphaMode { Additive, Dominance };
inline constexpr std::string_view kMalphaModeText = "mode must be one of {'a','additive','d','dominance'}";
// "a", "add", "additive" / "d", "dom", "dominance" after trimming white space and lower-casing ASCII letters.
Result<MalphaMode> parse_malpha_mode(std::string_view mode);

// row_flip, row_maf and alpha contiguous (callers copy strided ones); sample_indices required.
struct PackedMalphaArgs : PackedMatrixArgs {
    ArrayArg<double> alpha;
    uint64_t block_rows = 4096;
    uint64_t threads = 0;
};
struct PackedMalphaModeArgs : PackedMalphaArgs {
    std::string mode = "a";
};

// out[r] = Σ_k x(r, sample_indices[k])·alpha[k] for every row, x the imputed dosage (missing = 2·row_maf, flips
// applied). Rows are decoded in single precision in parallel, in blocks of block_rows (0 acts as 1); each group of
// decoded rows is multiplied by alpha (converted to single precision) in one single-precision BLAS product and the
// results widened. Between blocks, on the calling thread, Ctrl+C is polled (spaced by time) once max(64·block, 1) rows
// have passed since the last poll; a pending one stops the call with "Interrupted by user (Ctrl+C).". Checks, in order: sample
// count, row count, row width, row_flip and row_maf lengths, sample_indices (contiguous, valid, not empty), alpha
// length, the pool.
Result<std::vector<double>> run_packed_malpha_f64(const PackedMalphaArgs& args, Interaction& inter);
// The mode parsed first (parse_malpha_mode), then the same with the additive table on the frequency clamped to
// [0, 1], or the dominance table [0, 2p(1-p), 1, 0] (flip ignored).
Result<std::vector<double>> run_packed_malpha_mode_f64(const PackedMalphaModeArgs& args, Interaction& inter);

// ---- cross-GRM prediction ---------------------------------------------------------------------------------------

// sample_indices (required) are the test samples.
struct CrossGrmTimesAlphaPackedArgs : PackedMatrixArgs {
    ArrayArg<double> m_alpha;           // contiguous, rows entries
    ArrayArg<double> m_mean;            // contiguous, rows entries
    double alpha_sum = 0, mean_sq = 0, mean_malpha = 0, m_var_sum = 1;
    uint64_t block_rows = 4096;
    uint64_t threads = 0;
};

// pred[k] = ((A[k] - B[k]·alpha_sum) + (mean_sq·alpha_sum - mean_malpha))·(1 / m_var_sum) with
// A[k] = Σ_r x(r, s_k)·m_alpha[r] and B[k] = Σ_r x(r, s_k)·m_mean[r]: the test-by-training relationship matrix
// centred by m_mean and scaled by m_var_sum, applied to alpha, without forming it. Each group of decoded rows gives
// two single-precision BLAS products; the group sums are added in double precision in row order. Checks, in order:
// sample count, m_var_sum finite and > 0, the three other scalars finite, row count, row width, row_flip, row_maf,
// m_alpha and m_mean lengths, sample_indices (contiguous, valid, not empty), the pool.
Result<std::vector<double>> run_cross_grm_times_alpha_packed_f64(const CrossGrmTimesAlphaPackedArgs& args,
                                                                 Interaction& inter);

}  // namespace tavrel
