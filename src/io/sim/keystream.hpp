// ChaCha12 keystream blocks for the per-SNP generators of the simulation, many blocks per call: the scalar
// reference and an AVX2 variant that yield the same words as chacha_block (base/rng.hpp).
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
extern const KernelVariant<Chacha12BlocksFn> kChacha12BlocksVariants[2];
// The best variant this process may run.
void chacha12_blocks(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out);

}  // namespace tavrel
