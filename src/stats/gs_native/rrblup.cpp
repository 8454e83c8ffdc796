/*
 * Fits ridge-regression marker effects (rrBLUP) by preconditioned conjugate gradients on the
 * standardised packed markers, without forming the marker matrix. run_rrblup_pcg_bed checks the
 * scalars, prepares the input, rescales and centres y and builds the marker view.
 * rrblup_pcg_packed sets the BLAS thread count for the call. solve first runs a pre-pass giving
 * X'y and 1/(‖x_i‖²+λ), then solves (X'X+λI)β = X'y, each operator step being Xv followed by
 * X'(Xv). Predictions are Xβ on the train and test subsets; the caller scales them back to y's
 * unit.
 */
#include "stats/gs_native/rrblup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/linalg.hpp"
#include "math/pcg/pcg.hpp"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Sample variance with denominator count - 1 (0 below two values): mean first, then squared deviations.
double sample_variance(std::span<const double> v) {
    if (v.size() < 2) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return ss / static_cast<double>(v.size() - 1);
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// rhs and inv_diag hold one entry per kept marker; diag_sum is the sum of every marker's ‖x_i‖²
// over the training samples, later turned into mean_diag.
struct PrePass {
    std::vector<float> rhs, inv_diag;
    double diag_sum = 0.0;
};

// The path is chosen per block, so a shorter last block can switch paths: with block_rows 4096 and
// 500 samples, full blocks hold 2,048,000 values (at least 2^20, the fused path), while a last
// block of 100 rows holds 50,000 values and goes to decode plus BLAS.
Result<PrePass> run_pre_pass(const RrblupPcgParams& p, const ProductContext& ctx) {
    const uint64_t m = p.markers.m;
    const size_t n_train = p.train.size();
    PrePass out;
    TV_ASSIGN(out.rhs, try_alloc_vector<float>(m, "rrBLUP right-hand side"));
    TV_ASSIGN(out.inv_diag, try_alloc_vector<float>(m, "rrBLUP preconditioner"));
    const auto t_start = Clock::now();
    double t_decode = 0.0, t_rhs = 0.0, t_diag = 0.0;
    const uint64_t b = p.block_rows;
    if (m > 0 && n_train > 0) {
        // Both sizes must fit BLAS's int before any block reaches xt_mul_block.
        TV_TRY(blas_dim(n_train, "n_train"));
        TV_TRY(blas_dim(b, "block_rows"));
        TV_ASSIGN(const size_t n_buf, buffer_elems(b, n_train, "rrBLUP decode buffer"));
        std::vector<float> buf;  // only for blocks that are decoded before their product
        std::vector<float> tmp(b);
        // Polls after about 64 blocks' worth of rows; the saturating product keeps a huge
        // block_rows from wrapping to a small threshold.
        BlockPoll poll{saturating_mul(64, b)};
        std::vector<double> row_sums(b);
        for (uint64_t a = 0; a < m; a += b) {
            // For example, m = 10000 and b = 4096 give blocks of 4096, 4096 and 1808 rows.
            const size_t c = static_cast<size_t>(std::min<uint64_t>(b, m - a));
            auto t0 = Clock::now();
            if (xt_parallel_kernel(c, n_train, ctx.pool)) {
                // Decoding, right-hand side and diagonal in one pass of the pool's tasks (timed as rhs).
                TV_TRY(fused_rhs_diag_block(p.markers, p.train, a, c, p.y_centred.data(), p.lambda_value,
                                            out.rhs.data(), out.inv_diag.data(), row_sums.data(), ctx.pool));
                // row_sums covers only this block, so it is added to the total here.
                for (size_t i = 0; i < c; ++i) out.diag_sum += row_sums[i];
                t_rhs += seconds_since(t0);
                TV_TRY(poll.after(c, ctx.inter));
                continue;
            }
            // Allocated lazily, so when every block takes the fused path no c·n_train buffer is
            // ever allocated.
            if (buf.empty()) {
                TV_ASSIGN(buf, try_alloc_vector<float>(n_buf, "rrBLUP decode buffer"));
            }
            TV_TRY(decode_marker_block(p.markers, p.train, a, c, buf.data(), std::optional<PoolRef>(ctx.pool)));
            t_decode += seconds_since(t0);
            t0 = Clock::now();
            xt_mul_block(buf.data(), c, n_train, p.y_centred.data(), tmp.data(), ctx.pool);
            t_rhs += seconds_since(t0);
            t0 = Clock::now();
            // Runs after xt_mul_block because it takes that block's X'y from tmp. Using the
            // decoded rows and the offset a, it fills rows a .. a+c of rhs and inv_diag and
            // returns the block's share of diag_sum.
            out.diag_sum += row_norms_inverse_diagonal(std::span<const float>(buf.data(), c * n_train), n_train, a,
                                                       p.lambda_value, std::span<const float>(tmp.data(), c),
                                                       out.rhs, out.inv_diag, p.pool.get());
            t_diag += seconds_since(t0);
            TV_TRY(poll.after(c, ctx.inter));
        }
    } else {
        // No sample or no marker: X is empty, b = 0 and the diagonal is λ alone.
        for (auto& d : out.inv_diag) d = 1.0f / std::max(p.lambda_value, 1e-12f);
    }
    if (p.stage_timing) {
        // The total is floored so that the shares never divide by zero; "other" is the time none
        // of the three timers saw, clamped at 0.
        const double total = std::max(seconds_since(t_start), 1e-12);
        const double dec = std::max(t_decode, 0.0), rhs = std::max(t_rhs, 0.0), diag = std::max(t_diag, 0.0);
        const double other = std::max(total - (dec + rhs + diag), 0.0);
        std::string line = "rrBLUP-PCG pre-pass timing " + format_seconds_share("decode", dec, total) + " " +
                           format_seconds_share("rhs", rhs, total) + " " + format_seconds_share("diag", diag, total) +
                           " " + format_seconds_share("other", other, total) + " total=" + format_seconds(total) +
                           "s\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return out;
}

Result<std::vector<float>> predict(const RrblupPcgParams& p, const SampleSubset& samples,
                                   std::span<const float> beta, const ProductContext& ctx) {
    return pcg_x_mul_rows(p.markers, samples, beta, p.block_rows, ctx, nullptr);
}

// The pre-pass product context has no scratch, so it decodes into its own buffers. The solver's
// context shares one scratch buffer across its two products per iteration.
Result<RrblupPcgResult> solve(const RrblupPcgParams& p, Interaction& inter) {
    ProductContext ctx{p.pool, &inter, nullptr};
    TV_ASSIGN(PrePass pre, run_pre_pass(p, ctx));

    PcgStageTimes times;
    const auto solve_start = Clock::now();
    PcgProgressContext progress;
    progress.progress_every = p.progress_every;
    progress.inter = &inter;
    progress.stage_timing = p.stage_timing;
    progress.stage_times = &times;
    progress.log_every = p.log_every;
    progress.solve_start = solve_start;

    std::vector<float> scratch;
    ProductContext op_ctx{p.pool, &inter, &scratch};
    const float lambda = p.lambda_value;
    // Computes (X'X + λI)v on the training samples: t = Xv (one value per sample), q = X't (one
    // value per marker), then q += λv in place.
    PcgOperator apply_a = [&](std::span<const float> v) -> Result<std::vector<float>> {
        ProductTiming ta, tb;
        ProductTiming* pa = p.stage_timing ? &ta : nullptr;
        ProductTiming* pb = p.stage_timing ? &tb : nullptr;
        TV_ASSIGN(std::vector<float> t, pcg_x_mul_rows(p.markers, p.train, v, p.block_rows, op_ctx, pa));
        TV_ASSIGN(std::vector<float> q, pcg_xt_mul_rows(p.markers, p.train, t, p.block_rows, op_ctx, pb));
        auto body = [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) q[i] = lambda * v[i] + q[i];
        };
        // With a dedicated pool the update runs in chunks of 4096; otherwise it runs serially on
        // this thread.
        if (p.pool) run_in_pool(p.pool, [&] { parallel_chunks(0, q.size(), 4096, body); });
        else body(0, q.size());
        if (p.stage_timing) {
            // times is also reached through progress.stage_times, so it is updated under its
            // mutex.
            std::lock_guard<std::mutex> lock(times.mu);
            times.decode += ta.decode_seconds + tb.decode_seconds;
            times.xmul += ta.product_seconds;
            times.xtmul += tb.product_seconds;
        }
        return q;
    };
    TV_ASSIGN(PcgResult sol, pcg_solve_f32(pre.rhs, p.max_iter, p.tol, 1e-20, apply_a, pre.inv_diag, progress, p.pool));
    // Frees the decode scratch and the pre-pass vectors before the prediction products; only
    // diag_sum is still needed.
    scratch.clear();
    scratch.shrink_to_fit();
    pre.rhs.clear();
    pre.inv_diag.clear();
    if (p.stage_timing) {
        std::lock_guard<std::mutex> lock(times.mu);
        const std::string line = pcg_stage_timing_line(true, sol.iterations, p.max_iter, times, solve_start);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    RrblupPcgResult res;
    const size_t n_train = p.train.size();
    std::vector<double> f;
    // All training predictions are made when no local indices are given or when trainvar needs f
    // over every training sample. Otherwise only the listed samples are predicted, through a
    // subset of their global indices, so fewer samples are decoded. An empty list without trainvar
    // leaves train_pred empty.
    if (!p.train_pred_local_indices || p.compute_trainvar) {
        TV_ASSIGN(std::vector<float> f32, predict(p, p.train, sol.x, ctx));
        f = widen(f32);
        if (!p.train_pred_local_indices) {
            res.train_pred = f;
        } else {
            // k indexes the training subset in its own order, not the packed sample order.
            for (uint64_t k : *p.train_pred_local_indices) res.train_pred.push_back(f[k]);
        }
    } else if (!p.train_pred_local_indices->empty()) {
        std::vector<uint64_t> g;
        g.reserve(p.train_pred_local_indices->size());
        for (uint64_t k : *p.train_pred_local_indices) g.push_back(p.train.sample_indices[k]);
        const SampleSubset sub = make_sample_subset(std::move(g), p.markers.n_samples);
        TV_ASSIGN(std::vector<float> f32, predict(p, sub, sol.x, ctx));
        res.train_pred = widen(f32);
    }

    res.trainvar = std::numeric_limits<double>::quiet_NaN();
    if (p.compute_trainvar) {
        // trainvar = Var(f)/(Var(f)+Var(y−f)), both in the same scaled unit, so the ratio does not
        // depend on it. For example, 0.3 and 0.7 give 0.3; a non-finite or zero total leaves NaN.
        const double vf = sample_variance(f);
        const size_t ne = std::min(p.y_train.size(), n_train);
        std::vector<double> e(ne);
        for (size_t i = 0; i < ne; ++i) e[i] = p.y_train[i] - f[i];
        const double ve = sample_variance(e);
        if (finite_positive(vf + ve)) res.trainvar = vf / (vf + ve);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This is the mean of x_ij² over the training samples and m_eff markers: diag_sum 5e6, 1000
    // samples and m_eff 5000 give 1.0.
    res.mean_diag = (n_train == 0 || p.m_eff == 0)
                        ? nan
                        : pre.diag_sum / (static_cast<double>(n_train) * static_cast<double>(p.m_eff));
    res.h2_implied = nan;
    if (p.m_eff > 0 && finite_positive(res.mean_diag)) {
        // For example, mean_diag 1.0, λ 5000 and m_eff 5000 give 1/(1+1) = 0.5.
        const double denom = res.mean_diag + static_cast<double>(lambda) / static_cast<double>(p.m_eff);
        if (finite_positive(denom)) res.h2_implied = res.mean_diag / denom;
    }
    if (!p.test.sample_indices.empty()) {
        TV_ASSIGN(std::vector<float> t32, predict(p, p.test, sol.x, ctx));
        res.test_pred.resize(t32.size());
        // Only test predictions are shifted by the mean; training predictions stay centred.
        for (size_t k = 0; k < t32.size(); ++k) res.test_pred[k] = static_cast<double>(t32[k]) + p.y_mean;
    }
    res.iterations = sol.iterations;
    res.rel_residual = sol.rel_residual;
    res.converged = sol.converged;
    res.beta = std::move(sol.x);
    return res;
}

}  // namespace

// λ = 0 passes here; run_rrblup_pcg_bed later floors it at 1e-8.
Status check_rrblup_scalars(const RrblupPcgBedArgs& a) {
    if (a.max_iter == 0) return runtime_error(std::string(kMsgMaxIterZero));
    if (!finite_positive(a.tol)) return runtime_error(std::string(kMsgTolInvalid));
    if (!finite_positive(a.std_eps)) return runtime_error(std::string(kMsgStdEpsInvalid));
    // Above the largest float32 the ridge weight would become +inf in the solve.
    if (!std::isfinite(a.lambda_value) || a.lambda_value < 0.0 ||
        a.lambda_value > static_cast<double>(std::numeric_limits<float>::max()))
        return runtime_error(std::string(kMsgLambdaInvalid));
    return {};
}

bool rrblup_stage_timing_enabled() { return read_env_flag(kGsPcgStageTimingEnv); }

// Returns 100 when the variable is unset, cannot be parsed or is 0.
uint64_t rrblup_stage_log_every() {
    const auto v = env_get_utf8(kGsPcgStageLogEveryEnv);
    if (!v) return 100;
    const auto parsed = parse_env_usize(*v);
    return parsed && *parsed > 0 ? *parsed : 100;
}

Result<RrblupPcgResult> rrblup_pcg_packed(const RrblupPcgParams& params, Interaction& inter) {
    // The thread count is clamped to 1 .. 2^31−1, which is BLAS's int range, and the guard holds
    // it while solve runs.
    const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(params.blas_threads, 1), 2147483647);
    BlasThreadGuard guard(n);
    return solve(params, inter);
}

Result<RrblupPcgResult> run_rrblup_pcg_bed(const RrblupPcgBedArgs& a, PredictionSourceArgs& src, Interaction& inter) {
    TV_TRY(check_rrblup_scalars(a));
    TV_ASSIGN(PredictionInput in, prepare_prediction_input(src, PredictionStageOptions{"rrblup_pcg_bed", true}));
    RrblupPcgParams p;
    // Clamped to 1 .. max(m, 1): m = 300 with block_rows 4096 gives 300, and block_rows 0 gives 1.
    p.block_rows = std::min<uint64_t>(std::max<uint64_t>(in.m, 1), std::max<uint64_t>(a.block_rows, 1));
    // With threads 0 there is no dedicated pool, and the parallel kernels use the default pool.
    if (a.threads > 0) {
        TV_ASSIGN(p.pool, cached_thread_pool(a.threads));
    }
    p.progress_every = std::max<uint64_t>(a.progress_every, 1);
    // The range check above keeps this narrowing from reaching +inf.
    p.lambda_value = static_cast<float>(std::max(a.lambda_value, 1e-8));
    p.tol = std::max(a.tol, 1e-12);
    p.max_iter = a.max_iter;
    p.compute_trainvar = a.compute_trainvar;
    p.blas_threads = a.blas_threads;
    p.stage_timing = rrblup_stage_timing_enabled();
    p.log_every = rrblup_stage_log_every();

    RowStandardisation st = standardize_rows_from_maf(in.row_maf, a.std_eps);
    // The solve runs on y in its own unit: the solver's floors (on the curvatures p'Ap and z'r) then meet every
    // trait at the same relative level, and y · c gives the same float32 right-hand side as y. β is linear in y,
    // so the results scale back.
    const double y_mean = phenotype_mean(in.y_train);
    double unit = phenotype_unit(in.y_train, y_mean);
    scale_phenotype(in.y_train, unit);
    CentredPhenotype cy = centre_phenotype(in.y_train);
    if (phenotype_is_intercept_exact(in.y_train)) {
        // Deviations from the mean at rounding level are taken as exactly 0, as those of a constant y that the
        // mean represents exactly: the right-hand side is then 0, and `trainvar` (which needs y only up to a
        // constant) sees no variation either. The mean stays in y's units.
        std::fill(cy.y_centred.begin(), cy.y_centred.end(), 0.0f);
        std::fill(in.y_train.begin(), in.y_train.end(), 0.0);
        cy.y_mean = y_mean;
        unit = 1.0;
    }
    const BedByteLut& lut = bed_byte_lut();
    // The view holds raw pointers into st, in.packed, in.row_indices and in.row_flip. These are
    // locals of this function that are never moved, so they stay valid through rrblup_pcg_packed.
    p.markers = StandardizedMarkerView{in.packed,
                                       in.bytes_per_row,
                                       in.n_samples,
                                       in.row_indices ? in.row_indices->data() : nullptr,
                                       in.m,
                                       st.row_mean.data(),
                                       st.row_inv_sd.data(),
                                       in.row_flip.data(),
                                       lut.codes};
    p.train = std::move(in.train);
    p.test = std::move(in.test);
    p.train_pred_local_indices = std::move(in.train_pred_local_indices);
    p.y_centred = std::move(cy.y_centred);
    p.y_train = std::move(in.y_train);
    p.y_mean = cy.y_mean;
    p.m_eff = st.m_eff;
    TV_ASSIGN(RrblupPcgResult res, rrblup_pcg_packed(p, inter));
    res.m_eff = st.m_eff;
    // Predictions and β are linear in y, so multiplying by unit returns them to y's scale;
    // trainvar, mean_diag and h2_implied are ratios and are left as they are.
    if (unit != 1.0) {
        for (double& v : res.train_pred) v *= unit;
        for (double& v : res.test_pred) v *= unit;
        for (float& v : res.beta) v = static_cast<float>(static_cast<double>(v) * unit);
    }
    return res;
}

}  // namespace tavrel
