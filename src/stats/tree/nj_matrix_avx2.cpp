// The AVX2 inner loops of the square-matrix join scans (this file alone is compiled with -mavx2); called only
// through kNjRowVariants. Every value is computed by the same IEEE operations as the scalar reference.
#include <immintrin.h>

#include <cmath>

#include "stats/tree/nj_matrix.hpp"

namespace tavrel::tree {

// Four rows at a time keep r in a register between them; each element still adds the rows in their order.
void nj_add_rows_avx2(double* r, const double* const* rows, size_t count, size_t m) {
    if (count != 4) {
        for (size_t c = 0; c < count; ++c) {
            const double* row = rows[c];
            size_t s = 0;
            for (; s + 4 <= m; s += 4)
                _mm256_storeu_pd(r + s, _mm256_add_pd(_mm256_loadu_pd(r + s), _mm256_loadu_pd(row + s)));
            for (; s < m; ++s) r[s] += row[s];
        }
        return;
    }
    const double *a = rows[0], *b = rows[1], *c = rows[2], *d = rows[3];
    size_t s = 0;
    for (; s + 4 <= m; s += 4) {
        __m256d v = _mm256_add_pd(_mm256_loadu_pd(r + s), _mm256_loadu_pd(a + s));
        v = _mm256_add_pd(v, _mm256_loadu_pd(b + s));
        v = _mm256_add_pd(v, _mm256_loadu_pd(c + s));
        v = _mm256_add_pd(v, _mm256_loadu_pd(d + s));
        _mm256_storeu_pd(r + s, v);
    }
    for (; s < m; ++s) r[s] = (((r[s] + a[s]) + b[s]) + c[s]) + d[s];
}

// _mm256_min_pd(q, acc) is q < acc ? q : acc lane by lane: a NaN q keeps acc, as in the reference. The lanes may
// end with zeros of different signs, which the final + 0.0 makes equal.
double nj_q_row_avx2(const double* row, const double* r, const size_t* node, size_t begin, size_t end, double k,
                     double rx, size_t nx) {
    const __m256d vk = _mm256_set1_pd(k), vrx = _mm256_set1_pd(rx);
    const __m256i vnx = _mm256_set1_epi64x(static_cast<long long>(nx));
    __m256d acc = _mm256_set1_pd(INFINITY);
    size_t y = begin;
    for (; y + 4 <= end; y += 4) {
        const __m256d dk = _mm256_mul_pd(_mm256_loadu_pd(row + y), vk);
        const __m256d ry = _mm256_loadu_pd(r + y);
        const __m256d x_first = _mm256_sub_pd(_mm256_sub_pd(dk, vrx), ry);
        const __m256d y_first = _mm256_sub_pd(_mm256_sub_pd(dk, ry), vrx);
        const __m256i ny = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(node + y));
        const __m256d x_smaller = _mm256_castsi256_pd(_mm256_cmpgt_epi64(ny, vnx));
        const __m256d v = _mm256_blendv_pd(y_first, x_first, x_smaller);
        acc = _mm256_min_pd(v, acc);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    double row_min = INFINITY;
    for (double v : lanes) row_min = v < row_min ? v : row_min;
    for (; y < end; ++y) {
        const double v = nx < node[y] ? nj_pair_q(row[y], k, rx, r[y]) : nj_pair_q(row[y], k, r[y], rx);
        row_min = v < row_min ? v : row_min;
    }
    return row_min + 0.0;
}

}  // namespace tavrel::tree
