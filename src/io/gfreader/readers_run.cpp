// The entries of NpyMmapReader and BedMmapReader whose results need no Python type: the operations of readers.hpp
// called with their options.
#include "io/gfreader/readers.hpp"

namespace tavrel {

// Opens the matrix at a.path; a failure to open, map or parse comes back as the error of this
// Result.
Result<NpyMmapReaderState> run_npy_mmap_reader_new(const NpyMmapReaderArgs& a) {
    return open_npy_mmap_reader(a.path);
}
// Returns only a Status; the cursor change is the whole effect.
Status run_npy_mmap_reader_seek(NpyMmapReaderState& r, const NpyRowIndexArgs& a) { return npy_seek(r, a.row_index); }

Result<BedMmapReaderState> run_bed_mmap_reader_new(const BedMmapReaderArgs& a) {
    return open_bed_mmap_reader(a.prefix);
}
// Moves the BED cursor to a.snp_index through bed_mmap_seek.
Status run_bed_mmap_reader_seek(BedMmapReaderState& r, const SnpIndexArgs& a) { return bed_mmap_seek(r, a.snp_index); }

// Forwards the optional row limit and block size to the sequential checksum scan, which yields
// three counters.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_checksum(BedMmapReaderState& r,
                                                                                        const BedScanArgs& a) {
    return bed_mmap_scan_checksum(r, a.max_rows, a.block_rows);
}

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_qc_counts(
    BedMmapReaderState& r, const BedScanCountsArgs& a) {
    return bed_mmap_scan_qc_counts(r, a.max_rows, a.block_rows, a.parallel);
}

// The three thresholds are passed in the order maf, missing rate, het, followed by the scan limits
// and the parallel flag.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_scan_rows_filter_counts(
    BedMmapReaderState& r, const BedScanFilterArgs& a) {
    return bed_mmap_scan_filter_counts(r, a.maf_threshold, a.max_missing_rate, a.het_threshold, a.max_rows,
                                       a.block_rows, a.parallel);
}

// Takes the state as const: only the explicitly listed SNP indices are read.
Result<uint64_t> run_bed_mmap_reader_random_rows_checksum(const BedMmapReaderState& r, const SnpIndicesArgs& a) {
    return bed_mmap_random_checksum(r, a.snp_indices);
}

// The same index list as the checksum above, with the parallel flag deciding how the counts are
// computed.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_reader_random_rows_qc_counts(
    const BedMmapReaderState& r, const SnpIndicesCountsArgs& a) {
    return bed_mmap_random_qc_counts(r, a.snp_indices, a.parallel);
}

}  // namespace tavrel
