// The AVX2 build of the hard-call decoder (this file alone is compiled with -mavx2): 8 bytes widened to 32-bit
// lanes, converted, centred and masked per step. The same exact operations as the generic loop, so the same bits.
#include <immintrin.h>

#include "stats/adamixture/decode.hpp"

namespace tavrel::admx {

void decode_hard_calls_avx2(const uint8_t* g, size_t count, float two_f, float* dst) {
    const __m256 shift = _mm256_set1_ps(two_f);
    const __m256i three = _mm256_set1_epi32(3);
    size_t s = 0;
    for (; s + 8 <= count; s += 8) {
        const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + s)));
        const __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(b), shift);
        const __m256 missing = _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, three));
        _mm256_storeu_ps(dst + s, _mm256_andnot_ps(missing, v));
    }
    for (; s < count; ++s) dst[s] = g[s] == 3 ? 0.0f : static_cast<float>(g[s]) - two_f;
}

}  // namespace tavrel::admx
