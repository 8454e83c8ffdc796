// The REML-per-variant scans of the packed genotype matrix: every selected row decoded under a genetic model,
// centred, rotated into the kinship eigenbasis by U' and tested with its own REML search of λ, warm-started from
// the optimum of the row before it. Results go to an array or, through the writer thread, to an association table.
//
//   TV_ASSIGN(std::vector<double> out, run_lmm_reml_assoc_packed(args, inter));        // m_sel × (3 or 4)
//   TV_ASSIGN(uint64_t rows, run_lmm_reml_assoc_packed_to_tsv(args, inter));           // also the GWAS driver's
//
// Both check their arguments in a fixed order before anything is computed or written (the messages below; NaN or
// inf in xcov or y_rot last, a ValueError naming it), take xcov and y_rot by their column space
// (stats/lmm/column_space.hpp), then
// walk the selected rows in blocks on the scan pipeline: decode on the default pool, rotation and tests on the pool
// of `threads` (the default pool for 0). Ctrl+C is polled after every block (spaced by time), with or without a
// callback, and checked before each call of the callback after each progress step. The warm start chains rows within runs of a fixed length inside a
// block, so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

inline constexpr std::string_view kPackedRemlXcovRowsMessage = "xcov.n_rows must equal len(y_rot)";
inline constexpr std::string_view kPackedRemlTolMessage = "tol must be positive and finite";
inline constexpr std::string_view kPackedRemlRowArraysMessage = "row_flip/row_maf length mismatch with packed rows";
inline constexpr std::string_view kPackedRemlEmptyYMessage = "y_rot must not be empty";
inline constexpr std::string_view kPackedRemlTimingSwitch = "TQ_LMM_PACKED_STAGE_TIMING";

// Rows of a block whose REML searches chain their start points: the first row of each run starts from
// init_log10_lbd (or the midpoint), every further row from the optimum of the row before it. Runs are cut at fixed
// offsets from the block's first row, so the chaining, and hence every result, is the same for every thread count.
inline constexpr size_t kWarmStartRunRows = 8;

// A row-major matrix borrowed for the call.
template <class T>
struct RowMajorView {
    const T* values = nullptr;
    size_t rows = 0;
    size_t cols = 0;
};

// lmm_reml_assoc_packed_f32. packed is row-major (PackedMatrixArgs); s, y_rot, row_flip, row_maf, row_indices and
// sample_indices are marked when not contiguous, for the checks to report in their place.
struct LmmRemlAssocPackedArgs : PackedMatrixArgs {
    ArrayArg<double> s;
    RowMajorView<double> xcov;
    ArrayArg<double> y_rot;
    RowMajorView<float> u_t;
    std::optional<ArrayArg<int64_t>> row_indices;
    std::optional<double> low;  // -5.0 when absent
    double high = 5.0;
    uint64_t max_iter = 50;
    double tol = 0.01;
    uint64_t threads = 0;
    std::string model = "add";
    uint64_t progress_every = 0;
    std::optional<double> nullml;
    std::optional<double> init_log10_lbd;
    uint64_t rotate_block_rows = 256;
};

// lmm_reml_assoc_packed_f32_to_tsv: the site lists (AssocTsvMeta, one entry per selected row) and the table path.
struct LmmRemlAssocPackedToTsvArgs : LmmRemlAssocPackedArgs, AssocTsvMeta {
    std::string out_tsv;
};

inline constexpr double kPackedRemlDefaultLow = -5.0;

// The m_sel × k result, k = 4 with nullml, else 3, row-major; row i is selected row i.
struct RemlPackedResult {
    std::vector<double> values;
    size_t rows = 0;
    size_t cols = 0;
};

// The checks in order (RuntimeError with the fixed messages, TypeError for a one-dimensional array that is not
// contiguous, ValueError for a site text holding a tab, CR or LF), then the scan. An exception of the callback or
// of a signal handler (KeyboardInterrupt after Ctrl+C) ends the scan unchanged.
Result<RemlPackedResult> run_lmm_reml_assoc_packed(const LmmRemlAssocPackedArgs& args, Interaction& inter);

// The same scan into the association table at out_tsv (the plrt column only with nullml), written under a
// temporary name and renamed into place when complete; the writer thread is joined on every path. Returns m_sel.
Result<uint64_t> run_lmm_reml_assoc_packed_to_tsv(const LmmRemlAssocPackedToTsvArgs& args, Interaction& inter);

}  // namespace tavrel
