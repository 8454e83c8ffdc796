/*
 * Decodes a range of packed genotype rows into double raw dosages, one output row per packed row,
 * splitting the rows across the pool's threads. Each row is filled either for every sample by the
 * all-samples decoder or by gathering the chosen sample columns through a per-row table built from
 * the flip and a missing value of 2·row_maf.
 */
#include "stats/gs_native/raw_decode.hpp"

#include <string>

namespace tavrel {

Status decode_raw_block_f64(const RawBlockSource& src, const BedByteLut& lut, uint64_t row_start, uint64_t row_end,
                            uint64_t row_len, std::span<double> out, const PoolRef& pool) {
    if (row_start >= row_end) return {};
    const uint64_t rows = row_end - row_start;
    uint64_t needed = 0;
    // Checked before any thread starts: for example, row_len 1000 and 64 rows need 64000 values.
    if (__builtin_mul_overflow(row_len, rows, &needed) || needed > out.size())
        return runtime_error(std::string(kMsgRawBlockTooSmall));
    const PackedGenotypeMatrix& m = src.matrix;
    auto body = [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const size_t r = static_cast<size_t>(row_start) + i;
            double* dst = out.data() + i * row_len;
            if (src.all_samples) {
                decode_raw_row_all_samples_f64(m, r, lut.codes, dst);
            } else if (!src.sample_indices.empty()) {
                const double missing = 2.0 * static_cast<double>(m.row_maf[r]);
                gather_imputed_row_f64(m.row(r), src.sample_indices, imputed_value_table<double>(m.row_flip[r], missing),
                                       dst);
            }
        }
    };
    run_in_pool(pool, [&] { parallel_ranges(0, static_cast<size_t>(rows), body); });
    return {};
}

}  // namespace tavrel
