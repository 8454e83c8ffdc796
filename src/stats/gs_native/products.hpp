// The products of the standardised marker matrix X (one row per sample of a subset, one column per kept marker)
// with vectors, without forming X: markers are decoded block by block into single precision and multiplied by
// OpenBLAS or by the module's own parallel kernels. X'u and Xv serve the rrBLUP solver, its right-hand side and
// its predictions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"
#include "stats/gs_native/input.hpp"

namespace tavrel {

// Kept marker i of sample j: (g - row_mean[i])·row_inv_sd[i], g the dosage after the row's flip, missing = 0.
struct StandardizedMarkerView {
    const uint8_t* packed = nullptr;
    uint64_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    const uint64_t* row_indices = nullptr;  // kept position -> packed row; null: the same
    uint64_t m = 0;
    const float* row_mean = nullptr;
    const float* row_inv_sd = nullptr;
    const uint8_t* row_flip = nullptr;  // 0/1
    const uint8_t* byte_codes = nullptr;  // the 1024-byte codes section of BedByteLut
};

struct ProductTiming {
    double decode_seconds = 0.0;
    double product_seconds = 0.0;
};

inline constexpr std::string_view kGsXmulKernelEnv = "TQ_GS_PCG_XTMUL_KERNEL";
inline constexpr std::string_view kRowmajorKernelEnv = "TQ_ROWMAJOR_F32_KERNEL";
// Blocks below this many values always go to BLAS.
inline constexpr uint64_t kParallelProductMinValues = uint64_t(1) << 20;

enum class XmulKernel { RowReduce, ColChunks, Blas, Auto };
// TQ_GS_PCG_XTMUL_KERNEL, read once per process.
XmulKernel pcg_xmul_kernel_setting();
XmulKernel parse_xmul_kernel(std::optional<std::string_view> value);
// TQ_ROWMAJOR_F32_KERNEL, read at every call: false for "blas", "gemm", "serial"; true otherwise (unless the BLAS
// back end is "accelerate", which no switch value selects).
bool rowmajor_f32_kernel_enabled();
bool parse_rowmajor_kernel(std::optional<std::string_view> value);

// Where the products run: the dedicated pool (null: none; parallel kernels then use the default pool) and the
// caller's Ctrl+C check (null: none), polled after every 64 blocks (spaced by time).
struct ProductContext {
    PoolRef pool;
    Interaction* inter = nullptr;
    // A decode buffer kept across calls (the solver's two products per iteration); null: one per call.
    std::vector<float>* scratch = nullptr;
};

// X'u: m values. u has one value per subset sample.
Result<std::vector<float>> pcg_xt_mul_rows(const StandardizedMarkerView& view, const SampleSubset& samples,
                                           std::span<const float> u, uint64_t block_rows, const ProductContext& ctx,
                                           ProductTiming* timing);
// Xv over the first len(v) kept markers: one value per subset sample.
Result<std::vector<float>> pcg_x_mul_rows(const StandardizedMarkerView& view, const SampleSubset& samples,
                                          std::span<const float> v, uint64_t block_rows, const ProductContext& ctx,
                                          ProductTiming* timing);

// The X'u rule on one decoded block (c rows of n_sub values): out[i] = Σ_j block[i·n_sub + j]·u[j], by the
// parallel per-row kernel on a pool of at least two threads for large blocks (TQ_ROWMAJOR_F32_KERNEL allowing),
// else by one BLAS call. n_sub and c fit BLAS's int (checked by the callers).
void xt_mul_block(const float* block, size_t c, size_t n_sub, const float* u, float* out, const PoolRef& pool);

// Decodes kept rows [a, a + c) for the subset into buf (c·n_sub values): on the calling thread for nullopt, else in
// parallel in the pool (a null reference: the default pool).
Status decode_marker_block(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                           float* buf, const std::optional<PoolRef>& pool);

// The parallel X'u kernel's rule (a dedicated pool of at least two threads, c·n_sub >= 2^20, the row-major kernels
// allowed).
bool xt_parallel_kernel(size_t c, size_t n_sub, const PoolRef& pool);

// One block of the rrBLUP pre-pass with the decoding inside the pool's tasks: for kept rows a + i (i < c),
// rhs[a + i] = Σ_j x_ij·y_j (float32, sample order), row_sums[i] = Σ_j x_ij² (float64, sample order) and
// inv_diag[a + i] = 1 / max(float(row_sums[i]) + lambda, 1e-12): the values of decoding the block first.
Status fused_rhs_diag_block(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                            const float* y, float lambda, float* rhs, float* inv_diag, double* row_sums,
                            const PoolRef& pool);

// Polls Ctrl+C (spaced by time) once `rows` since the last poll reach `every`.
struct BlockPoll {
    uint64_t every = 1;
    uint64_t since = 0;
    SignalPollThrottle throttle;
    Status after(uint64_t rows, Interaction* inter);
};

}  // namespace tavrel
