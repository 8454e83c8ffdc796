// Genotype output: buffered output files under the one output-target rule of base/files (a regular file is built
// under a temporary name and renamed into place only when complete; devices and pipes are written in place), the
// text sink of the HapMap and VCF writers (gzip through the BGZF writer), the PLINK FAM and BIM line writers, the
// checks that keep identifiers from corrupting a format, and the records behind the Python writer classes
// HmpStreamWriter, VcfStreamWriter and PlinkStreamWriter.
//
// File-system failures are IO errors carrying the system's text ("... (os error N)") or "failed to write whole
// buffer"; callers that name the path add it themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfreader/siteinfo.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgSampleIdsEmpty = "sample_ids is empty";

// ---- output files -------------------------------------------------------------------------------------------

// A write buffer of fixed capacity over a staged output file. Writes larger than the free room flush the buffer
// first; a write of at least the capacity goes straight to the file. Destroying it writes out what it holds
// (failures there are not reported: call flush to see them); the file itself is then removed unless published.
class BufferedWriter {
public:
    BufferedWriter(StagedOutputFile file, size_t capacity);
    BufferedWriter(BufferedWriter&&) = delete;
    ~BufferedWriter();

    Status write(const void* data, size_t n);
    Status write(std::string_view s) { return write(s.data(), s.size()); }
    // Writes out the buffered bytes.
    Status flush();
    StagedOutputFile& file() { return file_; }

private:
    StagedOutputFile file_;
    std::vector<uint8_t> buf_;
    size_t used_ = 0;
};

// Creates the parent directory of path with its missing ancestors when the parent is not empty; the error is the
// system's text alone.
Status create_parent_dirs(const std::string& path);

// The three files of the PLINK fileset written at `prefix`: prefix.bed, prefix.bim, prefix.fam, labelled "output
// .bed", "output .bim", "output .fam".
std::vector<LabelledOutput> plink_output_files(const std::string& prefix);

// Refuses (ValueError) an output path that names one of the inputs (output_naming_input): "output file '<out>' is
// the same file as input '<in>'"; then two outputs that name one file (check_outputs_name_distinct_files). Runs
// before anything is written, so a filter can never replace its own source nor one of its outputs another.
Status check_outputs_distinct(std::span<const std::string> inputs, std::span<const LabelledOutput> outputs);

// The text output of the HapMap and VCF writers: an 8192-byte buffer over a plain file or a BGZF writer whose
// blocks are compressed on the default pool.
class TextSink {
public:
    // Creates the staged file; gzip when the path ends in ".gz" (lower case, at least three bytes long).
    static Result<TextSink> create(const std::string& path);

    TextSink();
    TextSink(TextSink&&) noexcept;
    TextSink& operator=(TextSink&&) noexcept;
    // A sink never closed is finished as close() finishes it; failures are not reported (the file is then not
    // published).
    ~TextSink();

    bool closed() const { return !impl_; }
    bool gzip() const;
    Status write(std::string_view s);
    // Plain: the buffered bytes reach the file. Gzip: every byte written so far reaches the file in complete
    // members (no end-of-file member yet).
    Status flush();
    // Marks the sink closed first, then flushes, ends a gzip file with its end-of-file member and commits the file
    // (renamed into place).
    // On a failure, also one of an earlier write, the file is not published and its temporary is removed. A closed
    // sink stays closed whether or not a failure occurred; closing it again does nothing.
    Status close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when the path ends in ".gz" exactly (lower case).
bool is_gzip_path(std::string_view path);

// ---- PLINK text files -----------------------------------------------------------------------------------------

// Writes a .fam file: per identifier "{id}\t{id}\t0\t0\t1\t{phenotype}\n" through an 8 KiB buffer (the phenotype
// -9 when none is given; otherwise one value per identifier, printed by format_shortest_decimal). The file is complete
// but not yet published: it joins the rest of its fileset. The error is the system's text without the path.
Result<StagedOutputFile> write_fam_file(const std::string& path, std::span<const std::string> ids,
                                        const std::optional<std::vector<double>>& phenotype);

// Appends "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a0}\t{a1}\n".
void append_bim_line(std::string& out, std::string_view chrom, int32_t pos, std::string_view a0,
                     std::string_view a1);

// Writes the BIM line of a site, its alleles exchanged when flip.
Status write_bim_site_line(BufferedWriter& bim, const BimSite& site, bool flip);

// ---- identifier checks ----------------------------------------------------------------------------------------

// PLINK FAM and BIM fields are split at white space: a field must be non-empty and hold no Unicode white space.
// VCF and HapMap fields are split at tabs and lines at CR/LF: a field must hold no tab, CR or LF, and a sample
// identifier of their headers must also be non-empty; a chromosome must not start the row's line with '#'.
// Failures are ValueErrors naming the value, e.g.
// "invalid sample id for PLINK output: 'a b' (empty or containing white space)".
Status check_plink_field(std::string_view what, std::string_view value);
Status check_text_field(std::string_view what, std::string_view format, std::string_view value);
Status check_text_sample_id(std::string_view format, std::string_view id);
// A chromosome of a VCF or HapMap row: check_text_field, and it must not make the row's line start with '#' (the
// first byte of the line; with trimmed, the first byte after leading white space).
Status check_text_chrom(std::string_view format, std::string_view chrom, bool trimmed);

// The text quoted for a message, with tab, CR, LF and other control bytes escaped ('a\tb').
std::string quote_for_message(std::string_view s);

// ---- the writer records ---------------------------------------------------------------------------------------

// A borrowed int8 matrix read through its strides (in bytes); value (r, j) is row r (variant), column j (sample).
struct Int8MatrixView {
    const int8_t* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
    int8_t at(uint64_t r, uint64_t j) const {
        return *reinterpret_cast<const int8_t*>(reinterpret_cast<const char*>(data) +
                                                static_cast<int64_t>(r) * row_stride +
                                                static_cast<int64_t>(j) * col_stride);
    }
};

enum class TextFormat { HapMap, Vcf };

// HmpStreamWriter and VcfStreamWriter.
struct TextWriterState {
    TextFormat format = TextFormat::Vcf;
    TextSink sink;
    uint64_t n_samples = 0;
    uint64_t written_snps = 0;
};

// ValueError "sample_ids is empty" or for an identifier the format cannot hold (no file is created then); IOError
// for a file failure. The header stays in the buffer.
Result<TextWriterState> open_text_writer(TextFormat format, const std::string& path,
                                         std::span<const std::string> sample_ids);
// RuntimeError "writer is closed"; ValueError for the shape checks and for a site text the format cannot hold
// (checked for every site before any row is written); IOError for a write failure (rows before it stay counted).
Status text_writer_write_chunk(TextWriterState& w, const Int8MatrixView& geno, std::span<const SiteInfo> sites);
Status text_writer_flush(TextWriterState& w);
Status text_writer_close(TextWriterState& w);

// The records of HmpStreamWriter and VcfStreamWriter: one type each, so that each class has its own type object.
struct HmpWriterRecord : TextWriterState {};
struct VcfWriterRecord : TextWriterState {};

// The constructors of HmpStreamWriter and VcfStreamWriter: open_text_writer in their format.
struct TextStreamWriterArgs {
    std::string path;
    std::vector<std::string> sample_ids;
};
Result<HmpWriterRecord> run_hmp_stream_writer_new(const TextStreamWriterArgs& a);
Result<VcfWriterRecord> run_vcf_stream_writer_new(const TextStreamWriterArgs& a);

// The HapMap base of an allele: its first character upper-cased when it is a, c, g or t (either case), else "N".
char hapmap_base(std::string_view allele);

// PlinkStreamWriter: the BED (8 MiB buffer) and BIM (4 MiB) files stay open until the record is destroyed. The
// fileset (FAM, BED, BIM) is published together by the first close, or, for a writer never closed, when the record
// is destroyed (its buffers written out first); a fileset whose write failed is never published.
struct PlinkWriterState {
    StagedOutputFile fam;
    std::unique_ptr<BufferedWriter> bed;
    std::unique_ptr<BufferedWriter> bim;
    uint64_t n_samples = 0;
    uint64_t written_snps = 0;

    PlinkWriterState() = default;
    PlinkWriterState(PlinkWriterState&&) noexcept = default;
    PlinkWriterState& operator=(PlinkWriterState&&) noexcept = default;
    ~PlinkWriterState();
};

// ValueErrors first ("sample_ids is empty", the phenotype length, identifiers, two files of the fileset naming one
// file); then the FAM file, the BED file with its magic bytes and the BIM file (IOError on failure; no file of the
// fileset is published then).
Result<PlinkWriterState> open_plink_writer(const std::string& prefix, std::span<const std::string> sample_ids,
                                           const std::optional<std::vector<double>>& phenotype);

// The constructor of PlinkStreamWriter: open_plink_writer.
struct PlinkStreamWriterArgs {
    std::string prefix;
    std::vector<std::string> sample_ids;
    std::optional<std::vector<double>> phenotype;  // None: -9 for every sample
};
Result<PlinkWriterState> run_plink_stream_writer_new(const PlinkStreamWriterArgs& a);
// The BIM lines of the chunk, then its BED rows. Site texts are checked before anything is written.
Status plink_writer_write_chunk(PlinkWriterState& w, const Int8MatrixView& geno, std::span<const SiteInfo> sites);
// Writes out the BED buffer, then the BIM buffer (not attempted when the BED write fails).
Status plink_writer_flush(PlinkWriterState& w);
// plink_writer_flush, then the fileset is published (the first time); the files stay open for later writes.
Status plink_writer_close(PlinkWriterState& w);

// Packs a row of int8 dosages (0, 1, 2; anything else missing) into ceil(n / 4) BED bytes, the pairs past the last
// sample 01.
void pack_bed_row_i8(const Int8MatrixView& geno, uint64_t r, uint8_t* out);

}  // namespace tavrel
