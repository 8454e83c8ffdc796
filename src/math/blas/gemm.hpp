// The portable single- and double-precision matrix product of the module: a blocked, cache-aware kernel of its
// own, used where a product must not depend on the BLAS back end (the block rotations of the mixed-model scans,
// the signed-hash kernels).
//
// Row-major: op(A) is m×k and op(B) k×n; A(i, l) = a[i·lda + l] (transposed: a[l·lda + i]), B(l, j) = b[l·ldb + j]
// (transposed: b[j·ldb + l]), C(i, j) = c[i·ldc + j].
//
// Summation order, fixed so that every variant and every blocking gives the same bits: each element starts as
// beta·C(i, j) (exactly 0 when beta is 0, C then not read), and the products are added for l = 0 … k−1 in order,
// each by one fused multiply-add: C(i, j) ← fma(A(i, l), B(l, j), C(i, j)). The vector kernels keep that order per
// element (their lanes are distinct elements of C, and a depth slice continues from the C the previous one left),
// so they match the scalar reference bit for bit.
//
// Single-threaded: callers that want parallelism split C into blocks of rows or columns, which stays
// deterministic because every element is computed by one call.
#pragma once

#include <cstddef>

#include "base/cpu.hpp"

namespace tavrel {

void gemm_f32(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b,
              size_t ldb, float beta, float* c, size_t ldc);
void gemm_f64(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a, size_t lda,
              const double* b, size_t ldb, double beta, double* c, size_t ldc);

namespace detail {
// One micro-kernel variant with the blocking it is tuned for (Goto's scheme). A kc-deep slice of op(B), nc columns
// wide, is packed by pack_b into nr-column strips (for each l, nr values; zero beyond the last column; 64-byte
// aligned); an mc×kc block of op(A) into mr-row strips (for each l, mr values); micro updates a rows×cols tile of C
// (rows <= mr, cols <= nr, leading dimension ldc) over kc packed steps, writing nothing outside it.
template <class T>
struct GemmKernel {
    size_t mr, nr, kc, mc, nc;
    void (*micro)(size_t kc, const T* ap, const T* bp, T* c, size_t ldc, size_t rows, size_t cols);
    void (*pack_b)(bool trans_b, const T* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols, T* out);
};

// The variants behind gemm_f32 / gemm_f64, for tests: the plain triple loop that defines the result, and the
// blocked product with a given kernel. The tables list the portable kernel first, then the vector ones in order of
// preference (AVX2 + FMA, then AVX-512F for float); gemm_f32 / gemm_f64 take the one chosen through base/cpu.
void gemm_f32_reference(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a, size_t lda,
                        const float* b, size_t ldb, float beta, float* c, size_t ldc);
void gemm_f64_reference(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a, size_t lda,
                        const double* b, size_t ldb, double beta, double* c, size_t ldc);
void gemm_f32_blocked(const GemmKernel<float>& kernel, bool trans_a, bool trans_b, size_t m, size_t n, size_t k,
                      const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc);
void gemm_f64_blocked(const GemmKernel<double>& kernel, bool trans_a, bool trans_b, size_t m, size_t n, size_t k,
                      const double* a, size_t lda, const double* b, size_t ldb, double beta, double* c, size_t ldc);
extern const KernelVariant<const GemmKernel<float>*> kGemmF32Variants[3];
extern const KernelVariant<const GemmKernel<double>*> kGemmF64Variants[2];

// The vector files' entry points. The AVX2 micro-kernels take whole 6×16 / 6×8 tiles only (the portable code
// around them handles edges); the AVX-512 one handles any tile up to its own size. Both float variants pack B
// themselves (in-register transposes when trans_b).
void gemm_micro_avx2_f32(size_t kc, const float* ap, const float* bp, float* c, size_t ldc);
void gemm_micro_avx2_f64(size_t kc, const double* ap, const double* bp, double* c, size_t ldc);
void gemm_pack_b_avx2_f32(bool trans_b, const float* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols,
                          float* out);
inline constexpr size_t kGemmAvx512MrF32 = 8, kGemmAvx512NrF32 = 48;
void gemm_micro_avx512_f32(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows,
                           size_t cols);
void gemm_pack_b_avx512_f32(bool trans_b, const float* b, size_t ldb, size_t l0, size_t kc, size_t j0, size_t cols,
                            float* out);
}  // namespace detail

}  // namespace tavrel
