// Householder QR, triangular inversion and the singular value decomposition of small square matrices.
//
// Matrices are row-major, 64-bit: element (i, j) of an r×c matrix is at i·c + j. These serve the covariate
// matrices of the regressions (a few to a few dozen columns), so the code favours accuracy and simplicity over
// blocking.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrel {

// The R factor of the Householder QR decomposition of the n×p matrix `a` (n >= p): the p×p upper triangle, strict
// lower part 0. Every row whose diagonal element came out negative is negated as a whole, so the diagonal is
// non-negative and RᵀR = AᵀA still holds. A column that lies in the span of the columns before it (a zero column in
// particular) gets an exactly zero diagonal element when it is zero after the earlier reflections.
std::vector<double> householder_qr_r(std::span<const double> a, size_t n, size_t p);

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

}  // namespace tavrel
