// The Adam-accelerated EM fit in single precision: EM step, Adam on P, Adam on Q, and every check interval a
// log-likelihood check that keeps the best P and Q, lowers the learning rate on a miss and stops on convergence or
// on the second miss in a row.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "stats/adamixture/admixture.hpp"

namespace tavrel::admx {

namespace {

// The working state of a run, allocated once before the loop.
struct FitState {
    // p and q are the current estimates and p_best and q_best hold the best checked pair; the m_
    // and v_ vectors are Adam's first and second moments; p_em and q_em receive the EM step's
    // results; em_counts and em_sums are its scratch space.
    std::vector<float> p, q, p_best, q_best, m_p, v_p, m_q, v_q, p_em, q_em, em_counts, em_sums;
    std::vector<double> per_variant;
    std::vector<float> loglik_qt;
};

Result<FitState> alloc_state(const Mat<const float>& p0, const Mat<const float>& q0, size_t m, size_t n, size_t K) {
    TV_ASSIGN(size_t mk, buffer_elems(m, K, "ADAM optimization P"));
    TV_ASSIGN(size_t nk, buffer_elems(n, K, "ADAM optimization Q"));
    FitState s;
    for (std::vector<float>* v : {&s.p, &s.p_best, &s.m_p, &s.v_p, &s.p_em}) {
        TV_ASSIGN(*v, try_alloc_vector<float>(mk, "ADAM optimization P"));
    }
    for (std::vector<float>* v : {&s.q, &s.q_best, &s.m_q, &s.v_q, &s.q_em, &s.em_sums}) {
        TV_ASSIGN(*v, try_alloc_vector<float>(nk, "ADAM optimization Q"));
    }
    TV_ASSIGN(s.em_counts, try_alloc_vector<float>(n, "ADAM optimization sample counts"));
    TV_ASSIGN(s.per_variant, try_alloc_vector<double>(m, "ADAM optimization log-likelihood"));
    // The flat copies of m·K and n·K values need contiguous p0 and q0, which adam_optimize_f32
    // checks before calling this.
    std::copy(p0.base, p0.base + mk, s.p.begin());
    std::copy(q0.base, q0.base + nk, s.q.begin());
    s.p_best = s.p;
    s.q_best = s.q;
    return s;
}

}  // namespace

Result<OptimizeResult> adam_optimize_f32(const GenoView& g, const Mat<const float>& p0, const Mat<const float>& q0,
                                         const OptimizeSettings& set) {
    if (g.rows != p0.rows || g.cols != q0.rows || p0.cols != q0.cols)
        return runtime_error(g_p_q_shape_text("P0", "Q0", g.rows, g.cols, p0.rows, p0.cols, q0.rows, q0.cols));
    const size_t m = g.rows, n = g.cols, K = p0.cols;
    if (m == 0 || n == 0 || K == 0) return runtime_error(kOptEmptyText);
    if (!p0.c_contiguous()) return runtime_error(kOptP0NotContiguousText);
    if (!q0.c_contiguous()) return runtime_error(kOptQ0NotContiguousText);

    TV_ASSIGN(FitState s, alloc_state(p0, q0, m, n, K));
    // A tile size too large for size_t is capped at SIZE_MAX, the default tile covers all n
    // samples, and 0 becomes 1.
    size_t tile = set.tile_cols ? static_cast<size_t>(std::min<uint64_t>(*set.tile_cols, SIZE_MAX)) : n;
    if (tile == 0) tile = 1;
    // A check interval of 0 is treated as 1.
    const uint64_t every = set.check_every == 0 ? 1 : set.check_every;
    const float beta1 = set.beta1, beta2 = set.beta2, eps = set.epsilon;
    // b1t and b2t hold β1^t and β2^t for the bias correction.
    float b1t = 1.0f, b2t = 1.0f, lr = set.lr;
    double best = -std::numeric_limits<double>::infinity();
    bool missed = false;
    uint64_t i = 0;
    auto loglik = [&] { return loglikelihood_f32_flat(g, s.p.data(), s.q.data(), K, s.per_variant, s.loglik_qt); };
    // bias returns 1/(1 − β^t), or 1 when 1 − β^t is within bias_zero of 0; for example β1 = 0.9
    // at t = 1 gives 10.
    auto bias = [](float bt) {
        const float d = 1.0f - bt;
        return std::fabs(d) < Clamps<float>::bias_zero ? 1.0f : 1.0f / d;
    };

    while (i < set.max_iter) {
        // The EM step writes p_em and q_em from the current p and q, and adam_rows then updates p,
        // q and their moments in place.
        TV_TRY(em_step_into_f32(g, s.p, s.q, s.p_em, s.q_em, s.em_counts, s.em_sums, tile));
        b1t = b1t * beta1;
        b2t = b2t * beta2;
        const float c1 = bias(b1t), c2 = bias(b2t);
        adam_rows<float>(m, K, s.p.data(), s.p_em.data(), s.m_p.data(), s.v_p.data(), lr, beta1, beta2, eps, c1, c2,
                         false, s.p.data(), s.m_p.data(), s.v_p.data());
        adam_rows<float>(n, K, s.q.data(), s.q_em.data(), s.m_q.data(), s.v_q.data(), lr, beta1, beta2, eps, c1, c2,
                         true, s.q.data(), s.m_q.data(), s.v_q.data());
        ++i;
        if (i % every != 0) continue;
        TV_ASSIGN(const double L, loglik());
        // The run stops when L is within 0.1 of the best value; the first check cannot stop it,
        // because best is −∞. This break happens before the best pair is saved.
        if (std::fabs(L - best) < 0.1) break;
        if (L > best) {
            s.p_best = s.p;
            s.q_best = s.q;
            best = L;
            missed = false;
        } else {
            // On a miss, lr is scaled by lr_decay and floored at min_lr, which is also used when
            // the product is NaN; a second miss in a row ends the run.
            const float lowered = lr * set.lr_decay;
            lr = (lowered < set.min_lr || std::isnan(lowered)) ? set.min_lr : lowered;
            if (missed) break;
            missed = true;
        }
    }
    // When no check ever improved on −∞, for example when max_iter is below the check interval,
    // the final state is evaluated and returned.
    if (!std::isfinite(best)) {
        TV_ASSIGN(best, loglik());
        s.p_best = s.p;
        s.q_best = s.q;
    }
    OptimizeResult r;
    r.p = std::move(s.p_best);
    r.q = std::move(s.q_best);
    r.loglik = best;
    r.iterations = i;
    return r;
}

}  // namespace tavrel::admx
