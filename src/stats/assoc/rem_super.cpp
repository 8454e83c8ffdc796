#include "stats/assoc/rem_super.hpp"

#include <string>
#include <utility>

#include "math/farmcpu/design.hpp"
#include "math/farmcpu/super.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

namespace {

Error err(std::string_view text) { return runtime_error(std::string(text)); }

Status check_sz(int64_t sz) {
    if (sz <= 0) return err(kMsgSzNotPositive);
    return {};
}

// "packed second dimension mismatch: got <b>, expected <(n_samples + 3) div 4>" (no sample count in this text).
Status check_farmcpu_packed_width(const PackedInput& m) {
    const uint64_t expected = packed_bytes_per_row(m.n_samples);
    if (m.cols != expected)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(m.cols) + ", expected " +
                             std::to_string(expected));
    return {};
}

// row_flip, then row_maf contiguous; then both of length m.
Status check_farmcpu_row_arrays(const PackedInput& m) {
    TV_TRY(check_contiguous(m.row_flip.contiguous));
    TV_TRY(check_contiguous(m.row_maf.contiguous));
    if (m.row_flip.size != m.rows || m.row_maf.size != m.rows) return err(kMsgFarmcpuRowArrays);
    return {};
}

// The given sample list (contiguous, validated against n_samples, repeats kept) or 0 .. n_samples − 1.
Result<std::vector<uint64_t>> farmcpu_sample_list(const std::optional<ArrayArg<int64_t>>& indices, uint64_t n_samples) {
    if (!indices) return all_sample_indices(n_samples);
    TV_TRY(check_contiguous(indices->contiguous));
    return validate_indices(indices->span(), n_samples, "sample_indices");
}

PackedMarkerSource packed_source(const PackedInput& m, std::span<const uint64_t> samples) {
    PackedMarkerSource src;
    src.packed = std::span<const uint8_t>(m.packed, m.rows * m.cols);
    src.bytes_per_snp = packed_bytes_per_row(m.n_samples);
    src.sample_idx = samples;
    src.row_flip = m.row_flip.span();
    src.row_maf = m.row_maf.span();
    return src;
}

// The trait and the fixed effects as the likelihood sees them: x's column space and y's residual on it.
struct RemFit {
    std::vector<double> y, x;
    size_t k = 0;
};

// After the entry's own checks: more columns in x than samples refused, then NaN or inf in y or x (ValueErrors
// naming the argument); then the basis of x's columns in x's place (farmcpu_fixed_effects), so the score does not
// move with a covariate's unit, a redundant column or y's mean. An x without a non-zero column is kept as it is: the
// likelihood refuses no column with its own message and fits a zero one as no fixed effect at all.
Result<RemFit> rem_fit_inputs(std::span<const double> y, const RowMajorF64& x) {
    const size_t n = y.size();
    if (n > 0) TV_TRY(check_covariate_columns(n, x.cols, "x"));
    TV_ASSIGN(FarmCpuFixedEffects fixed, farmcpu_fixed_effects(y, x.values, n, x.cols, "y", "x"));
    RemFit fit;
    fit.y = std::move(fixed.y);
    if (fixed.rank > 0) {
        fit.x = std::move(fixed.basis);
        fit.k = fixed.rank;
    } else {
        fit.x.assign(x.values.begin(), x.values.end());
        fit.k = x.cols;
    }
    return fit;
}

Result<RemStep> score_leads(const RemGridArgs& grid, const RemFit& fit, std::vector<uint64_t> leads,
                            std::span<const double> pool) {
    TV_ASSIGN(const double score,
              farmcpu_ll_score(fit.y, fit.x, fit.y.size(), fit.k, pool, leads.size(),
                               grid.delta_exp_start.value_or(kRemDeltaExpStart), grid.delta_exp_end,
                               grid.delta_step, grid.svd_eps));
    return RemStep{score, std::move(leads)};
}

}  // namespace

Result<RemStep> run_farmcpu_rem_dense(const FarmcpuRemDenseArgs& a) {
    TV_TRY(check_sz(a.sz));
    TV_TRY(check_contiguous(a.pvalue.contiguous));
    TV_TRY(check_contiguous(a.pos.contiguous));
    if (a.pvalue.size != a.pos.size) return err(kMsgRemDenseLengths);
    const size_t n = a.g.cols;
    if (a.g.rows != a.pvalue.size)
        return runtime_error("g row count mismatch: g m=" + std::to_string(a.g.rows) +
                             ", pvalue len=" + std::to_string(a.pvalue.size));
    TV_TRY(check_contiguous(a.y.contiguous));
    if (a.y.size != n)
        return runtime_error("y length mismatch: got " + std::to_string(a.y.size) + ", expected n=" +
                             std::to_string(n));
    if (a.x.rows != n) return err(kMsgFarmcpuXRows);
    TV_ASSIGN(const RemFit fit, rem_fit_inputs(a.y.span(), a.x));
    std::vector<uint64_t> leads = select_bin_leads(a.sz, a.n_lead, a.pvalue.span(), a.pos.span());
    TV_ASSIGN(const std::vector<double> pool, gather_dense_columns_f64(a.g, n, leads));
    return score_leads(a, fit, std::move(leads), pool);
}

Result<RemStep> run_farmcpu_rem_packed(const FarmcpuRemPackedArgs& a) {
    const PackedInput& m = a.matrix;
    TV_TRY(check_sz(a.sz));
    TV_TRY(check_contiguous(a.pvalue.contiguous));
    TV_TRY(check_contiguous(a.pos.contiguous));
    if (a.pvalue.size != a.pos.size) return err(kMsgRemPackedLengths);
    TV_TRY(check_farmcpu_packed_width(m));
    if (m.rows != a.pvalue.size)
        return runtime_error("packed row count mismatch: packed m=" + std::to_string(m.rows) +
                             ", pvalue len=" + std::to_string(a.pvalue.size));
    TV_TRY(check_farmcpu_row_arrays(m));
    TV_TRY(check_contiguous(a.y.contiguous));
    if (a.x.rows != a.y.size) return err(kMsgFarmcpuXRows);
    TV_ASSIGN(const std::vector<uint64_t> samples, farmcpu_sample_list(a.sample_indices, m.n_samples));
    if (samples.size() != a.y.size)
        return runtime_error("sample_indices length mismatch: got " + std::to_string(samples.size()) +
                             ", expected len(y)=" + std::to_string(a.y.size));
    TV_ASSIGN(const RemFit fit, rem_fit_inputs(a.y.span(), a.x));
    std::vector<uint64_t> leads = select_bin_leads(a.sz, a.n_lead, a.pvalue.span(), a.pos.span());
    TV_ASSIGN(const std::vector<double> pool, decode_packed_columns_f64(packed_source(m, samples), leads));
    return score_leads(a, fit, std::move(leads), pool);
}

Result<std::vector<uint8_t>> run_farmcpu_super_dense(const FarmcpuSuperDenseArgs& a) {
    TV_TRY(check_contiguous(a.row_indices.contiguous));
    TV_TRY(check_contiguous(a.pvalue.contiguous));
    if (a.row_indices.size != a.pvalue.size) return err(kMsgSuperDenseLengths);
    TV_ASSIGN(const std::vector<uint64_t> rows, validate_indices(a.row_indices.span(), a.g.rows, "row_indices"));
    const size_t n = a.g.cols;
    TV_ASSIGN(const std::vector<double> genotypes, gather_dense_columns_f64(a.g, n, rows));
    return super_prune_correlated(genotypes, n, rows.size(), a.pvalue.span(), a.thr);
}

Result<std::vector<uint8_t>> run_farmcpu_super_packed(const FarmcpuSuperPackedArgs& a) {
    const PackedInput& m = a.matrix;
    TV_TRY(check_contiguous(a.row_indices.contiguous));
    TV_TRY(check_contiguous(a.pvalue.contiguous));
    if (a.row_indices.size != a.pvalue.size) return err(kMsgSuperPackedLengths);
    TV_TRY(check_farmcpu_packed_width(m));
    TV_TRY(check_farmcpu_row_arrays(m));
    TV_ASSIGN(const std::vector<uint64_t> rows, validate_indices(a.row_indices.span(), m.rows, "row_indices"));
    TV_ASSIGN(const std::vector<uint64_t> samples, farmcpu_sample_list(a.sample_indices, m.n_samples));
    TV_ASSIGN(const std::vector<double> genotypes, decode_packed_columns_f64(packed_source(m, samples), rows));
    return super_prune_correlated(genotypes, samples.size(), rows.size(), a.pvalue.span(), a.thr);
}

}  // namespace tavrel
