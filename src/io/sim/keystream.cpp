/*
 * Collects the scalar and AVX2 ChaCha12 block producers in a variant table and routes
 * chacha12_blocks through the one that choose_variant picks.
 */
#include "io/sim/keystream.hpp"

#include "base/rng.hpp"

namespace tavrel {

void chacha12_blocks_scalar(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    for (size_t b = 0; b < n_blocks; ++b) chacha_block(key, first_block + b, 0, 6, out + 16 * b);
}

const KernelVariant<Chacha12BlocksFn> kChacha12BlocksVariants[2] = {
    {"scalar", SimdFeature::None, &chacha12_blocks_scalar},
    {"avx2", SimdFeature::Avx2, &chacha12_blocks_avx2},
};

void chacha12_blocks(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    // The choice is made once, on the first call, and is kept for the rest of the process.
    static const Chacha12BlocksFn chosen = choose_variant(kChacha12BlocksVariants);
    chosen(key, first_block, n_blocks, out);
}

}  // namespace tavrel
