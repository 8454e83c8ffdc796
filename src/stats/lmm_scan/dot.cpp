/*
 * Holds the scalar dot kernel in the shared summation order and the once-made choice between it
 * and the AVX2 form.
 */
#include "stats/lmm_scan/dot.hpp"

namespace tavrel {

double dot_f64_scalar(const double* a, const double* b, size_t count) {
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    const size_t whole = count / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        p0 += a[i] * b[i];
        p1 += a[i + 1] * b[i + 1];
        p2 += a[i + 2] * b[i + 2];
        p3 += a[i + 3] * b[i + 3];
    }
    double sum = ((p0 + p1) + p2) + p3;
    for (size_t i = whole; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

const KernelVariant<DotF64Fn> kDotF64Variants[2] = {
    {"scalar", SimdFeature::None, &dot_f64_scalar},
    {"avx2", SimdFeature::Avx2, &dot_f64_avx2},
};

double dot_f64(const double* a, const double* b, size_t count) {
    // Initialised on the first call, thread-safely by the language rule; every later call reuses
    // that choice.
    static const DotF64Fn chosen = choose_variant(kDotF64Variants);
    return chosen(a, b, count);
}

}  // namespace tavrel
