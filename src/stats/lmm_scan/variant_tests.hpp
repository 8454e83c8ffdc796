// The two per-variant association tests of the mixed-model scans, on one variant already rotated into the
// eigenbasis of the kinship (g = Uᵀ·raw variant), for scans that bring their own rows:
//
//   REML test, λ re-estimated for each variant:
//       SpectralWorkspace ws;                          // one per task, reused for all its variants
//       RemlVariantResult r = reml_variant_test(g, data, search, nullml, ws);      // g: n float64 values
//       r.test.store(row);                             // row: 3 values, or 4 when nullml is given
//     `data` is the rotated null data (s, xcov = UᵀX row-major n × p, y_rot = Uᵀy). The search starts at the
//     midpoint of [low, high], or at x0 when given (finite and inside); r.log10_lbd is the variant's optimum,
//     for callers that warm-start the next search from it.
//
//   Fixed-ratio test, λ = 10^log10_lbd held for the whole scan:
//       TV_ASSIGN(FixedRatioNull null, fixed_ratio_null(data, log10_lbd));       // once per scan, may fail
//       VariantTestScratch scratch(data.p);            // one per task
//       VariantTestResult t = fixed_ratio_variant_test(g, null, nullml, scratch);  // g: n float32 values
//     fixed_ratio_null fails with the RuntimeErrors of the fixed-ratio scan (kTooFewSamplesMessage,
//     kInvalidLog10LbdMessage, kNonPositiveWeightMessage, kXtwxNotSpdMessage) and keeps pointers into `data`,
//     which must outlive it. The test allocates nothing.
//
// Both tests are pure functions of their arguments: any number run at once on worker threads, without the
// interpreter lock, and they never fail (a variant that cannot be fitted gives NaN beta and se, p-values 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "stats/lmm/kernels.hpp"

namespace tavrel {

// One variant's row of a scan result: beta, se, p_wald and, when the null ML is given, p_lrt.
struct VariantTestResult {
    double beta = 0.0;
    double se = 0.0;
    double p_wald = 1.0;
    double p_lrt = 1.0;  // meaningful only when the test was given a null ML

    // Writes beta, se, p_wald and, when row holds 4 values, p_lrt.
    void store(std::span<double> row) const {
        row[0] = beta;
        row[1] = se;
        row[2] = p_wald;
        if (row.size() > 3) row[3] = p_lrt;
    }
};

// ---- REML test --------------------------------------------------------------------------------------------------

// The per-variant search of x = log10 λ: its bounds (in either order), tolerance and step budget.
struct RemlVariantSearch {
    double low = 0.0;
    double high = 0.0;
    double tol = 1e-2;
    uint64_t max_iter = 50;
};

struct RemlVariantResult {
    VariantTestResult test;
    double log10_lbd;  // the variant's REML optimum x*
};

// The variant g (n values) as an extra design column: x* by the bounded Brent search of the negated REML
// log-likelihood, beta and se at x*, the Wald p-value and, with nullml, the likelihood-ratio p-value of the ML
// log-likelihood at x* (no separate ML search) against nullml.
RemlVariantResult reml_variant_test(std::span<const double> g, const SpectralData& data,
                                    const RemlVariantSearch& search, std::optional<double> nullml,
                                    SpectralWorkspace& ws, std::optional<double> x0 = std::nullopt);

// ---- fixed-ratio test -------------------------------------------------------------------------------------------

inline constexpr std::string_view kTooFewSamplesMessage = "n must be > p_cov+1";
inline constexpr std::string_view kInvalidLog10LbdMessage = "invalid log10_lbd";
inline constexpr std::string_view kNonPositiveWeightMessage = "non-positive s[i]+lbd";
inline constexpr std::string_view kXtwxNotSpdMessage = "X'WX not SPD";

// What the fixed-ratio test needs of the null model at λ, computed once per scan.
struct FixedRatioNull {
    SpectralData data;          // borrowed: s, xcov (n × p row-major), y_rot
    std::vector<float> w;       // 1/(s_i + λ) rounded to float32; every use widens it back
    double log_det = 0.0;       // L_V = Σ ln(s_i + λ), in sample order
    double c_ml = 0.0;          // (ln n − 1 − ln 2π)·n·0.5
    std::vector<double> chol;   // the Cholesky factor of XᵀWX + 1e-6·I, p × p row-major
    std::vector<double> beta0;  // the null covariate effects
    double ywy = 0.0;           // yᵀWy
    double q0 = 0.0;            // yᵀWX·β0
    int64_t df = 0;             // n − p − 1 (at least 1)
    // The packed FaST-LMM form of the test: gᵀWX·β0 by dot_f64, and se = NaN unless σ² = RSS1/df is finite
    // and > 0 (the chunk form gives se = 0 for RSS1 = 0).
    bool packed_form = false;
};

// The checks of the fixed-ratio scan that need no data: p + 1 < n, then λ = 10^log10_lbd finite and > 0.
Status check_fixed_ratio_shape(size_t n, size_t p, double log10_lbd);

// check_fixed_ratio_shape, then the weights (kNonPositiveWeightMessage at the first s_i + λ ≤ 0), the ridged
// normal equations and their factor (kXtwxNotSpdMessage), β0 and q0. MemoryError when the buffers cannot be made.
Result<FixedRatioNull> fixed_ratio_null(const SpectralData& data, double log10_lbd);

// The texts of the packed FaST-LMM scans' null.
struct FixedRatioMessages {
    std::string_view non_positive_weight;  // s_i + λ not a finite positive number
    std::string_view not_spd;              // the ridged XᵀWX refused by the factorisation
    std::string_view bad_df;               // n − p − 1 <= 0
};

// The null of the packed FaST-LMM scans at λ itself (not 10^log10 λ), with their texts and checks; the result
// selects the packed form of the variant test. MemoryError when the buffers cannot be made.
Result<FixedRatioNull> fixed_ratio_null_packed(const SpectralData& data, double lbd, const FixedRatioMessages& msg);

// The variant g (n float32 values, widened) tested at the null's λ through the Schur complement of the variant
// in the ridged normal matrix: one pass over the samples and one solve with the p × p factor. `scratch` holds p
// values in each vector. A variant whose complement is not finite and > 1e-12 gives (NaN, NaN, NaN), p_lrt 1.
VariantTestResult fixed_ratio_variant_test(std::span<const float> g, const FixedRatioNull& null,
                                           std::optional<double> nullml, VariantTestScratch& scratch);

}  // namespace tavrel
