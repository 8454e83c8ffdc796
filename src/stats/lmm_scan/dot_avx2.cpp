// The four partial sums of dot_f64 in the lanes of one AVX2 vector (this file alone is compiled with -mavx2):
// lane r adds a_i·b_i for i mod 4 = r in index order, with a separate multiplication and addition (no FMA).
#include <immintrin.h>

#include "stats/lmm_scan/dot.hpp"

namespace tavrel {

double dot_f64_avx2(const double* a, const double* b, size_t count) {
    __m256d acc = _mm256_setzero_pd();
    const size_t whole = count / 4 * 4;
    for (size_t i = 0; i < whole; i += 4)
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    double sum = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
    for (size_t i = whole; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace tavrel
