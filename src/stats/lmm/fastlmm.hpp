// The low-rank (FaST-LMM) form of the null model y = Xb + g + e and its kernels, shared by the null fit and the
// per-variant REML scans.
//
// The kinship is K ≈ U1·diag(s)·U1ᵀ with U1 the n × k leading eigenvectors. Component i of the span of U1 has
// variance proportional to s_i + λ (weight w_i = 1/(s_i + λ)); each of the n − k directions of the complement has
// variance proportional to λ, so the complement enters only through its sums of squares and cross products, which
// are taken in sample coordinates (U2X = X − U1·U1ᵀX, U2y = y − U1·U1ᵀy) and equal those of an orthonormal basis
// of the complement.
//
// API, in the order a caller uses it:
//   fastlmm_null_data(s, u1x, u2x, u1y, u2y, k, n, p)  -> Result<FastLmmNullData>: borrows the five buffers
//       (row-major k × p and n × p matrices) and owns G = U2XᵀU2X and h = U2XᵀU2y from fastlmm_cross_products.
//   fastlmm_workspace_new(k, m)                        -> Result<FastLmmWorkspace>, m = p, or p + 1 with a variant;
//       one per thread, reused for every evaluation (the kernels then allocate nothing).
//   FastLmmVariant {a, r, u2xtr, rtr, rtu2y}           -> the optional projected variant (last design column);
//       pass a pointer, or nullptr for the null model.
//   fastlmm_weighted_moments(x, data, variant, ws)     -> {ok, lv, q}: ws.w, ws.a (ridged XᵀWX, full square) and
//       ws.c (XᵀWy) at x = log10 λ.
//   fastlmm_weighted_rss(data, variant, ws, q)         -> Σ_{i<k} w_i·r_i² + q·Σ_{i<n} r_i² at the solved ws.beta,
//       with ws.w from the moments at the same x (r = y − Xβ, less the variant times β_p).
//   fastlmm_neg_reml(x, data, variant, ws, nu, c_reml) -> the negated REML log-likelihood, kFastLmmRemlFailure on
//       failure; on success ws.a holds the Cholesky factor and ws.beta the coefficients.
//   fastlmm_ml_loglike(x, data, variant, ws, n_f, c_ml) -> the ML log-likelihood, NaN on failure (same ws state).
//   loglike_constant(count) (kernels.hpp)              -> C(ν) = 0.5·ν·(ln ν − 1 − ln 2π); the null fit passes
//       ν = n − p, c_reml = C(ν), n_f = n, c_ml = C(n).
//   fastlmm_reml_null_fit(data, ws, low, high, max_iter, tol) -> {lbd, ml, reml}: the null model's Brent search.
// ws.unit and ws.inv_col are left to the per-variant test (a column of the inverse of the factored A).
//
// Every sum runs over samples (or components) in index order with no fused multiply-add, so the same inputs give
// the same bits on every thread; the kernels raise nothing and touch only their arguments and the workspace.
// k ≤ n is the caller's precondition (the count n − k enters the log-determinant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "stats/lmm/column_space.hpp"

namespace tavrel {

inline constexpr double kFastLmmRemlFailure = 1e100;

// Messages of the low-rank entries' checks.
inline constexpr std::string_view kFastLmmEmptySMessage = "empty s";
inline constexpr std::string_view kFastLmmU1xRowsMessage = "u1tx rows must equal len(s)";
inline constexpr std::string_view kFastLmmU1yLenMessage = "u1ty len must equal len(s)";
inline constexpr std::string_view kFastLmmNoColumnMessage = "u1tx must have at least 1 column";
inline constexpr std::string_view kFastLmmColumnsMessage = "u1tx and u2tx must have same column count";
inline constexpr std::string_view kFastLmmU2xRowsMessage = "u2tx rows must equal len(u2ty)";
inline constexpr std::string_view kFastLmmDofMessage = "n must be > p";
inline constexpr std::string_view kFastLmmRankMessage = "k must be <= n";

struct FastLmmCrossProducts {
    std::vector<double> g;  // U2XᵀU2X, p × p row-major, symmetric
    std::vector<double> h;  // U2XᵀU2y, p values
};

// Sums over the n sample rows in order (lower triangle, then mirrored). MemoryError when p·p cannot be held.
Result<FastLmmCrossProducts> fastlmm_cross_products(const double* u2x, const double* u2y, size_t n, size_t p);

struct FastLmmNullData {
    const double* s = nullptr;    // k eigenvalues
    const double* u1x = nullptr;  // k × p, U1ᵀX
    const double* u2x = nullptr;  // n × p, X − U1·U1ᵀX
    const double* u1y = nullptr;  // k, U1ᵀy
    const double* u2y = nullptr;  // n, y − U1·U1ᵀy
    std::vector<double> g;        // p × p
    std::vector<double> h;        // p
    size_t k = 0;
    size_t n = 0;
    size_t p = 0;
};

Result<FastLmmNullData> fastlmm_null_data(const double* s, const double* u1x, const double* u2x, const double* u1y,
                                          const double* u2y, size_t k, size_t n, size_t p);

// A variant projected like X and y; its column is design column p.
struct FastLmmVariant {
    const float* a = nullptr;         // k values, U1ᵀg
    const float* r = nullptr;         // n values, g − U1·a
    const double* u2xtr = nullptr;    // p values, U2Xᵀr
    double rtr = 0.0;                 // rᵀr
    double rtu2y = 0.0;               // rᵀU2y
};

struct FastLmmWorkspace {
    std::vector<double> a;        // m × m: the ridged normal matrix, then its Cholesky factor
    std::vector<double> c;        // m: XᵀWy
    std::vector<double> beta;     // m: the coefficients
    std::vector<double> w;        // k: 1/(s_i + λ)
    std::vector<double> unit;     // m: for the per-variant test
    std::vector<double> inv_col;  // m: for the per-variant test
};

// Zero-filled buffers for k components and m design columns; MemoryError when m·m cannot be held.
Result<FastLmmWorkspace> fastlmm_workspace_new(size_t k, size_t m);

struct FastLmmMoments {
    bool ok;    // false when λ is not finite and > 0, some s_i + λ ≤ 0, or the workspace is too small
    double lv;  // Σ_{i<k} ln(s_i + λ) + (n − k)·ln λ, the log-determinant of K + λI
    double q;   // 1/λ
};

FastLmmMoments fastlmm_weighted_moments(double x, const FastLmmNullData& data, const FastLmmVariant* variant,
                                        FastLmmWorkspace& ws);
double fastlmm_weighted_rss(const FastLmmNullData& data, const FastLmmVariant* variant, const FastLmmWorkspace& ws,
                            double q);
double fastlmm_neg_reml(double x, const FastLmmNullData& data, const FastLmmVariant* variant, FastLmmWorkspace& ws,
                        double nu, double c_reml);
double fastlmm_ml_loglike(double x, const FastLmmNullData& data, const FastLmmVariant* variant,
                          FastLmmWorkspace& ws, double n_f, double c_ml);

struct FastLmmNullFit {
    double lbd;   // 10^x at the optimum
    double ml;    // NaN when the ML kernel fails there
    double reml;  // −1e100 when no point of the search could be evaluated
};

// The null data of one call on the column space of its covariates (low_rank_column_space, column_space.hpp): the
// basis of the stack [U1ᵀX; U2X] split into its blocks in place of U1ᵀX and U2X, the residual of [U1ᵀy; U2y] in
// place of U1ᵀy and U2y, and the cross products of the complement block. `data` borrows s and points into `cs`
// (data.p is the rank), so the record is not copyable; moving keeps it valid. ValueError for non-finite values in
// u1tx, u2tx, u1ty or u2ty (in that order); MemoryError as fastlmm_cross_products.
struct FastLmmColumnSpaceData {
    FastLmmColumnSpaceData() = default;
    FastLmmColumnSpaceData(const FastLmmColumnSpaceData&) = delete;
    FastLmmColumnSpaceData& operator=(const FastLmmColumnSpaceData&) = delete;
    FastLmmColumnSpaceData(FastLmmColumnSpaceData&&) = default;
    FastLmmColumnSpaceData& operator=(FastLmmColumnSpaceData&&) = default;

    LowRankColumnSpace cs;
    FastLmmNullData data;
};
Result<FastLmmColumnSpaceData> fastlmm_column_space_data(const double* s, const double* u1x, const double* u2x,
                                                         const double* u1y, const double* u2y, size_t k, size_t n,
                                                         size_t p);

// The REML search of x over [low, high] from the midpoint, then the ML at the optimum, in a workspace made for
// (k, p); the caller has checked low < high, n > p and k ≤ n. With `exact_fit` (the covariates explain y to
// rounding, FastLmmColumnSpaceData) every point fails, as for a residual of 0: reml −1e100 and ml NaN. Allocates nothing; safe without the
// interpreter lock.
FastLmmNullFit fastlmm_reml_null_fit(const FastLmmNullData& data, FastLmmWorkspace& ws, double low, double high,
                                     uint64_t max_iter, double tol, bool exact_fit);

}  // namespace tavrel
