// Numeric kernels of the genomic relationship matrix K = Z Z' / D: the block accumulation K += Z Z' by SYRK or
// GEMM (and the timed probe that picks one), the final scaling and mirroring of K, and the decoding of packed rows
// into centred or standardised columns.
//
// Layouts: a block Z holds k variants one after another, n values each (variant j at Z[j·n .. j·n + n - 1]); BLAS
// reads it as the column-major n × k matrix with leading dimension n. K is n × n row-major; the accumulation
// maintains only its lower triangle (r, c ≤ r), which is the upper triangle of the column-major view, and the final
// scaling mirrors it into the upper triangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel {

// ---- accumulation -------------------------------------------------------------------------------------------------

enum class GrmAccumMode : uint8_t { Auto = 0, Syrk = 1, Gemm = 2 };
// "auto", "syrk", "gemm".
const char* grm_accum_mode_label(GrmAccumMode mode);

// K's lower triangle becomes Z Z' (first block) or gains it: one SSYRK (upper, no transpose, alpha 1, beta 0 on the
// first block and 1 after). With beta0 the product goes with beta 0 into an n × n scratch whose lower triangle is
// then copied (first block) or added into K. Fails only when the dimensions do not fit BLAS or the scratch cannot
// be allocated.
Status syrk_accumulate_f32(float* K, const float* Z, size_t k, size_t n, bool first, bool beta0);
// The same by SGEMM (Z times Z transposed); the whole of K is written, only its lower triangle matters.
Status gemm_accumulate_f32(float* K, const float* Z, size_t k, size_t n, bool first, bool beta0);
// The double-precision SYRK update; K must hold n² values. With beta0 the scratch's lower triangle is added into K
// on every block, the first included.
Status syrk_accumulate_f64(std::span<double> K, const double* Z, size_t k, size_t n, bool first, bool beta0);
// The same with a scratch that the caller keeps across its blocks (allocated here on first use), so that a run of
// blocks with beta0 allocates the n × n scratch once.
Status syrk_accumulate_f64(std::span<double> K, const double* Z, size_t k, size_t n, bool first, bool beta0,
                           std::vector<double>& scratch);

// Accumulates by the mode (GEMM for Gemm, SYRK otherwise).
Status accumulate_grm_block_f32(GrmAccumMode mode, float* K, const float* Z, size_t k, size_t n, bool first,
                                bool beta0);

// Resolves the auto mode on a real block of k variants of n samples (z_len values): SYRK for k = 0, n = 0 or n below
// TQ_GRM_ACCUM_GEMM_MIN_N (1024 when unset, unparsable or 0); otherwise the process-wide cache of (n, k) decisions,
// or a probe: the first probe_n values of the first probe_k variants (TQ_GRM_ACCUM_PROBE_N / _K when they parse to
// 1 .. n / 1 .. k, else n and k) are timed by SYRK and GEMM into a scratch, each the best of
// TQ_GRM_ACCUM_PROBE_REPEATS (>= 1, else 2) runs; GEMM when 0 < t_gemm < 0.9 t_syrk. The decision is cached.
Result<GrmAccumMode> choose_grm_accum_mode(const float* Z, size_t z_len, size_t k, size_t n);

// Best wall time in seconds of `repeats` products (beta 0) of a probe_n × probe_k column-major matrix by the kernel.
Result<double> time_grm_accum_kernel(const float* probe, size_t probe_n, size_t probe_k, size_t repeats,
                                     GrmAccumMode mode);

// Whether (n, k) has a cached decision (for tests of the cache).
std::optional<GrmAccumMode> cached_grm_accum_mode(size_t n, size_t k);

// ---- final scaling --------------------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgInvalidScale = "invalid GRM scale factor";

// w = float(denominator) must be positive and finite ("invalid GRM scale factor"); every (r, c ≤ r) of K becomes
// K[r, c]·(1/w), the float reciprocal, and is copied to (c, r). Runs in tiles on the pool (null: the default pool);
// every element is written by one task, so the result does not depend on the pool.
Status scale_mirror_grm_f32(float* K, size_t n, double denominator, const PoolRef& pool);
// The same in double precision with the reciprocal 1/e (e must be positive and finite).
Status scale_mirror_grm_f64(double* K, size_t n, double denominator, const PoolRef& pool);

// ---- packed row decoding --------------------------------------------------------------------------------------------
// The rows of a packed genotype matrix as columns of Z. Full-sample path (all samples in file order): centring and
// scale come from the row's row_maf (p = clamp(row_maf, 0, 0.5), mean 2p, v = 2p(1 - p)); subset path: from the
// selected samples' called genotypes (observed mean, observed variance as the method-1 term). A missing call gives 0.

inline constexpr float kGrmVarianceEpsF32 = 1e-12f;
inline constexpr double kGrmVarianceEpsF64 = 1e-12;

struct GrmPackedSource {
    const uint8_t* packed = nullptr;  // row-major, bytes_per_row bytes per row
    size_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    const bool* row_flip = nullptr;
    const float* row_maf = nullptr;
    std::span<const uint64_t> samples;  // n_sel positions in output order
    bool full_sample = true;
    int method = 1;

    const uint8_t* row(size_t r) const { return packed + r * bytes_per_row; }
    size_t n_sel() const { return samples.size(); }
};

// Per-row results of the decoders: the method-1 variance term and the dosage total n_sel·mean.
struct GrmRowStats {
    double variance = 0;
    double dosage_total = 0;
};

// Single-precision decoders of row r into out (n_sel values); the subset decoder needs a scratch of n_samples.
GrmRowStats decode_grm_row_full_f32(const GrmPackedSource& src, size_t r, float* out);
GrmRowStats decode_grm_row_subset_f32(const GrmPackedSource& src, size_t r, float* scratch, float* out);
// Double-precision decoders (variance and mean in double throughout).
GrmRowStats decode_grm_row_full_f64(const GrmPackedSource& src, size_t r, double* out);
GrmRowStats decode_grm_row_subset_f64(const GrmPackedSource& src, size_t r, double* scratch, double* out);

inline constexpr std::string_view kMsgBlockTooSmall = "decode_grm_block: out_block too small";
inline constexpr std::string_view kMsgVarsumTooSmall = "decode_grm_block: out_varsum too small";

// Decodes rows [start, end) into out_block (row start + j at j·n_sel) in parallel on the pool (null: the default
// pool), one task per group of rows with its own scratch on the subset path. Method 1 writes each row's variance
// term into out_var[j]; method 2 leaves out_var alone. out_totals, when not empty, receives the dosage totals.
// Fails, before decoding, with "decode_grm_block: out_block too small" or "decode_grm_block: out_varsum too small".
Status decode_grm_block(std::span<float> out_block, std::span<double> out_var, std::span<double> out_totals,
                        const GrmPackedSource& src, size_t start, size_t end, const PoolRef& pool);
// The double-precision block decoder of the GRM with statistics (variance terms for method 1, totals always).
Status decode_grm_block_f64(std::span<double> out_block, std::span<double> out_var, std::span<double> out_totals,
                            const GrmPackedSource& src, size_t start, size_t end, const PoolRef& pool);

// The method-1 denominator of the full-sample path: Σ 2q(1 - q) over the rows' unclamped row_maf q, in double,
// skipping terms that are not positive and finite.
double grm_full_sample_denominator(const float* row_maf, size_t rows);

}  // namespace tavrel
