// The BLAS wrappers: CBLAS under OpenBLAS, plain loops under the built-in back end.
#include <cctype>
#include <limits>
#include <string>

#include <cblas.h>

#include "base/pool.hpp"
#include "math/blas/blas.hpp"
#include "math/blas/gemm.hpp"

namespace tavrel {

namespace {

// Any value other than Trans::Yes maps to CblasNoTrans.
inline CBLAS_TRANSPOSE cblas_trans(Trans t) { return t == Trans::Yes ? CblasTrans : CblasNoTrans; }

// op(A)(i, l) of a column-major matrix.
template <class T>
inline T op_at(const T* a, int lda, Trans t, int i, int l) {
    // Trans::No reads row i, column l; Trans::Yes swaps them. For example, with lda = 3, i = 1 and
    // l = 2, that gives a[7] or a[5]. The size_t cast keeps the product from overflowing int.
    return t == Trans::No ? a[i + static_cast<size_t>(l) * lda] : a[l + static_cast<size_t>(i) * lda];
}

// C = op(A) op(B) + beta C, each entry summed in order l = 0..k-1 (beta = 0 overwrites C; k <= 0 only scales).
// With upper_only, only the entries i <= j are written: SYRK's triangle, with B = A and op(B) = A'.
template <class T>
void gemm_loops(Trans ta, Trans tb, int m, int n, int k, const T* a, int lda, const T* b, int ldb, T beta, T* c,
                int ldc, bool upper_only = false) {
    // An empty C writes nothing, even when k is positive.
    if (m <= 0 || n <= 0) return;
    for (int j = 0; j < n; ++j) {
        // With upper_only, column j writes rows 0 … j, capped at m. With m = 4, column 1 writes
        // rows 0 and 1, and column 3 writes all 4.
        const int rows = upper_only && j + 1 < m ? j + 1 : m;
        for (int i = 0; i < rows; ++i) {
            T& cij = c[i + static_cast<size_t>(j) * ldc];
            if (k <= 0) {
                // A zero beta stores an exact 0 rather than 0·C, so a NaN or infinity already in C
                // does not survive.
                cij = beta == T(0) ? T(0) : beta * cij;
                continue;
            }
            T acc = 0;
            // Products are added one at a time in increasing l, with no reordering or blocking.
            for (int l = 0; l < k; ++l) {
                const T prod = op_at(a, lda, ta, i, l) * op_at(b, ldb, tb, l, j);
                acc = acc + prod;
            }
            // With beta 0 the old C is never read, so uninitialised output is allowed.
            cij = beta == T(0) ? acc : acc + beta * cij;
        }
    }
}

// Computes the upper triangle of A·A' + beta·C; it writes the same triangle and never touches the
// strictly lower part of C.
template <class T>
void syrk_loops(int n, int k, const T* a, int lda, T beta, T* c, int ldc) {
    gemm_loops(Trans::No, Trans::Yes, n, n, k, a, lda, a, lda, beta, c, ldc, true);
}

}  // namespace

// Rejects any dimension above INT_MAX with an error that names it. For example, 2^31 fails and
// 2^31 − 1 passes.
Result<int> blas_dim(uint64_t v, const char* what) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return runtime_error(std::string(what) + " = " + std::to_string(v) +
                             " does not fit the 32-bit dimensions of BLAS/LAPACK");
    return static_cast<int>(v);
}

void blas_sgemm(Trans ta, Trans tb, int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                float beta, float* c, int ldc) {
    // Alpha is 1 on both paths, so each path computes op(A)·op(B) + beta·C.
    if (blas_is_builtin()) return gemm_loops(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
    cblas_sgemm(CblasColMajor, cblas_trans(ta), cblas_trans(tb), m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

void blas_sgemv_as_gemm(Trans ta, int m, int k, const float* a, int lda, const float* x, int x_len, float beta,
                        float* y, int y_len) {
    // x is a k×1 matrix and y is an m×1 matrix. With one column, only column 0 is addressed, so
    // x_len and y_len act as leading dimensions without changing which elements the loops read.
    if (blas_is_builtin()) return gemm_loops(ta, Trans::No, m, 1, k, a, lda, x, x_len, beta, y, y_len);
    cblas_sgemm(CblasColMajor, cblas_trans(ta), CblasNoTrans, m, 1, k, 1.0f, a, lda, x, x_len, beta, y, y_len);
}

void blas_ssyrk(int n, int k, const float* a, int lda, float beta, float* c, int ldc) {
    if (blas_is_builtin()) return syrk_loops(n, k, a, lda, beta, c, ldc);
    cblas_ssyrk(CblasColMajor, CblasUpper, CblasNoTrans, n, k, 1.0f, a, lda, beta, c, ldc);
}

void blas_dsyrk(int n, int k, const double* a, int lda, double beta, double* c, int ldc) {
    if (blas_is_builtin()) return syrk_loops(n, k, a, lda, beta, c, ldc);
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, n, k, 1.0, a, lda, beta, c, ldc);
}

void blas_dgemm(Trans ta, Trans tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
                double* c, int ldc) {
    // Beta is fixed at 0, so C is always overwritten.
    if (blas_is_builtin()) return gemm_loops(ta, tb, m, n, k, a, lda, b, ldb, 0.0, c, ldc);
    cblas_dgemm(CblasColMajor, cblas_trans(ta), cblas_trans(tb), m, n, k, 1.0, a, lda, b, ldb, 0.0, c, ldc);
}

void blas_dgemv(Trans ta, int m, int n, const double* a, int lda, const double* x, double* y) {
    const bool t = ta == Trans::Yes;
    // The product is mapped to an r×1 result summed over s terms. Without a transpose, r = m and s
    // = n; with one, they swap. For example, m = 3, n = 2 and a transpose give 2 outputs, each
    // summing 3 products.
    if (blas_is_builtin()) return gemm_loops(ta, Trans::No, t ? n : m, 1, t ? m : n, a, lda, x, t ? m : n, 0.0, y,
                                             t ? n : m);
    cblas_dgemv(CblasColMajor, cblas_trans(ta), m, n, 1.0, a, lda, x, 1, 0.0, y, 1);
}

Status blas_sgemm_with_layout(Layout layout, Trans ta, Trans tb, int m, int n, int k, const float* a, int lda,
                              const float* b, int ldb, float beta, float* c, int ldc) {
    if (blas_is_builtin()) {
        // The loops only index column-major storage. The message starts with kBuiltinBlasLabel,
        // its first character upper-cased.
        if (layout == Layout::RowMajor) {
            std::string label = kBuiltinBlasLabel;
            label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
            return runtime_error(label + " SGEMM fallback expects column-major order");
        }
        gemm_loops(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
        return {};
    }
    cblas_sgemm(layout == Layout::RowMajor ? CblasRowMajor : CblasColMajor, cblas_trans(ta), cblas_trans(tb), m, n,
                k, 1.0f, a, lda, b, ldb, beta, c, ldc);
    return {};
}

// Nothing is written when rows or k is not positive. Rows are split into chunks of at least 64,
// and each chunk passes gemm_f32 its own slice of d (offset lo·n) and of t (offset lo·k), so
// chunks never share output.
void rowmajor_sgemm_chunk_nn(int rows, int n, int k, const float* d, const float* b, float* t, WorkerPool& pool) {
    if (rows <= 0 || k <= 0) return;
    pool.arena().execute([&] {
        parallel_chunks(0, static_cast<size_t>(rows), 64, [&](size_t lo, size_t hi) {
            gemm_f32(false, false, hi - lo, static_cast<size_t>(k), static_cast<size_t>(n),
                     d + lo * static_cast<size_t>(n), static_cast<size_t>(n), b, static_cast<size_t>(k), 0.0f,
                     t + lo * static_cast<size_t>(k), static_cast<size_t>(k));
        });
    });
}

// The n dimension is split into chunks of 256. Each chunk starts at column lo of d and row lo of
// out, and beta 1 adds into out instead of replacing it.
void rowmajor_sgemm_chunk_tn(int rows, int n, int k, const float* d, const float* t, float* out, WorkerPool& pool) {
    if (n <= 0 || k <= 0) return;
    pool.arena().execute([&] {
        parallel_chunks(0, static_cast<size_t>(n), 256, [&](size_t lo, size_t hi) {
            gemm_f32(true, false, hi - lo, static_cast<size_t>(k), static_cast<size_t>(rows), d + lo,
                     static_cast<size_t>(n), t, static_cast<size_t>(k), 1.0f, out + lo * static_cast<size_t>(k),
                     static_cast<size_t>(k));
        });
    });
}

}  // namespace tavrel
