#include "stats/gwas_unified/decision.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {
namespace {

constexpr double kRetryRidge = 1e-8;

double clamp_p(double p) {
    if (!std::isfinite(p)) return 1.0;
    if (p < DBL_MIN) return DBL_MIN;
    return p > 1.0 ? 1.0 : p;
}

}  // namespace

Result<double> lm_null_loglik(std::span<const double> y, const CovariateMatrix& x_cov) {
    const size_t n = y.size();
    const size_t k = x_cov.cols;
    const size_t p = k + 1;
    TV_ASSIGN(const size_t pp, buffer_elems(p, p, "LM null normal equations"));
    TV_ASSIGN(std::vector<double> xtx, try_alloc_vector<double>(pp, "LM null normal equations"));
    TV_ASSIGN(std::vector<double> xty, try_alloc_vector<double>(p, "LM null normal equations"));
    TV_ASSIGN(std::vector<double> row, try_alloc_vector<double>(p, "LM null normal equations"));
    row[0] = 1.0;
    for (size_t i = 0; i < n; ++i) {
        const double* xi = x_cov.values.data() + i * k;
        for (size_t j = 0; j < k; ++j) row[j + 1] = xi[j];
        const double yi = y[i];
        for (size_t j = 0; j < p; ++j) {
            xty[j] += yi * row[j];
            double* a_j = xtx.data() + j * p;
            for (size_t l = 0; l <= j; ++l) a_j[l] += row[j] * row[l];
        }
    }
    for (size_t j = 0; j < p; ++j)
        for (size_t l = j + 1; l < p; ++l) xtx[j * p + l] = xtx[l * p + j];

    TV_ASSIGN(std::vector<double> factor, try_alloc_vector<double>(pp, "LM null normal equations"));
    factor = xtx;
    if (!cholesky_in_place(factor, p)) {
        // The first attempt overwrote part of the buffer: the retry starts again from X'X itself.
        factor = xtx;
        for (size_t j = 0; j < p; ++j) factor[j * p + j] += kRetryRidge;
        if (!cholesky_in_place(factor, p)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    }
    std::vector<double>& beta = row;
    cholesky_solve_in_place(factor, p, xty, beta);

    double rss = 0.0, yty = 0.0;
    for (size_t i = 0; i < n; ++i) {
        yty += y[i] * y[i];
        const double* xi = x_cov.values.data() + i * k;
        double fitted = beta[0];
        for (size_t j = 0; j < k; ++j) fitted += beta[j + 1] * xi[j];
        const double r = y[i] - fitted;
        rss += r * r;
    }
    const double nf = static_cast<double>(n);
    // An exact fit (a constant y with k = 0, say) rarely gives an RSS of exactly 0: a residual sum at the
    // rounding level of y'y counts as 0 too, rather than turning into a meaningless log-likelihood.
    if (residual_is_rounding_zero(rss, yty, n, p)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    return ((std::log(nf) - 1.0) - kLn2Pi) * nf * 0.5 - std::log(rss) * (0.5 * nf);
}

Result<NullLrtDecision> run_gwas_lmm_lm_null_lrt_decision(const GwasLmmLmNullLrtDecisionArgs& a) {
    if (!std::isfinite(a.lmm_ml0)) return runtime_error(std::string(kMsgLmmMl0NotFinite));
    if (!(a.alpha > 0.0 && a.alpha < 1.0)) return runtime_error(std::string(kMsgAlphaOutOfRange));
    if (!a.y.contiguous) return type_error(std::string(kNotContiguousText));
    const size_t n = a.y.size;
    if (a.x_cov.rows != n) return runtime_error(std::string(kMsgXCovRowsNotN));
    if (n <= a.x_cov.cols + 1) return runtime_error(std::string(kMsgNullInsufficientSamples));

    NullLrtDecision d;
    TV_ASSIGN(d.ll_lm, lm_null_loglik(a.y.span(), a.x_cov));
    // Both log-likelihoods are finite, so a non-finite statistic can only be an overflow of an enormous
    // improvement: it is kept (p at its floor) rather than read as no evidence at all.
    const double lrt = 2.0 * (a.lmm_ml0 - d.ll_lm);
    d.lrt = lrt > 0.0 ? lrt : 0.0;
    double p = 1.0;
    if (d.lrt > 0.0) p = clamp_p(std::erfc(std::sqrt(0.5 * d.lrt)));
    if (a.boundary_mixture) p *= 0.5;
    d.p = clamp_p(p);
    d.keep_lm = d.p >= a.alpha;
    return d;
}

}  // namespace tavrel
