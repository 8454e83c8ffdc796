/*
 * Implements the association-table writer that Python drives one chunk at a time, with all state
 * between calls held in GwasAssocTsvWriterState. open checks the genetic model and creates the
 * buffered staged file. Each non-empty chunk is checked in full, then formatted and appended. The
 * first such chunk fixes the header and thus whether the plrt column exists, and later chunks must
 * agree with it. flush writes out the buffer, and close commits the table once; the destructor
 * runs the same close, so a writer dropped without close still publishes its table.
 */
#include "io/gfreader/assoc.hpp"

#include <limits>

namespace tavrel {

namespace {

// Returns success for a clean text and otherwise a ValueError naming the site and field, e.g.
// "sites[3].chrom contains a tab, carriage return or line feed".
Status check_site_text(std::string_view text, size_t i, const char* field) {
    if (!has_table_breaking_char(text)) return {};
    return value_error("sites[" + std::to_string(i) + "]." + field +
                       " contains a tab, carriage return or line feed");
}

}  // namespace

Result<GwasAssocTsvWriterState> open_gwas_assoc_tsv_writer(const std::string& path, std::string_view genetic_model) {
    const std::optional<GeneticModel> model = parse_genetic_model_arg(genetic_model);
    if (!model) return value_error(std::string(kMsgGeneticModelArg));
    auto file = BufferedFile::create(path, kAssocTsvBufferBytes);
    if (!file.ok()) return io_error("create " + path + ": " + file.error().text());
    GwasAssocTsvWriterState w;
    w.model = *model;
    w.out.emplace(std::move(file).value());
    return w;
}

Result<uint64_t> gwas_assoc_write_chunk(GwasAssocTsvWriterState& w, std::span<const SiteInfo> sites,
                                        const float* maf, size_t maf_len, bool maf_contiguous,
                                        const StridedResults& results) {
    const size_t m = sites.size();
    // An empty chunk returns 0 before any other check, even on a closed writer, and so never
    // writes or fixes the header.
    if (m == 0) return uint64_t{0};
    if (!w.out) return runtime_error(std::string(kMsgWriterClosed));
    // maf is read as m consecutive floats through a plain pointer, so a strided array cannot be
    // accepted.
    if (!maf_contiguous) return type_error("The given array is not contiguous");
    if (maf_len != m)
        return value_error("maf length mismatch: maf=" + std::to_string(maf_len) + ", sites=" + std::to_string(m));
    if (results.rows != m)
        return value_error("results row mismatch: results=" + std::to_string(results.rows) +
                           ", sites=" + std::to_string(m));
    if (results.cols < 3)
        return value_error("results must have at least 3 columns, got " + std::to_string(results.cols));
    // A tab or line break inside a text would shift the table's columns or split its lines.
    for (size_t i = 0; i < m; ++i) {
        TV_TRY(check_site_text(sites[i].chrom, i, "chrom"));
        TV_TRY(check_site_text(sites[i].ref_allele, i, "ref_allele"));
        TV_TRY(check_site_text(sites[i].alt_allele, i, "alt_allele"));
    }
    // Four or more result columns mean plrt is written from column 3; any columns after it are
    // ignored.
    const bool with_plrt = results.cols > 3;
    using Header = GwasAssocTsvWriterState::Header;
    // Once the header is fixed, a chunk with three columns against a plrt header, or the reverse,
    // is refused before any byte is written.
    if (w.header != Header::NotWritten && with_plrt != (w.header == Header::WithPlrt))
        return value_error(std::string(kMsgInconsistentColumns));

    if (w.header == Header::NotWritten) {
        // The choice is recorded first: a failed header write is not repeated by later chunks.
        w.header = with_plrt ? Header::WithPlrt : Header::WithoutPlrt;
        Status s = w.out->write(with_plrt ? kAssocTsvHeader : kAssocTsvHeaderNoPlrt);
        if (!s.ok()) return io_error(s.error().text());
    }
    std::string text;
    text.reserve(m * kAssocTsvLineReserve);
    for (size_t i = 0; i < m; ++i) {
        const SiteInfo& site = sites[i];
        // Labels depend on the model, e.g. Dom with ref A and alt G gives "AA" and "AG/GG".
        const auto [a0, a1] = assoc_allele_labels(w.model, site.ref_allele, site.alt_allele);
        const AssocTsvStats stats{maf[i], results.at(i, 0), results.at(i, 1), results.at(i, 2),
                                  with_plrt ? results.at(i, 3) : 0.0};
        append_assoc_tsv_row(text, site.chrom, site.pos, a0, a1, stats, with_plrt);
    }
    // The whole chunk goes to the buffered file in one write, so a chunk larger than the buffer is
    // written straight to the file after the buffer is flushed.
    Status s = w.out->write(text);
    if (!s.ok()) return io_error(s.error().text());
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Saturating add: the counter sticks at the uint64 maximum instead of wrapping.
    w.rows_written = w.rows_written > max - m ? max : w.rows_written + m;
    return static_cast<uint64_t>(m);
}

Status run_gwas_assoc_tsv_writer_flush(GwasAssocTsvWriterState& w) {
    if (!w.out) return runtime_error(std::string(kMsgWriterClosed));
    Status s = w.out->flush();
    if (!s.ok()) return io_error(s.error().text());
    return {};
}

// Any close error is dropped here, since a destructor has no way to report it.
GwasAssocTsvWriterState::~GwasAssocTsvWriterState() { (void)run_gwas_assoc_tsv_writer_close(*this); }

Status run_gwas_assoc_tsv_writer_close(GwasAssocTsvWriterState& w) {
    if (!w.out) return {};
    // The file is moved out and `out` reset before closing, so the writer counts as closed even
    // when close fails, and a second close returns success at once.
    BufferedFile file = std::move(*w.out);
    w.out.reset();
    Status s = file.close();
    if (!s.ok()) return io_error(s.error().text());
    return {};
}

}  // namespace tavrel
