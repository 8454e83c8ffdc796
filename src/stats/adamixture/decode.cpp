// The generic build of the hard-call decoder and the choice of variant.
#include "stats/adamixture/decode.hpp"

#include "stats/adamixture/decode_kernel.hpp"

namespace tavrel::admx {

void decode_hard_calls_generic(const uint8_t* g, size_t count, float two_f, float* dst) {
    decode_hard_calls_loop(g, count, two_f, dst);
}

const KernelVariant<DecodeHardCallsFn> kDecodeHardCallsVariants[2] = {
    {"generic", SimdFeature::None, &decode_hard_calls_generic},
    {"avx2", SimdFeature::Avx2, &decode_hard_calls_avx2},
};

DecodeHardCallsFn decode_hard_calls() {
    static const DecodeHardCallsFn chosen = choose_variant(kDecodeHardCallsVariants);
    return chosen;
}

}  // namespace tavrel::admx
