// The fused pass of the Bayes marker sweep: the residual updates still pending from one marker and the dot product
// of the next marker, in one read of the residual and of both marker rows.
//
// The chains were always computed with OpenBLAS's daxpy and ddot on one thread, so the pass reproduces those
// calls bit for bit (the order is fixed below); a chain uses the pass only after sweep_pass_reproduces_blas has
// checked, for its own n, that the library gives the same bits here, and otherwise keeps the separate calls.
//
// Update e ← e + a·x: a fused multiply-add for the first n − n mod 16 values, a product then a sum for the rest;
// nothing when a == 0 (so x may hold anything then).
// Dot product Σ x_i·e_i: sixteen partial sums s_k, k = i mod 16, over the first n − n mod 16 values, each a chain
// of fused multiply-adds from +0 in index order; joined as t_l = ((s_l + s_{l+2}) + (s_{l+4} + s_{l+6})) +
// ((s_{l+8} + s_{l+10}) + (s_{l+12} + s_{l+14})) for l = 0, 1 and t_0 + t_1 (+0 when there are none); then the
// remaining products added one by one, each rounded before the sum.
#pragma once

#include <cstddef>

#include "base/cpu.hpp"

namespace tavrel {

struct SweepPass {
    const double* x_prev = nullptr;  // the row whose update is pending (null: none)
    double a_prev = 0.0;
    const double* x_cur = nullptr;   // the row whose dot product is wanted (null: only the pending update)
    double a_cur = 0.0;              // an update by x_cur before its dot product (BayesB, Cπ: the marker taken out)
    const void* ahead = nullptr;     // the row after x_cur, fetched into cache during the pass (null: none)
    size_t ahead_stride = 0;         // its bytes per value
};

// Applies the updates in order (prev, then cur) to e (n values) and returns Σ x_cur_i·e_i with the updated e
// (0 without x_cur).
using SweepPassFn = double (*)(const SweepPass& p, double* e, size_t n);

double sweep_pass_scalar(const SweepPass& p, double* e, size_t n);
double sweep_pass_avx2(const SweepPass& p, double* e, size_t n);  // needs AVX2 and FMA

extern const KernelVariant<SweepPassFn> kSweepPassVariants[2];

// The variant the module uses, or null when only the scalar reference may run: that one calls the C library's
// fma per value and would be slower than the separate BLAS calls it replaces.
SweepPassFn fast_sweep_pass();

// Whether the fast pass gives the bits of blas_daxpy and blas_ddot for vectors of n values, as the BLAS back end
// is set up now (its thread count included): compared on fixed probe vectors of that length.
bool sweep_pass_reproduces_blas(size_t n);

}  // namespace tavrel
