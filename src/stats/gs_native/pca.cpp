/*
 * Builds FarmCPU's Q covariates from a packed matrix. run_farmcpu_q_packed_grm_pca builds the
 * single-precision GRM and checks qdim against the sample count. It then widens a copy of the GRM
 * to double and passes it to grm_top_eigenvectors_f32, which eigendecomposes it and keeps the last
 * qdim eigenvector columns as float32. The float GRM is returned together with those components.
 */
#include "stats/gs_native/pca.hpp"

#include <algorithm>
#include <chrono>

#include "base/checked.hpp"
#include "math/blas/blas.hpp"
#include "math/eigh/eigh.hpp"

namespace tavrel {

Result<GrmTopEigenvectors> grm_top_eigenvectors_f32(std::vector<double> grm, uint64_t threads, uint64_t n,
                                                    uint64_t qdim) {
    BlasThreadGuard blas_threads(std::min<uint64_t>(std::max<uint64_t>(threads, 1), 2147483647));
    const auto t0 = std::chrono::steady_clock::now();
    Result<SymmetricEigh> eig = symmetric_eigh_from_env(grm, static_cast<size_t>(n));
    if (!eig.ok()) return std::move(eig).error();
    GrmTopEigenvectors out;
    // Only the eigendecomposition is timed. The input matrix is dropped right after it, before the
    // output is allocated.
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    grm = {};
    if (!eig->eigenvectors) return runtime_error("eigh internal error: missing eigenvectors");
    const std::vector<double>& U = *eig->eigenvectors;
    TV_ASSIGN(const size_t cells, buffer_elems(n, qdim, "farmcpu_q_packed_grm_pca_f32"));
    TV_ASSIGN(out.q, try_alloc_vector<float>(cells, "farmcpu_q_packed_grm_pca_f32"));
    // Eigenvalues are ascending and U is row-major n×n, so the largest qdim are the last columns.
    // For example, n = 5 and qdim = 2 give first = 3, copying columns 3 and 4.
    const size_t first = static_cast<size_t>(n - qdim);
    for (size_t r = 0; r < n; ++r)
        for (size_t j = 0; j < qdim; ++j) out.q[r * qdim + j] = static_cast<float>(U[r * n + first + j]);
    out.label = eig->driver_label;
    return out;
}

Result<FarmcpuQResult> run_farmcpu_q_packed_grm_pca(const FarmcpuQPackedGrmPcaF32Args& args, Interaction& inter) {
    FarmcpuQResult res;
    TV_ASSIGN(res.grm, run_grm_packed_f32(args, inter));
    res.n = args.sample_indices ? args.sample_indices->size : args.matrix.n_samples;
    const uint64_t n = res.n;
    // qdim must be below n, and 0 skips the decomposition. For example, n = 10 allows [0..9]. With
    // n = 0, any nonzero qdim fails and the message shows [0..0].
    if (args.qdim != 0 && args.qdim >= n)
        return runtime_error("qdim out of range: got " + std::to_string(args.qdim) + ", valid=[0.." +
                             std::to_string(n == 0 ? 0 : n - 1) + "]");
    if (args.qdim == 0) {
        res.top.label = "none";
        return res;
    }
    // The float GRM stays in the result, so a double copy is made for the solver to take over.
    TV_ASSIGN(auto k64, try_alloc_vector<double>(res.grm.size(), "farmcpu_q_packed_grm_pca_f32"));
    std::copy(res.grm.begin(), res.grm.end(), k64.begin());
    TV_ASSIGN(res.top, grm_top_eigenvectors_f32(std::move(k64), args.threads, n, args.qdim));
    return res;
}

}  // namespace tavrel
