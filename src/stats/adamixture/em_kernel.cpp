// The generic-target build of the EM sweep, and the choice between it and the AVX2 build.
#include "stats/adamixture/em_kernel.hpp"

namespace tavrel::admx {

void em_sweep_f32_generic(EmSweepMode mode, const EmSweepArgs<float>& a) { em_sweep_dispatch<float>(mode, a); }
void em_sweep_f64_generic(EmSweepMode mode, const EmSweepArgs<double>& a) { em_sweep_dispatch<double>(mode, a); }

const KernelVariant<EmSweepF32Fn> kEmSweepF32Variants[2] = {
    {"generic", SimdFeature::None, &em_sweep_f32_generic},
    {"avx2", SimdFeature::Avx2, &em_sweep_f32_avx2},
};
const KernelVariant<EmSweepF64Fn> kEmSweepF64Variants[2] = {
    {"generic", SimdFeature::None, &em_sweep_f64_generic},
    {"avx2", SimdFeature::Avx2, &em_sweep_f64_avx2},
};

EmSweepF32Fn em_sweep_f32() {
    static const EmSweepF32Fn chosen = choose_variant(kEmSweepF32Variants);
    return chosen;
}
EmSweepF64Fn em_sweep_f64() {
    static const EmSweepF64Fn chosen = choose_variant(kEmSweepF64Variants);
    return chosen;
}

}  // namespace tavrel::admx
