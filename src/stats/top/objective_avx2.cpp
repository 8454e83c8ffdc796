// The exact objective's anchor block built with -mavx2 (no FMA): the same source as the portable kernel, so the
// two give bit-identical results. Called only through the kernel table of objective.cpp.
#include "stats/top/exact_kernel.hpp"

namespace tavrel::top {

void exact_anchor_block_avx2(ExactBlockArgs& b) { exact_anchor_block_impl<kExactLanes>(b); }

}  // namespace tavrel::top
