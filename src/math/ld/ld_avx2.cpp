// The AVX2 body of the LD dot kernels (this file alone is compiled with -mavx2); called only after
// ld_avx2_available() and the force-scalar switch allow it.
#include <immintrin.h>

#include "math/ld/ld.hpp"

namespace tavrel {

namespace {

// Byte-wise bit counts of a 256-bit block by the nibble table.
inline __m256i byte_counts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, low_nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

}  // namespace

// The four byte counts of a block add up to at most 32 per byte, and each block is reduced to 64-bit lanes at
// once, so no byte counter overflows. Integer sums: identical to the scalar count.
LdDotPartial ld_dosage_dot_avx2(const uint64_t* x1, const uint64_t* x2, const uint64_t* y1, const uint64_t* y2,
                                uint64_t count) {
    LdDotPartial out;
    if (count < 4) return out;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = zero;
    uint64_t w = 0;
    for (; w + 4 <= count; w += 4) {
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1 + w));
        const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x2 + w));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y1 + w));
        const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y2 + w));
        __m256i c = byte_counts(_mm256_and_si256(a1, b1));
        c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(a1, b2)));
        c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(a2, b1)));
        c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(a2, b2)));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(c, zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    out.sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    out.words = w;
    return out;
}

}  // namespace tavrel
