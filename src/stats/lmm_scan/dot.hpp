// The float64 inner product of the mixed-model scans. Its summation order is fixed so that every variant gives
// the same bits: four partial sums over the whole groups of four (P_r takes the indices i with i mod 4 = r, in
// index order), combined as ((P0 + P1) + P2) + P3, then the remaining count mod 4 products added one by one.
// Each product is rounded before it is added (no fused multiply-add).
#pragma once

#include <cstddef>

#include "base/cpu.hpp"

namespace tavrel {

using DotF64Fn = double (*)(const double* a, const double* b, size_t count);

double dot_f64_scalar(const double* a, const double* b, size_t count);
// Only through kDotF64Variants (compiled for AVX2).
double dot_f64_avx2(const double* a, const double* b, size_t count);

extern const KernelVariant<DotF64Fn> kDotF64Variants[2];

// The first `count` entries of a and b; the vector form when the processor and TAVREL_SIMD allow it.
double dot_f64(const double* a, const double* b, size_t count);

}  // namespace tavrel
