// GBLUP in marker space: with fewer markers m than training samples n, the model y = 1μ + g + e,
// Var(g) = σ²g·K, K = Z·Zᵀ (Z the training genotypes centred on their training means and scaled by √v, v the sum
// of the per-marker variances) is fitted by REML over x = log10 δ, δ = σ²e/σ²g, from the eigendecomposition of the
// m × m Gram matrix ZᵀZ (+ g_eps·I) instead of the n × n GRM. The genotypes are streamed once, in chunks of
// training samples, to build the raw cross-product in single precision; everything after it is double precision.
//
// Its likelihoods leave out the intercept direction: against the model's own (the GRM path) its ML is higher by
// ½·ln δ and its REML by ½·ln n. The search runs on that objective; the fit reports the model's values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgFastNeedsData = "GBLUP marker-space FaST requires n>1 and m>0.";
inline constexpr std::string_view kMsgFastEmptySpectrum = "marker-space FaST eigendecomposition returned empty spectrum.";
inline constexpr std::string_view kMsgFastSingular = "Numerically singular marker matrix in packed marker-space FaST.";
inline constexpr std::string_view kMsgFastOptimumFailed = "GBLUP marker-space REML optimization failed.";
inline constexpr std::string_view kMarkerFastBackendPrefix = "marker_fast:";

// A bounded minimiser of x = log10 δ: called once with the objective, returns the best x it found.
using Log10DeltaMinimizer = std::function<double(const std::function<double(double)>&)>;

struct GblupMarkerSpaceRequest {
    uint64_t threads = 0;  // OpenBLAS threads for the call; 0 means 1
    uint64_t m = 0;
    uint64_t n = 0;
    std::vector<uint64_t> train_samples;  // sample columns, training order
    std::vector<double> y;                // one per training sample
    std::vector<uint64_t> test_samples;
    std::vector<uint64_t> pred_train_samples;
    uint64_t sample_chunk = 1024;  // at least 1
    const uint8_t* packed = nullptr;  // m rows of bytes_per_row bytes, row j = kept marker j
    uint64_t bytes_per_row = 0;
    const uint8_t* row_flip = nullptr;  // m flags, 0/1
    // m values: the dosage a missing call takes, in the fit and in the predictions alike (the caller passes the
    // training GRM's centring means, so that both GBLUP paths fit one K)
    const double* missing_dosage = nullptr;
    double g_eps = 0.0;
    double low = -6.0, high = 6.0, tol = 1e-4;
    uint64_t max_iter = 50;
    bool estimate_only = false;
    bool return_effect = false;
    // y lies in the intercept's span up to rounding (the caller's least-squares test): the solver fails before its
    // search with kMsgFastOptimumFailed, since the floored Q would otherwise turn rounding noise into a fit
    bool exact_fit = false;
    PoolRef pool;  // null: the default pool
    Log10DeltaMinimizer minimize;
};

struct GblupMarkerSpaceFit {
    std::vector<double> pred_train;
    std::vector<double> pred_test;
    std::string backend;
    double h2 = 0, delta = 0;
    double ml_loglik = 0, reml_loglik = 0;  // the model's likelihoods (see the top of this file)
    double eigh_seconds = 0;
    double sigma_g2 = 0, sigma_e2 = 0;
    double intercept = 0;  // NaN when the effects are skipped
    std::vector<double> effects;  // raw dosage scale; empty when skipped
};

// The working quantities of the objective after the eigendecomposition.
struct MarkerSpaceSpectrum {
    std::vector<double> S;  // kept eigenvalues, ascending
    std::vector<double> r;  // rotated phenotypes, one per kept component
    uint64_t n = 0;
    uint64_t n_out = 0;     // directions outside the span of Z
    double rss_out = 0.0;
};
struct MarkerSpaceLikelihood {
    double reml = 0, ml = 0, q = 0;
};
// The objective at x: nothing where δ = 10^x is not positive and finite or a likelihood is not finite.
std::optional<MarkerSpaceLikelihood> gblup_marker_space_reml(const MarkerSpaceSpectrum& s, double x);

// The solver. Runs without the interpreter lock; `inter` only checks Ctrl+C during the cross-product pass
// ("Interrupted by user (Ctrl+C).").
Result<GblupMarkerSpaceFit> gblup_marker_space_fast(const GblupMarkerSpaceRequest& req, Interaction& inter);

}  // namespace tavrel
