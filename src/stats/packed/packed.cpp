// Flip mask, row decoding and decode statistics on the packed genotype matrix.
#include "stats/packed/packed.hpp"

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel {

// Decodes rows of a packed genotype matrix of two-bit codes, four samples per byte, and derives
// per-row facts from them. row_flip_decision counts non-missing samples and dosage for a row
// through the byte lookup tables, and fill_row_flip_mask and compute_row_flip_mask apply it to
// every row in parallel. decode_rows_f32 writes chosen rows for chosen samples as single-precision
// values, using the plan that check_decode_rows_args builds first. compute_decode_stats decodes
// every row in double precision, along with each row's sum and sum of squares. Each row's flip and
// frequency select the value table used for decoding.
bool row_flip_decision(const uint8_t* row, uint64_t n_samples, const BedByteLut& lut) {
    // Whole bytes go through the per-byte tables, and a final partial byte holds the tail samples;
    // for example, 10 samples give 2 whole bytes and a tail of 2.
    const uint64_t full = n_samples / 4, tail = n_samples % 4;
    uint64_t count = 0, sum = 0;
    for (uint64_t i = 0; i < full; ++i) {
        count += lut.nonmissing[row[i]];
        sum += lut.dosage_sum[row[i]];
    }
    if (tail) {
        // The codes table holds four codes for each byte value, and only the first tail of them
        // are real samples.
        const uint8_t* c = lut.codes + 4 * static_cast<size_t>(row[full]);
        for (uint64_t j = 0; j < tail; ++j) {
            // Code 1 is not counted as non-missing, codes 2 and 3 add 1 and 2 to the sum, and code
            // 0 adds nothing.
            if (c[j] != 1) ++count;
            if (c[j] == 2) sum += 1;
            if (c[j] == 3) sum += 2;
        }
    }
    // Flips when the sum divided by twice the non-missing count exceeds 0.5. For example, 3
    // non-missing samples with sum 4 give 4/6 ≈ 0.67, so the row flips. A row with no non-missing
    // samples is never flipped.
    return count > 0 && static_cast<double>(sum) / (2.0 * static_cast<double>(count)) > 0.5;
}

Status check_row_flip_mask_args(size_t rows, size_t cols, uint64_t n_samples) {
    TV_TRY(check_n_samples(n_samples));
    return check_packed_width(cols, n_samples);
}

// Rows are independent: each task on the default pool writes only out[r].
void fill_row_flip_mask(const uint8_t* packed, size_t rows, uint64_t n_samples, bool* out) {
    const BedByteLut& lut = bed_byte_lut();
    // Row r starts bpr·r bytes into packed.
    const size_t bpr = packed_bytes_per_row(n_samples);
    run_in_pool(PoolRef(), [&] {
        parallel_for_each_index(0, rows, [&](size_t r) { out[r] = row_flip_decision(packed + r * bpr, n_samples, lut); });
    });
}

Result<std::vector<uint8_t>> compute_row_flip_mask(const uint8_t* packed, size_t rows, size_t cols,
                                                   uint64_t n_samples) {
    // The argument checks run before the allocation, and the mask holds one byte per row.
    TV_TRY(check_row_flip_mask_args(rows, cols, n_samples));
    TV_ASSIGN(auto flags, try_alloc_vector<uint8_t>(rows, "row flip mask"));
    fill_row_flip_mask(packed, rows, n_samples, reinterpret_cast<bool*>(flags.data()));
    return flags;
}

// The checks run in this order, so the first one that fails decides the reported error.
Result<DecodeRowsPlan> check_decode_rows_args(const BedPackedDecodeRowsArgs& args) {
    const PackedInput& in = args.matrix;
    TV_TRY(check_n_samples(in.n_samples));
    TV_TRY(check_packed_width(in.cols, in.n_samples));
    TV_TRY(check_contiguous(in.row_flip.contiguous));
    TV_TRY(check_contiguous(in.row_maf.contiguous));
    TV_TRY(check_row_flip_maf(in.row_flip.size, in.row_maf.size, in.rows));
    DecodeRowsPlan plan;
    TV_ASSIGN(plan.rows, check_row_indices(args.row_indices, in.rows));
    // Without sample_indices, every sample is selected in order.
    if (args.sample_indices) {
        TV_ASSIGN(plan.samples, check_sample_indices(*args.sample_indices, in.n_samples, false));
    } else {
        TV_ASSIGN(plan.samples, all_sample_indices(in.n_samples));
    }
    // This only checks that the rows × samples output size does not overflow; the count itself is
    // not kept.
    TV_TRY(buffer_elems(plan.rows.size(), plan.samples.size(), "bed_packed_decode_rows_f32"));
    return plan;
}

// Output row i holds matrix row plan.rows[i] over the selected samples, n_sel floats per row, so
// out must hold rows × n_sel values.
void decode_rows_f32(const PackedInput& in, const DecodeRowsPlan& plan, float* out) {
    const PackedGenotypeMatrix m = in.matrix();
    const size_t n_sel = plan.samples.size();
    // All samples in order: the whole-row decoder writes the same values faster than the gather.
    const bool whole = is_all_samples(plan.samples, m.n_samples);
    const uint8_t* codes = bed_byte_lut().codes;
    run_in_pool(PoolRef(), [&] {
        // Each task writes only its own output row, so rows run in parallel without sharing
        // output.
        parallel_for_each_index(0, plan.rows.size(), [&](size_t i) {
            const uint64_t r = plan.rows[i];
            const float twice = 2.0f * m.row_maf[r];
            const float missing = twice > 0.0f ? twice : 0.0f;  // negative and not-a-number frequencies impute 0
            const auto table = imputed_value_table<float>(m.row_flip[r], missing);
            if (whole) decode_imputed_row_f32(m.row(r), m.n_samples, codes, table, out + i * n_sel);
            else gather_imputed_row_f32(m.row(r), plan.samples, table, out + i * n_sel);
        });
    });
}

// Decodes every row over the selected samples into a rows × n_sel double matrix, with each row's
// sum and sum of squares, on the pool chosen by threads.
Result<DecodeStats> compute_decode_stats(const PackedInput& in, const ArrayArg<int64_t>& sample_indices,
                                         uint64_t threads) {
    TV_TRY(check_n_samples(in.n_samples));
    TV_TRY(check_packed_width(in.cols, in.n_samples));
    TV_TRY(check_row_flip_maf(in.row_flip.size, in.row_maf.size, in.rows));
    TV_ASSIGN(const auto samples, check_sample_indices(sample_indices, in.n_samples, true));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(threads));

    const size_t n_sel = samples.size();
    TV_ASSIGN(const size_t cells, buffer_elems(in.rows, n_sel, "bed_packed_decode_stats_f64"));
    DecodeStats st;
    TV_ASSIGN(st.matrix, try_alloc_vector<double>(cells, "bed_packed_decode_stats_f64"));
    TV_ASSIGN(st.sums, try_alloc_vector<double>(in.rows, "bed_packed_decode_stats_f64"));
    TV_ASSIGN(st.sumsq, try_alloc_vector<double>(in.rows, "bed_packed_decode_stats_f64"));

    const PackedGenotypeMatrix m = in.matrix();
    const bool whole = is_all_samples(samples, m.n_samples);
    const uint8_t* codes = bed_byte_lut().codes;
    run_in_pool(pool, [&] {
        parallel_for_each_index(0, in.rows, [&](size_t r) {
            // Unlike decode_rows_f32, the frequency is not clamped here before it is used for
            // imputation.
            const double missing = 2.0 * static_cast<double>(m.row_maf[r]);
            const auto table = imputed_value_table<double>(m.row_flip[r], missing);
            double* dst = st.matrix.data() + r * n_sel;
            if (whole) {
                // The same values and sums as the gather: decoded whole, then summed in sample order.
                decode_imputed_row_f64(m.row(r), m.n_samples, codes, table, dst);
                double sum = 0, sumsq = 0;
                for (size_t k = 0; k < n_sel; ++k) {
                    sum = sum + dst[k];
                    sumsq = sumsq + dst[k] * dst[k];
                }
                st.sums[r] = sum;
                st.sumsq[r] = sumsq;
            } else {
                auto [sum, sumsq] = gather_imputed_row_stats_f64(m.row(r), samples, table, dst);
                st.sums[r] = sum;
                st.sumsq[r] = sumsq;
            }
        });
    });
    return st;
}

// An absent sample_indices is passed on as an empty array argument.
Result<DecodeStats> run_bed_packed_decode_stats_f64(const BedPackedDecodeStatsArgs& args) {
    return compute_decode_stats(args.matrix, args.sample_indices.value_or(ArrayArg<int64_t>()), args.threads);
}

}  // namespace tavrel
