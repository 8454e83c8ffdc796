#include "stats/gwas_unified/decision.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {
namespace {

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
    // A NaN or infinity leaves no residual sum to take a logarithm of.
    for (const double v : y)
        if (!std::isfinite(v)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    for (const double v : x_cov.values)
        if (!std::isfinite(v)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    TV_ASSIGN(const size_t cells, buffer_elems(n, p, "LM null design"));
    TV_ASSIGN(std::vector<double> x, try_alloc_vector<double>(cells, "LM null design"));
    for (size_t i = 0; i < n; ++i) {
        x[i * p] = 1.0;
        for (size_t j = 0; j < k; ++j) x[i * p + 1 + j] = x_cov.values[i * k + j];
    }
    // The fit by the column space of [1 | x_cov] in float64: the residual sum does not move with y's mean, a
    // covariate's units or a redundant column.
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(x, n, p, "x_cov"));
    // An exact fit (a constant y with k = 0, say) rarely gives an RSS of exactly 0: a residual at the rounding level
    // of y counts as 0 too, rather than turning into a meaningless log-likelihood.
    if (fixed_effects_explain(fe, y)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    const std::vector<double> r = fixed_effects_residual(fe, y);
    double rss = 0.0;
    for (size_t i = 0; i < n; ++i) rss += r[i] * r[i];
    if (!(std::isfinite(rss) && rss > 0.0)) return runtime_error(std::string(kMsgLmNullLoglikFailed));
    const double nf = static_cast<double>(n);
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
