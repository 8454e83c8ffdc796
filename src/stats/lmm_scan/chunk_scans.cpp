/*
 * Runs the two chunk scans: each pool task walks its range of variant rows, widens or views each
 * row as the n values a test takes, and writes that row's k result cells at offset r·k of out. A
 * C-contiguous chunk is read directly as rows of exactly n floats; any other layout goes element
 * by element through strided_element.
 */
#include "stats/lmm_scan/chunk_scans.hpp"

#include <cstring>
#include <vector>

namespace tavrel {

namespace {

// Element i of row r, read through the strides (memcpy: a strided view need not be aligned).
inline float strided_element(const RotatedChunkF32& g, size_t r, size_t i) {
    float v;
    std::memcpy(&v, g.base + static_cast<int64_t>(r) * g.row_stride + static_cast<int64_t>(i) * g.col_stride,
                sizeof v);
    return v;
}

}  // namespace

void reml_chunk_scan(const SpectralData& data, const RotatedChunkF32& g, const RemlVariantSearch& search,
                     std::optional<double> nullml, const PoolRef& pool, std::span<double> out) {
    const size_t n = data.n, k = chunk_result_columns(nullml.has_value());
    run_in_pool(pool, [&] {
        parallel_ranges(0, g.rows, [&](size_t lo, size_t hi) {
            // The REML test takes doubles, so every row, contiguous or not, is widened into this
            // per-task buffer; it and the workspace are reused across the task's rows.
            std::vector<double> variant(n, 0.0);
            SpectralWorkspace ws;
            for (size_t r = lo; r < hi; ++r) {
                if (g.c_contiguous) {
                    // Row r starts r·n floats past base, so the contiguous path relies on the
                    // chunk having data.n columns.
                    const float* row = reinterpret_cast<const float*>(g.base) + r * n;
                    for (size_t i = 0; i < n; ++i) variant[i] = static_cast<double>(row[i]);
                } else {
                    for (size_t i = 0; i < n; ++i) variant[i] = static_cast<double>(strided_element(g, r, i));
                }
                // Each row writes only its own k cells of out, so tasks never touch the same
                // output.
                reml_variant_test(variant, data, search, nullml, ws).test.store(out.subspan(r * k, k));
            }
        });
    });
}

void fixed_ratio_chunk_scan(const FixedRatioNull& null, const RotatedChunkF32& g, std::optional<double> nullml,
                            const PoolRef& pool, std::span<double> out) {
    const size_t n = null.data.n, k = chunk_result_columns(nullml.has_value());
    run_in_pool(pool, [&] {
        parallel_ranges(0, g.rows, [&](size_t lo, size_t hi) {
            VariantTestScratch scratch(null.data.p);
            // A strided row is gathered into the task's buffer; a C-ordered one is read in place.
            std::vector<float> gathered(g.c_contiguous ? 0 : n);
            for (size_t r = lo; r < hi; ++r) {
                std::span<const float> row;
                if (g.c_contiguous) {
                    // A view into the caller's chunk, with no copy.
                    row = {reinterpret_cast<const float*>(g.base) + r * n, n};
                } else {
                    for (size_t i = 0; i < n; ++i) gathered[i] = strided_element(g, r, i);
                    row = gathered;
                }
                fixed_ratio_variant_test(row, null, nullml, scratch).store(out.subspan(r * k, k));
            }
        });
    });
}

}  // namespace tavrel
