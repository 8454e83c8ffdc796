#include "math/aireml/multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/checked.hpp"
#include "base/rng.hpp"
#include "base/uninit.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/lapack.hpp"
#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"

namespace tavrel {

namespace {

constexpr double kDefaultTol = 1e-6;
constexpr double kDefaultMinVar = 1e-12;
// Added to the AI matrix's diagonal so that a component indistinguishable from another does not make it singular.
constexpr double kAiRidge = 1e-10;
// A trial step is accepted when its REML falls at most this far below the current one.
constexpr double kAcceptSlack = 1e-12;
constexpr int kMaxTrials = 24;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double usable_or(double v, double fallback) { return std::isfinite(v) && v > 0.0 ? v : fallback; }

double dot(const double* a, const double* b, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Σ_i Σ_j A_ij·B_ji for two symmetric n×n row-major matrices of which only the lower triangles are read: the
// diagonal plus twice the strict lower part. Four partial sums let the compiler keep the loop in vector registers
// without reassociating anything itself.
double symmetric_trace_product(const double* a, const double* b, size_t n) {
    double diag = 0.0;
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t i = 0; i < n; ++i) {
        const double* ar = a + i * n;
        const double* br = b + i * n;
        diag += ar[i] * br[i];
        size_t j = 0;
        for (; j + 4 <= i; j += 4)
            for (size_t l = 0; l < 4; ++l) part[l] += ar[j + l] * br[j + l];
        for (; j < i; ++j) part[0] += ar[j] * br[j];
    }
    return diag + 2.0 * ((part[0] + part[1]) + (part[2] + part[3]));
}

// A ← (A + Aᵀ)·half for a row-major n×n matrix (half = 0.5 gives the symmetric part), in tiles so that the
// transposed reads stay in cache.
void symmetrize_in_place(double* a, size_t n, double half) {
    constexpr size_t kTile = 64;
    for (size_t ib = 0; ib < n; ib += kTile)
        for (size_t jb = 0; jb <= ib; jb += kTile) {
            const size_t i_end = std::min(n, ib + kTile), j_end = std::min(n, jb + kTile);
            for (size_t i = ib; i < i_end; ++i)
                for (size_t j = jb; j < std::min(j_end, i + 1); ++j) {
                    const double s = (a[i * n + j] + a[j * n + i]) * half;
                    a[i * n + j] = s;
                    a[j * n + i] = s;
                }
        }
}

// The fixed data of one fit, in the layouts the BLAS and LAPACK calls want.
struct Problem {
    size_t q = 0, n = 0, p = 0;
    int n32 = 0, p32 = 0;
    UninitVector<double> kernels;  // q symmetric n×n matrices, row-major
    std::vector<double> xy;       // the p columns of X, then y: p + 1 vectors of n
    double c_ml = 0.0, c_reml = 0.0;
    size_t m = 0;                 // probes; 0 in exact mode
    std::vector<double> probes;   // m vectors of n
    double min_var = kDefaultMinVar;

    const double* kernel(size_t k) const { return kernels.data() + k * n * n; }
    const double* x() const { return xy.data(); }
    const double* y() const { return xy.data() + p * n; }
};

// Everything one evaluation of a θ produces.
struct Evaluation {
    UninitVector<double> v;       // V's lower triangle, then its factor, then V⁻¹'s (row-major n×n; upper unused)
    std::vector<double> vinv_xy;  // V⁻¹X (p vectors of n), then V⁻¹y
    std::vector<double> c;        // C = XᵀV⁻¹X, then its factor (p×p)
    std::vector<double> r;        // y − Xβ̂
    std::vector<double> vinv_r;   // V⁻¹r
    double ml = kNaN, reml = kNaN;

    const double* vinv_x() const { return vinv_xy.data(); }
};

Result<Evaluation> evaluation_new(const Problem& pb) {
    Evaluation e;
    TV_ASSIGN(const size_t nn, buffer_elems(pb.n, pb.n, "ai_reml_multi_f64 V"));
    TV_ASSIGN(e.v, try_alloc_uninit<double>(nn, "ai_reml_multi_f64 V"));
    advise_huge_pages(e.v.data(), nn * sizeof(double));
    TV_ASSIGN(e.vinv_xy, try_alloc_vector<double>(pb.xy.size(), "ai_reml_multi_f64 V^-1 X"));
    e.c.resize(pb.p * pb.p);
    e.r.resize(pb.n);
    e.vinv_r.resize(pb.n);
    return e;
}

// The lower triangle of V = θ_e·I + Σ_k θ_k·K_k, the kernels added in order.
void build_v(const Problem& pb, std::span<const double> theta, double* v) {
    const size_t n = pb.n;
    for (size_t i = 0; i < n; ++i) {
        double* vr = v + i * n;
        std::fill(vr, vr + i + 1, 0.0);
        vr[i] = theta[pb.q];
        for (size_t k = 0; k < pb.q; ++k) {
            const double t = theta[k];
            const double* kr = pb.kernel(k) + i * n;
            for (size_t j = 0; j <= i; ++j) vr[j] += t * kr[j];
        }
    }
}

// Evaluates θ into e; false when the evaluation fails (V or C not positive definite, a matrix or right-hand side
// that is not finite, or Q not finite and > 0).
bool evaluate(const Problem& pb, std::span<const double> theta, Evaluation& e) {
    const size_t n = pb.n, p = pb.p;
    e.ml = e.reml = kNaN;
    build_v(pb, theta, e.v.data());
    const auto factored = lapack_cholesky_lower(e.v, n);
    if (!factored.ok() || !*factored) return false;

    std::copy(pb.xy.begin(), pb.xy.end(), e.vinv_xy.begin());
    if (!lapack_cholesky_solve(e.v, n, e.vinv_xy, p + 1).ok()) return false;
    // C column-major: C(a, b) = x_aᵀ·(V⁻¹x_b).
    if (p > 0)
        blas_dgemm(Trans::Yes, Trans::No, pb.p32, pb.p32, pb.n32, pb.x(), pb.n32, e.vinv_x(), pb.n32, e.c.data(),
                   pb.p32);
    const auto c_factored = lapack_cholesky_lower(e.c, p);
    if (!c_factored.ok() || !*c_factored) return false;

    std::vector<double> beta(p);
    const double* vinv_y = e.vinv_xy.data() + p * n;
    for (size_t a = 0; a < p; ++a) beta[a] = dot(pb.x() + a * n, vinv_y, n);
    if (p > 0 && !lapack_cholesky_solve(e.c, p, beta, 1).ok()) return false;
    const double* y = pb.y();
    for (size_t i = 0; i < n; ++i) e.r[i] = y[i];
    for (size_t a = 0; a < p; ++a) {
        const double* xa = pb.x() + a * n;
        for (size_t i = 0; i < n; ++i) e.r[i] -= xa[i] * beta[a];
    }
    e.vinv_r = e.r;
    if (!lapack_cholesky_solve(e.v, n, e.vinv_r, 1).ok()) return false;
    const double quad = dot(e.r.data(), e.vinv_r.data(), n);
    if (!(std::isfinite(quad) && quad > 0.0)) return false;

    double logdet_v = 0.0, logdet_c = 0.0;
    for (size_t i = 0; i < n; ++i) logdet_v += 2.0 * std::log(e.v[i * n + i]);
    for (size_t a = 0; a < p; ++a) logdet_c += 2.0 * std::log(e.c[a * p + a]);
    const double dn = static_cast<double>(n), dnp = static_cast<double>(n - p);
    e.ml = -0.5 * (logdet_v + dn * std::log(quad)) + pb.c_ml;
    e.reml = -0.5 * (logdet_v + logdet_c + dnp * std::log(quad)) + pb.c_reml;
    return true;
}

// The buffers of the score and AI step, allocated once per fit.
struct StepWork {
    std::vector<double> cinv;    // C⁻¹, p×p, full
    std::vector<double> py;      // n
    std::vector<double> u;       // q + 1 vectors of n: K_k·Py, the last Py itself
    std::vector<double> pu;      // q + 1 vectors of n: V⁻¹u_k, then w_k = P·u_k
    std::vector<double> kx;      // n×p: K_k·V⁻¹X (column-major)
    std::vector<double> mk;      // p×p
    std::vector<double> vinv_z;  // stochastic mode: m vectors V⁻¹z_j
    std::vector<double> kz;      // stochastic mode: m vectors K_k·z_j
    std::vector<double> score;   // q + 1
    std::vector<double> ai;      // (q + 1)², then its LU factors
    std::vector<double> delta;   // q + 1
};

Result<StepWork> step_work_new(const Problem& pb) {
    StepWork w;
    const size_t c = pb.q + 1, n = pb.n, p = pb.p;
    TV_ASSIGN(const size_t un, buffer_elems(c, n, "ai_reml_multi_f64 work"));
    TV_ASSIGN(const size_t xn, buffer_elems(p, n, "ai_reml_multi_f64 work"));
    TV_ASSIGN(const size_t zn, buffer_elems(pb.m, n, "ai_reml_multi_f64 probes"));
    w.cinv.resize(p * p);
    w.py.resize(n);
    TV_ASSIGN(w.u, try_alloc_vector<double>(un, "ai_reml_multi_f64 work"));
    TV_ASSIGN(w.pu, try_alloc_vector<double>(un, "ai_reml_multi_f64 work"));
    TV_ASSIGN(w.kx, try_alloc_vector<double>(xn, "ai_reml_multi_f64 work"));
    w.mk.resize(p * p);
    TV_ASSIGN(w.vinv_z, try_alloc_vector<double>(zn, "ai_reml_multi_f64 probes"));
    TV_ASSIGN(w.kz, try_alloc_vector<double>(zn, "ai_reml_multi_f64 probes"));
    w.score.resize(c);
    w.ai.resize(c * c);
    w.delta.resize(c);
    return w;
}

// out = v − (V⁻¹X)·C⁻¹·((V⁻¹X)ᵀ·u): P·u when v = V⁻¹u.
void project_out_x(const Problem& pb, const Evaluation& e, const StepWork& w, const double* u, const double* v,
                   double* out) {
    const size_t n = pb.n, p = pb.p;
    std::vector<double> h(p), g(p, 0.0);
    for (size_t a = 0; a < p; ++a) h[a] = dot(e.vinv_x() + a * n, u, n);
    for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) g[a] += w.cinv[a * p + b] * h[b];
    for (size_t i = 0; i < n; ++i) out[i] = v[i];
    for (size_t a = 0; a < p; ++a) {
        const double* xa = e.vinv_x() + a * n;
        for (size_t i = 0; i < n; ++i) out[i] -= xa[i] * g[a];
    }
}

// Score S and AI matrix at the evaluated θ, then the step δ solving A·δ = S. false when the fit must stop (the AI
// solve fails, δ is not finite, or a LAPACK step refuses its input). Consumes e: in exact mode V's factor becomes
// V⁻¹.
bool ai_step(const Problem& pb, Evaluation& e, StepWork& w) {
    const size_t n = pb.n, p = pb.p, q = pb.q, c = q + 1;

    // C⁻¹ from C's factor; the inverse comes as a lower triangle and is mirrored.
    std::copy(e.c.begin(), e.c.end(), w.cinv.begin());
    const auto inverted = lapack_cholesky_inverse(w.cinv, p);
    if (!inverted.ok() || !*inverted) return false;
    for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < a; ++b) w.cinv[b * p + a] = w.cinv[a * p + b];

    // Py = V⁻¹r − (V⁻¹X)·C⁻¹·(XᵀV⁻¹r); XᵀV⁻¹r = (V⁻¹X)ᵀr since V is symmetric.
    project_out_x(pb, e, w, e.r.data(), e.vinv_r.data(), w.py.data());

    double* last_u = w.u.data() + q * n;
    for (size_t k = 0; k < q; ++k)
        blas_dgemv(Trans::No, pb.n32, pb.n32, pb.kernel(k), pb.n32, w.py.data(), w.u.data() + k * n);
    std::copy(w.py.begin(), w.py.end(), last_u);
    std::copy(w.u.begin(), w.u.end(), w.pu.begin());
    if (!lapack_cholesky_solve(e.v, n, w.pu, c).ok()) return false;
    for (size_t k = 0; k < c; ++k) {
        double* pk = w.pu.data() + k * n;
        project_out_x(pb, e, w, w.u.data() + k * n, pk, pk);
    }

    // The corrections c_k = trace(C⁻¹·M_k), M_k = (V⁻¹X)ᵀ·K_k·(V⁻¹X).
    std::vector<double> corr(c, 0.0);
    for (size_t k = 0; k < c && p > 0; ++k) {
        const double* kx = e.vinv_x();
        if (k < q) {
            blas_dgemm(Trans::No, Trans::No, pb.n32, pb.p32, pb.n32, pb.kernel(k), pb.n32, e.vinv_x(), pb.n32,
                       w.kx.data(), pb.n32);
            kx = w.kx.data();
        }
        blas_dgemm(Trans::Yes, Trans::No, pb.p32, pb.p32, pb.n32, e.vinv_x(), pb.n32, kx, pb.n32, w.mk.data(),
                   pb.p32);
        double s = 0.0;
        for (size_t a = 0; a < p; ++a)
            for (size_t b = 0; b < p; ++b) s += w.cinv[a * p + b] * w.mk[b + a * p];
        corr[k] = s;
    }

    // The traces τ_k of V⁻¹K_k.
    std::vector<double> tau(c);
    if (pb.m == 0) {
        const auto vinv = lapack_cholesky_inverse(e.v, n);
        if (!vinv.ok() || !*vinv) return false;
        for (size_t k = 0; k < q; ++k) tau[k] = symmetric_trace_product(e.v.data(), pb.kernel(k), n);
        double t = 0.0;
        for (size_t i = 0; i < n; ++i) t += e.v[i * n + i];
        tau[q] = t;
    } else {
        const int m32 = static_cast<int>(pb.m);  // checked when the probes were made
        std::copy(pb.probes.begin(), pb.probes.end(), w.vinv_z.begin());
        if (!lapack_cholesky_solve(e.v, n, w.vinv_z, pb.m).ok()) return false;
        const double dm = static_cast<double>(pb.m);
        for (size_t k = 0; k < c; ++k) {
            const double* kz = pb.probes.data();
            if (k < q) {
                blas_dgemm(Trans::No, Trans::No, pb.n32, m32, pb.n32, pb.kernel(k), pb.n32, pb.probes.data(),
                           pb.n32, w.kz.data(), pb.n32);
                kz = w.kz.data();
            }
            double s = 0.0;
            for (size_t j = 0; j < pb.m; ++j) s += dot(w.vinv_z.data() + j * n, kz + j * n, n);
            tau[k] = s / dm;
        }
    }

    for (size_t k = 0; k < c; ++k) {
        const double ak = dot(w.py.data(), w.u.data() + k * n, n);
        w.score[k] = -0.5 * (tau[k] - corr[k] - ak);
    }
    for (size_t k = 0; k < c; ++k)
        for (size_t l = 0; l <= k; ++l) {
            const double a = 0.5 * dot(w.u.data() + k * n, w.pu.data() + l * n, n);
            w.ai[k * c + l] = a;
            w.ai[l * c + k] = a;
        }
    for (size_t k = 0; k < c; ++k) w.ai[k * c + k] += kAiRidge;

    std::copy(w.score.begin(), w.score.end(), w.delta.begin());
    const auto solved = lapack_lu_solve(w.ai, c, w.delta, 1);
    if (!solved.ok() || !*solved) return false;
    for (double d : w.delta)
        if (!std::isfinite(d)) return false;
    return true;
}

}  // namespace

Status check_ai_reml_multi_kernels(size_t q, size_t rows, size_t cols) {
    if (rows != cols) return runtime_error(kMsgKStackShape);
    if (q == 0) return runtime_error(kMsgKStackEmpty);
    return ok_status();
}

Status check_ai_reml_multi_design(size_t n, size_t y_len, size_t x_rows, size_t x_cols) {
    if (y_len != n) return runtime_error(kMsgYLength);
    if (x_rows != n) return runtime_error(kMsgXcovRows);
    if (x_cols == 0) return runtime_error(kMsgXcovNoColumn);
    if (x_cols >= n) return runtime_error(kMsgXcovTooWide);
    return ok_status();
}

void fill_ai_reml_trace_probes(uint64_t seed, std::span<double> out) {
    SeededRng rng = SeededRng::seed(seed);
    for (double& z : out) z = uniform_f64(rng) < 0.5 ? -1.0 : 1.0;
}

Result<AiRemlMultiFit> run_ai_reml_multi_f64(const AiRemlMultiData& data, const AiRemlMultiOptions& options) {
    const size_t q = data.q, n = data.n, p = data.p;
    TV_TRY(check_ai_reml_multi_kernels(q, n, n));
    TV_TRY(check_ai_reml_multi_design(n, data.y.size(), data.xcov_rows, p));
    if (data.xcov.size() != n * p) internal_failure("ai_reml_multi_f64: xcov buffer does not hold n·p values");
    TV_TRY(check_finite_argument(data.y, "y"));

    // The fit runs on an orthonormal basis Q of X's column space, on y's residual on it in units of that residual's
    // root mean square, and on each kernel in units of its mean diagonal: REML depends only on the column space and
    // on y's variation, the heritability of a kernel does not depend on its scale, and every floor and threshold
    // (min_var, the AI ridge, the start values, the pivot tests) meets data of unit scale whatever the caller's
    // units. θ goes back to the caller's units at the end.
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(data.xcov, n, p, "xcov"));
    const size_t rank = fe.rank;
    std::vector<double> y = fixed_effects_residual(fe, data.y);
    // A y that the columns explain to rounding is fitted as the exact fit it stands for: a zero residual, whose
    // evaluation fails at the start.
    if (fixed_effects_explain(fe, data.y)) std::fill(y.begin(), y.end(), 0.0);
    double y_unit = scaled_norm(y.data(), n) / std::sqrt(static_cast<double>(n - rank));
    if (!(std::isfinite(y_unit) && y_unit > 0.0)) y_unit = 1.0;
    for (double& v : y) v /= y_unit;

    Problem pb;
    pb.q = q;
    pb.n = n;
    pb.p = rank;
    TV_ASSIGN(pb.n32, blas_dim(n, "n"));
    pb.p32 = static_cast<int>(rank);  // rank <= p < n
    pb.min_var = usable_or(options.min_var, kDefaultMinVar);
    const double tol = usable_or(options.tol, kDefaultTol);

    // Working kernels (K + Kᵀ)/2 over K's mean diagonal (1 when that is not finite and > 0), each symmetrised and
    // scaled in place after its copy. to_caller[k] turns θ_k back into the caller's units.
    TV_ASSIGN(const size_t nn, buffer_elems(n, n, "ai_reml_multi_f64 kernels"));
    TV_ASSIGN(const size_t qnn, buffer_elems(q, nn, "ai_reml_multi_f64 kernels"));
    TV_ASSIGN(pb.kernels, try_alloc_uninit<double>(qnn, "ai_reml_multi_f64 kernels"));
    advise_huge_pages(pb.kernels.data(), qnn * sizeof(double));
    const double y_var_unit = y_unit * y_unit;
    std::vector<double> to_caller(q + 1, y_var_unit);
    for (size_t k = 0; k < q; ++k) {
        double* kk = pb.kernels.data() + k * nn;
        data.copy_kernel(k, kk);
        double trace = 0.0;
        for (size_t i = 0; i < n; ++i) trace += kk[i * n + i];
        double k_unit = trace / static_cast<double>(n);
        if (!(std::isfinite(k_unit) && k_unit > 0.0)) k_unit = 1.0;
        symmetrize_in_place(kk, n, 0.5 / k_unit);
        to_caller[k] = y_var_unit / k_unit;
    }
    pb.xy.resize((rank + 1) * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t a = 0; a < rank; ++a) pb.xy[a * n + i] = fe.q[i * rank + a];
    std::copy(y.begin(), y.end(), pb.xy.begin() + static_cast<ptrdiff_t>(rank * n));

    if (options.trace_probes > 0 && n > kAiRemlExactTraceMaxN) {
        TV_ASSIGN(const int m32, blas_dim(options.trace_probes, "trace_probes"));
        pb.m = static_cast<size_t>(m32);
        TV_ASSIGN(const size_t zn, buffer_elems(pb.m, n, "ai_reml_multi_f64 probes"));
        TV_ASSIGN(pb.probes, try_alloc_vector<double>(zn, "ai_reml_multi_f64 probes"));
        fill_ai_reml_trace_probes(options.trace_seed, pb.probes);
    }

    // Start values from the sample variance of y's residual (1 in the working units, up to the residual's mean and
    // the divisor; 1 as well when there is no residual).
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += y[i];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += (y[i] - mean) * (y[i] - mean);
    double var = ss / static_cast<double>(n - 1);
    if (!(std::isfinite(var) && var > 0.0)) var = 1.0;

    // The fit in the working units; the result in the caller's: V = y_unit²·V_working, so ML and REML move by the
    // log-Jacobians n·ln y_unit and (n − rank)·ln y_unit, and REML on Q differs from REML on X by ½·log det(XᵀX).
    std::vector<double> theta(q + 1, std::max(pb.min_var, var / static_cast<double>(q + 1)));
    const double ml_shift = -static_cast<double>(n) * std::log(y_unit);
    const double reml_shift = -static_cast<double>(n - rank) * std::log(y_unit) - 0.5 * fe.log_det_xtx();
    AiRemlMultiFit fit;
    fit.ml = fit.reml = kNaN;
    const auto result = [&]() {
        fit.theta.resize(q + 1);
        for (size_t k = 0; k <= q; ++k) fit.theta[k] = theta[k] * to_caller[k];
        fit.ml += ml_shift;
        fit.reml += reml_shift;
        return std::move(fit);
    };
    if (options.max_iter == 0) return result();

    const double dn = static_cast<double>(n), dnp = static_cast<double>(n - rank);
    pb.c_ml = 0.5 * dn * (std::log(dn) - 1.0 - kLn2Pi);
    pb.c_reml = 0.5 * dnp * (std::log(dnp) - 1.0 - kLn2Pi);

    TV_ASSIGN(Evaluation cur, evaluation_new(pb));
    TV_ASSIGN(Evaluation trial, evaluation_new(pb));
    TV_ASSIGN(StepWork work, step_work_new(pb));
    std::vector<double> next(q + 1);

    // An accepted trial's evaluation is the evaluation of the next iteration's θ: it is kept (the two buffers
    // swap) instead of being computed a second time.
    for (uint64_t t = 1;; ++t) {
        fit.iterations = t;
        if (t == 1) {
            if (!evaluate(pb, theta, cur) || !std::isfinite(cur.ml) || !std::isfinite(cur.reml)) return result();
            fit.ml = cur.ml;
            fit.reml = cur.reml;
        } else if (!std::isfinite(cur.ml) || !std::isfinite(cur.reml)) {
            return result();
        }
        if (!ai_step(pb, cur, work)) return result();

        const double threshold = fit.reml - kAcceptSlack;
        bool accepted = false;
        double step = 1.0;
        for (int trial_no = 0; trial_no < kMaxTrials; ++trial_no, step *= 0.5) {
            for (size_t k = 0; k <= q; ++k) {
                const double v = theta[k] + step * work.delta[k];
                next[k] = std::isnan(v) ? pb.min_var : std::max(pb.min_var, v);
            }
            if (evaluate(pb, next, trial) && std::isfinite(trial.reml) && trial.reml >= threshold) {
                accepted = true;
                break;
            }
        }
        if (!accepted) return result();

        double change = 0.0;
        for (size_t k = 0; k <= q; ++k) {
            const double ratio = std::fabs(next[k] - theta[k]) / std::max(pb.min_var, theta[k]);
            if (!std::isnan(ratio)) change = std::max(change, ratio);
        }
        theta = next;
        fit.ml = trial.ml;
        fit.reml = trial.reml;
        std::swap(cur, trial);
        if (change < tol) {
            fit.converged = true;
            return result();
        }
        if (t >= options.max_iter) return result();
    }
}

}  // namespace tavrel
