// Dense LAPACK solvers behind a replaceable seam: Cholesky factor, solve and inverse (dpotrf, dpotrs, dpotri) and
// the LU solve (dgetrf, dgetrs), called through function pointers so that tests can inject failures.
//
// Layout: every matrix is a row-major n×n buffer, which LAPACK sees as the column-major transpose. The Cholesky
// routines are called with UPLO "U", so they read and write only the lower triangle (row >= column) of the
// row-major buffer: the factor is the lower L with L·Lᵀ = A, as cholesky_in_place of linalg.hpp gives it.
// Right-hand sides are nrhs vectors of n values, each contiguous (vector j at j·n).
//
// No matrix holding NaN or an infinity reaches LAPACK: each wrapper checks the part the routine reads first and
// fails with "<routine> not run: matrix contains non-finite values". Dimensions are narrowed to LAPACK's 32-bit int
// only after a check.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.hpp"

namespace tavrel {

// ---- LAPACK seam ----------------------------------------------------------------------------------------------
// Fortran calling convention, without the hidden string lengths (the default implementations add them).
using DpotrfFn = void (*)(const char* uplo, const int* n, double* a, const int* lda, int* info);
using DpotrsFn = void (*)(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
                          double* b, const int* ldb, int* info);
using DpotriFn = void (*)(const char* uplo, const int* n, double* a, const int* lda, int* info);
using DgetrfFn = void (*)(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
using DgetrsFn = void (*)(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
                          const int* ipiv, double* b, const int* ldb, int* info);
struct LapackDenseFunctions {
    DpotrfFn dpotrf;
    DpotrsFn dpotrs;
    DpotriFn dpotri;
    DgetrfFn dgetrf;
    DgetrsFn dgetrs;
};
// The functions in use; OpenBLAS's unless replaced.
LapackDenseFunctions lapack_dense_functions();
LapackDenseFunctions openblas_dense_functions();
// Replaces the functions (for tests) and returns the previous ones.
LapackDenseFunctions set_lapack_dense_functions(LapackDenseFunctions f);

// ---- wrappers -------------------------------------------------------------------------------------------------

// Factors the symmetric matrix in the lower triangle of `a` (n·n values) into its lower Cholesky factor, in place.
// true when every pivot is > 0; false when one is not (zero, negative or NaN: LAPACK's info > 0, or a diagonal of
// the returned factor that is not > 0), the buffer then being partly overwritten. Errors: a non-finite element in
// the lower triangle (the buffer is left unchanged), n above 32 bits, or LAPACK refusing an argument.
Result<bool> lapack_cholesky_lower(std::span<double> a, size_t n);

// Overwrites the nrhs right-hand sides in b (nrhs·n values) with the solutions of L·Lᵀ·x = b, for the factor l of
// lapack_cholesky_lower. Errors: a non-finite right-hand side (b unchanged), sizes above 32 bits, LAPACK refusing
// an argument.
Status lapack_cholesky_solve(std::span<const double> l, size_t n, std::span<double> b, size_t nrhs);

// Replaces the factor l of lapack_cholesky_lower with the lower triangle of A⁻¹. false when a diagonal element of
// the factor is exactly zero (LAPACK's info > 0). Errors as lapack_cholesky_lower.
Result<bool> lapack_cholesky_inverse(std::span<double> l, size_t n);

// Solves A·x = b for the n×n matrix in a (overwritten by its LU factors) and nrhs right-hand sides in b
// (overwritten by the solutions) by LU decomposition with partial pivoting. false only when a pivot is exactly
// zero (LAPACK's info > 0). Errors: a non-finite element of a or b (neither changed), sizes above 32 bits.
Result<bool> lapack_lu_solve(std::span<double> a, size_t n, std::span<double> b, size_t nrhs);

}  // namespace tavrel
