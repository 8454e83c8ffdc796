// Signed feature hashing of packed genotype rows.
//
// Every row that passes a quality filter is sent, by a seeded hash of its row index, to one of n_buckets buckets
// with a sign of +1 or -1. The feature of a bucket for a sample is the signed sum, over the bucket's rows in
// ascending order, of the sample's value at each row (standardised, or the raw allele count). The three operations
// built on it (the feature matrix, its ZtZ statistics over training samples, and the hashed GBLUP kernels) share
// the filter, the hash, the bucket lists, the per-row values and the progress point below, so that for the same
// inputs and seed all three see the same buckets and signs, and compute each unscaled feature by the same
// float32 operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"
#include "base/uninit.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr uint64_t kSignedHashDefaultSeed = 20260428;

inline constexpr std::string_view kNBucketsZeroText = "n_buckets must be > 0";
inline constexpr std::string_view kMinMafRangeText = "min_maf must be finite and in [0, 0.5]";
inline constexpr std::string_view kMaxMissingRangeText = "max_missing must be finite and in [0, 1]";
inline constexpr std::string_view kNoSnpsLeftText =
    "No SNPs left after signed hashing filters; relax min_maf/max_missing.";

// The row filter and value settings shared by the three operations.
struct SignedHashFilter {
    float min_maf = 0.0f;
    float max_missing = 1.0f;
    bool standardize = true;
    const float* row_missing = nullptr;  // one entry per row, or null when not given
};

// The option checks shared by the entries, in their order: n_buckets, min_maf, max_missing.
Status check_signed_hash_options(uint64_t n_buckets, float min_maf, float max_missing);

// Whether a row passes: p finite, p <= 0.5, p >= min_maf; its missing rate (when given) finite and <= max_missing;
// when standardising, 2p(1-p) in float32 finite and above 1e-12.
bool signed_hash_keep_row(float p, const float* missing, float min_maf, float max_missing, bool standardize);

struct SignedHashSlot {
    uint64_t bucket;
    float sign;  // +1 or -1
};
// The bucket and sign of row `row` (its index among all rows): splitmix64 finalisers of the seeded row index.
// The bucket depends on the row, the seed and n_buckets; the sign only on the row and the seed.
SignedHashSlot signed_hash_slot(uint64_t row, uint64_t seed, uint64_t n_buckets);

// The kept rows of every bucket, ascending (bucket b owns row_index[offset[b] .. offset[b+1])), the sign of every
// row (read only for kept rows) and the number of kept rows.
struct SignedHashBuckets {
    std::vector<uint64_t> offset;
    std::vector<uint64_t> row_index;
    std::vector<float> sign;
    uint64_t kept = 0;

    size_t n_buckets() const { return offset.empty() ? 0 : offset.size() - 1; }
    std::span<const uint64_t> rows(size_t b) const {
        return {row_index.data() + offset[b], static_cast<size_t>(offset[b + 1] - offset[b])};
    }
};

// The row pass over all rows in ascending order. No kept row: RuntimeError kNoSnpsLeftText.
Result<SignedHashBuckets> signed_hash_buckets(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                              uint64_t seed, uint64_t n_buckets);

// Adds the bucket's signed row values of n samples (byte_index[j], shift[j]) into out[0..n), rows in the given
// order, each update out += value * sign rounded in float32 (no fused multiply-add).
void accumulate_signed_bucket(std::span<const uint64_t> rows, const PackedGenotypeMatrix& m, const float* sign,
                              bool standardize, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                              float* out);

// The progress points of the three operations, on the calling thread: due when done reaches the total or has
// advanced by at least `step` since the last point. Each checks Ctrl+C, then calls the callback with (done, total).
// Ctrl+C ends the operation with KeyboardInterrupt, as every long computation does; any other exception from
// either ends it with RuntimeError "TypeName: text" (the operations' own rule).
inline ProgressRules signed_hash_progress(uint64_t step) {
    return {ProgressCadence::Advance, InterruptRule::RuntimeText, true, step};
}

// Makes a row-major n × n matrix exactly symmetric: both (i, j) and (j, i) become their mean.
void symmetrize_by_mean(float* k, size_t n);

// ---- the three operations (interpreter lock released; the interaction takes it for progress points) ----------

// The feature matrix: n_buckets rows of n_sel float32 features (row-major), scaled so that the mean over samples
// of a sample's sum of squared features is 1; `scale` is that root mean square (1 when it is 0 or not finite, Z
// then unscaled).
struct SignedHashFeatures {
    std::vector<float> z;
    float scale = 1.0f;
    uint64_t kept = 0;
};
Result<SignedHashFeatures> signed_hash_core_f32(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                uint64_t seed, uint64_t n_buckets, const SamplePositions& samples,
                                                const PoolRef& pool, uint64_t progress_every,
                                                Interaction& interaction);

// ZtZ statistics of the training samples, walked in blocks of `sample_block` samples (0 acts as 1): ztz (B x B
// float32, exactly symmetric), the feature sums, sums of squares and products with y, all scaled as if Z had been
// divided by its root mean square sample norm `scale`.
struct SignedHashZtzStats {
    std::vector<float> ztz;
    std::vector<double> z_sum, z_sumsq, zty;
    double scale = 1.0;
    uint64_t kept = 0;
};
Result<SignedHashZtzStats> signed_hash_ztz_core(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                uint64_t seed, uint64_t n_buckets, const SamplePositions& train,
                                                std::span<const double> y, const PoolRef& pool,
                                                uint64_t sample_block, uint64_t progress_every,
                                                Interaction& interaction);

// The hashed GBLUP kernels: bucket features centred on their training mean, train_grm = Z_trainᵀZ_train / D and
// test_train_grm = Z_testᵀZ_train / D with D the sum of the buckets' training variances; float32, row-major,
// train exactly symmetric. Buckets are walked in blocks of `bucket_block` (0 acts as 1); the products are those of
// the portable matrix product, independent of the BLAS back end. `test` may be empty.
struct SignedHashKernels {
    std::vector<float> train;  // n_train x n_train
    std::vector<float> test;   // n_test x n_train
    uint64_t kept = 0;
};
Result<SignedHashKernels> signed_hash_kernels_core(const PackedGenotypeMatrix& m, const SignedHashFilter& filter,
                                                   uint64_t seed, uint64_t n_buckets, const SamplePositions& train,
                                                   const SamplePositions& test, const PoolRef& pool,
                                                   uint64_t bucket_block, uint64_t progress_every,
                                                   Interaction& interaction);

// ---- the Python entries: argument checks in their fixed order, then the operation ---------------------------
// Every entry starts with: sample count; n_buckets, min_maf, max_missing; row width; row_flip and row_maf lengths;
// row_missing length. The entry's own sample lists follow, each contiguous (TypeError), valid against n_samples
// and, where a sample is needed, not empty.

// The arguments of bed_packed_signed_hash_f32, and the base of the other two. row_flip, row_maf, row_missing and
// y_train are contiguous (callers copy strided ones); the index arrays are as handed in. sample_indices (of the
// base, used by bed_packed_signed_hash_f32 only) absent means every sample.
struct SignedHashArgs : PackedMatrixArgs {
    uint64_t n_buckets = 0;
    uint64_t seed = kSignedHashDefaultSeed;
    std::optional<ArrayArg<float>> row_missing;
    float min_maf = 0.0f;
    float max_missing = 1.0f;
    bool standardize = true;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};
struct BedPackedSignedHashZtzStatsArgs : SignedHashArgs {
    ArrayArg<int64_t> train_sample_indices;
    ArrayArg<double> y_train;
    uint64_t sample_block = 1024;
};
struct BedPackedSignedHashKernelsArgs : SignedHashArgs {
    ArrayArg<int64_t> train_sample_indices;
    std::optional<ArrayArg<int64_t>> test_sample_indices;
    uint64_t bucket_block = 64;
};

// After the common checks: sample_indices, then "hashed output size overflow" when n_buckets × the selection does
// not fit, then the pool. The features of the selected samples (n_buckets × selection).
Result<SignedHashFeatures> run_bed_packed_signed_hash_f32(const SignedHashArgs& args, Interaction& inter);

// The statistics with ztz widened to double precision (B x B).
struct SignedHashZtzStatsF64 {
    UninitVector<double> ztz;
    std::vector<double> z_sum, z_sumsq, zty;
    double scale = 1.0;
    uint64_t kept = 0;
};
// After the common checks: train_sample_indices, y_train length (one value per training sample), the pool.
Result<SignedHashZtzStatsF64> run_bed_packed_signed_hash_ztz_stats_f64(const BedPackedSignedHashZtzStatsArgs& args,
                                                                       Interaction& inter);

// The kernels widened to double precision: n_train x n_train and n_test x n_train (n_test 0 without test samples).
struct SignedHashKernelsF64 {
    UninitVector<double> train, test;
    uint64_t kept = 0;
};
// After the common checks: train_sample_indices, test_sample_indices when given (may be empty), the pool.
Result<SignedHashKernelsF64> run_bed_packed_signed_hash_kernels_f64(const BedPackedSignedHashKernelsArgs& args,
                                                                    Interaction& inter);

}  // namespace tavrel
