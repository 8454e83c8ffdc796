// The GRM-path solver: one eigendecomposition of K, then REML over x = log10 δ on the rotated phenotypes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "math/blas/blas.hpp"
#include "math/eigh/eigh.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/gs_native/gblup.hpp"
#include "stats/lmm/brent.hpp"

namespace tavrel {

namespace {

// Floor shared by every step of the objective: each s_i + δ below it is raised to it, and a c1 or
// Q at or below it makes the objective undefined.
constexpr double kFloor = 1e-12;

// The objective's working quantities: eigenvalues of K and the rotated phenotypes and all-ones vector.
struct GrmSpectrum {
    // `s` borrows the eigenvalues held by the local `eig` in gblup_reml_grm_eigen, so a spectrum
    // must not outlive that call; c_reml and c_ml are the parts of the two log-likelihoods that do
    // not depend on δ.
    const std::vector<double>* s = nullptr;
    std::vector<double> uy, u1;
    double c_reml = 0, c_ml = 0;
    double n = 0;
};

// Everything the objective forms at one δ.
struct GrmEvaluation {
    // L = Σ ln(s_i + δ), c1 = Σ u1_i²/(s_i + δ), beta the weighted least-squares intercept of the
    // centred y, Q the weighted residual sum of squares.
    double L = 0, c1 = 0, beta = 0, Q = 0, reml = 0, ml = 0;
    std::vector<double> w, r;  // filled only when asked for
};

// Nothing where the objective is undefined (it then counts as 1e100).
std::optional<GrmEvaluation> evaluate(const GrmSpectrum& sp, double delta, bool keep) {
    // `keep` asks for the weights w and residuals r, which only the final fit needs to build α.
    if (!(std::isfinite(delta) && delta > 0.0)) return std::nullopt;
    const std::vector<double>& s = *sp.s;
    const size_t n = s.size();
    GrmEvaluation e;
    double c0 = 0.0;
    if (keep) e.w.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double sum = s[i] + delta;
        const double d = sum > kFloor ? sum : kFloor;  // a NaN sum gives the floor too
        e.L += std::log(d);
        const double w = 1.0 / d;
        if (keep) e.w[i] = w;
        c0 += sp.uy[i] * sp.u1[i] * w;
        e.c1 += sp.u1[i] * sp.u1[i] * w;
    }
    // A c1 this small leaves the intercept without a usable denominator for beta = c0/c1.
    if (!(std::isfinite(e.c1) && e.c1 > kFloor)) return std::nullopt;
    e.beta = c0 / e.c1;
    if (keep) e.r.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double r = sp.uy[i] - e.beta * sp.u1[i];
        if (keep) e.r[i] = r;
        const double d = s[i] + delta > kFloor ? s[i] + delta : kFloor;
        e.Q += (1.0 / d) * r * r;
    }
    // Q is about zero at every δ when y lies in the intercept's span; ln Q would then be rounding
    // noise.
    if (!(std::isfinite(e.Q) && e.Q > kFloor)) return std::nullopt;
    // σ² is profiled out, which leaves −½[(n−1)·ln Q + ln|K+δI| + ln c1] for REML; ML drops the ln
    // c1 term and uses n instead of n−1.
    e.reml = sp.c_reml - 0.5 * ((sp.n - 1.0) * std::log(e.Q) + e.L + std::log(e.c1));
    e.ml = sp.c_ml - 0.5 * (sp.n * std::log(e.Q) + e.L);
    if (!std::isfinite(e.reml) || !std::isfinite(e.ml)) return std::nullopt;
    return e;
}

// Brent searches x = log10 δ, so x = −2 tests δ = 0.01; undefined points score 1e100 and push the
// search away.
double gblup_neg_reml(const GrmSpectrum& sp, double x) {
    const auto e = evaluate(sp, std::pow(10.0, x), false);
    return e ? -e->reml : 1e100;
}

}  // namespace

Result<GblupGrmEigenFit> gblup_reml_grm_eigen(GblupGrmEigenRequest req) {
    // Thread count 0 becomes 1, and counts above 2147483647 are capped there.
    BlasThreadGuard blas_threads(std::min<uint64_t>(std::max<uint64_t>(req.threads, 1), 2147483647));
    if (req.n <= 1) return runtime_error(std::string(kMsgGblupTooFewSamples));
    const size_t n = static_cast<size_t>(req.n);
    const double nd = static_cast<double>(n);
    double sum_y = 0.0;
    for (double v : req.y) sum_y += v;
    const double y_mean = sum_y / nd;
    std::vector<double> yc(n);
    for (size_t i = 0; i < n; ++i) yc[i] = req.y[i] - y_mean;

    const auto t0 = std::chrono::steady_clock::now();
    TV_ASSIGN(SymmetricEigh eig, symmetric_eigh_from_env(req.grm, n));
    const double eigh_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // K is released once decomposed; only the eigenvalues and eigenvectors are kept.
    req.grm = {};
    if (!eig.eigenvectors) return runtime_error("eigh internal error: missing eigenvectors");
    const std::vector<double>& U = *eig.eigenvectors;

    // uy = Uᵀy_c and u1 = Uᵀ1, U row-major (eigenvector i in column i), walked row by row.
    GrmSpectrum sp;
    sp.s = &eig.eigenvalues;
    sp.uy.assign(n, 0.0);
    sp.u1.assign(n, 0.0);
    // Row j of U holds component j of every eigenvector, so adding row[i]·yc[j] into uy[i] builds
    // (Uᵀy_c)_i while reading U contiguously.
    for (size_t j = 0; j < n; ++j) {
        const double* row = U.data() + j * n;
        const double yj = yc[j];
        for (size_t i = 0; i < n; ++i) {
            sp.uy[i] += row[i] * yj;
            sp.u1[i] += row[i];
        }
    }
    sp.n = nd;
    // With σ² profiled at Q/(n−1) (REML) or Q/n (ML); for n = 3, c_reml = ln 2 − 1 − ln 2π.
    sp.c_reml = 0.5 * (nd - 1.0) * (std::log(nd - 1.0) - 1.0 - kLn2Pi);
    sp.c_ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi);

    // Refused only after the eigendecomposition, so its failures are reported first.
    if (req.exact_fit) return runtime_error(std::string(kMsgGblupOptimumFailed));
    const double x_hat =
        brent_minimize_log10_lbd([&](double x) { return gblup_neg_reml(sp, x); }, req.low, req.high, std::nullopt,
                                 req.tol, req.max_iter)
            .x;
    const double delta = std::pow(10.0, x_hat);
    const auto e = evaluate(sp, delta, true);
    if (!e) return runtime_error(std::string(kMsgGblupOptimumFailed));

    GblupGrmEigenFit fit;
    fit.delta = delta;
    fit.ml_loglik = e->ml;
    fit.reml_loglik = e->reml;
    fit.eigh_seconds = eigh_seconds;
    fit.alpha.assign(n, 0.0);
    std::vector<double> wr(n);
    // α = U·diag(w)·r, which equals (K+δ̂I)⁻¹(y_c − β·1).
    for (size_t k = 0; k < n; ++k) wr[k] = e->w[k] * e->r[k];
    for (size_t j = 0; j < n; ++j) {
        const double* row = U.data() + j * n;
        double acc = 0.0;
        for (size_t k = 0; k < n; ++k) acc += row[k] * wr[k];
        fit.alpha[j] = acc;
    }
    // The REML profile value of σ²g; the max keeps the divisor at 1 or more.
    fit.sigma_g2 = e->Q / std::max(nd - 1.0, 1.0);
    fit.sigma_e2 = delta * fit.sigma_g2;
    double s_sum = 0.0;
    for (double s : eig.eigenvalues) s_sum += s;
    // Genetic variance is trace(K)/n·σ²g, so h2 = var_g/(var_g + δσ²g); with trace(K)/n = 1 and δ
    // = 1, h2 = 0.5.
    const double var_g = std::max(s_sum / nd, 0.0) * fit.sigma_g2;
    const double denom = fit.sigma_e2 + var_g;
    fit.h2 = (std::isfinite(denom) && denom > 0.0) ? var_g / denom : std::numeric_limits<double>::quiet_NaN();
    // The intercept is reported on y's scale, so the mean removed from y before rotation is added
    // back.
    fit.intercept = y_mean + e->beta;
    fit.eigh_backend = eig.driver_label;
    return fit;
}

}  // namespace tavrel
