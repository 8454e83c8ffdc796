// Small dense linear algebra, special functions and index checks shared by the statistics.
//
// Matrices here are square, row-major, 64-bit: element (i, j) of a p×p matrix is at i·p + j. The routines work in
// place on the caller's buffers and allocate nothing, except where a result is returned.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

class WorkerPool;

// Checks index values against an exclusive bound and returns them as positions, in order (repeats kept). The first
// bad element fails with RuntimeError "<name>[<i>] must be >= 0, got <v>" or "<name>[<i>] out of range: <v> >=
// <bound>".
Result<std::vector<uint64_t>> validate_indices(std::span<const int64_t> indices, uint64_t bound,
                                               std::string_view name);

// ---- the finiteness guard of LAPACK calls ---------------------------------------------------------------------

// The refusal of a matrix holding NaN or an infinity, worded once for the matrix files and the LAPACK guard.
inline constexpr std::string_view kMsgNonFiniteMatrix = "matrix contains non-finite values";

// The elements of a row-major matrix that a routine reads: all of them, or the lower triangle with the diagonal
// (what LAPACK reads with UPLO "U" from a row-major buffer, which it sees as the column-major transpose).
enum class MatrixPart { Whole, LowerTriangle };

// True when every element of `part` of the rows×cols row-major matrix `a` (at least rows·cols values) is finite.
bool matrix_part_is_finite(std::span<const double> a, size_t rows, size_t cols, MatrixPart part);

// The check that comes before every call of a LAPACK routine: LAPACK is not defined on NaN or infinity, and some
// of its solvers never return on them (dsyevr's bisection spins for ever, deaf to Ctrl+C). Fails with RuntimeError
// "<routine> not run: matrix contains non-finite values" when an element of the part the routine reads is not
// finite; elements outside that part are not looked at.
Status require_finite_lapack_input(std::span<const double> a, size_t rows, size_t cols, MatrixPart part,
                                   std::string_view routine);

// ---- Cholesky -------------------------------------------------------------------------------------------------

// The pivot threshold: a diagonal value at or below it counts as not positive definite.
inline constexpr double kCholeskyMinPivot = 1e-18;

// Factors the symmetric positive definite p×p matrix in `a` (only its lower triangle and diagonal are read) into
// the lower factor L with L·Lᵀ = A; the strict upper triangle is set to 0. Returns false at the first pivot at or
// below `min_pivot`; the buffer is then partly overwritten and must be discarded. A NaN pivot is not caught.
// p = 0 returns true. `a` holds at least p·p values.
bool cholesky_in_place(std::span<double> a, size_t p, double min_pivot = kCholeskyMinPivot);

// cholesky_in_place with a pivot test relative to each column's own scale: fails at the first pivot at or below
// rel_tol times that column's diagonal element of A (read before the factorisation overwrites it), so the answer
// does not depend on the units of the columns. For a cross-product matrix X'X the ratio is the share of column j
// that lies outside the span of the columns before it: a ratio at rounding level means X has lower rank, which an
// absolute threshold misses whenever rounding leaves a pivot a little above it.
bool cholesky_in_place_relative(std::span<double> a, size_t p, double rel_tol);

// Solves L·Lᵀ·x = b by forward then backward substitution with the factor of cholesky_in_place (only its lower
// triangle is read). No pivot test: a zero diagonal gives infinities or NaN. l holds p·p values, b and x at least
// p values each (x may not alias l).
void cholesky_solve_in_place(std::span<const double> l, size_t p, std::span<const double> b, std::span<double> x);

// ---- exact fits ----------------------------------------------------------------------------------------------

// The relative rounding level of a least-squares fit of n values by p columns: sums over the n samples and the
// elimination over the p columns leave relative errors of up to about (n + 4p) ulps in its coefficients and in the
// pivots of its normal equations.
inline double least_squares_rounding_level(size_t n, size_t p) {
    return (static_cast<double>(n) + 4.0 * static_cast<double>(p)) * 2.220446049250313e-16;
}

// Whether a least-squares residual sum of squares says the fit is exact: an exact fit rarely leaves a residual
// sum of exactly 0 but one of about (least_squares_rounding_level·)²·y'y; a sum at or below that level (or one that
// is not finite) leaves no residual to estimate a variance from. `yty` is y'y.
inline bool residual_is_rounding_zero(double rss, double yty, size_t n, size_t p) {
    const double rounding = least_squares_rounding_level(n, p);
    return !(std::isfinite(rss) && rss > yty * rounding * rounding);
}

// ---- special functions --------------------------------------------------------------------------------------

// The continued fraction of the regularised incomplete beta function I_x(a, b) by the modified Lentz method
// (magnitudes below 1e-300 replaced by 1e-300, at most 200 paired steps, stop when a step's factor is within
// 3e-14 of 1). The caller multiplies by x^a·(1−x)^b / (a·B(a, b)). Never fails; returns the last value when the
// 200 steps end without converging.
double incomplete_beta_cf(double a, double b, double x);

// The regularised incomplete beta function I_x(a, b) for a, b > 0 and x in [0, 1] (NaN outside), from the
// continued fraction on the side of x where it converges fast.
double regularized_incomplete_beta(double a, double b, double x);

// The smallest normal float64: the floor of the test p-values.
inline constexpr double kMinPValue = 2.2250738585072014e-308;

// ln 2π, in the constant term of every Gaussian log-likelihood.
inline constexpr double kLn2Pi = 1.8378770664093453;

// Two-sided p-value P(|T| >= |t|) of Student's t with df degrees of freedom, I_x(df/2, 1/2) at x = df/(df + t²).
// An infinite t gives kMinPValue and a NaN t gives NaN; otherwise the value is clamped to [kMinPValue, 1] and a
// value that is not finite (df <= 0 included) gives 1.
double student_t_two_sided_p(double t, int32_t df);

// Upper-tail p-value P(F >= f) of Snedecor's F with (df1, df2) degrees of freedom, I_x(df2/2, df1/2) at
// x = df2/(df2 + df1·f). f <= 0 gives 1, an infinite f gives kMinPValue, a NaN argument or a degree of freedom
// that is not positive gives NaN; other values are clamped to [kMinPValue, 1].
double f_test_upper_p(double f, double df1, double df2);

// ---- per-variant regression scratch -------------------------------------------------------------------------

// The buffers of the per-variant least-squares fit with q covariates, made zero-filled and reused for every
// variant of one worker's piece of rows.
struct RegressionWorkspace {
    size_t q = 0;
    std::vector<double> xtg;      // q: X'g
    std::vector<double> ixx_xtg;  // q: (X'X)⁻¹·X'g
    std::vector<double> rhs;      // q + 1: X'y followed by g'y
    std::vector<double> coef;     // q + 1: the covariates' coefficients, then the variant's
    std::vector<double> inv_ext;  // (q + 1)², row-major: the inverse of the normal matrix of [X g]
};

RegressionWorkspace regression_workspace_new(size_t q);

// ---- rrBLUP services ------------------------------------------------------------------------------------------

// Σ a[i]·b[i] over the shorter length, each product formed in 64-bit. Runs on the calling operation's pool (call
// it inside run_in_pool): fixed chunks, each summed in index order from -0.0, and the chunk sums added in chunk
// order, so the result does not depend on the number of threads.
double dot_f32_f64(std::span<const float> a, std::span<const float> b);

// One block of the rrBLUP pre-pass. `rows` holds decoded variant rows of `width` values one after another (the
// last row may be shorter); row r of the block is variant offset + r. For each row: s = Σ value² (64-bit, in
// order); out_rhs[offset + r] = row_input[r]; out_inv_diag[offset + r] = 1 / max(float(s) + lambda, 1e-12) in
// 32-bit (a NaN sum or lambda gives 1e12). Returns the block's Σ s, added in row order. With a pool of more than one worker
// and more than 1048575 values the rows are summed in parallel on it (same result).
double row_norms_inverse_diagonal(std::span<const float> rows, size_t width, size_t offset, float lambda,
                                  std::span<const float> row_input, std::span<float> out_rhs,
                                  std::span<float> out_inv_diag, WorkerPool* pool);

// ---- symmetric eigendecomposition -----------------------------------------------------------------------------

// All eigenpairs of the symmetric n×n row-major matrix whose lower triangle (diagonal included) is in `a`, by
// Householder reduction to tridiagonal form and the implicit QL method with Wilkinson shifts. Eigenvalues come
// in the solver's order (not sorted); eigenvector k is row k of `vectors_by_row` (n·n values). It never fails and
// finishes on any input: every eigenvalue gets at most a fixed number of iterations, and a matrix with a
// non-finite element in its lower triangle gives NaN eigenvalues and eigenvectors at once.
void symmetric_eigen_tridiagonal_ql(std::span<const double> a, size_t n, std::vector<double>& values,
                                    std::vector<double>& vectors_by_row);

// The value of y nearest its mean (the first on ties), 0 for an empty y or when the mean is not finite (a NaN, an
// infinity or an overflowing sum). Sums and sums of squares about it keep their digits however far y lies from 0,
// and y − origin is exact for values on a common grid (integer and 0/1 responses are shifted without rounding),
// so the one-pass forms n·Syy − Sy² stay sound for offset data.
double response_origin(std::span<const double> y);

// Whether sums of n values about an origin (sy = Σ (y − origin), syy = Σ (y − origin)²) and y'y = Σ y² say the
// values are constant up to rounding: their residual about their mean, syy − sy²/n, is at the rounding level of a
// fit by the intercept (residual_is_rounding_zero with one column). False when a sum is not finite, so that a
// NaN in y keeps its own outcome for the caller.
bool sums_are_flat(double sy, double syy, double yty, size_t n);

// sums_are_flat over y about response_origin: the one test by which a phenotype that is constant to rounding
// (0.1 or 2e4 + 0.1 everywhere, or values a few ulps apart) is treated as an exactly constant one.
bool response_is_flat(std::span<const double> y);

// 2^round(log2 x), the power of two nearest a positive scale x by ratio; 1 when x is 0, negative or not finite.
// Dividing by it is exact, so a fit in units of it keeps every bit for a scale near 1 (2^-0.5 to 2^0.5) and gives
// the same bits for data rescaled by a power of two, while its absolute floors act relative to the data's scale.
double nearest_power_of_two(double x);

}  // namespace tavrel
