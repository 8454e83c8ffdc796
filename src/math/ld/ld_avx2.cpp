// The AVX2 body of the LD dot kernels (this file alone is compiled with -mavx2); called only after
// ld_avx2_available() and the force-scalar switch allow it.
#include <immintrin.h>

#include "math/bitwise/popcount_avx2.hpp"
#include "math/ld/ld.hpp"

namespace tavrel {

using bitwise::avx2::byte_counts;

// The four ANDs of a block are first added bitwise (a carry-save adder: pc(u)+pc(v)+pc(w)+pc(z) =
// pc(ones) + 2·pc(twos) + 2·pc(carry)), so three byte counts replace four; their weighted sum stays below 256 per
// byte (at most 8 + 16 + 16), and each block is reduced to 64-bit lanes at once. Integer sums: identical to the
// scalar count.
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
        const __m256i u = _mm256_and_si256(a1, b1);
        const __m256i v = _mm256_and_si256(a1, b2);
        const __m256i x = _mm256_and_si256(a2, b1);
        const __m256i z = _mm256_and_si256(a2, b2);
        const __m256i uv = _mm256_xor_si256(u, v);
        const __m256i sum3 = _mm256_xor_si256(uv, x);
        const __m256i carry3 = _mm256_or_si256(_mm256_and_si256(u, v), _mm256_and_si256(uv, x));
        const __m256i ones = _mm256_xor_si256(sum3, z);
        const __m256i carry4 = _mm256_and_si256(sum3, z);
        const __m256i twice = _mm256_add_epi8(byte_counts(carry3), byte_counts(carry4));
        const __m256i c = _mm256_add_epi8(byte_counts(ones), _mm256_add_epi8(twice, twice));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(c, zero));
    }
    out.sum = bitwise::avx2::sum_lanes(acc);
    out.words = w;
    return out;
}

// 32 packed bytes (128 samples) per step: each nibble's two low-code and two high-code bits by table look-up
// (byte shuffles), adjacent bytes' 4-bit groups joined into plane bytes (multiply-add by 1 and 16), then packed.
// Writes two whole words of each plane per step; returns the bytes covered (a multiple of 32).
uint64_t ld_encode_row_avx2(const uint8_t* row, uint64_t nbytes, uint64_t* high, uint64_t* low, uint64_t* missing) {
    const __m256i even = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3,  //
                                          0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3);
    const __m256i odd = _mm256_setr_epi8(0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3,  //
                                         0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i join = _mm256_set1_epi16(0x1001);  // bytes 1, 16: lo + 16·hi
    uint64_t i = 0;
    for (; i + 32 <= nbytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        const __m256i lo = _mm256_and_si256(v, nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        const __m256i l4 = _mm256_or_si256(_mm256_shuffle_epi8(even, lo),
                                           _mm256_slli_epi16(_mm256_shuffle_epi8(even, hi), 2));
        const __m256i h4 = _mm256_or_si256(_mm256_shuffle_epi8(odd, lo),
                                           _mm256_slli_epi16(_mm256_shuffle_epi8(odd, hi), 2));
        const __m256i l16 = _mm256_maddubs_epi16(l4, join);
        const __m256i h16 = _mm256_maddubs_epi16(h4, join);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(l16, h16), 0xD8);
        const __m128i l = _mm256_castsi256_si128(packed);
        const __m128i h = _mm256_extracti128_si256(packed, 1);
        const uint64_t w = i / 16;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low + w), l);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(high + w), h);
        if (missing) _mm_storeu_si128(reinterpret_cast<__m128i*>(missing + w), _mm_andnot_si128(h, l));
    }
    return i;
}

}  // namespace tavrel
