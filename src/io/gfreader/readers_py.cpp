// The Python reader classes BedMmapReader, NpyMmapReader and BedChunkReader. Their methods hold the interpreter
// lock for the whole call; the parallel row work runs on the default worker pool meanwhile. Methods that move a
// cursor take the object exclusively (their record parameter is non-const), the others share it.
#include <optional>
#include <tuple>

#include "frame/pytype.hpp"
#include "frame/site_filter.hpp"
#include "frame/siteinfo.hpp"
#include "io/gfreader/readers.hpp"

namespace tavrel {

namespace {

using py::arg;
using py::required;

// Takes the sites as an rvalue so their strings are moved, not copied, into the SiteInfo list
// handed to Python.
py::PyList<SiteInfo> site_list(std::vector<BimSite>&& sites) { return {sites_to_site_info(std::move(sites))}; }

// ---- NpyMmapReader --------------------------------------------------------------------------------------------

std::string npy_mmap_reader_path(const NpyMmapReaderState& r) { return r.path; }
uint64_t npy_mmap_reader_n_rows(const NpyMmapReaderState& r) { return r.n_rows; }
uint64_t npy_mmap_reader_n_cols(const NpyMmapReaderState& r) { return r.n_cols; }
// cursor is the row the next next_rows call starts from; it equals n_rows once the reader is
// exhausted.
uint64_t npy_mmap_reader_cursor(const NpyMmapReaderState& r) { return r.cursor; }

// Only rewinds the cursor to row 0; the map and the shape stay as they are.
py::None npy_mmap_reader_reset(NpyMmapReaderState& r) {
    npy_reset(r);
    return {};
}

// The first dimension comes from rows.rows rather than from the value count, so a matrix with zero
// columns still reports how many rows were read. For example, 3 rows of 4 columns give shape (3,
// 4).
Result<py::PyRef> npy_rows_array(NpyRowsCopy&& rows, uint64_t n_cols) {
    return py::adopt_array(std::move(rows.values), {static_cast<int64_t>(rows.rows), static_cast<int64_t>(n_cols)});
}

// Returns a one-dimensional array of n_cols values, not a 1 x n_cols matrix. It takes the state as
// const and does not move the cursor.
Result<py::PyRef> npy_mmap_reader_get_row(const NpyMmapReaderState& r, const NpyRowIndexArgs& a) {
    TV_ASSIGN(NpyRowsCopy rows, npy_get_row(r, a.row_index));
    return py::adopt_array(std::move(rows.values), {static_cast<int64_t>(r.n_cols)});
}
// Non-const because npy_next_rows advances the cursor. At the end of the file the result has shape
// (0, n_cols).
Result<py::PyRef> npy_mmap_reader_next_rows(NpyMmapReaderState& r, const MaxRowsArgs& a) {
    TV_ASSIGN(NpyRowsCopy rows, npy_next_rows(r, a.max_rows));
    return npy_rows_array(std::move(rows), r.n_cols);
}
// Random access by start_row: the same clamping as next_rows, but the cursor is not touched.
Result<py::PyRef> npy_mmap_reader_read_rows(const NpyMmapReaderState& r, const NpyReadRowsArgs& a) {
    TV_ASSIGN(NpyRowsCopy rows, read_npy_row_range(r, a.start_row, a.max_rows));
    return npy_rows_array(std::move(rows), r.n_cols);
}

// Shared by seek and get_row, so both accept the keyword row_index.
constexpr auto kRowIndex = py::params(required(&NpyRowIndexArgs::row_index, "row_index"));
// Shared by NpyMmapReader.next_rows and BedMmapReader.next_rows_packed.
constexpr auto kMaxRows = py::params(required(&MaxRowsArgs::max_rows, "max_rows"));

// The constructor and seek go through the run_ entries, whose results need no Python type. The row
// methods wrap the copied floats in arrays shaped from n_cols.
const auto& npy_mmap_reader_class =
    py::PyClass<NpyMmapReaderState>::define("NpyMmapReader")
        .constructor<&run_npy_mmap_reader_new>(py::params(required(&NpyMmapReaderArgs::path, "path")))
        .getter<&npy_mmap_reader_path>("path")
        .getter<&npy_mmap_reader_n_rows>("n_rows")
        .getter<&npy_mmap_reader_n_cols>("n_cols")
        .getter<&npy_mmap_reader_cursor>("cursor")
        .method_noargs<&npy_mmap_reader_reset>("reset")
        .method<&run_npy_mmap_reader_seek>("seek", kRowIndex)
        .method<&npy_mmap_reader_get_row>("get_row", kRowIndex)
        .method<&npy_mmap_reader_next_rows>("next_rows", kMaxRows)
        .method<&npy_mmap_reader_read_rows>("read_rows",
                                            py::params(required(&NpyReadRowsArgs::start_row, "start_row"),
                                                       required(&NpyReadRowsArgs::max_rows, "max_rows")));

// ---- BedMmapReader --------------------------------------------------------------------------------------------

std::string bed_mmap_reader_prefix(const BedMmapReaderState& r) { return r.prefix; }
uint64_t bed_mmap_reader_n_samples(const BedMmapReaderState& r) { return r.n_samples; }
uint64_t bed_mmap_reader_n_snps(const BedMmapReaderState& r) { return r.n_snps; }
// The width in bytes of one packed SNP row; it is also the second dimension of every packed array
// returned below.
uint64_t bed_mmap_reader_bytes_per_snp(const BedMmapReaderState& r) { return r.bytes_per_snp; }
uint64_t bed_mmap_reader_cursor(const BedMmapReaderState& r) { return r.cursor; }

// Builds a (rows, bytes_per_snp) array of packed bytes. As with the float version, the row count
// comes from the copy, not from the byte count.
Result<py::PyRef> packed_rows_array(PackedRowsCopy&& rows, uint64_t bytes_per_snp) {
    return py::adopt_array(std::move(rows.bytes), {static_cast<int64_t>(rows.rows), static_cast<int64_t>(bytes_per_snp)});
}

// Only rewinds the cursor to SNP 0.
py::None bed_mmap_reader_reset(BedMmapReaderState& r) {
    bed_mmap_reset(r);
    return {};
}
// A single packed row comes back as a one-dimensional array of bytes_per_snp bytes, and the cursor
// does not move.
Result<py::PyRef> bed_mmap_reader_get_row_packed(const BedMmapReaderState& r, const SnpIndexArgs& a) {
    TV_ASSIGN(PackedRowsCopy row, bed_mmap_get_row_packed(r, a.snp_index));
    return py::adopt_array(std::move(row.bytes), {static_cast<int64_t>(r.bytes_per_snp)});
}
// Non-const because the cursor advances past the rows returned.
Result<py::PyRef> bed_mmap_reader_next_rows_packed(BedMmapReaderState& r, const MaxRowsArgs& a) {
    TV_ASSIGN(PackedRowsCopy rows, bed_mmap_next_rows_packed(r, a.max_rows));
    return packed_rows_array(std::move(rows), r.bytes_per_snp);
}
// Reads rows from start_snp without moving the cursor.
Result<py::PyRef> bed_mmap_reader_read_rows_packed(const BedMmapReaderState& r, const BedReadRowsArgs& a) {
    TV_ASSIGN(PackedRowsCopy rows, bed_mmap_read_rows_packed(r, a.start_snp, a.max_rows));
    return packed_rows_array(std::move(rows), r.bytes_per_snp);
}

// Shared by seek and get_row_packed.
constexpr auto kSnpIndex = py::params(required(&SnpIndexArgs::snp_index, "snp_index"));
// Built with arg rather than required, so max_rows and block_rows may be left out in Python.
constexpr auto kScan = py::params(arg(&BedScanArgs::max_rows, "max_rows"), arg(&BedScanArgs::block_rows, "block_rows"));
// kScan plus the parallel flag; used by both the QC-count scan and the filter-count scan.
constexpr auto kScanCounts = py::params(kScan, arg(&BedScanCountsArgs::parallel, "parallel"));
// Shared by the two random_rows methods, which read only the listed SNPs.
constexpr auto kSnpIndices = py::params(required(&SnpIndicesArgs::snp_indices, "snp_indices"));

// The scan and random-row methods return tuples of counts or checksums from the run_ entries. The
// packed-row methods return byte arrays.
const auto& bed_mmap_reader_class =
    py::PyClass<BedMmapReaderState>::define("BedMmapReader")
        .constructor<&run_bed_mmap_reader_new>(py::params(required(&BedMmapReaderArgs::prefix, "prefix")))
        .getter<&bed_mmap_reader_prefix>("prefix")
        .getter<&bed_mmap_reader_n_samples>("n_samples")
        .getter<&bed_mmap_reader_n_snps>("n_snps")
        .getter<&bed_mmap_reader_bytes_per_snp>("bytes_per_snp")
        .getter<&bed_mmap_reader_cursor>("cursor")
        .method_noargs<&bed_mmap_reader_reset>("reset")
        .method<&run_bed_mmap_reader_seek>("seek", kSnpIndex)
        .method<&bed_mmap_reader_get_row_packed>("get_row_packed", kSnpIndex)
        .method<&bed_mmap_reader_next_rows_packed>("next_rows_packed", kMaxRows)
        .method<&bed_mmap_reader_read_rows_packed>(
            "read_rows_packed", py::params(required(&BedReadRowsArgs::start_snp, "start_snp"),
                                           required(&BedReadRowsArgs::max_rows, "max_rows")))
        .method<&run_bed_mmap_reader_scan_rows_checksum>("scan_rows_checksum", kScan)
        .method<&run_bed_mmap_reader_scan_rows_qc_counts>("scan_rows_qc_counts", kScanCounts)
        .method<&run_bed_mmap_reader_scan_rows_filter_counts>("scan_rows_filter_counts",
                                                              py::params(py::kSiteThresholds, kScanCounts))
        .method<&run_bed_mmap_reader_random_rows_checksum>("random_rows_checksum", kSnpIndices)
        .method<&run_bed_mmap_reader_random_rows_qc_counts>(
            "random_rows_qc_counts", py::params(kSnpIndices, arg(&SnpIndicesCountsArgs::parallel, "parallel")));

// ---- BedChunkReader -------------------------------------------------------------------------------------------

uint64_t bed_chunk_reader_n_snps(const BedChunkReaderState& r) { return r.n_snps(); }
uint64_t bed_chunk_reader_n_samples(const BedChunkReaderState& r) { return r.n_samples(); }
// Returns a reference into the state; the binding converts it when Python reads the attribute.
const std::vector<std::string>& bed_chunk_reader_sample_ids(const BedChunkReaderState& r) {
    return r.sample_ids;
}

using RawChunk = std::tuple<py::PyRef, py::PyList<SiteInfo>>;
using PreparedChunk = std::tuple<py::PyRef, py::PyList<SiteInfo>, py::PyRef>;

// Returns None once bed_chunk_next has no chunk left. Otherwise it returns a tuple of a rows x
// n_samples genotype array and the matching list of sites.
Result<std::optional<RawChunk>> bed_chunk_reader_next_chunk(BedChunkReaderState& r, const ChunkSizeArgs& a) {
    TV_ASSIGN(std::optional<BedChunk> chunk, bed_chunk_next(r, a.chunk_size));
    if (!chunk) return std::optional<RawChunk>();
    TV_ASSIGN(py::PyRef geno, py::adopt_rows_array(std::move(chunk->values), chunk->rows, r.n_samples()));
    return std::optional<RawChunk>(RawChunk{std::move(geno), site_list(std::move(chunk->sites))});
}

Result<std::optional<PreparedChunk>> bed_chunk_reader_next_chunk_prepared(BedChunkReaderState& r,
                                                                          const BedChunkPreparedArgs& a) {
    // coding and snps_only are passed straight on; the prepared chunk also carries one maf value
    // per kept row.
    TV_ASSIGN(std::optional<BedChunk> chunk, bed_chunk_next_prepared(r, a.chunk_size, a.coding, a.snps_only));
    if (!chunk) return std::optional<PreparedChunk>();
    TV_ASSIGN(py::PyRef geno, py::adopt_rows_array(std::move(chunk->values), chunk->rows, r.n_samples()));
    // The length is read before chunk->maf is handed over to the array on the next line.
    const auto m = static_cast<int64_t>(chunk->maf.size());
    TV_ASSIGN(py::PyRef maf, py::adopt_array(std::move(chunk->maf), {m}));
    return std::optional<PreparedChunk>(
        PreparedChunk{std::move(geno), site_list(std::move(chunk->sites)), std::move(maf)});
}

using Chunk = BedChunkReaderArgs;
using Prepared = BedChunkPreparedArgs;

// Only prefix is required. The sample and variant selectors, the window size and the kSiteQc,
// kRegion and kSiteModel groups are optional and reach run_bed_chunk_reader_new unchanged.
const auto& bed_chunk_reader_class =
    py::PyClass<BedChunkReaderState>::define("BedChunkReader")
        .constructor<&run_bed_chunk_reader_new>(py::params(
            required(&Chunk::prefix, "prefix"), py::kSiteQc, arg(&Chunk::snp_range, "snp_range"),
            arg(&Chunk::snp_indices, "snp_indices"), arg(&Chunk::bim_range, "bim_range"),
            arg(&Chunk::snp_sites, "snp_sites"), arg(&Chunk::sample_ids, "sample_ids"),
            arg(&Chunk::sample_indices, "sample_indices"), arg(&Chunk::mmap_window_mb, "mmap_window_mb"),
            py::kRegion, py::kSiteModel))
        .getter<&bed_chunk_reader_n_snps>("n_snps")
        .getter<&bed_chunk_reader_n_samples>("n_samples")
        .getter<&bed_chunk_reader_sample_ids>("sample_ids")
        .method<&bed_chunk_reader_next_chunk>("next_chunk",
                                              py::params(required(&ChunkSizeArgs::chunk_size, "chunk_size")))
        .method<&bed_chunk_reader_next_chunk_prepared>(
            "next_chunk_prepared",
            py::params(required(&Prepared::chunk_size, "chunk_size"), arg(&Prepared::coding, "coding"),
                       arg(&Prepared::snps_only, "snps_only")),
            "Returns (geno_centered, sites, maf), or None when no variant is left. geno_centered holds the kept rows "
            "coded by `coding` (add, dom, rec or het) and centred on their means; maf is the mean additive dosage "
            "divided by 2 for the additive coding and the mean coded value for dom, rec and het.");

}  // namespace

}  // namespace tavrel
