// The BED filter entries bed_filter_to_plink_rust, bed_mmap_filter_to_plink_rust and
// bed_filter_stream_to_plink_rust: argument checks (ValueError), then the engine with the interpreter lock
// released; engine failures are RuntimeErrors carrying its message.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "io/gfreader/filters.hpp"

namespace tavrel {

namespace {

template <class T>
Result<T> engine_result(Result<T> r) {
    if (r.ok() || r.error().kind() == ErrorKind::Memory) return r;
    return error_to_pyerr(r.error());
}

using Counts3 = std::tuple<uint64_t, uint64_t, uint64_t>;
using Counts4 = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

Result<Counts3> bed_filter_to_plink_rust(std::string src_prefix, std::string out_prefix, float maf_threshold,
                                         float max_missing_rate, bool fill_missing, std::optional<std::string> model,
                                         std::optional<float> het_threshold,
                                         std::optional<std::vector<std::string>> sample_ids,
                                         std::optional<std::vector<SnpSiteArg>> snp_sites,
                                         std::optional<BimRangeArg> bim_range,
                                         std::optional<std::vector<std::string>> chr_keys,
                                         std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                         std::optional<std::vector<BimRangeArg>> ranges) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(src_prefix, out_prefix));
    TV_TRY(check_filter_maf_missing(maf_threshold, max_missing_rate));
    TV_ASSIGN(const bool het_filter, filter_model_het_switch(model));
    const float het = het_threshold.value_or(0.02f);
    TV_TRY(check_filter_het(het));
    if (fill_missing) return value_error(std::string(kMsgFillMissing));
    TV_TRY(check_filter_output_not_source(p));
    const BedFilterSettings settings{maf_threshold, max_missing_rate, het, het_filter};
    BedSelectionArgs args{std::move(sample_ids), std::move(snp_sites), std::move(bim_range), std::move(chr_keys),
                          bp_min, bp_max, std::move(ranges)};
    return engine_result(
        py::without_gil([&] { return filter_bed_selection_to_plink(p.src, p.out, settings, args); }));
}

Result<Counts4> bed_mmap_filter_to_plink_rust(std::string src_prefix, std::string out_prefix, float maf_threshold,
                                              float max_missing_rate, float het_threshold, uint64_t block_rows,
                                              bool parallel) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(src_prefix, out_prefix));
    TV_TRY(check_filter_maf_missing(maf_threshold, max_missing_rate));
    TV_TRY(check_filter_het(het_threshold));
    TV_TRY(check_filter_output_not_source(p));
    return engine_result(py::without_gil([&] {
        return filter_bed_mmap_to_plink(p.src, p.out, maf_threshold, max_missing_rate, het_threshold, block_rows,
                                        parallel);
    }));
}

Result<Counts3> bed_filter_stream_to_plink_rust(std::string src_prefix, std::string out_prefix,
                                                float maf_threshold, float max_missing_rate,
                                                std::optional<std::string> model,
                                                std::optional<float> het_threshold) {
    TV_ASSIGN(const FilterPrefixes p, check_filter_prefixes(src_prefix, out_prefix));
    TV_TRY(check_filter_maf_missing(maf_threshold, max_missing_rate));
    TV_ASSIGN(const bool het_filter, filter_model_het_switch(model));
    const float het = het_threshold.value_or(0.02f);
    TV_TRY(check_filter_het(het));
    TV_TRY(check_filter_output_not_source(p));
    const BedFilterSettings settings{maf_threshold, max_missing_rate, het, het_filter};
    return engine_result(py::without_gil([&] { return filter_bed_stream_to_plink(p.src, p.out, settings); }));
}

const py::Function bed_filter_to_plink_rust_fn = py::function<&bed_filter_to_plink_rust>(
    "bed_filter_to_plink_rust",
    {"src_prefix", "out_prefix", "maf_threshold=0.0", "max_missing_rate=1.0", "fill_missing=False", "model=None",
     "het_threshold=None", "sample_ids=None", "snp_sites=None", "bim_range=None", "chr_keys=None", "bp_min=None",
     "bp_max=None", "ranges=None"});

const py::Function bed_mmap_filter_to_plink_rust_fn = py::function<&bed_mmap_filter_to_plink_rust>(
    "bed_mmap_filter_to_plink_rust", {"src_prefix", "out_prefix", "maf_threshold=0.0", "max_missing_rate=1.0",
                                      "het_threshold=0.0", "block_rows=8192", "parallel=True"});

const py::Function bed_filter_stream_to_plink_rust_fn = py::function<&bed_filter_stream_to_plink_rust>(
    "bed_filter_stream_to_plink_rust", {"src_prefix", "out_prefix", "maf_threshold=0.0", "max_missing_rate=1.0",
                                        "model=None", "het_threshold=None"});

}  // namespace

}  // namespace tavrel
