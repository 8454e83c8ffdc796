// The two mixed-model scans over a chunk of rotated variants (rows of Uᵀ·G, float32): the REML scan, which
// re-estimates λ for every variant, and the fixed-ratio scan at one λ. Rows are tested in parallel, one variant
// per work item, each task with its own scratch; every row's result depends only on that row, so the output is
// the same for every pool and thread count. The entries hand in the null data on the column space of the covariates
// (SpectralNullData, stats/lmm/null_fit.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/pool.hpp"
#include "stats/lmm_scan/variant_tests.hpp"

namespace tavrel {

inline constexpr std::string_view kRemlChunkShapeMessage = "g_rot_chunk must be (m_chunk, n)";
inline constexpr std::string_view kAssocChunkShapeMessage = "g_rot_chunk must be (m, n)";
inline constexpr std::string_view kXcovOrderMessage = "xcov must be contiguous (C-order)";

// A float32 chunk in its caller's layout: element (r, i) at base + r·row_stride + i·col_stride bytes; read in
// place, element by element through the strides unless it is C-contiguous.
struct RotatedChunkF32 {
    const char* base = nullptr;
    size_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;  // bytes
    bool c_contiguous = true;
};

// Result columns: beta, se, p_wald, and p_lrt when a null ML is given.
inline size_t chunk_result_columns(bool with_lrt) { return with_lrt ? 4 : 3; }

// Row i of `out` (rows × k, k = chunk_result_columns(nullml)) from row i of g by reml_variant_test, each search
// from the midpoint; on `pool` (the default pool when null). g has data.n columns.
void reml_chunk_scan(const SpectralData& data, const RotatedChunkF32& g, const RemlVariantSearch& search,
                     std::optional<double> nullml, const PoolRef& pool, std::span<double> out);

// Row i of `out` (as above) from row i of g by fixed_ratio_variant_test.
void fixed_ratio_chunk_scan(const FixedRatioNull& null, const RotatedChunkF32& g, std::optional<double> nullml,
                            const PoolRef& pool, std::span<double> out);

}  // namespace tavrel
