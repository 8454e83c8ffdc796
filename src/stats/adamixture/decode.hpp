// Rows of the centred hard-call matrix A of the sketch products: A[i, j] = g[i, j] − 2·f[i], 0 where g[i, j] = 3
// (bytes above 3 enter with their value). The conversion and the subtraction are exact IEEE operations, so every
// variant gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tavrel::admx {

using DecodeHardCallsFn = void (*)(const uint8_t* g, size_t count, float two_f, float* dst);

void decode_hard_calls_generic(const uint8_t* g, size_t count, float two_f, float* dst);
void decode_hard_calls_avx2(const uint8_t* g, size_t count, float two_f, float* dst);
extern const KernelVariant<DecodeHardCallsFn> kDecodeHardCallsVariants[2];

// The variant the module uses (chosen once).
DecodeHardCallsFn decode_hard_calls();

}  // namespace tavrel::admx
