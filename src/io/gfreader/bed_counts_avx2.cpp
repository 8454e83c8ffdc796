// The AVX2 row-code counting kernels (this file alone is compiled with -mavx2); called only through
// kCountCodeBytesVariants.
#include <immintrin.h>

#include "io/gfreader/bed_counts.hpp"
#include "math/bitwise/popcount_avx2.hpp"

namespace tavrel {

using bitwise::avx2::byte_counts;
using bitwise::avx2::sum_lanes;

namespace {

// Byte-wise accumulators of the population counts of lo, hi and lo & hi. Each byte gains at most 4 per vector, so
// they are folded into 64-bit lanes (sum of absolute differences) at least every 63 vectors.
struct Avx2Acc {
    __m256i lo8, hi8, both8;    // byte counters
    __m256i lo64, hi64, both64;  // 64-bit lane totals
    int pending;                 // vectors added to the byte counters since the last fold
};

inline void avx2_init(Avx2Acc& a) {
    a.lo8 = a.hi8 = a.both8 = _mm256_setzero_si256();
    a.lo64 = a.hi64 = a.both64 = _mm256_setzero_si256();
    a.pending = 0;
}

inline void avx2_fold(Avx2Acc& a) {
    const __m256i zero = _mm256_setzero_si256();
    a.lo64 = _mm256_add_epi64(a.lo64, _mm256_sad_epu8(a.lo8, zero));
    a.hi64 = _mm256_add_epi64(a.hi64, _mm256_sad_epu8(a.hi8, zero));
    a.both64 = _mm256_add_epi64(a.both64, _mm256_sad_epu8(a.both8, zero));
    a.lo8 = a.hi8 = a.both8 = zero;
    a.pending = 0;
}

inline void avx2_add_vector(Avx2Acc& a, const uint8_t* p) {
    const __m256i m55 = _mm256_set1_epi8(0x55);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i lo = _mm256_and_si256(v, m55);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 1), m55);
    const __m256i both = _mm256_and_si256(lo, hi);
    a.lo8 = _mm256_add_epi8(a.lo8, byte_counts(lo));
    a.hi8 = _mm256_add_epi8(a.hi8, byte_counts(hi));
    a.both8 = _mm256_add_epi8(a.both8, byte_counts(both));
    if (++a.pending == 63) avx2_fold(a);
}

inline RowCodeCounts avx2_result(Avx2Acc& a) {
    avx2_fold(a);
    const uint64_t slo = sum_lanes(a.lo64), shi = sum_lanes(a.hi64), sboth = sum_lanes(a.both64);
    RowCodeCounts c;
    c.missing = slo >= sboth ? slo - sboth : 0;
    c.het = shi >= sboth ? shi - sboth : 0;
    c.hom2 = sboth;
    return c;
}

}  // namespace

RowCodeCounts count_code_bytes_avx2_baseline(const uint8_t* bytes, size_t len) {
    Avx2Acc a;
    avx2_init(a);
    size_t i = 0;
    for (; len - i >= 128; i += 128) {
        avx2_add_vector(a, bytes + i);
        avx2_add_vector(a, bytes + i + 32);
        avx2_add_vector(a, bytes + i + 64);
        avx2_add_vector(a, bytes + i + 96);
    }
    for (; len - i >= 32; i += 32) avx2_add_vector(a, bytes + i);
    RowCodeCounts c = avx2_result(a);
    add_counts_saturating(c, count_code_bytes_scalar(bytes + i, len - i));
    return c;
}

RowCodeCounts count_code_bytes_avx2(const uint8_t* bytes, size_t len) {
    Avx2Acc a;
    avx2_init(a);
    size_t i = 0;
    if (len >= 256) {
        for (; len - i >= 256; i += 256) {
            if (len - i > 1024) _mm_prefetch(reinterpret_cast<const char*>(bytes + i + 1024), _MM_HINT_T0);
            for (size_t v = 0; v < 256; v += 32) avx2_add_vector(a, bytes + i + v);
        }
    }
    RowCodeCounts c = avx2_result(a);
    add_counts_saturating(c, count_code_bytes_avx2_baseline(bytes + i, len - i));
    return c;
}

}  // namespace tavrel
