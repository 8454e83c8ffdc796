// The single-precision log-likelihood of one variant (loglik_kernel.hpp) and its variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tavrel::admx {

// L_j of one variant: g its n genotypes (contiguous), p its K frequencies, qt = Q transposed (K × ld, ld >= n
// rounded up to 4).
using LoglikRowF32Fn = double (*)(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld, size_t K);

double loglik_row_f32_generic(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld, size_t K);
double loglik_row_f32_avx2(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld, size_t K);
extern const KernelVariant<LoglikRowF32Fn> kLoglikRowF32Variants[2];

// The variant the module uses (chosen once).
LoglikRowF32Fn loglik_row_f32();

}  // namespace tavrel::admx
