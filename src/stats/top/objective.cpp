/*
 * Evaluates and minimises the exact stacking objective. For each anchor row a, every row j gets
 * the score −Σ w_t·|P[a,t] − T[j,t]|. The loss is the log-softmax cross-entropy of the anchor's
 * own row, plus ½·l2·|w|². The gradient is |P_a − T_a| − E_p[d], and the Hessian is the softmax
 * covariance of the distances. top_exact_objective runs blocks of kExactLanes anchors through a
 * kernel chosen once by CPU features. Newton and BFGS iterate from uniform weights with Armijo
 * backtracking over projected, optionally normalised weights, and each reuses the accepted trial's
 * evaluation as the next iteration's.
 */
#include "stats/top/objective.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/checked.hpp"
#include "base/cpu.hpp"
#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"
#include "stats/top/exact_kernel.hpp"

namespace tavrel::top {
namespace {

constexpr std::string_view kExactEmpty = "exact TOP requires non-empty data.";
constexpr std::string_view kDampedDimension = "solve_damped_linear_system dimension mismatch.";
constexpr std::string_view kDampedFailed = "failed to solve damped Newton system.";

// Sums in index order over a's length; b must be at least as long.
double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// On acceptance, c holds the accepted weights and eval their evaluation. When nothing is accepted,
// the caller stops iterating and ignores both.
struct Armijo {
    bool accepted = false;
    std::vector<double> c;
    ExactEvaluation eval;
};

// Backtracking from (w, f) along d with slope q. The first trial is evaluated with the Hessian when asked (a
// Newton step is accepted at t = 1 most of the time, and the accepted trial then serves the next iteration).
Result<Armijo> armijo(const PreparedTop& p, const TopFitConfig& cfg, ExactObjectiveWorkspace& ws,
                      std::span<const double> w, double f, std::span<const double> d, double q,
                      bool hessian_first) {
    // The shrink factor is floored at 0.05 so the step does not vanish in a few trials: 0.5 gives
    // t = 1, 0.5, 0.25, …, while 0.01 or 0 becomes 0.05.
    const double shrink = cfg.line_search_shrink > 0.05 ? cfg.line_search_shrink : 0.05;
    const size_t k = w.size();
    Armijo out;
    out.c.assign(k, 0.0);
    double t = 1.0;
    for (uint64_t attempt = 0; attempt < cfg.max_backtracking; ++attempt) {
        // Projection and normalisation can move the trial off the line w + t·d, so the Armijo test
        // only approximates the directional model.
        for (size_t i = 0; i < k; ++i) out.c[i] = project_weight(w[i] + t * d[i]);
        if (cfg.normalize_weights) normalize_weights_inplace(out.c);
        TV_ASSIGN(out.eval, top_exact_objective(p.y_pred_std, p.y_true_std, p.n, p.k, out.c, cfg.l2, ws,
                                                hessian_first && attempt == 0));
        const double fc = out.eval.loss;
        // Accept on sufficient decrease (q < 0) or any finite strict decrease. A NaN loss fails
        // both tests and shrinks t.
        if (fc <= f + cfg.line_search_c1 * t * q || (std::isfinite(fc) && fc < f)) {
            out.accepted = true;
            return out;
        }
        t = t * shrink;
    }
    return out;
}

struct ExactStart {
    std::vector<double> w, best;
    double best_loss = std::numeric_limits<double>::infinity();
    double grad_norm = std::numeric_limits<double>::infinity();
};

// Uniform start: k = 4 gives every weight 0.25. An empty data set is rejected before any workspace
// is sized.
Result<ExactStart> exact_start(const PreparedTop& p) {
    if (p.n == 0) return value_error(std::string(kExactEmpty));
    ExactStart s;
    s.w.assign(p.k, 1.0 / static_cast<double>(p.k));
    s.best = s.w;
    return s;
}

// Normalisation is applied again to the returned weights when configured, and n_train records
// every prepared row.
SolverResult finish(const PreparedTop& p, const TopFitConfig& cfg, std::vector<double> w, double loss,
                    double grad_norm, uint64_t iterations, bool converged, const char* optimizer, TopSolver solver) {
    if (cfg.normalize_weights) normalize_weights_inplace(w);
    SolverResult r;
    r.weights = std::move(w);
    r.loss = loss;
    r.grad_norm = grad_norm;
    r.iterations = iterations;
    r.converged = converged;
    r.optimizer = optimizer;
    r.solver = solver;
    r.n_train = p.n;
    return r;
}

}  // namespace

// Every buffer is lane-interleaved: scores n × L, the Hessian terms k·k × L, and the per-trait
// buffers k × L. Each size is computed through buffer_elems before allocation, and any failure
// returns an error instead of a workspace.
Result<ExactObjectiveWorkspace> ExactObjectiveWorkspace::make(size_t n, size_t k) {
    ExactObjectiveWorkspace ws;
    TV_ASSIGN(size_t kk, buffer_elems(k, k, "exact objective Hessian"));
    TV_ASSIGN(size_t kk_lanes, buffer_elems(kk, kExactLanes, "exact objective Hessian"));
    TV_ASSIGN(size_t k_lanes, buffer_elems(k, kExactLanes, "exact objective buffers"));
    TV_ASSIGN(size_t n_lanes, buffer_elems(n, kExactLanes, "exact objective scores"));
    TV_ASSIGN(ws.scores, try_alloc_vector<double>(n_lanes, "exact objective scores"));
    TV_ASSIGN(ws.lanes_ee, try_alloc_vector<double>(kk_lanes, "exact objective Hessian"));
    TV_ASSIGN(ws.lanes_pa, try_alloc_vector<double>(k_lanes, "exact objective buffers"));
    TV_ASSIGN(ws.lanes_e, try_alloc_vector<double>(k_lanes, "exact objective buffers"));
    TV_ASSIGN(ws.lanes_d, try_alloc_vector<double>(k_lanes, "exact objective buffers"));
    return ws;
}

// The portable variant instantiates the shared kernel at the same lane count as the AVX2 build, so
// both fill identical layouts.
void exact_anchor_block_scalar(ExactBlockArgs& b) { exact_anchor_block_impl<kExactLanes>(b); }

namespace {
const KernelVariant<ExactBlockFn> kExactBlockVariants[2] = {
    {"scalar", SimdFeature::None, &exact_anchor_block_scalar},
    {"avx2", SimdFeature::Avx2, &exact_anchor_block_avx2},
};
}  // namespace

// The choice is made once, on first call, by choose_variant over the table above, and cached in a
// function-local static.
ExactBlockFn exact_anchor_block_kernel() {
    static const ExactBlockFn fn = choose_variant(kExactBlockVariants);
    return fn;
}

Result<ExactEvaluation> top_exact_objective(std::span<const double> y_pred_std, std::span<const double> y_true_std,
                                            size_t n, size_t k, std::span<const double> weights, double l2,
                                            ExactObjectiveWorkspace& ws, bool want_hessian, ExactBlockFn kernel) {
    const size_t nk = n * k;
    if (y_pred_std.size() != nk) return value_error(length_mismatch("y_pred_std", y_pred_std.size(), nk));
    if (y_true_std.size() != nk) return value_error(length_mismatch("y_true_std", y_true_std.size(), nk));
    if (weights.size() != k) return value_error("exact objective weight length mismatch.");
    for (size_t t = 0; t < k; ++t)
        if (!std::isfinite(weights[t])) return value_error(not_finite("weights", t));
    ExactEvaluation out;
    out.gradient.assign(k, 0.0);
    // The Hessian is allocated only when wanted. An empty hessian is how evaluate_at_weights tells
    // that an evaluation lacks one.
    if (want_hessian) {
        TV_ASSIGN(size_t kk, buffer_elems(k, k, "exact objective Hessian"));
        TV_ASSIGN(out.hessian, try_alloc_vector<double>(kk, "exact objective Hessian"));
    }
    if (kernel == nullptr) kernel = exact_anchor_block_kernel();
    const double* P = y_pred_std.data();
    const double* T = y_true_std.data();
    const double* w = weights.data();
    double* g = out.gradient.data();
    double* H = want_hessian ? out.hessian.data() : nullptr;
    constexpr size_t L = kExactLanes;
    ExactBlockArgs b;
    b.P = P;
    b.T = T;
    b.n = n;
    b.k = k;
    b.w = w;
    b.want_hessian = want_hessian;
    b.scores = ws.scores.data();
    b.lanes_pa = ws.lanes_pa.data();
    b.lanes_e = ws.lanes_e.data();
    b.lanes_ee = ws.lanes_ee.data();
    b.lanes_d = ws.lanes_d.data();
    const double* E = ws.lanes_e.data();
    const double* EE = ws.lanes_ee.data();
    double loss = 0.0;
    // The last block is padded by repeating its final anchor. With n = 10 and L = 4, a0 = 8, count
    // = 2 and the anchors are 8, 9, 9, 9. The padded lanes are computed but skipped by the l <
    // count loop.
    for (size_t a0 = 0; a0 < n; a0 += L) {
        const size_t count = std::min(L, n - a0);
        for (size_t l = 0; l < L; ++l) b.anchor[l] = a0 + std::min(l, count - 1);
        kernel(b);
        // Anchors are added in order, so the sums over anchors do not depend on the block width.
        for (size_t l = 0; l < count; ++l) {
            const size_t a = a0 + l;
            // Z includes exp(0) for the maximum score, so a value that is not finite and positive
            // can only come from non-finite scores.
            if (!(std::isfinite(b.z[l]) && b.z[l] > 0.0)) return value_error(std::string(kExactInvalidPartition));
            loss += b.loss_term[l];
            // Only the upper triangle (u ≥ t) is accumulated here; it is mirrored after all
            // anchors.
            if (want_hessian)
                for (size_t t = 0; t < k; ++t)
                    for (size_t u = t; u < k; ++u)
                        H[t * k + u] += EE[(t * k + u) * L + l] - E[t * L + l] * E[u * L + l];
            // The anchor's own distance minus its softmax-expected distance is the derivative of
            // log Z − s_a with respect to w_t.
            for (size_t t = 0; t < k; ++t) g[t] += std::fabs(P[a * k + t] - T[a * k + t]) - E[t * L + l];
        }
    }
    if (want_hessian)
        for (size_t t = 0; t < k; ++t)
            for (size_t u = 0; u < t; ++u) H[t * k + u] = H[u * k + t];
    // The penalty ½·l2·|w|² adds l2·w_t to the gradient and l2 to each Hessian diagonal entry. It
    // is skipped entirely for l2 ≤ 0.
    if (l2 > 0.0) {
        double sq = 0.0;
        for (size_t t = 0; t < k; ++t) {
            g[t] += l2 * w[t];
            if (want_hessian) H[t * k + t] += l2;
            sq += w[t] * w[t];
        }
        loss += 0.5 * l2 * sq;
    }
    out.loss = loss;
    return out;
}

// Solves (H + λI)·d = −g. Cholesky is tried first, and LU with pivoting is the fallback when the
// damped matrix is not positive definite. The division test rejects a k·k product that wrapped
// around and happened to match the size.
Result<std::vector<double>> solve_damped_linear_system(std::span<const double> hessian,
                                                       std::span<const double> gradient, double lambda) {
    const size_t k = gradient.size();
    if (hessian.size() != k * k || (k != 0 && hessian.size() / k != k))
        return value_error(std::string(kDampedDimension));
    std::vector<double> a(hessian.begin(), hessian.end());
    for (size_t i = 0; i < k; ++i) a[i * k + i] += lambda;
    std::vector<double> rhs(k), d(k);
    for (size_t i = 0; i < k; ++i) rhs[i] = -gradient[i];
    // Cholesky factors a copy, so the untouched a is still available for the LU fallback.
    std::vector<double> chol = a;
    if (cholesky_in_place(chol, k, 0.0)) {
        cholesky_solve_in_place(chol, k, rhs, d);
        return d;
    }
    std::vector<size_t> piv(k);
    if (!lu_factor_in_place(a, k, piv)) return value_error(std::string(kDampedFailed));
    lu_solve(a, k, piv, rhs, d);
    return d;
}

// Non-finite values (NaN included) and values below kMinWeight all map to kMinWeight.
double project_weight(double v) { return (std::isfinite(v) && v >= kMinWeight) ? v : kMinWeight; }

// Each weight is projected, then the weights are divided by their sum: {2, 6} gives {0.25, 0.75}.
// A sum that overflows to infinity falls back to uniform weights 1/size.
void normalize_weights_inplace(std::span<double> w) {
    double sum = 0.0;
    for (double& v : w) {
        v = project_weight(v);
        sum += v;
    }
    if (std::isfinite(sum) && sum > 0.0) {
        for (double& v : w) v = v / sum;
    } else {
        for (double& v : w) v = 1.0 / static_cast<double>(w.size());
    }
}

double euclidean_norm(std::span<const double> v) { return std::sqrt(dot(v, v)); }

namespace {

// The evaluation at st.w that starts a step: the accepted trial's (when it holds the Hessian, if one is wanted) or
// a new one. The gradient norm and the best point so far follow it.
Result<ExactEvaluation> evaluate_at_weights(const PreparedTop& p, const TopFitConfig& cfg, ExactObjectiveWorkspace& ws,
                                            ExactStart& st, std::optional<ExactEvaluation>& next, bool want_hessian) {
    ExactEvaluation ev;
    // The stored trial is reused unless a Hessian is wanted and the trial lacks one. It is cleared
    // either way, so it serves one iteration only.
    if (next && (!want_hessian || !next->hessian.empty())) {
        ev = std::move(*next);
    } else {
        TV_ASSIGN(ev, top_exact_objective(p.y_pred_std, p.y_true_std, p.n, p.k, st.w, cfg.l2, ws, want_hessian));
    }
    next.reset();
    st.grad_norm = euclidean_norm(ev.gradient);
    if (ev.loss < st.best_loss) {
        st.best = st.w;
        st.best_loss = ev.loss;
    }
    return ev;
}

}  // namespace

Result<SolverResult> solve_exact_newton(const PreparedTop& p, const TopFitConfig& cfg) {
    TV_ASSIGN(ExactStart st, exact_start(p));
    TV_ASSIGN(ExactObjectiveWorkspace ws, ExactObjectiveWorkspace::make(p.n, p.k));
    // The damping is floored at 1e-12 so the diagonal shift never vanishes.
    const double lambda = cfg.damping > 1e-12 ? cfg.damping : 1e-12;
    uint64_t iterations = 0;
    std::optional<ExactEvaluation> next;  // an accepted trial that already holds the Hessian at the new weights
    while (iterations < cfg.max_iter) {
        TV_ASSIGN(ExactEvaluation ev, evaluate_at_weights(p, cfg, ws, st, next, true));
        ++iterations;
        // Convergence returns the current weights. The exits after the loop return the best
        // weights seen, with the gradient norm of the last evaluated point.
        if (st.grad_norm <= cfg.tol)
            return finish(p, cfg, st.w, ev.loss, st.grad_norm, iterations, true, "newton", TopSolver::ExactNewton);
        TV_ASSIGN(std::vector<double> d, solve_damped_linear_system(ev.hessian, ev.gradient, lambda));
        double q = dot(ev.gradient, d);
        // A damped Newton direction that is not a descent direction (q ≥ 0 or non-finite) is
        // replaced by steepest descent, with q = −|g|².
        if (!(std::isfinite(q) && q < 0.0)) {
            for (size_t t = 0; t < p.k; ++t) d[t] = -ev.gradient[t];
            q = -dot(ev.gradient, ev.gradient);
        }
        // hessian_first asks for the Hessian on the first trial, so an accepted full step carries
        // everything the next iteration needs.
        TV_ASSIGN(Armijo ls, armijo(p, cfg, ws, st.w, ev.loss, d, q, true));
        if (!ls.accepted) break;
        st.w = ls.c;
        if (ls.eval.loss < st.best_loss) {
            st.best = ls.c;
            st.best_loss = ls.eval.loss;
        }
        next = std::move(ls.eval);
    }
    return finish(p, cfg, st.best, st.best_loss, st.grad_norm, iterations, false, "newton", TopSolver::ExactNewton);
}

// hi holds the inverse-Hessian approximation, starting at the identity. a_mat and tmp are scratch
// space for its rank-two update.
Result<SolverResult> solve_exact_bfgs(const PreparedTop& p, const TopFitConfig& cfg) {
    TV_ASSIGN(ExactStart st, exact_start(p));
    TV_ASSIGN(ExactObjectiveWorkspace ws, ExactObjectiveWorkspace::make(p.n, p.k));
    const size_t k = p.k;
    TV_ASSIGN(size_t kk, buffer_elems(k, k, "BFGS inverse Hessian"));
    TV_ASSIGN(std::vector<double> hi, try_alloc_vector<double>(kk, "BFGS inverse Hessian"));
    TV_ASSIGN(std::vector<double> a_mat, try_alloc_vector<double>(kk, "BFGS inverse Hessian"));
    TV_ASSIGN(std::vector<double> tmp, try_alloc_vector<double>(kk, "BFGS inverse Hessian"));
    const auto set_identity = [&] {
        for (size_t i = 0; i < kk; ++i) hi[i] = 0.0;
        for (size_t i = 0; i < k; ++i) hi[i * k + i] = 1.0;
    };
    set_identity();
    std::optional<std::vector<double>> prev_g;
    std::optional<ExactEvaluation> next;
    std::vector<double> d(k), s(k), y(k);
    uint64_t iterations = 0;
    while (iterations < cfg.max_iter) {
        TV_ASSIGN(ExactEvaluation ev, evaluate_at_weights(p, cfg, ws, st, next, false));
        ++iterations;
        if (st.grad_norm <= cfg.tol)
            return finish(p, cfg, st.w, ev.loss, st.grad_norm, iterations, true, "bfgs", TopSolver::ExactBfgs);
        // The search direction is d = −hi·g.
        for (size_t i = 0; i < k; ++i) {
            double acc = 0.0;
            for (size_t j = 0; j < k; ++j) acc += hi[i * k + j] * ev.gradient[j];
            d[i] = -acc;
        }
        double q = dot(ev.gradient, d);
        if (!(std::isfinite(q) && q < 0.0)) {
            for (size_t t = 0; t < k; ++t) d[t] = -ev.gradient[t];
            q = -dot(ev.gradient, ev.gradient);
        }
        TV_ASSIGN(Armijo ls, armijo(p, cfg, ws, st.w, ev.loss, d, q, false));
        if (!ls.accepted) break;
        const std::vector<double> w_old = st.w;
        st.w = ls.c;
        if (ls.eval.loss < st.best_loss) {
            st.best = ls.c;
            st.best_loss = ls.eval.loss;
        }
        const std::vector<double>& g_c = ls.eval.gradient;
        // The first accepted step only records its gradient; updates begin with the second, when
        // prev_g is the gradient at w_old.
        if (prev_g) {
            for (size_t i = 0; i < k; ++i) {
                s[i] = st.w[i] - w_old[i];
                y[i] = g_c[i] - (*prev_g)[i];
            }
            const double ys = dot(y, s);
            // The update keeps hi positive definite only when yᵀs > 0. Below 1e-12, or when
            // non-finite, hi is reset to the identity.
            if (std::isfinite(ys) && ys > 1e-12) {
                const double rho = 1.0 / ys;
                // Hi ← A·Hi·Aᵀ + ρ·s·sᵀ with A = I − ρ·s·yᵀ (so Aᵀ = I − ρ·y·sᵀ).
                for (size_t i = 0; i < k; ++i)
                    for (size_t j = 0; j < k; ++j) a_mat[i * k + j] = (i == j ? 1.0 : 0.0) - rho * s[i] * y[j];
                for (size_t i = 0; i < k; ++i)
                    for (size_t j = 0; j < k; ++j) {
                        double acc = 0.0;
                        for (size_t l = 0; l < k; ++l) acc += a_mat[i * k + l] * hi[l * k + j];
                        tmp[i * k + j] = acc;
                    }
                // Multiplies tmp by a_matᵀ by reading rows of a_mat, which avoids building the
                // transpose.
                for (size_t i = 0; i < k; ++i)
                    for (size_t j = 0; j < k; ++j) {
                        double acc = 0.0;
                        for (size_t l = 0; l < k; ++l) acc += tmp[i * k + l] * a_mat[j * k + l];
                        hi[i * k + j] = acc + rho * s[i] * s[j];
                    }
            } else {
                set_identity();
            }
        }
        prev_g = g_c;
        next = std::move(ls.eval);
    }
    return finish(p, cfg, st.best, st.best_loss, st.grad_norm, iterations, false, "bfgs", TopSolver::ExactBfgs);
}

}  // namespace tavrel::top
