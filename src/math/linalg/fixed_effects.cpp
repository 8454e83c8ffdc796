#include "math/linalg/fixed_effects.hpp"

#include <cmath>
#include <limits>

#include "math/linalg/linalg.hpp"
#include "math/linalg/qr.hpp"

namespace tavrel {

namespace {

// Applies the reflection I − 2·v·vᵀ/(vᵀv), v of length len, to x[0 .. len).
void reflect(const double* v, double vtv, double* x, size_t len) {
    double dot = 0.0;
    for (size_t i = 0; i < len; ++i) dot += v[i] * x[i];
    const double f = 2.0 * dot / vtv;
    for (size_t i = 0; i < len; ++i) x[i] -= f * v[i];
}

// out = v − Q·(Qᵀv).
void subtract_projection(const FixedEffects& fe, const double* v, double* out) {
    const size_t n = fe.n, r = fe.rank;
    std::vector<double> c(r, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* qi = fe.q.data() + i * r;
        for (size_t k = 0; k < r; ++k) c[k] += qi[k] * v[i];
    }
    for (size_t i = 0; i < n; ++i) {
        const double* qi = fe.q.data() + i * r;
        double fit = 0.0;
        for (size_t k = 0; k < r; ++k) fit += qi[k] * c[k];
        out[i] = v[i] - fit;
    }
}

}  // namespace

Status check_finite_argument(std::span<const double> v, std::string_view what) {
    for (const double x : v)
        if (!std::isfinite(x)) return value_error(fill_message(kMsgNonFiniteArgument, {what}));
    return {};
}

Status check_covariate_columns(size_t n, size_t p, std::string_view what) {
    if (n > p) return {};
    return value_error(fill_message(kMsgTooManyCovariateColumns, {what, std::to_string(p), std::to_string(n)}));
}

double FixedEffects::log_det_xtx() const {
    double s = 0.0;
    for (size_t k = 0; k < rank; ++k) s += std::log(r[k * rank + k]);
    return 2.0 * s;
}

Result<FixedEffects> fixed_effects_basis(std::span<const double> x, size_t n, size_t p, std::string_view what) {
    if (x.size() != n * p) internal_failure("fixed_effects_basis: X holds " + std::to_string(x.size()) +
                                            " values, not n·p = " + std::to_string(n) + "·" + std::to_string(p));
    TV_TRY(check_finite_argument(x, what));
    FixedEffects fe;
    fe.n = n;
    fe.p = p;
    // Column-major working copy: each column gets the reflections of the kept columns before it when its turn
    // comes, so a dropped column costs nothing later. Reflection k acts on rows k .. n − 1; its vector is stored
    // from row k of refl[k].
    std::vector<double> w(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) w[j * n + i] = x[i * p + j];
    std::vector<std::vector<double>> refl;
    std::vector<double> refl_vtv;
    std::vector<double> r_cols;  // column k of R: its first k + 1 entries, column after column
    for (size_t j = 0; j < p; ++j) {
        double* col = w.data() + j * n;
        const double length = scaled_norm(col, n);
        const size_t k = fe.rank;
        for (size_t t = 0; t < k; ++t) reflect(refl[t].data(), refl_vtv[t], col + t, n - t);
        if (k == n || length == 0.0) continue;
        const double outside = scaled_norm(col + k, n - k);
        if (!(outside > kFixedEffectsRankTol * length)) continue;
        // alpha takes the sign opposite to col[k], so v0 = col[k] − alpha does not cancel.
        const double alpha = col[k] >= 0.0 ? -outside : outside;
        std::vector<double> v(col + k, col + n);
        v[0] -= alpha;
        double vtv = 0.0;
        for (const double e : v) vtv += e * e;
        refl.push_back(std::move(v));
        refl_vtv.push_back(vtv);
        for (size_t t = 0; t < k; ++t) r_cols.push_back(col[t]);
        r_cols.push_back(alpha);
        fe.kept.push_back(j);
        ++fe.rank;
    }
    const size_t r = fe.rank;
    fe.r.assign(r * r, 0.0);
    for (size_t k = 0, at = 0; k < r; ++k)
        for (size_t t = 0; t <= k; ++t) fe.r[t * r + k] = r_cols[at++];
    // Q = H_0·H_1·…·H_{r−1} applied to the first r columns of the identity, the last reflection first (column-major).
    std::vector<double> qc(n * r, 0.0);
    for (size_t k = 0; k < r; ++k) qc[k * n + k] = 1.0;
    for (size_t t = r; t-- > 0;)
        for (size_t k = t; k < r; ++k) reflect(refl[t].data(), refl_vtv[t], qc.data() + k * n + t, n - t);
    // A positive diagonal of R: row k of R and column k of Q change sign together, which keeps Q·R.
    fe.q.assign(n * r, 0.0);
    for (size_t k = 0; k < r; ++k) {
        const double sign = fe.r[k * r + k] < 0.0 ? -1.0 : 1.0;
        for (size_t t = k; t < r; ++t) fe.r[k * r + t] *= sign;
        for (size_t i = 0; i < n; ++i) fe.q[i * r + k] = sign * qc[k * n + i];
    }
    return fe;
}

void fixed_effects_project(const FixedEffects& fe, std::span<const double> v, std::span<double> out) {
    const size_t r = fe.rank;
    for (size_t k = 0; k < r; ++k) out[k] = 0.0;
    for (size_t i = 0; i < fe.n; ++i) {
        const double* qi = fe.q.data() + i * r;
        for (size_t k = 0; k < r; ++k) out[k] += qi[k] * v[i];
    }
}

std::vector<double> fixed_effects_residual(const FixedEffects& fe, std::span<const double> v) {
    std::vector<double> out(fe.n);
    if (fe.rank == 0) {
        for (size_t i = 0; i < fe.n; ++i) out[i] = v[i];
        return out;
    }
    subtract_projection(fe, v.data(), out.data());
    // The first pass leaves rounding of v's own size along Q; the second takes it off relative to the residual.
    std::vector<double> once = out;
    subtract_projection(fe, once.data(), out.data());
    return out;
}

bool fixed_effects_explain(const FixedEffects& fe, std::span<const double> v) {
    const std::vector<double> res = fixed_effects_residual(fe, v);
    double rss = 0.0, vtv = 0.0;
    for (size_t i = 0; i < fe.n; ++i) {
        rss += res[i] * res[i];
        vtv += v[i] * v[i];
    }
    return residual_is_rounding_zero(rss, vtv, fe.n, fe.rank);
}

std::vector<double> fixed_effects_coefficients(const FixedEffects& fe, std::span<const double> c) {
    const size_t r = fe.rank;
    std::vector<double> a(r);
    for (size_t i = r; i-- > 0;) {
        double s = c[i];
        for (size_t k = i + 1; k < r; ++k) s -= fe.r[i * r + k] * a[k];
        a[i] = s / fe.r[i * r + i];
    }
    std::vector<double> out(fe.p, std::numeric_limits<double>::quiet_NaN());
    for (size_t k = 0; k < r; ++k) out[fe.kept[k]] = a[k];
    return out;
}

std::vector<double> fixed_effects_covariance(const FixedEffects& fe, std::span<const double> c) {
    const size_t r = fe.rank, p = fe.p;
    const std::vector<double> z = upper_triangular_inverse(fe.r, r);  // R has a positive diagonal
    // m = Z·c, then out = m·Zᵀ on and above the diagonal, mirrored below.
    std::vector<double> m(r * r, 0.0);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < r; ++j) {
            double s = 0.0;
            for (size_t k = i; k < r; ++k) s += z[i * r + k] * c[k * r + j];
            m[i * r + j] = s;
        }
    std::vector<double> out(p * p, std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < r; ++i)
        for (size_t j = i; j < r; ++j) {
            double s = 0.0;
            for (size_t k = j; k < r; ++k) s += m[i * r + k] * z[j * r + k];
            out[fe.kept[i] * p + fe.kept[j]] = s;
            out[fe.kept[j] * p + fe.kept[i]] = s;
        }
    return out;
}

}  // namespace tavrel
