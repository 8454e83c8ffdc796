// Text genotype inputs of the stream core: the line reader over plain or gzip-compressed files, and the VCF and
// HapMap row streams built on it.
//
// Gzip is chosen by the file name, never by content: a file whose last path component has the extension "gz"
// (exactly, case-sensitive; a leading dot does not start an extension) is decompressed, every other file is read as
// it is. Concatenated gzip members (BGZF files are made of many) are read one after another as one text. A BGZF
// file (its first member carries the "BC" extra field) must end with the 28-byte end-of-file block: a BGZF file cut
// between two blocks is otherwise a valid shorter text.
//
// Failures: opening a file gives a RuntimeError with the system's text; a failed read, corrupt or truncated gzip
// data give an IOError with the system's or the decoder's description. A read failure is never taken for the end
// of the file, and a reader that failed keeps failing with the same error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/mmap.hpp"
#include "base/uninit.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// Descriptions of decoder failures (IOError texts).
inline constexpr std::string_view kMsgGzipBadHeader = "invalid gzip header";
inline constexpr std::string_view kMsgGzipCorrupt = "corrupt deflate stream";
inline constexpr std::string_view kMsgGzipChecksum = "gzip checksum mismatch";
inline constexpr std::string_view kMsgGzipTruncated = "unexpected end of gzip stream";
// A BGZF file that ends without its end-of-file block; the file's path follows.
inline constexpr std::string_view kMsgBgzfTruncated = "BGZF file truncated (no end-of-file block): ";

// Messages of the VCF and HapMap openers.
inline constexpr std::string_view kMsgNoVcfHeader = "No #CHROM header found in VCF";
inline constexpr std::string_view kMsgVcfHeaderShort = "#CHROM header too short";
inline constexpr std::string_view kMsgNoHapmapHeader = "No HapMap header found";
inline constexpr std::string_view kMsgHapmapHeaderShort = "Malformed HapMap header: expected >=12 columns";

// The inflate implementation behind a gzip reader. Fastest is ISA-L's igzip when the build found it, else zlib;
// Zlib forces zlib (the tests compare the two).
enum class InflateBackend { Fastest, Zlib };

// True when the path's extension is exactly "gz".
bool path_has_gz_extension(std::string_view path);

// Decompressed bytes of a file of concatenated gzip members (defined with the inflate back ends).
class GzipStream;
struct GzipStreamDeleter {
    void operator()(GzipStream* g) const;
};

// Reads a file line by line. Lines end at "\n", which is removed; anything else (a "\r" before it included) stays.
// The last line needs no terminator. A line is a view valid until the next call.
class TextLineReader {
public:
    TextLineReader() = default;
    TextLineReader(TextLineReader&&) noexcept = default;
    TextLineReader& operator=(TextLineReader&&) noexcept = default;

    // Opens the file (gzip by its name). Failure: RuntimeError with the system's text.
    static Result<TextLineReader> open(const std::string& path, InflateBackend backend = InflateBackend::Fastest);
    // Opens the file as plain text whatever its name.
    static Result<TextLineReader> open_plain(const std::string& path);
    // Opens the file, decompressing it exactly when `gzip` is true (for callers with their own naming rule).
    static Result<TextLineReader> open_file(const std::string& path, bool gzip,
                                            InflateBackend backend = InflateBackend::Fastest);

    // Ok(true) with the next line, Ok(false) at the end of the text, or the error (IOError) of a failed read.
    Result<bool> next_line(std::string_view& line);

    bool is_gzip() const { return gz_ != nullptr; }

private:
    Status fill();

    ReadOnlyFile file_;
    std::unique_ptr<GzipStream, GzipStreamDeleter> gz_;
    UninitVector<char> buf_;
    size_t start_ = 0;  // first byte not yet returned
    size_t scan_ = 0;   // bytes before this (from start_) hold no line end
    size_t end_ = 0;    // end of the valid bytes
    bool eof_ = false;
    std::optional<Error> failed_;  // a failed read, returned again by every later call
};

// The opener shared by the VCF and HapMap streams and the variant counters.
inline Result<TextLineReader> open_text_reader(const std::string& path) { return TextLineReader::open(path); }

// True when the line is valid UTF-8 (plain ASCII is checked in bulk first).
bool line_is_utf8(std::string_view line);

// Which VCF and HapMap data lines are read. Every reader of their data lines (the row streams, the merge's
// chromosome-order scan, the variant counters) reads a line whose fields are found as bytes, and requires valid
// UTF-8 only in the fields it uses: VCF 4.2 names no encoding and annotation tools write Latin-1 into INFO, so bytes
// in a field no reader uses never cost a row. A line that fails is skipped (and counted where the reader counts).
// A line that is valid UTF-8 as a whole (nearly every line) passes after the bulk check of line_is_utf8 alone.
//
// VCF: CHROM, POS, REF, ALT and each sample column's call (its text up to the first ':', the piece the readers
// decode; GT comes first in FORMAT). ID, QUAL, FILTER, INFO, FORMAT (only an exact "GT" piece matters there) and the
// later pieces of a sample column are not checked. The fields a short line has are checked as well.
bool vcf_line_is_readable(std::string_view line);
// HapMap: the fields as hapmap_line_fields splits the line (trimmed, neither blank nor a comment): the alleles
// (column 2), the chromosome (3), the position (4) and the calls (12 on). The variant name and columns 5 to 11 are
// not checked. `scratch` receives the fields when the line is not valid UTF-8 as a whole.
bool hapmap_line_is_readable(std::string_view line, std::vector<std::string_view>& scratch);
// The next line of a table read line by line, numbered line_no (from 1) in messages: a failed read or a line that
// is not valid UTF-8 is a RuntimeError "<path_text>:<line_no>: <description>". Ok(false) at the end of the text.
Result<bool> next_utf8_line(TextLineReader& lines, std::string_view& line, const std::string& path_text,
                            uint64_t line_no);
// The line without trailing Unicode white space. Only whole white-space characters are removed, so the bytes of a
// line that is not UTF-8 are left as they are.
std::string_view trim_end_unicode_ws(std::string_view s);
// A signed 32-bit decimal: one optional '+' or '-', then one or more ASCII digits, nothing else.
std::optional<int32_t> parse_decimal_i32(std::string_view s);

// An open VCF or HapMap file: the sample identifiers of its header and a line reader positioned after it. The
// stream applies no row filter.
struct TextGenoStream {
    std::vector<std::string> sample_ids;
    TextLineReader reader;
    bool finished = false;  // the end of the file was reached
    // Data lines after the header that were skipped because a field the readers use is not valid UTF-8
    // (vcf_line_is_readable, hapmap_line_is_readable; a comment line is not a data line). The row readers skip
    // them; callers that report what they read count them.
    uint64_t n_unreadable_lines = 0;
    // Scratch of the HapMap row reader (fields of the current line, reused).
    std::vector<std::string_view> fields;
};

// The row-returning form of a row reader (next_vcf_row_f32, next_hapmap_row_f32): the row, or nullopt at the end.
template <Result<bool> (*NextRow)(TextGenoStream&, GenoRow&)>
Result<std::optional<GenoRow>> next_row_or_end(TextGenoStream& stream) {
    GenoRow row;
    TV_ASSIGN(const bool got, NextRow(stream, row));
    if (!got) return std::optional<GenoRow>();
    return std::optional<GenoRow>(std::move(row));
}

// ---- VCF ------------------------------------------------------------------------------------------------------

// Opens a VCF file: skips every line before the first one starting "#CHROM" and takes the sample identifiers from
// its tab-separated fields 10 onward. Errors: the opener's, the read error of a line before the header (a line
// that is not UTF-8 is "stream did not contain valid UTF-8"), "No #CHROM header found in VCF",
// "#CHROM header too short".
Result<TextGenoStream> open_vcf_stream(const std::string& path);

// One data line of a VCF file as views into the line (valid until the next read): the site fields and the text of
// the sample columns (from field 10 to the end of the line, trailing white space removed).
struct VcfRecord {
    std::string_view chrom, ref, alt, samples;
    int32_t pos = 0;
};

// The next data line with a GT key in its FORMAT field. Lines that start with '#', blank lines, lines that
// vcf_line_is_readable refuses (counted in n_unreadable_lines), lines of fewer than 10 tab-separated fields and lines
// without GT are skipped. Ok(false) at the end of the file (and on every later call); an error of the reader is returned.
Result<bool> next_vcf_record(TextGenoStream& stream, VcfRecord& rec);

// Decodes the first n sample columns: each column's text up to its first ':' must be exactly one of 0/0, 0|0 (0.0),
// 0/1, 1/0, 0|1, 1|0 (1.0), 1/1, 1|1 (2.0); anything else, and every column the line lacks, is -9.0.
void decode_vcf_calls(std::string_view samples, uint64_t n, float* out);
// The scalar reference and the AVX2 variant (eight three-byte columns per step); decode_vcf_calls picks one.
void decode_vcf_calls_scalar(std::string_view samples, uint64_t n, float* out);
void decode_vcf_calls_avx2(std::string_view samples, uint64_t n, float* out);
using DecodeVcfCallsFn = void (*)(std::string_view samples, uint64_t n, float* out);
// The family (scalar reference first); decode_vcf_calls runs the variant chosen once through base/cpu.
extern const KernelVariant<DecodeVcfCallsFn> kDecodeVcfCallsVariants[2];

// Fills row from a record: the first n sample columns decoded (values resized to n) and the site (CHROM, POS, REF as
// allele0, ALT as allele1).
void fill_vcf_row(const VcfRecord& rec, size_t n, GenoRow& row);

// The next row: one value per header sample (values resized to that count) and its site (CHROM, POS (0 when it
// cannot be read), REF as allele0, ALT as allele1). Ok(false) at the end.
Result<bool> next_vcf_row_f32(TextGenoStream& stream, GenoRow& row);
Result<std::optional<GenoRow>> next_vcf_row_f32(TextGenoStream& stream);

// ---- HapMap ---------------------------------------------------------------------------------------------------

// Opens a HapMap file: the header is the first line that is neither blank nor starts with '#' (after trimming);
// its fields 12 onward are the sample identifiers. Errors: the opener's, a read error before the header,
// "No HapMap header found", "Malformed HapMap header: expected >=12 columns".
Result<TextGenoStream> open_hapmap_stream(const std::string& path);

// The fields of a HapMap line: split at every tab (empty fields kept) after removing trailing white space when that
// gives more than 11 fields, otherwise at runs of Unicode white space. With a limit (12 or more, so that the rule
// can be decided) a tab-separated line yields only its first `limit` fields.
void hapmap_line_fields(std::string_view line, std::vector<std::string_view>& out, size_t limit = SIZE_MAX);

// A decoded call: the two bases (each one of 'A', 'C', 'G', 'T').
using BasePair = std::pair<char, char>;
std::optional<BasePair> decode_hapmap_call(std::string_view call);
// The two alleles settled from the calls of a line when its allele column does not give them.
BasePair infer_hapmap_alleles(std::span<const std::string_view> calls);
// The two alleles of a line from its allele column, else from its calls.
BasePair hapmap_line_alleles(std::string_view allele_column, std::span<const std::string_view> calls);

// The fields of the next data line into stream.fields (at most `limit`, as hapmap_line_fields): lines that are
// blank, start with '#', are refused by hapmap_line_is_readable (counted in n_unreadable_lines; all the line's
// fields are checked whatever the limit) or have fewer than 11 fields are skipped.
// Ok(false) at the end. The row reader below reads its lines through this; a reader of the site columns alone
// passes a limit of 12.
Result<bool> next_hapmap_line_fields(TextGenoStream& stream, size_t limit = SIZE_MAX);

// The next row: one value per header sample (copies of allele1; -9.0 for a missing call or one outside the allele
// pair) and its site (columns 3 and 4, the two settled alleles). Lines are skipped as next_hapmap_line_fields
// says. Ok(false) at the end.
Result<bool> next_hapmap_row_f32(TextGenoStream& stream, GenoRow& row);
Result<std::optional<GenoRow>> next_hapmap_row_f32(TextGenoStream& stream);

}  // namespace tavrel
