#include "math/aireml/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"

namespace tavrel {

namespace {

// Added to the diagonal of the AI matrix only.
constexpr double kAiDiagonalJitter = 1e-10;
constexpr double kMinAbsDet = 1e-18;
// A trial is accepted when its REML is at least the current REML minus this slack.
constexpr double kAcceptSlack = 1e-12;
constexpr int kMaxHalvings = 24;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// The floor of the reported values: min_var replaces a value below it or NaN.
double floored(double v, double min_var) { return (std::isnan(v) || v < min_var) ? min_var : v; }

// The floor of a trial component; a NaN sum counts as below it.
double trial_component(double current, double f, double delta, double min_var) {
    const double v = current + f * delta;
    return std::isnan(v) ? min_var : std::max(min_var, v);
}

double dot(std::span<const double> a, std::span<const double> b) {
    double acc = 0.0;
    for (size_t i = 0; i < a.size(); ++i) acc += a[i] * b[i];
    return acc;
}

}  // namespace

std::optional<AiRemlState> aireml_state_eval(std::span<const double> s, std::span<const double> xcov,
                                             std::span<const double> y_rot, size_t n, size_t p, double sigma_g,
                                             double sigma_e) {
    if (!finite_positive(sigma_g) || !finite_positive(sigma_e) || p >= n) return std::nullopt;
    AiRemlState st;
    st.n = n;
    st.p = p;
    st.x = xcov.first(n * p);

    st.w.resize(n);
    double log_det_v = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = s[i] * sigma_g + sigma_e;
        if (!finite_positive(v)) return std::nullopt;
        st.w[i] = 1.0 / v;
        log_det_v += std::log(v);
    }

    // The normal equations, accumulated sample by sample into the lower triangle, then mirrored. No ridge: the fit
    // passes an orthonormal basis of the covariates' column space, on which XᵀWX has its eigenvalues between the
    // smallest and the largest weight, and a ridge would only bias it (by an amount that depends on the units).
    std::vector<double> a(p * p, 0.0), xty(p, 0.0), xw(p);
    for (size_t i = 0; i < n; ++i) {
        const double* xi = xcov.data() + i * p;
        for (size_t j = 0; j < p; ++j) xw[j] = xi[j] * st.w[i];
        for (size_t j = 0; j < p; ++j) {
            xty[j] += y_rot[i] * xw[j];
            for (size_t k = 0; k <= j; ++k) a[j * p + k] += xw[j] * xi[k];
        }
    }
    for (size_t j = 0; j < p; ++j)
        for (size_t k = 0; k < j; ++k) a[k * p + j] = a[j * p + k];
    if (!cholesky_in_place(a, p)) return std::nullopt;
    double log_det_a = 0.0;
    for (size_t j = 0; j < p; ++j) log_det_a += std::log(a[j * p + j]);
    log_det_a *= 2.0;

    st.beta.resize(p);
    cholesky_solve_in_place(a, p, xty, st.beta);
    st.py.resize(n);
    double ypy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* xi = xcov.data() + i * p;
        double fit = 0.0;
        for (size_t j = 0; j < p; ++j) fit += xi[j] * st.beta[j];
        const double r = y_rot[i] - fit;
        st.py[i] = st.w[i] * r;
        ypy += st.w[i] * (r * r);
    }
    if (!finite_positive(ypy)) return std::nullopt;
    st.ypy = ypy;

    st.c_inv.assign(p * p, 0.0);
    std::vector<double> unit(p, 0.0), column(p);
    for (size_t j = 0; j < p; ++j) {
        unit[j] = 1.0;
        cholesky_solve_in_place(a, p, unit, column);
        unit[j] = 0.0;
        for (size_t k = 0; k < p; ++k) st.c_inv[k * p + j] = column[k];
    }

    const double nu = static_cast<double>(n - p);
    const double nd = static_cast<double>(n);
    st.reml = 0.5 * nu * (std::log(nu) - 1.0 - kLn2Pi) - 0.5 * (log_det_a + nu * std::log(ypy) + log_det_v);
    st.ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi) - 0.5 * (log_det_v + nd * std::log(ypy));
    return st;
}

std::vector<double> aireml_apply_p(const AiRemlState& st, std::span<const double> z) {
    const size_t n = st.n, p = st.p;
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = st.w[i] * z[i];
    if (p == 0) return b;
    std::vector<double> xtb(p, 0.0), t(p, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* xi = st.x.data() + i * p;
        for (size_t j = 0; j < p; ++j) xtb[j] += xi[j] * b[i];
    }
    for (size_t j = 0; j < p; ++j) {
        double acc = 0.0;
        for (size_t k = 0; k < p; ++k) acc += st.c_inv[j * p + k] * xtb[k];
        t[j] = acc;
    }
    for (size_t i = 0; i < n; ++i) {
        const double* xi = st.x.data() + i * p;
        double xt = 0.0;
        for (size_t j = 0; j < p; ++j) xt += xi[j] * t[j];
        b[i] -= st.w[i] * xt;
    }
    return b;
}

double aireml_trace_pd(const AiRemlState& st, std::span<const double> d) {
    const size_t n = st.n, p = st.p;
    double diag = 0.0;
    for (size_t i = 0; i < n; ++i) diag += d[i] * st.w[i];
    if (p == 0) return diag;
    std::vector<double> m(p * p, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* xi = st.x.data() + i * p;
        const double coef = d[i] * (st.w[i] * st.w[i]);
        for (size_t j = 0; j < p; ++j) {
            const double cj = coef * xi[j];
            for (size_t k = 0; k <= j; ++k) m[j * p + k] += cj * xi[k];
        }
    }
    for (size_t j = 0; j < p; ++j)
        for (size_t k = 0; k < j; ++k) m[k * p + j] = m[j * p + k];
    double trace_cm = 0.0;
    for (size_t j = 0; j < p; ++j)
        for (size_t k = 0; k < p; ++k) trace_cm += st.c_inv[j * p + k] * m[k * p + j];
    return diag - trace_cm;
}

Result<AiRemlNullFit> ai_reml_null_from_spectral(std::span<const double> s, std::span<const double> xcov,
                                                 std::span<const double> y_rot, size_t n, size_t p,
                                                 uint64_t max_iter, double tol, double min_var) {
    if (p >= n) return runtime_error(std::string(kMsgAiRemlNotMoreSamples));
    if (max_iter == 0) return runtime_error(std::string(kMsgAiRemlMaxIterZero));
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(y_rot[i])) return runtime_error(std::string(kMsgAiRemlYNonFinite));
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(s[i])) return runtime_error(std::string(kMsgAiRemlSNonFinite));
    if (!finite_positive(min_var)) min_var = kAiRemlDefaultMinVar;
    if (!finite_positive(tol)) tol = kAiRemlDefaultTol;

    // The fit runs on an orthonormal basis Q of xcov's column space and on y_rot's residual on it, in units of that
    // residual's root mean square: REML depends only on the column space and on y's variation, and every floor and
    // threshold below (the pivot test, min_var, the AI jitter, the det test) then meets a phenotype of unit scale
    // whatever the caller's units or mean.
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(xcov.first(n * p), n, p, "xcov"));
    // A y_rot that the columns explain to rounding has no residual to fit: the start state fails as for yPy = 0.
    if (fixed_effects_explain(fe, y_rot)) return runtime_error(std::string(kMsgAiRemlInitFailed));
    const size_t rank = fe.rank;
    std::vector<double> y = fixed_effects_residual(fe, y_rot);
    const double unit = scaled_norm(y.data(), n) / std::sqrt(static_cast<double>(n - rank));
    if (!finite_positive(unit)) return runtime_error(std::string(kMsgAiRemlInitFailed));
    for (double& v : y) v /= unit;
    const std::span<const double> q(fe.q);

    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += y[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dev = y[i] - mean;
        ss += dev * dev;
    }
    const double var_y = ss / (n > 1 ? static_cast<double>(n - 1) : 1.0);
    const double half = finite_positive(var_y) ? var_y / 2.0 : 0.5;
    double sigma_g = std::max(min_var, half), sigma_e = sigma_g;

    std::optional<AiRemlState> state = aireml_state_eval(s, q, y, n, rank, sigma_g, sigma_e);
    if (!state) return runtime_error(std::string(kMsgAiRemlInitFailed));

    const std::vector<double> ones(n, 1.0);
    std::vector<double> u(n);
    uint64_t iterations = 0;
    bool converged = false;
    for (;;) {
        const AiRemlState& cur = *state;
        const double trace_k = aireml_trace_pd(cur, s);
        const double trace_i = aireml_trace_pd(cur, ones);
        double q_k = 0.0, q_i = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double py2 = cur.py[i] * cur.py[i];
            q_k += s[i] * py2;
            q_i += py2;
        }
        for (size_t i = 0; i < n; ++i) u[i] = s[i] * cur.py[i];
        const std::vector<double> pu = aireml_apply_p(cur, u);
        const std::vector<double> pv = aireml_apply_p(cur, cur.py);
        const double a_gg = 0.5 * dot(u, pu) + kAiDiagonalJitter;
        const double a_ee = 0.5 * dot(cur.py, pv) + kAiDiagonalJitter;
        const double a_ge = 0.5 * dot(u, pv);
        ++iterations;

        const double det = a_gg * a_ee - a_ge * a_ge;
        if (!std::isfinite(det) || std::fabs(det) < kMinAbsDet) break;
        const double score_g = -0.5 * (trace_k - q_k);
        const double score_e = -0.5 * (trace_i - q_i);
        const double delta_g = (a_ee * score_g - a_ge * score_e) / det;
        const double delta_e = (a_gg * score_e - a_ge * score_g) / det;
        if (!std::isfinite(delta_g) || !std::isfinite(delta_e)) break;

        const double threshold = cur.reml - kAcceptSlack;
        std::optional<AiRemlState> trial;
        double next_g = 0.0, next_e = 0.0;
        double f = 1.0;
        for (int h = 0; h < kMaxHalvings; ++h, f *= 0.5) {
            next_g = trial_component(sigma_g, f, delta_g, min_var);
            next_e = trial_component(sigma_e, f, delta_e, min_var);
            trial = aireml_state_eval(s, q, y, n, rank, next_g, next_e);
            if (trial && std::isfinite(trial->reml) && trial->reml >= threshold) break;
            trial.reset();
        }
        if (!trial) break;

        const double rel_g = std::fabs(next_g - sigma_g) / std::max(min_var, sigma_g);
        const double rel_e = std::fabs(next_e - sigma_e) / std::max(min_var, sigma_e);
        double rel = 0.0;
        if (!std::isnan(rel_g)) rel = std::max(rel, rel_g);
        if (!std::isnan(rel_e)) rel = std::max(rel, rel_e);
        state = std::move(trial);
        sigma_g = next_g;
        sigma_e = next_e;
        if (rel < tol) {
            converged = true;
            break;
        }
        if (iterations >= max_iter) break;
    }

    const AiRemlState& fin = *state;
    AiRemlNullFit fit;
    fit.c = floored(fin.ypy / static_cast<double>(n - rank), min_var);
    const double rho = floored(sigma_e / sigma_g, min_var);
    fit.c_rho = fit.c * rho;
    fit.lbd = floored(fit.c_rho / fit.c, min_var);
    // Back to the caller's units: V scales by unit², yPy not at all, and REML on Q differs from REML on X by
    // ½·log det(XᵀX).
    const double log_unit = std::log(unit);
    fit.ml = fin.ml - static_cast<double>(n) * log_unit;
    fit.reml = fin.reml - static_cast<double>(n - rank) * log_unit - 0.5 * fe.log_det_xtx();
    fit.iterations = iterations;
    fit.converged = converged;
    return fit;
}

}  // namespace tavrel
