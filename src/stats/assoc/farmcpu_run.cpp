// farmcpu_packed_to_tsv before the driver: the checks in their order (tests pin which error comes first), the
// output checks that must pass before any file exists, and the derived settings of the run.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/checked.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "math/farmcpu/design.hpp"
#include "math/farmcpu/rem.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/assoc/write.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

namespace {

// Each chromosome rank gets a stride of 10^12 positions, so positions below 10^12 on different
// chromosomes never collide; rank × stride stays inside int64 up to rank 9,223,372 and saturates
// above that.
constexpr int64_t kChromStride = 1000000000000;  // 10^12 positions per chromosome rank

// When a + b overflows, both operands share a sign, so b's sign tells which bound was crossed.
int64_t saturating_add_i64(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
    return r;
}

// An overflowing product saturates by the sign it would have had: negative when exactly one factor
// is negative, positive otherwise.
int64_t saturating_mul_i64(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                                                    : std::numeric_limits<int64_t>::max();
    return r;
}

// A float64 converted to an integer type with saturation (NaN gives 0).
template <class I>
I saturate_to(double v) {
    // Only NaN fails v == v.
    if (!(v == v)) return 0;
    // The int64 and uint64 maxima round up to 2^63 and 2^64 as doubles, so the test uses >= and
    // the cast below only sees values that are in range.
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    return static_cast<I>(v);
}

std::string packed_width_text(size_t got, uint64_t expected) {
    return "packed second dimension mismatch: got " + std::to_string(got) + ", expected " + std::to_string(expected);
}

std::string x_cov_rows_text(size_t got, size_t n) {
    return "x_cov rows mismatch: got " + std::to_string(got) + ", expected n=" + std::to_string(n);
}

std::string metadata_text(size_t m, size_t chrom, size_t pos, size_t a0, size_t a1) {
    return "metadata length mismatch: m=" + std::to_string(m) + ", chrom=" + std::to_string(chrom) +
           ", pos=" + std::to_string(pos) + ", allele0=" + std::to_string(a0) + ", allele1=" + std::to_string(a1);
}

std::string row_metadata_text(size_t flip, size_t maf, size_t m) {
    return "row metadata length mismatch: row_flip=" + std::to_string(flip) + ", row_maf=" + std::to_string(maf) +
           ", m=" + std::to_string(m);
}

}  // namespace

// With no explicit bound, n = 100 gives 100 / log10(100) = 50, sqrt ≈ 7.07 and a bound of 7.
// Values of n below 3 skip the formula, which would divide by log10(1) = 0 at n = 1. An explicit 0
// is raised to 1.
uint64_t farmcpu_qtn_bound(uint64_t n, std::optional<uint64_t> qtn_bound) {
    uint64_t bound = 1;
    if (qtn_bound) {
        bound = *qtn_bound;
    } else if (n >= 3) {
        const double nd = static_cast<double>(n);
        bound = std::max<uint64_t>(saturate_to<uint64_t>(std::floor(std::sqrt(nd / std::log10(nd)))), 1);
    }
    return std::max<uint64_t>(bound, 1);
}

// For example {0, 0.4, 2.5, NaN, 1e30} gives {1, 3, INT64_MAX}: 0 and NaN are dropped, 0.4 rounds
// to 0 and is raised to 1, 2.5 rounds away from zero to 3, and 1e30 saturates.
std::vector<int64_t> sanitize_bin_sizes(std::span<const double> szbin) {
    std::vector<int64_t> out;
    for (const double v : szbin) {
        if (!(std::isfinite(v) && v > 0.0)) continue;
        out.push_back(std::max<int64_t>(saturate_to<int64_t>(std::round(v)), 1));
    }
    if (out.empty()) out.assign(std::begin(kFarmCpuDefaultBinSizes), std::end(kFarmCpuDefaultBinSizes));
    return out;
}

std::vector<int64_t> farmcpu_global_positions(std::span<const std::string> chrom, std::span<const int64_t> pos) {
    // std::string compares as unsigned bytes, a proper prefix first.
    std::map<std::string_view, int64_t> rank;
    // Duplicate names are inserted once. Ranks are assigned only after every name is in, in the
    // map's byte order, so {"2", "10"} ranks "10" as 0 and "2" as 1.
    for (const std::string& c : chrom) rank.emplace(c, 0);
    int64_t r = 0;
    for (auto& [name, value] : rank) value = r++;
    std::vector<int64_t> out(chrom.size());
    for (size_t i = 0; i < chrom.size(); ++i)
        out[i] = saturating_add_i64(saturating_mul_i64(rank[chrom[i]], kChromStride), pos[i]);
    return out;
}

Result<FarmCpuResult> run_farmcpu_packed_to_tsv(const FarmcpuPackedToTsvArgs& a, Interaction& inter) {
    const PackedInput& in = a.matrix;
    TV_TRY(check_n_samples(in.n_samples));
    // Written as a negation so that a NaN threshold also fails.
    if (!(std::isfinite(a.threshold) && a.threshold > 0.0)) return runtime_error(std::string(kMsgFarmCpuThreshold));
    TV_TRY(check_contiguous(a.y.contiguous));
    const size_t n = a.y.size;
    if (n == 0) return runtime_error(std::string(kMsgFarmCpuEmptyY));
    // x_cov's row count is checked against y's length before any sample index is looked at.
    if (a.x_cov.rows != n) return runtime_error(x_cov_rows_text(a.x_cov.rows, n));

    FarmCpuRun run;
    if (a.sample_indices) {
        // The selected samples must match y one for one. Without a selection, the packed matrix's
        // sample count itself must equal n.
        TV_ASSIGN(run.samples, check_sample_indices(*a.sample_indices, in.n_samples, false));
        if (run.samples.size() != n) return runtime_error(sample_indices_mismatch_text(run.samples.size(), n));
    } else {
        if (in.n_samples != n) return runtime_error(sample_indices_mismatch_text(in.n_samples, n));
        TV_ASSIGN(run.samples, all_sample_indices(in.n_samples));
    }
    const uint64_t width = packed_bytes_per_row(in.n_samples);
    if (in.cols != width) return runtime_error(packed_width_text(in.cols, width));
    size_t m = in.rows;
    if (a.row_indices) {
        // m becomes the selection's length, and every per-marker array below is checked against it
        // rather than against the packed row count.
        TV_ASSIGN(run.row_selection, check_row_indices(*a.row_indices, in.rows));
        m = run.row_selection->size();
    }
    if (m == 0) return runtime_error(std::string(kMsgFarmCpuNoMarkers));
    if (a.chrom.size() != m || a.pos.size() != m || a.allele0.size() != m || a.allele1.size() != m)
        return runtime_error(metadata_text(m, a.chrom.size(), a.pos.size(), a.allele0.size(), a.allele1.size()));
    TV_TRY(check_contiguous(in.row_flip.contiguous));
    TV_TRY(check_contiguous(in.row_maf.contiguous));
    if (in.row_flip.size != m || in.row_maf.size != m)
        return runtime_error(row_metadata_text(in.row_flip.size, in.row_maf.size, m));
    // Before any writer starts: a text holding a tab or a line break would break the table's lines, and two
    // tables on one path would leave only one of them.
    TV_TRY(check_table_texts(a.chrom, "chrom"));
    TV_TRY(check_table_texts(a.allele0, "allele0"));
    TV_TRY(check_table_texts(a.allele1, "allele1"));
    TV_TRY(check_farmcpu_outputs(a.out_tsv, a.pseudo_tsv));

    // The intercept and the covariates by their column space, and y's residual on them, in float64 before any
    // scan: the answers then do not move with a covariate's unit or shift, a redundant column or y's mean, and a
    // trait they explain to rounding gives no finding.
    const size_t c = a.x_cov.cols;
    run.n = n;
    run.x0_columns = c + 1;
    // This fails instead of wrapping when n × (c + 1) overflows.
    TV_ASSIGN(const size_t x0_elems, buffer_elems(n, run.x0_columns, "farmcpu_packed_to_tsv"));
    TV_ASSIGN(std::vector<double> x0, try_alloc_vector<double>(x0_elems, "farmcpu_packed_to_tsv"));
    for (size_t i = 0; i < n; ++i) {
        // x0 is row-major n × (c + 1), with the intercept in column 0 and the covariates after it.
        x0[i * run.x0_columns] = 1.0;
        std::copy_n(a.x_cov.values.data() + i * c, c, x0.data() + i * run.x0_columns + 1);
    }
    TV_ASSIGN(FarmCpuFixedEffects fixed, farmcpu_fixed_effects(a.y.span(), x0, n, run.x0_columns, "y", "x_cov"));
    run.x0 = std::move(fixed.basis);
    run.q0 = fixed.rank;
    run.y = std::move(fixed.y);
    // max_iter 0 is raised to 1, so at least one scan runs inside the loop.
    run.max_iter = std::max<uint64_t>(a.max_iter, 1);
    run.packed = in.packed;
    // packed_rows keeps the full row count of the packed buffer, which is the span packed_view
    // builds. m can be smaller when rows are selected.
    run.packed_rows = in.rows;
    run.bytes_per_row = in.cols;
    run.row_flip = in.row_flip.data;
    run.row_maf = in.row_maf.data;
    run.n_samples = in.n_samples;
    run.threads = a.threads;
    run.m = m;
    // The threshold is split across markers: 0.05 with m = 10000 gives 5e-6 per marker.
    run.marker_threshold = a.threshold / static_cast<double>(m);
    run.lead_counts = farmcpu_lead_counts(farmcpu_qtn_bound(n, a.qtn_bound), a.nbin, m);
    // The default sizes also go through sanitize_bin_sizes, so both paths give rounded int64
    // sizes.
    run.bin_sizes = a.szbin ? sanitize_bin_sizes(*a.szbin) : sanitize_bin_sizes(kFarmCpuDefaultSzbin);
    run.global_positions = farmcpu_global_positions(a.chrom, a.pos);
    TV_ASSIGN(run.pool, pool_for_threads(a.threads));
    run.out_tsv = a.out_tsv;
    run.pseudo_tsv = a.pseudo_tsv;
    run.chrom = a.chrom;
    run.allele0 = a.allele0;
    run.allele1 = a.allele1;
    run.pos = a.pos;

    TV_TRY(farmcpu_driver(run, inter));
    const uint64_t q = run.pseudo_qtns.size();
    // The final pseudo-QTN count fills both of the last two slots of the tuple.
    return FarmCpuResult{m, q, q};
}

}  // namespace tavrel
