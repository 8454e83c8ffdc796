// The AVX2 bit-vector kernels (this file alone is compiled with -mavx2); called only through kBitwiseVariants.
#include <immintrin.h>

#include "math/bitwise/bitwise.hpp"

namespace tavrel::bitwise {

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

inline uint64_t sum_lanes(__m256i acc) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

// Each block's 32 byte counts are summed into four 64-bit lanes by SAD against zero; two accumulators let
// consecutive blocks overlap in the pipeline. Integer sums: the grouping does not change the count.
uint64_t popcount_avx2(const uint64_t* words, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i + 4));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(byte_counts(b), zero));
    }
    if (i + 4 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        i += 4;
    }
    return sum_lanes(_mm256_add_epi64(acc0, acc1)) + popcount_scalar(words + i, n - i);
}

uint64_t and_popcount_avx2(const uint64_t* lhs, const uint64_t* rhs, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i)));
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i + 4)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i + 4)));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(byte_counts(b), zero));
    }
    if (i + 4 <= n) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs + i)));
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(byte_counts(a), zero));
        i += 4;
    }
    return sum_lanes(_mm256_add_epi64(acc0, acc1)) + and_popcount_scalar(lhs + i, rhs + i, n - i);
}

void bitand_avx2(uint64_t* dst, const uint64_t* src, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_and_si256(_mm256_loadu_si256(d),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    }
    for (; i < n; ++i) dst[i] &= src[i];
}

void bitor_avx2(uint64_t* dst, const uint64_t* src, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_or_si256(_mm256_loadu_si256(d),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    }
    for (; i < n; ++i) dst[i] |= src[i];
}

void bitnot_avx2(uint64_t* words, size_t n) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(words + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), ones));
    }
    for (; i < n; ++i) words[i] = ~words[i];
}

}  // namespace tavrel::bitwise
