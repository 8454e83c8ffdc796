/*
 * Evaluates the low-rank mixed-model likelihoods at x = log10 λ and fits the null λ. The
 * complement block's cross products G and h are computed once per null data. Each evaluation fills
 * a workspace with A and c, factors A by Cholesky, solves β and forms the weighted RSS; REML and
 * ML both come from log det A, lv and that RSS. The null fit runs Brent's search over x on −REML,
 * then evaluates ML at the best point. A workspace is shared scratch, so evaluations on one
 * workspace must not overlap.
 */
#include "stats/lmm/fastlmm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/lmm/brent.hpp"
#include "stats/lmm/kernels.hpp"

namespace tavrel {

// G = Σ row·rowᵀ and h = Σ y_i·row over the n complement rows; only the lower triangle is summed,
// then mirrored to the upper.
Result<FastLmmCrossProducts> fastlmm_cross_products(const double* u2x, const double* u2y, size_t n, size_t p) {
    TV_ASSIGN(const size_t pp, buffer_elems(p, p, "fastlmm cross products"));
    FastLmmCrossProducts out;
    TV_ASSIGN(out.g, try_alloc_vector<double>(pp, "fastlmm cross products"));
    TV_ASSIGN(out.h, try_alloc_vector<double>(p, "fastlmm cross products"));
    double* g = out.g.data();
    double* h = out.h.data();
    for (size_t i = 0; i < n; ++i) {
        const double* row = u2x + i * p;
        const double yi = u2y[i];
        for (size_t j = 0; j < p; ++j) {
            h[j] += yi * row[j];
            double* grow = g + j * p;
            for (size_t l = 0; l <= j; ++l) grow[l] += row[l] * row[j];
        }
    }
    for (size_t j = 0; j < p; ++j)
        for (size_t l = 0; l < j; ++l) g[l * p + j] = g[j * p + l];
    return out;
}

// Stores the caller's pointers without copying them, so those arrays must outlive the returned
// data.
Result<FastLmmNullData> fastlmm_null_data(const double* s, const double* u1x, const double* u2x, const double* u1y,
                                          const double* u2y, size_t k, size_t n, size_t p) {
    TV_ASSIGN(FastLmmCrossProducts cross, fastlmm_cross_products(u2x, u2y, n, p));
    FastLmmNullData data;
    data.s = s, data.u1x = u1x, data.u2x = u2x, data.u1y = u1y, data.u2y = u2y;
    data.g = std::move(cross.g);
    data.h = std::move(cross.h);
    data.k = k, data.n = n, data.p = p;
    return data;
}

// m is p + 1 when a variant column will be added, otherwise p; k is the component count that sizes
// the weights.
Result<FastLmmWorkspace> fastlmm_workspace_new(size_t k, size_t m) {
    TV_ASSIGN(const size_t mm, buffer_elems(m, m, "fastlmm workspace"));
    FastLmmWorkspace ws;
    TV_ASSIGN(ws.a, try_alloc_vector<double>(mm, "fastlmm workspace"));
    TV_ASSIGN(ws.c, try_alloc_vector<double>(m, "fastlmm workspace"));
    TV_ASSIGN(ws.beta, try_alloc_vector<double>(m, "fastlmm workspace"));
    TV_ASSIGN(ws.w, try_alloc_vector<double>(k, "fastlmm workspace"));
    TV_ASSIGN(ws.unit, try_alloc_vector<double>(m, "fastlmm workspace"));
    TV_ASSIGN(ws.inv_col, try_alloc_vector<double>(m, "fastlmm workspace"));
    return ws;
}

FastLmmMoments fastlmm_weighted_moments(double x, const FastLmmNullData& data, const FastLmmVariant* variant,
                                        FastLmmWorkspace& ws) {
    const FastLmmMoments failed{false, 0.0, 0.0};
    const double lbd = std::pow(10.0, x);
    // An x whose 10^x overflows, or underflows to 0, fails here rather than dividing by zero
    // below.
    if (!(std::isfinite(lbd) && lbd > 0.0)) return failed;
    const size_t k = data.k, p = data.p, m = p + (variant ? 1 : 0);
    // A workspace made for other sizes would be written past its end: count it as a failed evaluation instead.
    if (ws.w.size() < k || ws.c.size() < m || ws.beta.size() < m || ws.a.size() / (m ? m : 1) < m) return failed;
    double* a = ws.a.data();
    double* c = ws.c.data();
    double* w = ws.w.data();
    for (size_t i = 0; i < m * m; ++i) a[i] = 0.0;
    for (size_t j = 0; j < m; ++j) c[j] = 0.0;
    double lv = 0.0;
    for (size_t i = 0; i < k; ++i) {
        const double v = data.s[i] + lbd;
        // A non-positive s_i + λ has no logarithm or inverse, so the evaluation fails.
        if (v <= 0.0) return failed;
        w[i] = 1.0 / v;
        lv += std::log(v);
    }
    const double q = 1.0 / lbd;
    // Each element sums over the components in index order; the complement term comes last.
    for (size_t i = 0; i < k; ++i) {
        const double wi = w[i], yi = data.u1y[i];
        const double* row = data.u1x + i * p;
        for (size_t j = 0; j < p; ++j) {
            const double xw = wi * row[j];
            c[j] += xw * yi;
            double* arow = a + j * m;
            for (size_t l = 0; l <= j; ++l) arow[l] += xw * row[l];
        }
        if (variant) {
            const double ai = static_cast<double>(variant->a[i]);
            const double aw = ai * wi;
            c[p] += aw * yi;
            double* arow = a + p * m;
            for (size_t j = 0; j < p; ++j) arow[j] += aw * row[j];
            arow[p] += wi * (ai * ai);
        }
    }
    for (size_t j = 0; j < p; ++j) {
        c[j] += data.h[j] * q;
        for (size_t l = 0; l <= j; ++l) a[j * m + l] += data.g[j * p + l] * q;
    }
    if (variant) {
        c[p] += variant->rtu2y * q;
        for (size_t j = 0; j < p; ++j) a[p * m + j] += variant->u2xtr[j] * q;
        a[p * m + p] += variant->rtr * q;
    }
    // The ridge goes on the diagonal before the lower triangle is mirrored, leaving A symmetric
    // for the Cholesky step.
    for (size_t j = 0; j < m; ++j) {
        a[j * m + j] += kSpectralRidge;
        for (size_t l = 0; l < j; ++l) a[l * m + j] = a[j * m + l];
    }
    // A signed count: with k > n it is negative (and meaningless; the entries refuse such inputs).
    lv += (static_cast<double>(data.n) - static_cast<double>(k)) * std::log(lbd);
    return {true, lv, q};
}

// Reads β from ws.beta, so it must follow the solve. The k component residuals are weighted by
// w_i, and the n complement residuals by q = 1/λ.
double fastlmm_weighted_rss(const FastLmmNullData& data, const FastLmmVariant* variant, const FastLmmWorkspace& ws,
                            double q) {
    const size_t k = data.k, n = data.n, p = data.p;
    const double* beta = ws.beta.data();
    double inner = 0.0;
    for (size_t i = 0; i < k; ++i) {
        const double* row = data.u1x + i * p;
        double fitted = 0.0;
        for (size_t j = 0; j < p; ++j) fitted += row[j] * beta[j];
        double r = data.u1y[i] - fitted;
        if (variant) r -= static_cast<double>(variant->a[i]) * beta[p];
        inner += ws.w[i] * (r * r);
    }
    double outer = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* row = data.u2x + i * p;
        double fitted = 0.0;
        for (size_t j = 0; j < p; ++j) fitted += row[j] * beta[j];
        double r = data.u2y[i] - fitted;
        if (variant) r -= static_cast<double>(variant->r[i]) * beta[p];
        outer += r * r;
    }
    return inner + q * outer;
}

namespace {

struct FactoredFit {
    bool ok;
    double lv;
    double la;   // 2·Σ ln L_jj
    double rss;
};

// The moments, the Cholesky factor of A (in ws.a), β (in ws.beta) and the weighted residual sum of squares; ok is
// false at the first failing step, including an RSS that is not finite and positive.
FactoredFit factored_fit(double x, const FastLmmNullData& data, const FastLmmVariant* variant, FastLmmWorkspace& ws) {
    // la is log det A taken from its Cholesky factor: diagonal entries 2 and 3 give 2·(ln 2 + ln
    // 3) = ln 36.
    const FactoredFit failed{false, 0.0, 0.0, 0.0};
    const FastLmmMoments mom = fastlmm_weighted_moments(x, data, variant, ws);
    if (!mom.ok) return failed;
    const size_t m = data.p + (variant ? 1 : 0);
    // An A that is not positive definite ends the evaluation here.
    if (!cholesky_in_place(std::span<double>(ws.a.data(), m * m), m)) return failed;
    double la = 0.0;
    for (size_t j = 0; j < m; ++j) la += std::log(ws.a[j * m + j]);
    la *= 2.0;
    cholesky_solve_in_place(std::span<const double>(ws.a.data(), m * m), m, std::span<const double>(ws.c.data(), m),
                            std::span<double>(ws.beta.data(), m));
    const double rss = fastlmm_weighted_rss(data, variant, ws, mom.q);
    if (!(std::isfinite(rss) && rss > 0.0)) return failed;
    return {true, mom.lv, la, rss};
}

}  // namespace

// −REML = ½·(log det A + lv + ν·ln RSS) − c_reml, the quantity Brent minimises; ν ≤ 0 or a failed
// fit gives kFastLmmRemlFailure.
double fastlmm_neg_reml(double x, const FastLmmNullData& data, const FastLmmVariant* variant, FastLmmWorkspace& ws,
                        double nu, double c_reml) {
    if (nu <= 0.0) return kFastLmmRemlFailure;
    const FactoredFit fit = factored_fit(x, data, variant, ws);
    if (!fit.ok) return kFastLmmRemlFailure;
    return 0.5 * (fit.la + fit.lv + nu * std::log(fit.rss)) - c_reml;
}

// ML log-likelihood −½·(lv + n·ln RSS) + c_ml; a failed fit or a non-finite value becomes NaN.
double fastlmm_ml_loglike(double x, const FastLmmNullData& data, const FastLmmVariant* variant,
                          FastLmmWorkspace& ws, double n_f, double c_ml) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FactoredFit fit = factored_fit(x, data, variant, ws);
    if (!fit.ok) return nan;
    const double value = -0.5 * (fit.lv + n_f * std::log(fit.rss)) + c_ml;
    return std::isfinite(value) ? value : nan;
}

// out.data points into out.cs's vectors, so the two must stay together; the data takes the basis
// rank as its column count in place of p.
Result<FastLmmColumnSpaceData> fastlmm_column_space_data(const double* s, const double* u1x, const double* u2x,
                                                         const double* u1y, const double* u2y, size_t k, size_t n,
                                                         size_t p) {
    FastLmmColumnSpaceData out;
    TV_ASSIGN(out.cs, low_rank_column_space(u1x, u2x, u1y, u2y, k, n, p));
    const LowRankColumnSpace& cs = out.cs;
    TV_ASSIGN(out.data,
              fastlmm_null_data(s, cs.u1x.data(), cs.u2x.data(), cs.u1y.data(), cs.u2y.data(), k, n, cs.rank));
    return out;
}

// Minimises −REML over [low, high] from the midpoint with ν = n − p. With exact_fit every
// evaluation returns the failure value and ML is NaN. Returns λ = 10^best.x, the ML log-likelihood
// there, and the REML value as −best.fx.
FastLmmNullFit fastlmm_reml_null_fit(const FastLmmNullData& data, FastLmmWorkspace& ws, double low, double high,
                                     uint64_t max_iter, double tol, bool exact_fit) {
    const double nu = static_cast<double>(data.n) - static_cast<double>(data.p);
    const double c_reml = loglike_constant(nu);
    const double n_f = static_cast<double>(data.n);
    const double c_ml = loglike_constant(n_f);
    const BrentResult best = brent_minimize_log10_lbd(
        [&](double x) { return exact_fit ? kFastLmmRemlFailure : fastlmm_neg_reml(x, data, nullptr, ws, nu, c_reml); },
        low, high, std::nullopt, tol, max_iter);
    const double ml = exact_fit ? std::numeric_limits<double>::quiet_NaN()
                                : fastlmm_ml_loglike(best.x, data, nullptr, ws, n_f, c_ml);
    return {std::pow(10.0, best.x), ml, -best.fx};
}

}  // namespace tavrel
