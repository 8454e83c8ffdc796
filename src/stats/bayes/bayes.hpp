// Bayesian marker regression: BayesA, BayesB and BayesCπ Gibbs samplers on a dense marker matrix, and the same
// samplers on the 2-bit packed genotype matrix, either pre-decoded once into a dense matrix (then exactly the
// dense chain) or streamed in row blocks every iteration.
//
// Layouts: the marker matrix M is m rows of n values (marker j, sample i at j·n + i); the covariates X are n rows
// of q values (sample i, covariate k at i·q + k). A call without covariates gets one column of ones (q = 1).
//
// The chains see X only through its column space and y only through its variation: X is replaced by an orthonormal
// basis of its columns and y by its residual on it, in units of y's residual SD (a power of two), before the first
// draw. A y that X or an intercept explains to rounding fails as an exactly constant one does; NaN or inf in y or X,
// and an X with at least as many columns as samples, are refused naming the argument.
//
// One chain per call, strictly sequential; its draws per iteration come in a fixed order (fixed effects, then the
// markers in order, then the variances), so a seed reproduces a run. No progress callback, no Ctrl+C check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"

namespace tavrel {

enum class BayesModel { A, B, Cpi };

// The sampler settings of every Bayes entry; the member initialisers are the Python defaults. Each model reads
// its own fields (A: no prob_in / counts; B: no min_abs_beta; Cπ: neither shape0, rate0 nor min_abs_beta).
struct BayesParams {
    uint64_t n_iter = 200;
    uint64_t burnin = 100;
    uint64_t thin = 1;
    double r2 = 0.5;
    double df0_b = 5.0;
    double shape0 = 1.1;
    std::optional<double> rate0;
    std::optional<double> s0_b;
    double prob_in = 0.5;
    double counts = 10.0;
    double df0_e = 5.0;
    std::optional<double> s0_e;
    double min_abs_beta = 1e-9;  // accepted and checked, never read by a sampler
    uint64_t threads = 0;        // packed entries: the pool that decodes rows (0: the default pool)
    std::optional<uint64_t> seed;
};

// Posterior means over the kept draws. var_b_mean holds one value per marker (A, B); BayesCπ has one common
// variance, var_b_common_mean. pi_mean and n_in_mean belong to B and Cπ. b_mean holds one coefficient per column of
// X; a column in the span of the columns before it has none of its own and gets NaN.
struct BayesPosterior {
    std::vector<double> beta_mean;
    std::vector<double> b_mean;
    std::vector<double> var_b_mean;
    double var_b_common_mean = 0.0;
    double var_e_mean = 0.0;
    double h2_mean = 0.0;
    double h2_var = 0.0;
    double pi_mean = 0.0;
    double n_in_mean = 0.0;
};

// A row-major matrix borrowed from the caller.
struct BayesMatrix {
    std::span<const double> values;
    size_t rows = 0;
    size_t cols = 0;
};

// ---- messages -------------------------------------------------------------------------------------------------

// Vectors this long or longer go past the BLAS calls' 32-bit counts and take the plain loops instead.
inline constexpr size_t kBlasCountLimit = size_t{1} << 31;

inline constexpr std::string_view kBayesNIterText = "n_iter must be > burnin";
inline constexpr std::string_view kBayesThinText = "thin must be >= 1";
inline constexpr std::string_view kBayesMinAbsBetaText =
    "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility";
inline constexpr std::string_view kBayesR2Text = "R2 must be in (0, 1)";
inline constexpr std::string_view kBayesDf0Text = "df0_b and df0_e must be > 0";
inline constexpr std::string_view kBayesShape0Text = "shape0 must be > 0";
inline constexpr std::string_view kBayesProbInText = "prob_in must be in (0, 1)";
inline constexpr std::string_view kBayesCountsText = "counts must be >= 0";
inline constexpr std::string_view kBayesS0bEntryText = "s0_b must be > 0";
inline constexpr std::string_view kBayesS0eEntryText = "s0_e must be > 0";
inline constexpr std::string_view kBayesMColsText = "M cols must match len(y)";
inline constexpr std::string_view kBayesXRowsText = "X rows must match len(y)";
inline constexpr std::string_view kBayesRowArraysText =
    "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows";
inline constexpr std::string_view kBayesSampleIndicesName = "sample_indices";

inline constexpr std::string_view kBayesNText = "n must be > 1";
inline constexpr std::string_view kBayesMLengthText = "M has incompatible dimensions";
inline constexpr std::string_view kBayesXLengthText = "X has incompatible dimensions";
inline constexpr std::string_view kBayesYLengthText = "y length mismatch with sample_indices";
inline constexpr std::string_view kBayesRowMetaText = "row metadata length mismatch with packed rows";
inline constexpr std::string_view kBayesMsxText = "MSx must be positive to compute S0_b";
inline constexpr std::string_view kBayesS0bText = "S0_b must be positive";
inline constexpr std::string_view kBayesShapeRateText = "shape0 must be > 1 when rate0 is not provided";
inline constexpr std::string_view kBayesRate0Text = "rate0 must be positive";
inline constexpr std::string_view kBayesVarEText = "varE must be positive; check R2";
inline constexpr std::string_view kBayesS0eText = "S0_e must be positive";
inline constexpr std::string_view kBayesGammaRateText = "Gamma rate became non-positive while updating S";
inline constexpr std::string_view kBayesNoSamplesText = "No posterior samples kept (check burnin/thin)";

// ---- entries (checks, then the sampler) -----------------------------------------------------------------------

// The setting checks of every entry, in their fixed order (ValueError).
Status check_bayes_params(BayesModel model, const BayesParams& p);

// bayesa / bayesb / bayescpi: the setting checks, "M cols must match len(y)", "X rows must match len(y)", then the
// dense sampler. y, M and X in row-major order; x absent gives the intercept column.
Result<BayesPosterior> run_bayes_dense(BayesModel model, std::span<const double> y, const BayesMatrix& m,
                                       const std::optional<BayesMatrix>& x, const BayesParams& p);

// The packed inputs of bayes*_packed, every array in logical (row-major) order except sample_indices, which is
// given only when the caller's array is contiguous (nullopt: TypeError at its place among the checks).
struct BayesPackedInput {
    std::span<const double> y;
    std::span<const uint8_t> packed;  // rows × width bytes
    size_t rows = 0;
    size_t width = 0;
    uint64_t n_samples = 0;
    std::span<const bool> row_flip;
    std::span<const float> row_maf, row_mean, row_inv_sd;
    std::optional<std::span<const int64_t>> sample_indices;
    std::optional<BayesMatrix> x;
};

// bayesa_packed / bayesb_packed / bayescpi_packed: the setting checks, "n_samples must be > 0", the packed width,
// the row arrays, the sample selection, X, the worker pool, then the packed sampler.
Result<BayesPosterior> run_bayes_packed(BayesModel model, const BayesPackedInput& in, const BayesParams& p);

// sample_indices as positions below n_samples, in order, repeats kept (ValueError naming the first bad element).
Result<std::vector<uint64_t>> convert_sample_indices(std::span<const int64_t> values, uint64_t n_samples);

// ---- samplers ---------------------------------------------------------------------------------------------------

// The dense chain of the model (y: n values, M: m·n, X: n·q).
Result<BayesPosterior> bayes_dense_core(BayesModel model, std::span<const double> y, std::span<const double> M,
                                        std::span<const double> X, size_t n, size_t m, size_t q, const BayesParams& p);

// The packed sampler: pre-decodes when the matrix fits the settings (then bayes_dense_core), else streams row
// blocks. pool: null = the default pool (decoding only).
struct BayesPackedCoreInput {
    std::span<const double> y;
    const uint8_t* packed = nullptr;
    size_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    std::span<const bool> row_flip;
    std::span<const float> row_maf, row_mean, row_inv_sd;
    std::span<const uint64_t> sample_indices;
    std::span<const double> X;
    size_t n = 0, m = 0, q = 0;
};
Result<BayesPosterior> bayes_packed_core(BayesModel model, const BayesPackedCoreInput& in, const BayesParams& p,
                                         const PoolRef& pool);

// ---- kernels and settings ---------------------------------------------------------------------------------------

// Σ a_i·b_i: cblas_ddot below 2^31 values unless the built-in loops are selected; otherwise one accumulator from
// −0.0 in index order (over the shorter length from 2^31 on). Empty a gives 0.
double blas_ddot(std::span<const double> a, std::span<const double> b);
// y ← y + alpha·x; nothing when alpha == 0. cblas_daxpy below 2^31 values unless the built-in loops are selected,
// otherwise y_i = fma(alpha, x_i, y_i) (over the shorter length from 2^31 on).
void blas_daxpy(double alpha, std::span<const double> x, std::span<double> y);
// The sample variance (divisor n − 1) of g = y − e − X·b, by Welford's update in sample order.
double genetic_variance_welford(const double* y, const double* e, const double* X, const double* b, size_t n,
                                size_t q);

// "1", "y", "yes", "on", "true" → true; "0", "n", "no", "off", "false" → false; anything else nullopt (trimmed,
// ASCII letters lower-cased).
std::optional<bool> parse_bayes_flag(std::string_view text);
// TQ_BAYES_PACKED_PREDECODE and TQ_BAYES_PACKED_PREDECODE_MAX_MB, each read once per process.
bool bayes_predecode_enabled();
uint64_t bayes_predecode_max_mb();
// Rows per streamed block (TQ_BAYES_PACKED_ROW_BLOCK, read at every call).
size_t bayes_packed_row_block(size_t n, size_t m);
// The BLAS thread count of a streaming run (TQ_BAYES_PACKED_BLAS_THREADS, read at every call; 0 = leave alone).
uint64_t bayes_packed_blas_threads();
// Whether the pre-decode limits admit an n × m matrix (enabled, 0 < n·m ≤ 80,000,000, 8·n·m ≤ max_mb MiB).
bool bayes_predecode_fits(size_t n, size_t m);

}  // namespace tavrel
