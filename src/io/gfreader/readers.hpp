// The records and operations behind the Python reader classes BedMmapReader, NpyMmapReader and BedChunkReader.
//
// Each reader owns its open input (a read-only memory map, or the stream core's GenoStreamReader) for its whole
// life. Operations that take the record by const reference only read it (the Python methods take a shared borrow
// of the object for them); those that take it by non-const reference move its cursor (an exclusive borrow).
// Failures are error values whose kind is the exception the Python method raises.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mmap.hpp"
#include "base/uninit.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "io/gfreader/select.hpp"

namespace tavrel {

// ---- BedMmapReader: raw packed rows of a BED file -------------------------------------------------------------

struct BedMmapReaderState {
    MappedView map;  // the whole BED file: 3 + n_snps * bytes_per_snp bytes
    std::string prefix;
    uint64_t n_samples = 0;
    uint64_t n_snps = 0;
    uint64_t bytes_per_snp = 0;
    uint64_t cursor = 0;  // next row of the sequential reads and scans, at most n_snps
};

// The bytes [start_byte, end_byte) of `rows` consecutive rows inside the map; the empty span is (3, 3, 0).
struct BedRowSpan {
    uint64_t start_byte = 3;
    uint64_t end_byte = 3;
    uint64_t rows = 0;
};

// Opens a fileset by its prefix (trimmed; one final ".bed", ".bim" or ".fam" removed): counts the FAM samples and
// BIM sites, maps the whole BED file and checks its header, payload length and row count against the BIM.
Result<BedMmapReaderState> open_bed_mmap_reader(std::string_view prefix);

// Rows [start, min(start + count, n_snps)); count 0 or start = n_snps give the empty span.
Result<BedRowSpan> bed_mmap_row_span(const BedMmapReaderState& r, uint64_t start, uint64_t count);
// The mapped bytes of that span and its row count.
Result<std::pair<std::span<const uint8_t>, uint64_t>> bed_mmap_rows(const BedMmapReaderState& r, uint64_t start,
                                                                    uint64_t count);
// The mapped bytes of one row.
Result<std::span<const uint8_t>> bed_mmap_row(const BedMmapReaderState& r, uint64_t index);

// Copied rows, row-major (rows x bytes_per_snp).
struct PackedRowsCopy {
    UninitVector<uint8_t> bytes;
    uint64_t rows = 0;
};

void bed_mmap_reset(BedMmapReaderState& r);
// IndexError when snp_index > n_snps (n_snps itself is the end and allowed).
Status bed_mmap_seek(BedMmapReaderState& r, uint64_t snp_index);
// IndexError for a bad index.
Result<PackedRowsCopy> bed_mmap_get_row_packed(const BedMmapReaderState& r, uint64_t snp_index);
// Up to max_rows rows from the cursor, which moves past them.
Result<PackedRowsCopy> bed_mmap_next_rows_packed(BedMmapReaderState& r, uint64_t max_rows);
Result<PackedRowsCopy> bed_mmap_read_rows_packed(const BedMmapReaderState& r, uint64_t start_snp,
                                                 uint64_t max_rows);

// The scans read max_rows rows from the cursor (0: all rows left) in blocks of block_rows (0 counts as 1) and move
// the cursor past them only when they succeed.
// (checksum, rows scanned, blocks): the wrapping sum over blocks of each block's bytes read as little-endian 64-bit
// words from its first byte (a last short group zero-extended).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_mmap_scan_checksum(BedMmapReaderState& r, uint64_t max_rows,
                                                                        uint64_t block_rows);
// (missing, het, hom2, rows scanned, blocks), the code totals saturating.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_scan_qc_counts(
    BedMmapReaderState& r, uint64_t max_rows, uint64_t block_rows, bool parallel);
// (rows passing the site rule, rows scanned, blocks). The thresholds are checked first (RuntimeError).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_mmap_scan_filter_counts(BedMmapReaderState& r,
                                                                             float maf_threshold,
                                                                             float max_missing_rate,
                                                                             float het_threshold, uint64_t max_rows,
                                                                             uint64_t block_rows, bool parallel);
// The wrapping sum of the per-row word sums of the listed rows (repeats count again); IndexError for a bad index.
Result<uint64_t> bed_mmap_random_checksum(const BedMmapReaderState& r, std::span<const uint64_t> snp_indices);
// (missing, het, hom2, number of indices) over the listed rows; every index is checked before any is counted.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_random_qc_counts(
    const BedMmapReaderState& r, std::span<const uint64_t> snp_indices, bool parallel);

// Task bodies of the parallel count paths: the code totals of whole rows of `bytes`, and of the listed rows of the
// reader's map (indices already checked against n_snps).
RowCodeCounts sum_row_codes_over_bytes(std::span<const uint8_t> bytes, uint64_t bytes_per_snp, uint64_t n_samples);
RowCodeCounts sum_row_codes_over_indices(const BedMmapReaderState& r, std::span<const uint64_t> indices);

// ---- NpyMmapReader: rows of a float32 .npy matrix ---------------------------------------------------------------

struct NpyMmapReaderState {
    std::string path;
    MappedView map;  // the whole file
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    uint64_t data_offset = 0;
    uint64_t row_bytes = 0;  // 4 * n_cols
    uint64_t cursor = 0;     // next row of npy_next_rows
};

// Opens and maps the file and validates it as a float32 C-order matrix.
Result<NpyMmapReaderState> open_npy_mmap_reader(const std::string& path);

// Copied values, row-major (rows x n_cols).
struct NpyRowsCopy {
    UninitVector<float> values;
    uint64_t rows = 0;
};

void npy_reset(NpyMmapReaderState& r);
// IndexError when row_index > n_rows (n_rows itself is the end and allowed).
Status npy_seek(NpyMmapReaderState& r, uint64_t row_index);
// One row (n_cols values); IndexError for an index out of range.
Result<NpyRowsCopy> npy_get_row(const NpyMmapReaderState& r, uint64_t row_index);
// Up to max_rows rows from start_row (RuntimeError for a start beyond n_rows); the cursor is not used.
Result<NpyRowsCopy> read_npy_row_range(const NpyMmapReaderState& r, uint64_t start_row, uint64_t max_rows);
// read_npy_row_range from the cursor, which then moves past the rows returned.
Result<NpyRowsCopy> npy_next_rows(NpyMmapReaderState& r, uint64_t max_rows);

// ---- BedChunkReader: filtered float32 chunks of a PLINK fileset ------------------------------------------------

// The constructor's arguments, absent when None. Absent site filter settings: maf 0, missing rate 1, missing
// values imputed, model "add", het_threshold 0.02.
struct BedChunkReaderArgs : SiteQcArgs, SiteModelArgs, RegionArgs {
    std::string prefix;
    std::optional<SnpRangeArg> snp_range;
    std::optional<std::vector<uint64_t>> snp_indices;
    std::optional<BimRangeArg> bim_range;
    std::optional<std::vector<SnpSiteArg>> snp_sites;
    std::optional<std::vector<std::string>> sample_ids;
    std::optional<std::vector<uint64_t>> sample_indices;
    std::optional<uint64_t> mmap_window_mb;
};

struct BedChunkReaderState {
    GenoStreamReader reader;
    std::vector<uint64_t> sample_indices;  // file positions of the selected samples, in column order
    std::vector<std::string> sample_ids;
    bool full_selection = true;            // sample_indices is 0 .. n_samples - 1
    std::optional<std::vector<uint64_t>> snp_selection;  // rows to read, in reading order; absent: every row
    uint64_t selection_cursor = 0;
    RowQcSettings qc;  // maf, max_missing, fill_missing, het_enabled (model is not "add"), het

    // Variants the reader walks over (the selection's length, else the fileset's).
    uint64_t n_snps() const { return snp_selection ? snp_selection->size() : reader.n_snps; }
    uint64_t n_samples() const { return sample_indices.size(); }
};

// The model check, the het_threshold check, then the window check (ValueError); then the fileset is opened.
Result<BedChunkReaderState> run_bed_chunk_reader_new(const BedChunkReaderArgs& args);

// One chunk: `rows` rows of n_samples values (row-major) with their sites, and for prepared chunks one maf value
// per row. `values` may hold more than rows * n_samples elements (capacity reserved for the call); callers
// shrink it.
struct BedChunk {
    UninitVector<float> values;
    uint64_t rows = 0;
    std::vector<BimSite> sites;
    std::vector<float> maf;
};

// The next chunk of up to chunk_size rows that pass the reader's row filter; nullopt when none is left. A BED file
// that shrank under the reader is the error "{path} changed size while being read" (so are the reads of the other
// readers).
Result<std::optional<BedChunk>> bed_chunk_next(BedChunkReaderState& r, uint64_t chunk_size);
// As bed_chunk_next, each kept row also coded by `coding` (add, dom, rec, het; trimmed, any case; absent: add),
// centred on its mean and given its maf value. Missing values are always imputed by the row mean first.
Result<std::optional<BedChunk>> bed_chunk_next_prepared(BedChunkReaderState& r, uint64_t chunk_size,
                                                        const std::optional<std::string>& coding, bool snps_only);

// next_chunk_prepared's options: `coding` as bed_chunk_next_prepared reads it.
struct BedChunkPreparedArgs : ChunkSizeArgs {
    std::optional<std::string> coding;
    bool snps_only = false;
};

// The row filter of the chunk readers in the packed domain. From a row's code counts over its n selected samples it
// decides what qc_dosage_row_f32 decides on the decoded row and gives the value of each code in the filtered row:
// decoding the row with `table` yields exactly the values that qc_dosage_row_f32 leaves.
struct PackedRowQc {
    bool keep = false;
    bool flip = false;      // the alleles exchange
    float table[4] = {};    // value of codes 00, 01 (missing), 10, 11
};
PackedRowQc packed_row_qc(const RowCodeCounts& counts, uint64_t n, const RowQcSettings& qc);

// ---- the Python entries of the two mapped readers -----------------------------------------------------------
//
// Options of the constructors and methods, and the entries whose result needs no Python type. The rest
// (rows returned as arrays) are the operations above, called by the adapter with the options' fields.

struct NpyMmapReaderArgs {
    std::string path;
};
struct BedMmapReaderArgs {
    std::string prefix;
};
struct NpyRowIndexArgs {  // NpyMmapReader.seek and get_row
    uint64_t row_index = 0;
};
struct SnpIndexArgs {  // BedMmapReader.seek and get_row_packed
    uint64_t snp_index = 0;
};
struct MaxRowsArgs {  // next_rows and next_rows_packed
    uint64_t max_rows = 0;
};
struct NpyReadRowsArgs {
    uint64_t start_row = 0;
    uint64_t max_rows = 0;
};
struct BedReadRowsArgs {
    uint64_t start_snp = 0;
    uint64_t max_rows = 0;
};
struct BedScanArgs {  // scan_rows_checksum
    uint64_t max_rows = 0;
    uint64_t block_rows = 8192;
};
struct BedScanCountsArgs : BedScanArgs {  // scan_rows_qc_counts
    bool parallel = true;
};
struct BedScanFilterArgs : SiteThresholdArgs, BedScanCountsArgs {};  // scan_rows_filter_counts
struct SnpIndicesArgs {  // random_rows_checksum
    std::vector<uint64_t> snp_indices;
};
struct SnpIndicesCountsArgs : SnpIndicesArgs {  // random_rows_qc_counts
    bool parallel = true;
};

Result<NpyMmapReaderState> run_npy_mmap_reader_new(const NpyMmapReaderArgs& a);
Status run_npy_mmap_reader_seek(NpyMmapReaderState& r, const NpyRowIndexArgs& a);

Result<BedMmapReaderState> run_bed_mmap_reader_new(const BedMmapReaderArgs& a);
Status run_bed_mmap_reader_seek(BedMmapReaderState& r, const SnpIndexArgs& a);
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_checksum(BedMmapReaderState& r,
                                                                                        const BedScanArgs& a);
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_qc_counts(
    BedMmapReaderState& r, const BedScanCountsArgs& a);
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_filter_counts(
    BedMmapReaderState& r, const BedScanFilterArgs& a);
Result<uint64_t> run_bed_mmap_reader_random_rows_checksum(const BedMmapReaderState& r, const SnpIndicesArgs& a);
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_random_rows_qc_counts(
    const BedMmapReaderState& r, const SnpIndicesCountsArgs& a);

}  // namespace tavrel
