// What the packed mixed-model scans share below the level of a scan: decoding selected packed rows into centred,
// model-coded float32 rows, the sample mapping, the gather of U' from the eigenvectors, and the projection of y
// and X by U'.
//
// Use (one PackedRowSource per scan, built once; the buffers belong to the scan):
//
//     PackedRowSource src;                     // packed payload, bytes per row, row_flip / row_maf (one entry per
//     src.packed = ...; src.packed_len = ...;  // selected position), optional row list, n, model, mapping
//     TV_ASSIGN(SampleMapping map, make_sample_mapping(selection, n_samples));  // identity or positions
//     src.identity = map.identity; src.positions = map.identity ? nullptr : &map.positions;
//     decode_packed_block_f32(src, first, rows, out, pool);  // out: rows × n floats, row i = position first + i
//
// Row values: code 00 → 0, 10 → 1, 11 → 2 (0 and 2 exchanged when row_flip is set), missing → max(0, 2·maf)
// formed in double precision (a NaN or negative maf gives 0; never exchanged); then the genetic model
// (code_lmm_dosage in double precision) on every value, imputed ones included; the float32 values minus the
// float32 row mean, the mean being the double sum in sample order over n. The results do not depend on the pool
// or the block cut.
//
// Bounds are real checks: an index outside its buffer stops the call with an internal failure (the scans' argument
// checks keep ordinary input away from them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "io/gfcore/qc.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgNoSampleByteIdx = "sample_byte_idx must exist for non-identity mapping";
inline constexpr std::string_view kMsgNoSampleBitShift = "sample_bit_shift must exist for non-identity mapping";

// The selected rows of one scan, borrowed for its duration. Position r reads packed row row_indices[r] (or r
// without a list) with row_flip[r] and row_maf[r].
struct PackedRowSource {
    const uint8_t* packed = nullptr;
    size_t packed_len = 0;  // bytes of the whole payload
    size_t bytes_per_row = 0;
    const bool* row_flip = nullptr;
    size_t row_flip_len = 0;
    const float* row_maf = nullptr;
    size_t row_maf_len = 0;
    const uint64_t* row_indices = nullptr;  // optional
    size_t row_indices_len = 0;
    size_t n = 0;  // selected samples: the length of every decoded row
    GeneticModel model = GeneticModel::Add;
    // Identity: the selected samples are packed columns 0 .. n - 1 in order. Otherwise `positions` gives each
    // selected sample's byte and shift.
    bool identity = true;
    const SamplePositions* positions = nullptr;
};

// The sample mapping of a selection: the identity exactly when the list reads 0, 1, ..., len - 1 (a leading
// stretch of the columns included), else the byte index and shift of every entry.
struct SampleMapping {
    bool identity = true;
    SamplePositions positions;
};
Result<SampleMapping> make_sample_mapping(std::span<const uint64_t> selection);

// The first checks of the packed scans' row selection: row_flip and row_maf contiguous, then row_indices
// (check_row_indices) into row_list when given. Returns the number of selected rows (every row without a list).
Result<size_t> select_packed_rows(const PackedInput& in, const std::optional<ArrayArg<int64_t>>& row_indices,
                                  std::vector<uint64_t>& row_list);

// Decodes position first + i into out (n values) through the identity mapping / through the positions.
void decode_packed_rows_centered_identity_f32(const PackedRowSource& src, uint64_t first, size_t i,
                                              std::span<float> out);
void decode_packed_rows_centered_f32(const PackedRowSource& src, uint64_t first, size_t i, std::span<float> out);

// Decodes positions first .. first + rows - 1 into out (rows × n values, row-major), one parallel unit per row on
// `pool` (null: the default pool). Nothing is done when rows or n is 0.
void decode_packed_block_f32(const PackedRowSource& src, uint64_t first, size_t rows, std::span<float> out,
                             const PoolRef& pool);

// ---- U' and the projection ---------------------------------------------------------------------------------

// U' (n × n float32, row-major) gathered from the eigenvectors `u` (rows × k float32, row-major, k >= n) at the
// selected rows: U'[j][i] = u[selection[i]][j] for j < n. Runs on `pool`. MemoryError when it cannot be made.
Result<std::vector<float>> gather_ut_from_u(const float* u, size_t u_rows, size_t k,
                                            std::span<const uint64_t> selection, const PoolRef& pool);

// U'y for entries [lo, hi): Σ_k U'[j][k]·y_k, float32 widened, summed in double in ascending k (0 for n = 0).
// ut holds n × n values, y at least n, out at least hi entries.
void rotate_y_by_ut_f64(std::span<const float> ut, size_t n, std::span<const double> y, size_t lo, size_t hi,
                        std::span<double> out);
// Row r of U'X (p values into out): Σ_j U'[r][j]·X[j][c] for each column c, summed in double in ascending j; x
// holds n × p values (row-major).
void rotate_x_row_by_ut_f64(std::span<const float> ut, std::span<const double> x, size_t n, size_t p, size_t r,
                            std::span<double> out);

// U'y (n values) then U'X (n × p, row-major), each a parallel loop on `pool`; the second starts after the first.
struct Projection {
    std::vector<double> uty;
    std::vector<double> utx;
};
Result<Projection> project_by_ut(std::span<const float> ut, size_t n, std::span<const double> y,
                                 std::span<const double> x, size_t p, const PoolRef& pool);

}  // namespace tavrel
