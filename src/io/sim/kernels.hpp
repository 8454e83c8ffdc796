// The simulation's hot loops, each a scalar reference with vector variants of identical results: ChaCha12
// keystream blocks for the per-SNP generators (AVX2 and AVX-512) (the same words as chacha_block of base/rng.hpp), and the
// accumulation of genotype × effect sums into trait values (AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tavrel {

// Keystream blocks first_block ... first_block + n_blocks - 1 of the ChaCha12 generator with the given key (stream
// 0), 16 words each, in order into out.
using Chacha12BlocksFn = void (*)(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);
void chacha12_blocks_scalar(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);
void chacha12_blocks_avx2(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);
void chacha12_blocks_avx512(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);
extern const KernelVariant<Chacha12BlocksFn> kChacha12BlocksVariants[3];
// The best variant this process may run.
void chacha12_blocks(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);

// For the columns lo .. lo + w - 1 of a row-major m × n int8 matrix g: y[j] = s_j + y[j], where s_j is the
// float32 sum over i = 0 .. m - 1, in that order, of float(g[i, j]) · beta[i] (each product rounded before the
// addition).
using AccumulateColumnsFn = void (*)(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w,
                                     float* y);
void accumulate_columns_scalar(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y);
void accumulate_columns_avx2(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y);
extern const KernelVariant<AccumulateColumnsFn> kAccumulateColumnsVariants[2];
void accumulate_columns(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y);

}  // namespace tavrel
