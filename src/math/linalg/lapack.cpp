/*
 * Wraps LAPACK's dense Cholesky factor, solve and inverse and its LU solve. Each wrapper first
 * narrows sizes to int through square_dims and blas_dim. It then checks that the part of each
 * matrix the routine reads is finite, returns early on empty problems, and calls the routine
 * through an atomic function pointer that set_lapack_dense_functions can swap. The default
 * pointers forward to the Fortran symbols and add the hidden length 1 of their single-character
 * argument. A negative info becomes a RuntimeError naming the argument.
 */
#include "math/linalg/lapack.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "math/blas/blas.hpp"
#include "math/linalg/linalg.hpp"

// LAPACK through its Fortran interface with 32-bit integers; the trailing arguments are the hidden lengths of the
// character arguments that gfortran-compiled code expects.
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, size_t uplo_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info, size_t trans_len);
}

namespace tavrel {

namespace {

// Each hidden length is 1 because every character argument passed here is a single char, kUpper or
// kTrans.
void openblas_dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    dpotrf_(uplo, n, a, lda, info, 1);
}
void openblas_dpotrs(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
                     const int* ldb, int* info) {
    dpotrs_(uplo, n, nrhs, a, lda, b, ldb, info, 1);
}
void openblas_dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    dpotri_(uplo, n, a, lda, info, 1);
}
void openblas_dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
    dgetrf_(m, n, a, lda, ipiv, info);
}
void openblas_dgetrs(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
                     const int* ipiv, double* b, const int* ldb, int* info) {
    dgetrs_(trans, n, nrhs, a, lda, ipiv, b, ldb, info, 1);
}

// Atomic so that a test swapping the functions while other threads call the wrappers never sees a
// torn pointer; each wrapper loads its pointer once per call.
std::atomic<DpotrfFn> g_dpotrf{&openblas_dpotrf};
std::atomic<DpotrsFn> g_dpotrs{&openblas_dpotrs};
std::atomic<DpotriFn> g_dpotri{&openblas_dpotri};
std::atomic<DgetrfFn> g_dgetrf{&openblas_dgetrf};
std::atomic<DgetrsFn> g_dgetrs{&openblas_dgetrs};

// Column-major upper = row-major lower (see the header).
constexpr char kUpper = 'U';
constexpr char kTrans = 'T';

// LAPACK sets info = −k when argument k is invalid, so info = −4 from dpotrf gives "dpotrf refused
// argument 4".
Error refused(const char* routine, int info) {
    return runtime_error(std::string(routine) + " refused argument " + std::to_string(-info));
}

// n as LAPACK's int, with a leading dimension of at least 1 (LAPACK rejects lda = 0 even for n = 0).
struct Dims {
    int n, lda;
};
// Divides rather than forming n·n, so a huge n cannot overflow size_t; n = 0 divides by 1 and
// accepts any buffer. Example: n = 3 with 8 values gives 8 / 3 = 2 < 3, a failure.
Result<Dims> square_dims(size_t n, std::span<const double> a, const char* routine) {
    TV_ASSIGN(const int ni, blas_dim(n, "n"));
    if (a.size() / (n == 0 ? 1 : n) < n) internal_failure(std::string(routine) + ": matrix buffer too short");
    return Dims{ni, ni > 0 ? ni : 1};
}

}  // namespace

LapackDenseFunctions lapack_dense_functions() {
    return {g_dpotrf.load(), g_dpotrs.load(), g_dpotri.load(), g_dgetrf.load(), g_dgetrs.load()};
}
LapackDenseFunctions openblas_dense_functions() {
    return {&openblas_dpotrf, &openblas_dpotrs, &openblas_dpotri, &openblas_dgetrf, &openblas_dgetrs};
}
// exchange hands back each previous pointer, so passing the returned set back in restores the
// functions that were in use before.
LapackDenseFunctions set_lapack_dense_functions(LapackDenseFunctions f) {
    return {g_dpotrf.exchange(f.dpotrf), g_dpotrs.exchange(f.dpotrs), g_dpotri.exchange(f.dpotri),
            g_dgetrf.exchange(f.dgetrf), g_dgetrs.exchange(f.dgetrs)};
}

Result<bool> lapack_cholesky_lower(std::span<double> a, size_t n) {
    TV_ASSIGN(const Dims d, square_dims(n, a, "dpotrf"));
    TV_TRY(require_finite_lapack_input(a.first(n * n), n, n, MatrixPart::LowerTriangle, "dpotrf"));
    if (n == 0) return true;
    int info = 0;
    // "U" on the column-major view is the row-major lower triangle, so the factor is written on
    // and below the diagonal and the strict upper part of the buffer is not referenced.
    g_dpotrf.load()(&kUpper, &d.n, a.data(), &d.lda, &info);
    if (info < 0) return refused("dpotrf", info);
    // A positive info is the order of the first leading minor that is not positive definite; this
    // is reported as false, not as an error.
    if (info > 0) return false;
    // A NaN pivot is not caught by every LAPACK (its test is "<= 0"), so the pivots are read back.
    for (size_t i = 0; i < n; ++i)
        if (!(a[i * n + i] > 0.0)) return false;
    return true;
}

Status lapack_cholesky_solve(std::span<const double> l, size_t n, std::span<double> b, size_t nrhs) {
    TV_ASSIGN(const Dims d, square_dims(n, l, "dpotrs"));
    TV_ASSIGN(const int nr, blas_dim(nrhs, "nrhs"));
    // The same division test as square_dims, applied to nrhs right-hand sides of n values each.
    if (b.size() / (n == 0 ? 1 : n) < nrhs) internal_failure("dpotrs: right-hand side buffer too short");
    // Returns before the finite check, so an empty system is accepted whatever b holds.
    if (n == 0 || nrhs == 0) return ok_status();
    TV_TRY(require_finite_lapack_input(b.first(n * nrhs), nrhs, n, MatrixPart::Whole, "dpotrs"));
    int info = 0;
    // ldb equals lda because each right-hand side is n contiguous values, so column j of the
    // column-major B starts at j·n (at least 1 for LAPACK).
    g_dpotrs.load()(&kUpper, &d.n, &nr, l.data(), &d.lda, b.data(), &d.lda, &info);
    if (info != 0) return refused("dpotrs", info);
    return ok_status();
}

Result<bool> lapack_cholesky_inverse(std::span<double> l, size_t n) {
    TV_ASSIGN(const Dims d, square_dims(n, l, "dpotri"));
    TV_TRY(require_finite_lapack_input(l.first(n * n), n, n, MatrixPart::LowerTriangle, "dpotri"));
    if (n == 0) return true;
    int info = 0;
    // The inverse is written to the same lower triangle; the strict upper part of the buffer is
    // not referenced.
    g_dpotri.load()(&kUpper, &d.n, l.data(), &d.lda, &info);
    if (info < 0) return refused("dpotri", info);
    return info == 0;
}

Result<bool> lapack_lu_solve(std::span<double> a, size_t n, std::span<double> b, size_t nrhs) {
    TV_ASSIGN(const Dims d, square_dims(n, a, "dgetrf"));
    TV_ASSIGN(const int nr, blas_dim(nrhs, "nrhs"));
    if (b.size() / (n == 0 ? 1 : n) < nrhs) internal_failure("dgetrs: right-hand side buffer too short");
    // Both a and b are checked before LAPACK is called, so a non-finite value fails with neither
    // buffer changed.
    TV_TRY(require_finite_lapack_input(a.first(n * n), n, n, MatrixPart::Whole, "dgetrf"));
    TV_TRY(require_finite_lapack_input(b.first(n * nrhs), nrhs, n, MatrixPart::Whole, "dgetrs"));
    // For n = 0 this returns true even when nrhs > 0, since there is nothing to solve.
    if (n == 0) return true;
    std::vector<int> ipiv(n);
    int info = 0;
    g_dgetrf.load()(&d.n, &d.n, a.data(), &d.lda, ipiv.data(), &info);
    if (info < 0) return refused("dgetrf", info);
    if (info > 0) return false;
    // With no right-hand side, a still holds the LU factors and the result only reports that no
    // pivot was zero.
    if (nrhs == 0) return true;
    // a holds the factors of the column-major transpose of the row-major matrix: solve with the transpose.
    g_dgetrs.load()(&kTrans, &d.n, &nr, a.data(), &d.lda, ipiv.data(), b.data(), &d.lda, &info);
    if (info != 0) return refused("dgetrs", info);
    return true;
}

}  // namespace tavrel
