// The per-variant least-squares test shared by every linear-model scan, and the covariate inverse (X'X)⁻¹.
//
// Model of one variant: y = X·a + g·β + e, with the n phenotype values y, the q0 fixed covariates X (no intercept
// is added: an intercept is a column of ones in X) and the variant's n genotype values g. Everything that depends
// on X alone is computed once per scan (ixx = (X'X)⁻¹, X'y, y'y); per variant the column g is added by a bordered
// update of ixx, so a variant costs one pass over the samples and O(q0²), without any factorisation.
//
// All arithmetic is float64 and every sum runs over its index in ascending order from 0, so a variant's result does
// not depend on which thread, chunk or scan computes it (the build forbids FMA contraction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

// How the covariates of a fit on the column space of the caller's design map back to the caller's p columns. The
// fit runs on an orthonormal basis Q of that space (rank r) with X_k = Q·R for the kept columns X_k, and on y's
// residual e = y − Q·c, c = Qᵀy; a covariate coefficient a on Q then belongs to the kept columns as
// Z·(c + a), Z = R⁻¹, and the covariance σ²·C on Q as σ²·Z·C·Zᵀ.
struct LmCovariateMap {
    size_t p = 0;                 // the caller's columns
    std::vector<size_t> kept;     // r ascending column indices; the others are redundant and reported as NaN
    std::vector<double> z;        // r × r, R⁻¹ (upper triangular)
    std::vector<double> zz_diag;  // r values: the diagonal of Z·Zᵀ, (X_kᵀX_k)⁻¹'s
    std::vector<double> beta0;    // r values: Z·c, the coefficients of the covariates-only fit
    // The covariates explain y to rounding (y's residual was set to exactly 0): every fit is perfect and has no
    // residual variation to test against, so no coefficient gets a p-value.
    bool no_residual = false;
};

// The inputs shared by all variants of a scan, read-only during it.
struct LmFixed {
    size_t n = 0;                 // samples in the fit
    size_t q0 = 0;                // covariates (0 allowed)
    const double* y = nullptr;    // n values
    const double* x = nullptr;    // n × q0, row-major (row i: the covariates of sample i)
    const double* ixx = nullptr;  // q0 × q0, row-major
    const double* xty = nullptr;  // q0 values: X'y
    double yty = 0.0;             // y'y
    // Set when x is the orthonormal basis of a caller's design (ixx the identity, y the residual): the coefficient
    // form then reports the caller's columns. Absent: the fit's covariates are the caller's own.
    const LmCovariateMap* covariates = nullptr;
};

// The covariate columns the coefficient form reports: the caller's p, or q0.
inline size_t lm_reported_covariates(const LmFixed& f) { return f.covariates ? f.covariates->p : f.q0; }

// X'y (xty[j] = Σᵢ X[i][j]·y[i]: starting from zeros, y_i times row i of X is added for i in order) and y'y.
void lm_xty_yty(std::span<const double> y, std::span<const double> x, size_t q0, std::vector<double>& xty,
                double& yty);

// Step 1 of the test: X'g (into ws.xtg), g'g and g'y, accumulated sample by sample in ascending order. g(i) gives
// the genotype of sample i as float64 and is called once per sample, in order.
struct LmSums {
    double gtg = 0.0;
    double gty = 0.0;
};
template <class G>
LmSums lm_accumulate(const LmFixed& f, G&& g, double* xtg);

// Step 1 for k variants at once from float rows (rows[v] holds the n values of variant v): X'g of variant v into
// xtg[v·q0 .. v·q0 + q0) and its sums into sums[v]. Every variant's sums are formed in the order of lm_accumulate,
// so the results are bit-identical to it. With at most 8 covariates, groups of eight variants run in the lanes of
// one AVX-512 vector and groups of four in those of an AVX2 vector, as base/cpu allows; with more, groups of four
// run in AVX2 lanes, eight covariates at a time.
void lm_accumulate_rows_f32(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums);
// The same, always by lm_accumulate one row after another (the reference of the vector paths).
void lm_accumulate_rows_f32_scalar(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums);
// The vector kernels themselves: exactly four (eight) rows and q0 <= 8; call only when the processor has AVX2
// (AVX-512F).
void lm_accumulate4_f32_avx2(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums);
void lm_accumulate8_f32_avx512(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums);
// The same without the covariate check (q0 <= 8 is the caller's promise); defined in the vector files.
void lm_accumulate4_f32_avx2_upto8(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums);
void lm_accumulate8_f32_avx512_upto8(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums);
// Exactly four rows and any q0, in windows of eight covariates (the same sums again); AVX2 only.
void lm_accumulate4_f32_avx2_any(const LmFixed& f, const float* const* rows, double* xtg, LmSums* sums);
using LmAccumulateRowsFn = void (*)(const LmFixed& f, const float* const* rows, size_t k, double* xtg, LmSums* sums);
// The family of lm_accumulate_rows_f32: scalar (the reference), AVX2 groups of four, AVX-512 groups of eight then
// four; lm_accumulate_rows_f32 runs the one chosen through base/cpu.
extern const KernelVariant<LmAccumulateRowsFn> kLmAccumulateRowsVariants[3];

// The solved fit of one variant (steps 2 to 9 of the test): b = ixx·X'g, the collinearity test s < 1e-8, df, the
// bordered inverse C of [X g]'[X g] (ws.inv_ext), the coefficients β (ws.coef) and σ² = RSS / df.
struct LmSolved {
    bool nan_row = false;   // df <= 0: every value of the row is NaN
    bool singular = false;  // s < 1e-8 (the variant lies in the span of the covariates)
    int64_t df = 0;
    double sigma2 = 0.0;
};
LmSolved lm_solve(const LmFixed& f, RegressionWorkspace& ws, LmSums sums);

// C = [[ixx + b·bᵀ·w, −b·w], [−bᵀ·w, w]] ((q0 + 1)² values, row-major) from the q0 × q0 ixx, b and w.
void bordered_inverse_update(const double* ixx, const double* b, double w, size_t q0, double* c);

// The variant form: beta, se, pwald, plrt of the variant (four NaN for a singular or degenerate variant).
void lm_variant_form(const LmFixed& f, const RegressionWorkspace& ws, const LmSolved& s, double* out4);

// The coefficient form: β, se and the two-sided p-value of every coefficient (the lm_reported_covariates(f)
// covariates, then the variant) into beta[j·stride], se[j·stride], p[j·stride]. A singular variant has NaN in its
// own triple and the covariates-only fit in the others. With a covariate map, the covariates are the caller's
// columns: a redundant one has NaN in its triple.
void lm_coefficient_form(const LmFixed& f, const RegressionWorkspace& ws, const LmSolved& s, double* beta,
                         double* se, double* p, size_t stride);

// The Student t p-value with 64-bit degrees of freedom (beyond the 32-bit range the distribution is normal to
// every printed digit, so the count saturates).
double lm_t_pvalue(double t, int64_t df);

// ---- covariate inverse --------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgXZeroColumns = "X has zero columns";
inline constexpr std::string_view kMsgXShapeMismatch = "X shape mismatch";

// (X'X)⁻¹ from the n × q0 row-major X by QR, without forming X'X: X = Q·R with a non-negative diagonal, R⁻¹ by back
// substitution, and (X'X)⁻¹ = R⁻¹·R⁻ᵀ. When the column space of X (fixed_effects_basis) has a lower rank r than
// q0 (a repeated column, a sum of others, dummies beside the intercept, a zero column), the result is the
// Moore-Penrose pseudo-inverse of X'X instead: with X = Q·B (B = QᵀX, r × q0), U·S⁻²·Uᵀ from the thin SVD
// Bᵀ = U·S·Vᵀ. Errors: "X has zero columns", "X shape mismatch", "n too small for LM design: n=<n>, q0=<q0>", then
// ValueError "<x_name> contains non-finite values".
Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0,
                                          std::string_view x_name = "x");
// The checks of ixx_from_x_qr before any arithmetic, in its order (the scans that compute no inverse of their own
// keep its errors).
Status check_ixx_design(std::span<const double> x, size_t n, size_t q0);

// ---- implementation of the accumulation ---------------------------------------------------------------------

namespace detail {

// Q covariates known at compile time: the sums stay in registers.
template <size_t Q, class G>
LmSums lm_accumulate_fixed(const LmFixed& f, G& g, double* xtg) {
    double acc[Q > 0 ? Q : 1] = {};
    double gtg = 0.0, gty = 0.0;
    const double* x = f.x;
    const double* y = f.y;
    for (size_t i = 0, n = f.n; i < n; ++i) {
        const double gi = g(i);
        if constexpr (Q > 0) {
            const double* xr = x + i * Q;
            for (size_t j = 0; j < Q; ++j) acc[j] += xr[j] * gi;
        }
        gtg += gi * gi;
        gty += y[i] * gi;
    }
    for (size_t j = 0; j < Q; ++j) xtg[j] = acc[j];
    return {gtg, gty};
}

template <class G>
LmSums lm_accumulate_any(const LmFixed& f, G& g, double* __restrict xtg) {
    const size_t q0 = f.q0;
    for (size_t j = 0; j < q0; ++j) xtg[j] = 0.0;
    double gtg = 0.0, gty = 0.0;
    for (size_t i = 0, n = f.n; i < n; ++i) {
        const double gi = g(i);
        const double* xr = f.x + i * q0;
        for (size_t j = 0; j < q0; ++j) xtg[j] += xr[j] * gi;
        gtg += gi * gi;
        gty += f.y[i] * gi;
    }
    return {gtg, gty};
}

}  // namespace detail

template <class G>
LmSums lm_accumulate(const LmFixed& f, G&& g, double* xtg) {
    switch (f.q0) {
        case 0: return detail::lm_accumulate_fixed<0>(f, g, xtg);
        case 1: return detail::lm_accumulate_fixed<1>(f, g, xtg);
        case 2: return detail::lm_accumulate_fixed<2>(f, g, xtg);
        case 3: return detail::lm_accumulate_fixed<3>(f, g, xtg);
        case 4: return detail::lm_accumulate_fixed<4>(f, g, xtg);
        case 5: return detail::lm_accumulate_fixed<5>(f, g, xtg);
        case 6: return detail::lm_accumulate_fixed<6>(f, g, xtg);
        case 7: return detail::lm_accumulate_fixed<7>(f, g, xtg);
        case 8: return detail::lm_accumulate_fixed<8>(f, g, xtg);
        default: return detail::lm_accumulate_any(f, g, xtg);
    }
}

}  // namespace tavrel
