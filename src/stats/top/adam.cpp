/*
 * Fits k trait weights with minibatch Adam. run_adam draws each batch of training rows, evaluates
 * one of two objectives, takes an Adam step and projects the weights. It keeps the weights of the
 * epoch with the lowest mean loss. minibatch_objective gathers the batch rows into a workspace and
 * reuses the exact objective. missing_aware_minibatch_objective computes, for each anchor row, a
 * softmax over negative weighted mean absolute distances on observed traits; its loss is the
 * anchor's −log probability of matching its own row. finish_batch turns both sums into batch means
 * and adds the L2 term, and one MinibatchWorkspace is reused across calls.
 */
#include "stats/top/adam.hpp"

#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "stats/top/exp_nonpositive.hpp"

namespace tavrel::top {
namespace {

constexpr std::string_view kMissingDistDimension = "missing_distance_and_grad dimension mismatch.";
constexpr std::string_view kMissingDistNoTraits =
    "missing_distance_and_grad received a reference row without observed traits.";

// P and T are n×k row-major, with row r starting at r·k, so each must hold exactly n·k values.
Status check_batch_inputs(std::span<const double> P, std::span<const double> T, size_t nk) {
    if (P.size() != nk) return value_error(length_mismatch("y_pred_std", P.size(), nk));
    if (T.size() != nk) return value_error(length_mismatch("y_true_std", T.size(), nk));
    return ok_status();
}

// Fails at the first weight that is NaN or infinite.
Status check_weights_finite(std::span<const double> w) {
    for (size_t t = 0; t < w.size(); ++t)
        if (!std::isfinite(w[t])) return value_error(not_finite("weights", t));
    return ok_status();
}

// Divides the summed loss and gradient by the batch size, then adds ½·l2·‖w‖² to the loss and l2·w
// to the gradient. Example: b = 4, total = 8 gives loss 2; l2 = 0.1 and w = (1, 1) add 0.1.
void finish_batch(BatchEvaluation& out, double total, size_t b, std::span<const double> w, double l2) {
    const double bn = static_cast<double>(b);
    for (double& g : out.gradient) g = g / bn;
    out.loss = total / bn;
    if (l2 > 0.0) {
        double sq = 0.0;
        for (size_t t = 0; t < w.size(); ++t) {
            out.gradient[t] += l2 * w[t];
            sq += w[t] * w[t];
        }
        out.loss += 0.5 * l2 * sq;
    }
}

// The distance of missing_distance_and_grad without its checks (the callers have made the lengths agree and the
// reference row has an observed trait) and, when grad is not null, its gradient.
double missing_distance_raw(const double* a, const double* b, const uint8_t* mask, const double* w, size_t k,
                            double* grad) {
    // d is the weighted mean absolute difference over the traits with mask != 0, and its gradient
    // in w_t is (|a_t − b_t| − d) / W. Example: differences (1, 3) with unit weights give S = 4, W
    // ≈ 2, d = 2, grad = (−0.5, 0.5).
    double S = 0.0, W = 1e-12;
    for (size_t t = 0; t < k; ++t) {
        if (mask[t] == 0) continue;
        S += w[t] * std::fabs(a[t] - b[t]);
        W += w[t];
    }
    // Keeps the divisor at least 1e-12 when the observed weights sum to zero or less.
    W = W > 1e-12 ? W : 1e-12;
    const double d = S / W;
    if (grad != nullptr)
        for (size_t t = 0; t < k; ++t) grad[t] = mask[t] == 1 ? (std::fabs(a[t] - b[t]) - d) / W : 0.0;
    return d;
}

// w holds the current weights and best the snapshot at the best epoch. grad_norm is the last
// step's norm and steps counts every Adam step.
struct AdamRun {
    std::vector<double> w, best;
    double best_loss = std::numeric_limits<double>::infinity();
    double grad_norm = std::numeric_limits<double>::infinity();
    uint64_t steps = 0;
    bool converged = false;
};

// The loop shared by both solvers: `rows` are the training rows (position p stands for rows[p]).
template <class Objective>
Result<AdamRun> run_adam(const PreparedTop& p, const TopFitConfig& cfg, std::span<const uint64_t> rows,
                         Objective&& objective) {
    const uint64_t N = rows.size();
    // The batch size is max(batch_size, 2) capped at N, and an epoch has ceil(N / B) batches.
    // Example: N = 10, batch_size = 4 gives B = 4, nb = 3.
    const uint64_t cap = cfg.batch_size > 2 ? cfg.batch_size : 2;
    const uint64_t B = N < cap ? N : cap;
    const uint64_t nb = std::max<uint64_t>(1, (N + B - 1) / B);
    TV_ASSIGN(MinibatchWorkspace ws, MinibatchWorkspace::make(B, p.k));
    TV_ASSIGN(std::vector<uint64_t> batch, try_alloc_vector<uint64_t>(B, "minibatch rows"));
    AdamRun run;
    run.w.assign(p.k, 1.0 / static_cast<double>(p.k));
    run.best = run.w;
    AdamState st;
    st.m.assign(p.k, 0.0);
    st.v.assign(p.k, 0.0);
    // The generator is seeded from cfg.seed, so equal inputs and config draw the same batches.
    SeededRng rng = SeededRng::seed(cfg.seed);
    for (uint64_t epoch = 0; epoch < cfg.epochs; ++epoch) {
        double loss_sum = 0.0, gnorm_sum = 0.0;
        for (uint64_t bi = 0; bi < nb; ++bi) {
            // Positions index into rows and are translated to row ids. Whether cap ≥ N or not,
            // there are exactly B of them.
            const std::vector<uint64_t> pos = draw_batch_positions(rng, N, cap);
            for (uint64_t i = 0; i < B; ++i) batch[i] = rows[pos[i]];
            TV_ASSIGN(BatchEvaluation ev, objective(std::span<const uint64_t>(batch), run.w, ws));
            // The norm is taken from the gradient before the step.
            const double gn = euclidean_norm(ev.gradient);
            adam_step(st, run.w, ev.gradient, cfg.learning_rate, cfg.beta1, cfg.beta2, cfg.eps,
                      cfg.normalize_weights);
            loss_sum += ev.loss;
            gnorm_sum += gn;
            run.grad_norm = gn;
            ++run.steps;
        }
        const double nbd = static_cast<double>(nb);
        // Selection uses the epoch's mean batch loss. The snapshot is the weights after the
        // epoch's last step.
        if (loss_sum / nbd < run.best_loss) {
            run.best = run.w;
            run.best_loss = loss_sum / nbd;
        }
        // Stops after the first epoch whose mean gradient norm is at most tol.
        if (gnorm_sum / nbd <= cfg.tol) {
            run.converged = true;
            break;
        }
    }
    if (cfg.normalize_weights) normalize_weights_inplace(run.best);
    return run;
}

// With no epochs run, loss and grad_norm stay infinite and the weights stay uniform at 1/k.
SolverResult to_result(AdamRun&& run, const char* optimizer, uint64_t n_train) {
    SolverResult r;
    r.weights = std::move(run.best);
    r.loss = run.best_loss;
    r.grad_norm = run.grad_norm;
    r.iterations = run.steps;
    r.converged = run.converged;
    r.optimizer = optimizer;
    r.solver = TopSolver::MinibatchAdam;
    r.n_train = n_train;
    return r;
}

}  // namespace

// Sizes the buffers for b rows of k traits. b·k comes from buffer_elems, whose failure is
// returned. own, cur and e are k-long scratch for the missing-aware gradient.
Result<MinibatchWorkspace> MinibatchWorkspace::make(size_t b, size_t k) {
    MinibatchWorkspace ws;
    TV_ASSIGN(ws.scores, try_alloc_vector<double>(b, "minibatch scores"));
    TV_ASSIGN(size_t bk, buffer_elems(b, k, "minibatch rows"));
    TV_ASSIGN(ws.batch_p, try_alloc_vector<double>(bk, "minibatch rows"));
    TV_ASSIGN(ws.batch_t, try_alloc_vector<double>(bk, "minibatch rows"));
    TV_ASSIGN(ws.exact, ExactObjectiveWorkspace::make(b, k));
    ws.own.assign(k, 0.0);
    ws.cur.assign(k, 0.0);
    ws.e.assign(k, 0.0);
    return ws;
}

Result<BatchEvaluation> minibatch_objective(std::span<const double> P, std::span<const double> T, size_t n, size_t k,
                                            std::span<const uint64_t> batch, std::span<const double> w, double l2,
                                            MinibatchWorkspace& ws) {
    TV_TRY(check_batch_inputs(P, T, n * k));
    if (w.size() != k) return value_error("minibatch objective weight length mismatch.");
    if (batch.empty()) return value_error("minibatch objective requires a non-empty batch.");
    TV_TRY(check_weights_finite(w));
    const size_t b = batch.size();
    // The batch objective is the exact objective of the batch's rows (same per-anchor arithmetic and order),
    // without its Hessian, divided by the batch size.
    if (ws.batch_p.size() != b * k) {
        TV_ASSIGN(ws, MinibatchWorkspace::make(b, k));
    }
    // Copies the batch rows into contiguous b×k buffers in batch order.
    for (size_t q = 0; q < b; ++q)
        for (size_t t = 0; t < k; ++t) {
            ws.batch_p[q * k + t] = P[batch[q] * k + t];
            ws.batch_t[q * k + t] = T[batch[q] * k + t];
        }
    // Called with l2 = 0 and without the Hessian. L2 and the division by b are applied once, in
    // finish_batch.
    auto ev = top_exact_objective(ws.batch_p, ws.batch_t, b, k, w, 0.0, ws.exact, false);
    if (!ev.ok()) {
        // The exact objective's partition error is reworded for this caller; any other error
        // passes through unchanged.
        if (ev.error().text() == kExactInvalidPartition)
            return value_error("minibatch objective produced invalid partition function.");
        return std::move(ev).error();
    }
    BatchEvaluation out;
    out.gradient = std::move(ev->gradient);
    finish_batch(out, ev->loss, b, w, l2);
    return out;
}

Result<double> missing_distance_and_grad(std::span<const double> a, std::span<const double> b,
                                         std::span<const uint8_t> mask, std::span<const double> w,
                                         std::span<double> grad) {
    const size_t k = a.size();
    if (b.size() != k || mask.size() != k || w.size() != k || grad.size() != k)
        return value_error(std::string(kMissingDistDimension));
    bool any = false;
    // A row with no observed trait zeroes grad and fails rather than returning a distance.
    for (uint8_t v : mask) any = any || v != 0;
    if (!any) {
        for (double& g : grad) g = 0.0;
        return value_error(std::string(kMissingDistNoTraits));
    }
    const double d = missing_distance_raw(a.data(), b.data(), mask.data(), w.data(), k, grad.data());
    return d;
}

Result<BatchEvaluation> missing_aware_minibatch_objective(std::span<const double> P, std::span<const double> T,
                                                          std::span<const uint8_t> mask, size_t n, size_t k,
                                                          std::span<const uint64_t> batch,
                                                          std::span<const double> w, double l2,
                                                          MinibatchWorkspace& ws) {
    TV_TRY(check_batch_inputs(P, T, n * k));
    if (mask.size() != n * k) return value_error("observed_mask length mismatch.");
    if (w.size() != k) return value_error("minibatch missing-aware objective weight length mismatch.");
    if (batch.empty()) return value_error("minibatch missing-aware objective requires a non-empty batch.");
    TV_TRY(check_weights_finite(w));
    const size_t b = batch.size();
    // The score buffer only grows.
    if (ws.scores.size() < b) ws.scores.resize(b);
    // A batch row without observed traits fails in missing_distance_and_grad; the solver never draws one.
    for (size_t q = 0; q < b; ++q) {
        bool any = false;
        for (size_t t = 0; t < k; ++t) any = any || mask[batch[q] * k + t] != 0;
        if (!any) return value_error(std::string(kMissingDistNoTraits));
    }
    BatchEvaluation out;
    out.gradient.assign(k, 0.0);
    double* s = ws.scores.data();
    double* G = ws.own.data();
    double* cur = ws.cur.data();
    double* E = ws.e.data();
    double total = 0.0;
    // For anchor l: s_q = −d(P_l, T_q). The loss adds log Σ exp(s_q − m) + m + d_l = −log p_l, and
    // the gradient adds ∂d_l/∂w − Σ p_q ∂d_q/∂w.
    for (size_t l = 0; l < b; ++l) {
        const double* pa = P.data() + batch[l] * k;
        // m is the row maximum, so every exponent s_q − m is at most 0.
        double m = -std::numeric_limits<double>::infinity();
        double d_l = 0.0;
        for (size_t q = 0; q < b; ++q) {
            const size_t r = batch[q];
            const double d = missing_distance_raw(pa, T.data() + r * k, mask.data() + r * k, w.data(), k,
                                                  q == l ? G : nullptr);
            s[q] = -d;
            if (q == l) d_l = d;
            if (s[q] > m) m = s[q];
        }
        double Z = 0.0;
        // Example: distances (1, 2) give s = (−1, −2), m = −1, terms (1, ≈0.368) and Z ≈ 1.368.
        // For l = 0 the loss is log 1.368 ≈ 0.313.
        for (size_t q = 0; q < b; ++q) s[q] = exp_nonpositive(s[q] - m);
        for (size_t q = 0; q < b; ++q) Z += s[q];
        // Rejects a Z that is NaN, infinite or not positive, for instance from non-finite P or T
        // values.
        if (!(std::isfinite(Z) && Z > 0.0))
            return value_error("minibatch missing-aware objective produced invalid partition function.");
        total += std::log(Z) + m + d_l;
        for (size_t t = 0; t < k; ++t) E[t] = 0.0;
        for (size_t q = 0; q < b; ++q) {
            const size_t r = batch[q];
            // The second pass recomputes each distance's gradient into cur; the first pass kept
            // only the anchor's own gradient, in G.
            missing_distance_raw(pa, T.data() + r * k, mask.data() + r * k, w.data(), k, cur);
            const double pq = s[q] / Z;
            for (size_t t = 0; t < k; ++t) E[t] += pq * cur[t];
        }
        for (size_t t = 0; t < k; ++t) out.gradient[t] += G[t] - E[t];
    }
    finish_batch(out, total, b, w, l2);
    return out;
}

void adam_step(AdamState& st, std::span<double> w, std::span<const double> g, double learning_rate, double beta1,
               double beta2, double eps, bool normalize) {
    // Bias-corrected Adam. The corrections are floored at 1e-12, and the !(c ≥ 1e-12) form also
    // catches NaN. At t = 1 with beta1 = 0.9: c1 = 0.1, m = 0.1·g and m / c1 = g.
    st.t += 1;
    const double td = static_cast<double>(st.t);
    double c1 = 1.0 - std::pow(beta1, td), c2 = 1.0 - std::pow(beta2, td);
    if (!(c1 >= 1e-12)) c1 = 1e-12;
    if (!(c2 >= 1e-12)) c2 = 1e-12;
    for (size_t i = 0; i < w.size(); ++i) {
        st.m[i] = (1.0 - beta1) * g[i] + beta1 * st.m[i];
        st.v[i] = beta2 * st.v[i] + (1.0 - beta2) * (g[i] * g[i]);
        w[i] = w[i] - learning_rate * (st.m[i] / c1) / (std::sqrt(st.v[i] / c2) + eps);
        // Each weight is projected after its update; normalization, when asked for, runs on the
        // whole vector afterwards.
        w[i] = project_weight(w[i]);
    }
    if (normalize) normalize_weights_inplace(w);
}

std::vector<uint64_t> draw_batch_positions(SeededRng& rng, uint64_t n_rows, uint64_t cap) {
    // When cap covers every row, all positions are returned in order; otherwise cap distinct
    // positions are sampled.
    if (cap >= n_rows) {
        std::vector<uint64_t> all(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i) all[i] = i;
        return all;
    }
    return sample_without_replacement(rng, n_rows, cap);
}

Result<SolverResult> solve_minibatch_adam(const PreparedTop& p, const TopFitConfig& cfg) {
    if (p.n == 0) return value_error("mini-batch TOP requires non-empty data.");
    TV_ASSIGN(std::vector<uint64_t> rows, try_alloc_vector<uint64_t>(p.n, "minibatch rows"));
    // Every row trains, so positions equal row ids.
    for (uint64_t i = 0; i < p.n; ++i) rows[i] = i;
    TV_ASSIGN(AdamRun run, run_adam(p, cfg, rows, [&](std::span<const uint64_t> batch, std::span<const double> w,
                                                      MinibatchWorkspace& ws) {
                  return minibatch_objective(p.y_pred_std, p.y_true_std, p.n, p.k, batch, w, cfg.l2, ws);
              }));
    return to_result(std::move(run), "adam", p.n);
}

Result<SolverResult> solve_missing_aware_adam(const PreparedTop& p, const TopFitConfig& cfg) {
    if (p.n == 0) return value_error("missing-aware mini-batch TOP requires non-empty data.");
    // With N ≥ 2 and cap ≥ 2, each batch holds at least two observed rows.
    if (p.observed_rows.size() < 2) return value_error("missing-aware mini-batch TOP requires >=2 observed samples.");
    TV_ASSIGN(AdamRun run, run_adam(p, cfg, p.observed_rows, [&](std::span<const uint64_t> batch,
                                                                 std::span<const double> w, MinibatchWorkspace& ws) {
                  return missing_aware_minibatch_objective(p.y_pred_std, p.y_true_std, p.observed_mask, p.n, p.k,
                                                           batch, w, cfg.l2, ws);
              }));
    // n_train counts only the observed rows.
    return to_result(std::move(run), "adam-missing-aware", p.observed_rows.size());
}

}  // namespace tavrel::top
