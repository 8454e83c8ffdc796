/*
 * Decodes packed two-bit genotype rows into centred, model-coded float32 rows, and builds U' and
 * the projections of y and X by it. checked_row turns a position into its packed bytes, flip and
 * maf after bounds checks, coded_values gives the double value of each of the four codes, and
 * decode_row fills and centres one row. decode_packed_block_f32 checks the sample positions once,
 * then decodes each row as its own parallel unit. gather_ut_from_u transposes the selected
 * eigenvector rows into U' tile by tile, and project_by_ut runs one parallel loop for U'y and then
 * one for U'X.
 */
#include "stats/lmm_scan/packed_decode.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "stats/lmm/kernels.hpp"

namespace tavrel {

namespace {

// The row of position r, checked against every buffer it touches.
struct CheckedRow {
    const uint8_t* bytes;
    bool flip;
    float maf;
};

// Every index is checked before any byte is read: out must hold n values, r must index row_flip
// and row_maf, and r must index the row list when one is given. The byte range is computed with
// overflow checks so that a huge row number fails instead of wrapping. For example, physical row 3
// with 10 bytes per row spans bytes 30 to 40, so packed_len must be at least 40.
CheckedRow checked_row(const PackedRowSource& src, uint64_t r, size_t out_len) {
    if (out_len < src.n) internal_failure("packed decode: output row shorter than n");
    if (r >= src.row_flip_len || r >= src.row_maf_len)
        internal_failure("packed decode: position " + std::to_string(r) + " beyond row_flip/row_maf");
    uint64_t physical = r;
    if (src.row_indices != nullptr) {
        if (r >= src.row_indices_len)
            internal_failure("packed decode: position " + std::to_string(r) + " beyond row_indices");
        physical = src.row_indices[r];
    }
    uint64_t start = 0, end = 0;
    if (__builtin_mul_overflow(physical, static_cast<uint64_t>(src.bytes_per_row), &start) ||
        __builtin_add_overflow(start, static_cast<uint64_t>(src.bytes_per_row), &end) || end > src.packed_len)
        internal_failure("packed decode: row " + std::to_string(physical) + " ends past the packed payload");
    return {src.packed + start, src.row_flip[r], src.row_maf[r]};
}

// The coded value of each code in double precision: [00, missing, 10, 11].
std::array<double, 4> coded_values(GeneticModel model, bool flip, float maf) {
    const double two_f = 2.0 * static_cast<double>(maf);
    // A NaN maf makes the comparison false, so a NaN fill and a negative fill both become 0.
    const double fill = two_f > 0.0 ? two_f : 0.0;
    // The four raw values in code order, with the flip and the fill applied; the genetic model is
    // then applied to each value in double precision, the imputed value included.
    const std::array<double, 4> g = imputed_value_table(flip, fill);
    return {code_lmm_dosage(model, g[0]), code_lmm_dosage(model, g[1]), code_lmm_dosage(model, g[2]),
            code_lmm_dosage(model, g[3])};
}

// Every coded value is stored as float32 and the double values are summed in sample order. 2·maf of a float32
// maf is a float32 value unless it overflows, so the widened stored values are the double values and their sum is
// the sum of the double values; an overflowing fill takes the code-by-code path.
template <class CodeOf>
void decode_row(const CheckedRow& row, const PackedRowSource& src, std::span<float> out, CodeOf&& code_of,
                bool identity) {
    const size_t n = src.n;
    const std::array<double, 4> value = coded_values(src.model, row.flip, row.maf);
    const float table[4] = {static_cast<float>(value[0]), static_cast<float>(value[1]), static_cast<float>(value[2]),
                            static_cast<float>(value[3])};
    double sum = 0.0;
    // Only when the coded value of the missing code survives the float32 round trip do the table
    // kernels fill the row, and the sum is then taken over the stored floats. Otherwise each
    // sample is coded one by one from the double table and summed in double.
    if (static_cast<double>(table[1]) == value[1]) {
        if (identity)
            decode_packed_row_f32(row.bytes, n, bed_byte_lut().codes, table, out.data(), WholeRowVector::Always);
        else
            decode_packed_row_subset_f32(row.bytes, *src.positions, table, out.data());
        for (size_t t = 0; t < n; ++t) sum += static_cast<double>(out[t]);
    } else {
        for (size_t t = 0; t < n; ++t) {
            const double v = value[code_of(t)];
            out[t] = static_cast<float>(v);
            sum += v;
        }
    }
    // The mean is formed once in double and narrowed once, so every sample subtracts the same
    // float32 value.
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    for (size_t t = 0; t < n; ++t) out[t] -= mean;
}

// Needs positions, a shift list wherever byte indices exist, both lists at least n long, and every
// byte index inside one row. The shift needs no range check because it is masked with & 7 where it
// is used.
void check_positions(const PackedRowSource& src) {
    if (src.positions == nullptr) internal_failure(std::string(kMsgNoSampleByteIdx));
    const SamplePositions& pos = *src.positions;
    if (pos.shift.empty() && !pos.byte_index.empty()) internal_failure(std::string(kMsgNoSampleBitShift));
    if (pos.byte_index.size() < src.n || pos.shift.size() < src.n)
        internal_failure("packed decode: sample mapping shorter than n");
    for (size_t t = 0; t < src.n; ++t)
        if (pos.byte_index[t] >= src.bytes_per_row)
            internal_failure("packed decode: sample_byte_idx[" + std::to_string(t) + "] beyond the row");
}

}  // namespace

Result<size_t> select_packed_rows(const PackedInput& in, const std::optional<ArrayArg<int64_t>>& row_indices,
                                  std::vector<uint64_t>& row_list) {
    TV_TRY(check_contiguous(in.row_flip.contiguous));
    TV_TRY(check_contiguous(in.row_maf.contiguous));
    // Without a list, row_list is left untouched and every packed row counts.
    if (!row_indices) return in.rows;
    TV_ASSIGN(row_list, check_row_indices(*row_indices, in.rows));
    return row_list.size();
}

Result<SampleMapping> make_sample_mapping(std::span<const uint64_t> selection) {
    SampleMapping map;
    // The scan stops at the first entry out of place. For example, {0, 1, 2} is the identity,
    // while {0, 2} and {1} are not; an empty selection stays the identity.
    for (size_t i = 0; i < selection.size(); ++i) {
        if (selection[i] != i) {
            map.identity = false;
            break;
        }
    }
    if (!map.identity) {
        TV_ASSIGN(map.positions, make_sample_positions(selection));
    }
    return map;
}

void decode_packed_rows_centered_identity_f32(const PackedRowSource& src, uint64_t first, size_t i,
                                              std::span<float> out) {
    const CheckedRow row = checked_row(src, first + i, out.size());
    // Each byte holds four samples, so a larger n would read past the row. For example, 10 bytes
    // cover at most 40 samples.
    if (src.n > src.bytes_per_row * 4) internal_failure("packed decode: n exceeds the row length");
    // The lambda is used only by the code-by-code path of decode_row.
    decode_row(row, src, out, [&](size_t t) { return packed_code(row.bytes, t); }, true);
}

void decode_packed_rows_centered_f32(const PackedRowSource& src, uint64_t first, size_t i, std::span<float> out) {
    const CheckedRow row = checked_row(src, first + i, out.size());
    const SamplePositions& pos = *src.positions;
    // The masked shift picks one two-bit code out of the sample's byte.
    decode_row(row, src, out, [&](size_t t) { return (row.bytes[pos.byte_index[t]] >> (pos.shift[t] & 7)) & 3u; },
               false);
}

void decode_packed_block_f32(const PackedRowSource& src, uint64_t first, size_t rows, std::span<float> out,
                             const PoolRef& pool) {
    const size_t n = src.n;
    if (rows == 0 || n == 0) return;
    // The check is written as a division so that rows × n cannot overflow.
    if (out.size() / n < rows) internal_failure("packed decode: block buffer shorter than rows × n");
    if (!src.identity) check_positions(src);
    bed_byte_lut();
    run_in_pool(pool, [&] {
        parallel_for_each_index(0, rows, [&](size_t i) {
            // Each row writes only its own n-value slice and is decoded independently, so the
            // values do not depend on how the rows are shared out.
            const std::span<float> row = out.subspan(i * n, n);
            if (src.identity) decode_packed_rows_centered_identity_f32(src, first, i, row);
            else decode_packed_rows_centered_f32(src, first, i, row);
        });
    });
}

// ---- U' and the projection ---------------------------------------------------------------------------------

Result<std::vector<float>> gather_ut_from_u(const float* u, size_t u_rows, size_t k,
                                            std::span<const uint64_t> selection, const PoolRef& pool) {
    const size_t n = selection.size();
    // Column j of each selected row is read for every j below n, so u needs at least n components.
    if (k < n) internal_failure("gather U': fewer components than samples");
    for (size_t i = 0; i < n; ++i)
        if (selection[i] >= u_rows) internal_failure("gather U': sample beyond the rows of u");
    TV_ASSIGN(const size_t elems, buffer_elems(n, n, "U'"));
    TV_ASSIGN(std::vector<float> ut, try_alloc_vector<float>(elems, "U'"));
    // Tiles of rows of U' × selected samples, so that both the reads of u and the writes of U' stay in cache.
    constexpr size_t kTile = 64;
    // Column tiles are rounded up. For example, n = 130 gives 3 tiles of at most 64 rows of U'.
    const size_t tiles = (n + kTile - 1) / kTile;
    run_in_pool(pool, [&] {
        // Each task owns rows j0 to j1 of U' for all samples, so no two tasks write the same
        // element.
        parallel_for_each_index(0, tiles, [&](size_t tj) {
            const size_t j0 = tj * kTile, j1 = std::min(n, j0 + kTile);
            for (size_t i0 = 0; i0 < n; i0 += kTile) {
                const size_t i1 = std::min(n, i0 + kTile);
                for (size_t i = i0; i < i1; ++i) {
                    const float* urow = u + selection[i] * k;
                    for (size_t j = j0; j < j1; ++j) ut[j * n + i] = urow[j];
                }
            }
        });
    });
    return ut;
}

void rotate_y_by_ut_f64(std::span<const float> ut, size_t n, std::span<const double> y, size_t lo, size_t hi,
                        std::span<double> out) {
    // The size checks use division so that they cannot overflow, and max(n, 1) avoids dividing by
    // zero.
    if (hi > n || out.size() < hi || y.size() < n || ut.size() / std::max<size_t>(n, 1) < hi)
        internal_failure("U'y: index beyond its buffer");
    for (size_t j = lo; j < hi; ++j) {
        const float* row = ut.data() + j * n;
        double acc = 0.0;
        for (size_t k = 0; k < n; ++k) acc += static_cast<double>(row[k]) * y[k];
        out[j] = acc;
    }
}

void rotate_x_row_by_ut_f64(std::span<const float> ut, std::span<const double> x, size_t n, size_t p, size_t r,
                            std::span<double> out) {
    if (out.size() < p || x.size() / std::max<size_t>(p, 1) < n || r >= std::max<size_t>(n, 1) ||
        (n > 0 && ut.size() / n <= r))
        internal_failure("U'X: index beyond its buffer");
    // The output is zeroed first because the loop accumulates into it; with n = 0 it stays all
    // zeros.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p), 0.0);
    if (n == 0) return;
    const float* row = ut.data() + r * n;
    for (size_t j = 0; j < n; ++j) {
        const double u = static_cast<double>(row[j]);
        const double* xj = x.data() + j * p;
        for (size_t c = 0; c < p; ++c) out[c] += u * xj[c];
    }
}

Result<Projection> project_by_ut(std::span<const float> ut, size_t n, std::span<const double> y,
                                 std::span<const double> x, size_t p, const PoolRef& pool) {
    Projection pr;
    TV_ASSIGN(pr.uty, try_alloc_vector<double>(n, "U'y"));
    TV_ASSIGN(const size_t cells, buffer_elems(n, p, "U'X"));
    TV_ASSIGN(pr.utx, try_alloc_vector<double>(cells, "U'X"));
    run_in_pool(pool, [&] {
        // Each entry of U'y depends only on its own row of U', so the range split leaves the
        // values unchanged.
        parallel_ranges(0, n, [&](size_t lo, size_t hi) { rotate_y_by_ut_f64(ut, n, y, lo, hi, pr.uty); });
    });
    // This second run starts only after the U'y loop has returned; each row r writes its own
    // p-value slice of U'X.
    run_in_pool(pool, [&] {
        parallel_for_each_index(0, n, [&](size_t r) {
            rotate_x_row_by_ut_f64(ut, x, n, p, r, std::span<double>(pr.utx).subspan(r * p, p));
        });
    });
    return pr;
}

}  // namespace tavrel
