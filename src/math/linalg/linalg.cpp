/*
 * Provides the float64 helpers the statistics share: finiteness checks that guard LAPACK input,
 * index validation, an in-place Cholesky factor and solve, and the incomplete beta function with
 * the Student t and F tail probabilities built on it. It also sizes regression scratch, computes
 * float-to-double dot products and row norms for the rrBLUP services, and runs a symmetric
 * eigendecomposition (Householder tridiagonalisation, then implicit QL). The last helpers test
 * whether a response is flat. Any sum split across threads is stored per chunk or row and added in
 * index order afterwards. Short buffers stop through require_len and internal_failure, not through
 * a returned error.
 */
#include "math/linalg/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/pool.hpp"

namespace tavrel {

namespace {

// The message gives both counts, e.g. "cholesky_solve_in_place: buffer of 2 values, need 3".
void require_len(size_t have, size_t need, const char* what) {
    if (have < need)
        internal_failure(std::string(what) + ": buffer of " + std::to_string(have) + " values, need " +
                         std::to_string(need));
}

// Thread-safe log-gamma (std::lgamma writes the global signgam).
double log_gamma(double x) {
    // lgamma_r returns log|Γ(x)| and puts the sign in `sign`, which is ignored; every call in this
    // file passes a positive argument.
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

}  // namespace

bool matrix_part_is_finite(std::span<const double> a, size_t rows, size_t cols, MatrixPart part) {
    require_len(a.size(), rows * cols, "matrix_part_is_finite");
    // An element is not finite exactly when its exponent bits are all ones. Testing the bits keeps the loop an
    // integer OR, which the compiler vectorises (a floating-point test would not be, under strict IEEE rules).
    constexpr uint64_t kExponent = 0x7FF0000000000000ull;
    uint64_t bad = 0;
    for (size_t i = 0; i < rows; ++i) {
        const double* row = a.data() + i * cols;
        // For LowerTriangle, row i reads columns 0 .. i, capped at cols: row 0 reads one value and
        // row 2 three.
        const size_t width = part == MatrixPart::LowerTriangle ? std::min(i + 1, cols) : cols;
        for (size_t j = 0; j < width; ++j) {
            uint64_t bits;
            std::memcpy(&bits, row + j, sizeof bits);
            bad |= static_cast<uint64_t>((bits & kExponent) == kExponent);
        }
        // Checking once per row keeps the inner loop free of branches; a bad value ends the scan
        // at the end of its row.
        if (bad != 0) return false;
    }
    return true;
}

Status require_finite_lapack_input(std::span<const double> a, size_t rows, size_t cols, MatrixPart part,
                                   std::string_view routine) {
    if (matrix_part_is_finite(a, rows, cols, part)) return ok_status();
    return runtime_error(std::string(routine) + " not run: " + std::string(kMsgNonFiniteMatrix));
}

Result<std::vector<uint64_t>> validate_indices(std::span<const int64_t> indices, uint64_t bound,
                                               std::string_view name) {
    std::vector<uint64_t> out;
    out.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        const int64_t v = indices[i];
        // Tested before the cast below: -1 cast to uint64_t would wrap to 2^64 − 1 and be reported
        // as out of range instead of negative.
        if (v < 0)
            return runtime_error(std::string(name) + "[" + std::to_string(i) + "] must be >= 0, got " +
                                 std::to_string(v));
        if (static_cast<uint64_t>(v) >= bound)
            return runtime_error(std::string(name) + "[" + std::to_string(i) + "] out of range: " + std::to_string(v) +
                                 " >= " + std::to_string(bound));
        out.push_back(static_cast<uint64_t>(v));
    }
    return out;
}

// ---- Cholesky -------------------------------------------------------------------------------------------------

namespace {

// The factorisation of cholesky_in_place; row i's pivot must exceed min_pivot + rel_tol·a_ii (a_ii the element
// before the factorisation).
bool cholesky_factor(std::span<double> a, size_t p, double min_pivot, double rel_tol, const char* what) {
    // p = 0 returns before the size check, so an empty span is accepted.
    if (p == 0) return true;
    require_len(a.size(), p * p, what);
    double* m = a.data();
    for (size_t i = 0; i < p; ++i) {
        double* row_i = m + i * p;
        // The bound is fixed from the diagonal read before row i is overwritten. With rel_tol =
        // 1e-8 and a_ii = 4, the pivot must exceed min_pivot + 4e-8. rel_tol = 0 leaves the bound
        // exactly min_pivot.
        const double bound = rel_tol == 0.0 ? min_pivot : min_pivot + rel_tol * row_i[i];
        // Works row by row: entry (i, k) needs only row i and row k left of column k, both already
        // final, so the factor overwrites the lower triangle as it goes and only that triangle of
        // the input is read.
        for (size_t k = 0; k <= i; ++k) {
            const double* row_k = m + k * p;
            double x = row_i[k];
            for (size_t l = 0; l < k; ++l) x -= row_i[l] * row_k[l];
            if (k == i) {
                // On false, the rows before i hold factor values and row i is partly overwritten;
                // the caller gets no other sign of where it stopped.
                if (x <= bound) return false;
                row_i[i] = std::sqrt(x);
            } else {
                row_i[k] = x / row_k[k];
            }
        }
        // Zeroes the strict upper part, so on success the buffer holds exactly L.
        for (size_t j = i + 1; j < p; ++j) row_i[j] = 0.0;
    }
    return true;
}

}  // namespace

// Absolute test only: each pivot must exceed min_pivot, so min_pivot = 0 rejects a zero or
// negative pivot.
bool cholesky_in_place(std::span<double> a, size_t p, double min_pivot) {
    return cholesky_factor(a, p, min_pivot, 0.0, "cholesky_in_place");
}

// Relative test only: each pivot must exceed rel_tol times its own diagonal element before
// factoring.
bool cholesky_in_place_relative(std::span<double> a, size_t p, double rel_tol) {
    return cholesky_factor(a, p, 0.0, rel_tol, "cholesky_in_place_relative");
}

// Solves L·Lᵀ·x = b with two triangular sweeps: a forward solve L·y = b into x, then a back solve
// Lᵀ·x = y in place. Column d of L is read as l[j·p + d]. Only the lower triangle and diagonal of
// l are read.
void cholesky_solve_in_place(std::span<const double> l, size_t p, std::span<const double> b, std::span<double> x) {
    if (p == 0) return;
    require_len(l.size(), p * p, "cholesky_solve_in_place");
    require_len(b.size(), p, "cholesky_solve_in_place");
    require_len(x.size(), p, "cholesky_solve_in_place");
    for (size_t i = 0; i < p; ++i) {
        double c = b[i];
        for (size_t j = 0; j < i; ++j) c -= l[i * p + j] * x[j];
        x[i] = c / l[i * p + i];
    }
    for (size_t d = p; d-- > 0;) {
        double e = x[d];
        for (size_t j = d + 1; j < p; ++j) e -= l[j * p + d] * x[j];
        x[d] = e / l[d * p + d];
    }
}

// ---- special functions --------------------------------------------------------------------------------------

double incomplete_beta_cf(double a, double b, double x) {
    // Evaluates the continued fraction of the incomplete beta function by the modified Lentz
    // method: d and c carry the running ratios and h their product. Any value near zero is raised
    // to kTiny, so no division by zero occurs. Each pass adds one even and one odd term. The loop
    // stops when the last factor is within kEps of 1, or after kMaxTerms passes, and h is returned
    // as it then stands.
    constexpr double kTiny = 1e-300;
    constexpr double kEps = 3e-14;
    constexpr int kMaxTerms = 200;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxTerms; ++m) {
        const double md = m, m2 = 2.0 * m;
        double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h = h * d * c;
        aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < kEps) break;
    }
    return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
    // The negated tests also send NaN parameters to the NaN result; x = 0 and x = 1 are returned
    // exactly, since the logs below would be infinite there.
    if (std::isnan(a) || std::isnan(b) || std::isnan(x) || !(a > 0) || !(b > 0) || x < 0 || x > 1)
        return std::numeric_limits<double>::quiet_NaN();
    if (x == 0) return 0.0;
    if (x == 1) return 1.0;
    // Front factor x^a·(1−x)^b / B(a, b) in logs, so large a or b cannot overflow; log1p keeps 1 −
    // x accurate for tiny x.
    const double ln_front =
        log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double front = std::exp(ln_front);
    // The fraction converges fast only below (a+1)/(a+b+2); above it, I_x(a,b) = 1 − I_{1−x}(b,a)
    // is used. Example: a = b = 1, x = 0.25 gives threshold 0.5, the direct branch, and 0.25.
    if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_cf(a, b, x) / a;
    return 1.0 - front * incomplete_beta_cf(b, a, 1.0 - x) / b;
}

double student_t_two_sided_p(double t, int32_t df) {
    if (std::isinf(t)) return kMinPValue;
    if (std::isnan(t)) return t;
    // The two-sided tail is I_x(df/2, 1/2) with x = df/(df + t²): t = 0 gives x = 1 and p = 1. In
    // the last branch, bt is x^a·√(1−x)/B(a, 1/2). The switch at (a+1)/(a+2.5) is the symmetry
    // test of regularized_incomplete_beta with b = 1/2, where dividing by b becomes the factor 2.
    const double d = static_cast<double>(df);
    const double x = d / (t * t + d);
    double raw;
    // Only a positive df reaches the last branch with x strictly between 0 and 1; df = 0 with t ≠
    // 0 gives x = 0, then raw 0, clamped to kMinPValue.
    if (std::isnan(x) || x < 0.0 || x > 1.0) {
        raw = std::numeric_limits<double>::quiet_NaN();
    } else if (x == 0.0) {
        raw = 0.0;
    } else if (x == 1.0) {
        raw = 1.0;
    } else {
        const double a = d / 2.0;
        const double ln_b = log_gamma(0.5) + log_gamma(a) - log_gamma(a + 0.5);
        const double bt = std::exp(a * std::log(x) + 0.5 * std::log(1.0 - x) - ln_b);
        if (x < (a + 1.0) / (a + 2.5)) raw = incomplete_beta_cf(a, 0.5, x) * (bt / a);
        else raw = 1.0 - incomplete_beta_cf(0.5, a, 1.0 - x) * (2.0 * bt);
    }
    // A non-finite raw value reports 1: for instance df = 0 and t = 0 make x = 0/0. Any other
    // value is clamped into [kMinPValue, 1].
    if (!std::isfinite(raw)) return 1.0;
    return std::min(1.0, std::max(kMinPValue, raw));
}

double f_test_upper_p(double f, double df1, double df2) {
    if (std::isnan(f) || !(df1 > 0) || !(df2 > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (f <= 0) return 1.0;
    if (std::isinf(f)) return kMinPValue;
    // x = df2 / (df2 + df1·f) written so that a huge df1·f does not overflow to inf/inf.
    const double ratio = df1 * f / df2;
    const double x = 1.0 / (1.0 + ratio);
    // The upper tail of F(df1, df2) is I_x(df2/2, df1/2). Example: f = 1, df1 = df2 = 2 gives
    // ratio 1, x = 0.5 and p = 0.5.
    const double p = regularized_incomplete_beta(df2 / 2.0, df1 / 2.0, x);
    if (std::isnan(p)) return p;
    return std::min(1.0, std::max(kMinPValue, p));
}

// ---- per-variant regression scratch -------------------------------------------------------------------------

RegressionWorkspace regression_workspace_new(size_t q) {
    // All buffers are zeroed and sized from q: q values for xtg and ixx_xtg, q + 1 for rhs and
    // coef, and (q + 1)² for inv_ext.
    RegressionWorkspace w;
    w.q = q;
    w.xtg.assign(q, 0.0);
    w.ixx_xtg.assign(q, 0.0);
    w.rhs.assign(q + 1, 0.0);
    w.coef.assign(q + 1, 0.0);
    w.inv_ext.assign((q + 1) * (q + 1), 0.0);
    return w;
}

// ---- rrBLUP services ------------------------------------------------------------------------------------------

double dot_f32_f64(std::span<const float> a, std::span<const float> b) {
    // n is the shorter length, so extra elements of the longer span are ignored. Each chunk of
    // 2^16 products is summed in double into its own slot.
    constexpr size_t kChunk = size_t(1) << 16;
    const size_t n = std::min(a.size(), b.size());
    const size_t n_chunks = (n + kChunk - 1) / kChunk;
    auto chunk_sum = [&](size_t lo, size_t hi) {
        // −0.0 is the exact additive identity, so a single product is returned unchanged and a sum
        // of negative zeros stays −0.0.
        double acc = -0.0;
        for (size_t i = lo; i < hi; ++i) acc += static_cast<double>(a[i]) * static_cast<double>(b[i]);
        return acc;
    };
    // A single chunk runs inline without the pool.
    if (n_chunks <= 1) return chunk_sum(0, n);
    std::vector<double> partial(n_chunks);
    parallel_chunks(0, n, kChunk, [&](size_t lo, size_t hi) { partial[lo / kChunk] = chunk_sum(lo, hi); });
    double total = -0.0;
    // Partial sums are added in chunk order, so the result does not depend on which thread
    // finished first.
    for (double s : partial) total += s;
    return total;
}

double row_norms_inverse_diagonal(std::span<const float> rows, size_t width, size_t offset, float lambda,
                                  std::span<const float> row_input, std::span<float> out_rhs,
                                  std::span<float> out_inv_diag, WorkerPool* pool) {
    // Empty input or width 0 writes nothing and returns 0.
    if (rows.empty() || width == 0) return 0.0;
    // Rows are width values each, with the last possibly short: 10 values at width 4 give rows of
    // 4, 4 and 2. Row r writes index offset + r of both outputs.
    const size_t n_rows = (rows.size() + width - 1) / width;
    require_len(row_input.size(), n_rows, "row_norms_inverse_diagonal");
    require_len(out_rhs.size(), offset + n_rows, "row_norms_inverse_diagonal");
    require_len(out_inv_diag.size(), offset + n_rows, "row_norms_inverse_diagonal");

    auto row_sum = [&](size_t r) {
        const size_t lo = r * width, hi = std::min(rows.size(), lo + width);
        double s = 0.0;
        for (size_t i = lo; i < hi; ++i) {
            const double v = rows[i];
            s += v * v;
        }
        return s;
    };
    auto finish_row = [&](size_t r, double s) {
        // Each row's sum of squares is rounded to float before lambda is added, and the output is
        // the reciprocal of that sum clamped at 1e-12.
        out_rhs[offset + r] = row_input[r];
        // max(·, 1e-12) that also maps NaN (from the sum or from lambda) to 1e-12.
        const float v = static_cast<float>(s) + lambda;
        const float denom = v > 1e-12f ? v : 1e-12f;
        out_inv_diag[offset + r] = 1.0f / denom;
    };

    constexpr size_t kParallelMinValues = 1048576;
    // The pool is used only for at least 2^20 values and more than one worker.
    if (pool != nullptr && pool->workers() > 1 && rows.size() >= kParallelMinValues) {
        std::vector<double> sums(n_rows);
        pool->arena().execute([&] {
            parallel_chunks(0, n_rows, 1, [&](size_t lo, size_t hi) {
                for (size_t r = lo; r < hi; ++r) {
                    sums[r] = row_sum(r);
                    finish_row(r, sums[r]);
                }
            });
        });
        // Sums are kept per row and added in row order, the same order as the serial path, so both
        // paths return the same total.
        double total = 0.0;
        for (double s : sums) total += s;
        return total;
    }
    double total = 0.0;
    for (size_t r = 0; r < n_rows; ++r) {
        const double s = row_sum(r);
        finish_row(r, s);
        total += s;
    }
    return total;
}

// ---- symmetric eigendecomposition -----------------------------------------------------------------------------

void symmetric_eigen_tridiagonal_ql(std::span<const double> a_in, size_t n, std::vector<double>& values,
                                    std::vector<double>& vectors_by_row) {
    // Outputs are reset first, so every return leaves them with n and n·n values; n = 0 leaves
    // them empty.
    values.assign(n, 0.0);
    vectors_by_row.assign(n * n, 0.0);
    if (n == 0) return;
    require_len(a_in.size(), n * n, "symmetric_eigen_tridiagonal_ql");
    // Only the lower triangle is read, and a non-finite value there ends the work with NaN
    // everywhere.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j)
            if (!std::isfinite(a_in[i * n + j])) {
                // No meaningful decomposition exists: report NaN throughout rather than partial values.
                values.assign(n, std::numeric_limits<double>::quiet_NaN());
                vectors_by_row.assign(n * n, std::numeric_limits<double>::quiet_NaN());
                return;
            }

    // Full symmetric working copy from the lower triangle: row k's tail then doubles as column k below the
    // diagonal, so every inner loop runs along contiguous rows.
    std::vector<double> a(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = a_in[i * n + j];

    std::vector<double> d(n), e(n, 0.0), betas(n, 0.0), p(n), w(n);

    // Householder reduction: step k maps column k below the subdiagonal to zero with H = I − beta·v·vᵀ acting on
    // indices k+1 .. n−1; v is kept in row k's tail for the accumulation of Q = H_0·…·H_{n−3}.
    for (size_t k = 0; k + 2 < n; ++k) {
        double* v = a.data() + k * n;  // v[i] for i in k+1 .. n−1
        // Element (k, k) is final here, because later steps change only the trailing block from k
        // + 1.
        d[k] = v[k];
        // Scaling by the largest magnitude keeps the sum of squares below from overflowing or
        // underflowing.
        double scale = 0.0;
        bool has_nan = false;
        for (size_t i = k + 1; i < n; ++i) {
            scale = std::max(scale, std::fabs(v[i]));
            has_nan |= std::isnan(v[i]);
        }
        if (has_nan) scale = std::numeric_limits<double>::quiet_NaN();  // propagate, never skip the column
        if (scale == 0.0) {
            e[k] = 0.0;
            betas[k] = 0.0;
            continue;
        }
        double ss = 0.0;
        for (size_t i = k + 1; i < n; ++i) {
            const double t = v[i] / scale;
            ss += t * t;
        }
        // sigma is the length of column k below the diagonal.
        const double sigma = scale * std::sqrt(ss);
        const double x1 = v[k + 1];
        // alpha takes the sign opposite to x1, so x1 − alpha adds magnitudes and does not cancel.
        const double alpha = -std::copysign(sigma, x1);
        v[k + 1] = x1 - alpha;
        // vᵀv = 2·sigma·(sigma + |x1|), so beta = 2/vᵀv and I − beta·v·vᵀ is the reflection.
        const double beta = 1.0 / (sigma * (sigma + std::fabs(x1)));
        betas[k] = beta;
        e[k] = alpha;

        // p = beta·B·v over the trailing block B, then w = p − (beta/2)(pᵀv)·v and B −= v·wᵀ + w·vᵀ.
        double pv = 0.0;
        for (size_t i = k + 1; i < n; ++i) {
            const double* row = a.data() + i * n;
            double s = 0.0;
            for (size_t j = k + 1; j < n; ++j) s += row[j] * v[j];
            p[i] = beta * s;
            pv += p[i] * v[i];
        }
        const double kk = 0.5 * beta * pv;
        for (size_t i = k + 1; i < n; ++i) w[i] = p[i] - kk * v[i];
        for (size_t i = k + 1; i < n; ++i) {
            double* row = a.data() + i * n;
            const double vi = v[i], wi = w[i];
            for (size_t j = k + 1; j < n; ++j) row[j] -= vi * w[j] + wi * v[j];
        }
    }
    // The last 2×2 block needs no reflection; its diagonal and subdiagonal are read directly from
    // the updated working copy. For n = 1 only d[0] is set.
    if (n >= 2) {
        d[n - 2] = a[(n - 2) * n + (n - 2)];
        e[n - 2] = a[(n - 1) * n + (n - 2)];
    }
    d[n - 1] = a[(n - 1) * n + (n - 1)];
    e[n - 1] = 0.0;

    // Q, stored by columns: zt[j] is column j of Q. Backward accumulation Q ← H_k·Q touches only columns and
    // rows k+1 .. n−1.
    std::vector<double>& zt = vectors_by_row;
    // Rows of zt start as the identity; after the rotations below, row j holds the eigenvector of
    // values[j].
    for (size_t i = 0; i < n; ++i) zt[i * n + i] = 1.0;
    // Runs k from n − 3 down to 0, the same steps as the reduction: n = 4 applies k = 1, then k =
    // 0. A step with beta = 0 was skipped there and has no reflection.
    for (size_t k = n >= 3 ? n - 3 + 1 : 0; k-- > 0;) {
        const double beta = betas[k];
        if (beta == 0.0) continue;
        const double* v = a.data() + k * n;
        for (size_t j = k + 1; j < n; ++j) {
            double* col = zt.data() + j * n;
            double s = 0.0;
            for (size_t i = k + 1; i < n; ++i) s += v[i] * col[i];
            const double f = beta * s;
            for (size_t i = k + 1; i < n; ++i) col[i] -= f * v[i];
        }
    }

    // Implicit QL with Wilkinson shifts on the tridiagonal (d, e), e[i] coupling i and i+1. Rotations of
    // eigenvector columns i and i+1 act on rows i and i+1 of zt. The negated tests treat a NaN coupling as
    // converged, so non-finite input ends quickly.
    constexpr int kMaxIterations = 60;
    const double eps = std::numeric_limits<double>::epsilon();
    for (size_t l = 0; l < n; ++l) {
        int iter = 0;
        for (;;) {
            size_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // Finds the first negligible coupling at or after l; the block l .. m is then
                // decoupled from the rest.
                if (!(std::fabs(e[m]) > eps * dd)) break;
            }
            // m == l means d[l] has converged. After kMaxIterations, the loop moves on with the
            // current values and reports nothing.
            if (m == l || iter++ >= kMaxIterations) break;
            // The shift uses the eigenvalue of the leading 2×2 block nearest d[l]; copysign keeps
            // g + r away from cancellation.
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, pp = 0.0;
            bool deflated = false;
            for (size_t i = m; i-- > l;) {
                const double f = s * e[i], b = c * e[i];
                r = std::hypot(f, g);
                e[i + 1] = r;
                // A zero rotation length splits the block early: the pending shift is taken off
                // d[i + 1] and the sweep restarts.
                if (r == 0.0) {
                    d[i + 1] -= pp;
                    e[m] = 0.0;
                    deflated = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - pp;
                r = (d[i] - g) * s + 2.0 * c * b;
                pp = s * r;
                d[i + 1] = g + pp;
                g = c * r - b;
                double* zi = zt.data() + i * n;
                double* zi1 = zi + n;
                for (size_t k = 0; k < n; ++k) {
                    const double t = zi1[k];
                    zi1[k] = s * zi[k] + c * t;
                    zi[k] = c * zi[k] - s * t;
                }
            }
            if (deflated) continue;
            d[l] -= pp;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    // Eigenvalues are left in the order QL produces them, with no sort.
    values = std::move(d);
}

// Returns the element of y nearest the mean, the first one on a tie. Empty y, or a mean that is
// not finite, gives 0, which means no shift.
double response_origin(std::span<const double> y) {
    if (y.empty()) return 0.0;
    double total = 0.0;
    for (const double v : y) total += v;
    const double mean = total / static_cast<double>(y.size());
    if (!std::isfinite(mean)) return 0.0;
    double origin = y[0], gap = std::fabs(y[0] - mean);
    for (const double v : y)
        if (std::fabs(v - mean) < gap) {
            origin = v;
            gap = std::fabs(v - mean);
        }
    return origin;
}

// rss is the sum of squares about the mean, compared with yᵀy as a fit with one column. n = 0
// counts as flat; a non-finite sum does not.
bool sums_are_flat(double sy, double syy, double yty, size_t n) {
    if (n == 0) return true;
    const double rss = syy - sy * sy / static_cast<double>(n);
    if (!std::isfinite(rss) || !std::isfinite(yty)) return false;
    return residual_is_rounding_zero(rss, yty, n, 1);
}

// Shifting by the origin avoids cancellation in syy. Example: y = {1e6+1, 1e6+2, 1e6+3} has origin
// 1e6+2, so sy = 0 and syy = 2, and rss = 2 is then judged against yᵀy of about 3e12.
bool response_is_flat(std::span<const double> y) {
    const double origin = response_origin(y);
    double sy = 0.0, syy = 0.0, yty = 0.0;
    for (const double v : y) {
        const double d = v - origin;
        sy += d;
        syy += d * d;
        yty += v * v;
    }
    return sums_are_flat(sy, syy, yty, y.size());
}

double nearest_power_of_two(double x) {
    // Zero, negative, NaN and infinite x all give 1. Otherwise the nearest power is chosen on a
    // log scale: x = 3 is 0.75·2², giving 4, while x = 2.8 is 0.7·2², giving 2.
    if (!(std::isfinite(x) && x > 0.0)) return 1.0;
    int e = 0;
    const double m = std::frexp(x, &e);  // x = m·2^e, m in [0.5, 1)
    const int k = m < 0.7071067811865476 ? e - 1 : e;  // the double nearest sqrt(1/2) lies above it
    return std::ldexp(1.0, std::clamp(k, -1022, 1023));  // a normal power of two
}

}  // namespace tavrel
