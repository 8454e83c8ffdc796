// The linear-model scan of a PLINK fileset streamed from disk into an association table.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/checked.hpp"
#include "base/progress.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "stats/glm/scan.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// Variants per parallel piece of a chunk: each piece prepares, tests and formats its variants in order into its
// own text, and the pieces are joined in order, so the table does not depend on the pool.
constexpr size_t kStreamPieceRows = 64;

// Calls fn(code) for every selected sample, in selection order.
template <class Fn>
void for_each_code(const uint8_t* row, uint64_t n_samples, bool all_samples, const SamplePositions& positions,
                   Fn&& fn) {
    if (all_samples) {
        for (uint64_t k = 0; k < n_samples; ++k) fn(packed_code(row, k));
    } else {
        for (size_t i = 0; i < positions.size(); ++i) fn((row[positions.byte_index[i]] >> positions.shift[i]) & 3u);
    }
}

}  // namespace

bool stream_row_sum_exact(float fill, double total) {
    // Every partial sum is a multiple of the fill's float quantum 2^(e - 24) (integers are too) and, the values
    // being non-negative, at most the total (the 2^-40 margin covers the rounding of the total itself).
    const double bound = total * (1.0 + 0x1p-40);
    if (fill == std::floor(fill)) return bound <= 0x1p53;
    int e = 0;
    std::frexp(fill, &e);
    return bound <= std::ldexp(1.0, 29 + e);
}

std::optional<StreamVariant> lm_stream_prepare_row(const StreamRowRules& rules, const uint8_t* row,
                                                   uint64_t n_samples, bool all_samples,
                                                   const SamplePositions& positions, const BimSite& site) {
    const uint64_t n = rules.n;
    if (n == 0) return std::nullopt;
    uint64_t count[4] = {0, 0, 0, 0};  // by code: 00, 01 (missing), 10, 11
    if (all_samples) {
        const RowCodeCounts c = count_row_codes(row, packed_bytes_per_row(n_samples), n_samples);
        count[1] = c.missing;
        count[2] = c.het;
        count[3] = c.hom2;
        count[0] = n - c.missing - c.het - c.hom2;
    } else {
        for_each_code(row, n_samples, all_samples, positions, [&](unsigned c) { ++count[c]; });
    }
    // The filter, fold and imputation of qc_dosage_row_f32 (imputation on; heterozygosity test for the
    // non-additive models), on the counts: the observed sum is an integer, so it is exact in any order.
    const uint64_t nm = n - count[1];
    const double missing_rate = 1.0 - static_cast<double>(nm) / static_cast<double>(n);
    if (missing_rate > static_cast<double>(rules.max_missing_rate)) return std::nullopt;
    StreamVariant out;
    float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // the dosage of each code after folding and imputation
    if (nm == 0) {
        if (rules.maf_threshold > 0.0f) return std::nullopt;
    } else {
        const double dnm = static_cast<double>(nm);
        if (rules.model != GeneticModel::Add) {
            const double r = static_cast<double>(count[2]) / dnm;
            const double h = static_cast<double>(rules.het_threshold);
            if (h > r || r > 1.0 - h) return std::nullopt;
        }
        double sum = static_cast<double>(count[2] + 2 * count[3]);
        double p = sum / (2.0 * dnm);
        const bool fold = p > 0.5;
        if (fold) {
            sum = 2.0 * dnm - sum;
            p = sum / (2.0 * dnm);
        }
        const double q = std::isnan(p) ? 1.0 - p : std::min(p, 1.0 - p);
        if (static_cast<double>(rules.maf_threshold) > q) return std::nullopt;
        out.swapped = fold;
        value[0] = fold ? 2.0f : 0.0f;
        value[1] = static_cast<float>(sum / dnm);
        value[2] = 1.0f;
        value[3] = fold ? 0.0f : 2.0f;
    }
    if (rules.snps_only && !(is_snp_allele(site.allele0) && is_snp_allele(site.allele1))) return std::nullopt;

    float coded[4];
    for (int c = 0; c < 4; ++c) coded[c] = code_genetic_model(rules.model, value[c]);
    // The row sum of the coded values, in sample order: from the counts when that is exact, else value by value.
    const uint64_t whole = count[0] * static_cast<uint64_t>(coded[0]) + count[2] * static_cast<uint64_t>(coded[2]) +
                           count[3] * static_cast<uint64_t>(coded[3]);
    const double fill_total = static_cast<double>(count[1]) * static_cast<double>(coded[1]);
    double s = 0.0;
    if (stream_row_sum_exact(coded[1], static_cast<double>(whole) + fill_total)) {
        s = static_cast<double>(whole) + fill_total;
    } else {
        for_each_code(row, n_samples, all_samples, positions, [&](unsigned c) { s += static_cast<double>(coded[c]); });
    }
    const double dn = static_cast<double>(n);
    const float mean = static_cast<float>(s / dn);
    for (int c = 0; c < 4; ++c) out.table[c] = coded[c] - mean;
    out.maf = static_cast<float>(rules.model == GeneticModel::Add ? s / dn / 2.0 : s / dn);
    return out;
}

namespace {

// Prepares, tests and formats file rows [lo, hi) (all inside the reader's current map) into `out`, in order; the
// lines written.
uint64_t scan_rows(const LmFixed& f, const LmStreamScan& scan, uint64_t lo, uint64_t hi, LmScratch& s,
                   std::string& out) {
    uint64_t lines = 0;
    const GenoStreamReader& reader = *scan.reader;
    StreamVariant prepared[kLmGroup];
    uint64_t index[kLmGroup];
    const float* ptrs[kLmGroup];
    size_t k = 0;
    auto flush = [&] {
        lm_test_rows(f, ptrs, k, s, [&](size_t v, const LmSolved& solved) {
            double r[4];
            lm_variant_form(f, s.ws, solved, r);
            const BimSite& site = reader.sites[index[v]];
            const std::string& a0 = prepared[v].swapped ? site.allele1 : site.allele0;
            const std::string& a1 = prepared[v].swapped ? site.allele0 : site.allele1;
            const AssocTsvStats stats{prepared[v].maf, r[0], r[1], r[2], r[3]};
            if (scan.rules.model == GeneticModel::Add) {
                append_assoc_tsv_row(out, site.chrom, site.pos, a0, a1, stats, true);
            } else {
                const auto labels = assoc_allele_labels(scan.rules.model, a0, a1);
                append_assoc_tsv_row(out, site.chrom, site.pos, labels.first, labels.second, stats, true);
            }
        });
        lines += k;
        k = 0;
    };
    for (uint64_t r = lo; r < hi; ++r) {
        const uint8_t* row = reader.row_bytes(r);
        if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
        auto v = lm_stream_prepare_row(scan.rules, row, reader.n_samples, scan.all_samples, scan.positions,
                                       reader.sites[r]);
        if (!v) continue;
        prepared[k] = *v;
        index[k] = r;
        decode_selected_f32(row, reader.n_samples, scan.all_samples, scan.positions, v->table, s.row(k));
        ptrs[k] = s.row(k);
        if (++k == kLmGroup) flush();
    }
    flush();
    return lines;
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> lm_stream_driver(const LmFixed& f, LmStreamScan& scan, const PoolRef& pool,
                                                       Interaction& inter) {
    GenoStreamReader& reader = *scan.reader;
    const uint64_t total = reader.n_snps;
    const uint64_t chunk = std::max<uint64_t>(scan.chunk_size, 1);
    const uint64_t interval = std::max<uint64_t>(scan.report_every, 1);
    bed_byte_lut();

    // Reports before each chunk whose end reaches the next multiple of the interval, and after the last; Ctrl+C is
    // checked only there.
    ProgressGate progress(inter, total, {ProgressCadence::Mark, InterruptRule::Unchanged, false, interval});
    // Pieces sized for the largest chunk that can occur, not for the raw chunk_size.
    AssocTableSink table(scan.out_path, static_cast<size_t>(std::min(chunk, total)), kStreamPieceRows);
    uint64_t done = 0, cursor = 0;
    Status loop = [&]() -> Status {
        while (cursor < total) {
            const uint64_t count = std::min(total - cursor, chunk);
            const uint64_t after = saturating_add(done, count);
            TV_TRY(progress.report(after));
            // Rows are taken from the current map: the whole file, or a window that is moved on this thread, in
            // file order, whenever the next row lies beyond it.
            for (uint64_t r = cursor, end = cursor + count; r < end;) {
                if (reader.windowed() && (r < reader.window_start || r - reader.window_start >= reader.window_len))
                    TV_TRY(remap_bed_window(reader, r));
                const uint64_t stop = reader.windowed() ? std::min(end, reader.window_start + reader.window_len) : end;
                const uint64_t first = r;
                table.format(pool, static_cast<size_t>(stop - first), [&](size_t lo, size_t hi, std::string& text) {
                    LmScratch s(f, f.n);
                    return scan_rows(f, scan, first + lo, first + hi, s, text);
                });
                r = stop;
            }
            cursor += count;
            reader.cursor = cursor;
            // No line computed from the zeros of a file that shrank under the map reaches the table.
            TV_TRY(reader.map.check_intact());
            TV_TRY(table.send());
            done = after;
        }
        return progress.report(done, true);
    }();
    TV_TRY(table.finish(std::move(loop)));
    const uint64_t written = table.lines_sent();
    return std::pair{written, done};
}

}  // namespace tavrel
