// The AVX2 VCF call decoder (this file alone is compiled with -mavx2); called only through
// kDecodeVcfCallsVariants.
#include <immintrin.h>

#include "io/gfcore/text.hpp"
#include "io/gfcore/vcf_columns.hpp"

namespace tavrel {

namespace {

// Eight columns of exactly three bytes, each followed by a tab (32 bytes), decoded at once: false (nothing done)
// when the bytes do not have that shape. A three-byte call that is not diploid 0/1 is -9, as decode_call3 says.
inline bool decode_eight_columns_avx2(const char* p, float* out) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto tabs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\t'))));
    if (tabs != 0x88888888u) return false;
    // Per 32-bit column: bytes 0 and 2 the alleles, byte 1 the separator.
    const __m256i x = _mm256_xor_si256(b, _mm256_set1_epi32(0x00300030));
    const __m256i alleles_ok = _mm256_cmpeq_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x00FE00FE)), _mm256_setzero_si256());
    const __m256i sep = _mm256_and_si256(b, _mm256_set1_epi32(0x0000FF00));
    const __m256i sep_ok = _mm256_or_si256(_mm256_cmpeq_epi32(sep, _mm256_set1_epi32(0x2F00)),
                                           _mm256_cmpeq_epi32(sep, _mm256_set1_epi32(0x7C00)));
    const __m256i ok = _mm256_and_si256(alleles_ok, sep_ok);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i dosage = _mm256_add_epi32(_mm256_and_si256(x, one), _mm256_and_si256(_mm256_srli_epi32(x, 16), one));
    const __m256 v = _mm256_blendv_ps(_mm256_set1_ps(-9.0f), _mm256_cvtepi32_ps(dosage), _mm256_castsi256_ps(ok));
    _mm256_storeu_ps(out, v);
    return true;
}

}  // namespace

void decode_vcf_calls_avx2(std::string_view samples, uint64_t n, float* out) {
    const char* p = samples.data();
    const char* const e = p + samples.size();
    bool more = true;
    uint64_t k = 0;
    while (k < n) {
        if (!more) {
            out[k++] = -9.0f;
            continue;
        }
        if (n - k >= 8 && e - p >= 32 && decode_eight_columns_avx2(p, out + k)) {
            p += 32;
            k += 8;
            continue;
        }
        out[k++] = decode_one_column(p, e, more);
    }
}

}  // namespace tavrel
