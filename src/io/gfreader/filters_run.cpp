// The BED filter entries: argument checks in entry order, then the engine.
#include "io/gfreader/filters.hpp"

#include "io/gfreader/bed_load.hpp"

namespace tavrel {

namespace {

// Successes and Memory errors pass through unchanged, so an allocation failure keeps its kind;
// every other engine error is rewritten by error_to_pyerr. The argument checks before it return
// their own errors untouched.
template <class T>
Result<T> engine_result(Result<T> r) {
    if (r.ok() || r.error().kind() == ErrorKind::Memory) return r;
    return error_to_pyerr(r.error());
}

}  // namespace

// Checks run prefixes, maf and missing rate, het model, fill_missing, then output-not-source, so a
// bad threshold is reported before a true fill_missing.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_filter_to_plink_rust(const BedFilterToPlinkArgs& a) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(a.src_prefix, a.out_prefix));
    TV_TRY(check_filter_maf_missing(a.maf_threshold, a.max_missing_rate));
    TV_ASSIGN(const SiteHetTest het, resolve_site_het_test(a));
    // A true fill_missing is refused on every call, once the earlier checks pass.
    if (a.fill_missing) return value_error(std::string(kMsgFillMissing));
    TV_TRY(check_filter_output_not_source(p));
    const BedFilterSettings settings{a.maf_threshold, a.max_missing_rate, het.het, het.enabled};
    return engine_result(filter_bed_selection_to_plink(p.src, p.out, settings, a));
}

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> run_bed_mmap_filter_to_plink_rust(
    const BedMmapFilterToPlinkArgs& a) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(a.src_prefix, a.out_prefix));
    // The het threshold is checked with maf and missing rate as a plain number; no model is
    // resolved on this path.
    TV_TRY(check_packed_thresholds(a.maf_threshold, a.max_missing_rate, a.het_threshold));
    TV_TRY(check_filter_output_not_source(p));
    return engine_result(filter_bed_mmap_to_plink(p.src, p.out, a.maf_threshold, a.max_missing_rate, a.het_threshold,
                                                  a.block_rows, a.parallel));
}

Result<std::tuple<uint64_t, uint64_t, uint64_t>> run_bed_filter_stream_to_plink_rust(
    const BedFilterStreamToPlinkArgs& a) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(a.src_prefix, a.out_prefix));
    TV_TRY(check_filter_maf_missing(a.maf_threshold, a.max_missing_rate));
    // Same order as the selection entry, minus the fill_missing refusal.
    TV_ASSIGN(const SiteHetTest het, resolve_site_het_test(a));
    TV_TRY(check_filter_output_not_source(p));
    const BedFilterSettings settings{a.maf_threshold, a.max_missing_rate, het.het, het.enabled};
    return engine_result(filter_bed_stream_to_plink(p.src, p.out, settings));
}

}  // namespace tavrel
