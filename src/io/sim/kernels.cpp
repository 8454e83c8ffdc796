/*
 * Scalar kernels, plus the dispatchers that pick once per process among them and the vector
 * variants listed in the two variant tables; each table entry is tagged with the SIMD feature it
 * needs.
 */
#include "io/sim/kernels.hpp"

#include "base/rng.hpp"

namespace tavrel {

void chacha12_blocks_scalar(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    // Blocks are computed one at a time at counters first_block, first_block + 1 and so on, each
    // written 16 words after the previous.
    for (size_t b = 0; b < n_blocks; ++b) chacha_block(key, first_block + b, 0, 6, out + 16 * b);
}

const KernelVariant<Chacha12BlocksFn> kChacha12BlocksVariants[3] = {
    {"scalar", SimdFeature::None, &chacha12_blocks_scalar},
    {"avx2", SimdFeature::Avx2, &chacha12_blocks_avx2},
    {"avx512", SimdFeature::Avx512f, &chacha12_blocks_avx512},
};

void chacha12_blocks(const uint32_t key[8], uint64_t first_block, size_t n_blocks, uint32_t* out) {
    // The function-local static is set by choose_variant on the first call and reused by every
    // later call.
    static const Chacha12BlocksFn chosen = choose_variant(kChacha12BlocksVariants);
    chosen(key, first_block, n_blocks, out);
}

void accumulate_columns_scalar(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y) {
    // Columns are processed in chunks of 512 so the running sums fit a fixed stack array; for
    // example, w = 1100 gives chunks of 512, 512 and 76.
    constexpr size_t kBlockCols = 512;
    float s[kBlockCols];
    for (size_t base = 0; base < w; base += kBlockCols) {
        const size_t width = w - base < kBlockCols ? w - base : kBlockCols;
        for (size_t t = 0; t < width; ++t) s[t] = 0.0f;
        for (size_t i = 0; i < m; ++i) {
            const int8_t* gi = g + i * n + lo + base;
            const float b = beta[i];
            for (size_t t = 0; t < width; ++t) {
                const float prod = static_cast<float>(gi[t]) * b;
                // The product and the sum are two separate roundings, matching the AVX2 variant's
                // separate multiply and add.
                s[t] = s[t] + prod;
            }
        }
        float* yd = y + lo + base;
        // Sums are added to y last, as s + y, which is also the order the vector variant uses.
        for (size_t t = 0; t < width; ++t) yd[t] = s[t] + yd[t];
    }
}

const KernelVariant<AccumulateColumnsFn> kAccumulateColumnsVariants[2] = {
    {"scalar", SimdFeature::None, &accumulate_columns_scalar},
    {"avx2", SimdFeature::Avx2, &accumulate_columns_avx2},
};

void accumulate_columns(const int8_t* g, size_t n, size_t m, const float* beta, size_t lo, size_t w, float* y) {
    static const AccumulateColumnsFn chosen = choose_variant(kAccumulateColumnsVariants);
    chosen(g, n, m, beta, lo, w, y);
}

}  // namespace tavrel
