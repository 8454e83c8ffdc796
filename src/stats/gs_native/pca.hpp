// The leading principal components of a packed matrix's GRM, as FarmCPU's population-structure covariates (Q).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "stats/grm/grm.hpp"

namespace tavrel {

struct FarmcpuQPackedGrmPcaF32Args : GrmPackedArgs {
    FarmcpuQPackedGrmPcaF32Args() { block_cols = 2048; }
    uint64_t qdim = 0;
};

struct GrmTopEigenvectors {
    std::vector<float> q;  // n × qdim, row-major; column j = eigenvector of the (n - qdim + j + 1)-th smallest
    std::string label;
    double seconds = 0.0;
};

// Eigendecomposes the float64 GRM (n × n, taken over and released) with OpenBLAS at max(threads, 1) threads and
// keeps the eigenvectors of the qdim largest eigenvalues as float32.
Result<GrmTopEigenvectors> grm_top_eigenvectors_f32(std::vector<double> grm, uint64_t threads, uint64_t n,
                                                    uint64_t qdim);

struct FarmcpuQResult {
    std::vector<float> grm;  // n × n, as the single-precision builder returns it
    uint64_t n = 0;
    GrmTopEigenvectors top;  // "none", 0.0 and no values for qdim = 0
};

// The single-precision GRM (its checks, progress and Ctrl+C), then the qdim test, then the eigenvectors.
Result<FarmcpuQResult> run_farmcpu_q_packed_grm_pca(const FarmcpuQPackedGrmPcaF32Args& args, Interaction& inter);

}  // namespace tavrel
