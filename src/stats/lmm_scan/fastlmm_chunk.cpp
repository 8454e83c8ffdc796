/*
 * Runs the two low-rank scans over a chunk of variants. The fixed-ratio scan takes each variant
 * already split into k projected values and n complement values, builds the λ- and covariate-only
 * terms once, and tests each variant by one (p+1)-wide weighted least squares. The REML scan takes
 * raw dosages with U1ᵀ, codes them by the genetic model, forms projection and complement itself,
 * and re-fits λ per variant by Brent search. Both check shapes first, reduce the covariates to
 * their column space, and fill an m × (3 or 4) table in parallel, one variant per row.
 */
#include "stats/lmm_scan/fastlmm_chunk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/lmm/brent.hpp"
#include "stats/lmm/fastlmm.hpp"
#include "stats/lmm/kernels.hpp"
#include "stats/lmm/null_fit.hpp"
#include "stats/lmm_scan/variant_tests.hpp"

namespace tavrel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Error check_failure(std::string_view message) { return runtime_error(std::string(message)); }

// The row of a variant whose normal matrix fails to factorise: beta, se and p_wald NaN, and p_lrt
// 1 when that column exists.
void write_untestable_row(double* row, bool with_lrt) {
    row[0] = row[1] = row[2] = kNaN;
    if (with_lrt) row[3] = 1.0;
}

}  // namespace

// Tests one variant at the fixed λ of f: a holds its k projected values, r its n complement
// values. Projected component i is weighted by w_i = 1/(s_i + λ), every complement entry by q =
// 1/λ. The normal matrix is the precomputed covariate block f.b bordered by the variant's cross
// terms; Cholesky gives beta, and the same factor gives its variance.
void fastlmm_fixed_ratio_variant_test(const float* a, const float* r, const FastLmmAssocFixed& f,
                                      FastLmmAssocScratch& s, std::optional<double> nullml, double* row) {
    const size_t k = f.k, n = f.n, p = f.p, d = p + 1;
    const double q = f.q;
    const bool with_lrt = nullml.has_value();
    double* e1 = s.e1.data();
    double* e2 = s.e2.data();
    // The scratch is reused across the task's variants, so the cross-term sums must be cleared for
    // each one.
    std::fill(s.e1.begin(), s.e1.end(), 0.0);
    std::fill(s.e2.begin(), s.e2.end(), 0.0);
    double gy1 = 0.0, gg1 = 0.0, gy2 = 0.0, gg2 = 0.0;
    // e1_j = Σ w_i·x_ij·a_i with gy1 and gg1 are the weighted projected products; e2, gy2 and gg2
    // below are the unweighted complement ones, scaled by q only when combined.
    for (size_t i = 0; i < k; ++i) {
        const double ai = static_cast<double>(a[i]);
        const double wi = f.w[i];
        const double t = wi * ai;
        const double* x = f.u1x + i * p;
        for (size_t j = 0; j < p; ++j) e1[j] += (x[j] * wi) * ai;
        gy1 += f.u1y[i] * t;
        gg1 += t * ai;
    }
    for (size_t i = 0; i < n; ++i) {
        const double ri = static_cast<double>(r[i]);
        const double* x = f.u2x + i * p;
        for (size_t j = 0; j < p; ++j) e2[j] += x[j] * ri;
        gy2 += f.u2y[i] * ri;
        gg2 += ri * ri;
    }

    // The covariate block is the call's XᵀWX; the variant is the last design column (index p).
    double* am = s.a.data();
    for (size_t j = 0; j < p; ++j) {
        std::copy_n(f.b.data() + j * p, p, am + j * d);
        // For p = 1, d = 2: cell (0,0) is f.b[0], cells (0,1) and (1,0) hold q·e2[0] + e1[0], and
        // cell (1,1) is gg1 + q·gg2.
        const double cross = q * e2[j] + e1[j];
        am[p * d + j] = cross;
        am[j * d + p] = cross;
    }
    am[p * d + p] = gg1 + gg2 * q;
    // The ridge goes on all d diagonal cells, the variant's included; f.b itself carries none, so
    // it is added once here.
    for (size_t j = 0; j < d; ++j) am[j * d + j] += kSpectralRidge;
    std::copy_n(f.c.data(), p, s.rhs.data());
    // The right-hand side mirrors the matrix: f.c for the covariates, the variant–phenotype
    // product last.
    s.rhs[p] = gy1 + gy2 * q;

    // On a failed factorisation the row is written as untestable and the rest of the test is
    // skipped.
    if (!cholesky_in_place(s.a, d)) {
        write_untestable_row(row, with_lrt);
        return;
    }
    cholesky_solve_in_place(s.a, d, s.rhs, s.beta);
    const double* beta = s.beta.data();
    const double bp = beta[p];

    // The residual sum of squares weighted as the normal matrix is: w_i on each projected
    // residual, then q on the complement's sum.
    double rss1 = 0.0;
    for (size_t i = 0; i < k; ++i) {
        const double* x = f.u1x + i * p;
        double fitted = 0.0;
        for (size_t j = 0; j < p; ++j) fitted += x[j] * beta[j];
        fitted += static_cast<double>(a[i]) * bp;
        const double rho = f.u1y[i] - fitted;
        rss1 += (f.w[i] * rho) * rho;
    }
    double rss2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* x = f.u2x + i * p;
        double fitted = 0.0;
        for (size_t j = 0; j < p; ++j) fitted += x[j] * beta[j];
        fitted += static_cast<double>(r[i]) * bp;
        const double phi = f.u2y[i] - fitted;
        rss2 += phi * phi;
    }
    const double rss = rss1 + q * rss2;

    // Beta is written before the variance checks, so a row with an unusable rss or σ² still
    // reports beta, with se and p_wald NaN and p_lrt 1.
    row[0] = bp;
    row[1] = row[2] = kNaN;
    if (with_lrt) row[3] = 1.0;
    if (!(std::isfinite(rss) && rss > 0.0)) return;
    // σ² = rss / df with df = n − p − 1, left after the p covariate columns and the variant.
    const double sigma2 = rss / f.df;
    if (!(std::isfinite(sigma2) && sigma2 > 0.0)) return;

    std::fill(s.unit.begin(), s.unit.end(), 0.0);
    s.unit[p] = 1.0;
    // Solving A·z = e_p with the factor already in s.a gives the last column of A⁻¹; its last
    // entry times σ² is the variance of beta.
    cholesky_solve_in_place(s.a, d, s.unit, s.inv_col);
    const double var = sigma2 * s.inv_col[p];
    const double se = (std::isfinite(var) && var > 0.0) ? std::sqrt(var) : kNaN;
    row[1] = se;
    row[2] = wald_pvalue_normal(bp, se);
    if (with_lrt) {
        // Alternative ML log-likelihood −½(n·log rss + lv) + c_ml, where lv was computed once per
        // chunk.
        const double ml_alt = (std::log(rss) * static_cast<double>(n) + f.lv) * -0.5 + f.c_ml;
        row[3] = lrt_pvalue_chi2_1df(ml_alt, *nullml);
    }
}

// Checks shapes in a fixed order, each with its own message, then builds once everything that
// depends only on λ and the covariates, and tests each of the m variant rows on the pool.
Result<FastLmmChunkTable> run_fastlmm_assoc_chunk_f32(const FastlmmAssocChunkArgs& a) {
    const size_t k = a.s.size();
    if (k == 0) return check_failure(kFastLmmEmptySMessage);
    if (a.u1tx.rows != k) return check_failure(kFastLmmU1xRowsMessage);
    if (a.u1ty.size() != k) return check_failure(kFastLmmU1yLenMessage);
    const size_t p_cols = a.u1tx.cols;
    if (a.u2tx.cols != p_cols) return check_failure(kFlmAssocColumns);
    const size_t n = a.u2ty.size();
    if (a.u2tx.rows != n) return check_failure(kFlmAssocU2tyLen);
    if (a.u1tsnp_chunk.cols != k) return check_failure(kFlmU1snpShape);
    if (a.u2tsnp_chunk.cols != n) return check_failure(kFlmU2snpShape);
    const size_t m = a.u1tsnp_chunk.rows;
    if (a.u2tsnp_chunk.rows != m) return check_failure(kFlmSnpRows);
    // At least p_cols + 2 samples, e.g. p_cols = 3 needs n ≥ 5; since the rank p cannot exceed
    // p_cols, df = n − p − 1 stays at least 1 and the unsigned difference cannot wrap.
    if (!(p_cols + 1 < n)) return check_failure(kFlmNTooSmall);
    // The covariate and variant arrays are read by plain row offsets (i·p, i·k, i·n), so each must
    // be C-ordered.
    if (!a.u1tx.c_order) return check_failure("u1tx must be contiguous (C-order)");
    if (!a.u2tx.c_order) return check_failure("u2tx must be contiguous (C-order)");
    if (!a.u1tsnp_chunk.c_order) return check_failure("u1tsnp_chunk must be contiguous (C-order)");
    if (!a.u2tsnp_chunk.c_order) return check_failure("u2tsnp_chunk must be contiguous (C-order)");
    // λ = 10^log10_lbd, e.g. −1 gives 0.1; an overflow to inf or an underflow to 0 is refused.
    const double lbd = std::pow(10.0, a.log10_lbd);
    if (!(std::isfinite(lbd) && lbd > 0.0)) return check_failure(kInvalidLog10LbdMessage);

    FastLmmAssocFixed f;
    f.w.resize(k);
    double sum_log_v = 0.0;
    for (size_t i = 0; i < k; ++i) {
        // Each v_i = s_i + λ must be positive for both 1/v_i and log v_i; e.g. s_i = 2, λ = 0.1
        // gives w_i = 1/2.1 ≈ 0.476.
        const double v = a.s[i] + lbd;
        if (v <= 0.0) return check_failure(kNonPositiveWeightMessage);
        f.w[i] = 1.0 / v;
        sum_log_v += std::log(v);
    }
    // The count n − k of complementary directions has no meaning beyond n.
    if (k > n) return check_failure(kFastLmmRankMessage);

    // The covariates by their column space: every variant is tested against the basis and the residual.
    TV_ASSIGN(const LowRankColumnSpace cs,
              low_rank_column_space(a.u1tx.data, a.u2tx.data, a.u1ty.data(), a.u2ty.data(), k, n, p_cols));
    // p is the rank of the covariates and may be below p_cols; every later size and offset uses
    // it.
    const size_t p = cs.rank;
    f.u1x = cs.u1x.data();
    f.u2x = cs.u2x.data();
    f.u1y = cs.u1y.data();
    f.u2y = cs.u2y.data();
    f.k = k;
    f.n = n;
    f.p = p;
    // q = 1/λ weights every complement term, e.g. λ = 0.1 gives q = 10.
    f.q = 1.0 / lbd;
    TV_ASSIGN(const size_t pp, buffer_elems(p, p, "fastlmm_assoc_chunk_f32"));
    TV_ASSIGN(const FastLmmCrossProducts cross, fastlmm_cross_products(f.u2x, f.u2y, n, p));
    const std::vector<double>& g = cross.g;
    const std::vector<double>& h = cross.h;

    TV_ASSIGN(f.b, try_alloc_vector<double>(pp, "fastlmm_assoc_chunk_f32"));
    // f.b = q·U2xᵀU2x + Σ_i w_i·x_i·x_iᵀ is accumulated in its lower triangle only, reading the
    // lower triangle of g, then mirrored to the upper.
    for (size_t j = 0; j < p; ++j)
        for (size_t l = 0; l <= j; ++l) f.b[j * p + l] = g[j * p + l] * f.q;
    for (size_t i = 0; i < k; ++i) {
        const double* x = f.u1x + i * p;
        const double wi = f.w[i];
        for (size_t j = 0; j < p; ++j) {
            const double xw = x[j] * wi;
            double* bj = f.b.data() + j * p;
            for (size_t l = 0; l <= j; ++l) bj[l] += xw * x[l];
        }
    }
    for (size_t j = 0; j < p; ++j)
        for (size_t l = 0; l < j; ++l) f.b[l * p + j] = f.b[j * p + l];
    f.c.resize(p);
    // f.c = q·U2xᵀU2y + Σ_i w_i·x_i·u1y_i, the right-hand side of the covariates.
    for (size_t j = 0; j < p; ++j) f.c[j] = h[j] * f.q;
    for (size_t i = 0; i < k; ++i) {
        const double* x = f.u1x + i * p;
        for (size_t j = 0; j < p; ++j) f.c[j] += (x[j] * f.w[i]) * f.u1y[i];
    }
    // lv = (n − k)·log λ + Σ log v_i; n − k cannot wrap because k > n was refused.
    f.lv = std::log(lbd) * static_cast<double>(n - k) + sum_log_v;
    f.c_ml = loglike_constant(static_cast<double>(n));

    FastLmmChunkTable table;
    table.rows = m;
    // Three columns (beta, se, p_wald), four with the LRT p-value when nullml is given.
    table.cols = a.nullml ? 4 : 3;
    TV_ASSIGN(const size_t cells, buffer_elems(m, table.cols, "fastlmm_assoc_chunk_f32"));
    TV_ASSIGN(table.values, try_alloc_vector<double>(cells, "fastlmm_assoc_chunk_f32"));
    // The per-task scratch holds a (p + 1)² matrix: its size is checked here, before any task makes one.
    TV_TRY(buffer_elems(p + 1, p + 1, "fastlmm_assoc_chunk_f32"));

    f.df = static_cast<double>(n - p - 1);
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));
    const float* u1snp = a.u1tsnp_chunk.data;
    const float* u2snp = a.u2tsnp_chunk.data;
    double* out = table.values.data();
    const size_t cols = table.cols;
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            // Each task allocates its own scratch sized by the rank p, while f is only read and so
            // is shared by all tasks.
            FastLmmAssocScratch scratch(p);
            for (size_t i = lo; i < hi; ++i)
                fastlmm_fixed_ratio_variant_test(u1snp + i * k, u2snp + i * n, f, scratch, a.nullml,
                                                 out + i * cols);
        });
    });
    return table;
}

// ---- REML scan ------------------------------------------------------------------------------------------------

namespace {

// The number of U1ᵀ rows projected together in the REML test's first loop.
constexpr size_t kProjectionRows = 8;

// The Wald rule of this scan: also 1 when se is below the smallest normal double.
double reml_scan_wald_pvalue(double beta, double se) {
    // The negated comparison also sends a NaN se, the REML row's default, to 1.
    if (!(se >= std::numeric_limits<double>::min())) return 1.0;
    return wald_pvalue_normal(beta, se);
}

}  // namespace

// Per-task scratch of the REML scan: a workspace for design width p + 1, p complement cross
// products, and float buffers for the coded variant (n), its projection (k) and its complement
// (n).
Result<FastLmmChunkScratch> fastlmm_chunk_scratch_new(size_t k, size_t p, size_t n) {
    FastLmmChunkScratch s;
    TV_ASSIGN(s.ws, fastlmm_workspace_new(k, p + 1));
    TV_ASSIGN(s.u2xtr, try_alloc_vector<double>(p, "fastlmm chunk scratch"));
    TV_ASSIGN(s.g, try_alloc_vector<float>(n, "fastlmm chunk scratch"));
    TV_ASSIGN(s.a, try_alloc_vector<float>(k, "fastlmm chunk scratch"));
    TV_ASSIGN(s.r, try_alloc_vector<float>(n, "fastlmm chunk scratch"));
    return s;
}

// Tests variant row i of sh.snp: codes its dosages, splits them into the projection a = U1ᵀg (k
// values) and the complement r = g − U1·a (n values), minimises the negative REML over log10 λ in
// [low, high] by Brent search, then refits at that λ for beta, se and the Wald p, and, with a null
// ML, the LRT p.
FastLmmRemlRow fastlmm_reml_variant_test(size_t i, const FastLmmRemlShared& sh, FastLmmChunkScratch& s) {
    const FastLmmNullData& data = sh.data;
    const size_t k = data.k, n = data.n, p = data.p, d = p + 1;
    float* g = s.g.data();
    float* a = s.a.data();
    float* r = s.r.data();
    const float* dosages = sh.snp + i * n;
    for (size_t e = 0; e < n; ++e) g[e] = code_lmm_dosage(sh.model, dosages[e]);
    // Projection and complement in float32, each sum in sample order. Eight components at a time: eight
    // independent chains of additions instead of one, each still in its own sample order (the same bits).
    size_t j0 = 0;
    for (; j0 + kProjectionRows <= k; j0 += kProjectionRows) {
        const float* u = sh.u1t + j0 * n;
        float sums[kProjectionRows] = {};
        for (size_t e = 0; e < n; ++e) {
            const float ge = g[e];
            for (size_t t = 0; t < kProjectionRows; ++t) sums[t] += u[t * n + e] * ge;
        }
        std::copy_n(sums, kProjectionRows, a + j0);
    }
    // The k mod 8 remaining components, one at a time; e.g. k = 20 gives two blocks of eight, then
    // four here.
    for (size_t j = j0; j < k; ++j) {
        const float* u = sh.u1t + j * n;
        float sum = 0.0f;
        for (size_t e = 0; e < n; ++e) sum += u[e] * g[e];
        a[j] = sum;
    }
    std::copy_n(g, n, r);
    for (size_t j = 0; j < k; ++j) {
        const float* u = sh.u1t + j * n;
        const float aj = a[j];
        for (size_t e = 0; e < n; ++e) r[e] -= u[e] * aj;
    }
    double* u2xtr = s.u2xtr.data();
    std::fill(s.u2xtr.begin(), s.u2xtr.end(), 0.0);
    double rtr = 0.0, rtu2y = 0.0;
    // Complement cross products in double: U2xᵀr (p values), rᵀr and U2yᵀr, passed with a and r to
    // the likelihood through FastLmmVariant.
    for (size_t e = 0; e < n; ++e) {
        const double re = static_cast<double>(r[e]);
        const double* row = data.u2x + e * p;
        for (size_t j = 0; j < p; ++j) u2xtr[j] += row[j] * re;
        rtr += re * re;
        rtu2y += data.u2y[e] * re;
    }
    const FastLmmVariant variant{a, r, u2xtr, rtr, rtu2y};

    FastLmmWorkspace& ws = s.ws;
    const BrentResult best = brent_minimize_log10_lbd(
        [&](double x) { return fastlmm_neg_reml(x, data, &variant, ws, sh.nu, sh.c_reml); }, sh.low, sh.high,
        std::nullopt, sh.tol, sh.max_iter);
    // Only the minimiser of the search is used below.
    const double xhat = best.x;

    // Defaults: beta and se NaN, p_wald 1, p_lrt 0; a failed moment step or factorisation leaves
    // beta, se and p_wald at these, and p_lrt is replaced whenever a null ML is given.
    FastLmmRemlRow row{kNaN, kNaN, 1.0, 0.0};
    const FastLmmMoments mom = fastlmm_weighted_moments(xhat, data, &variant, ws);
    const std::span<double> am(ws.a.data(), d * d);
    // The moments fill ws.a and ws.c at xhat; the first d·d cells of ws.a are factorised in place,
    // and that one factor gives both beta and the last column of the inverse.
    if (mom.ok && cholesky_in_place(am, d)) {
        cholesky_solve_in_place(am, d, std::span<const double>(ws.c.data(), d), std::span<double>(ws.beta.data(), d));
        row.beta = ws.beta[p];
        // σ² is the weighted rss at the fitted beta over ν = n − p − 1.
        const double sigma2 = fastlmm_weighted_rss(data, &variant, ws, mom.q) / sh.nu;
        if (std::isfinite(sigma2) && sigma2 > 0.0) {
            std::fill_n(ws.unit.begin(), d, 0.0);
            ws.unit[p] = 1.0;
            cholesky_solve_in_place(am, d, std::span<const double>(ws.unit.data(), d),
                                    std::span<double>(ws.inv_col.data(), d));
            const double var = sigma2 * ws.inv_col[p];
            if (std::isfinite(var) && var > 0.0) row.se = std::sqrt(var);
        }
        // se may still be NaN here when σ² or the variance was unusable, and the scan's rule then
        // gives p_wald 1.
        row.p_wald = reml_scan_wald_pvalue(row.beta, row.se);
    }
    if (sh.nullml) {
        // The LRT uses the ML likelihood at the REML estimate xhat, against the given null ML.
        const double ml1 = fastlmm_ml_loglike(xhat, data, &variant, ws, sh.n_f, sh.c_ml);
        row.p_lrt = lrt_pvalue_chi2_1df(ml1, *sh.nullml);
    }
    return row;
}

// Checks arguments in a fixed order, each with its own message: the bounds and the model before
// any shape.
Result<FastLmmChunkTable> run_fastlmm_reml_chunk_f32(const FastlmmRemlChunkArgs& a) {
    if (!(a.low < a.high)) return check_failure(kBoundsMessage);
    TV_ASSIGN(const GeneticModel model, require_genetic_model(a.model));
    const size_t k = a.s.size();
    if (k == 0) return check_failure(kFastLmmEmptySMessage);
    if (a.u1tx.rows != k) return check_failure(kFastLmmU1xRowsMessage);
    if (a.u1ty.size() != k) return check_failure(kFastLmmU1yLenMessage);
    const size_t p_cols = a.u1tx.cols;
    if (p_cols == 0) return check_failure(kFastLmmNoColumnMessage);
    if (a.u2tx.cols != p_cols) return check_failure(kFastLmmColumnsMessage);
    const size_t n = a.u2ty.size();
    if (a.u2tx.rows != n) return check_failure(kFastLmmU2xRowsMessage);
    if (a.u1t.rows != k || a.u1t.cols != n) return check_failure(kFlmU1tShape);
    if (a.snp_chunk.cols != n) return check_failure(kFlmSnpShape);
    // n ≥ p_cols + 2 keeps ν = n − p − 1 at least 1, since the rank p cannot exceed p_cols.
    if (!(p_cols + 1 < n)) return check_failure(kFlmNTooSmall);
    if (k > n) return check_failure(kFastLmmRankMessage);

    FastLmmRemlShared sh;
    TV_ASSIGN(FastLmmColumnSpaceData null,
              fastlmm_column_space_data(a.s.data(), a.u1tx.data, a.u2tx.data, a.u1ty.data(), a.u2ty.data(), k, n,
                                        p_cols));
    const size_t p = null.data.p;  // the rank: every variant is tested against the basis and the residual
    sh.data = std::move(null.data);
    const size_t m = a.snp_chunk.rows;
    FastLmmChunkTable table;
    table.rows = m;
    table.cols = a.nullml ? 4 : 3;
    TV_ASSIGN(const size_t cells, buffer_elems(m, table.cols, "fastlmm_reml_chunk_f32"));
    TV_ASSIGN(table.values, try_alloc_vector<double>(cells, "fastlmm_reml_chunk_f32"));
    // With threads = 0 the PoolRef stays default-constructed and is handed to run_in_pool as it
    // is; otherwise a fresh pool of that many threads is made.
    PoolRef pool;
    if (a.threads > 0) {
        TV_ASSIGN(pool, fresh_thread_pool(a.threads));
    }

    sh.model = model;
    sh.snp = a.snp_chunk.data;
    sh.u1t = a.u1t.data;
    sh.low = a.low;
    sh.high = a.high;
    sh.tol = a.tol;
    sh.max_iter = a.max_iter;
    sh.nullml = a.nullml;
    // ν and n are the degrees of the REML and ML likelihood constants shared by every variant.
    sh.nu = static_cast<double>(n - p - 1);
    sh.c_reml = loglike_constant(sh.nu);
    sh.n_f = static_cast<double>(n);
    sh.c_ml = loglike_constant(sh.n_f);

    double* out = table.values.data();
    const size_t cols = table.cols;
    // The first scratch allocation failure of any task is kept here under the mutex; that task's
    // rows stay unwritten, and the call returns the error once the pool has finished.
    std::mutex failure_mutex;
    std::optional<Error> failure;
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            Result<FastLmmChunkScratch> scratch = fastlmm_chunk_scratch_new(k, p, n);
            if (!scratch.ok()) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::move(scratch).error();
                return;
            }
            for (size_t i = lo; i < hi; ++i) {
                const FastLmmRemlRow row = fastlmm_reml_variant_test(i, sh, *scratch);
                double* dst = out + i * cols;
                dst[0] = row.beta;
                dst[1] = row.se;
                dst[2] = row.p_wald;
                // cols is 4 exactly when a null ML is given.
                if (cols == 4) dst[3] = row.p_lrt;
            }
        });
    });
    if (failure) return std::move(*failure);
    return table;
}

}  // namespace tavrel
