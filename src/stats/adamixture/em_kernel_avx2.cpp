// The AVX2 build of the EM sweep (this file alone is compiled with -mavx2): the same source as the generic build,
// so the same operations per lane and the same bits.
#include "stats/adamixture/em_kernel.hpp"

namespace tavrel::admx {

void em_sweep_f32_avx2(EmSweepMode mode, const EmSweepArgs<float>& a) { em_sweep_dispatch<float>(mode, a); }
void em_sweep_f64_avx2(EmSweepMode mode, const EmSweepArgs<double>& a) { em_sweep_dispatch<double>(mode, a); }

}  // namespace tavrel::admx
