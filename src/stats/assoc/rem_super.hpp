// The stand-alone REM and SUPER steps of FarmCPU, behind the Python entries farmcpu_rem_dense, farmcpu_rem_packed,
// farmcpu_super_dense and farmcpu_super_packed:
//   run_farmcpu_rem_dense / run_farmcpu_rem_packed     -> (score, leads) of one (sz, n_lead) pair: the leads of
//       select_bin_leads, their genotypes gathered (dense float32) or decoded (packed), scored by farmcpu_ll_score
//       with the caller's grid;
//   run_farmcpu_super_dense / run_farmcpu_super_packed -> keep mask of super_prune_correlated over listed rows.
// Each checks its arguments in a fixed order (every failure a RuntimeError with its text, a strided
// one-dimensional array TypeError "The given array is not contiguous") and then computes; no pool, no progress,
// no Ctrl+C check. The REM steps then refuse x with at least as many columns as samples and NaN or inf in y or x
// (ValueError naming the argument) and score the leads with x's column space and y's residual on it in float64, so
// the score does not move with a covariate's unit or shift, a redundant column or y's mean; a y that x explains to
// rounding is fitted perfectly, as an exactly constant one, and fails as the likelihood's perfect fit does. The
// kernels themselves are in math/farmcpu (rem.hpp, super.hpp, decode.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/farmcpu/decode.hpp"
#include "math/farmcpu/rem.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgSzNotPositive = "sz must be > 0";
inline constexpr std::string_view kMsgRemDenseLengths = "pvalue and pos length mismatch in farmcpu_rem_dense";
inline constexpr std::string_view kMsgRemPackedLengths = "pvalue and pos length mismatch in farmcpu_rem_packed";
inline constexpr std::string_view kMsgSuperDenseLengths =
    "row_indices and pvalue length mismatch in farmcpu_super_dense";
inline constexpr std::string_view kMsgSuperPackedLengths =
    "row_indices and pvalue length mismatch in farmcpu_super_packed";
inline constexpr std::string_view kMsgFarmcpuRowArrays = "row_flip/row_maf length mismatch with packed rows";
inline constexpr std::string_view kMsgFarmcpuXRows = "X.n_rows must equal len(y)";

// A float64 matrix as one row-major block (a view of a C-ordered array or the adapter's copy).
struct RowMajorF64 {
    std::span<const double> values;
    size_t rows = 0, cols = 0;
};

// The REM grid settings of the stand-alone entries; delta_exp_start is absent when not given (then -5.0).
struct RemGridArgs {
    std::optional<double> delta_exp_start;
    double delta_exp_end = kRemDeltaExpEnd;
    double delta_step = kRemDeltaStep;
    double svd_eps = kRemSvdEps;
};

struct FarmcpuRemDenseArgs : RemGridArgs {
    int64_t sz = 0;
    uint64_t n_lead = 0;
    ArrayArg<double> pvalue;
    ArrayArg<int64_t> pos;
    DenseF32Rows g;
    ArrayArg<double> y;
    RowMajorF64 x;
};

struct FarmcpuRemPackedArgs : RemGridArgs, PackedMatrixArgs {
    int64_t sz = 0;
    uint64_t n_lead = 0;
    ArrayArg<double> pvalue;
    ArrayArg<int64_t> pos;
    ArrayArg<double> y;
    RowMajorF64 x;
};

struct RemStep {
    double score = 0.0;
    std::vector<uint64_t> leads;
};

Result<RemStep> run_farmcpu_rem_dense(const FarmcpuRemDenseArgs& a);
Result<RemStep> run_farmcpu_rem_packed(const FarmcpuRemPackedArgs& a);

struct FarmcpuSuperDenseArgs {
    ArrayArg<int64_t> row_indices;
    ArrayArg<double> pvalue;
    DenseF32Rows g;
    double thr = 0.7;
};

struct FarmcpuSuperPackedArgs : PackedMatrixArgs {
    ArrayArg<int64_t> row_indices;
    ArrayArg<double> pvalue;
    double thr = 0.7;
};

// The keep flags (1 kept, 0 dropped) of the listed rows, in list order.
Result<std::vector<uint8_t>> run_farmcpu_super_dense(const FarmcpuSuperDenseArgs& a);
Result<std::vector<uint8_t>> run_farmcpu_super_packed(const FarmcpuSuperPackedArgs& a);

}  // namespace tavrel
