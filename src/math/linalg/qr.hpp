// Householder QR, triangular inversion, the singular value decomposition of small square and tall-thin matrices,
// and LU with partial pivoting.
//
// Matrices are row-major, 64-bit: element (i, j) of an r×c matrix is at i·c + j. These serve the covariate
// matrices of the regressions (a few to a few dozen columns), so the code favours accuracy and simplicity over
// blocking.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrel {

// The Euclidean norm of v[0 .. len), scaled by the largest magnitude so that squares neither overflow nor underflow
// (0 for an empty or zero v; the largest magnitude itself when it is not finite).
double scaled_norm(const double* v, size_t len);

// The R factor of the Householder QR decomposition of the n×p matrix `a` (n >= p): the p×p upper triangle, strict
// lower part 0. Every row whose diagonal element came out negative is negated as a whole, so the diagonal is
// non-negative and RᵀR = AᵀA still holds. A column that lies in the span of the columns before it (a zero column in
// particular) gets an exactly zero diagonal element when it is zero after the earlier reflections.
std::vector<double> householder_qr_r(std::span<const double> a, size_t n, size_t p);

// True when y (n values) lies in the span of the columns of the n×p row-major `x` up to rounding: the residual
// of its least-squares fit, the last diagonal element of the R factor of [x | y] (Householder QR, exact for a
// rank-deficient x too, with no ridge to bias it), is at rounding level (residual_is_rounding_zero). Also true when
// that residual is not finite (a NaN in x or y). Needs n > p; false otherwise.
bool least_squares_residual_vanishes(std::span<const double> x, std::span<const double> y, size_t n, size_t p);

// The inverse of the p×p upper-triangular matrix `r` by back substitution (only the upper triangle is read), or an
// empty vector when a diagonal element is exactly zero. A NaN diagonal is not caught.
std::vector<double> upper_triangular_inverse(std::span<const double> r, size_t p);

// A = U·diag(s)·Vᵀ for a square p×p matrix by one-sided Jacobi rotations: u and vt are p×p, s holds the p singular
// values (not sorted, all >= 0). Columns of U whose singular value is 0 are 0. A non-finite input gives NaN values.
struct SvdResult {
    std::vector<double> u;
    std::vector<double> s;
    std::vector<double> vt;
};
SvdResult svd_jacobi_square(std::span<const double> a, size_t p);

// The pseudo-inverse V·diag(s⁺)·Uᵀ (q×q) from the result of svd_jacobi_square for a q×q matrix: s⁺ inverts the
// singular values above 1e-12·max(1, s_max) and drops the others, NaN and inf among them. Each entry sums over k
// in order, so equal inputs give equal results.
std::vector<double> pseudo_inverse_from_svd(const SvdResult& svd, size_t q);

// The thin SVD A = U·diag(s)·Vᵀ of an n×c matrix by one-sided Jacobi rotations of its c columns (V is not formed,
// vt stays empty). Returns r = min(n, c) components, singular values descending (all >= 0): u is n×r row-major,
// s holds r values. Columns of U whose singular value is 0 are 0. The matrix is scaled by its largest magnitude
// first, so that squares of huge or tiny entries neither overflow nor underflow. A non-finite input gives NaN
// values; the work is a fixed sequence of operations, so equal inputs give equal results.
SvdResult svd_jacobi_thin(std::span<const double> a, size_t n, size_t c);

// LU factorisation with partial pivoting of the p×p row-major matrix `a`, in place: the unit lower factor below
// the diagonal, U on and above it; piv[k] (p entries) is the row swapped with row k at step k. The pivot of column
// k is the element of largest magnitude at or below the diagonal (the first on ties). Returns false when a
// diagonal element of U is exactly 0 (the factorisation still runs to the end); a NaN is not caught.
bool lu_factor_in_place(std::span<double> a, size_t p, std::span<size_t> piv);

// Solves A·x = b with the factors of lu_factor_in_place: x (p values) receives the solution; b is not changed.
void lu_solve(std::span<const double> lu, size_t p, std::span<const size_t> piv, std::span<const double> b,
              std::span<double> x);

}  // namespace tavrel
