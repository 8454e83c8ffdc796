/*
 * Streams genotype rows from HapMap and VCF text and from numeric matrix files in chunks, and also
 * loads site lists and counts data lines. Each constructor first resolves the row QC settings,
 * then opens its source, resolves the sample selection and builds a region filter; the matrix
 * reader also resolves a variant selection. Each next-chunk call fills a ChunkBuffer one row at a
 * time: it fetches a row (skipping sites the region filter rejects), gathers the selected sample
 * values, and runs the dosage QC. Only accepted rows advance the row count. Failures are rewrapped
 * as runtime or value errors depending on the stage, and memory errors keep their kind.
 */
#include "io/gfreader/text_readers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "base/uninit.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "io/gfreader/bed_load.hpp"

namespace tavrel {

namespace {

// Reservations of a chunk are capped at this many values up front; a chunk that holds more grows its buffer.
constexpr uint64_t kMaxReservedValues = uint64_t{1} << 24;

// Runtime and memory errors pass through unchanged; any other kind becomes a runtime error with
// the same display text. Used for open, read and variant-selection failures.
Error as_runtime(Error e) {
    if (e.kind() == ErrorKind::Runtime || e.kind() == ErrorKind::Memory) return e;
    return runtime_error(e.display_text());
}
// The value-error counterpart of as_runtime, used for region-argument failures.
Error as_value(Error e) {
    if (e.kind() == ErrorKind::Value || e.kind() == ErrorKind::Memory) return e;
    return value_error(e.display_text());
}

// The model and heterozygosity checks shared by the three constructors; the settings of the row filter.
Result<RowQcSettings> row_qc_settings(const ChunkFilterArgs& a) {
    // A failing heterozygosity-test resolution returns before any file is opened.
    TV_ASSIGN(const SiteHetTest het, resolve_site_het_test(a));
    RowQcSettings qc;
    // The defaults disable the checks: a MAF threshold of 0, a missing rate of 1, and missing
    // values filled.
    qc.maf = a.maf_threshold.value_or(0.0f);
    qc.max_missing = a.max_missing_rate.value_or(1.0f);
    qc.fill_missing = a.fill_missing.value_or(true);
    qc.het_enabled = het.enabled;
    qc.het = het.het;
    return qc;
}

// A chunk buffer with room for `rows` rows of n values; grows (up to max_rows rows) when a row does not fit.
struct ChunkBuffer {
    TextChunk chunk;
    // Values per row, which is the number of selected samples.
    uint64_t n = 0;
    // Set to chunk_size. next_slot is only called while rows < chunk_size, so growth never needs
    // more than this.
    uint64_t max_rows = 0;

    static Result<ChunkBuffer> create(uint64_t n, uint64_t chunk_size, uint64_t rows_hint) {
        ChunkBuffer b;
        b.n = n;
        b.max_rows = chunk_size;
        // Caps the up-front reservation at about 2^24 floats. With n = 1000 this is 16,777,216 /
        // 1000 = 16,777 rows. max(n, 1) keeps n = 0 from dividing by zero.
        const uint64_t cap_rows = std::max<uint64_t>(1, kMaxReservedValues / std::max<uint64_t>(n, 1));
        // At least one row is reserved even when the hint is 0, for example when a matrix has no
        // rows left.
        const uint64_t rows = std::max<uint64_t>(1, std::min({chunk_size, rows_hint, cap_rows}));
        TV_ASSIGN(b.chunk.values, try_alloc_uninit<float>(static_cast<size_t>(rows * n), "chunk buffer"));
        advise_huge_pages(b.chunk.values.data(), b.chunk.values.size() * sizeof(float));
        b.chunk.sites.reserve(static_cast<size_t>(rows));
        return b;
    }

    // The slot of the next row.
    Result<float*> next_slot() {
        const uint64_t need = (chunk.rows + 1) * n;
        if (need > chunk.values.size()) {
            // Doubles the row capacity, adding at least one row and never exceeding max_rows. For
            // example, 16,777 full rows with chunk_size 20,000 grow to 20,000, not 33,554.
            const uint64_t rows = std::min(max_rows, std::max<uint64_t>(chunk.rows + 1, 2 * chunk.rows));
            try {
                chunk.values.resize(static_cast<size_t>(rows * n));
            } catch (const std::bad_alloc&) {
                // A failed resize is reported as a memory error, which the as_runtime and as_value
                // helpers leave unchanged.
                return memory_error("chunk buffer: out of memory");
            }
            // Advised again because the resize may have moved the buffer.
            advise_huge_pages(chunk.values.data(), chunk.values.size() * sizeof(float));
        }
        // The slot is not counted until accept, so a row that is later rejected is overwritten by
        // the next one.
        return chunk.values.data() + chunk.rows * n;
    }

    void accept(BimSite site) {
        chunk.sites.push_back(std::move(site));
        ++chunk.rows;
    }
};

// Every position must be a valid index into row; out receives positions.size() values.
void gather(const float* row, std::span<const uint64_t> positions, float* out) {
    for (size_t k = 0; k < positions.size(); ++k) out[k] = row[positions[k]];
}

}  // namespace

// ---- HmpChunkReader and VcfChunkReader ------------------------------------------------------------------------

Result<TextChunkReaderState> open_text_chunk_reader(TextGenoFormat format, const std::string& path,
                                                    const ChunkFilterArgs& args) {
    TV_ASSIGN(const RowQcSettings qc, row_qc_settings(args));
    TextChunkReaderState s;
    s.format = format;
    s.qc = qc;
    {
        // Open failures of either format become runtime errors.
        auto opened = format == TextGenoFormat::Vcf ? open_vcf_stream(path) : open_hapmap_stream(path);
        if (!opened.ok()) return as_runtime(std::move(opened).error());
        s.stream = std::move(opened).value();
    }
    TV_TRY(select_reader_samples(s, s.stream.sample_ids, s.stream.sample_ids.size(), args.sample_ids,
                                 args.sample_indices));
    {
        // Region arguments are checked only after the file has opened, so an unopenable file is
        // reported before bad region arguments.
        auto region = build_region_filter(args.snp_sites, args.bim_range, args.chr_keys, args.bp_min, args.bp_max,
                                          args.ranges);
        if (!region.ok()) return as_value(std::move(region).error());
        s.region_filter = std::move(region).value();
    }
    return s;
}

namespace {

// The next decoded row of the stream with its site in `site`, written into dst (the selected samples); false at
// the end. Rows whose site the region filter rejects are skipped before their calls are decoded.
Result<bool> next_text_row(TextChunkReaderState& r, BimSite& site, float* dst) {
    // Computed once so that an empty filter costs no test per row.
    const bool filter = !r.region_filter.empty();
    const uint64_t n_file = r.stream.sample_ids.size();
    if (r.format == TextGenoFormat::Vcf) {
        VcfRecord rec;
        for (;;) {
            TV_ASSIGN(const bool got, next_vcf_record(r.stream, rec));
            if (!got) return false;
            // Only chromosome and position are filled before the filter runs, so a rejected record
            // costs neither allele copies nor call decoding.
            site.chrom.assign(rec.chrom);
            site.pos = rec.pos;
            if (filter && !region_filter_accepts(r.region_filter, site)) continue;
            site.allele0.assign(rec.ref);
            site.allele1.assign(rec.alt);
            // With the full selection dst has n_file slots and takes the decoded calls directly.
            // Otherwise all n_file calls go into the scratch row and the selected ones are
            // gathered.
            if (r.full_selection) {
                decode_vcf_calls(rec.samples, n_file, dst);
            } else {
                r.file_values.resize(n_file);
                decode_vcf_calls(rec.samples, n_file, r.file_values.data());
                gather(r.file_values.data(), r.sample_indices, dst);
            }
            return true;
        }
    }
    for (;;) {
        TV_ASSIGN(const bool got, next_hapmap_row_f32(r.stream, r.row));
        if (!got) return false;
        // For HapMap the filter runs on r.row.site after next_hapmap_row_f32 has filled r.row; a
        // rejected row is only not copied.
        if (filter && !region_filter_accepts(r.region_filter, r.row.site)) continue;
        site = r.row.site;
        // The memcpy of n_file floats fits because the full selection makes dst exactly n_file
        // wide.
        if (r.full_selection) std::memcpy(dst, r.row.values.data(), n_file * sizeof(float));
        else gather(r.row.values.data(), r.sample_indices, dst);
        return true;
    }
}

}  // namespace

Result<std::optional<TextChunk>> text_chunk_next(TextChunkReaderState& r, uint64_t chunk_size) {
    // Rejected before any buffer or read.
    if (chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    const uint64_t n = r.sample_indices.size();
    // With no selected samples the reader reports the end at once, without touching the stream.
    if (n == 0) return std::optional<TextChunk>();
    // The stream's remaining length is unknown, so chunk_size itself is the reservation hint.
    TV_ASSIGN(ChunkBuffer buf, ChunkBuffer::create(n, chunk_size, chunk_size));
    BimSite site;
    while (buf.chunk.rows < chunk_size) {
        TV_ASSIGN(float* dst, buf.next_slot());
        auto got = next_text_row(r, site, dst);
        if (!got.ok()) return as_runtime(std::move(got).error());
        // The slot fetched for this pass stays unused.
        if (!*got) break;
        // The QC receives the row as a writable span. A rejected row is not accepted, so its slot
        // is reused.
        if (!qc_dosage_row_f32(std::span<float>(dst, n), site.allele0, site.allele1, r.qc.maf, r.qc.max_missing,
                               r.qc.fill_missing, r.qc.het_enabled, r.qc.het))
            continue;
        buf.accept(site);
    }
    // A call whose remaining rows are all rejected reports the end, not an empty chunk.
    if (buf.chunk.rows == 0) return std::optional<TextChunk>();
    return std::optional<TextChunk>(std::move(buf.chunk));
}

Result<HmpChunkReaderState> run_hmp_chunk_reader_new(const TextChunkReaderArgs& a) {
    TV_ASSIGN(TextChunkReaderState r, open_text_chunk_reader(TextGenoFormat::Hapmap, a.path, a));
    return HmpChunkReaderState{std::move(r)};
}

Result<VcfChunkReaderState> run_vcf_chunk_reader_new(const TextChunkReaderArgs& a) {
    TV_ASSIGN(TextChunkReaderState r, open_text_chunk_reader(TextGenoFormat::Vcf, a.path, a));
    return VcfChunkReaderState{std::move(r)};
}

// ---- TxtChunkReader ---------------------------------------------------------------------------------------------

Result<TxtChunkReaderState> run_txt_chunk_reader_new(const TxtChunkReaderArgs& args) {
    // The shared filter fields are read through the ChunkFilterArgs base.
    const ChunkFilterArgs& f = args;
    TV_ASSIGN(const RowQcSettings qc, row_qc_settings(f));
    TxtChunkReaderState s;
    s.qc = qc;
    {
        auto opened = open_numeric_matrix(args.path, args.delimiter);
        if (!opened.ok()) return as_runtime(std::move(opened).error());
        s.source = std::move(opened).value();
    }
    // The file's column count is the sample count tested for the full selection.
    TV_TRY(select_reader_samples(s, s.source.sample_ids, s.source.n_cols, f.sample_ids, f.sample_indices));
    {
        // snp_sites and bim_range act here as a variant selection, with byte-for-byte chromosome
        // names.
        auto variants = select_variant_indices(s.source.sites, args.snp_range, args.snp_indices, f.bim_range,
                                               f.snp_sites);
        if (!variants.ok()) return as_runtime(std::move(variants).error());
        s.snp_selection = std::move(variants).value();
    }
    {
        // snp_sites and bim_range were used above, so this filter gets only chr_keys, the bp
        // bounds and ranges; both restrictions apply.
        auto region = build_region_filter(std::nullopt, std::nullopt, f.chr_keys, f.bp_min, f.bp_max, f.ranges);
        if (!region.ok()) return as_value(std::move(region).error());
        s.region_filter = std::move(region).value();
    }
    // No test of the row filter can reject a row (NaN thresholds count as active).
    s.raw_mode = !qc.het_enabled && qc.max_missing >= 1.0f && qc.maf <= 0.0f;
    return s;
}

namespace {

// Replaces the missing values (< 0) of a row by the mean of its observed ones (0 when there is none).
void impute_row_mean(std::span<float> v) {
    double sum = 0.0;
    uint64_t count = 0;
    for (const float x : v) {
        if (x >= 0.0f) {
            sum += static_cast<double>(x);
            ++count;
        }
    }
    // Example: [0, 2, -1] has mean 1 and becomes [0, 2, 1]. A row with every value missing becomes
    // all zeros.
    const float mean = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    for (float& x : v)
        if (x < 0.0f) x = mean;
}

Result<std::optional<TextChunk>> read_text_chunk(TxtChunkReaderState& r, uint64_t chunk_size) {
    const uint64_t n = r.sample_indices.size();
    if (n == 0) return std::optional<TextChunk>();
    const NumericMatrixSource& src = r.source;
    // Never reserve more rows than are left to read.
    const uint64_t left = r.snp_selection ? r.snp_selection->size() - r.selection_cursor
                                          : src.n_rows - std::min(src.cursor, src.n_rows);
    TV_ASSIGN(ChunkBuffer buf, ChunkBuffer::create(n, chunk_size, left));
    const bool filter = !r.region_filter.empty();
    // The scratch row holds every column and is sized once per chunk.
    if (!r.full_selection) r.file_values.resize(src.n_cols);
    while (buf.chunk.rows < chunk_size) {
        uint64_t index = 0;
        if (r.snp_selection) {
            if (r.selection_cursor >= r.snp_selection->size()) break;
            index = (*r.snp_selection)[r.selection_cursor++];
        } else {
            if (r.source.cursor >= src.n_rows) break;
            index = r.source.cursor++;
        }
        // An out-of-range index from a selection is skipped; in sequential reading it ends the
        // chunk.
        if (index >= src.n_rows) {
            if (r.snp_selection) continue;
            break;
        }
        const BimSite& file_site = src.sites[index];
        // The region test uses the file's site before any values are read.
        if (filter && !region_filter_accepts(r.region_filter, file_site)) continue;
        TV_ASSIGN(float* dst, buf.next_slot());
        const bool read = r.full_selection ? read_matrix_row_f32(src, index, dst)
                                           : read_matrix_row_f32(src, index, r.file_values.data());
        // As with indices, a failed read skips a selected row but ends sequential reading.
        if (!read) {
            if (r.snp_selection) continue;
            break;
        }
        if (!r.full_selection) gather(r.file_values.data(), r.sample_indices, dst);
        const std::span<float> row(dst, n);
        // Copied so that the source's site list keeps its own entries.
        BimSite site = file_site;
        if (r.raw_mode) {
            // In raw mode the only row work is mean imputation; the QC function is not called.
            if (r.qc.fill_missing) impute_row_mean(row);
        } else if (!qc_dosage_row_f32(row, site.allele0, site.allele1, r.qc.maf, r.qc.max_missing, r.qc.fill_missing,
                                      r.qc.het_enabled, r.qc.het)) {
            continue;
        }
        buf.accept(std::move(site));
    }
    if (buf.chunk.rows == 0) return std::optional<TextChunk>();
    return std::optional<TextChunk>(std::move(buf.chunk));
}

}  // namespace

Result<std::optional<TextChunk>> txt_chunk_next(TxtChunkReaderState& r, uint64_t chunk_size) {
    if (chunk_size == 0) return value_error(std::string(kMsgChunkSizePositive));
    // The chunk read runs inside read_intact with the source's mapping.
    return read_intact(r.source.map, [&] { return read_text_chunk(r, chunk_size); });
}

// ---- module functions -------------------------------------------------------------------------------------------

Result<std::vector<BimSite>> run_load_site_info(const LoadSiteInfoArgs& a) {
    // An input that is empty after trimming white space is a value error.
    const std::string input(trim_unicode_ws(a.path_or_prefix));
    if (input.empty()) return value_error(std::string(kMsgEmptyPath));
    const std::string lower = ascii_lower(input);
    auto ends_with = [&](std::string_view suffix) {
        // Only four-character suffixes are compared, against the lower-cased input, so "x.BIM"
        // matches.
        return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, suffix) == 0;
    };
    // A bare prefix counts as PLINK only when its .bed, .bim and .fam files all exist.
    const bool plink = ends_with(".bed") || ends_with(".bim") || ends_with(".fam") ||
                       (path_exists(input + ".bed") && path_exists(input + ".bim") && path_exists(input + ".fam"));
    if (plink) {
        auto sites = read_bim_sites(normalize_plink_prefix(input) + ".bim");
        if (!sites.ok()) return as_runtime(std::move(sites).error());
        return sites;
    }
    // Any other input is opened as a numeric matrix, and only its sites are returned.
    auto src = open_numeric_matrix(input, a.delimiter);
    if (!src.ok()) return as_runtime(std::move(src).error());
    return std::move(src->sites);
}

namespace {

// Counts data lines (first byte not '#', not blank); with skip_header the first one is the header. Before the
// header (a VCF's "#CHROM" line, a HapMap's header line) a line that is not UTF-8 is an error, as the readers'
// openers refuse it too; after it a data line counts when the readers read it (vcf_line_is_readable,
// hapmap_line_is_readable), and one they skip is skipped here as well.
Result<uint64_t> count_data_lines(const std::string& path, TextGenoFormat format, bool skip_header,
                                  bool& header_seen) {
    TV_ASSIGN(TextLineReader lines, open_text_reader(path));
    uint64_t count = 0;
    header_seen = false;
    bool after_vcf_header = false;
    std::vector<std::string_view> fields;
    std::string_view line;
    for (;;) {
        TV_ASSIGN(const bool more, lines.next_line(line));
        if (!more) break;
        // For VCF the header is the "#CHROM" line. For HapMap it is the first counted candidate
        // line, which is only recognised when skip_header is set.
        const bool after_header = format == TextGenoFormat::Vcf ? after_vcf_header : header_seen;
        if (!after_header) {
            if (!line_is_utf8(line)) return io_error(std::string(kMsgInvalidUtf8));
            if (format == TextGenoFormat::Vcf && line.starts_with("#CHROM")) after_vcf_header = true;
        }
        // This also skips the "#CHROM" line itself once it has set after_vcf_header.
        if (!line.empty() && line.front() == '#') continue;
        const std::string_view t = trim_unicode_ws(line);
        if (t.empty()) continue;
        if (skip_header && !header_seen) {
            header_seen = true;
            continue;
        }
        // VCF lines are checked with only their trailing white space trimmed; HapMap lines are
        // checked fully trimmed, with fields as scratch.
        if (after_header && !(format == TextGenoFormat::Vcf ? vcf_line_is_readable(trim_end_unicode_ws(line))
                                                            : hapmap_line_is_readable(t, fields)))
            continue;
        ++count;
    }
    return count;
}

}  // namespace

Result<uint64_t> run_count_vcf_snps(const TextPathArgs& a) {
    bool header_seen = false;
    // VCF has no counted header line, so header_seen is ignored.
    return count_data_lines(a.path, TextGenoFormat::Vcf, false, header_seen);
}

Result<uint64_t> run_count_hmp_snps(const TextPathArgs& a) {
    bool header_seen = false;
    TV_ASSIGN(const uint64_t n, count_data_lines(a.path, TextGenoFormat::Hapmap, true, header_seen));
    // A HapMap file with no header line is an error even when it has no data lines.
    if (!header_seen) return runtime_error(std::string(kMsgNoHapmapHeaderInFile));
    return n;
}

}  // namespace tavrel
