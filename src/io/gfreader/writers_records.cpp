// The records behind HmpStreamWriter, VcfStreamWriter and PlinkStreamWriter: headers, rows and their checks.
#include <charconv>
#include <cstring>

#include "io/gfreader/writers.hpp"

namespace tavrel {

namespace {

// Buffer sizes for the BED and BIM writers that open_plink_writer creates; rows are packed into
// the buffer and reach the staged file when it fills or is flushed.
constexpr size_t kBedBufferBytes = 8 * 1024 * 1024;
constexpr size_t kBimBufferBytes = 4 * 1024 * 1024;

// The eleven fixed HapMap columns; open_text_writer appends a tab and each sample id, then a
// newline.
constexpr std::string_view kHapMapHeader =
    "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode";
// The two meta lines and the column line ending at FORMAT; open_text_writer adds the sample
// columns and the newline.
constexpr std::string_view kVcfHeader =
    "##fileformat=VCFv4.2\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

// Used only as the format name in validation messages; any value other than Vcf reports as HapMap.
std::string_view format_name(TextFormat f) { return f == TextFormat::Vcf ? "VCF" : "HapMap"; }

// Writes v in decimal without a temporary string; 24 bytes hold any int64, whose longest form, the
// minimum value with its sign, takes 20.
void append_int(std::string& out, int64_t v) {
    char num[24];
    const auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, static_cast<size_t>(r.ptr - num));
}

// Each chunk must have one column per writer sample and one row per site, so sites[r] describes
// geno row r; both writers run this before writing anything.
Status check_chunk_shape(uint64_t n_samples, const Int8MatrixView& geno, size_t n_sites) {
    if (geno.cols != n_samples)
        return value_error("n_samples mismatch: writer expects " + std::to_string(n_samples) + ", got " +
                           std::to_string(geno.cols));
    if (n_sites != geno.rows)
        return value_error("sites length mismatch: sites=" + std::to_string(n_sites) +
                           ", m_chunk=" + std::to_string(geno.rows));
    return ok_status();
}

// ---- HapMap and VCF rows --------------------------------------------------------------------------------------

// Appends one fixed-width cell per sample of row r: calls[g] for a dosage g in 0..2, calls[3] for any other value.
template <size_t W>
void append_call_cells(std::string& row, const Int8MatrixView& geno, uint64_t r, const char (&calls)[4][W]) {
    // The row grows once by W bytes per sample and the cells are copied in place; for VCF (W = 4)
    // and 3 samples that is 12 bytes.
    const size_t start = row.size();
    row.resize(start + W * geno.cols);
    char* out = row.data() + start;
    for (uint64_t j = 0; j < geno.cols; ++j, out += W) {
        const int8_t g = geno.at(r, j);
        // Negative dosages and dosages above 2 both take the missing cell at index 3.
        std::memcpy(out, calls[(g >= 0 && g <= 2) ? g : 3], W);
    }
}

void append_hapmap_row(std::string& row, const Int8MatrixView& geno, uint64_t r, const SiteInfo& s) {
    const char ref = hapmap_base(s.ref_allele);
    char alt = hapmap_base(s.alt_allele);
    // The alleles column must show two different bases, so a clash is broken by replacing alt: ref
    // A gives alt C, any other ref gives alt A; for example "AT" and "AG" both reduce to A, giving
    // A/C, and two empty alleles give N/A.
    if (alt == ref) alt = ref == 'A' ? 'C' : 'A';
    // The rs# column is chrom_pos, e.g. chromosome 1 at 12345 gives "1_12345".
    row.append(s.chrom);
    row += '_';
    append_int(row, s.pos);
    row += '\t';
    row += ref;
    row += '/';
    row += alt;
    row += '\t';
    row.append(s.chrom);
    row += '\t';
    append_int(row, s.pos);
    // Strand "+", then "." for the six columns assembly# through QCcode.
    row += "\t+\t.\t.\t.\t.\t.\t.";
    // A tab and two letters per sample: dosage 0 is ref ref, 1 is ref alt, 2 is alt alt, and
    // anything else NN.
    const char calls[4][3] = {{'\t', ref, ref}, {'\t', ref, alt}, {'\t', alt, alt}, {'\t', 'N', 'N'}};
    append_call_cells(row, geno, r, calls);
    row += '\n';
}

void append_vcf_row(std::string& row, const Int8MatrixView& geno, uint64_t r, const SiteInfo& s) {
    // The ID column repeats chrom_pos; REF and ALT are copied whole, unlike HapMap's single bases,
    // and were checked as text fields beforehand.
    row.append(s.chrom);
    row += '\t';
    append_int(row, s.pos);
    row += '\t';
    row.append(s.chrom);
    row += '_';
    append_int(row, s.pos);
    row += '\t';
    row.append(s.ref_allele);
    row += '\t';
    row.append(s.alt_allele);
    // QUAL ".", FILTER PASS, INFO ".", FORMAT GT.
    row += "\t.\tPASS\t.\tGT";
    static constexpr char kCalls[4][4] = {{'\t', '0', '/', '0'}, {'\t', '0', '/', '1'}, {'\t', '1', '/', '1'},
                                          {'\t', '.', '/', '.'}};
    append_call_cells(row, geno, r, kCalls);
    row += '\n';
}

}  // namespace

// Only the first character counts, case-folded: "acg" gives 'A'; empty text or a first character
// outside ACGT gives 'N'.
char hapmap_base(std::string_view allele) {
    if (allele.empty()) return 'N';
    switch (allele.front()) {
        case 'A': case 'a': return 'A';
        case 'C': case 'c': return 'C';
        case 'G': case 'g': return 'G';
        case 'T': case 't': return 'T';
        default: return 'N';
    }
}

// ---- HmpStreamWriter and VcfStreamWriter ----------------------------------------------------------------------

Result<TextWriterState> open_text_writer(TextFormat format, const std::string& path,
                                         std::span<const std::string> sample_ids) {
    // The list and every id are checked before the sink is created, so a rejected call leaves no
    // file behind.
    if (sample_ids.empty()) return value_error(std::string(kMsgSampleIdsEmpty));
    for (const std::string& id : sample_ids) TV_TRY(check_text_sample_id(format_name(format), id));
    TextWriterState w;
    w.format = format;
    TV_ASSIGN(w.sink, TextSink::create(path));
    std::string header(format == TextFormat::Vcf ? kVcfHeader : kHapMapHeader);
    for (const std::string& id : sample_ids) {
        header += '\t';
        header += id;
    }
    header += '\n';
    // The header is written at once; n_samples is set only after it succeeds and is what
    // check_chunk_shape compares each chunk against.
    TV_TRY(w.sink.write(header));
    w.n_samples = sample_ids.size();
    return w;
}

Status text_writer_write_chunk(TextWriterState& w, const Int8MatrixView& geno, std::span<const SiteInfo> sites) {
    // Writing after close is a runtime error, not a value error.
    if (w.sink.closed()) return runtime_error(std::string(kMsgWriterClosed));
    TV_TRY(check_chunk_shape(w.n_samples, geno, sites.size()));
    const std::string_view fmt = format_name(w.format);
    // Every site of the chunk is checked before its first row is written, so a rejected chunk adds
    // no rows.
    for (const SiteInfo& s : sites) {
        // A HapMap line starts with the chromosome (the row identifier) and is trimmed by readers.
        TV_TRY(check_text_chrom(fmt, s.chrom, w.format == TextFormat::HapMap));
        // HapMap alleles need no text check because append_hapmap_row reduces each to one base
        // letter.
        if (w.format == TextFormat::Vcf) {
            TV_TRY(check_text_field("ref_allele", fmt, s.ref_allele));
            TV_TRY(check_text_field("alt_allele", fmt, s.alt_allele));
        }
    }
    // One buffer is reused for every row, and each row goes to the sink on its own.
    std::string row;
    for (uint64_t r = 0; r < geno.rows; ++r) {
        row.clear();
        if (w.format == TextFormat::Vcf) append_vcf_row(row, geno, r, sites[r]);
        else append_hapmap_row(row, geno, r, sites[r]);
        TV_TRY(w.sink.write(row));
        // Counts rows that reached the sink; if a later write fails, the rows before it stay
        // counted.
        ++w.written_snps;
    }
    return ok_status();
}

Status text_writer_flush(TextWriterState& w) { return w.sink.flush(); }

Status text_writer_close(TextWriterState& w) { return w.sink.close(); }

namespace {

template <class Rec>
Result<Rec> open_text_writer_record(TextFormat format, const TextStreamWriterArgs& a) {
    // Rec must have TextWriterState as a base: only that part is replaced by the opened state, and
    // any other members keep their defaults.
    TV_ASSIGN(TextWriterState s, open_text_writer(format, a.path, a.sample_ids));
    Rec r;
    static_cast<TextWriterState&>(r) = std::move(s);
    return r;
}

}  // namespace

Result<HmpWriterRecord> run_hmp_stream_writer_new(const TextStreamWriterArgs& a) {
    return open_text_writer_record<HmpWriterRecord>(TextFormat::HapMap, a);
}

Result<VcfWriterRecord> run_vcf_stream_writer_new(const TextStreamWriterArgs& a) {
    return open_text_writer_record<VcfWriterRecord>(TextFormat::Vcf, a);
}

// ---- PlinkStreamWriter ----------------------------------------------------------------------------------------

void pack_bed_row_i8(const Int8MatrixView& geno, uint64_t r, uint8_t* out) {
    // Dosage 0, 1, 2 -> codes 00, 10, 11; anything else is missing (01).
    static constexpr uint8_t kCode[4] = {0b00, 0b10, 0b11, 0b01};
    const uint64_t n = geno.cols;
    // Sample 4b+k goes into bits 2k and 2k+1 of byte b, the first sample in the lowest bits.
    const uint64_t full = n / 4;
    for (uint64_t b = 0; b < full; ++b) {
        uint8_t byte = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const int8_t g = geno.at(r, 4 * b + k);
            byte |= static_cast<uint8_t>(kCode[(g >= 0 && g <= 2) ? g : 3] << (2 * k));
        }
        out[b] = byte;
    }
    // A short last byte: for 6 samples, full = 1 and byte 1 holds samples 4 and 5 in bits 0 to 3,
    // while bits 4 to 7 keep the 01 01 of 0x55.
    if (n % 4 != 0) {
        uint8_t byte = 0x55;  // spare pairs read as missing
        for (unsigned k = 0; k < n % 4; ++k) {
            const int8_t g = geno.at(r, 4 * full + k);
            // Pair k is cleared before its code is or-ed in, since 0x55 already holds 01 there.
            byte = static_cast<uint8_t>((byte & ~(3u << (2 * k))) | (kCode[(g >= 0 && g <= 2) ? g : 3] << (2 * k)));
        }
        out[full] = byte;
    }
}

Result<PlinkWriterState> open_plink_writer(const std::string& prefix, std::span<const std::string> sample_ids,
                                           const std::optional<std::vector<double>>& phenotype) {
    // All checks (samples, phenotype length, ids, distinct output names) run before any file is
    // created.
    if (sample_ids.empty()) return value_error(std::string(kMsgSampleIdsEmpty));
    if (phenotype && phenotype->size() != sample_ids.size())
        return value_error("phenotype length mismatch: phenotype=" + std::to_string(phenotype->size()) +
                           ", n_samples=" + std::to_string(sample_ids.size()));
    for (const std::string& id : sample_ids) TV_TRY(check_plink_field("sample id", id));
    TV_TRY(check_outputs_name_distinct_files(plink_output_files(prefix)));
    PlinkWriterState w;
    // The FAM file is written completely here; BED and BIM stay staged and buffered until close
    // publishes them.
    TV_ASSIGN(w.fam, write_fam_file(prefix + ".fam", sample_ids, phenotype));
    TV_ASSIGN(StagedOutputFile bed, StagedOutputFile::create(prefix + ".bed"));
    w.bed = std::make_unique<BufferedWriter>(std::move(bed), kBedBufferBytes);
    // The three magic bytes precede every row, so each chunk only appends rows.
    TV_TRY(w.bed->write(kBedMagic, 3));
    TV_ASSIGN(StagedOutputFile bim, StagedOutputFile::create(prefix + ".bim"));
    w.bim = std::make_unique<BufferedWriter>(std::move(bim), kBimBufferBytes);
    w.n_samples = sample_ids.size();
    return w;
}

Result<PlinkWriterState> run_plink_stream_writer_new(const PlinkStreamWriterArgs& a) {
    return open_plink_writer(a.prefix, a.sample_ids, a.phenotype);
}

Status plink_writer_write_chunk(PlinkWriterState& w, const Int8MatrixView& geno, std::span<const SiteInfo> sites) {
    // The shape and all fields of the chunk are checked first; then every BIM line of the chunk is
    // written before any of its BED rows.
    TV_TRY(check_chunk_shape(w.n_samples, geno, sites.size()));
    for (const SiteInfo& s : sites) {
        TV_TRY(check_plink_field("chromosome", s.chrom));
        TV_TRY(check_plink_field("ref_allele", s.ref_allele));
        TV_TRY(check_plink_field("alt_allele", s.alt_allele));
    }
    std::string line;
    for (const SiteInfo& s : sites) {
        line.clear();
        append_bim_line(line, s.chrom, s.pos, s.ref_allele, s.alt_allele);
        TV_TRY(w.bim->write(line));
    }
    // One packed row of (n + 3) / 4 bytes, reused for each row: 10 samples give 3 bytes.
    std::vector<uint8_t> row((w.n_samples + 3) / 4);
    for (uint64_t r = 0; r < geno.rows; ++r) {
        pack_bed_row_i8(geno, r, row.data());
        TV_TRY(w.bed->write(row.data(), row.size()));
        ++w.written_snps;
    }
    return ok_status();
}

// BED is flushed first; when that fails BIM is not flushed.
Status plink_writer_flush(PlinkWriterState& w) {
    TV_TRY(w.bed->flush());
    return w.bim->flush();
}

namespace {

// FAM, BED and BIM are published as one set through publish_fileset.
Status publish_plink_fileset(PlinkWriterState& w) {
    StagedOutputFile* const files[] = {&w.fam, &w.bed->file(), &w.bim->file()};
    return publish_fileset(files);
}

}  // namespace

Status plink_writer_close(PlinkWriterState& w) {
    // A flush failure leaves a gap in the files: they are then discarded, not published.
    Status s = plink_writer_flush(w);
    // Publishing runs even after a failed flush; the flush error is then returned in place of the
    // publish status.
    Status p = publish_plink_fileset(w);
    if (!s.ok()) return s;
    return p;
}

// Closes a writer that holds both buffers and drops the status; a state lacking either, as when
// open_plink_writer fails before creating both, is left alone.
PlinkWriterState::~PlinkWriterState() {
    if (!bed || !bim) return;
    (void)plink_writer_close(*this);
}

}  // namespace tavrel
