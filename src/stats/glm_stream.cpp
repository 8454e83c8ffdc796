// The linear-model scan of a PLINK fileset streamed from disk into an association table.
#include <algorithm>
#include <limits>
#include <memory>

#include "stats/assoc_tsv.hpp"
#include "stats/glm_scan.hpp"

namespace tavrel {

namespace {

// Variants per parallel piece of a chunk: each piece reads, prepares, tests and formats its variants in order
// into its own text, and the pieces are joined in order, so the table does not depend on the pool.
constexpr size_t kStreamPieceRows = 64;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Tests one prepared variant and appends its table line; the allele columns carry genotype labels for the
// non-additive models.
void test_and_format(const LmFixed& f, const PreparedLmRow& prep, GeneticModel model, LmScratch& s,
                     std::string& out) {
    const float* g = prep.row.values.data();
    const LmSums sums = lm_accumulate(f, [g](size_t i) { return static_cast<double>(g[i]); }, s.ws.xtg.data());
    const LmSolved solved = lm_solve(f, s.ws, sums);
    double v[4];
    lm_variant_form(f, s.ws, solved, v);
    const BimSite& site = prep.row.site;
    const AssocTsvStats stats{prep.maf, v[0], v[1], v[2], v[3]};
    if (model == GeneticModel::Add) {
        append_assoc_tsv_row(out, site.chrom, site.pos, site.allele0, site.allele1, stats, true);
    } else {
        const auto [a0, a1] = assoc_allele_labels(model, site.allele0, site.allele1);
        append_assoc_tsv_row(out, site.chrom, site.pos, a0, a1, stats, true);
    }
}

// The text pieces of one chunk and the number of lines in each.
struct ChunkPieces {
    std::vector<std::string> text;
    std::vector<uint64_t> lines;

    void reset(size_t n) {
        text.resize(std::max(text.size(), n));
        lines.assign(n, 0);
        for (size_t k = 0; k < n; ++k) text[k].clear();
    }
    // Joins the first n pieces into one block; the number of lines through `lines_out`.
    std::string join(size_t n, uint64_t& lines_out) const {
        size_t bytes = 0;
        lines_out = 0;
        for (size_t k = 0; k < n; ++k) {
            bytes += text[k].size();
            lines_out += lines[k];
        }
        std::string block;
        block.reserve(bytes);
        for (size_t k = 0; k < n; ++k) block += text[k];
        return block;
    }
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> lm_stream_driver(const LmFixed& f, const LmStreamScan& scan,
                                                       const PoolRef& pool, Interaction& inter) {
    GenoStreamReader& reader = *scan.reader;
    const uint64_t total = reader.n_snps;
    const uint64_t chunk = std::max<uint64_t>(scan.chunk_size, 1);
    const uint64_t interval = std::max<uint64_t>(scan.report_every, 1);

    LmRowPrepShared prep;
    prep.reader = &reader;
    prep.full_selection = scan.all_samples;
    prep.sample_indices = scan.sample_positions;
    prep.maf = scan.maf_threshold;
    prep.max_missing = scan.max_missing_rate;
    prep.het = scan.het_threshold;
    prep.model = std::string(genetic_model_name(scan.model));
    prep.snps_only = scan.snps_only;
    prep.n = f.n;

    // Buffers sized for the largest chunk that can occur, not for the raw chunk_size.
    const size_t chunk_rows = static_cast<size_t>(std::min(chunk, total));
    ChunkPieces pieces;
    std::vector<PreparedLmRow> window_rows;  // the windowed reader's chunk, read in file order
    if (reader.windowed()) window_rows.reserve(chunk_rows);

    uint64_t done = 0, cursor = 0, written = 0, mark = interval;
    std::unique_ptr<AssocTsvWriterThread> writer = start_assoc_tsv_writer(scan.out_path);
    Status loop = [&]() -> Status {
        while (cursor < total) {
            const uint64_t count = std::min(total - cursor, chunk);
            const uint64_t after = saturating_add(done, count);
            if (inter.has_callback() && after >= mark) {
                while (mark <= after && mark != std::numeric_limits<uint64_t>::max())
                    mark = saturating_add(mark, interval);
                TV_TRY(inter.check_signals());
                TV_TRY(inter.progress(std::min(total, after), total));
            }
            size_t n_pieces;
            if (!reader.windowed()) {
                n_pieces = static_cast<size_t>((count + kStreamPieceRows - 1) / kStreamPieceRows);
                pieces.reset(n_pieces);
                const uint64_t first = cursor;
                run_in_pool(pool, [&] {
                    parallel_chunks(0, static_cast<size_t>(count), kStreamPieceRows, [&](size_t lo, size_t hi) {
                        LmScratch s(f.q0);
                        const size_t k = lo / kStreamPieceRows;
                        pieces.text[k].reserve((hi - lo) * kAssocTsvLineReserve);
                        for (size_t i = lo; i < hi; ++i) {
                            const auto row = read_filter_bed_rows_par(prep, first + i);
                            if (!row) continue;
                            test_and_format(f, *row, scan.model, s, pieces.text[k]);
                            ++pieces.lines[k];
                        }
                    });
                });
            } else {
                // The window moves with the reader's own cursor, so rows are read in file order on this thread.
                window_rows.clear();
                for (uint64_t k = 0; k < count; ++k) {
                    auto row = scan.all_samples ? next_bed_row_f32(reader)
                                                : next_bed_row_f32_subset(reader, scan.sample_positions);
                    if (!row) break;
                    auto prepared = prepare_lm_row(prep, std::move(*row));
                    if (prepared) window_rows.push_back(std::move(*prepared));
                }
                const size_t r_count = window_rows.size();
                n_pieces = (r_count + kStreamPieceRows - 1) / kStreamPieceRows;
                pieces.reset(n_pieces);
                run_in_pool(pool, [&] {
                    parallel_chunks(0, r_count, kStreamPieceRows, [&](size_t lo, size_t hi) {
                        LmScratch s(f.q0);
                        const size_t k = lo / kStreamPieceRows;
                        pieces.text[k].reserve((hi - lo) * kAssocTsvLineReserve);
                        for (size_t i = lo; i < hi; ++i) test_and_format(f, window_rows[i], scan.model, s, pieces.text[k]);
                        pieces.lines[k] = hi - lo;
                    });
                });
            }
            cursor += count;
            uint64_t lines = 0;
            std::string block = pieces.join(n_pieces, lines);
            if (lines > 0) {
                TV_TRY(send_assoc_tsv_block(*writer, std::move(block)));
                written = saturating_add(written, lines);
            }
            done = after;
        }
        if (inter.has_callback()) {
            TV_TRY(inter.check_signals());
            TV_TRY(inter.progress(std::min(total, done), total));
        }
        return {};
    }();
    TV_TRY(finish_assoc_tsv_writer(*writer, std::move(loop)));
    return std::pair{written, done};
}

}  // namespace tavrel
