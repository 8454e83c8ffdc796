// The per-variant sweep of the EM step (em_kernel.hpp) as the step's passes call it, and its variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tavrel::admx {

// What a sweep computes: A and B and the variant's P_EM row, the variant's terms of the sample totals c and S, or
// both in one pass over the genotypes.
enum class EmSweepMode : unsigned char { PAndTotals, POnly, TotalsOnly };

// One sweep over the samples [c0, c1) of variant j. Q is given transposed: qt[k·ldq + i] = Q[i, k], and ldq is at
// least n rounded up to a whole number of lanes (the padding is read, never used). The totals are transposed as
// well: st[k·lds + (i − c0)] += P[j, k]·(a − b) + b and counts[i − c0] += 2 for every non-missing sample i; their
// buffers hold c1 − c0 rounded up to whole lanes. A sweep that computes A and B starts at c0 = 0.
template <class T>
struct EmSweepArgs {
    const uint8_t* g = nullptr;  // the variant's genotypes, g[i] for sample i (contiguous)
    const T* p = nullptr;        // P[j, ·], K values
    T* p_em = nullptr;           // P_EM[j, ·] (may be p)
    const T* qt = nullptr;
    size_t ldq = 0;
    T* st = nullptr;
    T* counts = nullptr;
    size_t lds = 0;
    size_t K = 0;
    size_t c0 = 0, c1 = 0;
    void* scratch = nullptr;  // 2·K lane vectors (32-byte aligned) when K > 8
};

using EmSweepF32Fn = void (*)(EmSweepMode, const EmSweepArgs<float>&);
using EmSweepF64Fn = void (*)(EmSweepMode, const EmSweepArgs<double>&);

// The variants: generic first, then AVX2 (compiled with -mavx2). The same bits from each.
void em_sweep_f32_generic(EmSweepMode mode, const EmSweepArgs<float>& a);
void em_sweep_f64_generic(EmSweepMode mode, const EmSweepArgs<double>& a);
void em_sweep_f32_avx2(EmSweepMode mode, const EmSweepArgs<float>& a);
void em_sweep_f64_avx2(EmSweepMode mode, const EmSweepArgs<double>& a);
extern const KernelVariant<EmSweepF32Fn> kEmSweepF32Variants[2];
extern const KernelVariant<EmSweepF64Fn> kEmSweepF64Variants[2];

// The variant the module uses (TAVREL_SIMD and the processor decide, once).
EmSweepF32Fn em_sweep_f32();
EmSweepF64Fn em_sweep_f64();

// Lanes per block of the sweep (32 bytes).
template <class T>
inline constexpr size_t kEmLanes = 32 / sizeof(T);

}  // namespace tavrel::admx
