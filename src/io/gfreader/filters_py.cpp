// The BED filter entries bed_filter_to_plink_rust, bed_mmap_filter_to_plink_rust and
// bed_filter_stream_to_plink_rust: each a table row, its checks and engine run without the interpreter lock.
#include "frame/binder.hpp"
#include "frame/site_filter.hpp"
#include "io/gfreader/filters.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

using Counts3 = std::tuple<uint64_t, uint64_t, uint64_t>;
using Counts4 = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

// The checks and the engine run inside the section without the interpreter lock, so none of them
// may touch a Python object; the result is (rows written, candidate sites, selected samples).
Result<Counts3> bed_filter_to_plink_rust(const BedFilterToPlinkArgs& a) {
    return py::without_gil([&] { return run_bed_filter_to_plink_rust(a); });
}
// Same pattern for the mapped engine, whose four counts come back from filter_bed_mmap_to_plink
// unchanged.
Result<Counts4> bed_mmap_filter_to_plink_rust(const BedMmapFilterToPlinkArgs& a) {
    return py::without_gil([&] { return run_bed_mmap_filter_to_plink_rust(a); });
}
Result<Counts3> bed_filter_stream_to_plink_rust(const BedFilterStreamToPlinkArgs& a) {
    return py::without_gil([&] { return run_bed_filter_stream_to_plink_rust(a); });
}

// Both prefixes are required and head each of the three signatures below.
constexpr auto kPrefixes = py::params(required(&BedFilterPrefixArgs::src_prefix, "src_prefix"),
                                      required(&BedFilterPrefixArgs::out_prefix, "out_prefix"));
using Sel = BedSelectionArgs;
using Mmap = BedMmapFilterToPlinkArgs;

// fill_missing is accepted, but run_bed_filter_to_plink_rust answers a true value with a
// ValueError; the selection options pick samples and sites.
const py::Function bed_filter_to_plink_rust_fn = py::function<&bed_filter_to_plink_rust>(
    "bed_filter_to_plink_rust",
    py::params(kPrefixes, py::kSiteRates, arg(&BedFilterToPlinkArgs::fill_missing, "fill_missing"), py::kSiteModel,
               arg(&Sel::sample_ids, "sample_ids"), arg(&Sel::snp_sites, "snp_sites"),
               arg(&Sel::bim_range, "bim_range"), py::kRegion));

// Thresholds only, with no site model; block_rows and parallel go straight to the mapped engine.
const py::Function bed_mmap_filter_to_plink_rust_fn = py::function<&bed_mmap_filter_to_plink_rust>(
    "bed_mmap_filter_to_plink_rust", py::params(kPrefixes, py::kSiteThresholds, arg(&Mmap::block_rows, "block_rows"),
                                                arg(&Mmap::parallel, "parallel")));

// Rates and model only; the stream engine gets no sample or site selection.
const py::Function bed_filter_stream_to_plink_rust_fn = py::function<&bed_filter_stream_to_plink_rust>(
    "bed_filter_stream_to_plink_rust", py::params(kPrefixes, py::kSiteRates, py::kSiteModel));

}  // namespace
}  // namespace tavrel
