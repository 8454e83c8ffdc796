// Packed rows decoded into the centred or standardised columns of a GRM block, in single and double precision.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>


#include "math/bedmath/bedmath.hpp"
#include "math/grm/grm.hpp"

namespace tavrel {

namespace {

// Clamps the stored frequency into [0, 0.5], so p = 0.7 is used as 0.5 and p = -0.1 as 0.
float clamped_maf(const GrmPackedSource& src, size_t r) {
    return std::min(std::max(src.row_maf[r], 0.0f), 0.5f);
}

}  // namespace

GrmRowStats decode_grm_row_full_f32(const GrmPackedSource& src, size_t r, float* out) {
    const float p = clamped_maf(src, r);
    const float mean = 2.0f * p;
    const float v = mean * (1.0f - p);
    float scale = 1.0f;
    // Method 2 scales by 1/sqrt(v). A variance at or below epsilon, as p = 0 gives, uses scale 0
    // instead of dividing by almost nothing.
    if (src.method == 2) scale = v > kGrmVarianceEpsF32 ? 1.0f / std::sqrt(v) : 0.0f;
    const std::array<float, 4> table = standardized_value_table(src.row_flip[r], mean, scale);
    decode_packed_row_f32(src.row(r), src.n_samples, bed_byte_lut().codes, table.data(), out);
    // Returns the model variance and n_sel·mean from the clamped frequency, not from the calls.
    // For example, p = 0.25 gives mean 0.5 and v = 0.375, and with 100 samples a total of 50.
    return {static_cast<double>(v), static_cast<double>(src.n_sel()) * static_cast<double>(mean)};
}

GrmRowStats decode_grm_row_subset_f32(const GrmPackedSource& src, size_t r, float* scratch, float* out) {
    const float fallback = 2.0f * clamped_maf(src, r);
    const auto [variance, total] = decode_grm_row_f32(src.row(r), src.n_samples, src.samples, src.row_flip[r],
                                                      fallback, src.method, kGrmVarianceEpsF32,
                                                      bed_byte_lut().codes, scratch, out);
    return {variance, total};
}

GrmRowStats decode_grm_row_full_f64(const GrmPackedSource& src, size_t r, double* out) {
    const double p = static_cast<double>(clamped_maf(src, r));
    const double mean = 2.0 * p;
    const double v = (1.0 - p) * mean;
    double scale = 1.0;
    if (src.method == 2) scale = v > kGrmVarianceEpsF64 ? 1.0 / std::sqrt(v) : 0.0;
    const bool flip = src.row_flip[r];
    // The table is indexed by the 2-bit code. Indices 0 and 3 hold the homozygote dosages 0 and 2,
    // swapped when the row is flipped, and index 2 holds dosage 1. Index 1 is fixed at 0, the
    // centred value of a missing call. For example, unflipped, p = 0.25 and method 1 give {-0.5,
    // 0, 0.5, 1.5}.
    const double table[4] = {((flip ? 2.0 : 0.0) - mean) * scale, 0.0, (1.0 - mean) * scale,
                             ((flip ? 0.0 : 2.0) - mean) * scale};
    decode_packed_row_f64(src.row(r), src.n_samples, bed_byte_lut().codes, table, out);
    return {v, mean * static_cast<double>(src.n_sel())};
}

GrmRowStats decode_grm_row_subset_f64(const GrmPackedSource& src, size_t r, double* scratch, double* out) {
    // The decoded row keeps a negative value where no dosage was called. The loop below treats x <
    // 0 as missing, leaves it out of the statistics and later replaces it by the observed mean.
    const std::array<double, 4> table = imputed_value_table(src.row_flip[r], -9.0);
    decode_packed_row_f64(src.row(r), src.n_samples, bed_byte_lut().codes, table.data(), scratch);
    const size_t n_sel = src.n_sel();
    uint64_t count = 0;
    double sum = 0.0, sumsq = 0.0;
    // Gathers the selected samples from the full-length scratch into output order, while summing
    // only the called values.
    for (size_t k = 0; k < n_sel; ++k) {
        const double x = scratch[src.samples[k]];
        out[k] = x;
        if (x >= 0.0) {
            ++count;
            sum += x;
            sumsq += x * x;
        }
    }
    double mean, het, variance;
    if (count > 0) {
        const double c = static_cast<double>(count);
        mean = sum / c;
        // p comes from the observed mean and feeds only the method-2 scale. The returned variance
        // is the sum of squares about the mean divided by n_sel, not by the call count. For
        // example, calls 0 and 2 plus one missing give mean 1, het 0.5 and variance (4 - 4/2)/3 =
        // 2/3.
        const double p = std::min(std::max(mean / 2.0, 0.0), 1.0);
        het = std::max(2.0 * p * (1.0 - p), 0.0);
        variance = std::max(std::max(sumsq - sum * sum / c, 0.0) / static_cast<double>(n_sel), 0.0);
    } else {
        // With no calls the mean falls back to the clamped frequency and het is 0, so method 2
        // uses scale 0 and every output is 0.
        mean = 2.0 * static_cast<double>(clamped_maf(src, r));
        het = 0.0;
        variance = 0.0;
    }
    double scale = 1.0;
    if (src.method == 2) scale = het > kGrmVarianceEpsF64 ? 1.0 / std::sqrt(het) : 0.0;
    for (size_t k = 0; k < n_sel; ++k) {
        // A missing value is replaced by the mean, so it centres to exactly 0.
        const double x = out[k] >= 0.0 ? out[k] : mean;
        out[k] = (x - mean) * scale;
    }
    return {variance, mean * static_cast<double>(n_sel)};
}

namespace {

// Rows [start, end) in parallel; each body call owns a scratch row on the subset path. Every output slot is
// written by the one task that decodes its row.
template <class T, class FullFn, class SubsetFn>
Status decode_block(std::span<T> out_block, std::span<double> out_var, std::span<double> out_totals,
                    const GrmPackedSource& src, size_t start, size_t end, const PoolRef& pool, FullFn&& full,
                    SubsetFn&& subset) {
    // An empty or reversed range succeeds without touching any output.
    if (start >= end) return {};
    const size_t rows = end - start;
    const size_t n_sel = src.n_sel();
    size_t cells = 0;
    // rows·n_sel is checked for overflow before it is compared with the block size, so a wrapped
    // product cannot pass the check.
    if (__builtin_mul_overflow(rows, n_sel, &cells) || cells > out_block.size())
        return runtime_error(std::string(kMsgBlockTooSmall));
    if (rows > out_var.size()) return runtime_error(std::string(kMsgVarsumTooSmall));
    // Short totals are an internal failure rather than a returned Status, unlike the two checks
    // above.
    if (!out_totals.empty() && rows > out_totals.size()) internal_failure("decode_grm_block: totals too small");

    auto body = [&](size_t lo, size_t hi) {
        std::unique_ptr<T[]> scratch;
        // Only the subset path needs a full n_samples row to decode into before gathering, and
        // each body call allocates its own.
        if (!src.full_sample) scratch.reset(new T[src.n_samples]);
        for (size_t j = lo; j != hi; ++j) {
            // j counts from start, so file row start + j lands at output row j.
            T* dst = out_block.data() + j * n_sel;
            const GrmRowStats st = src.full_sample ? full(start + j, dst) : subset(start + j, scratch.get(), dst);
            if (src.method == 1) out_var[j] = st.variance;
            if (!out_totals.empty()) out_totals[j] = st.dosage_total;
        }
    };
    run_in_pool(pool, [&] { parallel_ranges(0, rows, body); });
    return {};
}

}  // namespace

Status decode_grm_block(std::span<float> out_block, std::span<double> out_var, std::span<double> out_totals,
                        const GrmPackedSource& src, size_t start, size_t end, const PoolRef& pool) {
    // The byte table is requested once before the tasks start, so its first use is not inside the
    // parallel loop.
    bed_byte_lut();
    return decode_block<float>(
        out_block, out_var, out_totals, src, start, end, pool,
        [&](size_t r, float* dst) { return decode_grm_row_full_f32(src, r, dst); },
        [&](size_t r, float* scratch, float* dst) { return decode_grm_row_subset_f32(src, r, scratch, dst); });
}

Status decode_grm_block_f64(std::span<double> out_block, std::span<double> out_var, std::span<double> out_totals,
                            const GrmPackedSource& src, size_t start, size_t end, const PoolRef& pool) {
    // As in the single-precision entry, the byte table is requested before any task runs.
    bed_byte_lut();
    return decode_block<double>(
        out_block, out_var, out_totals, src, start, end, pool,
        [&](size_t r, double* dst) { return decode_grm_row_full_f64(src, r, dst); },
        [&](size_t r, double* scratch, double* dst) { return decode_grm_row_subset_f64(src, r, scratch, dst); });
}

}  // namespace tavrel
