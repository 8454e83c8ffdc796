/*
 * Two scans over raw variant rows, both handing scan_rotated_blocks a per-task callback that
 * receives one block of rotated rows, the block's first row index within the chunk and the task's
 * row range [lo, hi) inside the block. Each callback keeps its own scratch, so tasks share nothing
 * but the read-only null data and disjoint rows of `out`. Row i of the block lands in row first +
 * i of `out`, k values wide.
 */
#include "stats/lmm_scan/raw_scans.hpp"

#include <vector>

#include "stats/lmm_scan/chunk_scans.hpp"

namespace tavrel {

Status reml_raw_chunk_scan(const SpectralData& data, const RawRowBlocks& rows, const RemlVariantSearch& search,
                           std::optional<double> nullml, const PoolRef& pool, std::span<double> out) {
    // k is 3, or 4 when nullml is given, matching the width the Python layer allocated for `out`.
    const size_t n = rows.n, k = chunk_result_columns(nullml.has_value());
    // `block` holds the rotated rows row-major, n floats each, so row i of the block starts at
    // block + i * n.
    return scan_rotated_blocks(rows, pool, [&](const float* block, size_t first, size_t lo, size_t hi) {
        // The test reads the variant in float64: each rotated row is widened into the task's column.
        std::vector<double> column(n, 0.0);
        // One workspace per task, reused across its rows; it is never shared between tasks.
        SpectralWorkspace ws;
        for (size_t i = lo; i < hi; ++i) {
            const float* r = block + i * n;
            for (size_t j = 0; j < n; ++j) column[j] = static_cast<double>(r[j]);
            const RemlVariantResult res = reml_variant_test(column, data, search, nullml, ws);
            // Example: first = 256, i = 3, k = 4 puts the result at offset (256 + 3) * 4 = 1036.
            res.test.store(out.subspan((first + i) * k, k));
        }
    });
}

Status fixed_ratio_raw_chunk_scan(const FixedRatioNull& null, const RawRowBlocks& rows, std::optional<double> nullml,
                                  const PoolRef& pool, std::span<double> out) {
    const size_t n = rows.n, k = chunk_result_columns(nullml.has_value());
    return scan_rotated_blocks(rows, pool, [&](const float* block, size_t first, size_t lo, size_t hi) {
        // Scratch sized by the number of covariates p, made once per task and reused for each of
        // its rows.
        VariantTestScratch scratch(null.data.p);
        for (size_t i = lo; i < hi; ++i) {
            const VariantTestResult res =
                fixed_ratio_variant_test(std::span<const float>(block + i * n, n), null, nullml, scratch);
            res.store(out.subspan((first + i) * k, k));
        }
    });
}

}  // namespace tavrel
