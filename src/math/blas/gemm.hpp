// The portable single- and double-precision matrix product of the module: a blocked, cache-aware kernel of its
// own, used where a product must not depend on the BLAS back end (the block rotations of the mixed-model scans,
// the signed-hash kernels).
//
// Row-major: op(A) is m×k and op(B) k×n; A(i, l) = a[i·lda + l] (transposed: a[l·lda + i]), B(l, j) = b[l·ldb + j]
// (transposed: b[j·ldb + l]), C(i, j) = c[i·ldc + j].
//
// Summation order, fixed so that every variant and every blocking gives the same bits: each element starts as
// beta·C(i, j) (exactly 0 when beta is 0, C then not read), and the products are added for l = 0 … k−1 in order,
// each by one fused multiply-add: C(i, j) ← fma(A(i, l), B(l, j), C(i, j)). The AVX2 kernel keeps that order per
// element (its lanes are distinct elements of C), so it matches the scalar reference bit for bit.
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
// The variants behind gemm_f32 / gemm_f64, for tests: the plain triple loop that defines the result, and the
// blocked kernel with the AVX2 + FMA micro-kernel (use_avx2; only where the processor has both) or the portable one.
void gemm_f32_reference(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a, size_t lda,
                        const float* b, size_t ldb, float beta, float* c, size_t ldc);
void gemm_f64_reference(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a, size_t lda,
                        const double* b, size_t ldb, double beta, double* c, size_t ldc);
void gemm_f32_blocked(bool use_avx2, bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const float* a,
                      size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc);
void gemm_f64_blocked(bool use_avx2, bool trans_a, bool trans_b, size_t m, size_t n, size_t k, const double* a,
                      size_t lda, const double* b, size_t ldb, double beta, double* c, size_t ldc);

// The micro-kernel family: an MR×NR tile of C (leading dimension ldc) updated over kc packed steps. The portable
// one first (the reference), then AVX2 + FMA; gemm_f32 / gemm_f64 take the one chosen through base/cpu.
using GemmMicroF32 = void (*)(size_t kc, const float* ap, const float* bp, float* c, size_t ldc);
using GemmMicroF64 = void (*)(size_t kc, const double* ap, const double* bp, double* c, size_t ldc);
extern const KernelVariant<GemmMicroF32> kGemmMicroF32Variants[2];
extern const KernelVariant<GemmMicroF64> kGemmMicroF64Variants[2];
void gemm_micro_avx2_f32(size_t kc, const float* ap, const float* bp, float* c, size_t ldc);
void gemm_micro_avx2_f64(size_t kc, const double* ap, const double* bp, double* c, size_t ldc);
}  // namespace detail

}  // namespace tavrel
