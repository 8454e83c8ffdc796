// The BED loader entries: prefix rule and checks, the engine, its failures as RuntimeErrors.
#include "io/gfreader/bed_load.hpp"

namespace tavrel {

namespace {

inline constexpr std::string_view kMsgScanRowsMismatch = "internal error: stats rows mismatch after BED scan";

// Runtime and memory errors pass unchanged, so a MemoryError stays one; any other kind, such as an
// input or value error from an engine, becomes a runtime error that carries its display text.
Error as_runtime(Error e) {
    if (e.kind() == ErrorKind::Runtime || e.kind() == ErrorKind::Memory) return e;
    return runtime_error(e.display_text());
}

template <class T>
Result<T> engine_result(Result<T> r) {
    // A success passes through untouched; only the error side is converted.
    if (r.ok()) return r;
    return as_runtime(std::move(r).error());
}

}  // namespace

Result<PackedBedLoad> run_load_bed_2bit_packed(const BedPrefixArgs& a) {
    return engine_result(load_packed_bed(strip_plink_suffix(a.prefix)));
}

Result<PackedBedPrepared> run_prepare_bed_2bit_packed(const PrepareBed2bitPackedArgs& a) {
    // The range checks run before any file is opened, and their ValueError skips engine_result, so
    // it reaches Python unconverted.
    TV_TRY(check_packed_thresholds(a.maf_threshold, a.max_missing_rate, a.het_threshold));
    return engine_result(filter_packed_bed(strip_plink_suffix(a.prefix), a.het_threshold, a.maf_threshold,
                                           a.max_missing_rate, a.snps_only));
}

Result<PackedBedScan> run_scan_bed_2bit_packed_stats(const BedPrefixArgs& a) {
    TV_ASSIGN(PackedBedScan s, engine_result(scan_packed_bed_stats(strip_plink_suffix(a.prefix))));
    // Each of the five per-row vectors must hold exactly n_snps entries, so the five arrays built
    // later agree in length; any mismatch is reported as a runtime error.
    const size_t m = s.n_snps;
    if (s.row_missing.size() != m || s.row_maf.size() != m || s.row_sd.size() != m || s.row_flip.size() != m ||
        s.row_het.size() != m)
        return runtime_error(std::string(kMsgScanRowsMismatch));
    return s;
}

Result<BedU8Matrix> run_load_bed_u8_matrix(const LoadBedU8MatrixArgs& a) {
    // The prefix reaches load_bed_u8_rows exactly as given, without going through
    // strip_plink_suffix here.
    return engine_result(load_bed_u8_rows(a.prefix, a.maf_threshold.value_or(0.0f), a.max_missing_rate.value_or(1.0f),
                                          a.fill_missing.value_or(false)));
}

}  // namespace tavrel
