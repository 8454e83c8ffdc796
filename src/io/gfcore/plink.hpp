// The genotype stream core for PLINK filesets: the FAM, BIM and BED readers and the row stream over a read-only
// memory map of the BED file (whole file or a sliding window of rows).
//
// A fileset is a prefix: the readers append ".fam", ".bim" and ".bed" to it unchanged and strip nothing.
// BED layout: the magic bytes 0x6C 0x1B 0x01, then n_snps rows of bytes_per_snp = ceil(n_samples / 4) bytes; sample k
// of a row sits in byte k / 4 at bits 2*(k % 4) and 2*(k % 4) + 1 (low pair first); codes 00 = 0, 01 = missing,
// 10 = 1, 11 = 2 copies of the counted allele (allele1). Pairs beyond the last sample belong to no sample.
//
// Errors are plain texts (RuntimeError at the Python boundary unless the caller decides otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mmap.hpp"

namespace tavrel {

// One variant site: chromosome, the two alleles and the position. allele1 is the counted allele (a dosage of 2 is
// two copies of it); folding a row to its minor allele exchanges allele0 and allele1.
struct BimSite {
    std::string chrom;
    std::string allele0;
    std::string allele1;
    int32_t pos = 0;
};

// One decoded variant: float32 dosages 0, 1, 2 for the requested samples (-9 for missing) and a copy of its site.
struct GenoRow {
    std::vector<float> values;
    BimSite site;
};

// Decoded dosage of each 2-bit BED code.
inline constexpr std::array<float, 4> kBedCodeDosage = {0.0f, -9.0f, 1.0f, 2.0f};
inline constexpr uint8_t kBedMagic[3] = {0x6C, 0x1B, 0x01};

// Error texts of the PLINK readers.
inline constexpr std::string_view kMsgMalformedFam = "Malformed FAM line: ";
inline constexpr std::string_view kMsgFamZeroSamples = "FAM contains zero samples";
inline constexpr std::string_view kMsgMalformedBim = "Malformed BIM line at ";
inline constexpr std::string_view kMsgBedZeroSamples = "BED sample count is zero";
inline constexpr std::string_view kMsgBedZeroBytesPerSnp = "invalid BED bytes_per_snp (zero)";
inline constexpr std::string_view kMsgBedTooSmall = "BED too small";
inline constexpr std::string_view kMsgBedNotSnpMajor = "Only SNP-major BED supported";
inline constexpr std::string_view kMsgWindowMbZero = "mmap_window_mb must be > 0";
inline constexpr std::string_view kMsgWindowStartOutOfRange = "window start SNP out of range";
inline constexpr std::string_view kMsgWindowSnpsNotSet = "window_snps not set";
inline constexpr std::string_view kMsgBedFileNotSet = "bed_file not set";
inline constexpr std::string_view kMsgWindowedRandomAccess = "windowed mmap does not support random SNP access";
inline constexpr std::string_view kMsgInvalidUtf8 = "stream did not contain valid UTF-8";

// "BED payload size mismatch: data_len={} not divisible by bytes_per_snp={}"
std::string bed_payload_mismatch_text(uint64_t data_len, uint64_t bytes_per_snp);
// "BED/BIM SNP count mismatch: bed={}, bim={}"
std::string bed_bim_count_mismatch_text(uint64_t bed_rows, uint64_t bim_sites);

// ---- fileset readers ------------------------------------------------------------------------------------------

// The second field (IID) of every line of "{prefix}.fam", in file order. A line with fewer than two fields (a blank
// line included) is "Malformed FAM line: {line}"; an empty file gives an empty list.
Result<std::vector<std::string>> read_fam_sample_ids(const std::string& prefix);

// The number of non-blank lines of "{prefix}.fam" (blank lines are skipped, no field is parsed); zero is
// "FAM contains zero samples".
Result<uint64_t> count_fam_samples(const std::string& prefix);

// The sites of a BIM file (the path itself), in file order: chromosome, position, allele0 and allele1 from fields 1,
// 4, 5 and 6. A line with fewer than six fields is "Malformed BIM line at {path}:{line no}: {line}"; a line that
// cannot be read (not UTF-8 included) is "{path}:{line no}: {reason}". A position that is not a signed 32-bit
// decimal reads as 0.
Result<std::vector<BimSite>> read_bim_sites(const std::string& bim_path);
Result<std::vector<BimSite>> read_prefix_bim_sites(const std::string& prefix);

// The number of lines of a file (a last line without "\n" counts too), nothing parsed: the site count of a valid
// BIM file, whose every line is a site.
Result<uint64_t> count_file_lines(const std::string& path);

// For the entries that read no sites: when "{prefix}.bim" exists, its line count must equal the rows of the BED
// file ("BED/BIM SNP count mismatch: bed={}, bim={}"), so that a BED file cut or grown at a row boundary is not
// taken for a shorter or longer fileset. Without a BIM file there is nothing to compare.
Status check_bim_line_count(const std::string& prefix, uint64_t bed_rows);

// The BED file of a prefix, opened and checked against the sample count: header, magic and payload length.
struct BedPayload {
    ReadOnlyFile file;
    uint64_t file_len = 0;  // bytes, header included
    uint64_t bytes_per_snp = 0;
    uint64_t n_snps = 0;
};
Result<BedPayload> open_bed_payload(const std::string& prefix, uint64_t n_samples);

// ---- the row stream -------------------------------------------------------------------------------------------

// An open PLINK fileset for row streaming. In whole-file mode `map` covers the whole BED file and `bed_file` is
// closed; in window mode `map` covers rows [window_start, window_start + window_len) from the 4096-aligned file
// offset map_offset, and `bed_file` stays open for remapping.
struct GenoStreamReader {
    MappedView map;
    std::optional<uint64_t> window_snps;  // rows per window; set exactly in window mode
    ReadOnlyFile bed_file;                // open only in window mode
    std::string prefix;
    std::vector<std::string> sample_ids;
    std::vector<BimSite> sites;
    uint64_t map_offset = 0;
    uint64_t window_start = 0;
    uint64_t window_len = 0;
    uint64_t file_len = 0;
    uint64_t n_samples = 0;
    uint64_t n_snps = 0;
    uint64_t bytes_per_snp = 0;
    // The next row of the forward reads; callers that read a block of rows by index may move it themselves.
    uint64_t cursor = 0;

    bool windowed() const { return window_snps.has_value(); }
    // The bytes of row r when the current map holds them, else nullptr.
    const uint8_t* row_bytes(uint64_t r) const;
};

// Opens the fileset over a whole-file map: FAM identifiers, BIM sites, BED checks (the sample count from the FAM)
// and "BED/BIM SNP count mismatch: bed={}, bim={}" when the row and site counts differ.
Result<GenoStreamReader> open_bed_stream(const std::string& prefix);

// As open_bed_stream, mapping windows of max(1, mmap_window_mb MiB / bytes_per_snp) rows ("mmap_window_mb must be
// > 0" first; a fileset without rows cannot be opened this way: "window start SNP out of range").
Result<GenoStreamReader> open_bed_stream_windowed(const std::string& prefix, uint64_t mmap_window_mb);

// Rows per window for a window size in MiB (saturating for huge sizes).
uint64_t bed_window_snps(uint64_t mmap_window_mb, uint64_t bytes_per_snp);

// A window of up to `want_rows` rows from row `start`, mapped from the 4096-aligned offset at or below the row.
// file_len is the length the file had when it was checked; past_end says what a file now shorter than the window
// gives (see MapPastEnd).
struct BedWindow {
    MappedView map;
    uint64_t map_offset = 0;
    uint64_t rows = 0;
};
Result<BedWindow> map_bed_window(const ReadOnlyFile& file, uint64_t file_len, uint64_t start, uint64_t want_rows,
                                 uint64_t bytes_per_snp, MapPastEnd past_end = MapPastEnd::Refuse);

// Moves the window of a windowed reader so that it begins at `row`; on error the old window stays. A file that
// shrank under the reader is no error here: the new window is lost (it reads zeros past the file's end), a loss
// of the old window carries over to the new one, and the reader's next check of its map reports the change.
Status remap_bed_window(GenoStreamReader& reader, uint64_t row);

// The bytes of row r (r < n_snps) for a forward read: a windowed reader is remapped first when r lies outside its
// window. Rows below n_snps always lie inside the checked file, so a failed remap or a row missing from the map is
// a broken invariant (internal failure "failed to remap BED window: ..."), never an end of data. The caller checks
// the map when its reads are done (MappedView::check_intact).
const uint8_t* forward_row_bytes(GenoStreamReader& reader, uint64_t r);

// The row at the cursor for every sample (none at the end); the cursor moves on by one first.
std::optional<GenoRow> next_bed_row_f32(GenoStreamReader& reader);
// The row at the cursor for the given samples, in the given order (repeats allowed). The list 0 .. n_samples - 1
// is the full row; an index not below n_samples gives none (the cursor has moved on).
std::optional<GenoRow> next_bed_row_f32_subset(GenoStreamReader& reader, std::span<const uint64_t> sample_indices);
// Row r for every sample, the cursor untouched; none for r >= n_snps. Many threads may call the indexed reads at
// once; a windowed reader refuses them (internal failure).
std::optional<GenoRow> read_bed_row_f32_at(const GenoStreamReader& reader, uint64_t r);
std::optional<GenoRow> read_bed_row_f32_at_subset(const GenoStreamReader& reader, uint64_t r,
                                                  std::span<const uint64_t> sample_indices);

// True when the list is exactly 0, 1, ..., n_samples - 1.
bool is_full_sample_selection(std::span<const uint64_t> sample_indices, uint64_t n_samples);

}  // namespace tavrel
