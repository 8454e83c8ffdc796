// The input and output layer of genotype merging and conversion: the output-format rule, the inputs (a PLINK
// fileset, a VCF or a HapMap file) handed out one row at a time, and the two outputs (a VCF file, plain or gzip, and
// a PLINK fileset) with their row writers.
//
// Outputs follow the output-target rule of base/files: every file is built under a temporary name and renamed over
// its target only by the finishing call; an output dropped before it is finished removes its temporaries.
//
// Errors are RuntimeErrors with the system's or the reader's text, except the texts that would corrupt an output
// (sample names, chromosomes, alleles), which are ValueErrors naming them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/pool.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/bgzf_writer.hpp"
#include "io/gfreader/writers.hpp"

namespace tavrel {

// File-system and reader failures reach Python as RuntimeErrors with their text; the field checks stay ValueErrors.
Error as_merge_runtime(Error e);
template <class T>
Result<T> as_merge_runtime(Result<T> r) {
    if (r.ok()) return r;
    return as_merge_runtime(std::move(r).error());
}

inline constexpr std::string_view kMsgOutFmt = "out_fmt must be one of: auto, vcf, plink";
inline constexpr std::string_view kMsgPlinkPrefixMissing = "PLINK prefix not found or missing .bed/.bim/.fam: ";
inline constexpr std::string_view kMsgVcfRowLength = "Internal error: VCF row length mismatch";
inline constexpr std::string_view kMsgPlinkRowLength = "Internal error: PLINK row length mismatch";
inline constexpr std::string_view kVcfSource = "##source=Tavrel-merge";

// The missing code of an output row (-9 as a byte).
inline constexpr uint8_t kMissingCode = 0xF7;

enum class OutputFormat { Vcf, Plink };
// "vcf" or "plink".
std::string_view output_format_text(OutputFormat f);

// True when the path, ASCII letters lower-cased, ends with ".vcf" or ".vcf.gz".
bool is_vcf_path(std::string_view path);

// The requested text lower-cased (ASCII, not trimmed): "vcf"; "bed", "plink", "bfile"; "auto" (VCF for a VCF path,
// PLINK otherwise). Anything else is the ValueError kMsgOutFmt.
Result<OutputFormat> parse_out_fmt(std::string_view out, std::string_view requested);

// The files an output is made of (VCF: the path, labelled "out"; PLINK: plink_output_files).
std::vector<LabelledOutput> output_files(OutputFormat f, const std::string& out);

// ---- inputs -------------------------------------------------------------------------------------------------------

enum class MergeInputKind { Plink, Vcf, HapMap };

// One opened input. A PLINK input keeps a read-only map of its whole BED file; a text input its line reader.
struct MergeInput {
    MergeInputKind kind = MergeInputKind::Plink;
    GenoStreamReader plink;
    TextGenoStream text;

    const std::vector<std::string>& sample_ids() const {
        return kind == MergeInputKind::Plink ? plink.sample_ids : text.sample_ids;
    }
    // Data lines of a text input skipped so far because a field the readers use is not valid UTF-8 (the rule of
    // every VCF and HapMap reader, vcf_line_is_readable and hapmap_line_is_readable). Merging and conversion count each as a row seen and dropped as not a SNP, so that no
    // row of the input goes unreported.
    uint64_t unreadable_rows() const { return kind == MergeInputKind::Plink ? 0 : text.n_unreadable_lines; }
};

// The files an input path reads (a PLINK prefix: prefix.bed, prefix.bim, prefix.fam; otherwise the path).
std::vector<std::string> input_files(const std::string& path);

// Opens one input by its path: VCF for is_vcf_path, HapMap for a lower-cased ".hmp" or ".hmp.gz" ending, otherwise a
// PLINK prefix used as passed. A PLINK input is checked as the stream core checks it (its BED payload must be
// exactly its BIM sites of rows).
Result<MergeInput> open_merge_input(const std::string& path);

// The next row (values and site) into `row`, reusing its capacity; Ok(false) at the end, and on every later call.
// A VCF row has one value per sample field of its line (which may differ from the header's count). Lines whose
// used fields are not valid UTF-8 are skipped and counted (unreadable_rows). A read or decompression error is a RuntimeError with
// the reader's text.
Result<bool> next_merge_row(MergeInput& in, GenoRow& row);

// The n_samples dosages of row r of a PLINK input (r below its site count).
void decode_bed_row_f32(const MergeInput& in, uint64_t r, float* out);

// A PLINK input's map is checked after its rows were read: a file that shrank under it is an error.
Status check_input_intact(const MergeInput& in);

// ---- outputs ------------------------------------------------------------------------------------------------------

// A VCF output: plain through an 8 KiB buffer, or gzip (an exact ".gz" ending) through a BGZF writer.
class VcfOutput {
public:
    VcfOutput(StagedOutputFile file, bool gzip, uint64_t n_samples);
    VcfOutput(VcfOutput&&) = delete;
    ~VcfOutput();

    uint64_t n_samples() const { return n_samples_; }
    bool gzip() const { return gz_ != nullptr; }
    Status write_text(std::string_view s);
    // Gzip only: the pool that compresses the blocks (the default pool for a null reference; on the calling thread
    // when `parallel` is false).
    void set_pool(PoolRef pool, bool parallel);
    // Writes the pieces; for gzip, every full block is then compressed at once, reading the pieces in place.
    Status write_and_compress(std::span<const std::string_view> pieces);
    // Flushes, ends the gzip file and publishes the file.
    Status finish();

    std::string line;  // reused by the row writer

private:
    StagedOutputFile file_;
    std::unique_ptr<BufferedWriter> plain_;
    std::unique_ptr<BgzfWriter> gz_;
    uint64_t n_samples_ = 0;
    bool finished_ = false;
};

// Checks the sample names for a VCF output (ValueError naming a name that is empty or holds a tab, CR or LF).
Status check_vcf_sample_names(std::span<const std::string> names);
// Creates the file and writes the header (the four fixed lines, the last one ending with the sample names).
Result<std::unique_ptr<VcfOutput>> create_vcf_output(const std::string& path, std::span<const std::string> names);

// Appends one data line: CHROM, POS, ID "{chrom}_{pos}", REF, ALT, ".", "PASS", ".", "GT", then per code "0/0",
// "0/1", "1/1" for 0, 1, 2 and "./." for any other byte. The code count must be the output's sample count
// (kMsgVcfRowLength, nothing written); a chromosome or allele that would break the line is a ValueError.
Status write_vcf_site_row(VcfOutput& out, std::string_view chrom, int32_t pos, std::string_view allele0,
                          std::string_view allele1, std::span<const uint8_t> codes);
// The line itself, checks included (for callers that collect lines before writing them).
Status append_vcf_site_line(std::string& dst, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1, std::span<const uint8_t> codes);

// ---- rows straight from packed BED bytes (PLINK inputs) -----------------------------------------------------------

// The observed, heterozygous and counted-allele totals of the first n samples of a packed row.
struct PackedRowCounts {
    uint64_t observed = 0;
    uint64_t het = 0;
    uint64_t sum = 0;  // dosage sum of the observed samples
};
PackedRowCounts count_packed_row(const uint8_t* row, uint64_t n);
// The fixed fields of a VCF data line, checks included (everything before the calls).
Status append_vcf_site_head(std::string& dst, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1);
// The calls of the first n samples of a packed row as VCF cells (0 and 2 copies exchanged when fold), then "\n":
// the same text as the codes of the decoded row.
void append_vcf_calls_packed(std::string& dst, const uint8_t* row, uint64_t n, bool fold);
// The checks of a PLINK site's texts (ValueError naming a chromosome or allele with white space).
Status check_plink_site_fields(std::string_view chrom, std::string_view allele0, std::string_view allele1);
// A packed row copied for n samples (0 and 2 copies exchanged when fold), the pairs past the last sample set to 01.
void copy_bed_row_packed(const uint8_t* row, uint64_t n, bool fold, uint8_t* out);

// A PLINK output fileset: the FAM file complete at creation, the BIM (4 MiB buffer) and BED (8 MiB, magic first)
// files written row by row; the three are published together by finish_plink_output.
struct PlinkOutput {
    StagedOutputFile fam;
    std::unique_ptr<BufferedWriter> bim;
    std::unique_ptr<BufferedWriter> bed;
    std::vector<uint8_t> row;  // one packed row, reused
    std::string line;          // one BIM line, reused
    uint64_t n_samples = 0;
    uint64_t bytes_per_snp = 0;
};

// Checks the (family, individual) names for a PLINK output (ValueError naming an empty one or one with white space).
Status check_plink_sample_pairs(std::span<const std::pair<std::string, std::string>> pairs);
// Creates prefix.fam (one line "{fid}\t{iid}\t0\t0\t1\t-9" per pair), prefix.bim and prefix.bed.
Result<std::unique_ptr<PlinkOutput>> create_plink_output(const std::string& prefix,
                                                         std::span<const std::pair<std::string, std::string>> pairs);
// Appends the BIM line "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{allele0}\t{allele1}" and the packed BED row (0 -> 00,
// 1 -> 10, 2 -> 11, any other byte -> 01; pairs past the last sample 01). A code count other than n_samples is
// kMsgPlinkRowLength (nothing written); a chromosome or allele with white space is a ValueError.
Status write_plink_site_row(PlinkOutput& out, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1, std::span<const uint8_t> codes);
// The BIM line and the packed row, checks included, appended to the two buffers.
Status append_plink_site(std::string& bim, std::vector<uint8_t>& bed, uint64_t n_samples, std::string_view chrom,
                         int32_t pos, std::string_view allele0, std::string_view allele1,
                         std::span<const uint8_t> codes);
// Packs codes into (n + 3) / 4 bytes at out.
void pack_bed_codes(std::span<const uint8_t> codes, uint8_t* out);
// Writes out the BIM and BED buffers and publishes the fileset.
Status finish_plink_output(PlinkOutput& out);

// The output of one operation, either format.
struct GenoOutput {
    OutputFormat format = OutputFormat::Vcf;
    std::unique_ptr<VcfOutput> vcf;
    std::unique_ptr<PlinkOutput> plink;

    uint64_t n_samples() const { return vcf ? vcf->n_samples() : plink->n_samples; }
    // The row writer of the format.
    Status write_row(std::string_view chrom, int32_t pos, std::string_view allele0, std::string_view allele1,
                     std::span<const uint8_t> codes);
    // The row-length text of the format's writer.
    std::string_view row_length_text() const;
    Status finish();
};
// The sample names checked for the format (ValueError), then the output created: a VCF file with the names as
// its samples, or a PLINK fileset whose FAM lines carry family_id (the name itself when none) and the name.
Status check_output_sample_names(OutputFormat f, std::span<const std::string> names,
                                 const std::optional<std::string>& family_id);
Result<GenoOutput> create_geno_output(OutputFormat f, const std::string& out, std::span<const std::string> names,
                                      const std::optional<std::string>& family_id);

}  // namespace tavrel
