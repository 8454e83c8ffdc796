/*
 * Dense QR, SVD and LU routines over row-major buffers, each returning fresh vectors except the LU
 * factorisation, which works in place. householder_qr_r yields only the R factor.
 * least_squares_residual_vanishes runs it on X with y appended and reads the residual norm off R's
 * last diagonal. upper_triangular_inverse inverts such an R. Both Jacobi SVDs share
 * jacobi_rotate_pair and scaled_norm, and pseudo_inverse_from_svd consumes the square one's U, s
 * and Vᵀ. lu_solve needs the pivots and factor exactly as lu_factor_in_place left them.
 */
#include "math/linalg/qr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/linalg/linalg.hpp"

namespace tavrel {

// Euclidean norm taken relative to the largest magnitude, so squaring neither overflows nor
// underflows. For (3e200, 4e200): scale 4e200, ss = 0.5625 + 1 = 1.5625, result 4e200·1.25 =
// 5e200. An empty or all-zero vector returns 0 and an infinite element returns infinity before the
// second pass.
double scaled_norm(const double* v, size_t len) {
    double scale = 0.0;
    for (size_t i = 0; i < len; ++i) scale = std::max(scale, std::fabs(v[i]));
    if (scale == 0.0 || !std::isfinite(scale)) return scale;
    double ss = 0.0;
    for (size_t i = 0; i < len; ++i) {
        const double t = v[i] / scale;
        ss += t * t;
    }
    return scale * std::sqrt(ss);
}

namespace {

// Replaces (x, y) by (c·x − s·y, s·x + c·y) element by element.
void apply_rotation(double* x, double* y, size_t len, double c, double s) {
    for (size_t k = 0; k < len; ++k) {
        const double xk = x[k], yk = y[k];
        x[k] = c * xk - s * yk;
        y[k] = s * xk + c * yk;
    }
}

// One one-sided Jacobi step on the column pair (ci, cj) of length len: rotates them orthogonal and returns true
// with the cosine c and sine s used, or returns false untouched when they are orthogonal to working precision.
bool jacobi_rotate_pair(double* ci, double* cj, size_t len, double& c, double& s) {
    const double eps = std::numeric_limits<double>::epsilon();
    double alpha = 0.0, beta = 0.0, gamma = 0.0;
    for (size_t k = 0; k < len; ++k) {
        alpha += ci[k] * ci[k];
        beta += cj[k] * cj[k];
        gamma += ci[k] * cj[k];
    }
    // The pair is skipped when its cosine, gamma/√(αβ), is at rounding level. A sweep that skips
    // every pair is what ends the sweep loops of both SVDs.
    if (gamma == 0.0 || std::fabs(gamma) <= eps * std::sqrt(alpha * beta)) return false;
    const double zeta = (beta - alpha) / (2.0 * gamma);
    // t is the smaller root of t² + 2ζt − 1 = 0, so |t| ≤ 1 and the rotation angle stays within
    // 45°. For equal column norms ζ = 0, t = 1 and c = s = 1/√2.
    const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
    c = 1.0 / std::sqrt(1.0 + t * t);
    s = c * t;
    apply_rotation(ci, cj, len, c, s);
    return true;
}

}  // namespace

// Takes an n×p row-major matrix and returns the p×p upper R. When n < p, the rows of R from n on
// stay zero because the loop stops at k = n.
std::vector<double> householder_qr_r(std::span<const double> a, size_t n, size_t p) {
    // Column-major working copy: the reflections run down columns.
    std::vector<double> w(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) w[j * n + i] = a[i * p + j];
    std::vector<double> r(p * p, 0.0);
    std::vector<double> v(n);
    for (size_t k = 0; k < p && k < n; ++k) {
        double* col = &w[k * n];
        const size_t len = n - k;
        const double x0 = col[k];
        // When everything below the diagonal is zero, no reflection is built, so vtv below is
        // never 0.
        const double below = scaled_norm(col + k + 1, len - 1);
        double diag = x0;
        if (below != 0.0) {
            const double norm = scaled_norm(col + k, len);
            // alpha takes the sign opposite to x0, so v0 = x0 - alpha does not cancel.
            const double alpha = x0 >= 0.0 ? -norm : norm;
            v[0] = x0 - alpha;
            for (size_t i = 1; i < len; ++i) v[i] = col[k + i];
            double vtv = 0.0;
            for (size_t i = 0; i < len; ++i) vtv += v[i] * v[i];
            for (size_t j = k + 1; j < p; ++j) {
                double* cj = &w[j * n + k];
                double dot = 0.0;
                for (size_t i = 0; i < len; ++i) dot += v[i] * cj[i];
                // This applies H = I − 2·v·vᵀ/(vᵀv) to a later column without ever forming H.
                const double f = 2.0 * dot / vtv;
                for (size_t i = 0; i < len; ++i) cj[i] -= f * v[i];
            }
            diag = alpha;
        }
        // Without anything below the diagonal the reflection is the identity, which keeps triangular input exact.
        r[k * p + k] = diag;
        for (size_t j = k + 1; j < p; ++j) r[k * p + j] = w[j * n + k];
    }
    // Flipping whole rows makes R's diagonal non-negative; the matching column of Q is flipped
    // with it, so A = Q·R still holds. For full column rank this makes R the unique factor with
    // RᵀR = AᵀA, equal to the transposed Cholesky factor.
    for (size_t k = 0; k < p; ++k) {
        if (r[k * p + k] < 0.0)
            for (size_t j = k; j < p; ++j) r[k * p + j] = -r[k * p + j];
    }
    return r;
}

// Returns false whenever n ≤ p. Otherwise |R[p][p]| of [X y] is the norm of the part of y outside
// the span of X's columns, so its square is the residual sum of squares.
bool least_squares_residual_vanishes(std::span<const double> x, std::span<const double> y, size_t n, size_t p) {
    if (!(n > p)) return false;
    const size_t q = p + 1;
    std::vector<double> xy(n * q);
    double yty = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < p; ++j) xy[i * q + j] = x[i * p + j];
        xy[i * q + p] = y[i];
        yty += y[i] * y[i];
    }
    const std::vector<double> r = householder_qr_r(xy, n, q);
    const double residual = r[p * q + p];
    return residual_is_rounding_zero(residual * residual, yty, n, p);
}

// Returns an empty vector only for an exactly zero diagonal; a tiny diagonal gives huge entries
// instead. For p = 2: z00 = 1/r00, z11 = 1/r11, z01 = −r01·z11/r00.
std::vector<double> upper_triangular_inverse(std::span<const double> r, size_t p) {
    for (size_t k = 0; k < p; ++k)
        if (r[k * p + k] == 0.0) return {};
    // Column c of Z solves R·z = e_c; Z is upper triangular.
    std::vector<double> z(p * p, 0.0);
    for (size_t c = 0; c < p; ++c) {
        // The unsigned countdown runs ii from c down to 0 inclusive.
        for (size_t ii = c + 1; ii-- > 0;) {
            double sum = ii == c ? 1.0 : 0.0;
            for (size_t k = ii + 1; k <= c; ++k) sum -= r[ii * p + k] * z[k * p + c];
            z[ii * p + c] = sum / r[ii * p + ii];
        }
    }
    return z;
}

// One-sided Jacobi: A's columns are rotated until orthogonal, so A·V = U·diag(s). Any NaN or
// infinity in A turns all three outputs NaN. The singular values are column norms left in column
// order, not sorted.
SvdResult svd_jacobi_square(std::span<const double> a, size_t p) {
    SvdResult out;
    out.u.assign(p * p, 0.0);
    out.s.assign(p, 0.0);
    out.vt.assign(p * p, 0.0);
    for (size_t i = 0; i < p * p; ++i) {
        if (!std::isfinite(a[i])) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::fill(out.u.begin(), out.u.end(), nan);
            std::fill(out.s.begin(), out.s.end(), nan);
            std::fill(out.vt.begin(), out.vt.end(), nan);
            return out;
        }
    }
    // Columns of A (column-major in `cols`) are rotated until pairwise orthogonal; V collects the rotations.
    std::vector<double> cols(p * p), v(p * p, 0.0);
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) cols[j * p + i] = a[i * p + j];
    for (size_t i = 0; i < p; ++i) v[i * p + i] = 1.0;
    // At most 100 sweeps; the result after the last sweep is returned even if rotations were still
    // happening.
    for (int sweep = 0; sweep < 100; ++sweep) {
        bool rotated = false;
        for (size_t i = 0; i + 1 < p; ++i) {
            for (size_t j = i + 1; j < p; ++j) {
                double c = 0.0, s = 0.0;
                if (!jacobi_rotate_pair(&cols[i * p], &cols[j * p], p, c, s)) continue;
                rotated = true;
                apply_rotation(&v[i * p], &v[j * p], p, c, s);  // columns i, j of V, stored as rows
            }
        }
        if (!rotated) break;
    }
    for (size_t j = 0; j < p; ++j) {
        const double sj = scaled_norm(&cols[j * p], p);
        out.s[j] = sj;
        for (size_t k = 0; k < p; ++k) {
            // A zero column gives s = 0 and a zero column of U rather than a unit vector.
            out.u[k * p + j] = sj > 0.0 ? cols[j * p + k] / sj : 0.0;
            out.vt[j * p + k] = v[j * p + k];  // row j of Vᵀ is column j of V
        }
    }
    return out;
}

std::vector<double> pseudo_inverse_from_svd(const SvdResult& svd, size_t q) {
    double s_max = 0.0;
    for (const double s : svd.s)
        if (!std::isnan(s) && s > s_max) s_max = s;
    // The cut is relative for s_max ≥ 1 and an absolute 1e-12 below it. For s = (2, 1e-13): cut =
    // 2e-12, so only 1/2 is kept and the second direction adds nothing. NaN values never set s_max
    // and get no inverse.
    const double cut = 1e-12 * std::max(1.0, s_max);
    std::vector<double> inv_s(q, 0.0);
    for (size_t k = 0; k < q; ++k)
        if (std::isfinite(svd.s[k]) && svd.s[k] > cut) inv_s[k] = 1.0 / svd.s[k];
    // (V·diag(s⁺)·Uᵀ)[i][j] = Σ_k Vᵀ[k][i]·s⁺[k]·U[j][k].
    std::vector<double> out(q * q, 0.0);
    for (size_t i = 0; i < q; ++i)
        for (size_t j = 0; j < q; ++j) {
            double acc = 0.0;
            for (size_t k = 0; k < q; ++k) acc += svd.vt[k * q + i] * inv_s[k] * svd.u[j * q + k];
            out[i * q + j] = acc;
        }
    return out;
}

// Returns only U (n×r) and s, with r = min(n, c). Dividing by the largest magnitude keeps the Gram
// sums in range, and the final multiply by scale restores the units. An empty or all-zero matrix
// returns zeros.
SvdResult svd_jacobi_thin(std::span<const double> a, size_t n, size_t c) {
    SvdResult out;
    const size_t r = std::min(n, c);
    out.u.assign(n * r, 0.0);
    out.s.assign(r, 0.0);
    double scale = 0.0;
    for (size_t i = 0; i < n * c; ++i) {
        if (!std::isfinite(a[i])) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::fill(out.u.begin(), out.u.end(), nan);
            std::fill(out.s.begin(), out.s.end(), nan);
            return out;
        }
        scale = std::max(scale, std::fabs(a[i]));
    }
    if (r == 0 || scale == 0.0) return out;
    // Column-major working copy of A / scale; its columns are rotated until pairwise orthogonal, when column j is
    // s_j·u_j (V is never needed).
    std::vector<double> cols(n * c);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < c; ++j) cols[j * n + i] = a[i * c + j] / scale;
    for (int sweep = 0; sweep < 100; ++sweep) {
        bool rotated = false;
        for (size_t i = 0; i + 1 < c; ++i) {
            for (size_t j = i + 1; j < c; ++j) {
                double cs = 0.0, sn = 0.0;
                if (jacobi_rotate_pair(&cols[i * n], &cols[j * n], n, cs, sn)) rotated = true;
            }
        }
        if (!rotated) break;
    }
    std::vector<double> norm(c);
    for (size_t j = 0; j < c; ++j) norm[j] = scaled_norm(&cols[j * n], n);
    // With more columns than rows at most n norms are non-zero in exact arithmetic: the n largest are kept.
    std::vector<size_t> order(c);
    for (size_t j = 0; j < c; ++j) order[j] = j;
    // Sorted descending, with equal norms kept in column order, so s comes out in decreasing
    // order, unlike the square variant.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return norm[x] > norm[y]; });
    for (size_t q = 0; q < r; ++q) {
        const size_t j = order[q];
        out.s[q] = norm[j] * scale;
        if (norm[j] > 0.0)
            for (size_t k = 0; k < n; ++k) out.u[k * r + q] = cols[j * n + k] / norm[j];
    }
    return out;
}

// Gaussian elimination with partial pivoting. piv[k] is the row swapped with row k at step k. The
// multipliers of the unit-diagonal L overwrite the strict lower part and U the rest. An exactly
// zero pivot marks the matrix singular, leaves that column uneliminated, and the loop continues.
bool lu_factor_in_place(std::span<double> a, size_t p, std::span<size_t> piv) {
    bool nonsingular = true;
    for (size_t k = 0; k < p; ++k) {
        size_t best = k;
        double best_abs = std::fabs(a[k * p + k]);
        for (size_t i = k + 1; i < p; ++i) {
            const double v = std::fabs(a[i * p + k]);
            if (v > best_abs) {
                best = i;
                best_abs = v;
            }
        }
        piv[k] = best;
        if (best != k)
            for (size_t j = 0; j < p; ++j) std::swap(a[k * p + j], a[best * p + j]);
        const double d = a[k * p + k];
        if (d == 0.0) {
            nonsingular = false;
            continue;
        }
        for (size_t i = k + 1; i < p; ++i) {
            const double f = a[i * p + k] / d;
            a[i * p + k] = f;
            for (size_t j = k + 1; j < p; ++j) a[i * p + j] -= f * a[k * p + j];
        }
    }
    return nonsingular;
}

void lu_solve(std::span<const double> lu, size_t p, std::span<const size_t> piv, std::span<const double> b,
              std::span<double> x) {
    for (size_t i = 0; i < p; ++i) x[i] = b[i];
    // The swaps are replayed in the same order they were made, since each one acts on the already
    // permuted vector.
    for (size_t k = 0; k < p; ++k)
        if (piv[k] != k) std::swap(x[k], x[piv[k]]);
    // L has an implicit unit diagonal, so forward substitution needs no division.
    for (size_t i = 0; i < p; ++i) {
        double v = x[i];
        for (size_t j = 0; j < i; ++j) v -= lu[i * p + j] * x[j];
        x[i] = v;
    }
    for (size_t i = p; i-- > 0;) {
        double v = x[i];
        for (size_t j = i + 1; j < p; ++j) v -= lu[i * p + j] * x[j];
        x[i] = v / lu[i * p + i];
    }
}

}  // namespace tavrel
