/*
 * Implements the REML test as a Brent search over log10 λ followed by a fit at the optimum.
 * Implements the fixed-ratio test by building the null once through a shared helper, whose weight
 * check and error texts differ between the plain and packed callers. Each variant then needs one
 * pass over the samples and one p × p solve.
 */
#include "stats/lmm_scan/variant_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/lmm/brent.hpp"
#include "stats/lmm_scan/dot.hpp"

namespace tavrel {

RemlVariantResult reml_variant_test(std::span<const double> g, const SpectralData& data,
                                    const RemlVariantSearch& search, std::optional<double> nullml,
                                    SpectralWorkspace& ws, std::optional<double> x0) {
    const VariantColumn variant = g;
    // Brent minimises, so the REML log-likelihood is negated to find its maximum.
    const BrentResult best = brent_minimize_log10_lbd(
        [&](double x) { return -reml_loglike_rotated(x, data, variant, ws); }, search.low, search.high, x0,
        search.tol, search.max_iter);
    const SnpFit fit = fit_snp_at_log10_lbd(best.x, data, g, ws);
    RemlVariantResult r{{fit.beta, fit.se, wald_pvalue_normal(fit.beta, fit.se), 1.0}, best.x};
    if (nullml) r.test.p_lrt = lrt_pvalue_chi2_1df(ml_loglike_rotated(best.x, data, variant, ws), *nullml);
    return r;
}

namespace {

// The smallest Schur complement a testable variant may have.
constexpr double kMinSchurComplement = 1e-12;

}  // namespace

Status check_fixed_ratio_shape(size_t n, size_t p, double log10_lbd) {
    // Written as the negation of p + 1 < n, so n = 3 with p = 2 is refused. This keeps df = n − p
    // − 1 at least 1 for fixed_ratio_null.
    if (!(p + 1 < n)) return runtime_error(std::string(kTooFewSamplesMessage));
    const double lbd = std::pow(10.0, log10_lbd);
    // pow overflows to infinity for large log10_lbd (400 gives inf) and underflows to 0 for very
    // negative values, and both are refused.
    if (!(std::isfinite(lbd) && lbd > 0.0)) return runtime_error(std::string(kInvalidLog10LbdMessage));
    return {};
}

namespace {

// The null at λ: weights (refused at the first s_i + λ that `weight_ok` rejects), the ridged normal equations and
// their factor, β0 and q0.
template <class WeightOk>
Result<FixedRatioNull> fixed_ratio_null_at(const SpectralData& data, double lbd, WeightOk&& weight_ok,
                                           std::string_view non_positive, std::string_view not_spd) {
    const size_t n = data.n, p = data.p;
    FixedRatioNull null;
    null.data = data;
    TV_ASSIGN(null.w, try_alloc_vector<float>(n, "fixed-ratio weights"));
    double lv = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = data.s[i] + lbd;
        // fixed_ratio_null refuses only v ≤ 0, so a NaN v passes. The packed caller also refuses
        // any non-finite v.
        if (!weight_ok(v)) return runtime_error(std::string(non_positive));
        // The weight is rounded to float32, while log_det sums the logs of the unrounded v.
        null.w[i] = static_cast<float>(1.0 / v);
        lv += std::log(v);
    }
    null.log_det = lv;
    const double nf = static_cast<double>(n);
    null.c_ml = loglike_constant(nf);

    TV_ASSIGN(const size_t pp, buffer_elems(p, p, "fixed-ratio normal matrix"));
    TV_ASSIGN(null.chol, try_alloc_vector<double>(pp, "fixed-ratio normal matrix"));
    std::vector<double> c(p, 0.0);
    double* a = null.chol.data();
    double ywy = 0.0;
    // One pass accumulates the lower triangle of XᵀWX, together with c = XᵀWy and yᵀWy.
    for (size_t i = 0; i < n; ++i) {
        const double wi = static_cast<double>(null.w[i]);
        const double yi = data.y_rot[i];
        const double* xi = data.xcov + i * p;
        for (size_t j = 0; j < p; ++j) {
            const double u = xi[j] * wi;
            c[j] += yi * u;
            double* row = a + j * p;
            for (size_t k = 0; k <= j; ++k) row[k] += xi[k] * u;
        }
        ywy += (yi * wi) * yi;
    }
    // Adds the ridge to the diagonal and mirrors the lower triangle into the upper one, so the
    // factorisation sees the full symmetric matrix.
    for (size_t j = 0; j < p; ++j) {
        a[j * p + j] += kSpectralRidge;
        for (size_t k = 0; k < j; ++k) a[k * p + j] = a[j * p + k];
    }
    if (!cholesky_in_place(null.chol, p)) return runtime_error(std::string(not_spd));
    null.beta0.assign(p, 0.0);
    cholesky_solve_in_place(null.chol, p, c, null.beta0);
    // q0 = cᵀβ0 is later subtracted from yᵀWy to form the residual sum.
    null.q0 = dot_f64(c.data(), null.beta0.data(), p);
    null.ywy = ywy;
    return null;
}

}  // namespace

Result<FixedRatioNull> fixed_ratio_null(const SpectralData& data, double log10_lbd) {
    TV_TRY(check_fixed_ratio_shape(data.n, data.p, log10_lbd));
    TV_ASSIGN(FixedRatioNull null,
              fixed_ratio_null_at(data, std::pow(10.0, log10_lbd), [](double v) { return !(v <= 0.0); },
                                  kNonPositiveWeightMessage, kXtwxNotSpdMessage));
    null.df = static_cast<int64_t>(data.n - data.p - 1);
    return null;
}

Result<FixedRatioNull> fixed_ratio_null_packed(const SpectralData& data, double lbd, const FixedRatioMessages& msg) {
    TV_ASSIGN(FixedRatioNull null,
              fixed_ratio_null_at(data, lbd, [](double v) { return std::isfinite(v) && v > 0.0; },
                                  msg.non_positive_weight, msg.not_spd));
    // Signed arithmetic is used because this path has no shape check: n = 3 with p = 2 gives df =
    // 0 and is refused.
    const int64_t df = static_cast<int64_t>(data.n) - static_cast<int64_t>(data.p) - 1;
    if (df <= 0) return runtime_error(std::string(msg.bad_df));
    null.df = df;
    null.packed_form = true;
    return null;
}

VariantTestResult fixed_ratio_variant_test(std::span<const float> g, const FixedRatioNull& null,
                                           std::optional<double> nullml, VariantTestScratch& scratch) {
    const size_t n = null.data.n, p = null.data.p;
    const double* xcov = null.data.xcov;
    const double* y = null.data.y_rot;
    double* a = scratch.xtwg.data();
    std::fill(a, a + p, 0.0);
    double gg = 0.0, gy = 0.0;
    // Builds a = XᵀWg, gg = gᵀWg and gy = yᵀWg.
    for (size_t i = 0; i < n; ++i) {
        const double gi = static_cast<double>(g[i]);
        const double l = static_cast<double>(null.w[i]) * gi;
        const double* xi = xcov + i * p;
        for (size_t j = 0; j < p; ++j) a[j] += xi[j] * l;
        gg += gi * l;
        gy += y[i] * l;
    }
    cholesky_solve_in_place(null.chol, p, scratch.xtwg, scratch.solved);
    // d = gᵀWg − aᵀ(XᵀWX + ridge)⁻¹a is the weighted variation of g that the covariates leave
    // unexplained.
    const double d = gg - dot_f64(a, scratch.solved.data(), p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(std::isfinite(d) && d > kMinSchurComplement)) return {nan, nan, nan, 1.0};

    double t = 0.0;
    // The packed form sums aᵀβ0 with dot_f64, and the other form sums it in plain index order.
    if (null.packed_form) {
        t = dot_f64(a, null.beta0.data(), p);
    } else {
        for (size_t j = 0; j < p; ++j) t += a[j] * null.beta0[j];
    }
    const double num = gy - t;
    const double beta = num / d;
    // Example: ywy = 10, q0 = 4, num = 2 and d = 1 give beta = 2 and rss1 = 10 − (4 + 4) = 2. With
    // df = 8 this gives σ² = 0.25 and se = 0.5.
    double rss1 = null.ywy - (num * num / d + null.q0);
    // This also catches NaN. A zero rss1 gives se = 0 in the chunk form and NaN in the packed
    // form, and in both forms p_wald stays 1.
    if (!(rss1 >= 0.0)) rss1 = 0.0;
    const double sigma2 = rss1 / static_cast<double>(null.df);
    const double var = sigma2 / d;
    const double se = null.packed_form && !(std::isfinite(sigma2) && sigma2 > 0.0) ? nan : std::sqrt(var);
    VariantTestResult r{beta, se, 1.0, 1.0};
    if (var > 0.0 && std::isfinite(se) && std::isfinite(beta)) r.p_wald = wald_pvalue_normal(beta, se);
    if (nullml) {
        const double nf = static_cast<double>(n);
        const double ml_alt =
            (rss1 == 0.0 || std::isinf(rss1)) ? nan : (std::log(rss1) * nf + null.log_det) * -0.5 + null.c_ml;
        r.p_lrt = lrt_pvalue_chi2_1df(ml_alt, *nullml);
    }
    return r;
}

}  // namespace tavrel
