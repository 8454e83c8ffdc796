// The AVX2 comparison of two taxa (this file alone is compiled with -mavx2); called only through
// kCompareTaxaVariants.
#include <immintrin.h>

#include <bit>

#include "stats/tree/distance.hpp"

namespace tavrel::tree {

namespace {

// Byte-wise bit counts of a 256-bit block: each nibble looked up in a 16-entry table (in both 128-bit halves).
inline __m256i byte_counts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, low_nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

inline uint64_t sum_lanes(__m256i acc) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

// Four words per step. The four match counts of a block are at most 4 x 8 per byte (32), so they are added as
// bytes before one SAD folds them into 64-bit lanes. Integer sums: the grouping does not change the counts.
void compare_taxa_avx2(const uint64_t* x, const uint64_t* y, size_t words, uint64_t* overlap, uint64_t* matches) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc_ov = zero, acc_m = zero;
    size_t w = 0;
    for (; w + 4 <= words; w += 4) {
        const __m256i ov = byte_counts(_mm256_and_si256(load(x + 4 * words + w), load(y + 4 * words + w)));
        __m256i m = byte_counts(_mm256_and_si256(load(x + w), load(y + w)));
        m = _mm256_add_epi8(m, byte_counts(_mm256_and_si256(load(x + words + w), load(y + words + w))));
        m = _mm256_add_epi8(m, byte_counts(_mm256_and_si256(load(x + 2 * words + w), load(y + 2 * words + w))));
        m = _mm256_add_epi8(m, byte_counts(_mm256_and_si256(load(x + 3 * words + w), load(y + 3 * words + w))));
        acc_ov = _mm256_add_epi64(acc_ov, _mm256_sad_epu8(ov, zero));
        acc_m = _mm256_add_epi64(acc_m, _mm256_sad_epu8(m, zero));
    }
    uint64_t ov = sum_lanes(acc_ov), m = sum_lanes(acc_m);
    for (; w < words; ++w) {
        ov += static_cast<uint64_t>(std::popcount(x[4 * words + w] & y[4 * words + w]));
        for (size_t b = 0; b < 4; ++b) m += static_cast<uint64_t>(std::popcount(x[b * words + w] & y[b * words + w]));
    }
    *overlap = ov;
    *matches = m;
}

}  // namespace tavrel::tree
