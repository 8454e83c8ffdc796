// The BLAS back end (OpenBLAS or the module's own loops), chosen once per process, and the BLAS thread count.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace tavrel {

enum class BlasBackendKind { Accelerate, OpenBlas, Blas, Builtin };

// The environment switch that chooses the back end, and the word that selects the built-in loops (also their
// label). Every other value, unset included, selects OpenBLAS.
inline constexpr const char* kBlasBackendEnv = "TQ_BLAS_BACKEND";
inline constexpr const char* kBuiltinBlasLabel = "builtin";

// The process-wide back end, selected on first use and never changed afterwards.
BlasBackendKind blas_backend();
inline bool blas_is_builtin() { return blas_backend() == BlasBackendKind::Builtin; }
const char* blas_backend_label(BlasBackendKind kind);
inline const char* blas_backend_label() { return blas_backend_label(blas_backend()); }

// The back end's thread count, or -1 when none is available.
int64_t blas_get_num_threads();

// Writes n (0 taken as 1) into the ten thread-count environment variables and, under OpenBLAS, sets its thread
// count (capped at 2^31 - 1). Returns whether the back end itself took the setting. Under OpenBLAS, made while scoped
// counts (below) are active, it is also the count that the last of them restores.
bool blas_set_num_threads(uint64_t n);
// rust_blas_set_num_threads: blas_set_num_threads(threads).
struct BlasSetNumThreadsArgs {
    uint64_t threads = 0;
};
inline bool run_blas_set_num_threads(const BlasSetNumThreadsArgs& args) { return blas_set_num_threads(args.threads); }

// ---- BLAS wrappers ---------------------------------------------------------------------------------------------
// Column-major products with alpha = 1 through CBLAS, or the built-in plain loops when the back end is the
// built-in one (fixed summation order, one accumulator, no fused multiply-add). Dimensions are CBLAS's 32-bit
// integers; callers check that their sizes fit (blas_dim). Codes as in CBLAS: 101 row-major, 102 column-major,
// 111 no transpose, 112 transpose.
enum class Trans : int { No = 111, Yes = 112 };
enum class Layout : int { RowMajor = 101, ColMajor = 102 };

// A dimension or leading dimension narrowed to CBLAS's int, or an error naming what does not fit.
Result<int> blas_dim(uint64_t v, const char* what);

// C = op(A)·op(B) + beta·C (m×n, 32-bit).
void blas_sgemm(Trans ta, Trans tb, int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                float beta, float* c, int ldc);
// y = op(A)·x + beta·y as one SGEMM with n = 1 (y of length m, x of length k).
void blas_sgemv_as_gemm(Trans ta, int m, int k, const float* a, int lda, const float* x, int x_len, float beta,
                        float* y, int y_len);
// Upper triangle of C = A·Aᵀ + beta·C (n×n, A n×k); the strict lower triangle is never written.
void blas_ssyrk(int n, int k, const float* a, int lda, float beta, float* c, int ldc);
void blas_dsyrk(int n, int k, const double* a, int lda, double beta, double* c, int ldc);
// C = op(A)·op(B) (beta 0, 64-bit).
void blas_dgemm(Trans ta, Trans tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
                double* c, int ldc);
// y = op(A)·x (beta 0, 64-bit; A m×n column-major, unit strides).
void blas_dgemv(Trans ta, int m, int n, const double* a, int lda, const double* x, double* y);
// C = op(A)·op(B) + beta·C in the caller's layout. The built-in loops take column-major only: a row-major
// request fails with "Builtin SGEMM fallback expects column-major order".
Status blas_sgemm_with_layout(Layout layout, Trans ta, Trans tb, int m, int n, int k, const float* a, int lda,
                              const float* b, int ldb, float beta, float* c, int ldc);

// Row-major single-precision products split into chunks of output rows that run in parallel inside `pool`, each
// chunk one call of the module's single-threaded GEMM (gemm.hpp): OpenBLAS entered from several pool workers at
// once serialises on its own lock and oversubscribes its threads, several times slower than one direct call.
// rowmajor_sgemm_chunk_nn: T (rows × k) = D (rows × n) · B (n × k), chunks of 64 rows of T, beta 0.
// rowmajor_sgemm_chunk_tn: Out (n × k) += Dᵀ · T with D rows × n and T rows × k, chunks of 256 rows of Out (sample
// columns of D), beta 1. Dimensions fit CBLAS's int (checked by the callers with blas_dim).
class WorkerPool;
void rowmajor_sgemm_chunk_nn(int rows, int n, int k, const float* d, const float* b, float* t, WorkerPool& pool);
void rowmajor_sgemm_chunk_tn(int rows, int n, int k, const float* d, const float* t, float* out, WorkerPool& pool);

// A scoped OpenBLAS thread count: reads the current count, sets n when n is not 0, and when it ends restores the
// previous count if it changed it and the previous count was above 0. Scopes running at once in several threads
// share one record of the caller's setting (the count found by the first of them, or the last blas_set_num_threads
// made meanwhile): the last scope of the process to end restores that setting rather than the count it found, which
// may be another scope's temporary count. Guards made with 0 take no part.
class BlasThreadGuard {
public:
    explicit BlasThreadGuard(uint64_t n);
    ~BlasThreadGuard();
    BlasThreadGuard(const BlasThreadGuard&) = delete;
    BlasThreadGuard& operator=(const BlasThreadGuard&) = delete;

    bool had_previous() const { return had_previous_; }
    int32_t previous() const { return previous_; }
    bool changed() const { return changed_; }

private:
    bool had_previous_;
    int32_t previous_;
    bool changed_;
};

// blas_set_num_threads for one call, put back when the scope ends: when n is not 0, writes n into the thread-count
// environment variables and the back end's count; at the end writes the count read at the start back the same way
// if that was above 0. Under OpenBLAS it takes part in the scopes of BlasThreadGuard: the last scope to end writes
// the caller's setting instead. n = 0 reads the count and changes nothing.
class ScopedBlasSetNumThreads {
public:
    explicit ScopedBlasSetNumThreads(uint64_t n);
    ~ScopedBlasSetNumThreads();
    ScopedBlasSetNumThreads(const ScopedBlasSetNumThreads&) = delete;
    ScopedBlasSetNumThreads& operator=(const ScopedBlasSetNumThreads&) = delete;

    // blas_get_num_threads as read at the start.
    int64_t before() const { return before_; }

private:
    uint64_t n_;
    int32_t found_;  // OpenBLAS's own count at the start (under OpenBLAS)
    int64_t before_;
};

}  // namespace tavrel
