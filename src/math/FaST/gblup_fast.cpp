/*
 * Fits marker-space GBLUP with a single streamed pass over the packed genotypes.
 * gblup_marker_space_fast first takes y's mean and residual sum of squares. cross_product_pass
 * then returns the raw single-precision cross-product and the per-marker moments, which are
 * centred and scaled into the double-precision Gram matrix A. A's eigendecomposition turns the
 * centred marker–phenotype products into the MarkerSpaceSpectrum that gblup_marker_space_reml
 * reads while req.minimize searches log10 δ. Effects, intercept and predictions are rebuilt from
 * the kept eigenvectors, and predict_marker_space_samples re-reads the packed rows once per listed
 * sample.
 */
#include "math/FaST/gblup_fast.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/progress.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/eigh/eigh.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

namespace {

// Floor that keeps logarithms and divisors away from zero: for S+δ, δ itself, Q, v and a.
constexpr double kFloor = 1e-12;
// Double-precision machine epsilon, which scales the eigenvalue rank threshold.
constexpr double kEps = 2.220446049250313e-16;

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// max(1e-12, v), a NaN also giving the floor.
double floored(double v) { return v > kFloor ? v : kFloor; }

// The four dosages of a marker's codes 00, 01 (missing), 10, 11.
std::array<double, 4> raw_table(const GblupMarkerSpaceRequest& req, size_t j) {
    // The flip flag and the marker's missing dosage choose the table, and packed_code's 2-bit
    // value indexes it.
    return imputed_value_table<double>(req.row_flip[j] != 0, req.missing_dosage[j]);
}

// Per-marker totals of the cross-product pass.
struct MarkerMoments {
    // Totals over all training samples of Σx, Σx² and Σx·y, giving the means, the variances and z.
    std::vector<double> sum, sumsq, xy;
};

// Builds C = Σ over chunks W·Wᵀ in single precision (W: m × L raw dosages of a chunk of L training samples) and the
// per-marker moments in double precision. Returns C row-major m × m.
Result<std::vector<float>> cross_product_pass(const GblupMarkerSpaceRequest& req, MarkerMoments& mom,
                                              Interaction& inter) {
    const size_t m = static_cast<size_t>(req.m), n = static_cast<size_t>(req.n);
    // The chunk is sample_chunk clamped to [1, n]; for example sample_chunk 1024 with n 300 gives
    // one chunk of 300, and sample_chunk 0 gives chunks of 1.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(req.sample_chunk, 1), req.n));
    const char* what = "GBLUP marker-space cross-product";
    // Sizes are checked for overflow and for BLAS int range before anything is allocated, so the
    // int casts of m and L below cannot overflow.
    TV_ASSIGN(const size_t c_cells, buffer_elems(m, m, what));
    TV_ASSIGN(const size_t w_cells, buffer_elems(m, chunk, what));
    TV_ASSIGN(const int m_blas, blas_dim(m, "marker count"));
    TV_TRY(blas_dim(chunk, "sample chunk"));
    TV_ASSIGN(auto C, try_alloc_vector<float>(c_cells, what));
    TV_ASSIGN(auto W, try_alloc_vector<float>(w_cells, what));
    TV_ASSIGN(mom.sum, try_alloc_vector<double>(m, what));
    TV_ASSIGN(mom.sumsq, try_alloc_vector<double>(m, what));
    TV_ASSIGN(mom.xy, try_alloc_vector<double>(m, what));
    // Per-chunk partials, one slot per marker, written by the workers; they are added into mom in
    // marker order, so the totals do not depend on the thread count.
    TV_ASSIGN(auto c_sum, try_alloc_vector<double>(m, what));
    TV_ASSIGN(auto c_sumsq, try_alloc_vector<double>(m, what));
    TV_ASSIGN(auto c_xy, try_alloc_vector<double>(m, what));

    // Ctrl+C once 16 chunks of samples have passed; whatever a handler raised counts as the interruption.
    ProgressGate gate(inter, req.n,
                      {ProgressCadence::Advance, InterruptRule::AnyInterrupts, true, saturating_mul(16, chunk)});
    for (size_t c0 = 0; c0 < n; c0 += chunk) {
        // The last chunk may be short: n 2500 with chunk 1024 gives L = 1024, 1024, 452.
        const size_t L = std::min(n, c0 + chunk) - c0;
        const uint64_t* samples = req.train_samples.data() + c0;
        const double* y = req.y.data() + c0;
        run_in_pool(req.pool, [&] {
            parallel_ranges(0, m, [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) {
                    const std::array<double, 4> t = raw_table(req, j);
                    const uint8_t* row = req.packed + j * req.bytes_per_row;
                    // W's leading dimension is this chunk's L, so a short last chunk stays packed
                    // for sgemm.
                    float* dst = W.data() + j * L;
                    double s = 0.0, ss = 0.0, sy = 0.0;
                    for (size_t k = 0; k < L; ++k) {
                        const double x = t[packed_code(row, samples[k])];
                        dst[k] = static_cast<float>(x);
                        s = s + x;
                        ss = ss + x * x;
                        // Moments are accumulated in double from the table value, while W only
                        // keeps its float rounding.
                        sy = sy + x * y[k];
                    }
                    c_sum[j] = s;
                    c_sumsq[j] = ss;
                    c_xy[j] = sy;
                }
            });
        });
        for (size_t j = 0; j < m; ++j) {
            mom.sum[j] = mom.sum[j] + c_sum[j];
            mom.sumsq[j] = mom.sumsq[j] + c_sumsq[j];
            mom.xy[j] = mom.xy[j] + c_xy[j];
        }
        // W read as the column-major L × m matrix: C (m × m) = Wᵀ·W.
        const int l_blas = static_cast<int>(L);
        // Beta 0 on the first chunk makes C start from that chunk's product; later chunks add to
        // it.
        blas_sgemm(Trans::Yes, Trans::No, m_blas, m_blas, l_blas, W.data(), l_blas, W.data(), l_blas,
                   c0 == 0 ? 0.0f : 1.0f, C.data(), m_blas);
        // An interruption or handler error returned here abandons the fit.
        TV_TRY(gate.poll_after_rows(L));
    }
    return C;
}

// Σ_j row_j·b_j in marker order for every listed sample, in parallel over the samples.
std::vector<double> predict_marker_space_samples(const GblupMarkerSpaceRequest& req, const std::vector<uint64_t>& cols,
                                                 const std::vector<double>& b, double y_mean, double mu_b, double a) {
    std::vector<double> out(cols.size());
    const size_t m = static_cast<size_t>(req.m);
    run_in_pool(req.pool, [&] {
        parallel_ranges(0, cols.size(), [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                const uint64_t s = cols[i];
                double acc = 0.0;
                for (size_t j = 0; j < m; ++j) {
                    const uint8_t* row = req.packed + j * req.bytes_per_row;
                    acc = acc + raw_table(req, j)[packed_code(row, s)] * b[j];
                }
                // Equals intercept + Σ_j x_j·effects_j, since intercept = y_mean − mu_b/a and
                // effects = b/a.
                out[i] = y_mean + (acc - mu_b) / a;
            }
        });
    });
    return out;
}

}  // namespace

std::optional<MarkerSpaceLikelihood> gblup_marker_space_reml(const MarkerSpaceSpectrum& s, double x) {
    const double delta = std::pow(10.0, x);
    // An x large enough to overflow 10^x returns nothing, which the search sees as 1e100.
    if (!(std::isfinite(delta) && delta > 0.0)) return std::nullopt;
    double L = 0.0, Q = 0.0;
    for (size_t c = 0; c < s.S.size(); ++c) {
        const double d = floored(s.S[c] + delta);
        L += std::log(d);
        Q += s.r[c] * s.r[c] / d;
    }
    // Directions outside Z's span have eigenvalue 0, so each contributes ln δ to L and its share
    // of rss_out/δ to Q.
    if (s.n_out > 0) {
        L += static_cast<double>(s.n_out) * std::log(delta);
        Q += s.rss_out / std::max(delta, kFloor);
    }
    Q = floored(Q);
    const double n = static_cast<double>(s.n);
    // Constants left after profiling out σ²g: ML counts n observations, REML counts n − 1 after
    // the intercept.
    const double c_reml = 0.5 * (n - 1.0) * (std::log(n - 1.0) - 1.0 - kLn2Pi);
    const double c_ml = 0.5 * n * (std::log(n) - 1.0 - kLn2Pi);
    MarkerSpaceLikelihood out;
    out.reml = c_reml - 0.5 * (L + (n - 1.0) * std::log(Q));
    out.ml = c_ml - 0.5 * (L + n * std::log(Q));
    out.q = Q;
    if (!std::isfinite(out.reml) || !std::isfinite(out.ml)) return std::nullopt;
    return out;
}

Result<GblupMarkerSpaceFit> gblup_marker_space_fast(const GblupMarkerSpaceRequest& req, Interaction& inter) {
    // Thread count 0 becomes 1, capped at the largest int.
    BlasThreadGuard blas_threads(std::min<uint64_t>(std::max<uint64_t>(req.threads, 1), 2147483647));
    if (req.n <= 1 || req.m == 0) return runtime_error(std::string(kMsgFastNeedsData));
    const size_t m = static_cast<size_t>(req.m), n = static_cast<size_t>(req.n);
    const double nd = static_cast<double>(n);

    double sum_y = 0.0;
    for (double v : req.y) sum_y += v;
    const double y_mean = sum_y / nd;
    double rss_y = 0.0;
    for (double v : req.y) rss_y += (v - y_mean) * (v - y_mean);

    MarkerMoments mom;
    TV_ASSIGN(std::vector<float> C, cross_product_pass(req, mom, inter));

    std::vector<double> mu(m);
    double v = 0.0;
    for (size_t j = 0; j < m; ++j) {
        mu[j] = mom.sum[j] / nd;
        // Population variance E[x²] − μ²; monomorphic markers, and cancellation below zero, add
        // nothing to v.
        const double var = mom.sumsq[j] / nd - mu[j] * mu[j];
        if (std::isfinite(var) && var > 0.0) v += var;
    }
    if (!(std::isfinite(v) && v > 0.0)) v = kFloor;
    // a = √v is the scale dividing the centred dosages in Z.
    const double a = std::max(std::sqrt(v), kFloor);

    // A = (C - n·μμᵀ)/v + g_eps·I from C's lower triangle (row > column), then averaged with its transpose.
    TV_ASSIGN(const size_t a_cells, buffer_elems(m, m, "GBLUP marker-space Gram matrix"));
    TV_ASSIGN(auto A, try_alloc_vector<double>(a_cells, "GBLUP marker-space Gram matrix"));
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < i; ++j) C[j * m + i] = C[i * m + j];
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j)
            A[i * m + j] = (static_cast<double>(C[i * m + j]) - nd * mu[i] * mu[j]) / v;
    C = {};
    for (size_t i = 0; i < m; ++i) A[i * m + i] += req.g_eps;
    // nd·μ_i·μ_j and nd·μ_j·μ_i can round differently, so averaging makes A exactly symmetric for
    // the eigensolver.
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < i; ++j) {
            const double mean = (A[i * m + j] + A[j * m + i]) * 0.5;
            A[i * m + j] = mean;
            A[j * m + i] = mean;
        }

    std::vector<double> z(m);
    // z = Zᵀy: Σ(x − μ)·y = Σx·y − μ·Σy, and centring y is unnecessary because the centred column
    // sums to zero.
    for (size_t j = 0; j < m; ++j) z[j] = (mom.xy[j] - mu[j] * sum_y) / a;

    const auto t0 = std::chrono::steady_clock::now();
    TV_ASSIGN(SymmetricEigh eig, symmetric_eigh_from_env(A, m));
    const double eigh_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    A = {};
    if (eig.eigenvalues.empty()) return runtime_error(std::string(kMsgFastEmptySpectrum));
    if (!eig.eigenvectors) return runtime_error("eigh internal error: missing eigenvectors");
    const std::vector<double>& lam = eig.eigenvalues;
    const std::vector<double>& V = *eig.eigenvectors;

    // Relies on ascending eigenvalues: lam.back() is the largest, and components from the first
    // one above the threshold onward are kept. For example m 1000 with λmax 5000 gives about
    // 1.1e-9.
    const double threshold = static_cast<double>(m) * std::max(lam.back(), 1.0) * kEps;
    size_t first = lam.size();
    for (size_t c = 0; c < lam.size(); ++c)
        if (lam[c] > threshold) {
            first = c;
            break;
        }
    if (first == lam.size()) return runtime_error(std::string(kMsgFastSingular));
    const size_t k = lam.size() - first;

    MarkerSpaceSpectrum sp;
    sp.n = n;
    sp.S.assign(lam.begin() + static_cast<ptrdiff_t>(first), lam.end());
    sp.r.resize(k);
    std::vector<double> w(k);
    double r_sq = 0.0;
    for (size_t c = 0; c < k; ++c) {
        const size_t col = first + c;
        // r_c = v_cᵀz/√S_c is y's coordinate on Z·v_c/√S_c, so r_sq is y's energy inside Z's span,
        // up to g_eps.
        w[c] = 1.0 / std::max(std::sqrt(sp.S[c]), 1e-18);
        double dot = 0.0;
        for (size_t j = 0; j < m; ++j) dot += V[j * m + col] * z[j];
        sp.r[c] = dot * w[c];
        r_sq += sp.r[c] * sp.r[c];
    }
    sp.rss_out = std::max(rss_y - r_sq, 0.0);
    // One direction is lost to the intercept: n 500 with k 200 gives 299, and k + 1 > n gives 0.
    sp.n_out = k + 1 > n ? 0 : n - (k + 1);

    if (req.exact_fit) return runtime_error(std::string(kMsgFastOptimumFailed));
    const double x_hat = req.minimize([&](double x) {
        const auto l = gblup_marker_space_reml(sp, x);
        // A failed evaluation returns a huge value so that the minimiser moves away from it.
        return l ? -l->reml : 1e100;
    });
    const auto at = gblup_marker_space_reml(sp, x_hat);
    if (!at) return runtime_error(std::string(kMsgFastOptimumFailed));
    const double delta = std::pow(10.0, x_hat);

    GblupMarkerSpaceFit fit;
    fit.delta = delta;
    fit.ml_loglik = at->ml - 0.5 * std::log(delta);
    fit.reml_loglik = at->reml - 0.5 * std::log(nd);
    fit.eigh_seconds = eigh_seconds;
    fit.backend = std::string(kMarkerFastBackendPrefix) + eig.driver_label;
    fit.intercept = nan_value();

    const bool want_effects = !req.estimate_only || req.return_effect;
    if (want_effects) {
        std::vector<double> scaled(k);  // S_c·coef_c·w_c
        // With coef = r/(S+δ), b = Σ_c v_c·√S_c·r_c/(S_c+δ) = Σ v_c v_cᵀz/(S_c+δ), the ridge
        // solution (ZᵀZ+δI)⁻¹Zᵀy on the kept components in Z's units.
        for (size_t c = 0; c < k; ++c) scaled[c] = sp.S[c] * (sp.r[c] / floored(sp.S[c] + delta)) * w[c];
        std::vector<double> b(m, 0.0);
        for (size_t j = 0; j < m; ++j) {
            double acc = 0.0;
            for (size_t c = 0; c < k; ++c) acc += V[j * m + first + c] * scaled[c];
            b[j] = acc;
        }
        double mu_b = 0.0;
        for (size_t j = 0; j < m; ++j) mu_b += mu[j] * b[j];
        fit.effects.resize(m);
        // Dividing by a maps effects to raw dosages; mu_b/a moves the centring into the intercept.
        for (size_t j = 0; j < m; ++j) fit.effects[j] = b[j] / a;
        fit.intercept = y_mean - mu_b / a;
        if (!req.estimate_only) {
            fit.pred_train = predict_marker_space_samples(req, req.pred_train_samples, b, y_mean, mu_b, a);
            fit.pred_test = predict_marker_space_samples(req, req.test_samples, b, y_mean, mu_b, a);
        }
    }

    // REML's profile estimate Q/(n − 1); the max only guards the divisor.
    fit.sigma_g2 = at->q / std::max(nd - 1.0, 1.0);
    fit.sigma_e2 = delta * fit.sigma_g2;
    double s_sum = 0.0;
    for (double s : sp.S) s_sum += s;
    // Σ S/n is trace(ZZᵀ)/n, the mean diagonal of K, so var_g is the average genetic variance per
    // sample.
    const double var_g = std::max(s_sum / nd, 0.0) * fit.sigma_g2;
    const double denom = fit.sigma_e2 + var_g;
    fit.h2 = (std::isfinite(denom) && denom > 0.0) ? var_g / denom : nan_value();
    return fit;
}

}  // namespace tavrel
