// The AVX2 nibble-table bit counts shared by the AVX2 kernels. Include it only from files compiled with -mavx2
// (the *_avx2.cpp sources): the functions are inline and would otherwise be emitted without AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#ifndef __AVX2__
#error "popcount_avx2.hpp is for files compiled with -mavx2"
#endif

namespace tavrel::bitwise::avx2 {

// Byte-wise bit counts of a 256-bit block: each nibble looked up in a 16-entry table (in both 128-bit halves).
inline __m256i byte_counts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, low_nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// The total of the four 64-bit lanes.
inline uint64_t sum_lanes(__m256i acc) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace tavrel::bitwise::avx2
