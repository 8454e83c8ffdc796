// The AVX2 comparison of two taxa (this file alone is compiled with -mavx2); called only through
// kCompareTaxaVariants.
#include <immintrin.h>

#include <bit>

#include "math/bitwise/popcount_avx2.hpp"
#include "stats/tree/distance.hpp"

namespace tavrel::tree {

using bitwise::avx2::byte_counts;
using bitwise::avx2::sum_lanes;

namespace {

inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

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
