// Whether a trait needs the mixed model: the likelihood-ratio test of the mixed model's ML null fit against an
// ordinary least-squares null fit with the same fixed effects (intercept added here).
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgLmmMl0NotFinite = "lmm_ml0 must be finite";
inline constexpr std::string_view kMsgAlphaOutOfRange = "alpha must be in (0,1)";
inline constexpr std::string_view kMsgXCovRowsNotN = "x_cov rows must equal len(y)";
inline constexpr std::string_view kMsgNullInsufficientSamples = "insufficient samples: require n > p_cov + 1";
inline constexpr std::string_view kMsgLmNullLoglikFailed = "failed to compute LM null log-likelihood";

// Covariates without the intercept, row-major (rows × cols values).
struct CovariateMatrix {
    std::span<const double> values;
    size_t rows = 0, cols = 0;
};

struct GwasLmmLmNullLrtDecisionArgs {
    ArrayArg<double> y;  // left marked when strided: its check comes after lmm_ml0 and alpha
    CovariateMatrix x_cov;
    double lmm_ml0 = 0.0;
    double alpha = 0.05;
    bool boundary_mixture = true;
};

struct NullLrtDecision {
    bool keep_lm = false;  // p >= alpha: the least-squares null is not rejected
    double lrt = 0.0;
    double p = 1.0;
    double ll_lm = 0.0;
};

// The maximised log-likelihood of the least-squares fit of y on [1 | x_cov] (y.size() == x_cov.rows > cols + 1),
// by the column space of the design (fixed_effects.hpp: redundant columns add nothing). Fails when y or x_cov holds
// a non-finite value or when [1 | x_cov] explains y to rounding (an exact fit).
Result<double> lm_null_loglik(std::span<const double> y, const CovariateMatrix& x_cov);

// The checks in order: lmm_ml0 finite, alpha in (0, 1), y contiguous, x_cov rows, n > k + 1; then the fit, the
// statistic and its p-value (halved by the 50:50 boundary mixture when asked).
Result<NullLrtDecision> run_gwas_lmm_lm_null_lrt_decision(const GwasLmmLmNullLrtDecisionArgs& a);

}  // namespace tavrel
