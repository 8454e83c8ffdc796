// The generic build of the single-precision log-likelihood row, and the choice of variant.
#include "stats/adamixture/loglik.hpp"

#include "stats/adamixture/loglik_kernel.hpp"

namespace tavrel::admx {

double loglik_row_f32_generic(const uint8_t* g, size_t n, const float* p, const float* qt, size_t ld, size_t K) {
    return loglik_row_f32_lanes(g, n, p, qt, ld, K);
}

const KernelVariant<LoglikRowF32Fn> kLoglikRowF32Variants[2] = {
    {"generic", SimdFeature::None, &loglik_row_f32_generic},
    {"avx2", SimdFeature::Avx2, &loglik_row_f32_avx2},
};

LoglikRowF32Fn loglik_row_f32() {
    static const LoglikRowF32Fn chosen = choose_variant(kLoglikRowF32Variants);
    return chosen;
}

}  // namespace tavrel::admx
