// rrBLUP: ridge-regression marker effects on standardised packed markers, solved matrix-free by preconditioned
// conjugate gradients, with training and test predictions, the training variance share, the mean diagonal of
// X'X and the heritability that the ridge weight implies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "stats/gs_native/input.hpp"
#include "stats/gs_native/products.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgMaxIterZero = "max_iter must be > 0";
inline constexpr std::string_view kMsgTolInvalid = "tol must be finite and > 0";
inline constexpr std::string_view kMsgStdEpsInvalid = "std_eps must be finite and > 0";
inline constexpr std::string_view kMsgLambdaInvalid = "lambda_value must be finite and >= 0";
inline constexpr const char* kGsPcgStageTimingEnv = "TQ_GS_PCG_STAGE_TIMING";
inline constexpr const char* kGsPcgStageLogEveryEnv = "TQ_GS_PCG_STAGE_LOG_EVERY";

// The scalar arguments of rrblup_pcg_bed (the arrays travel in PredictionSourceArgs).
struct RrblupPcgBedArgs {
    std::string prefix;
    double lambda_value = 10000.0;
    double tol = 1e-4;
    uint64_t max_iter = 100;
    uint64_t block_rows = 4096;
    double std_eps = 1e-12;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
    bool compute_trainvar = false;
    uint64_t packed_n_samples = 0;
    uint64_t blas_threads = 0;
};

struct RrblupPcgParams {
    StandardizedMarkerView markers;
    SampleSubset train;
    SampleSubset test;
    std::optional<std::vector<uint64_t>> train_pred_local_indices;
    std::vector<float> y_centred;
    std::vector<double> y_train;
    double y_mean = 0.0;
    uint64_t m_eff = 0;
    float lambda_value = 1e-8f;
    double tol = 1e-12;
    uint64_t max_iter = 1;
    uint64_t block_rows = 1;
    uint64_t progress_every = 1;
    bool compute_trainvar = false;
    bool stage_timing = false;
    uint64_t log_every = 100;
    PoolRef pool;
    uint64_t blas_threads = 0;
};

struct RrblupPcgResult {
    std::vector<double> train_pred;
    std::vector<double> test_pred;
    double trainvar = 0.0;
    uint64_t iterations = 0;
    double rel_residual = 0.0;
    double h2_implied = 0.0;
    double mean_diag = 0.0;
    bool converged = false;
    std::vector<float> beta;
    uint64_t m_eff = 0;  // filled by the entry
};

// The numeric argument tests, before anything is loaded.
Status check_rrblup_scalars(const RrblupPcgBedArgs& a);
// TQ_GS_PCG_STAGE_TIMING / TQ_GS_PCG_STAGE_LOG_EVERY (100 when unset, unparsable or 0), read at every call.
bool rrblup_stage_timing_enabled();
uint64_t rrblup_stage_log_every();

// The solver driver; runs on the calling thread without the interpreter lock (the caller releases it).
Result<RrblupPcgResult> rrblup_pcg_packed(const RrblupPcgParams& params, Interaction& inter);

// The whole entry after binding: checks, input stage, settings, driver.
Result<RrblupPcgResult> run_rrblup_pcg_bed(const RrblupPcgBedArgs& a, PredictionSourceArgs& src, Interaction& inter);

}  // namespace tavrel
