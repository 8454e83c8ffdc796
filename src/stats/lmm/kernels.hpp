// The numeric core of the mixed models: the genetic-model coding, the profile ML and REML log-likelihoods of the
// null model y = Xb + g + e on data rotated into the eigenbasis of the kinship K = U·diag(s)·Uᵀ, the generalised
// least-squares fit of one variant column at a given variance ratio, and the two p-value rules of the scans.
//
// Parametrisation: Var(g) = σg²·K, Var(e) = σe²·I, λ = σe²/σg², searched on x = log10 λ. In rotated coordinates
// sample i has variance proportional to s_i + λ and weight w_i = 1/(s_i + λ). `xcov` = UᵀX is n × p row-major,
// `y_rot` = Uᵀy, and an optional variant column Uᵀg becomes the last design column (index p).
//
// The kernels are pure: they raise nothing and report failure by a fixed value (kLogLikeFailure), so searches and
// per-variant scans can call them from worker threads. Sums run in sample order with no fused multiply-add, so the
// same inputs give the same bits on every thread and machine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/qc.hpp"
#include "math/linalg/linalg.hpp"  // kMinPValue, the floor of every p-value, and kLn2Pi

namespace tavrel {

// ---- genetic model ------------------------------------------------------------------------------------------

// The model text of the mixed-model entries (GeneticModel and its parser are the row preparation's): "add",
// "dom", "rec" or "het" after lower-casing ASCII letters, no trimming; RuntimeError kMsgGeneticModel otherwise.
Result<GeneticModel> require_genetic_model(std::string_view text);

// The mixed models' coded value of a dosage: dom is any positive dosage (unlike the row preparation's rule), rec
// and het are compared in the dosage's own precision (a float dosage against the float 1e-6).
template <class T>
inline T code_lmm_dosage(GeneticModel model, T g) {
    switch (model) {
        case GeneticModel::Add: return g;
        case GeneticModel::Dom: return g > T(0) ? T(1) : T(0);
        case GeneticModel::Rec: return std::abs(g - T(2)) < T(1e-6) ? T(1) : T(0);
        case GeneticModel::Het: return std::abs(g - T(1)) < T(1e-6) ? T(1) : T(0);
    }
    return g;
}

// ---- spectral kernels -----------------------------------------------------------------------------------------

// What the log-likelihood kernels return when they cannot evaluate (+1e8 once negated inside a minimisation).
inline constexpr double kLogLikeFailure = -1e8;
// The ridge added to the diagonal of XᵀWX before it is factorised.
inline constexpr double kSpectralRidge = 1e-6;

// C(ν) = 0.5·ν·(ln ν − 1 − ln 2π), the constant of a profile log-likelihood (ν = n for the ML, n less the design
// columns for the REML), in one order of operations for every kernel and scan.
inline double loglike_constant(double count) { return 0.5 * count * (std::log(count) - 1.0 - kLn2Pi); }

// The rotated null-model data, borrowed: s and y_rot hold n values, xcov n·p (row-major).
struct SpectralData {
    const double* s = nullptr;
    const double* xcov = nullptr;
    const double* y_rot = nullptr;
    size_t n = 0;
    size_t p = 0;
};

// Buffers of one evaluation, reusable across calls (one thread at a time); the kernels size them.
struct SpectralWorkspace {
    std::vector<double> w, a, c, beta, unit;
};

// A variant column of the kernels: absent, or its values (the ML and REML kernels fail when it holds other
// than n values).
using VariantColumn = std::optional<std::span<const double>>;

double ml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant, SpectralWorkspace& ws);
double reml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant, SpectralWorkspace& ws);
double ml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant = std::nullopt);
double reml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant = std::nullopt);

struct SnpFit {
    double beta;
    double se;
    double lbd;
};
// The variant (n values, the last of p + 1 design columns) fitted at x: (beta, se, λ); (NaN, NaN, NaN) when λ is
// not finite and positive, (NaN, NaN, λ) when the fit cannot be made.
SnpFit fit_snp_at_log10_lbd(double x, const SpectralData& data, std::span<const double> variant, SpectralWorkspace& ws);
SnpFit fit_snp_at_log10_lbd(double x, const SpectralData& data, std::span<const double> variant);

// z with (L·Lᵀ)·z = b for the Cholesky factor L (row-major d × d, lower triangle read); b holds at least d values.
std::vector<double> cholesky_solve_alloc(std::span<const double> l, size_t d, std::span<const double> b);

// The per-worker scratch of the fixed-ratio variant tests: XᵀW·g accumulates into `xtwg`, the solved
// (XᵀWX)⁻¹XᵀW·g lands in `solved`; both of the scan's covariate count, zero-filled when made.
struct VariantTestScratch {
    explicit VariantTestScratch(size_t m) : xtwg(m, 0.0), solved(m, 0.0) {}
    std::vector<double> xtwg;
    std::vector<double> solved;
};

// ---- p-values -------------------------------------------------------------------------------------------------

// Two-sided normal p-value of beta/se; 1 unless beta is finite and se finite and > 0, and 1 when not finite.
double wald_pvalue_normal(double beta, double se);
// Likelihood-ratio p-value (one degree of freedom) of the alternative's ML against the null's; 1 when ml_alt is
// not finite, when nullml is kLogLikeFailure (a null model that could not be fitted gives no ratio), or when the
// statistic is not finite and positive.
double lrt_pvalue_chi2_1df(double ml_alt, double nullml);

}  // namespace tavrel
