/*
 * Implements the spectral kernels. weighted_fit solves the ridged weighted normal equations at one
 * λ and returns the weighted residual sum of squares. loglike turns that into a profile ML or REML
 * value, and fit_snp_at_log10_lbd reuses the same Cholesky factor to get a variant's coefficient
 * and standard error. A SpectralWorkspace carries the weights, matrix, right-hand side and
 * coefficients between these steps.
 */
#include "stats/lmm/kernels.hpp"

#include <algorithm>
#include <string>

#include "math/linalg/linalg.hpp"

namespace tavrel {

// Turns the parser's empty result into a RuntimeError carrying kMsgGeneticModel; otherwise the
// parsed model is returned as it is.
Result<GeneticModel> require_genetic_model(std::string_view text) {
    const std::optional<GeneticModel> model = parse_genetic_model(text);
    if (!model) return runtime_error(std::string(kMsgGeneticModel));
    return *model;
}

namespace {

// The weighted least-squares fit shared by the kernels, at λ: the weights, the ridged normal equations over the
// d = p (+1) design columns, their Cholesky factor (in ws.a), β and the weighted residual sum of squares. `lv`
// receives Σ ln(s_i + λ) when asked for. False when some s_i + λ ≤ 0 or the factorisation fails.
bool weighted_fit(double lbd, const SpectralData& data, const double* variant, SpectralWorkspace& ws, double* lv,
                  double& rss) {
    const size_t n = data.n, p = data.p, d = p + (variant ? 1 : 0);
    ws.w.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Example: s_i = 1 and λ = 0.5 give w_i = 1/1.5; one component with s_i + λ ≤ 0 aborts the
        // whole fit.
        const double v = data.s[i] + lbd;
        if (v <= 0.0) return false;
        ws.w[i] = 1.0 / v;
    }
    if (lv) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += std::log(data.s[i] + lbd);
        *lv = sum;
    }
    // Only the lower triangle (k ≤ j) is accumulated, sample by sample in index order, so the sums
    // match bit for bit across threads; assign re-zeroes buffers left over from an earlier call.
    ws.a.assign(d * d, 0.0);
    ws.c.assign(d, 0.0);
    double* a = ws.a.data();
    double* c = ws.c.data();
    // Design column j is column j of xcov for j < p and the variant's value for j = p, so the
    // variant is never copied into the design.
    auto column = [&](size_t i, size_t j) { return j < p ? data.xcov[i * p + j] : variant[i]; };
    for (size_t i = 0; i < n; ++i) {
        const double wi = ws.w[i], yi = data.y_rot[i];
        for (size_t j = 0; j < d; ++j) {
            const double xw = column(i, j) * wi;
            c[j] += yi * xw;
            double* row = a + j * d;
            for (size_t k = 0; k <= j; ++k) row[k] += xw * column(i, k);
        }
    }
    // The ridge goes on every diagonal element before the upper triangle is mirrored from the
    // lower one, so the matrix factorised is the symmetric XᵀWX + kSpectralRidge·I.
    for (size_t j = 0; j < d; ++j) {
        a[j * d + j] += kSpectralRidge;
        for (size_t k = 0; k < j; ++k) a[k * d + j] = a[j * d + k];
    }
    if (!cholesky_in_place(ws.a, d)) return false;
    ws.beta.assign(d, 0.0);
    cholesky_solve_in_place(ws.a, d, ws.c, ws.beta);
    // Weighted residual sum Σ w_i·(y_i − x_iᵀβ)² over all n samples, recomputed from the solved β.
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double fitted = 0.0;
        for (size_t j = 0; j < d; ++j) fitted += column(i, j) * ws.beta[j];
        const double r = data.y_rot[i] - fitted;
        sum += ws.w[i] * (r * r);
    }
    rss = sum;
    return true;
}

enum class Likelihood { ML, REML };

double loglike(Likelihood kind, double x, const SpectralData& data, VariantColumn variant, SpectralWorkspace& ws) {
    const double lbd = std::pow(10.0, x);
    if (!(std::isfinite(lbd) && lbd > 0.0)) return kLogLikeFailure;
    const size_t n = data.n;
    if (variant && variant->size() != n) return kLogLikeFailure;
    const size_t d = data.p + (variant ? 1 : 0);
    // d < n keeps the REML count ν = n − d positive; for example, n = 10 and p = 9 with a variant
    // give d = 10 and a failure.
    if (!(d < n)) return kLogLikeFailure;
    double lv = 0.0, rss = 0.0;
    if (!weighted_fit(lbd, data, variant ? variant->data() : nullptr, ws, &lv, rss)) return kLogLikeFailure;
    double value;
    if (kind == Likelihood::ML) {
        if (!(std::isfinite(rss) && rss > 0.0)) return kLogLikeFailure;
        const double nf = static_cast<double>(n);
        // Profile ML with σ² = rss/n substituted: C(n) − ½(n·ln rss + Σ ln(s_i + λ)).
        value = loglike_constant(nf) - 0.5 * (nf * std::log(rss) + lv);
    } else {
        const double nu = static_cast<double>(n - d);
        double la = 0.0;
        // ln det of the ridged XᵀWX is twice the sum of the logs of the factor's diagonal, read
        // from ws.a after the fit.
        for (size_t j = 0; j < d; ++j) la += std::log(ws.a[j * d + j]);
        la *= 2.0;
        value = loglike_constant(nu) - 0.5 * (nu * std::log(rss) + lv + la);
    }
    // This also covers a REML residual of exactly 0: ln 0 makes the value infinite, which maps to
    // kLogLikeFailure.
    return std::isfinite(value) ? value : kLogLikeFailure;
}

}  // namespace

double ml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant, SpectralWorkspace& ws) {
    return loglike(Likelihood::ML, x, data, variant, ws);
}
double reml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant, SpectralWorkspace& ws) {
    return loglike(Likelihood::REML, x, data, variant, ws);
}
// These overloads build a fresh workspace on each call, so every evaluation allocates.
double ml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant) {
    SpectralWorkspace ws;
    return ml_loglike_rotated(x, data, variant, ws);
}
double reml_loglike_rotated(double x, const SpectralData& data, VariantColumn variant) {
    SpectralWorkspace ws;
    return reml_loglike_rotated(x, data, variant, ws);
}

SnpFit fit_snp_at_log10_lbd(double x, const SpectralData& data, std::span<const double> variant,
                            SpectralWorkspace& ws) {
    const double nan = std::nan("");
    const double lbd = std::pow(10.0, x);
    if (!(std::isfinite(lbd) && lbd > 0.0)) return {nan, nan, nan};
    const size_t n = data.n, p = data.p, d = p + 1;
    double rss = 0.0;
    if (d >= n || !weighted_fit(lbd, data, variant.data(), ws, nullptr, rss)) return {nan, nan, lbd};
    // Element (p, p) of the inverse of the ridged normal matrix, from the factor and the unit vector e_p.
    ws.unit.assign(d, 0.0);
    ws.unit[p] = 1.0;
    std::vector<double>& z = ws.c;  // the right-hand side is no longer needed
    cholesky_solve_in_place(ws.a, d, ws.unit, z);
    // (A⁻¹)_pp scaled by σ² = rss/(n − d) is the variance of β_p; for example, rss = 10, n = 12, d
    // = 2 and z[p] = 0.04 give h = 0.04 and se = 0.2.
    const double h = rss / static_cast<double>(n - d) * z[p];
    if (!(std::isfinite(h) && h > 0.0)) return {nan, nan, lbd};
    return {ws.beta[p], std::sqrt(h), lbd};
}

SnpFit fit_snp_at_log10_lbd(double x, const SpectralData& data, std::span<const double> variant) {
    SpectralWorkspace ws;
    return fit_snp_at_log10_lbd(x, data, variant, ws);
}

std::vector<double> cholesky_solve_alloc(std::span<const double> l, size_t d, std::span<const double> b) {
    std::vector<double> z(d, 0.0);
    cholesky_solve_in_place(l, d, b, z);
    return z;
}

double wald_pvalue_normal(double beta, double se) {
    if (!(std::isfinite(beta) && std::isfinite(se) && se > 0.0)) return 1.0;
    // Two-sided normal tail 2·½·erfc(|z|/√2); beta = 1.96 with se = 1 gives about 0.05, which is
    // then kept within [kMinPValue, 1].
    const double p = 2.0 * (0.5 * std::erfc(std::abs(beta / se) / 1.4142135623730951));
    const double clamped = std::min(1.0, std::max(kMinPValue, p));
    return std::isfinite(clamped) ? clamped : 1.0;
}

double lrt_pvalue_chi2_1df(double ml_alt, double nullml) {
    if (!std::isfinite(ml_alt) || nullml == kLogLikeFailure) return 1.0;
    const double lrt = 2.0 * (ml_alt - nullml);
    if (!(std::isfinite(lrt) && lrt > 0.0)) return 1.0;
    // The χ²(1) survival at lrt equals erfc(√(lrt/2)); lrt = 3.84 gives about 0.05.
    const double clamped = std::min(1.0, std::max(kMinPValue, std::erfc(std::sqrt(lrt / 2.0))));
    return std::isfinite(clamped) ? clamped : 1.0;
}

}  // namespace tavrel
