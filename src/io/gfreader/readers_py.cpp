// The Python reader classes BedMmapReader, NpyMmapReader and BedChunkReader. Their methods hold the interpreter
// lock for the whole call; the parallel row work runs on the default worker pool meanwhile. Methods that move a
// cursor take the object exclusively (their record parameter is non-const), the others share it.
#include <cstring>
#include <optional>
#include <tuple>

#include "frame/pytype.hpp"
#include "io/gfreader/readers.hpp"
#include "frame/siteinfo.hpp"

namespace tavrel {

namespace {

// A chunk's rows as a (rows, cols) array. The buffer was sized for the whole request: a chunk that fills less than
// half of it is copied so that the array does not keep the unused room alive.
Result<py::PyRef> rows_array(UninitVector<float>&& values, uint64_t rows, uint64_t cols) {
    const size_t used = rows * cols;
    if (used < values.size() / 2) {
        UninitVector<float> exact(used);
        if (used > 0) std::memcpy(exact.data(), values.data(), used * sizeof(float));
        values = std::move(exact);
    } else {
        values.resize(used);
    }
    return py::adopt_array(std::move(values), {static_cast<int64_t>(rows), static_cast<int64_t>(cols)});
}

// A result converted here, where every converter is visible (tuples of plain integers and lists of texts bring no
// argument-dependent lookup into the frame's namespace).
template <class T>
Result<py::PyRef> to_object(T v) {
    py::PyRef o = py::PyRef::steal(py::to_py(std::move(v)));
    if (!o) return py::fetch_error();
    return o;
}

template <class T>
Result<py::PyRef> to_object(Result<T> r) {
    if (!r.ok()) return std::move(r).error();
    return to_object(std::move(r).value());
}

py::PyList<SiteInfo> site_list(std::vector<BimSite>&& sites) { return {sites_to_site_info(std::move(sites))}; }

// ---- NpyMmapReader --------------------------------------------------------------------------------------------

Result<NpyMmapReaderState> npy_new(std::string path) { return open_npy_mmap_reader(path); }
std::string npy_path(const NpyMmapReaderState& r) { return r.path; }
uint64_t npy_n_rows(const NpyMmapReaderState& r) { return r.n_rows; }
uint64_t npy_n_cols(const NpyMmapReaderState& r) { return r.n_cols; }
uint64_t npy_cursor(const NpyMmapReaderState& r) { return r.cursor; }

py::None npy_reset_m(NpyMmapReaderState& r) {
    npy_reset(r);
    return {};
}
Status npy_seek_m(NpyMmapReaderState& r, uint64_t row_index) { return npy_seek(r, row_index); }

Result<py::PyRef> npy_get_row_m(const NpyMmapReaderState& r, uint64_t row_index) {
    TV_ASSIGN(NpyRowsCopy rows, npy_get_row(r, row_index));
    return py::adopt_array(std::move(rows.values), {static_cast<int64_t>(r.n_cols)});
}
Result<py::PyRef> npy_next_rows_m(NpyMmapReaderState& r, uint64_t max_rows) {
    TV_ASSIGN(NpyRowsCopy rows, npy_next_rows(r, max_rows));
    return py::adopt_array(std::move(rows.values), {static_cast<int64_t>(rows.rows), static_cast<int64_t>(r.n_cols)});
}
Result<py::PyRef> npy_read_rows_m(const NpyMmapReaderState& r, uint64_t start_row, uint64_t max_rows) {
    TV_ASSIGN(NpyRowsCopy rows, read_npy_row_range(r, start_row, max_rows));
    return py::adopt_array(std::move(rows.values), {static_cast<int64_t>(rows.rows), static_cast<int64_t>(r.n_cols)});
}

const auto& npy_mmap_reader_class = py::PyClass<NpyMmapReaderState>::define("NpyMmapReader")
                                        .constructor<&npy_new>({"path"})
                                        .getter<&npy_path>("path")
                                        .getter<&npy_n_rows>("n_rows")
                                        .getter<&npy_n_cols>("n_cols")
                                        .getter<&npy_cursor>("cursor")
                                        .method_noargs<&npy_reset_m>("reset")
                                        .method<&npy_seek_m>("seek", {"row_index"})
                                        .method<&npy_get_row_m>("get_row", {"row_index"})
                                        .method<&npy_next_rows_m>("next_rows", {"max_rows"})
                                        .method<&npy_read_rows_m>("read_rows", {"start_row", "max_rows"});

// ---- BedMmapReader --------------------------------------------------------------------------------------------

Result<BedMmapReaderState> bed_mmap_new(std::string prefix) { return open_bed_mmap_reader(prefix); }
std::string bed_mmap_prefix(const BedMmapReaderState& r) { return r.prefix; }
uint64_t bed_mmap_n_samples(const BedMmapReaderState& r) { return r.n_samples; }
uint64_t bed_mmap_n_snps(const BedMmapReaderState& r) { return r.n_snps; }
uint64_t bed_mmap_bytes_per_snp(const BedMmapReaderState& r) { return r.bytes_per_snp; }
uint64_t bed_mmap_cursor(const BedMmapReaderState& r) { return r.cursor; }

Result<py::PyRef> packed_rows_array(PackedRowsCopy&& rows, uint64_t bytes_per_snp) {
    return py::adopt_array(std::move(rows.bytes), {static_cast<int64_t>(rows.rows), static_cast<int64_t>(bytes_per_snp)});
}

py::None bed_mmap_reset_m(BedMmapReaderState& r) {
    bed_mmap_reset(r);
    return {};
}
Status bed_mmap_seek_m(BedMmapReaderState& r, uint64_t snp_index) { return bed_mmap_seek(r, snp_index); }
Result<py::PyRef> bed_mmap_get_row_m(const BedMmapReaderState& r, uint64_t snp_index) {
    TV_ASSIGN(PackedRowsCopy row, bed_mmap_get_row_packed(r, snp_index));
    return py::adopt_array(std::move(row.bytes), {static_cast<int64_t>(r.bytes_per_snp)});
}
Result<py::PyRef> bed_mmap_next_rows_m(BedMmapReaderState& r, uint64_t max_rows) {
    TV_ASSIGN(PackedRowsCopy rows, bed_mmap_next_rows_packed(r, max_rows));
    return packed_rows_array(std::move(rows), r.bytes_per_snp);
}
Result<py::PyRef> bed_mmap_read_rows_m(const BedMmapReaderState& r, uint64_t start_snp, uint64_t max_rows) {
    TV_ASSIGN(PackedRowsCopy rows, bed_mmap_read_rows_packed(r, start_snp, max_rows));
    return packed_rows_array(std::move(rows), r.bytes_per_snp);
}
Result<py::PyRef> bed_mmap_checksum_m(BedMmapReaderState& r, uint64_t max_rows, uint64_t block_rows) {
    return to_object(bed_mmap_scan_checksum(r, max_rows, block_rows));
}
Result<py::PyRef> bed_mmap_qc_counts_m(BedMmapReaderState& r, uint64_t max_rows, uint64_t block_rows,
                                       bool parallel) {
    return to_object(bed_mmap_scan_qc_counts(r, max_rows, block_rows, parallel));
}
Result<py::PyRef> bed_mmap_filter_counts_m(BedMmapReaderState& r, float maf_threshold, float max_missing_rate,
                                           float het_threshold, uint64_t max_rows, uint64_t block_rows,
                                           bool parallel) {
    return to_object(bed_mmap_scan_filter_counts(r, maf_threshold, max_missing_rate, het_threshold, max_rows,
                                                 block_rows, parallel));
}
Result<uint64_t> bed_mmap_random_checksum_m(const BedMmapReaderState& r, std::vector<uint64_t> snp_indices) {
    return bed_mmap_random_checksum(r, snp_indices);
}
Result<py::PyRef> bed_mmap_random_qc_m(const BedMmapReaderState& r, std::vector<uint64_t> snp_indices,
                                       bool parallel) {
    return to_object(bed_mmap_random_qc_counts(r, snp_indices, parallel));
}

const auto& bed_mmap_reader_class =
    py::PyClass<BedMmapReaderState>::define("BedMmapReader")
        .constructor<&bed_mmap_new>({"prefix"})
        .getter<&bed_mmap_prefix>("prefix")
        .getter<&bed_mmap_n_samples>("n_samples")
        .getter<&bed_mmap_n_snps>("n_snps")
        .getter<&bed_mmap_bytes_per_snp>("bytes_per_snp")
        .getter<&bed_mmap_cursor>("cursor")
        .method_noargs<&bed_mmap_reset_m>("reset")
        .method<&bed_mmap_seek_m>("seek", {"snp_index"})
        .method<&bed_mmap_get_row_m>("get_row_packed", {"snp_index"})
        .method<&bed_mmap_next_rows_m>("next_rows_packed", {"max_rows"})
        .method<&bed_mmap_read_rows_m>("read_rows_packed", {"start_snp", "max_rows"})
        .method<&bed_mmap_checksum_m>("scan_rows_checksum", {"max_rows=0", "block_rows=8192"})
        .method<&bed_mmap_qc_counts_m>("scan_rows_qc_counts", {"max_rows=0", "block_rows=8192", "parallel=True"})
        .method<&bed_mmap_filter_counts_m>("scan_rows_filter_counts",
                                           {"maf_threshold=0.0", "max_missing_rate=1.0", "het_threshold=0.0",
                                            "max_rows=0", "block_rows=8192", "parallel=True"})
        .method<&bed_mmap_random_checksum_m>("random_rows_checksum", {"snp_indices"})
        .method<&bed_mmap_random_qc_m>("random_rows_qc_counts", {"snp_indices", "parallel=True"});

// ---- BedChunkReader -------------------------------------------------------------------------------------------

Result<BedChunkReaderState> bed_chunk_new(std::string prefix, std::optional<float> maf_threshold,
                                          std::optional<float> max_missing_rate, std::optional<bool> fill_missing,
                                          std::optional<SnpRangeArg> snp_range,
                                          std::optional<std::vector<uint64_t>> snp_indices,
                                          std::optional<BimRangeArg> bim_range,
                                          std::optional<std::vector<SnpSiteArg>> snp_sites,
                                          std::optional<std::vector<std::string>> sample_ids,
                                          std::optional<std::vector<uint64_t>> sample_indices,
                                          std::optional<uint64_t> mmap_window_mb,
                                          std::optional<std::vector<std::string>> chr_keys,
                                          std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                          std::optional<std::vector<BimRangeArg>> ranges,
                                          std::optional<std::string> model, std::optional<float> het_threshold) {
    BedChunkReaderArgs a;
    a.prefix = std::move(prefix);
    a.maf_threshold = maf_threshold;
    a.max_missing_rate = max_missing_rate;
    a.fill_missing = fill_missing;
    a.snp_range = std::move(snp_range);
    a.snp_indices = std::move(snp_indices);
    a.bim_range = std::move(bim_range);
    a.snp_sites = std::move(snp_sites);
    a.sample_ids = std::move(sample_ids);
    a.sample_indices = std::move(sample_indices);
    a.mmap_window_mb = mmap_window_mb;
    a.chr_keys = std::move(chr_keys);
    a.bp_min = bp_min;
    a.bp_max = bp_max;
    a.ranges = std::move(ranges);
    a.model = std::move(model);
    a.het_threshold = het_threshold;
    return open_bed_chunk_reader(std::move(a));
}

uint64_t bed_chunk_n_snps(const BedChunkReaderState& r) { return r.n_snps(); }
uint64_t bed_chunk_n_samples(const BedChunkReaderState& r) { return r.n_samples(); }
Result<py::PyRef> bed_chunk_sample_ids(const BedChunkReaderState& r) { return to_object(r.sample_ids); }

using RawChunk = std::tuple<py::PyRef, py::PyList<SiteInfo>>;
using PreparedChunk = std::tuple<py::PyRef, py::PyList<SiteInfo>, py::PyRef>;

Result<std::optional<RawChunk>> bed_chunk_next_m(BedChunkReaderState& r, uint64_t chunk_size) {
    TV_ASSIGN(std::optional<BedChunk> chunk, bed_chunk_next(r, chunk_size));
    if (!chunk) return std::optional<RawChunk>();
    TV_ASSIGN(py::PyRef geno, rows_array(std::move(chunk->values), chunk->rows, r.n_samples()));
    return std::optional<RawChunk>(RawChunk{std::move(geno), site_list(std::move(chunk->sites))});
}

Result<std::optional<PreparedChunk>> bed_chunk_next_prepared_m(BedChunkReaderState& r, uint64_t chunk_size,
                                                               std::optional<std::string> coding, bool snps_only) {
    TV_ASSIGN(std::optional<BedChunk> chunk, bed_chunk_next_prepared(r, chunk_size, coding, snps_only));
    if (!chunk) return std::optional<PreparedChunk>();
    TV_ASSIGN(py::PyRef geno, rows_array(std::move(chunk->values), chunk->rows, r.n_samples()));
    const auto m = static_cast<int64_t>(chunk->maf.size());
    TV_ASSIGN(py::PyRef maf, py::adopt_array(std::move(chunk->maf), {m}));
    return std::optional<PreparedChunk>(
        PreparedChunk{std::move(geno), site_list(std::move(chunk->sites)), std::move(maf)});
}

const auto& bed_chunk_reader_class =
    py::PyClass<BedChunkReaderState>::define("BedChunkReader")
        .constructor<&bed_chunk_new>({"prefix", "maf_threshold=None", "max_missing_rate=None", "fill_missing=None",
                                      "snp_range=None", "snp_indices=None", "bim_range=None", "snp_sites=None",
                                      "sample_ids=None", "sample_indices=None", "mmap_window_mb=None",
                                      "chr_keys=None", "bp_min=None", "bp_max=None", "ranges=None", "model=None",
                                      "het_threshold=None"})
        .getter<&bed_chunk_n_snps>("n_snps")
        .getter<&bed_chunk_n_samples>("n_samples")
        .getter<&bed_chunk_sample_ids>("sample_ids")
        .method<&bed_chunk_next_m>("next_chunk", {"chunk_size"})
        .method<&bed_chunk_next_prepared_m>(
            "next_chunk_prepared", {"chunk_size", "coding=None", "snps_only=False"},
            "Returns (geno_centered, sites, maf), or None when no variant is left. geno_centered holds the kept rows "
            "coded by `coding` (add, dom, rec or het) and centred on their means; maf is the mean additive dosage "
            "divided by 2 for the additive coding and the mean coded value for dom, rec and het.");

}  // namespace

}  // namespace tavrel
