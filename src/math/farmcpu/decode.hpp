// Genotype columns of a few chosen markers for the FarmCPU steps (pseudo-QTNs, REM leads, SUPER candidates), as a
// dense float64 matrix with one row per sample and one column per marker (sample-major, n_sel × k, row-major).
//
// API:
//   PackedMarkerSource         the packed matrix with its marker lookup, samples and per-marker flip and frequency
//   decode_packed_columns_f64  raw dosages of k markers from the packed matrix (errors as RuntimeError texts)
//   gather_dense_columns_f64   k rows of a dense float32 marker-by-sample matrix, widened, unchanged
//
// Dosages are raw (0, 1, 2 copies; not centred, not scaled). A missing packed call takes 2·row_maf of its marker
// (negative kept, not mirrored by the flip); a NaN row_maf, the frequency of an all-missing marker, gives 0 so that
// no NaN reaches a design or correlation matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// The packed genotype matrix as the FarmCPU steps read it. Marker position i (a selected-marker position) reads
// packed row row_lookup[i], or row i without a lookup, with row_flip[i] and row_maf[i]. Every sample position is
// below the packed matrix's sample count and every lookup entry below its row count: callers validate them first.
struct PackedMarkerSource {
    std::span<const uint8_t> packed;  // rows of bytes_per_snp bytes, one after another
    size_t bytes_per_snp = 0;
    std::optional<std::span<const uint64_t>> row_lookup;
    std::span<const uint64_t> sample_idx;  // the samples, in output-row order
    std::span<const bool> row_flip;
    std::span<const float> row_maf;
};

inline constexpr std::string_view kMsgDecodeZeroBytesPerSnp = "invalid bytes_per_snp=0 in packed decode";
inline constexpr std::string_view kMsgDecodePackedNotDivisible =
    "packed length is not divisible by bytes_per_snp in packed decode";

// The value of a missing call of a marker with frequency maf: 2·maf in float64, 0 for a NaN maf.
inline double packed_missing_dosage(float maf) {
    const double v = 2.0 * static_cast<double>(maf);
    return std::isnan(v) ? 0.0 : v;
}

// The n_sel × k dosages of `markers` (marker positions, in column order), n_sel = sample_idx.size(). Codes 00, 10,
// 11 give 0, 1, 2 (2, 1, 0 when flipped); a missing call gives packed_missing_dosage. Checks, the first failure
// ending the call: bytes_per_snp = 0; the packed length a multiple of it; then per marker in list order (also when
// n_sel = 0): "row metadata index out of bounds in packed decode: idx=<i>, row_flip=<len>, row_maf=<len>", "packed
// row lookup index out of bounds in packed decode: idx=<i>, lookup_len=<len>", "packed row index out of bounds in
// packed decode: idx=<row>, packed_rows=<M>". MemoryError when the result cannot be held.
Result<std::vector<double>> decode_packed_columns_f64(const PackedMarkerSource& src, std::span<const uint64_t> markers);

// A float32 marker-by-sample matrix (one row per marker) as its caller holds it: element (r, s) at base +
// r·row_stride + s·col_stride bytes; `contiguous` is its row-major slice (rows·cols values) when it has one.
struct DenseF32Rows {
    const char* base = nullptr;
    size_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;
    const float* contiguous = nullptr;
};

// The n × k matrix whose column j holds samples 0 .. n − 1 of row rows[j], widened to float64 and otherwise
// unchanged (no flip, no missing-value handling: a -9 stays -9). Every requested row is below g.rows and n is at
// most g.cols (the caller's checks). MemoryError when the result cannot be held.
Result<std::vector<double>> gather_dense_columns_f64(const DenseF32Rows& g, size_t n, std::span<const uint64_t> rows);

}  // namespace tavrel
