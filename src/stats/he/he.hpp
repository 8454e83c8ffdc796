// Haseman–Elston regression: the genetic and residual variance components of a training phenotype from the two
// moment equations
//     tr((PKP)²)·σg² + tr(PKP)·σe² = y'PKPy
//     tr(PKP)·σg²    + (n − q)·σe² = y'Py
// with Hutchinson (Rademacher probe) or exact traces of the implicit relationship matrix K after projecting out
// the intercept and the covariates (P), a positive-semidefiniteness bound on tr((PKP)²), a closed-form 2 × 2 solve
// and a projection onto non-negative variances. No iteration: the result reports one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/gs_native/input.hpp"

namespace tavrel {

inline constexpr const char* kHeStageTimingEnv = "TQ_GS_HE_STAGE_TIMING";
inline constexpr const char* kHeStageLogEveryEnv = "TQ_GS_HE_STAGE_LOG_EVERY";

struct HeCoreInput {
    const uint8_t* packed = nullptr;
    size_t packed_len = 0;
    uint64_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    std::span<const uint8_t> row_flip;  // 0/1 per used row
    std::span<const float> row_maf;
    std::span<const uint64_t> train_indices;
    const std::vector<uint64_t>* row_index = nullptr;
    std::span<const double> y;
    std::optional<std::span<const double>> x_cov;  // n × p_cov row-major
    size_t p_cov = 0;
    uint64_t trace_samples = 32;
    uint64_t trace_probe_batch = 64;
    uint64_t block_rows = 4096;
    double std_eps = 1e-12;
    bool use_train_maf = true;
    uint64_t max_iter = 32;
    double tol = 1e-6;
    uint64_t seed = 20260512;
    bool exact_trace_debug = false;
    uint64_t exact_trace_max_n = 256;
    PoolRef pool;
    uint64_t blas_threads = 0;
    uint64_t threads = 0;
};

struct HeCoreResult {
    double sigma_g2 = 0.0;
    double sigma_e2 = 0.0;
    double h2 = 0.0;
    double lambda = 0.0;
    uint64_t iterations = 1;
    double rel_residual = 0.0;
    uint64_t effective_markers = 0;
    double trace_pkp = 0.0;
    double df = 0.0;
    double trace_pkp2_raw = 0.0;
    double trace_pkp2 = 0.0;
    double ypkpy = 0.0;
    double ypy = 0.0;
    uint8_t solution_code = 0;
    bool converged = false;
    bool clamped = false;
    bool exact_traces = false;
};

Result<HeCoreResult> he_regression_core(const HeCoreInput& in);
// he_regression_core with the BLAS thread count set (blas_threads, else threads, else unchanged) and restored.
// The caller releases the interpreter lock.
Result<HeCoreResult> run_he_core_without_gil(const HeCoreInput& in);

Result<std::pair<double, double>> he_solve_2x2(double a, double b, double c, double x, double y);
struct HeNonNegative {
    double sigma_g2 = 0.0, sigma_e2 = 0.0;
    bool clamped = true;
    uint8_t code = 3;
};
HeNonNegative he_nonnegative_solution(double a, double b, double c, double x, double y, double g, double e);

// The SplitMix64 step of the probe vectors.
uint64_t splitmix64(uint64_t x);
// Plain decimal, fewest digits that read back, no exponent; "NaN", "inf", "-inf".
std::string he_format_value(double v);

// ---- the entry -----------------------------------------------------------------------------------------------------

struct HePcgBedArgs {
    std::string prefix;
    uint64_t trace_samples = 32;
    uint64_t trace_probe_batch = 64;
    double tol = 1e-6;
    uint64_t max_iter = 32;
    uint64_t block_rows = 4096;
    double std_eps = 1e-12;
    bool use_train_maf = true;
    bool exact_trace_debug = false;
    uint64_t exact_trace_max_n = 256;
    uint64_t threads = 0;
    uint64_t seed = 20260512;
    uint64_t packed_n_samples = 0;
    uint64_t blas_threads = 0;
};

// The covariates as handed in: r × p row-major, or absent.
struct HeCovariates {
    std::span<const double> values;
    size_t rows = 0, cols = 0;
};

// The whole entry after binding; the caller releases the interpreter lock.
Result<HeCoreResult> run_he_pcg_bed(const HePcgBedArgs& a, PredictionSourceArgs& src,
                                    std::optional<HeCovariates> x_cov);

}  // namespace tavrel
