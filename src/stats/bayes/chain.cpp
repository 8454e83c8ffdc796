// The Gibbs chains of BayesA, BayesB and BayesCπ, written once over a marker source: the dense matrix in memory,
// or packed row blocks decoded every iteration. Both sources run the same marker, variance and inclusion updates
// with the same draws in the same order; they differ only in the fixed-effect step (per covariate from the
// residual on the dense route, by two matrix products and the Gram matrix on the streaming route) and in the
// words of their sampling messages ("BayesA" or "BayesA packed").
//
// Both run on the fixed effects by their column space (ChainData below), not on the caller's X and y.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "base/checked.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "stats/bayes/bayes.hpp"
#include "stats/bayes/sweep.hpp"

namespace tavrel {
namespace {

// The precision of the fixed effects' nearly flat prior, added to their data precision, in the chain's units (those
// of y's residual SD, see ChainData), so that it stays negligible beside the data for a trait in any units.
constexpr double kFixedEffectPriorPrecision = 1e-10;

Error sampler_error(std::string_view text) { return value_error(std::string(text)); }

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

const char* model_name(BayesModel model) {
    switch (model) {
        case BayesModel::A: return "BayesA";
        case BayesModel::B: return "BayesB";
        default: return "BayesCpi";
    }
}

// The sampling messages of one run: "<model>[ packed] <what> became non-finite or non-positive".
struct ChainTexts {
    std::string label;
    Error non_finite(const char* what) const {
        return sampler_error(label + " " + what + " became non-finite or non-positive");
    }
    Error precision() const { return sampler_error("Non-positive posterior precision in " + label + " beta update"); }
};

Result<SeededRng> make_generator(const std::optional<uint64_t>& seed) {
    if (seed) return SeededRng::seed(*seed);
    return SeededRng::from_entropy();
}

// The sum of squares and the mean of one marker's n values, each summed in index order.
void marker_moments(const double* x, size_t n, double* xx, double* mean) {
    double s = 0.0, ss = 0.0;
    for (size_t i = 0; i < n; ++i) s += x[i];
    for (size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    *xx = ss;
    *mean = s / static_cast<double>(n);
}

// ---- marker sources -----------------------------------------------------------------------------------------------

// A marker row handed to the sweep: its n values, and the row the sweep reads next (to fetch into cache early).
struct MarkerRow {
    const double* x;
    const void* ahead = nullptr;  // null: none, or not yet decoded
    size_t ahead_stride = 0;      // bytes per value of the row ahead
};

// The dense matrix: marker j is M[j·n, j·n + n).
struct DenseMarkers {
    const double* M;
    size_t n, m;

    Status stats(double* xx, double* mean) {
        for (size_t j = 0; j < m; ++j) marker_moments(M + j * n, n, xx + j, mean + j);
        return ok_status();
    }
    template <class F>
    Status sweep(F&& row) {
        for (size_t j = 0; j < m; ++j) {
            const double* x = M + j * n;
            TV_TRY(row(j, MarkerRow{x, j + 1 < m ? x + n : nullptr, sizeof(double)}));
        }
        return ok_status();
    }
};

// Packed rows decoded block by block into float32 and widened one row at a time just before its update (the
// same values as widening the whole block first, without a second pass over the block in memory). While the chain
// sweeps one block, the pool decodes the next into the other scratch buffer; the chain's own work stays
// sequential, so the results do not depend on the pool.
struct StreamMarkers {
    StandardizedBlock block;
    size_t n = 0, m = 0, rows_per_block = 1;
    PoolRef pool;
    std::vector<float> scratch[2];  // B·n values each: the block being swept and the next one
    // n values each: the widened rows of markers j and j − 1, alternating, so that a row's residual update can
    // wait for the next row's pass
    std::vector<double> widened[2];

    Status allocate() {
        TV_ASSIGN(const size_t len, buffer_elems(rows_per_block, n, "Bayes packed block buffer"));
        for (auto& s : scratch) {
            TV_ASSIGN(s, try_alloc_vector<float>(len, "Bayes packed block buffer"));
        }
        for (auto& r : widened) {
            TV_ASSIGN(r, try_alloc_vector<double>(n, "Bayes packed block buffer"));
        }
        return ok_status();
    }
    size_t block_end(size_t start) const { return std::min(m, start + rows_per_block); }
    Status decode(size_t start, std::vector<float>& out) {
        StandardizedBlock b = block;
        b.row_start = start;
        return decode_standardized_packed_block_f32(
            b, std::span<float>(out.data(), (block_end(start) - start) * n), std::optional<PoolRef>(pool));
    }
    // rows(j, row) for every marker in order, row.x its n widened values.
    template <class F>
    Status each_row(F&& rows) {
        if (m == 0) return ok_status();
        TV_TRY(decode(0, scratch[0]));
        size_t cur = 0;
        for (size_t start = 0; start < m; start += rows_per_block) {
            const size_t end = block_end(start);
            auto sweep_block = [&]() -> Status {
                const float* src = scratch[cur].data();
                for (size_t j = start; j < end; ++j) {
                    const float* x = src + (j - start) * n;
                    double* row = widened[j % 2].data();
                    for (size_t i = 0; i < n; ++i) row[i] = static_cast<double>(x[i]);
                    TV_TRY(rows(j, MarkerRow{row, j + 1 < end ? x + n : nullptr, sizeof(float)}));
                }
                return ok_status();
            };
            if (end == m) {
                TV_TRY(sweep_block());
                break;
            }
            Status swept = ok_status(), decoded = ok_status();
            run_in_pool(pool, [&] {
                parallel_tasks(2, [&](size_t t) {
                    if (t == 0) swept = sweep_block();
                    else decoded = decode(end, scratch[1 - cur]);
                });
            });
            TV_TRY(std::move(swept));
            TV_TRY(std::move(decoded));
            cur = 1 - cur;
        }
        return ok_status();
    }
    Status stats(double* xx, double* mean) {
        return each_row([&](size_t j, const MarkerRow& row) -> Status {
            marker_moments(row.x, n, xx + j, mean + j);
            return ok_status();
        });
    }
    template <class F>
    Status sweep(F&& row_update) {
        return each_row(std::forward<F>(row_update));
    }
};

// ---- fixed effects ------------------------------------------------------------------------------------------------

// Both steps draw the coefficients of the n × q matrix they are given, here the orthonormal basis Q of ChainData
// (q its rank).
//
// The dense route: each covariate's right-hand side from the current residual, the residual updated at once, no
// fused operations.
struct DirectFixedStep {
    const double* X;
    size_t n, q;
    std::vector<double> diag;  // Σ_i X[i,k]², summed in sample order

    Status prepare() {
        diag.assign(q, 0.0);
        for (size_t k = 0; k < q; ++k) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += X[i * q + k] * X[i * q + k];
            diag[k] = s;
        }
        return ok_status();
    }
    void run(double w, double* b, double* e, SeededRng& rng) {
        for (size_t k = 0; k < q; ++k) {
            double r = 0.0;
            for (size_t i = 0; i < n; ++i) r += X[i * q + k] * e[i];
            const double z = standard_normal(rng);
            const double c = diag[k] * w + kFixedEffectPriorPrecision;
            const double mean = ((diag[k] * b[k]) * w + r * w) / c;
            const double b_new = std::sqrt(1.0 / c) * z + mean;
            const double d = b[k] - b_new;
            for (size_t i = 0; i < n; ++i) e[i] = X[i * q + k] * d + e[i];
            b[k] = b_new;
        }
    }
};

// The streaming route: rhs = X'e once, corrected through G = X'X after each covariate, and one product X·d for
// the residual. X (n rows of q, row-major) is the column-major q × n matrix for CBLAS.
struct BlockFixedStep {
    const double* X = nullptr;
    size_t n = 0, q = 0;
    int ni = 0, qi = 0;
    std::vector<double> gram, diag, rhs, d, work_n;

    Status prepare() {
        if (q == 0) return ok_status();
        TV_ASSIGN(ni, blas_dim(n, "n"));
        TV_ASSIGN(qi, blas_dim(q, "q"));
        gram.assign(q * q, 0.0);
        blas_dgemm(Trans::No, Trans::Yes, qi, qi, ni, X, qi, X, qi, gram.data(), qi);
        diag.resize(q);
        for (size_t k = 0; k < q; ++k) diag[k] = gram[k * q + k];
        rhs.assign(q, 0.0);
        d.assign(q, 0.0);
        work_n.assign(n, 0.0);
        return ok_status();
    }
    void run(double w, double* b, double* e, SeededRng& rng) {
        if (q == 0) return;
        blas_dgemm(Trans::No, Trans::No, qi, 1, ni, X, qi, e, ni, rhs.data(), qi);
        std::fill(d.begin(), d.end(), 0.0);
        for (size_t k = 0; k < q; ++k) {
            const double num = std::fma(rhs[k], w, (diag[k] * b[k]) * w);
            const double c = std::fma(diag[k], w, kFixedEffectPriorPrecision);
            const double z = standard_normal(rng);
            const double b_new = std::sqrt(1.0 / c) * z + num / c;
            d[k] = b[k] - b_new;
            b[k] = b_new;
            if (d[k] != 0.0 || std::isnan(d[k]))
                for (size_t j = 0; j < q; ++j) rhs[j] = rhs[j] + gram[k + j * q] * d[k];
        }
        blas_dgemm(Trans::Yes, Trans::No, ni, 1, qi, X, qi, d.data(), qi, work_n.data(), ni);
        for (size_t i = 0; i < n; ++i) e[i] = e[i] + work_n[i];
    }
};

// ---- the residual during a sweep ------------------------------------------------------------------------------

// The residual updates and dot products of one marker sweep. Fused, a marker's update waits for the next marker's
// dot product and both run in one pass over e (the row just updated is still in cache); otherwise each is its own
// BLAS call at once. Both give the same bits (sweep_pass_reproduces_blas decides), so a seed gives the same chain.
class SweepResidual {
public:
    SweepResidual(std::span<double> e, bool fused) : e_(e), pass_(fused ? fast_sweep_pass() : nullptr) {}

    // e ← e + a·row.x (nothing when a == 0), then Σ row.x_i·e_i.
    double update_then_dot(const MarkerRow& row, double a) {
        const std::span<const double> x(row.x, e_.size());
        if (pass_ == nullptr) {
            blas_daxpy(a, x, e_);
            return blas_ddot(x, e_);
        }
        const SweepPass p{pending_x_, pending_a_, row.x, a, row.ahead, row.ahead_stride};
        pending_x_ = nullptr;
        return pass_(p, e_.data(), e_.size());
    }
    // e ← e + a·x, where x stays readable until the next call or finish().
    void update(const double* x, double a) {
        if (pass_ == nullptr) {
            blas_daxpy(a, std::span<const double>(x, e_.size()), e_);
            return;
        }
        pending_x_ = x;
        pending_a_ = a;
    }
    // Applies a pending update; e is then complete.
    void finish() {
        if (pending_x_ == nullptr) return;
        pass_(SweepPass{pending_x_, pending_a_, nullptr, 0.0, nullptr, 0}, e_.data(), e_.size());
        pending_x_ = nullptr;
    }

private:
    std::span<double> e_;
    SweepPassFn pass_;
    const double* pending_x_ = nullptr;
    double pending_a_ = 0.0;
};

// ---- the phenotype and the fixed effects as the chain sees them ----------------------------------------------------

// The chain runs on an orthonormal basis Q of X's column space in place of X, and on y's residual on Q in place of y:
// its fixed effects are the deviations of Q's coefficients from their least-squares values Qᵀy. In exact arithmetic
// this is the model of X; but only X's column space enters, so a covariate rescaled or shifted beside an intercept,
// a redundant column, or y shifted along the intercept give the same chain (a shift along another column changes
// y's variance, from which the priors come), and the draws of orthonormal columns do not hold each other back as
// the draws of nearly collinear columns (a covariate shifted far from 0 beside the intercept) do.
//
// Everything runs in units of s, the power of two nearest to the SD of y's residual (by its logarithm): the chain
// for y·c is then the chain for y scaled by c (exactly so when c is a power of two), down to the nearly flat prior
// of the fixed effects, the one absolute number of the chain. A trait whose residual SD lies in [1/√2, √2) runs in
// its own units. Caller-set priors are in the trait's units and are taken into the chain's with it.
struct ChainData {
    FixedEffects fe;
    int scale_exp = 0;           // s = 2^scale_exp
    std::vector<double> y;       // y / s: its variance sets the derived priors
    std::vector<double> resid;   // the part of y / s outside X's column space: the chain's phenotype
    std::vector<double> fitted;  // Qᵀ(y / s): the least-squares coefficients on Q (rank values)
    bool explained = false;      // X or an intercept explains y to rounding: there is no variation to fit
    BayesParams params;          // the settings, s0_b, s0_e and rate0 in the chain's units
};

// The power of two nearest to v > 0 by its logarithm, as its exponent; 0 for 0, infinities and NaN.
int nearest_power_of_two(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return 0;
    int k = std::ilogb(v);
    if (std::ldexp(v, -k) >= std::sqrt(2.0)) ++k;
    return k;
}

// The stage of one call, after the checks of y and X it needs (ValueError naming the Python argument).
Result<ChainData> prepare_chain_data(std::span<const double> y, std::span<const double> X, size_t n, size_t q,
                                     const BayesParams& p) {
    TV_TRY(check_finite_argument(y, "y"));
    TV_TRY(check_covariate_columns(n, q, "x"));
    ChainData d;
    TV_ASSIGN(d.fe, fixed_effects_basis(X, n, q, "x"));
    // A y that is constant to rounding fails as an exactly constant one, beside any X: the test of X's column
    // space, and that of an intercept for an X without one.
    const std::vector<double> ones(n, 1.0);
    TV_ASSIGN(const FixedEffects intercept, fixed_effects_basis(ones, n, 1, "x"));
    d.explained = fixed_effects_explain(d.fe, y) || fixed_effects_explain(intercept, y);
    d.resid = fixed_effects_residual(d.fe, y);
    d.fitted.resize(d.fe.rank);
    fixed_effects_project(d.fe, y, d.fitted);
    if (!d.explained) {
        double rss = 0.0;
        for (const double r : d.resid) rss += r * r;
        d.scale_exp = nearest_power_of_two(std::sqrt(rss / static_cast<double>(n - d.fe.rank)));
    }
    const int k = d.scale_exp;
    d.y.assign(y.begin(), y.end());
    for (double& v : d.y) v = std::ldexp(v, -k);
    for (double& v : d.resid) v = std::ldexp(v, -k);
    for (double& v : d.fitted) v = std::ldexp(v, -k);
    d.params = p;
    if (d.params.s0_b) d.params.s0_b = std::ldexp(*d.params.s0_b, -2 * k);
    if (d.params.s0_e) d.params.s0_e = std::ldexp(*d.params.s0_e, -2 * k);
    if (d.params.rate0) d.params.rate0 = std::ldexp(*d.params.rate0, 2 * k);
    return d;
}

// The posterior of a chain in the caller's terms: effects times s, variances times s², and the fixed effects as
// coefficients of X's columns (NaN for a column that repeats the span of the ones before it).
BayesPosterior in_caller_units(const ChainData& d, BayesPosterior post) {
    const int k = d.scale_exp;
    for (double& v : post.beta_mean) v = std::ldexp(v, k);
    for (double& v : post.var_b_mean) v = std::ldexp(v, 2 * k);
    post.var_b_common_mean = std::ldexp(post.var_b_common_mean, 2 * k);
    post.var_e_mean = std::ldexp(post.var_e_mean, 2 * k);
    std::vector<double> on_q(d.fe.rank);
    for (size_t j = 0; j < d.fe.rank; ++j) on_q[j] = d.fitted[j] + post.b_mean[j];
    post.b_mean = fixed_effects_coefficients(d.fe, on_q);
    for (double& v : post.b_mean) v = std::ldexp(v, k);
    return post;
}

// ---- the chain ----------------------------------------------------------------------------------------------------

struct Priors {
    double s0_b, rate0, var_e0, s0_e;
};

// ȳ, varY, S0_b, rate0 (A, B), varE0 and S0_e with their checks, in the fixed order. A NaN passes every test. A y
// explained to rounding has varY = 0, as an exactly constant one.
Result<Priors> derive_priors(BayesModel model, std::span<const double> y, bool explained,
                             const std::vector<double>& xx, const std::vector<double>& mean, const BayesParams& p) {
    const double nd = static_cast<double>(y.size());
    double sum_y = 0.0;
    for (double v : y) sum_y += v;
    const double ybar = sum_y / nd;
    double ss = 0.0;
    for (double v : y) ss += (v - ybar) * (v - ybar);
    const double var_y = explained ? 0.0 : ss / (nd - 1.0);

    Priors pr{};
    if (p.s0_b) {
        pr.s0_b = *p.s0_b;
    } else {
        double sum_xx = 0.0, sum_mean_sq = 0.0;
        for (double v : xx) sum_xx += v;
        for (double v : mean) sum_mean_sq += v * v;
        const double msx = sum_xx / nd - sum_mean_sq;
        if (msx <= 0.0) return sampler_error(kBayesMsxText);
        pr.s0_b = (p.df0_b + 2.0) * (p.r2 * var_y / msx);
        if (model != BayesModel::A) pr.s0_b = pr.s0_b / p.prob_in;
    }
    if (pr.s0_b <= 0.0) return sampler_error(kBayesS0bText);
    if (model != BayesModel::Cpi) {
        if (p.rate0) {
            pr.rate0 = *p.rate0;
        } else {
            if (p.shape0 <= 1.0) return sampler_error(kBayesShapeRateText);
            pr.rate0 = (p.shape0 - 1.0) / pr.s0_b;
        }
        if (pr.rate0 <= 0.0) return sampler_error(kBayesRate0Text);
    }
    pr.var_e0 = (1.0 - p.r2) * var_y;
    if (pr.var_e0 <= 0.0) return sampler_error(kBayesVarEText);
    pr.s0_e = p.s0_e ? *p.s0_e : (p.df0_e + 2.0) * pr.var_e0;
    if (pr.s0_e <= 0.0) return sampler_error(kBayesS0eText);
    return pr;
}

double inclusion_probability(double log_odds) {
    if (log_odds >= 0.0) return 1.0 / (1.0 + std::exp(-log_odds));
    const double t = std::exp(log_odds);
    return t / (1.0 + t);
}

// The chain in ChainData's terms: its fixed effects are the rank coefficients on Q, its phenotype y's residual.
template <class Markers, class Fixed>
Result<BayesPosterior> run_chain(BayesModel model, const ChainTexts& texts, const ChainData& d, size_t n, size_t m,
                                 Markers& markers, Fixed& fixed, SeededRng& rng) {
    const BayesParams& p = d.params;
    const size_t q = d.fe.rank;
    const std::span<const double> y(d.resid);
    std::vector<double> xx(m), xmean(m);
    TV_TRY(markers.stats(xx.data(), xmean.data()));
    TV_ASSIGN(const Priors pr, derive_priors(model, d.y, d.explained, xx, xmean, p));

    const bool per_marker_var = model != BayesModel::Cpi;
    const bool mixture = model != BayesModel::A;
    std::vector<double> beta(m, 0.0), b(q, 0.0), e(y.begin(), y.end());
    std::vector<double> var_b(per_marker_var ? m : 0, pr.s0_b / (p.df0_b + 2.0));
    std::vector<uint8_t> in_model(mixture ? m : 0, 0);
    double var_b_common = pr.s0_b;
    double scale = pr.s0_b;
    double var_e = pr.var_e0;
    double pi = p.prob_in;
    TV_TRY(fixed.prepare());

    std::optional<ChiSquaredDist> chi_b;
    if (per_marker_var) {
        TV_ASSIGN(ChiSquaredDist d, ChiSquaredDist::make(p.df0_b + 1.0));
        chi_b = d;
    }
    TV_ASSIGN(const ChiSquaredDist chi_e, ChiSquaredDist::make(static_cast<double>(n) + p.df0_e));
    std::map<size_t, ChiSquaredDist> chi_by_count;  // BayesCπ: count of included markers + df0_b
    const double shape_a = p.shape0 + static_cast<double>(m) * p.df0_b * 0.5;
    const double c_in = p.prob_in * p.counts;
    const double c_out = p.counts - c_in;
    const double md = static_cast<double>(m);

    std::vector<double> sum_beta(m, 0.0), sum_b(q, 0.0), sum_var_b(per_marker_var ? m : 0, 0.0);
    double sum_var_b_common = 0.0, sum_var_e = 0.0, sum_h2 = 0.0, sum_h2_sq = 0.0, sum_pi = 0.0, sum_n_in = 0.0;
    uint64_t kept = 0;

    const std::span<double> e_span(e);
    const bool fused = sweep_pass_reproduces_blas(n);
    for (uint64_t t = 0; t < p.n_iter; ++t) {
        const double w = 1.0 / var_e;
        fixed.run(w, b.data(), e.data(), rng);

        if (model == BayesModel::A) {
            SweepResidual res(e_span, fused);
            TV_TRY(markers.sweep([&](size_t j, const MarkerRow& row) -> Status {
                const double r = res.update_then_dot(row, 0.0);
                const double z = standard_normal(rng);
                const double c = 1.0 / var_b[j] + xx[j] * w;
                const double mean = ((beta[j] * xx[j]) * w + r * w) / c;
                const double b_new = z * std::sqrt(1.0 / c) + mean;
                res.update(row.x, beta[j] - b_new);
                beta[j] = b_new;
                return ok_status();
            }));
            res.finish();
            for (size_t j = 0; j < m; ++j) {
                const double c = chi_b->sample(rng);
                var_b[j] = (beta[j] * beta[j] + scale) / c;
                if (!finite_positive(var_b[j])) return texts.non_finite("var_b");
            }
            double sum_inv = 0.0;
            for (size_t j = 0; j < m; ++j) sum_inv += 1.0 / var_b[j];
            const double rate = 0.5 * sum_inv + pr.rate0;
            if (rate <= 0.0) return sampler_error(kBayesGammaRateText);
            TV_ASSIGN(const GammaDist gamma, GammaDist::make(shape_a, 1.0 / rate));
            scale = gamma.sample(rng);
            if (!finite_positive(scale)) return texts.non_finite("S");
        } else {
            const double log_prior_odds = std::log(pi / (1.0 - pi));
            const double inv_var_b_common = 1.0 / var_b_common;
            SweepResidual res(e_span, fused);
            TV_TRY(markers.sweep([&](size_t j, const MarkerRow& row) -> Status {
                // A marker in the model is taken out of the residual before its dot product.
                const double rhs = res.update_then_dot(row, in_model[j] ? beta[j] : 0.0);
                const double vb = per_marker_var ? var_b[j] : var_b_common;
                const double c = per_marker_var ? 1.0 / vb + xx[j] * w : xx[j] * w + inv_var_b_common;
                if (!finite_positive(c)) return texts.precision();
                const double r = rhs * w;
                const double log_odds = r * 0.5 * r / c - 0.5 * std::log(vb * c) + log_prior_odds;
                const double prob = inclusion_probability(log_odds);
                const double u = uniform_f64(rng);
                in_model[j] = prob > u ? 1 : 0;
                if (in_model[j]) {
                    const double z = standard_normal(rng);
                    beta[j] = std::sqrt(1.0 / c) * z + r / c;
                    res.update(row.x, -beta[j]);
                } else {
                    beta[j] = 0.0;
                }
                return ok_status();
            }));
            res.finish();
            size_t n_in = 0;
            if (per_marker_var) {
                double sum_inv = 0.0;
                for (size_t j = 0; j < m; ++j) {
                    const double c = chi_b->sample(rng);
                    var_b[j] = in_model[j] ? (beta[j] * beta[j] + scale) / c : scale / c;
                    if (!finite_positive(var_b[j])) return texts.non_finite("var_b");
                    if (in_model[j]) {
                        sum_inv += 1.0 / var_b[j];
                        ++n_in;
                    }
                }
                const double rate = 0.5 * sum_inv + pr.rate0;
                if (rate <= 0.0) return sampler_error(kBayesGammaRateText);
                const double shape = static_cast<double>(n_in) * p.df0_b * 0.5 + p.shape0;
                TV_ASSIGN(const GammaDist gamma, GammaDist::make(shape, 1.0 / rate));
                scale = gamma.sample(rng);
                if (!finite_positive(scale)) return texts.non_finite("S");
            } else {
                double ss = 0.0;
                for (size_t j = 0; j < m; ++j)
                    if (in_model[j]) {
                        ss += beta[j] * beta[j];
                        ++n_in;
                    }
                auto it = chi_by_count.find(n_in);
                if (it == chi_by_count.end()) {
                    TV_ASSIGN(ChiSquaredDist d, ChiSquaredDist::make(static_cast<double>(n_in) + p.df0_b));
                    it = chi_by_count.emplace(n_in, d).first;
                }
                const double c = it->second.sample(rng);
                var_b_common = (ss + pr.s0_b) / c;
                if (!finite_positive(var_b_common)) return texts.non_finite("var_b");
            }
            const double n_in_d = static_cast<double>(n_in);
            TV_ASSIGN(const BetaDist beta_dist, BetaDist::make(c_in + n_in_d + 1.0, md - n_in_d + c_out + 1.0));
            pi = beta_dist.sample(rng);
            if (t >= p.burnin && (t - p.burnin) % p.thin == 0) {
                sum_pi += pi;
                sum_n_in += n_in_d;
            }
        }

        const double c_e = chi_e.sample(rng);
        var_e = (blas_ddot(e_span, e_span) + pr.s0_e) / c_e;
        if (!finite_positive(var_e)) return texts.non_finite("var_e");

        if (t >= p.burnin && (t - p.burnin) % p.thin == 0) {
            for (size_t j = 0; j < m; ++j) sum_beta[j] += beta[j];
            if (per_marker_var)
                for (size_t j = 0; j < m; ++j) sum_var_b[j] += var_b[j];
            else
                sum_var_b_common += var_b_common;
            for (size_t k = 0; k < q; ++k) sum_b[k] += b[k];
            const double vg = genetic_variance_welford(y.data(), e.data(), d.fe.q.data(), b.data(), n, q);
            const double h2 = vg / (var_e + vg);
            sum_var_e += var_e;
            sum_h2 += h2;
            sum_h2_sq += h2 * h2;
            ++kept;
        }
    }

    if (kept == 0) return sampler_error(kBayesNoSamplesText);
    const double k = 1.0 / static_cast<double>(kept);
    BayesPosterior out;
    for (double& v : sum_beta) v *= k;
    for (double& v : sum_b) v *= k;
    for (double& v : sum_var_b) v *= k;
    out.beta_mean = std::move(sum_beta);
    out.b_mean = std::move(sum_b);
    out.var_b_mean = std::move(sum_var_b);
    out.var_b_common_mean = sum_var_b_common * k;
    out.var_e_mean = sum_var_e * k;
    out.h2_mean = sum_h2 * k;
    out.h2_var = sum_h2_sq * k - out.h2_mean * out.h2_mean;
    if (out.h2_var < 0.0) out.h2_var = 0.0;
    out.pi_mean = sum_pi * k;
    out.n_in_mean = sum_n_in * k;
    return out;
}

// The first checks of every sampler: n, then (B, Cπ) prob_in and counts.
Status check_sampler_start(BayesModel model, size_t n, const BayesParams& p) {
    if (n < 2) return sampler_error(kBayesNText);
    if (model != BayesModel::A) {
        if (!(p.prob_in > 0.0 && p.prob_in < 1.0)) return sampler_error(kBayesProbInText);
        if (p.counts < 0.0) return sampler_error(kBayesCountsText);
    }
    return ok_status();
}

bool identity_selection(std::span<const uint64_t> samples, uint64_t n_samples) {
    if (samples.size() != n_samples) return false;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != i) return false;
    return true;
}

StandardizedBlock standardized_block(const BayesPackedCoreInput& in) {
    StandardizedBlock blk;
    blk.packed = in.packed;
    blk.bytes_per_row = in.bytes_per_row;
    blk.n_samples = in.n_samples;
    blk.flip = in.row_flip.data();
    blk.mean = in.row_mean.data();
    blk.inv_sd = in.row_inv_sd.data();
    blk.sample_indices = in.sample_indices;
    blk.all_samples = identity_selection(in.sample_indices, in.n_samples);
    blk.codes = bed_byte_lut().codes;
    return blk;
}

// The whole matrix as m rows of n float64 values when the settings admit it and the memory can be had; nothing
// (streaming) otherwise. Decoded in float32 first, then widened: the peak is 12 bytes per value.
Result<std::unique_ptr<double[]>> predecode_packed_f64(const BayesPackedCoreInput& in, const PoolRef& pool) {
    const size_t n = in.n, m = in.m;
    if (!bayes_predecode_fits(n, m)) return std::unique_ptr<double[]>();
    const size_t total = n * m;
    StandardizedBlock blk = standardized_block(in);
    const size_t rows_per_block = bayes_packed_row_block(n, m);
    std::unique_ptr<float[]> f32(new (std::nothrow) float[total]);
    if (!f32) return std::unique_ptr<double[]>();
    for (size_t start = 0; start < m; start += rows_per_block) {
        const size_t end = std::min(m, start + rows_per_block);
        blk.row_start = start;
        TV_TRY(decode_standardized_packed_block_f32(blk, std::span<float>(f32.get() + start * n, (end - start) * n),
                                                    std::optional<PoolRef>(pool)));
    }
    std::unique_ptr<double[]> f64(new (std::nothrow) double[total]);
    if (!f64) return std::unique_ptr<double[]>();
    for (size_t i = 0; i < total; ++i) f64[i] = static_cast<double>(f32[i]);
    return f64;
}

// The dense chain of a prepared call: the direct fixed-effect step, the dense sampler's words.
Result<BayesPosterior> dense_chain(BayesModel model, const ChainData& d, std::span<const double> M, size_t n,
                                   size_t m) {
    TV_ASSIGN(SeededRng rng, make_generator(d.params.seed));
    DenseMarkers markers{M.data(), n, m};
    DirectFixedStep fixed{d.fe.q.data(), n, d.fe.rank, {}};
    const ChainTexts texts{model_name(model)};
    TV_ASSIGN(BayesPosterior post, run_chain(model, texts, d, n, m, markers, fixed, rng));
    return in_caller_units(d, std::move(post));
}

}  // namespace

Result<BayesPosterior> bayes_dense_core(BayesModel model, std::span<const double> y, std::span<const double> M,
                                        std::span<const double> X, size_t n, size_t m, size_t q,
                                        const BayesParams& p) {
    TV_TRY(check_sampler_start(model, n, p));
    const auto m_len = checked_mul(n, m);
    if (!m_len || M.size() != *m_len) return sampler_error(kBayesMLengthText);
    const auto x_len = checked_mul(n, q);
    if (!x_len || X.size() != *x_len) return sampler_error(kBayesXLengthText);
    TV_ASSIGN(const ChainData d, prepare_chain_data(y.first(n), X, n, q, p));
    return dense_chain(model, d, M, n, m);
}

Result<BayesPosterior> bayes_packed_core(BayesModel model, const BayesPackedCoreInput& in, const BayesParams& p,
                                         const PoolRef& pool) {
    const size_t n = in.n, m = in.m, q = in.q;
    TV_TRY(check_sampler_start(model, n, p));
    if (in.y.size() != n) return sampler_error(kBayesYLengthText);
    const auto x_len = checked_mul(n, q);
    if (!x_len || in.X.size() != *x_len) return sampler_error(kBayesXLengthText);
    if (in.row_inv_sd.size() != m || in.row_mean.size() != m || in.row_flip.size() != m || in.row_maf.size() != m)
        return sampler_error(kBayesRowMetaText);
    TV_ASSIGN(const ChainData d, prepare_chain_data(in.y, in.X, n, q, p));

    TV_ASSIGN(std::unique_ptr<double[]> dense, predecode_packed_f64(in, pool));
    if (dense) return dense_chain(model, d, std::span<const double>(dense.get(), n * m), n, m);

    const BlasThreadGuard blas_threads(bayes_packed_blas_threads());
    TV_ASSIGN(SeededRng rng, make_generator(d.params.seed));
    StreamMarkers markers;
    markers.block = standardized_block(in);
    markers.n = n;
    markers.m = m;
    markers.rows_per_block = bayes_packed_row_block(n, m);
    markers.pool = pool;
    TV_TRY(markers.allocate());
    BlockFixedStep fixed;
    fixed.X = d.fe.q.data();
    fixed.n = n;
    fixed.q = d.fe.rank;
    const ChainTexts texts{std::string(model_name(model)) + " packed"};
    TV_ASSIGN(BayesPosterior post, run_chain(model, texts, d, n, m, markers, fixed, rng));
    return in_caller_units(d, std::move(post));
}

}  // namespace tavrel
