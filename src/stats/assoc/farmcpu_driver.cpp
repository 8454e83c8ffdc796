// The FarmCPU driver: iterations of scan, REM choice and SUPER pruning until the pseudo-QTN list repeats, then the
// final scan and the tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/progress.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "math/farmcpu/decode.hpp"
#include "math/farmcpu/design.hpp"
#include "math/farmcpu/rem.hpp"
#include "math/farmcpu/super.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/assoc/scan.hpp"
#include "stats/assoc/write.hpp"

namespace tavrel {

namespace {

constexpr double kSuperThreshold = 0.7;
constexpr size_t kTableBlockRows = 8192;
// Rows per formatting piece of a table block: fixed, so the text does not depend on the pool.
constexpr size_t kFormatPieceRows = 512;

// Reports after every iteration (Ctrl+C is checked there with a callback, and polled, spaced by time, without
// one); the callback's and the signal handler's exceptions end the call unchanged.
constexpr ProgressRules kIterationReports{ProgressCadence::Advance, InterruptRule::Unchanged, true, 1};

// What one scan step leaves: the design matrix, the scan matrix (non-finite p-values set to 1) and the smallest
// p-value each pseudo-QTN's column reached.
struct ScanStep {
    std::vector<double> x;
    size_t p = 0;
    ScanMatrix scan;
    std::vector<double> qtn_min;
};

PackedMarkerSource packed_view(const FarmCpuRun& run) {
    PackedMarkerSource v;
    v.packed = std::span<const uint8_t>(run.packed, run.packed_rows * run.bytes_per_row);
    v.bytes_per_snp = run.bytes_per_row;
    if (run.row_selection) v.row_lookup = std::span<const uint64_t>(*run.row_selection);
    v.sample_idx = run.samples;
    v.row_flip = std::span<const bool>(run.row_flip, run.m);
    v.row_maf = std::span<const float>(run.row_maf, run.m);
    return v;
}

Result<ScanStep> scan_step(const FarmCpuRun& run, const PackedMarkerSource& pk) {
    ScanStep s;
    const size_t n = run.n, q0 = run.q0, k = run.pseudo_qtns.size();
    // The sample count is checked against the caller's columns, as a design of [1, x_cov] and the pseudo-QTNs
    // would be, also when x0 has dropped a redundant one.
    if (n <= run.x0_columns + k + 1) return runtime_error(lm_core_too_small_text(n, run.x0_columns + k));
    TV_ASSIGN(s.x, build_design_matrix(run.x0, n, q0, run.pseudo_qtns, pk));
    s.p = q0 + k;
    const std::vector<double> xtx = design_xtx(s.x, n, s.p);
    TV_ASSIGN(const std::vector<double> ixx, xtx_pseudo_inverse(xtx, s.p));
    TV_ASSIGN(s.scan, packed_assoc_scan(run.y, s.x, ixx, pk, run.n_samples, run.threads));
    const size_t cols = s.scan.cols;
    for (size_t i = 0; i < s.scan.rows; ++i) {
        double* row = s.scan.values.data() + i * cols;
        for (size_t c = 2; c < cols; ++c)
            if (!std::isfinite(row[c])) row[c] = 1.0;
    }
    s.qtn_min.assign(k, 1.0);
    for (size_t i = 0; i < s.scan.rows; ++i) {
        const double* row = s.scan.values.data() + i * cols;
        for (size_t j = 0; j < k; ++j) {
            const double v = row[q0 + 2 + j];
            if (std::isfinite(v) && v < s.qtn_min[j]) s.qtn_min[j] = v;
        }
    }
    return s;
}

// The candidates of the next list: the current pseudo-QTNs and the best pair's leads, ascending and distinct;
// from the second iteration on only those significant (strictly) or already pseudo-QTNs.
std::vector<uint64_t> next_candidates(const FarmCpuRun& run, const std::vector<uint64_t>& leads,
                                      const std::vector<double>& marker_p, uint64_t t) {
    std::vector<uint64_t> cand(run.pseudo_qtns);
    cand.insert(cand.end(), leads.begin(), leads.end());
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    if (t == 0 || cand.empty()) return cand;
    const std::unordered_set<uint64_t> known(run.pseudo_qtns.begin(), run.pseudo_qtns.end());
    std::vector<uint64_t> kept;
    for (const uint64_t c : cand) {
        const double p = marker_p[c];
        if ((std::isfinite(p) && p < run.marker_threshold) || known.count(c) != 0) kept.push_back(c);
    }
    return kept;
}

// The best (bin size, lead count) pair's leads: every pair evaluated in parallel, results kept in pair order.
std::vector<uint64_t> best_pair_leads(const FarmCpuRun& run, const PackedMarkerSource& pk, const ScanStep& s,
                                      const std::vector<double>& marker_p) {
    const RemContext ctx{marker_p, run.global_positions, pk, run.y, s.x, run.n, s.p};
    std::vector<RemCandidate> results =
        run_in_pool(run.pool, [&] { return evaluate_rem_pairs(ctx, run.bin_sizes, run.lead_counts); });
    return std::move(results[best_rem_candidate(results)].leads);
}

// SUPER on the candidates' decoded columns: the candidates whose keep flag is set, order kept.
Result<std::vector<uint64_t>> super_pruned(const FarmCpuRun& run, const PackedMarkerSource& pk,
                                           const std::vector<uint64_t>& cand, const std::vector<double>& marker_p) {
    TV_ASSIGN(const std::vector<double> g, decode_packed_columns_f64(pk, cand));
    std::vector<double> cand_p(cand.size());
    for (size_t j = 0; j < cand.size(); ++j) cand_p[j] = marker_p[cand[j]];
    const std::vector<uint8_t> keep = super_prune_correlated(g, run.n, cand.size(), cand_p, kSuperThreshold);
    std::vector<uint64_t> out;
    for (size_t j = 0; j < cand.size(); ++j)
        if (keep[j] != 0) out.push_back(cand[j]);
    return out;
}

// The iterations; run.pseudo_qtns ends as the list of the final scan. When the loop ends by the stop test or by
// convergence, the list is the one its last scan used: that scan is handed back, since the final scan would repeat
// it bit for bit (same inputs, fixed summation orders).
Result<std::optional<ScanStep>> iterate(FarmCpuRun& run, const PackedMarkerSource& pk, ProgressGate& gate) {
    for (uint64_t t = 0; t < run.max_iter; ++t) {
        TV_ASSIGN(ScanStep s, scan_step(run, pk));
        std::vector<double> marker_p(run.m);
        const size_t cols = s.scan.cols;
        for (size_t i = 0; i < run.m; ++i) marker_p[i] = s.scan.values[i * cols + s.p + 2];
        for (size_t j = 0; j < run.pseudo_qtns.size(); ++j) {
            const uint64_t r = run.pseudo_qtns[j];
            if (r < run.m && std::isfinite(s.qtn_min[j])) marker_p[r] = s.qtn_min[j];
        }
        const bool any_significant = std::any_of(marker_p.begin(), marker_p.end(), [&](double p) {
            return std::isfinite(p) && p <= run.marker_threshold;
        });
        if (!any_significant) {
            TV_TRY(gate.report(t + 1, true));
            return std::optional<ScanStep>(std::move(s));
        }
        const std::vector<uint64_t> leads = best_pair_leads(run, pk, s, marker_p);
        const std::vector<uint64_t> cand = next_candidates(run, leads, marker_p, t);
        std::vector<uint64_t> next;
        if (!cand.empty()) {
            TV_ASSIGN(next, super_pruned(run, pk, cand, marker_p));
        }
        TV_TRY(gate.report(t + 1, true));
        if (next == run.pseudo_qtns) return std::optional<ScanStep>(std::move(s));
        run.pseudo_qtns = std::move(next);
    }
    return std::optional<ScanStep>();
}

// plrt of a final-scan row: NaN for an undefined test or an overflowing t² (where farmcpu_write_assoc_tsv gives
// 1), else the chi-square(1) tail of n·ln(1 + t²/df).
double final_plrt(double beta, double se, size_t n, int64_t df) {
    if (df <= 0 || !std::isfinite(beta) || !(std::isfinite(se) && se > 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    const double t = beta / se;
    const double t2 = t * t;
    if (!std::isfinite(t2)) return std::numeric_limits<double>::quiet_NaN();
    return chi2_1df_sf(static_cast<double>(n) * std::log(1.0 + t2 / static_cast<double>(df)));
}

// The lines of markers [start, start + len) in order, formatted in pieces of kFormatPieceRows on the pool and joined
// in piece order, so the text does not depend on the pool.
template <class AppendRow>
std::string format_block(const PoolRef& pool, size_t start, size_t len, std::vector<std::string>& pieces,
                         AppendRow&& append_row) {
    const size_t n_pieces = (len + kFormatPieceRows - 1) / kFormatPieceRows;
    pieces.resize(std::max(pieces.size(), n_pieces));
    run_in_pool(pool, [&] {
        parallel_chunks(0, len, kFormatPieceRows, [&](size_t lo, size_t hi) {
            std::string& text = pieces[lo / kFormatPieceRows];
            text.clear();
            text.reserve((hi - lo) * kAssocTsvLineReserve);
            for (size_t i = start + lo; i < start + hi; ++i) append_row(i, text);
        });
    });
    size_t bytes = 0;
    for (size_t k = 0; k < n_pieces; ++k) bytes += pieces[k].size();
    std::string block;
    block.reserve(bytes);
    for (size_t k = 0; k < n_pieces; ++k) block += pieces[k];
    return block;
}

// The final scan's tables, in blocks of kTableBlockRows markers: the main table through its writer thread, the
// pseudo-QTN lines (the same lines) written once the main table is committed (FarmcpuTableWriters).
Status write_tables(const FarmCpuRun& run, const ScanStep& s) {
    const size_t m = run.m, cols = s.scan.cols;
    const int64_t df = static_cast<int64_t>(run.n) - static_cast<int64_t>(s.p) - 1;
    std::unordered_map<uint64_t, size_t> qtn_pos;
    for (size_t j = 0; j < run.pseudo_qtns.size(); ++j) qtn_pos.emplace(run.pseudo_qtns[j], j);
    auto append_row = [&](size_t i, std::string& text) {
        const double* row = s.scan.values.data() + i * cols;
        double pwald = row[s.p + 2];
        if (!qtn_pos.empty()) {
            const auto it = qtn_pos.find(i);
            if (it != qtn_pos.end() && std::isfinite(s.qtn_min[it->second])) pwald = s.qtn_min[it->second];
        }
        const AssocTsvStats stats{run.row_maf[i], row[0], row[1], pwald, final_plrt(row[0], row[1], run.n, df)};
        append_assoc_tsv_row(text, run.chrom[i], run.pos[i], run.allele0[i], run.allele1[i], stats, true);
    };
    FarmcpuTableWriters tables(run.out_tsv, run.pseudo_tsv, !run.pseudo_qtns.empty());
    std::vector<std::string> pieces;
    size_t next_qtn = 0;  // the pseudo-QTN list is ascending
    Status loop = [&]() -> Status {
        for (size_t start = 0; start < m; start += kTableBlockRows) {
            const size_t len = std::min(m - start, kTableBlockRows);
            std::string block = format_block(run.pool, start, len, pieces, append_row);
            std::string pseudo_block;
            if (tables.writes_pseudo_table())
                for (; next_qtn < run.pseudo_qtns.size() && run.pseudo_qtns[next_qtn] < start + len; ++next_qtn)
                    append_row(run.pseudo_qtns[next_qtn], pseudo_block);
            TV_TRY(tables.send(std::move(block), std::move(pseudo_block)));
        }
        return {};
    }();
    return tables.finish(std::move(loop));
}

}  // namespace

Status farmcpu_driver(FarmCpuRun& run, Interaction& inter) {
    const PackedMarkerSource pk = packed_view(run);
    ProgressGate gate(inter, run.max_iter, kIterationReports);
    TV_ASSIGN(std::optional<ScanStep> last, iterate(run, pk, gate));
    if (!last) {
        TV_ASSIGN(last, scan_step(run, pk));
    }
    const ScanStep& s = *last;
    // The last look for Ctrl+C before any file is created.
    TV_TRY(gate.poll_now());
    return write_tables(run, s);
}

}  // namespace tavrel
