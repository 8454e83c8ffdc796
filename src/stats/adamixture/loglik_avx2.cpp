// The AVX2 build of the single-precision log-likelihood row (this file alone is compiled with -mavx2): the same
// source as the generic build, so the same bits.
#include "stats/adamixture/loglik.hpp"

#include "stats/adamixture/loglik_kernel.hpp"

namespace tavrel::admx {

double loglik_row_f32_avx2(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld, size_t K) {
    return loglik_row_f32_lanes(g, n, p, qt, ld, K);
}

}  // namespace tavrel::admx
